// Subtitles drawn on the picture: in a real window, into the BGRA pictures of
// the data callback and into the snapshot, checked by their pixels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/image_files.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 270;
const char kDark[] = "dark_480x270_6s.mp4";

std::string Srt(const std::string &text) { return "1\n00:00:01,000 --> 00:00:03,000\n" + text + "\n"; }

std::string Ass(const std::string &text) {
    return "[Script Info]\nScriptType: v4.00+\nPlayResX: 480\nPlayResY: 270\n\n"
           "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
           "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, "
           "Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
           "Style: Default,DejaVu Sans,28,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,"
           "2,0,2,10,10,10,1\n\n"
           "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
           "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,," +
           text + "\n";
}

// Where pixels of one kind lie in a picture of 0xRRGGBB values.
struct Region {
    int count = 0;
    int left = 0;
    int right = -1;
    int top = 0;
    int bottom = -1;
    int width() const { return count > 0 ? right - left + 1 : 0; }
    int height() const { return count > 0 ? bottom - top + 1 : 0; }
};

using PixelTest = std::function<bool(uint32_t)>;

bool White(uint32_t p) { return ((p >> 16) & 0xFF) >= 200 && ((p >> 8) & 0xFF) >= 200 && (p & 0xFF) >= 200; }
bool Yellow(uint32_t p) { return ((p >> 16) & 0xFF) >= 200 && ((p >> 8) & 0xFF) >= 200 && (p & 0xFF) <= 90; }
// Darker than the clip's grey (0x20): a subtitle outline.
bool Outline(uint32_t p) { return ((p >> 16) & 0xFF) <= 12 && ((p >> 8) & 0xFF) <= 12 && (p & 0xFF) <= 12; }

Region Find(const std::vector<uint32_t> &pixels, int width, int x0, int y0, int x1, int y1, const PixelTest &test) {
    Region region;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (!test(pixels[static_cast<size_t>(y) * width + x])) {
                continue;
            }
            if (region.count == 0) {
                region.left = region.right = x;
                region.top = region.bottom = y;
            }
            ++region.count;
            region.left = std::min(region.left, x);
            region.right = std::max(region.right, x);
            region.top = std::min(region.top, y);
            region.bottom = std::max(region.bottom, y);
        }
    }
    return region;
}

// One captured picture of 0xRRGGBB values.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    Region Where(const PixelTest &test, double fromY = 0.0, double toY = 1.0) const {
        return Find(pixels, width, 0, static_cast<int>(height * fromY), width, static_cast<int>(height * toY), test);
    }
};

// The text of "LLLL...": upright and unmirrored when the stems (the upper half)
// start where the line starts and end well before the feet end.
bool UprightLs(const Picture &picture, const Region &text) {
    const int middle = text.top + text.height() / 2;
    const Region upper = Find(picture.pixels, picture.width, text.left, text.top, text.right + 1, middle, White);
    const Region lower = Find(picture.pixels, picture.width, text.left, middle, text.right + 1, text.bottom + 1, White);
    return upper.count > 0 && lower.count > 0 && upper.left - lower.left <= 2 && lower.right - upper.right >= 4;
}

// Text of 48 pixels of the picture, white with a black outline.
SubtitleStyleInfo LargeText() {
    SubtitleStyleInfo style{};
    std::strcpy(style.szFontFamily, "DejaVu Sans");
    style.nFontSize = 48;
    style.nFontColor = 0x00FFFFFF;
    style.nOutline = 2;
    style.nMarginV = 10;
    return style;
}

