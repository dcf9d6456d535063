// Times on sources whose clock does not start at 0 (an MPEG-TS file, an HLS
// playlist over HTTP) or that are timed in decoding order (AVI), seekability
// by demultiplexer, and network sources cut short. The engine is driven directly, headless: pictures through the frame
// callback (BGRA), audio through a push-mode sink. The pictures of the
// numbered fixtures carry their frame number, so each one tells its media time.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/error_code.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "source/source_open.h"
#include "support/fixtures.h"
#include "support/hls_playlist_server.h"
#include "support/http_server.h"
#include "support/wait_for.h"

namespace {

constexpr int64_t kFrameMicros = 40000;   // the numbered fixtures run at 25 pictures per second
constexpr int64_t kNumberedDuration = 8000000;

// The frame number a picture of the numbered fixtures carries: bit n is the
// colour of column n of eight (white 1, black 0), read in the middle row.
int FrameNumber(const PictureRecord *picture) {
    const int column = picture->width / 8;
    const uint8_t *row = picture->data + static_cast<size_t>(picture->height / 2) * picture->pitch;
    int number = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const uint8_t *pixel = row + static_cast<size_t>(bit * column + column / 2) * 4;
        if (pixel[2] > 128) {
            number |= 1 << bit;
        }
    }
    return number;
}

struct Picture {
    int64_t pts = 0;         // the record's presentation time
    int number = 0;          // the frame number it shows
    int64_t position = 0;    // the play position while it was handed on
};

// The engine with its outputs recorded.
class RecordedEngine {
public:
    ~RecordedEngine() {
        if (media_ != nullptr) {
            Stop();
            EngineDestroy(media_);
        }
    }

    ErrorCode Open(const std::string &path) {
        media_ = EngineCreate();
        if (media_ == nullptr) {
            return QV_ERROR(kKindNoMemory);
        }
        media_->frame_mode = kFrameModeBgra;
        media_->frame_callback = &RecordedEngine::OnPicture;
        media_->audio_sink = &RecordedEngine::OnAudio;
        media_->callback_user = this;
        media_->status_callback = &RecordedEngine::OnStatus;
        media_->status_user = this;
        return EngineOpen(path.c_str(), media_);
    }

    // What the host stop does.
    void Stop() {
        media_->abort_request = kAbortHostStop;
        EXPECT_EQ(EngineStop(media_), 0u);
    }

    MediaCtx *media() { return media_; }
    std::vector<Picture> Pictures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_;
    }
    size_t PictureCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_.size();
    }
    std::vector<int32_t> Stops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_;
    }
    bool Ended() { return !Stops().empty(); }
    // The play position when the first audio chunk was handed on; -1 before.
    int64_t FirstChunkPosition() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_chunk_position_;
    }

private:
    static int32_t OnPicture(const PictureRecord *picture, void *user) {
        auto *self = static_cast<RecordedEngine *>(user);
        const int64_t position = GetPlayPosition(self->media_);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->pictures_.push_back({picture->pts, FrameNumber(picture), position});
        return 0;
    }
    static int32_t OnAudio(const uint8_t *, int32_t, void *user) {
        auto *self = static_cast<RecordedEngine *>(user);
        const int64_t position = GetPlayPosition(self->media_);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->first_chunk_position_ < 0) {
            self->first_chunk_position_ = position;
        }
        return 0;
    }
    static void OnStatus(int32_t code, void *data, void *user) {
        auto *self = static_cast<RecordedEngine *>(user);
        if (code == QUORVEL_STATUS_STOPPED) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->stops_.push_back(*static_cast<const int32_t *>(data));
        }
    }

    MediaCtx *media_ = nullptr;
    std::mutex mutex_;
    std::vector<Picture> pictures_;
    std::vector<int32_t> stops_;
    int64_t first_chunk_position_ = -1;
};

enum class Source { kTransportStreamFile, kHlsPlaylist };

