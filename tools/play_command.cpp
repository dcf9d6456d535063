// quorvel play: plays a file or stream into a window of its own, driven by
// keys in that window, with a one-line status on the terminal.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_common.h"
#include "quorvel.h"
#include "tool_window.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// What the command line asked for. The defaults double as "not asked": CommandPlay skips the
// setters for speed, volume, angle and flips while these hold their default, a track index of -1
// leaves the player's own choice of stream, and an empty path means no extra file.
struct PlayOptions {
    std::string source;
    double speed = 1.0;
    double volume = 1.0;
    int angle = 0;
    bool hflip = false;
    bool vflip = false;
    int audioTrack = -1;
    std::string audioFile;
    std::string subtitle;
    int subtitleTrack = -1;
    double start = 0.0;
    bool paused = false;
    int visual = 1;  // for a source without video: 0 none, 1 its cover, 2 the spectrum
};

// The position in this list is the mode number handed to Quorvel_SetAudioVisual. ParseOptions
// searches it with a fixed bound of 3 and the visual key steps modulo 3, so a new name means
// changing both of those as well.
const char *const kVisualNames[] = {"none", "cover", "spectrum"};

// What the status callback saw; read by the main loop, which prints.
struct StatusEvents {
    // OnStatus sets bits and ReportStatus clears the two buffering ones again, so both sides
    // change it with atomic read-modify-write calls that keep the other's bits.
    std::atomic<uint32_t> seen{0};  // bit n set: status code n arrived
    // Stays 0 unless a stop brings a code with it; the main loop takes 0 as having played to the
    // end.
    std::atomic<int32_t> stopError{0};
    std::atomic<int32_t> configBytes{0};
};

// Status callback; user is the StatusEvents that CommandPlay registered. It prints nothing and
// stores any detail before it sets the bit, so a loop that sees the bit set also reads the value
// that belongs to it.
void OnStatus(int32_t code, void *data, void *user) {
    auto *events = static_cast<StatusEvents *>(user);
    if (code == QUORVEL_STATUS_STOPPED && data != nullptr) {
        events->stopError = *static_cast<const int32_t *>(data);
    }
    if (code == QUORVEL_STATUS_VIDEO_CONFIG && data != nullptr) {
        events->configBytes = static_cast<const VideoConfigInfo *>(data)->nSize;
    }
    // Shifting a 32-bit value by a negative count or by 32 and more is undefined, so codes outside
    // 0 to 31 are dropped.
    if (code >= 0 && code < 32) {
        events->seen.fetch_or(1u << code);
    }
}

// Fills options from left to right, so a repeated option takes its last value. On false the
// message is already printed and options may be partly filled; the caller has to give up then.
bool ParseOptions(const std::vector<std::string> &args, PlayOptions *options) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // An option that needs a value but stands last matches none of the value branches and ends
        // in the final else: "film.mkv --speed" is refused as unexpected argument '--speed'.
        const bool hasValue = i + 1 < args.size();
        int whole = 0;
        if (arg == "--hflip") {
            options->hflip = true;
        } else if (arg == "--vflip") {
            options->vflip = true;
        } else if (arg == "--speed" && hasValue) {
            // Written as a negated comparison so that a NaN, for which every comparison is false,
            // is refused along with 0 and negative numbers.
            if (!ParseDouble(args[++i], &options->speed) || !(options->speed > 0.0)) {
                std::fprintf(ToolErr(), "quorvel play: --speed takes a number above 0\n");
                return false;
            }
        } else if (arg == "--volume" && hasValue) {
            if (!ParseDouble(args[++i], &options->volume) || options->volume < 0.0) {
                std::fprintf(ToolErr(), "quorvel play: --volume takes a number of 0 or more\n");
                return false;
            }
        } else if (arg == "--angle" && hasValue) {
            if (!ParseInt(args[++i], &whole)) {
                std::fprintf(ToolErr(), "quorvel play: --angle takes whole degrees\n");
                return false;
            }
            options->angle = whole;
        } else if (arg == "--audio-track" && hasValue) {
            if (!ParseInt(args[++i], &whole) || whole < 0) {
                std::fprintf(ToolErr(), "quorvel play: --audio-track takes a stream index\n");
                return false;
            }
            options->audioTrack = whole;
        } else if (arg == "--audio-file" && hasValue) {
            options->audioFile = args[++i];
        } else if (arg == "--subtitle" && hasValue) {
            options->subtitle = args[++i];
        } else if (arg == "--subtitle-track" && hasValue) {
            if (!ParseInt(args[++i], &whole) || whole < 0) {
                std::fprintf(ToolErr(), "quorvel play: --subtitle-track takes a stream index\n");
                return false;
            }
            options->subtitleTrack = whole;
        } else if (arg == "--paused") {
            options->paused = true;
        } else if (arg == "--visual" && hasValue) {
            const std::string name = args[++i];
            int found = -1;
            for (int mode = 0; mode < 3; ++mode) {
                if (name == kVisualNames[mode]) found = mode;
            }
            if (found < 0) {
                std::fprintf(ToolErr(), "quorvel play: --visual takes none, cover or spectrum\n");
                return false;
            }
            options->visual = found;
        } else if (arg == "--start" && hasValue) {
            if (!ParseDouble(args[++i], &options->start) || options->start < 0.0) {
                std::fprintf(ToolErr(), "quorvel play: --start takes seconds of 0 or more\n");
                return false;
            }
        } else if (options->source.empty() && arg.compare(0, 2, "--") != 0) {
            // The first word without a leading "--" is the source. A second such word finds source
            // filled and is refused below, as is an unknown option.
            options->source = arg;
        } else {
            std::fprintf(ToolErr(), "quorvel play: unexpected argument '%s'\n", arg.c_str());
            return false;
        }
    }
    if (options->source.empty()) {
        std::fprintf(ToolErr(), "usage: quorvel play FILE|URL [options]\n");
        return false;
    }
    return true;
}