class SubtitleDrawing : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", scratch_.File("device.pcm").c_str(), 1);
        ASSERT_TRUE(window_.ok()) << "needs an X server";
        // Away from where the other display tests put their windows, in one
        // of four places so that these tests seldom cover each other.
        const int slot = static_cast<int>(getpid() % 4);
        XMoveWindow(window_.display(), static_cast<::Window>(window_.handle()), 960 + (slot % 2) * 480,
                    (slot / 2) * 280);
        XSync(window_.display(), False);
        player_ = Quorvel_Create(window_.handle());
        ASSERT_NE(player_, nullptr);
    }
    void TearDown() override {
        if (player_ != nullptr) {
            Watchdog guard(30.0, "close");
            Quorvel_Close(player_);
        }
    }

    // Opens the fixture, lets `attach` set the subtitle up, and plays paused
    // at once: the pictures then come from seeks.
    void OpenPaused(const std::string &fixture, const std::function<void()> &attach) {
        ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(fixture).c_str()), 0u);
        attach();
        ASSERT_EQ(Quorvel_Play(player_), 0u);
        ASSERT_EQ(Quorvel_Pause(player_), 0u);
    }

    // A player of its own for the next case, which then plays from the start
    // of its source whatever the last case left pending.
    void NewPlayer() {
        {
            Watchdog guard(30.0, "close");
            Quorvel_Close(player_);
        }
        player_ = Quorvel_Create(window_.handle());
        ASSERT_NE(player_, nullptr);
    }

    void SeekTo(double seconds) {
        ASSERT_EQ(Quorvel_Seek(player_, static_cast<int64_t>(seconds * 1000000.0)), 0u);
    }

    // The window's pixels. Another of these tests may cover the window: it
    // is raised first, and the player draws it again when the server says it
    // is exposed.
    Picture Window() {
        XRaiseWindow(window_.display(), static_cast<::Window>(window_.handle()));
        XSync(window_.display(), False);
        Picture picture;
        picture.pixels = window_.Capture(&picture.width, &picture.height);
        return picture;
    }

    // Waits until the window shows what the condition asks; the last
    // capture is left in *shown.
    // The bound is generous: a renderer's first font set-up scans the fonts,
    // which takes seconds under the thread checker on a loaded machine.
    bool WindowShows(const std::function<bool(const Picture &)> &condition, Picture *shown, double seconds = 30.0) {
        return WaitFor(
            [&] {
                *shown = Window();
                return shown->width == kWidth && shown->height == kHeight && condition(*shown);
            },
            seconds);
    }

    std::string WriteSrt(const std::string &text) { return scratch_.Write("lines.srt", Srt(text)); }

    ScratchDir scratch_;
    TestWindow window_{kWidth, kHeight};
    PlayerCtx *player_ = nullptr;
};

bool TextAtBottom(const Picture &p) {
    return p.Where(White, 0.8, 1.0).count > 20 && p.Where(Outline, 0.8, 1.0).count > 20 &&
           p.Where(White, 0.0, 0.8).count == 0;
}
// The clip's grey, drawn (not a window still waiting to be drawn).
bool Grey(uint32_t p) {
    for (int shift : {0, 8, 16}) {
        const int c = static_cast<int>((p >> shift) & 0xFF);
        if (c < 0x18 || c > 0x28) {
            return false;
        }
    }
    return true;
}
bool NoText(const Picture &p) {
    return p.Where(White).count == 0 && p.Where(Outline).count == 0 && p.Where(Grey).count > p.width * p.height * 9 / 10;
}

}  // namespace

TEST_F(SubtitleDrawing, SrtLineShowsInItsTimeInTheWindowAndTheSnapshot) {
    const std::string srt = WriteSrt("HELLO WORLD");
    ASSERT_NO_FATAL_FAILURE(OpenPaused(kDark, [&] {
        ASSERT_EQ(Quorvel_SetSubtitle(player_, srt.c_str()), 0u);
        ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
    }));
    Picture shown;
    SeekTo(2.0);
    EXPECT_TRUE(WindowShows(TextAtBottom, &shown)) << "white " << shown.Where(White).count;

    // The snapshot holds the text too, at the picture's size.
    const std::string shot = scratch_.File("shot.bmp");
    ASSERT_EQ(Quorvel_Snapshot(player_, shot.c_str()), 0u);
    const DecodedImage image = ReadImageFile(shot);
    ASSERT_TRUE(image.ok);
    Picture snapshot;
    snapshot.width = image.width;
    snapshot.height = image.height;
    for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        snapshot.pixels.push_back((image.rgb[i] << 16) | (image.rgb[i + 1] << 8) | image.rgb[i + 2]);
    }
    EXPECT_TRUE(TextAtBottom(snapshot)) << "white " << snapshot.Where(White).count;

    SeekTo(4.0);
    EXPECT_TRUE(WindowShows(NoText, &shown));
    // Back into the line.
    SeekTo(2.0);
    EXPECT_TRUE(WindowShows(TextAtBottom, &shown));
    // Stopped: gone.
    ASSERT_EQ(Quorvel_Stop(player_), 0u);
    EXPECT_TRUE(WindowShows(NoText, &shown));
}