const char *SourceText(Source source) {
    return source == Source::kTransportStreamFile ? "TransportStreamFile" : "HlsPlaylist";
}
void PrintTo(Source source, std::ostream *out) { *out << SourceText(source); }
std::string SourceName(const ::testing::TestParamInfo<Source> &info) { return SourceText(info.param); }

class LateClockSource : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        std::string path = FixturePath("numbered_8s.ts");
        if (GetParam() == Source::kHlsPlaylist) {
            ASSERT_TRUE(hls_.Start(FixturePath("numbered_8s_hls.m3u8"), FixturePath("numbered_8s_hls.ts"), scratch_));
            path = hls_.Url();
        }
        ASSERT_EQ(engine_.Open(path), 0u) << path;
        // The fixture's own clock starts late; the host's times must not.
        ASSERT_GT(media()->start_time.load(), 1.0);
    }

    MediaCtx *media() { return engine_.media(); }

    ScratchDir scratch_;
    HlsPlaylistServer hls_;
    RecordedEngine engine_;
};

TEST_P(LateClockSource, TimesRunFromZeroToTheDuration) {
    const int64_t duration = GetPlayDuration(media());
    EXPECT_NEAR(duration, kNumberedDuration, 2 * kFrameMicros);
    EXPECT_EQ(GetPlayPosition(media()), 0);
    ASSERT_EQ(EnginePlay(media()), 0u);
    ASSERT_TRUE(WaitFor([&] { return engine_.Ended(); }, 40.0));
    EXPECT_EQ(engine_.Stops(), std::vector<int32_t>{0});

    // The first sound plays at play time 0.
    EXPECT_GE(engine_.FirstChunkPosition(), 0);
    EXPECT_LE(engine_.FirstChunkPosition(), kFrameMicros);

    // Every picture is stamped with its own media time, counted from the
    // first; the play position never passes the duration.
    const std::vector<Picture> pictures = engine_.Pictures();
    ASSERT_GE(pictures.size(), 190u);
    EXPECT_EQ(pictures.front().number, 0);
    EXPECT_LE(pictures.front().pts, kFrameMicros);
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_NEAR(pictures[i].pts, pictures[i].number * kFrameMicros, kFrameMicros) << "picture " << i;
        ASSERT_GE(pictures[i].position, 0) << "picture " << i;
        ASSERT_LE(pictures[i].position, duration) << "picture " << i;
    }
    EXPECT_GE(pictures.back().number, 198);
    // At the end the play position stands at the end.
    EXPECT_LE(GetPlayPosition(media()), duration);
    EXPECT_GE(GetPlayPosition(media()), duration - 5 * kFrameMicros);
}

TEST_P(LateClockSource, SeekWhilePlayingShowsThePictureAtTheTarget) {
    ASSERT_EQ(EnginePlay(media()), 0u);
    ASSERT_TRUE(WaitFor([&] { return engine_.PictureCount() >= 5; }, 10.0));
    const size_t before = engine_.PictureCount();
    ASSERT_EQ(OnSeek(media(), 4000000), 0u);
    ASSERT_TRUE(WaitFor([&] { return engine_.PictureCount() >= before + 10; }, 15.0));
    const int64_t position = GetPlayPosition(media());
    engine_.Stop();

    // Pictures that were on their way before the seek may come first; the
    // first one from far on is the picture of 4 s, and the rest follow it.
    const std::vector<Picture> pictures = engine_.Pictures();
    size_t at_target = before;
    while (at_target < pictures.size() && pictures[at_target].number < 50) {
        ++at_target;
    }
    ASSERT_LT(at_target, pictures.size());
    EXPECT_LE(at_target, before + 3);
    EXPECT_NEAR(pictures[at_target].number, 100, 1);
    EXPECT_NEAR(pictures[at_target].pts, 4000000, kFrameMicros);
    for (size_t i = at_target + 1; i < pictures.size(); ++i) {
        EXPECT_GT(pictures[i].number, pictures[i - 1].number) << "picture " << i;
    }
    EXPECT_GE(position, 4000000 - kFrameMicros);
    EXPECT_LE(position, kNumberedDuration);
}