// Asks twice, as the other list calls here do: with a null array to learn the count, then with an
// array of that size. A failed call or an empty list counts as no match. The index compared is the
// stream index in the source, not the position in the list.
bool NamesASubtitleStream(PlayerCtx *player, int index) {
    int32_t count = 0;
    if (Quorvel_GetSubtitleTrackInfo(player, nullptr, &count) != 0 || count <= 0) {
        return false;
    }
    std::vector<SubtitleTrackInfo> tracks(static_cast<size_t>(count));
    if (Quorvel_GetSubtitleTrackInfo(player, tracks.data(), &count) != 0) {
        return false;
    }
    for (const SubtitleTrackInfo &track : tracks) {
        if (track.nStreamIndex == index) {
            return true;
        }
    }
    return false;
}

std::vector<AudioTrackInfo> AudioTracks(PlayerCtx *player) {
    int32_t count = 0;
    if (Quorvel_GetAudioTrackInfo(player, nullptr, &count) != 0 || count <= 0) {
        return {};
    }
    std::vector<AudioTrackInfo> tracks(static_cast<size_t>(count));
    if (Quorvel_GetAudioTrackInfo(player, tracks.data(), &count) != 0) {
        return {};
    }
    // The second call gets count by pointer and may lower it; cutting the list to it keeps
    // unfilled entries, whose stream index would be 0, from passing as streams.
    tracks.resize(static_cast<size_t>(count));
    return tracks;
}

// Whether the opened source has an audio stream of that index.
bool NamesAnAudioStream(PlayerCtx *player, int index) {
    for (const AudioTrackInfo &track : AudioTracks(player)) {
        if (track.nStreamIndex == index) {
            return true;
        }
    }
    return false;
}

// " (audio streams: 1, 2)", or " (it has none)".
std::string AudioStreamList(PlayerCtx *player) {
    const std::vector<AudioTrackInfo> tracks = AudioTracks(player);
    if (tracks.empty()) {
        return " (it has none)";
    }
    std::string list = " (audio streams:";
    for (size_t i = 0; i < tracks.size(); ++i) {
        list += (i == 0 ? " " : ", ") + std::to_string(tracks[i].nStreamIndex);
    }
    return list + ")";
}

bool IsNetworkSource(const std::string &source) { return source.find("://") != std::string::npos; }

// The subtitle kind the library gives a file by its extension (the text from
// the last ".", its first four characters in any case): 1 SRT, 2 ASS, 3 SSA;
// 0 for any other.
int SubtitleKind(const std::string &path) {
    // Looking at the base name keeps a dot in a directory from being taken for the extension:
    // "subs.srt/readme" gives 0.
    const std::string base = BaseName(path);
    const size_t dot = base.find_last_of('.');
    if (dot == std::string::npos) {
        return 0;
    }
    // Four characters include the dot, so "film.srtx" is cut to ".srt" and counts as kind 1, while
    // "film.sr" matches nothing.
    const std::string extension = base.substr(dot, 4);
    if (strcasecmp(extension.c_str(), ".srt") == 0) return 1;
    if (strcasecmp(extension.c_str(), ".ass") == 0) return 2;
    if (strcasecmp(extension.c_str(), ".ssa") == 0) return 3;
    return 0;
}