TEST_F(SubtitleDrawing, LineShowsWhilePlayingAndStaysWhilePaused) {
    const std::string srt = WriteSrt("PLAYING");
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kDark).c_str()), 0u);
    ASSERT_EQ(Quorvel_SetSubtitle(player_, srt.c_str()), 0u);
    ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) >= 1900000; }, 10.0));
    ASSERT_EQ(Quorvel_Pause(player_), 0u);
    Picture shown;
    EXPECT_TRUE(WindowShows(TextAtBottom, &shown));
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) >= 3600000; }, 10.0));
    EXPECT_TRUE(WindowShows(NoText, &shown));
}

TEST_F(SubtitleDrawing, StyleRecordColoursAndSizesTheText) {
    const std::string srt = WriteSrt("STYLE");
    ASSERT_NO_FATAL_FAILURE(OpenPaused(kDark, [&] {
        ASSERT_EQ(Quorvel_SetSubtitle(player_, srt.c_str()), 0u);
        ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
    }));
    Picture shown;
    SeekTo(2.0);
    ASSERT_TRUE(WindowShows(TextAtBottom, &shown));
    const Region plain = shown.Where(White, 0.8, 1.0);
    EXPECT_EQ(shown.Where(Yellow).count, 0);

    SubtitleStyleInfo style{};
    std::strcpy(style.szFontFamily, "DejaVu Sans");
    style.nFontSize = 40;
    style.nFontColor = 0x0000FFFF;   // 0x00BBGGRR: yellow
    style.nOutline = 2;
    style.nOutlineColor = 0x00000000;
    style.nShadow = 0;
    style.nMarginV = 10;
    ASSERT_EQ(Quorvel_SetSubtitleParam(player_, &style), 0u);
    SeekTo(2.0);
    EXPECT_TRUE(WindowShows(
        [&](const Picture &p) {
            const Region yellow = p.Where(Yellow, 0.6, 1.0);
            return yellow.count > 50 && yellow.width() > plain.width() + 20 && p.Where(White).count == 0;
        },
        &shown))
        << "yellow " << shown.Where(Yellow).width() << " plain " << plain.width();
}

TEST_F(SubtitleDrawing, FilesAndMemoryInEveryKindAreDrawnWhereTheyAsk) {
    struct Case {
        const char *name;
        std::string bytes;
        int32_t memoryKind;   // 0: attached as a file
        double top;           // the band of the picture the text is in
        double bottom;
    };
    const Case cases[] = {
        {"top.ass", Ass("{\\an8}TOP CENTRE"), 0, 0.0, 0.2},
        {"bottom.ssa", Ass("BOTTOM"), 0, 0.8, 1.0},
        {"memory ass", Ass("{\\an8}IN MEMORY"), 2, 0.0, 0.2},
        {"memory srt", Srt("IN MEMORY"), 1, 0.8, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(OpenPaused(kDark, [&] {
            if (c.memoryKind == 0) {
                ASSERT_EQ(Quorvel_SetSubtitle(player_, scratch_.Write(c.name, c.bytes).c_str()), 0u);
            } else {
                ASSERT_EQ(Quorvel_SetSubtitleMemory(player_, c.bytes.data(), static_cast<int32_t>(c.bytes.size()),
                                                    c.memoryKind),
                          0u);
            }
            ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
        }));
        Picture shown;
        SeekTo(2.0);
        EXPECT_TRUE(WindowShows(
            [&](const Picture &p) {
                const Region all = p.Where(White);
                const Region band = p.Where(White, c.top, c.bottom);
                return band.count > 20 && band.count == all.count;
            },
            &shown))
            << "white " << shown.Where(White).count << " top " << shown.Where(White).top;
        ASSERT_EQ(Quorvel_Stop(player_), 0u);
    }
}

TEST_F(SubtitleDrawing, EmbeddedMovTextStreamChosenByIndex) {
    ASSERT_NO_FATAL_FAILURE(OpenPaused("dark_mov_text_480x270_6s.mp4", [&] {
        ASSERT_EQ(Quorvel_SetSubtitleStreamIndex(player_, 1), 0u);
        ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
    }));
    Picture shown;
    // Played through the line once, the stream's packets have been read.
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) >= 1900000; }, 10.0));
    ASSERT_EQ(Quorvel_Pause(player_), 0u);
    EXPECT_TRUE(WindowShows(TextAtBottom, &shown)) << "white " << shown.Where(White).count;
    SeekTo(4.0);
    EXPECT_TRUE(WindowShows(NoText, &shown));
    SeekTo(2.0);
    EXPECT_TRUE(WindowShows(TextAtBottom, &shown));
}

