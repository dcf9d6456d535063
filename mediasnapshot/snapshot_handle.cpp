// The media snapshot handle: open, properties, duration, close, and the
// background reader that lists the key frames of the video stream.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/frame_thread_call.h"
#include "mediasnapshot/snapshot_ctx.h"

std::mutex &SnapshotLock() {
    static std::mutex lock;
    return lock;
}

namespace {

std::atomic<int32_t> g_openHandles{0};

int FirstVideoStream(const AVFormatContext *ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void ReleaseKeyframes(SnapshotCtx *ctx) {
    KeyframeEntry *entry = ctx->keyframes;
    while (entry != nullptr) {
        KeyframeEntry *next = entry->next;
        delete entry;
        entry = next;
    }
    ctx->keyframes = nullptr;
}

}  // namespace

void KeyframeReaderThread(SnapshotCtx *ctx) {
    // However the reader ends, the list is final from then on.
    struct MarkFinished {
        SnapshotCtx *ctx;
        ~MarkFinished() { ctx->reader_finished.store(1, std::memory_order_release); }
    } markFinished{ctx};
    FormatInputHolder format(GetMediaInfo(ctx->source_path, nullptr, nullptr, nullptr, &ctx->reader_io));
    if (!format) {
        return;
    }
    const int videoIndex = FirstVideoStream(format.get());
    if (videoIndex < 0 || ctx->close_requested.load() != 0) {
        return;
    }
    const AVStream *stream = format->streams[videoIndex];
    const double timeBase = av_q2d(stream->time_base);
    const double frameDuration = StreamFrameDuration(stream);
    PacketHolder packet(av_packet_alloc());
    KeyframeEntry *tail = nullptr;
    double t = 0.0;
    ArmSnapshotIo(&ctx->reader_io);
    while (packet && av_read_frame(format.get(), packet.get()) >= 0) {
        ArmSnapshotIo(&ctx->reader_io);
        if (packet->stream_index == videoIndex && (packet->flags & AV_PKT_FLAG_KEY) != 0) {
            t = TimestampSeconds(packet->dts, packet->pts, timeBase, t, frameDuration);
            auto *entry = new (std::nothrow) KeyframeEntry;
            if (entry == nullptr) {
                av_packet_unref(packet.get());
                break;
            }
            entry->time = t;
            if (tail == nullptr) {
                ctx->keyframes = entry;
            } else {
                tail->next = entry;
            }
            tail = entry;
            ctx->keyframe_count.fetch_add(1, std::memory_order_relaxed);
        }
        av_packet_unref(packet.get());
        if (ctx->close_requested.load() != 0) {
            break;
        }
    }
    format.reset();
}

void StopKeyframeReader(SnapshotCtx *ctx) {
    ctx->close_requested.store(1);
    if (ctx->reader.joinable()) {
        ctx->reader.join();
    }
}

extern "C" QUORVEL_API SnapshotCtx *kaToMediaSnapshotOpen(const char *path) {
    avformat_network_init();
    // A path that does not fit the handle's copy is refused: the reader thread
    // must open the very same file.
    if (path == nullptr || std::strlen(path) >= sizeof(SnapshotCtx::source_path)) {
        return nullptr;
    }
    auto *ctx = new (std::nothrow) SnapshotCtx;
    if (ctx == nullptr) {
        return nullptr;
    }
    // Both format contexts of the handle give up when it is closed.
    ctx->io.cancel = &ctx->close_requested;
    ctx->reader_io.cancel = &ctx->close_requested;
    ctx->format.reset(GetMediaInfo(path, &ctx->duration, &ctx->audio, &ctx->video, &ctx->io));
    if (!ctx->format) {
        delete ctx;
        return nullptr;
    }
    ctx->video_stream_index = FirstVideoStream(ctx->format.get());
    // Freshly opened, the demuxer stands at the start: an exact request may
    // decode on from there.
    ctx->can_continue = 1;
    if (ctx->video_stream_index >= 0) {
        // The "rotate" tag, or the display matrix that stands in for it.
        int32_t rotation = 0;
        char text[64];
        if (StreamRotation(ctx->format->streams[ctx->video_stream_index], &rotation, text, sizeof text)) {
            ctx->rotation = rotation;
        }
    }
    std::snprintf(ctx->source_path, sizeof ctx->source_path, "%s", path);
    g_openHandles.fetch_add(1);
    try {
        ctx->reader = std::thread(&KeyframeReaderThread, ctx);
    } catch (...) {
        // The picture calls work without the key-frame list.
    }
    return ctx;
}

extern "C" QUORVEL_API int32_t kaToMediaSnapshotGetInfo(SnapshotCtx *ctx, MediaAudioInfo *audio,
                                                         MediaVideoInfo *video) {
    if (ctx == nullptr) {
        return 1;
    }
    if (audio != nullptr) {
        std::memcpy(audio->szCodecName, ctx->audio.szCodecName, sizeof audio->szCodecName);
        audio->nChannels = ctx->audio.nChannels;
        audio->nSampleRate = ctx->audio.nSampleRate;
        audio->nBitRate = ctx->audio.nBitRate;
    }
    if (video != nullptr) {
        std::memcpy(video->szCodecName, ctx->video.szCodecName, sizeof video->szCodecName);
        video->nWidth = ctx->video.nWidth;
        video->nHeight = ctx->video.nHeight;
        video->nBitRate = ctx->video.nBitRate;
        video->dFrameRate = ctx->video.dFrameRate;
        video->dDisplayAspect = ctx->video.dDisplayAspect;
        video->nRotation = ctx->video.nRotation;
    }
    return 1;
}

extern "C" QUORVEL_API int64_t kaToMediaSnapshotGetDuration(SnapshotCtx *ctx) {
    return ctx == nullptr ? 0 : ctx->duration;
}

extern "C" QUORVEL_API int32_t kaToMediaSnapshotClose(SnapshotCtx *ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    // The reader is told first, so that it leaves a read it waits in while
    // the rest is released.
    ctx->close_requested.store(1);
    if (ctx->decoder) {
        FrameThreadCall call;  // ends the decoder's frame threads
        ctx->decoder.reset();
    }
    ctx->format.reset();
    ctx->output_picture.reset();
    ctx->output_converter.reset();
    ctx->decoded_bgra.reset();
    ctx->rotated_bgra.reset();
    ctx->rotation_converter.reset();
    ctx->work_frame.reset();
    ctx->work_packet.reset();
    StopKeyframeReader(ctx);
    ReleaseKeyframes(ctx);
    delete ctx;
    g_openHandles.fetch_sub(1);
    return 1;
}

int32_t OpenSnapshotHandles() { return g_openHandles.load(); }