// Whether the file holds at least one subtitle line, read the way the
// library reads it: FFmpeg's demuxer of its kind, else whatever text
// subtitle format FFmpeg recognises in it.
bool HoldsSubtitleLines(const std::string &path, int kind) {
    // ASS and SSA share FFmpeg's "ass" demuxer. The null second entry makes avformat_open_input
    // probe the content, which serves a file whose text does not fit its extension.
    const AVInputFormat *formats[2] = {av_find_input_format(kind == 1 ? "srt" : "ass"), nullptr};
    for (const AVInputFormat *forced : formats) {
        AVFormatContext *format = nullptr;
        // On failure avformat_open_input frees the context and leaves the pointer null, so there
        // is nothing to close before the next try.
        if (avformat_open_input(&format, path.c_str(), forced, nullptr) < 0) {
            continue;
        }
        int index = -1;
        // Stops at the first stream with a text codec. Bitmap subtitle codecs are not in the list,
        // so a file with nothing else leaves index at -1 and this round finds nothing.
        for (unsigned i = 0; i < format->nb_streams && index < 0; ++i) {
            const AVCodecID id = format->streams[i]->codecpar->codec_id;
            if (id == AV_CODEC_ID_SUBRIP || id == AV_CODEC_ID_SRT || id == AV_CODEC_ID_ASS || id == AV_CODEC_ID_SSA ||
                id == AV_CODEC_ID_MOV_TEXT || id == AV_CODEC_ID_WEBVTT || id == AV_CODEC_ID_TEXT) {
                index = static_cast<int>(i);
            }
        }
        bool found = false;
        // Without a text stream no packet is allocated, and the null pointer skips the read loop
        // below.
        AVPacket *packet = index >= 0 ? av_packet_alloc() : nullptr;
        while (packet != nullptr && !found && av_read_frame(format, packet) >= 0) {
            // One packet with data from the chosen stream is enough, so a long file is not read
            // through. Each packet read holds a reference that has to be dropped before the next
            // read.
            found = packet->stream_index == index && packet->size > 0;
            av_packet_unref(packet);
        }
        // Both calls accept what the branches above leave, a null packet included, and they come
        // before the return so that either way out releases the context.
        av_packet_free(&packet);
        avformat_close_input(&format);
        if (index >= 0) {
            // The library takes the first demuxer that gives a text stream.
            return found;
        }
    }
    return false;
}

// Refuses a --subtitle file the player could not draw from: a missing or
// unreadable file, one of no subtitle kind, one with no line that parses.
bool CheckSubtitleFile(const std::string &path) {
    struct stat status {};
    const char *why = nullptr;
    // The order of the tests matters: status is filled in only when stat succeeds, and the file is
    // opened for parsing only once it is known to be a regular file with a known extension.
    if (stat(path.c_str(), &status) != 0 || access(path.c_str(), R_OK) != 0) {
        why = "no such readable file";
    } else if (!S_ISREG(status.st_mode)) {
        why = "not a regular file";
    } else if (SubtitleKind(path) == 0) {
        why = "no subtitle file (the name ends in .srt, .ass or .ssa)";
    } else if (!HoldsSubtitleLines(path, SubtitleKind(path))) {
        why = SubtitleKind(path) == 1 ? "no subtitle line in it parses as SRT" : "no subtitle line in it parses as ASS/SSA";
    }
    if (why != nullptr) {
        std::fprintf(ToolErr(), "quorvel play: --subtitle '%s': %s\n", path.c_str(), why);
        return false;
    }
    return true;
}

// The picture as the player shows it, in pixels before any fitting: the
// height kept, the width from the display aspect, both turned by the
// rotation. False when nothing is known of a video.
struct PictureShape {
    bool known = false;
    double width = 0.0;
    double height = 0.0;
};

