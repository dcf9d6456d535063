// Per-picture cost of the 1080p picture paths against the decoder's own time
// per 1080p picture of the same file.
//
// Makes a 1080p H.264 file, decodes every picture once (pinned to one
// processor, so one decoder thread: the decode-only floor), then runs each conversion path over the
// decoded pictures: the packed 4:2:0 conversion with and without brightness,
// contrast and saturation, the BGRA conversion, and the frame callback's
// hand-over to the pending picture (the engine's packed buffer is taken over,
// a BGRA picture copied). Prints milliseconds per picture and the ratio of
// each path, and of the whole per-picture path of each frame mode, to the
// decode time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "core/player_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/open_source.h"
#include "video/frame_callback.h"
#include "video/picture_convert.h"
#include "result_line.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct EngineDestroyer {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};

// Decodes every video picture of the open source; returns the seconds spent
// in the decoder.
double DecodeAll(MediaCtx *media, std::vector<FrameHolder> &pictures) {
    StreamState *is = media->stream.get();
    AVCodecContext *decoder = media->video_decoder.get();
    PacketHolder packet(av_packet_alloc());
    double seconds = 0.0;
    auto receive = [&] {
        for (;;) {
            FrameHolder frame(av_frame_alloc());
            const auto start = Clock::now();
            const int got = avcodec_receive_frame(decoder, frame.get());
            seconds += Seconds(start);
            if (got < 0) {
                return;
            }
            pictures.push_back(std::move(frame));
        }
    };
    while (av_read_frame(is->format.get(), packet.get()) >= 0) {
        if (packet->stream_index == media->video_stream_index.load()) {
            const auto start = Clock::now();
            avcodec_send_packet(decoder, packet.get());
            seconds += Seconds(start);
            receive();
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder, nullptr);
    receive();
    return seconds;
}

// Seconds per picture of one path over all pictures, best of three rounds.
template <typename Path>
double PerPicture(const std::vector<FrameHolder> &pictures, Path path) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (const FrameHolder &picture : pictures) {
            path(picture.get());
        }
        best = std::min(best, Seconds(start) / static_cast<double>(pictures.size()));
    }
    return best;
}

}  // namespace

int main() {
    char dir[] = "/tmp/quorvel-bench-picture-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string file = std::string(dir) + "/1080p.mp4";
    const std::string make = std::string(QUORVEL_FFMPEG_CLI) +
                             " -nostdin -hide_banner -loglevel error -y -f lavfi"
                             " -i testsrc2=size=1920x1080:rate=25:duration=4"
                             " -c:v libx264 -preset fast -pix_fmt yuv420p -bf 0 -g 25 " + file;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the input\n");
        return 1;
    }

    // The decoder's floor is its time on one processor: pinned to one, the
    // engine opens it with one thread.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof(one), &one);
    std::unique_ptr<MediaCtx, EngineDestroyer> media(EngineCreate());
    av_log_set_level(AV_LOG_QUIET);
    media->frame_mode = kFrameModeYuv;
    ErrorCode opened = OnOpenFile(media.get(), file.c_str());
    if (opened != 0) {
        std::fprintf(stderr, "open failed: 0x%X\n", opened);
        return 1;
    }
    std::vector<FrameHolder> pictures;
    const double decode_total = DecodeAll(media.get(), pictures);
    if (pictures.empty()) {
        std::fprintf(stderr, "no pictures decoded\n");
        return 1;
    }
    const double decode = decode_total / static_cast<double>(pictures.size());

    media->frame_callback = nullptr;  // the copy is measured on its own
    const double yuv = PerPicture(pictures, [&](AVFrame *p) { ConvertPictureYuv(media.get(), p); });
    media->brightness = 40;
    media->contrast = -20;
    media->saturation = 30;
    const double yuv_bcs = PerPicture(pictures, [&](AVFrame *p) { ConvertPictureYuv(media.get(), p); });
    const double bgra = PerPicture(pictures, [&](AVFrame *p) { ConvertPictureBgra(media.get(), p); });

    // The hand-over as the conversions make it: a packed picture in the
    // engine's picture buffer, a BGRA one in the output picture.
    PlayerCtx player;
    player.hMedia = media.get();
    std::vector<uint8_t> bgra_bytes(static_cast<size_t>(1920 * 1080 * 4), 100);
    auto copy_of = [&](int32_t format) {
        PictureRecord record;
        record.width = 1920;
        record.height = 1080;
        record.format = format;
        record.size = format == kFrameModeYuv ? 1920 * 1080 * 3 / 2 : static_cast<int32_t>(bgra_bytes.size());
        return PerPicture(pictures, [&](AVFrame *) {
            record.data = format == kFrameModeYuv ? media->picture_buffer.get() : bgra_bytes.data();
            cbVideoData(&record, &player);
        });
    };
    const double copy_yuv = copy_of(kFrameModeYuv);
    const double copy_bgra = copy_of(kFrameModeBgra);
    FreePendingPictures(player.pending_pictures);
    player.pending_pictures = nullptr;
    FreePendingPictures(player.spare_picture);
    player.spare_picture = nullptr;
    player.hMedia = nullptr;

    std::printf("1080p H.264, %zu pictures, decoder (1 thread): %.3f ms per picture\n",
                pictures.size(), decode * 1000.0);
    auto line = [&](const char *name, double seconds) {
        std::printf("%-40s %8.3f ms  ratio to decode %.3f\n", name, seconds * 1000.0, seconds / decode);
    };
    line("ConvertPictureYuv, no adjustment", yuv);
    line("ConvertPictureYuv, with BCS", yuv_bcs);
    line("ConvertPictureBgra", bgra);
    line("pending-picture hand-over, packed 4:2:0", copy_yuv);
    line("pending-picture copy, BGRA", copy_bgra);
    line("common path, mode 1003 (no BCS + copy)", yuv + copy_yuv);
    line("whole path, mode 1003 (BCS + copy)", yuv_bcs + copy_yuv);
    line("whole path, mode 1000 (BGRA + copy)", bgra + copy_bgra);
    std::printf("target: whole path <= 0.25 of decode time\n");
    PrintResult("picture: common 1003 path vs 1080p decode", (yuv + copy_yuv) * 1000.0, decode * 1000.0, "ms",
                "<= 0.1");
    PrintResult("picture: mode 1003 path vs 1080p decode", (yuv_bcs + copy_yuv) * 1000.0, decode * 1000.0, "ms",
                "<= 0.25");
    PrintResult("picture: mode 1000 path vs 1080p decode", (bgra + copy_bgra) * 1000.0, decode * 1000.0, "ms",
                "<= 0.25");

    media.reset();
    std::remove(file.c_str());
    rmdir(dir);
    return 0;
}