TEST_F(SubtitleDrawing, EmbeddedTextStreamWhoseFirstLineComesLateIsDrawn) {
    // Pictures are drawn for two seconds before the stream's first line is
    // read: the line must still show once its time comes.
    for (const char *clip : {"dark_tone_late_srt_480x270_6s.mkv", "dark_tone_late_ass_480x270_6s.mkv",
                             "dark_tone_late_mov_text_480x270_6s.mp4"}) {
        SCOPED_TRACE(clip);
        ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(clip).c_str()), 0u);
        ASSERT_EQ(Quorvel_SetSubtitleStreamIndex(player_, 2), 0u);
        ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
        ASSERT_EQ(Quorvel_Play(player_), 0u);
        Picture shown;
        ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) >= 1000000; }, 10.0));
        EXPECT_TRUE(WindowShows(NoText, &shown));
        ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) >= 2500000; }, 10.0));
        ASSERT_EQ(Quorvel_Pause(player_), 0u);
        // Within the line however far the run got before the pause.
        SeekTo(3.0);
        EXPECT_TRUE(WindowShows(TextAtBottom, &shown)) << "white " << shown.Where(White).count;
        ASSERT_NO_FATAL_FAILURE(NewPlayer());
    }
}

TEST_F(SubtitleDrawing, TextStaysUprightWhenThePictureIsTurnedAndMirrored) {
    const std::string srt = WriteSrt("LLLLLL");
    ASSERT_NO_FATAL_FAILURE(OpenPaused(kDark, [&] {
        ASSERT_EQ(Quorvel_SetSubtitle(player_, srt.c_str()), 0u);
        const SubtitleStyleInfo style = LargeText();
        ASSERT_EQ(Quorvel_SetSubtitleParam(player_, &style), 0u);
        ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
        ASSERT_EQ(Quorvel_SetAngle(player_, 90), 0u);
        ASSERT_EQ(Quorvel_SetHFlip(player_, 1), 0u);
    }));
    Picture shown;
    SeekTo(2.0);
    // The turned picture is 270 wide by 480 high, fitted into the window's
    // height: a band in the middle of the window.
    EXPECT_TRUE(WindowShows(
        [](const Picture &p) {
            const Region text = p.Where(White);
            return text.count > 20 && text.width() > 2 * text.height() && text.top >= p.height * 4 / 5 &&
                   text.left > p.width / 4 && text.right < p.width * 3 / 4 && UprightLs(p, text);
        },
        &shown))
        << "text " << shown.Where(White).left << "," << shown.Where(White).top << " " << shown.Where(White).width()
        << "x" << shown.Where(White).height();
}