// Works out the shown size from stored pixels. For 720x576 with a display aspect of 16:9 the
// height stays 576 and the width becomes 1024; an angle of 90 swaps them to 576x1024. A size of 0
// or less gives a shape with known false, which callers take as no video.
PictureShape ShapeOf(int width, int height, double displayAspect, int angle) {
    PictureShape shape;
    if (width <= 0 || height <= 0) {
        return shape;
    }
    shape.known = true;
    shape.height = height;
    // Without a display aspect the pixels are taken as square and the stored width is used.
    shape.width = displayAspect > 0.0 ? height * displayAspect : width;
    // The remainder of a negative number is negative in C++, so 360 is added before the second
    // remainder: -90 becomes 270 and -450 does too. Angles that are not quarter turns leave width
    // and height as they are.
    const int turn = ((angle % 360) + 360) % 360;
    if (turn == 90 || turn == 270) {
        std::swap(shape.width, shape.height);
    }
    return shape;
}

// The shape before the player opens the source. A local file's first video
// stream as the media snapshot calls see it, already turned by the rotation
// it carries; for a network source (opened once more only as the file
// information does) the unturned video of stream 0.
PictureShape ShapeBeforeOpen(const std::string &source, int userAngle) {
    if (!IsNetworkSource(source)) {
        SnapshotCtx *snapshot = kaToMediaSnapshotOpen(source.c_str());
        if (snapshot == nullptr) {
            return PictureShape();
        }
        // Zeroed first, so that a source for which no video is filled in reaches ShapeOf with a
        // width of 0 and comes back as unknown.
        MediaVideoInfo video{};
        kaToMediaSnapshotGetInfo(snapshot, nullptr, &video);
        kaToMediaSnapshotClose(snapshot);
        return ShapeOf(video.nWidth, video.nHeight, video.dDisplayAspect, userAngle);
    }
    VideoTrackInfo video{};
    int64_t duration = 0;
    // A failure here is not reported. The window opens at the default size, and CommandPlay fits
    // it again from the opened player.
    if (Quorvel_GetFileInfo(source.c_str(), &duration, nullptr, &video) != 0) {
        return PictureShape();
    }
    return ShapeOf(video.nWidth, video.nHeight, video.dDisplayAspect, userAngle);
}

// The window for a picture of that shape: its own size, shrunk (keeping the
// shape) to fit inside 90 % of the screen; 960x540 when there is no video.
void WindowSize(const PictureShape &shape, int screenWidth, int screenHeight, int *width, int *height) {
    const double w = shape.known ? shape.width : 960.0;
    const double h = shape.known ? shape.height : 540.0;
    // The 1.0 keeps small pictures from being enlarged. A 3840x2160 picture on a 1920x1080 screen
    // gets the scale 0.45 and a window of 1728x972. The floor of 16 pixels below applies to each
    // side on its own, so a very flat picture loses its shape: 4000x10 on that screen gives
    // 1728x16.
    const double scale = std::min({1.0, 0.9 * screenWidth / w, 0.9 * screenHeight / h});
    *width = std::max(16, static_cast<int>(std::lround(w * scale)));
    *height = std::max(16, static_cast<int>(std::lround(h * scale)));
}

// Seeks to the start of the next chapter, or of the previous one: the
// current chapter's start when the play time is 1 s or more into it. Says
// which chapter on the terminal; does nothing without a chapter there.
void GoToChapter(PlayerCtx *player, bool next) {
    int32_t count = 0;
    if (Quorvel_GetChapterInfo(player, nullptr, &count) != 0 || count <= 0) {
        return;
    }
    std::vector<ChapterInfo> chapters(static_cast<size_t>(count));
    if (Quorvel_GetChapterInfo(player, chapters.data(), &count) != 0) {
        return;
    }
    const int64_t now = Quorvel_GetPlayTime(player);
    int32_t target = -1;
    // Relies on chapters in order of start time, in microseconds. Next takes the first start more
    // than 0.5 s ahead; previous keeps the last one at least 1 s behind. With starts at 0, 60 and
    // 120 s, previous goes to 60 from 65 s but to 0 from 60.4 s, and next from 59.8 s goes to 120,
    // not to the mark just ahead.
    for (int32_t i = 0; i < count; ++i) {
        const int64_t start = chapters[static_cast<size_t>(i)].start;
        if (next && start > now + 500000) {
            target = i;
            break;
        }
        if (!next && start <= now - 1000000) {
            target = i;
        }
    }
    // Reached with -1 after the last chapter for next, and less than 1 s into the first one for
    // previous.
    if (target < 0) {
        return;
    }
    const ChapterInfo &chapter = chapters[static_cast<size_t>(target)];
    Quorvel_Seek(player, chapter.start);
    const std::string line = "chapter " + std::to_string(target + 1) + "/" + std::to_string(count) +
                             (chapter.title[0] ? std::string(": ") + chapter.title : std::string());
    // The status line ends without a newline, so a message returns to the first column and pads to
    // 70 characters to cover what is left of it. The other messages during playback do the same.
    std::fprintf(ToolErr(), "\r%-70s\n", line.c_str());
}