TEST_P(LateClockSource, SeekWhileStoppedShowsTheKeyPictureAtOrBeforeTheTarget) {
    ASSERT_EQ(OnSeek(media(), 4000000), 0u);
    const std::vector<Picture> pictures = engine_.Pictures();
    ASSERT_EQ(pictures.size(), 1u);
    // A key picture at or before 4 s: no further back than the fixture's
    // longest key interval (1.28 s) in the file, than its longest segment
    // (2.56 s) in the playlist, which seeks to segment starts. It is handed
    // on at the position the player now stands at.
    const int furthest_back = GetParam() == Source::kHlsPlaylist ? 64 : 32;
    EXPECT_GE(pictures[0].number, 100 - furthest_back);
    EXPECT_LE(pictures[0].number, 100 + 1);
    EXPECT_EQ(pictures[0].pts, 4000000);
    EXPECT_EQ(GetPlayPosition(media()), 4000000);
}

INSTANTIATE_TEST_SUITE_P(Sources, LateClockSource,
                         ::testing::Values(Source::kTransportStreamFile, Source::kHlsPlaylist), SourceName);

// MPEG-4 part 2 with B-frames in AVI, whose packets carry decoding times
// only: a seek while playing shows the picture whose frame number the target
// selects, then the ones after it.
TEST(DecodeOrderTimes, SeekWhilePlayingShowsThePictureOfTheTargetNumber) {
    RecordedEngine engine;
    ASSERT_EQ(engine.Open(FixturePath("ms_numbered_mpeg4_bframes.avi")), 0u);
    ASSERT_EQ(EnginePlay(engine.media()), 0u);
    ASSERT_TRUE(WaitFor([&] { return engine.PictureCount() >= 3; }, 10.0));
    struct Case {
        int64_t target_us;
        int frame;
    };
    for (const Case &c : {Case{1000000, 25}, Case{2400000, 60}, Case{4200000, 105}}) {
        SCOPED_TRACE(c.target_us);
        const size_t before = engine.PictureCount();
        ASSERT_EQ(OnSeek(engine.media(), c.target_us), 0u);
        // Pictures that were on their way before the seek come from well
        // before the target; the first one near it is the seek's picture.
        size_t at_target = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::vector<Picture> pictures = engine.Pictures();
                for (size_t i = before; i < pictures.size(); ++i) {
                    if (pictures[i].number >= c.frame - 5) {
                        at_target = i;
                        return true;
                    }
                }
                return false;
            },
            15.0));
        EXPECT_EQ(engine.Pictures()[at_target].number, c.frame);
    }
    engine.Stop();
}

// A source is seekable when its demultiplexer can seek: a playlist
// demultiplexer seeks whatever its playlist's I/O context says; a source
// marked unseekable (live) is refused.
TEST(SourceCanSeek, DecidedByTheDemultiplexerAndItsInput) {
    struct Case {
        const char *demuxer;
        int io_seekable;   // -1: no I/O context
        int ctx_flags;
        bool seekable;
    };
    const Case cases[] = {
        {"mpegts", AVIO_SEEKABLE_NORMAL, 0, true},
        {"mpegts", 0, 0, false},
        {"mp4", AVIO_SEEKABLE_NORMAL, 0, true},
        {"mp4", 0, 0, false},
        {"hls", 0, 0, true},
        {"hls", AVIO_SEEKABLE_NORMAL, AVFMTCTX_UNSEEKABLE, false},
        {"dash", 0, 0, true},
        {"rtsp", -1, 0, true},
        {"rtsp", -1, AVFMTCTX_UNSEEKABLE, false},
    };
    EXPECT_FALSE(SourceCanSeek(nullptr));
    for (const Case &c : cases) {
        AVFormatContext *format = avformat_alloc_context();
        ASSERT_NE(format, nullptr);
        format->iformat = av_find_input_format(c.demuxer);
        ASSERT_NE(format->iformat, nullptr) << c.demuxer;
        format->ctx_flags = c.ctx_flags;
        uint8_t *buffer = nullptr;
        if (c.io_seekable >= 0) {
            buffer = static_cast<uint8_t *>(av_malloc(4096));
            format->pb = avio_alloc_context(buffer, 4096, 0, nullptr, nullptr, nullptr, nullptr);
            ASSERT_NE(format->pb, nullptr);
            format->pb->seekable = c.io_seekable;
        }
        EXPECT_EQ(SourceCanSeek(format), c.seekable)
            << c.demuxer << " io " << c.io_seekable << " flags " << c.ctx_flags;
        if (format->pb != nullptr) {
            av_freep(&format->pb->buffer);
            avio_context_free(&format->pb);
        }
        format->iformat = nullptr;
        avformat_free_context(format);
    }
}