namespace {

struct OutputCloser {
    void operator()(AVFormatContext *format) const {
        if (format != nullptr && (format->oformat->flags & AVFMT_NOFILE) == 0) {
            avio_closep(&format->pb);
        }
        avformat_free_context(format);
    }
};
struct InputCloser {
    void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};
struct CodecFreer {
    void operator()(AVCodecContext *codec) const { avcodec_free_context(&codec); }
};

// Writes the dark clip's video with a DVD subtitle stream (stream 1) into a
// Matroska file: a white box of 200 x 40 at (260, 480) of the DVD's 720 x 576
// frame, shown from 1 s to 3 s. The ffmpeg CLI makes no bitmap subtitles from
// nothing, so the test encodes one itself.
bool WriteDvdSubtitleClip(const std::string &video, const std::string &out) {
    AVFormatContext *rawInput = nullptr;
    if (avformat_open_input(&rawInput, video.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    std::unique_ptr<AVFormatContext, InputCloser> input(rawInput);
    if (avformat_find_stream_info(input.get(), nullptr) < 0 || input->nb_streams < 1) {
        return false;
    }
    AVFormatContext *rawOutput = nullptr;
    if (avformat_alloc_output_context2(&rawOutput, nullptr, "matroska", out.c_str()) < 0) {
        return false;
    }
    std::unique_ptr<AVFormatContext, OutputCloser> output(rawOutput);
    AVStream *videoOut = avformat_new_stream(output.get(), nullptr);
    if (videoOut == nullptr || avcodec_parameters_copy(videoOut->codecpar, input->streams[0]->codecpar) < 0) {
        return false;
    }
    videoOut->codecpar->codec_tag = 0;
    videoOut->time_base = input->streams[0]->time_base;

    const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
    std::unique_ptr<AVCodecContext, CodecFreer> subtitles(avcodec_alloc_context3(encoder));
    if (encoder == nullptr || !subtitles) {
        return false;
    }
    subtitles->width = 720;
    subtitles->height = 576;
    subtitles->time_base = AVRational{1, 1000};
    if (avcodec_open2(subtitles.get(), encoder, nullptr) < 0) {
        return false;
    }
    AVStream *subtitleOut = avformat_new_stream(output.get(), nullptr);
    if (subtitleOut == nullptr || avcodec_parameters_from_context(subtitleOut->codecpar, subtitles.get()) < 0) {
        return false;
    }
    subtitleOut->time_base = AVRational{1, 1000};
    if (avio_open(&output->pb, out.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(output.get(), nullptr) < 0) {
        return false;
    }

    // The box: colour 1 (opaque white) everywhere, colour 0 transparent.
    std::vector<uint8_t> indices(200 * 40, 1);
    uint32_t palette[4] = {0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFF808080};
    AVSubtitleRect rect{};
    rect.type = SUBTITLE_BITMAP;
    rect.x = 260;
    rect.y = 480;
    rect.w = 200;
    rect.h = 40;
    rect.nb_colors = 4;
    rect.data[0] = indices.data();
    rect.linesize[0] = 200;
    rect.data[1] = reinterpret_cast<uint8_t *>(palette);
    rect.linesize[1] = 4 * 4;
    AVSubtitleRect *rects[1] = {&rect};
    AVSubtitle subtitle{};
    subtitle.start_display_time = 0;
    subtitle.end_display_time = 2000;
    subtitle.num_rects = 1;
    subtitle.rects = rects;
    subtitle.pts = 1 * AV_TIME_BASE;
    std::vector<uint8_t> encoded(1 << 16);
    const int bytes = avcodec_encode_subtitle(subtitles.get(), encoded.data(), static_cast<int>(encoded.size()),
                                              &subtitle);
    if (bytes <= 0) {
        return false;
    }
    AVPacket *subtitlePacket = av_packet_alloc();
    AVPacket *packet = av_packet_alloc();
    bool ok = subtitlePacket != nullptr && packet != nullptr &&
              av_new_packet(subtitlePacket, bytes) == 0;
    if (ok) {
        std::memcpy(subtitlePacket->data, encoded.data(), static_cast<size_t>(bytes));
        subtitlePacket->stream_index = 1;
        subtitlePacket->pts = subtitlePacket->dts = av_rescale_q(1000, AVRational{1, 1000}, subtitleOut->time_base);
        subtitlePacket->duration = av_rescale_q(2000, AVRational{1, 1000}, subtitleOut->time_base);
    }
    bool subtitleWritten = false;
    while (ok && av_read_frame(input.get(), packet) >= 0) {
        if (packet->stream_index != 0) {
            av_packet_unref(packet);
            continue;
        }
        av_packet_rescale_ts(packet, input->streams[0]->time_base, videoOut->time_base);
        packet->stream_index = 0;
        packet->pos = -1;
        if (!subtitleWritten && av_compare_ts(packet->dts, videoOut->time_base, 1000, AVRational{1, 1000}) >= 0) {
            ok = av_interleaved_write_frame(output.get(), subtitlePacket) >= 0;
            subtitleWritten = true;
        }
        ok = ok && av_interleaved_write_frame(output.get(), packet) >= 0;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_packet_free(&subtitlePacket);
    return ok && subtitleWritten && av_write_trailer(output.get()) >= 0;
}

}  // namespace

TEST_F(SubtitleDrawing, DvdSubtitleStreamIsScaledOntoThePicture) {
    const std::string clip = scratch_.File("dvd.mkv");
    ASSERT_TRUE(WriteDvdSubtitleClip(FixturePath(kDark), clip));
    ASSERT_EQ(Quorvel_OpenFile(player_, clip.c_str()), 0u);
    ASSERT_EQ(Quorvel_SetSubtitleStreamIndex(player_, 1), 0u);
    ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) >= 1900000; }, 10.0));
    ASSERT_EQ(Quorvel_Pause(player_), 0u);
    // The box, from 720 x 576 to the 480 x 270 picture: x 173..306, y 225..244.
    Picture shown;
    EXPECT_TRUE(WindowShows(
        [](const Picture &p) {
            const Region box = p.Where(White);
            return box.count > 1000 && std::abs(box.left - 173) <= 3 && std::abs(box.right - 306) <= 3 &&
                   std::abs(box.top - 225) <= 3 && std::abs(box.bottom - 244) <= 3;
        },
        &shown))
        << "box " << shown.Where(White).left << "," << shown.Where(White).top << " to " << shown.Where(White).right
        << "," << shown.Where(White).bottom << " (" << shown.Where(White).count << ")";
    SeekTo(4.0);
    EXPECT_TRUE(WindowShows(NoText, &shown));
}