// A play time with milliseconds, as M:SS.mmm.
std::string TimeWithMillis(int64_t microseconds) {
    char millis[8];
    // Negative times are raised to 0, since their remainder would print a minus sign after the
    // point. 83456789 microseconds are 83456 ms, which leaves ".456".
    std::snprintf(millis, sizeof millis, ".%03lld", static_cast<long long>(std::max<int64_t>(microseconds, 0) / 1000 % 1000));
    return FormatTime(microseconds) + millis;
}

// Waits up to `seconds` for a status bit; false when it did not come.
bool WaitForStatus(StatusEvents *events, int32_t code, double seconds) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while ((events->seen.load() & (1u << code)) == 0) {
        // A stop ends the wait early, as the awaited status is not to be expected after it. The
        // loop condition tests the awaited bit first, so a status that came together with the stop
        // still counts.
        if (std::chrono::steady_clock::now() > deadline || (events->seen.load() & (1u << QUORVEL_STATUS_STOPPED)) != 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// --paused: once the first picture is shown the player pauses, and a seek
// while paused shows the picture at the start time exactly.
bool StartPaused(PlayerCtx *player, StatusEvents *events, const PlayOptions &options, bool hasVideo) {
    // Returns whether the player is now paused; on false the main loop carries on as if playing.
    // The wait is bounded so that a source that shows no picture cannot hold up the keys for good.
    constexpr double kFirstPictureWait = 30.0;
    if (hasVideo && !WaitForStatus(events, QUORVEL_STATUS_FIRST_PICTURE, kFirstPictureWait)) {
        return false;
    }
    if (Quorvel_Pause(player) != 0) {
        return false;
    }
    const int64_t startAt = static_cast<int64_t>(options.start * 1000000.0);
    // Done for a start of 0 as well, because playback may have moved past the first picture before
    // the pause took hold. If the seek fails, the message gives the time the player really stands
    // at.
    const ErrorCode sought = Quorvel_Seek(player, startAt);
    std::fprintf(ToolErr(), "\r%-70s\n",
                 ("paused at " + TimeWithMillis(sought == 0 ? startAt : Quorvel_GetPlayTime(player))).c_str());
    return true;
}

// Rewrites one line in place, which makes sense on a terminal alone; into a file or pipe it would
// add a copy several times a second, so nothing is printed there. The state is padded so that
// "paused" covers all of "playing".
void PrintStatusLine(PlayerCtx *player, double volume, double speed, bool paused) {
    if (!isatty(fileno(ToolErr()))) {
        return;
    }
    const int64_t position = Quorvel_GetPlayTime(player);
    const int64_t duration = Quorvel_GetDuration(player);
    std::fprintf(ToolErr(), "\r  %s / %s   speed %.2f   volume %.2f   %-8s", FormatTime(position).c_str(),
                 duration > 0 ? FormatTime(duration).c_str() : "--:--", speed, volume, paused ? "paused" : "playing");
}

void ReportStatus(StatusEvents *events, uint32_t *reported) {
    // Bits seen but not yet reported: seen 0110 with reported 0010 leaves 0100. That makes each
    // status print once, apart from the two buffering ones, which are cleared below.
    const uint32_t fresh = events->seen.load() & ~*reported;
    *reported |= fresh;
    auto say = [](const char *text) { std::fprintf(ToolErr(), "\r%-70s\n", text); };
    if (fresh & (1u << QUORVEL_STATUS_VIDEO_CONFIG)) {
        char text[80];
        std::snprintf(text, sizeof text, "video decoder configured (%d bytes)", events->configBytes.load());
        say(text);
    }
    if (fresh & (1u << QUORVEL_STATUS_FIRST_PICTURE)) say("first picture shown");
    if (fresh & (1u << QUORVEL_STATUS_FIRST_AUDIO)) say("sound started");
    if (fresh & (1u << QUORVEL_STATUS_BUFFERING)) {
        say("buffering...");
        *reported &= ~(1u << QUORVEL_STATUS_BUFFERING);
        // Clearing the bit here and in reported lets the next spell of buffering be announced
        // again. The fetch_and leaves alone any other bit the callback sets meanwhile.
        events->seen.fetch_and(~(1u << QUORVEL_STATUS_BUFFERING));
    }
    if (fresh & (1u << QUORVEL_STATUS_BUFFERED)) {
        say("buffering done");
        *reported &= ~(1u << QUORVEL_STATUS_BUFFERED);
        events->seen.fetch_and(~(1u << QUORVEL_STATUS_BUFFERED));
    }
}

}  // namespace

// Runs the command from arguments to exit code: 2 for a bad option or option value, 1 when opening
// or playback fails, 0 otherwise. Checks that need no player come first, so that most mistakes are
// told before a window appears; stream indexes can be checked only once the source is open.
int CommandPlay(const std::vector<std::string> &args) {
    PlayOptions options;
    if (!ParseOptions(args, &options)) {
        return 2;
    }
    if (!IsNetworkSource(options.source) && access(options.source.c_str(), R_OK) != 0) {
        std::fprintf(ToolErr(), "quorvel: cannot open '%s': no such readable file\n", options.source.c_str());
        return 1;
    }
    if (!options.subtitle.empty() && !CheckSubtitleFile(options.subtitle)) {
        return 2;
    }
    int screenWidth = 0;
    int screenHeight = 0;
    std::string why;
    if (!ToolWindow::ScreenSize(&screenWidth, &screenHeight, &why)) {
        std::fprintf(ToolErr(), "quorvel: %s\n", why.c_str());
        return 1;
    }
    const PictureShape shape = ShapeBeforeOpen(options.source, options.angle);
    int width = 0;
    int height = 0;
    WindowSize(shape, screenWidth, screenHeight, &width, &height);
    std::unique_ptr<ToolWindow> window = ToolWindow::Open(BaseName(options.source), width, height, &why);
    if (!window) {
        std::fprintf(ToolErr(), "quorvel: %s\n", why.c_str());
        return 1;
    }

    // The player draws into this window, so it has to be closed while window still exists. Each
    // return after this point that has a player closes it first.
    PlayerCtx *player = Quorvel_Create(window->Handle());
    if (player == nullptr) {
        std::fprintf(ToolErr(), "quorvel: cannot create a player for the window\n");
        return 1;
    }
    // The callback holds a pointer to this local, so it must outlive the player. It is registered
    // before the open so that a status sent during the open is kept.
    StatusEvents events;
    Quorvel_SetStatusCallback(player, OnStatus, &events);
    if (options.speed != 1.0) Quorvel_SetSpeed(player, options.speed);
    if (options.volume != 1.0) Quorvel_SetVolTimes(player, options.volume);
    if (options.angle != 0) Quorvel_SetAngle(player, options.angle);
    if (options.hflip) Quorvel_SetHFlip(player, 1);
    if (options.vflip) Quorvel_SetVFlip(player, 1);
    // What a source without video shows; a source with video shows its video.
    int visual = options.visual;
    Quorvel_SetAudioVisual(player, visual);

    const ErrorCode openResult = Quorvel_OpenFile(player, options.source.c_str());
    if (openResult != 0) {
        std::fprintf(ToolErr(), "quorvel: cannot open '%s': %s (0x%08x)\n", options.source.c_str(),
                     ResultKindText(openResult), openResult);
        Quorvel_Close(player);
        return 1;
    }
    double aspect = 0.0;
    // An unknown shape means the window has the default size, so this is the one case where it may
    // need fitting after the open.
    if (!shape.known && Quorvel_GetDisplayApsect(player, &aspect) == 0 && aspect > 0.0) {
        // Nothing was known of the video before the open: the opened player's
        // first video stream gives the shape (without a rotation it carries).
        int32_t count = 0;
        VideoTrackInfo video{};
        if (Quorvel_GetVideoTrackInfo(player, nullptr, &count) == 0 && count > 0) {
            std::vector<VideoTrackInfo> tracks(static_cast<size_t>(count));
            if (Quorvel_GetVideoTrackInfo(player, tracks.data(), &count) == 0) {
                video = tracks.front();
            }
        }
        const PictureShape opened = ShapeOf(video.nWidth, video.nHeight, aspect, options.angle);
        int fittedWidth = 0;
        int fittedHeight = 0;
        WindowSize(opened, screenWidth, screenHeight, &fittedWidth, &fittedHeight);
        // If the track list could not be read, video is still zeroed, opened is unknown and the
        // window keeps its size.
        if (opened.known && (fittedWidth != width || fittedHeight != height)) {
            window->Resize(fittedWidth, fittedHeight);
        }
    }
    if (options.audioTrack >= 0 && !NamesAnAudioStream(player, options.audioTrack)) {
        std::fprintf(ToolErr(), "quorvel play: --audio-track %d names no audio stream of '%s'%s\n", options.audioTrack,
                     options.source.c_str(), AudioStreamList(player).c_str());
        Quorvel_Close(player);
        return 2;
    }
    if (options.audioTrack >= 0) Quorvel_SetAudioStreamIndex(player, options.audioTrack);
    if (!options.audioFile.empty()) Quorvel_SetAudioPath(player, options.audioFile.c_str());
    if (options.subtitleTrack >= 0 && !NamesASubtitleStream(player, options.subtitleTrack)) {
        std::fprintf(ToolErr(), "quorvel play: --subtitle-track %d names no subtitle stream of '%s'\n",
                     options.subtitleTrack, options.source.c_str());
        Quorvel_Close(player);
        return 2;
    }
    if (options.subtitleTrack >= 0) Quorvel_SetSubtitleStreamIndex(player, options.subtitleTrack);
    if (!options.subtitle.empty()) {
        // The player has the last word: a file that passed CheckSubtitleFile may still be refused
        // here, and that ends the command like any other bad option value.
        const ErrorCode subtitleResult = Quorvel_SetSubtitle(player, options.subtitle.c_str());
        if (subtitleResult != 0) {
            std::fprintf(ToolErr(), "quorvel play: --subtitle '%s': refused by the player: %s (0x%08x)\n",
                         options.subtitle.c_str(), ResultKindText(subtitleResult), subtitleResult);
            Quorvel_Close(player);
            return 2;
        }
    }
    // Subtitles are drawn from the start; key v switches them off and on.
    bool subtitlesShown = true;
    Quorvel_SetSubtitleRender(player, 1);

    const ErrorCode playResult = Quorvel_Play(player);
    if (playResult != 0) {
        std::fprintf(ToolErr(), "quorvel: cannot play '%s': %s (0x%08x)\n", options.source.c_str(),
                     ResultKindText(playResult), playResult);
    }
    // With --paused this seek is left out, because StartPaused seeks to the same time itself once
    // the player is paused.
    if (playResult == 0 && options.start > 0.0 && !options.paused) {
        const int64_t startAt = static_cast<int64_t>(options.start * 1000000.0);
        const ErrorCode seekResult = Quorvel_Seek(player, startAt);
        if (seekResult != 0) {
            const int64_t length = Quorvel_GetDuration(player);
            const char *why = ResultKindText(seekResult);
            // An invalid-kind result says little to the user, so the reason is worked out from the
            // duration. If it comes back for --start 90 on a 60 s source, 90000000 exceeds
            // 60000000 and the text is "past the end of the source". Playback goes on from the
            // start whatever the reason.
            if (QUORVEL_ERROR_KIND(seekResult) == QUORVEL_KIND_INVALID) {
                why = length <= 0 ? "the source states no duration"
                                  : (startAt > length ? "past the end of the source" : "the source cannot seek");
            }
            std::fprintf(ToolErr(), "quorvel: cannot start '%s' at %s: %s (0x%08x); playing from the start\n",
                         options.source.c_str(), FormatTime(startAt).c_str(), why, seekResult);
        }
    }

    int exitCode = playResult == 0 ? 0 : 1;
    bool paused = false;
    if (playResult == 0 && options.paused) {
        int32_t videoCount = 0;
        const bool hasVideo = Quorvel_GetVideoTrackInfo(player, nullptr, &videoCount) == 0 && videoCount > 0;
        paused = StartPaused(player, &events, options, hasVideo);
    }
    // A failed play skips the loop but still passes through the common end, which closes the
    // player and returns 1.
    bool quit = playResult != 0;
    double volume = options.volume;
    int snapshots = 0;
    uint32_t reported = 0;
    // Set one second back so that the first round already exceeds the 250 ms and prints the status
    // line at once.
    auto lastStatus = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (!quit) {
        ToolKey key;
        // Takes all waiting keys before anything is printed. The window gets quit as well and may
        // set it itself; the rest of the round still runs before the loop ends.
        while (window->NextKey(&key, &quit)) {
            if (key == ToolKey::kQuit) {
                quit = true;
            } else if (key == ToolKey::kPause) {
                if (paused) {
                    Quorvel_Play(player);
                } else {
                    Quorvel_Pause(player);
                }
                // Read back from the player instead of flipped, so that the flag stays right when
                // the call above did not take effect.
                paused = Quorvel_GetStatus(player) == QUORVEL_STATE_PAUSED;
            } else if (key == ToolKey::kBack || key == ToolKey::kForward) {
                int64_t target = Quorvel_GetPlayTime(player) + (key == ToolKey::kBack ? -10000000 : 10000000);
                const int64_t end = Quorvel_GetDuration(player);
                // Keeps a jump half a second short of the end: from 55 s in a 60 s source, forward
                // goes to 59.5 s, not 65 s. The clamp to 0 has to follow, since a source shorter
                // than half a second makes this target negative. Without a known duration there is
                // no upper limit.
                if (end > 0 && target > end - 500000) target = end - 500000;
                if (target < 0) target = 0;
                Quorvel_Seek(player, target);
            } else if ((key == ToolKey::kStepOn || key == ToolKey::kStepBack) && paused) {
                // Steps one picture on or back; the keys do nothing while playing. The time is
                // printed only when the step succeeded.
                if (Quorvel_StepFrame(player, key == ToolKey::kStepOn ? 1 : -1) == 0) {
                    std::fprintf(ToolErr(), "\r%-70s\n",
                                 ("picture at " + TimeWithMillis(Quorvel_GetPlayTime(player))).c_str());
                }
            } else if (key == ToolKey::kNextChapter || key == ToolKey::kPreviousChapter) {
                GoToChapter(player, key == ToolKey::kNextChapter);
            } else if (key == ToolKey::kLouder || key == ToolKey::kQuieter) {
                // The volume is tracked here and sent whole, in steps of 0.1 between 0 and 4. A
                // --volume above 4 holds until the first press of either key, which brings it down
                // to 4.
                volume += key == ToolKey::kLouder ? 0.1 : -0.1;
                if (volume < 0.0) volume = 0.0;
                if (volume > 4.0) volume = 4.0;
                Quorvel_SetVolTimes(player, volume);
            } else if (key == ToolKey::kSubtitles) {
                subtitlesShown = !subtitlesShown;
                Quorvel_SetSubtitleRender(player, subtitlesShown ? 1 : 0);
                std::fprintf(ToolErr(), "\r%-70s\n", subtitlesShown ? "subtitles on" : "subtitles off");
            } else if (key == ToolKey::kVisual) {
                visual = (visual + 1) % 3;
                Quorvel_SetAudioVisual(player, visual);
                std::fprintf(ToolErr(), "\r%-70s\n", (std::string("visual: ") + kVisualNames[visual]).c_str());
            } else if (key == ToolKey::kSnapshot) {
                // A URL cannot serve as a file name, so its snapshots get a fixed base in the
                // working directory; those of a local file are named after its path. The counter
                // is raised before use, so the first one is number 1.
                const std::string base = IsNetworkSource(options.source) ? "quorvel" : StripExtension(options.source);
                const std::string file = base + "-snapshot-" + std::to_string(++snapshots) + ".png";
                Quorvel_Snapshot(player, file.c_str());
                std::fprintf(ToolErr(), "\r%-70s\n", ("snapshot: " + file).c_str());
            }
        }
        // Comes before the test for a stop, so that statuses that arrived along with it are still
        // printed ahead of the closing message.
        ReportStatus(&events, &reported);
        if (events.seen.load() & (1u << QUORVEL_STATUS_STOPPED)) {
            const int32_t error = events.stopError.load();
            PrintStatusLine(player, volume, options.speed, paused);
            if (error != 0) {
                // Starts with a newline, not a carriage return, so that the final status line
                // stays readable above the error.
                std::fprintf(ToolErr(), "\nquorvel: playback of '%s' ended: %s (0x%08x)\n", options.source.c_str(),
                             ResultKindText(static_cast<uint32_t>(error)), static_cast<uint32_t>(error));
                exitCode = 1;
            } else {
                std::fprintf(ToolErr(), "\r%-70s\n", "played to the end");
            }
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // The loop wakes about every 20 ms to answer keys quickly, while the status line is
        // redrawn only some four times a second.
        if (now - lastStatus > std::chrono::milliseconds(250)) {
            PrintStatusLine(player, volume, options.speed, paused);
            lastStatus = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ends the status line, which has no newline of its own, so that the shell prompt starts on a
    // fresh line.
    if (isatty(fileno(ToolErr()))) {
        std::fprintf(ToolErr(), "\n");
    }
    Quorvel_Close(player);
    return exitCode;
}
