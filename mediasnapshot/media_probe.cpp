// Probing a media file for the snapshot interface: opening with a tiny probe
// budget first and a large one when that leaves a stream's essentials unknown,
// the property records, and the duration of files whose container states none.
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "common/guarded_file_opens.h"
#include "mediasnapshot/snapshot_ctx.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

constexpr int kSmallProbeSize = 128;
constexpr int kLargeProbeSize = 5000000;

std::atomic<double> g_ioTimeout{60.0};

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A new format context that gives up with `io`; null when none can be made.
AVFormatContext *AllocInterruptible(SnapshotIo *io) {
    AVFormatContext *raw = avformat_alloc_context();
    GuardFileOpens(raw);
    if (raw != nullptr && io != nullptr) {
        raw->interrupt_callback.callback = &SnapshotInterrupt;
        raw->interrupt_callback.opaque = io;
    }
    return raw;
}


void CopyDecoderName(AVCodecID id, char *name, size_t size) {
    const AVCodec *codec = avcodec_find_decoder(id);
    if (codec != nullptr && codec->name != nullptr) {
        std::snprintf(name, size, "%s", codec->name);
    }
}

int32_t ClampToInt32(int64_t value) {
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    return value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

// Decimal value of a tag text; text that is not a number gives 0.
int32_t DecimalValue(const char *text) {
    return ClampToInt32(std::strtoll(text, nullptr, 10));
}

void FillAudioFacts(const AVCodecParameters *par, SnapshotAudioFacts *audio) {
    CopyDecoderName(par->codec_id, audio->szCodecName, sizeof audio->szCodecName);
    audio->nChannels = par->ch_layout.nb_channels;
    audio->nSampleRate = par->sample_rate;
    audio->nBitRate = ClampToInt32(par->bit_rate);
}

void FillVideoFacts(const AVStream *stream, SnapshotVideoFacts *video) {
    const AVCodecParameters *par = stream->codecpar;
    int32_t rotation = 0;
    char text[64];
    if (StreamRotation(stream, &rotation, text, sizeof text)) {
        av_log(nullptr, AV_LOG_DEBUG, "GetMediaInfo szRotate:%s  \r\n", text);
        video->nRotation = rotation;
    }
    const bool quarterTurn = video->nRotation == 90 || video->nRotation == 270;
    video->nWidth = quarterTurn ? par->height : par->width;
    video->nHeight = quarterTurn ? par->width : par->height;
    video->nBitRate = ClampToInt32(par->bit_rate);
    const AVRational avg = stream->avg_frame_rate;
    const AVRational real = stream->r_frame_rate;
    if (avg.num != 0 && avg.den != 0) {
        video->dFrameRate = av_q2d(avg);
    } else {
        video->dFrameRate = real.den != 0 ? av_q2d(real) : 0.0;
    }
    CopyDecoderName(par->codec_id, video->szCodecName, sizeof video->szCodecName);
    const AVRational sar = par->sample_aspect_ratio;
    if (sar.num != 0 && sar.den != 0 && par->height > 0) {
        int num = 0;
        int den = 0;
        av_reduce(&num, &den, static_cast<int64_t>(par->width) * sar.num,
                  static_cast<int64_t>(par->height) * sar.den, 1048576);
        double aspect = den != 0 ? static_cast<double>(num) / den : 0.0;
        if (quarterTurn && aspect > 0.0) {
            aspect = 1.0 / aspect;
        }
        video->dDisplayAspect = aspect;
    }
}

bool AudioEssentialsUnknown(const AVCodecParameters *par) {
    return par->ch_layout.nb_channels == 0 || par->sample_rate == 0 || par->format < 0 ||
           par->codec_id == AV_CODEC_ID_NONE;
}

bool VideoEssentialsUnknown(const AVCodecParameters *par) {
    return par->width == 0 || par->height == 0 || par->codec_id == AV_CODEC_ID_NONE || par->format < 0;
}

}  // namespace

int64_t NowMilliseconds() { return PlatformLocalTimeMs(); }

double SnapshotIoTimeout() { return g_ioTimeout.load(); }
void SetSnapshotIoTimeout(double seconds) { g_ioTimeout.store(seconds); }

void ArmSnapshotIo(SnapshotIo *io) {
    if (io != nullptr) {
        io->armed_at.store(MonotonicSeconds());
    }
}

bool SnapshotIoGaveUp(const SnapshotIo *io) {
    if (io == nullptr) {
        return false;
    }
    const double armed = io->armed_at.load();
    return (io->cancel != nullptr && io->cancel->load() != 0) ||
           (armed > 0.0 && MonotonicSeconds() - armed > g_ioTimeout.load());
}

int SnapshotInterrupt(void *opaque) {
    const auto *io = static_cast<const SnapshotIo *>(opaque);
    if (io == nullptr) {
        return 0;
    }
    if (io->cancel != nullptr && io->cancel->load() != 0) {
        return 1;
    }
    const double armed = io->armed_at.load();
    return armed > 0.0 && MonotonicSeconds() - armed > g_ioTimeout.load() ? 1 : 0;
}