TEST_F(SubtitleDrawing, TextAttachedAfterPicturesWereDrawnIsDrawn) {
    // Pictures are drawn first without text to lay out (nothing, or a bitmap
    // stream), then text is attached.
    struct Case {
        const char *name;
        bool bitmapStreamFirst;
        int32_t memoryKind;   // 0: attached as a file
        std::string bytes;
    };
    const Case cases[] = {
        {"file", false, 0, Srt("ATTACHED")},
        {"memory", false, 2, Ass("ATTACHED")},
        {"after a bitmap stream", true, 1, Srt("ATTACHED")},
    };
    const std::string dvd = scratch_.File("dvd.mkv");
    ASSERT_TRUE(WriteDvdSubtitleClip(FixturePath(kDark), dvd));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Quorvel_OpenFile(player_, c.bitmapStreamFirst ? dvd.c_str() : FixturePath(kDark).c_str()), 0u);
        if (c.bitmapStreamFirst) {
            ASSERT_EQ(Quorvel_SetSubtitleStreamIndex(player_, 1), 0u);
        }
        ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
        ASSERT_EQ(Quorvel_Play(player_), 0u);
        ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) >= (c.bitmapStreamFirst ? 1500000 : 500000); },
                            10.0));
        ASSERT_EQ(Quorvel_Pause(player_), 0u);
        Picture shown;
        if (c.bitmapStreamFirst) {
            SeekTo(2.0);
            ASSERT_TRUE(WindowShows([](const Picture &p) { return p.Where(White).count > 1000; }, &shown));
        } else {
            EXPECT_TRUE(WindowShows(NoText, &shown));
        }
        if (c.memoryKind == 0) {
            ASSERT_EQ(Quorvel_SetSubtitle(player_, scratch_.Write("attached.srt", c.bytes).c_str()), 0u);
        } else {
            ASSERT_EQ(Quorvel_SetSubtitleMemory(player_, c.bytes.data(), static_cast<int32_t>(c.bytes.size()),
                                                c.memoryKind),
                      0u);
        }
        SeekTo(2.0);
        EXPECT_TRUE(WindowShows(TextAtBottom, &shown)) << "white " << shown.Where(White).count;
        ASSERT_NO_FATAL_FAILURE(NewPlayer());
    }
}

namespace {

// The BGRA pictures a data callback is handed, by their time.
class PictureLog {
public:
    static void Receive(int32_t width, int32_t height, int32_t pitch, const uint8_t *pixels, int64_t pts,
                        void *user) {
        auto *self = static_cast<PictureLog *>(user);
        Picture picture;
        picture.width = width;
        picture.height = height;
        picture.pixels.resize(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            const uint8_t *row = pixels + static_cast<ptrdiff_t>(y) * pitch;
            for (int x = 0; x < width; ++x) {
                const uint8_t *p = row + x * 4;
                picture.pixels[static_cast<size_t>(y) * width + x] = (p[2] << 16) | (p[1] << 8) | p[0];
            }
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->pictures_[pts] = std::move(picture);
    }
    // The first picture at or after the time (microseconds), if any yet.
    bool At(int64_t pts, Picture *picture) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pictures_.lower_bound(pts);
        if (it == pictures_.end()) {
            return false;
        }
        *picture = it->second;
        return true;
    }
    std::map<int64_t, Picture> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_;
    }

private:
    std::mutex mutex_;
    std::map<int64_t, Picture> pictures_;
};

}  // namespace