TEST(SourceStartTime, OnlyALateStartCounts) {
    AVFormatContext *format = avformat_alloc_context();
    ASSERT_NE(format, nullptr);
    const std::pair<int64_t, double> cases[] = {
        {AV_NOPTS_VALUE, 0.0}, {0, 0.0}, {-21333, 0.0}, {1429978, 1.429978}, {7200000000, 7200.0}};
    for (const auto &c : cases) {
        format->start_time = c.first;
        EXPECT_DOUBLE_EQ(SourceStartTime(format), c.second) << c.first;
    }
    avformat_free_context(format);
    EXPECT_DOUBLE_EQ(SourceStartTime(nullptr), 0.0);
}

// A network source whose connection closes before the announced size, or
// (sent without a size) well before the announced duration, ends the run with
// a network error; one read to its end ends with no error, at the end.
TEST(NetworkEnd, CutShortIsAnErrorAndTheFullLengthIsNot) {
    struct Case {
        const char *fixture;
        double cut_at;     // share of the file after which every response closes; 0: never
        bool sized;        // the responses state their length (and offer ranges)
        uint32_t kind;     // of the code status 6 carries
    };
    const Case cases[] = {
        {"h264_aac_320x240_10s.mp4", 0.3, true, kKindNetwork},
        {"numbered_8s.ts", 0.3, true, kKindNetwork},
        {"numbered_8s.ts", 0.0, true, 0},
        {"indexed_first_6s.mp4", 0.4, false, kKindNetwork},
        {"indexed_first_6s.mp4", 0.0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.cut_at > 0.0 ? " cut" : " whole") + (c.sized ? "" : " unsized"));
        const std::string path = FixturePath(c.fixture);
        HttpServer server(path);
        if (!c.sized) {
            server.OmitLength();
            server.IgnoreRanges();
        }
        ASSERT_TRUE(server.Start());
        if (c.cut_at > 0.0) {
            std::ifstream file(path, std::ios::binary | std::ios::ate);
            server.DropAfter(static_cast<int64_t>(static_cast<double>(file.tellg()) * c.cut_at));
        }
        RecordedEngine engine;
        ASSERT_EQ(engine.Open(server.Url(c.fixture)), 0u);
        ASSERT_EQ(EnginePlay(engine.media()), 0u);
        ASSERT_TRUE(WaitFor([&] { return engine.Ended(); }, 40.0));
        const std::vector<int32_t> stops = engine.Stops();
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(ErrorKind(static_cast<ErrorCode>(stops[0])), c.kind);
        EXPECT_GT(engine.PictureCount(), 10u) << "what arrived is played";
        if (c.kind == 0) {
            EXPECT_EQ(stops[0], 0);
            EXPECT_GE(GetPlayPosition(engine.media()), GetPlayDuration(engine.media()) - 5 * kFrameMicros);
        }
        server.Stop();
    }
}

}  // namespace