bool StreamRotation(const AVStream *stream, int32_t *rotation, char *text, size_t textSize) {
    const AVDictionaryEntry *tag = av_dict_get(stream->metadata, "rotate", nullptr, 0);
    if (tag != nullptr && tag->value != nullptr && tag->value[0] != '\0') {
        *rotation = DecimalValue(tag->value);
        std::snprintf(text, textSize, "%s", tag->value);
        return true;
    }
    // Newer demuxers carry the rotation as a display matrix (counter-clockwise);
    // the tag held the clockwise angle in 0..359.
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix == nullptr || size < 9 * sizeof(int32_t)) {
        return false;
    }
    const double angle = -av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    if (std::isnan(angle)) {
        return false;
    }
    long degrees = std::lround(angle);
    if (degrees < 0) {
        degrees += 360;
    }
    *rotation = static_cast<int32_t>(degrees);
    std::snprintf(text, textSize, "%ld", degrees);
    return true;
}

double StreamFrameDuration(const AVStream *stream) {
    const AVRational avg = stream->avg_frame_rate;
    if (avg.num > 0 && avg.den > 0) {
        return static_cast<double>(avg.den) / avg.num;
    }
    const AVRational real = stream->r_frame_rate;
    if (real.num > 0 && real.den > 0) {
        return static_cast<double>(real.den) / real.num;
    }
    return 0.0;
}

AVFormatContext *GetMediaInfo(const char *path, int64_t *duration, SnapshotAudioFacts *audio,
                              SnapshotVideoFacts *video, SnapshotIo *io) {
    avformat_network_init();
    // A named pipe would hold the open until a writer came, a device would be
    // read for ever: a local file must be a regular one.
    if (path == nullptr || !PlatformMediaPathAllowed(path)) {
        return nullptr;
    }
    int budget = kSmallProbeSize;
    FormatInputHolder ctx;
    for (;;) {
        ctx.reset();
        AVFormatContext *raw = AllocInterruptible(io);
        if (raw == nullptr) {
            return nullptr;
        }
        ArmSnapshotIo(io);
        if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) {
            return nullptr;  // the failed open has released the context
        }
        ctx.reset(raw);
        ctx->probesize = budget;
        const int64_t started = NowMilliseconds();
        ArmSnapshotIo(io);
        if (avformat_find_stream_info(ctx.get(), nullptr) < 0) {
            av_log(nullptr, AV_LOG_DEBUG, "GetMediaInfo avformat_find_stream_info failed! probesize:%d\n", budget);
            if (budget >= kLargeProbeSize || SnapshotIoGaveUp(io)) {
                return nullptr;
            }
            budget = kLargeProbeSize;
            continue;
        }
        av_log(nullptr, AV_LOG_DEBUG, "GetMediaInfo avformat_find_stream_info:%lld\n",
               static_cast<long long>(NowMilliseconds() - started));

        bool retry = false;
        bool audioSeen = false;
        bool videoSeen = false;
        for (unsigned i = 0; i < ctx->nb_streams && !retry; ++i) {
            const AVStream *stream = ctx->streams[i];
            const AVCodecParameters *par = stream->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && !audioSeen) {
                audioSeen = true;
                if (budget < kLargeProbeSize && AudioEssentialsUnknown(par)) {
                    retry = true;
                } else if (audio != nullptr) {
                    FillAudioFacts(par, audio);
                }
            } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && !videoSeen) {
                videoSeen = true;
                if (budget < kLargeProbeSize && VideoEssentialsUnknown(par)) {
                    retry = true;
                } else if (video != nullptr) {
                    FillVideoFacts(stream, video);
                }
            }
        }
        if (retry) {
            av_log(nullptr, AV_LOG_DEBUG, "GetMediaInfo failed! probesize:%d\n", budget);
            budget = kLargeProbeSize;
            continue;
        }
        break;
    }
    if (ctx->duration < 0) {
        DetectMediaTypeWithAttr(path, &ctx->duration, io);
    }
    if (duration != nullptr) {
        *duration = ctx->duration;
    }
    return ctx.release();
}

void DetectMediaTypeWithAttr(const char *path, int64_t *duration, SnapshotIo *io) {
    if (path == nullptr || !PlatformMediaPathAllowed(path)) {
        return;
    }
    const char *dot = std::strrchr(path, '.');
    const bool isGif = dot != nullptr && strncasecmp(dot, ".gif", 4) == 0;
    AVFormatContext *raw = AllocInterruptible(io);
    if (raw == nullptr) {
        return;
    }
    ArmSnapshotIo(io);
    if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) {
        return;
    }
    FormatInputHolder ctx(raw);
    ArmSnapshotIo(io);
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0) {
        return;
    }
    if (duration != nullptr) {
        *duration = ctx->duration;
    }
    if (!isGif) {
        return;
    }
    PacketHolder packet(av_packet_alloc());
    if (!packet) {
        return;
    }
    int64_t last = 0;
    ArmSnapshotIo(io);
    while (av_read_frame(ctx.get(), packet.get()) >= 0) {
        ArmSnapshotIo(io);
        const AVStream *stream = ctx->streams[packet->stream_index];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (packet->dts != AV_NOPTS_VALUE) {
                last = av_rescale_q(packet->dts, stream->time_base, AV_TIME_BASE_Q);
            } else if (packet->pts != AV_NOPTS_VALUE) {
                last = av_rescale_q(packet->pts, stream->time_base, AV_TIME_BASE_Q);
            } else {
                last += 100000;
            }
        }
        av_packet_unref(packet.get());
    }
    if (SnapshotIoGaveUp(io)) {
        return;  // read only in part: no measure
    }
    if (duration != nullptr) {
        *duration = last;
        av_log(nullptr, AV_LOG_DEBUG, "DetectMediaTypeWithAttr gif duration:%lld\n", static_cast<long long>(last));
    }
}