TEST_F(SubtitleDrawing, DataCallbackPicturesCarryTheTextInItsTime) {
    struct Case {
        const char *name;
        int32_t angle;
        int32_t hflip;
        int32_t width;   // of the pictures handed over
        int32_t height;
    };
    const Case cases[] = {{"upright", 0, 0, kWidth, kHeight}, {"turned and mirrored", 90, 1, kHeight, kWidth}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PictureLog log;
        const std::string srt = WriteSrt("LLLLLL");
        ASSERT_EQ(Quorvel_SetDataCallBack(player_, &PictureLog::Receive, &log), 0u);
        ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kDark).c_str()), 0u);
        ASSERT_EQ(Quorvel_SetSubtitle(player_, srt.c_str()), 0u);
        const SubtitleStyleInfo style = LargeText();
        ASSERT_EQ(Quorvel_SetSubtitleParam(player_, &style), 0u);
        ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
        ASSERT_EQ(Quorvel_SetAngle(player_, c.angle), 0u);
        ASSERT_EQ(Quorvel_SetHFlip(player_, c.hflip), 0u);
        ASSERT_EQ(Quorvel_Play(player_), 0u);
        Picture picture;
        ASSERT_TRUE(WaitFor([&] { return log.At(4000000, &picture); }, 15.0));
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height);
        EXPECT_TRUE(NoText(picture));
        ASSERT_TRUE(log.At(1900000, &picture));
        const Region text = picture.Where(White);
        EXPECT_TRUE(TextAtBottom(picture)) << "white " << text.count << " top " << text.top;
        EXPECT_GT(text.width(), 2 * text.height());
        EXPECT_TRUE(UprightLs(picture, text));
        ASSERT_EQ(Quorvel_Stop(player_), 0u);
    }
}

TEST_F(SubtitleDrawing, DrawingOffLeavesPicturesAsWithoutSubtitles) {
    // The same pictures by time: without a subtitle, with one not drawn, and
    // (to show the comparison sees text) with one drawn.
    const std::string srt = WriteSrt("HELLO");
    auto run = [&](bool attach, int32_t render) {
        PictureLog log;
        Quorvel_SetDataCallBack(player_, &PictureLog::Receive, &log);
        EXPECT_EQ(Quorvel_OpenFile(player_, FixturePath(kDark).c_str()), 0u);
        if (attach) {
            EXPECT_EQ(Quorvel_SetSubtitle(player_, srt.c_str()), 0u);
        }
        EXPECT_EQ(Quorvel_SetSubtitleRender(player_, render), 0u);
        EXPECT_EQ(Quorvel_Play(player_), 0u);
        Picture picture;
        EXPECT_TRUE(WaitFor([&] { return log.At(3200000, &picture); }, 15.0));
        Quorvel_Stop(player_);
        return log.All();
    };
    const auto plain = run(false, 0);
    const auto off = run(true, 0);
    const auto on = run(true, 1);
    int compared = 0;
    int differing_on = 0;
    for (const auto &[pts, picture] : plain) {
        auto same = off.find(pts);
        if (same != off.end()) {
            EXPECT_EQ(same->second.pixels, picture.pixels) << "pts " << pts;
            ++compared;
        }
        auto drawn = on.find(pts);
        if (drawn != on.end() && pts >= 1100000 && pts <= 2900000 && drawn->second.pixels != picture.pixels) {
            ++differing_on;
        }
    }
    EXPECT_GT(compared, 20);
    EXPECT_GT(differing_on, 10);
}

TEST_F(SubtitleDrawing, DataCallbackPicturesCarryALateFirstLine) {
    PictureLog log;
    ASSERT_EQ(Quorvel_SetDataCallBack(player_, &PictureLog::Receive, &log), 0u);
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath("dark_tone_late_srt_480x270_6s.mkv").c_str()), 0u);
    ASSERT_EQ(Quorvel_SetSubtitleStreamIndex(player_, 2), 0u);
    ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    Picture picture;
    const bool ended = WaitFor([&] { return log.At(5500000, &picture); }, 15.0);
    // No picture is handed to the log past here.
    ASSERT_EQ(Quorvel_Stop(player_), 0u);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(NoText(picture));
    ASSERT_TRUE(log.At(1000000, &picture));
    EXPECT_TRUE(NoText(picture));
    // Every picture well inside the line carries it.
    int inside = 0;
    int withText = 0;
    int64_t firstWithout = -1;
    for (const auto &[pts, shown] : log.All()) {
        if (pts >= 2200000 && pts <= 4800000) {
            ++inside;
            if (TextAtBottom(shown)) {
                ++withText;
            } else if (firstWithout < 0) {
                firstWithout = pts;
            }
        }
    }
    EXPECT_GT(inside, 10);
    EXPECT_EQ(withText, inside) << "first without the line at " << firstWithout;
}
