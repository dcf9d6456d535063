// Opening a source: the path tests, the URL options of an RTSP path, the
// two-attempt probe with its stream choice and its fall-back from UDP to TCP,
// and the interrupt guard of every blocking demultiplexer call.
#include "source/source_open.h"

#include <strings.h>

#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "common/guarded_file_opens.h"
#include "core/clocks.h"
#include "core/error_code.h"
#include "platform/files.h"

namespace {

constexpr const char *kNetworkSchemes[] = {"http", "rtmp", "rtsp"};
constexpr int32_t kSchemeCompareLength = 4;

constexpr const char *kAudioExtensions[] = {
    ".wav", ".mp3", ".ape", ".mp2", ".wma", ".ogg", ".ra", ".flac", ".m4a",
    ".m4r", ".aac", ".ac3", ".amr", ".au", ".voc", ".mka", ".aiff",
};

// The URL options of an RTSP path that are taken for the demultiplexer, each
// with the FFmpeg option it sets. Every other query part belongs to the
// server: an option such as rtsp_flags=listen or probesize must never reach
// FFmpeg from a URL.
struct UrlOption {
    const char *name;
    const char *ffmpeg_option;
};
constexpr UrlOption kUrlOptions[] = {
    {"rtsp_transport", "rtsp_transport"},
    {"timeout", "timeout"},
    // The older name of the socket time-out, in microseconds as well.
    {"stimeout", "timeout"},
    {"max_delay", "max_delay"},
    {"buffer_size", "buffer_size"},
    {"user_agent", "user_agent"},
};

// The FFmpeg option of a URL option name, or null when it is none of the list.
const char *UrlOptionName(const std::string &name) {
    for (const UrlOption &option : kUrlOptions) {
        if (name == option.name) {
            return option.ffmpeg_option;
        }
    }
    return nullptr;
}

// A value with a control character (a line break in a header) is not taken.
bool HasControlBytes(const std::string &value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// Demultiplexers that read their media through segment requests of their own.
constexpr const char *kPlaylistDemuxers[] = {"hls", "dash"};

// A blocking demultiplexer call with its start time published to
// InterruptCallback.
template <typename Call>
int GuardedBlockingCall(MediaCtx *media, Call call) {
    media->blocking_start = WallClockSeconds();
    media->blocking_operation = 1;
    const int result = call();
    media->blocking_operation = 0;
    return result;
}

// How long an RTSP source's analysis waits for its first packets over UDP
// before the open goes over TCP instead (FFmpeg itself waits for ever).
constexpr double kUdpWaitSeconds = 5.0;

// Result of a first attempt that calls for the second one.
constexpr ErrorCode kTryAgain = 0xFFFFFFFFu;

bool VideoUndescribed(const AVCodecParameters *par) {
    return par->width == 0 || par->height == 0 || par->codec_id == AV_CODEC_ID_NONE || par->format == -1;
}

bool AudioUndescribed(const AVCodecParameters *par) {
    return par->ch_layout.nb_channels == 0 || par->sample_rate == 0 || par->format == -1 ||
           par->codec_id == AV_CODEC_ID_NONE;
}

// One open-and-analyse attempt with its stream choice. 0 when it stands (in
// the last attempt, whatever the analysis described); kTryAgain when the
// first attempt failed or left a chosen stream undescribed; kind 3 when the
// last attempt failed; kind 1 when no format context was obtained.
ErrorCode OpenAttempt(MediaCtx *media, int32_t probe_size, bool last_attempt) {
    StreamState *is = media->stream.get();
    AVFormatContext *format = avformat_alloc_context();
    if (format == nullptr) {
        return QV_ERROR(kKindNoMemory);
    }
    format->probesize = probe_size;
    format->interrupt_callback.callback = InterruptCallback;
    format->interrupt_callback.opaque = media;
    GuardFileOpens(format);

    // URL options of an RTSP path go to the demultiplexer, not to the server.
    std::string url;
    AVDictionary *options = nullptr;
    SplitDemuxerOptions(media->path, &url, &options);
    const bool rtsp = PrefixCompareNoCase(media->path, "rtsp", 4) == 0;
    const bool transport_chosen = av_dict_get(options, "rtsp_transport", nullptr, 0) != nullptr;
    if (rtsp && !transport_chosen && media->rtsp_over_tcp.load() != 0) {
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
    }
    // The demultiplexer's default tries UDP first; whether its packets come
    // is seen in the first analysis only.
    const bool udp_first = rtsp && !transport_chosen && media->rtsp_over_tcp.load() == 0 && !last_attempt;
    const int opened = GuardedBlockingCall(
        media, [&] { return avformat_open_input(&format, url.c_str(), nullptr, &options); });
    av_dict_free(&options);
    if (opened < 0) {
        // avformat_open_input frees the context on failure.
        is->format.reset();
        return last_attempt ? QV_ERROR(kKindBadSource) : kTryAgain;
    }
    is->format.reset(format);

    media->udp_wait_expired = 0;
    if (udp_first) {
        media->udp_wait_until = WallClockSeconds() + kUdpWaitSeconds;
    }
    const int analysed = GuardedBlockingCall(media, [&] { return avformat_find_stream_info(format, nullptr); });
    media->udp_wait_until = 0.0;
    if (media->udp_wait_expired.exchange(0) != 0) {
        // No packet came over UDP: the source is opened again over TCP.
        av_log(nullptr, AV_LOG_DEBUG, "OnOpenFile no UDP packets, over TCP\n");
        is->format.reset();
        media->rtsp_over_tcp = 1;
        return OpenAttempt(media, probe_size, last_attempt);
    }
    if (analysed < 0) {
        is->format.reset();
        return last_attempt ? QV_ERROR(kKindBadSource) : kTryAgain;
    }

    if (last_attempt) {
        // The streams of the first attempt may differ from these: choose
        // again, so no index can point past this stream list.
        media->audio_stream_index = -1;
        media->video_stream_index = -1;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVMediaType type = format->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_AUDIO && media->audio_stream_index.load() == -1) {
            media->audio_stream_index = static_cast<int32_t>(i);
        } else if (type == AVMEDIA_TYPE_VIDEO && media->video_stream_index.load() == -1) {
            media->video_stream_index = static_cast<int32_t>(i);
        }
    }
    media->open_audio_stream = media->audio_stream_index.load();
    if (IsAudioFileName(media->path) != 0) {
        // Video streams of audio files (cover pictures) are never played.
        media->video_stream_index = -1;
    }

    if (!last_attempt) {
        const int32_t video = media->video_stream_index.load();
        const int32_t audio = media->audio_stream_index.load();
        const bool undescribed =
            (video >= 0 && VideoUndescribed(format->streams[video]->codecpar)) ||
            (audio >= 0 && AudioUndescribed(format->streams[audio]->codecpar));
        if (undescribed) {
            av_log(nullptr, AV_LOG_DEBUG, "OnOpenFile failed! probesize:%d\n", probe_size);
            is->format.reset();
            return kTryAgain;
        }
    }
    return 0;
}

}  // namespace

int32_t PrefixCompareNoCase(const char *a, const char *b, int32_t n) {
    if (a == nullptr || b == nullptr) {
        return 1;
    }
    if (a[0] == '\0' && b[0] == '\0') {
        return 0;
    }
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    if (strnlen(a, count) < count || strnlen(b, count) < count) {
        return 1;
    }
    return strncasecmp(a, b, count);
}

int32_t IsAudioFileName(const char *path) {
    if (path == nullptr) {
        return 0;
    }
    const char *extension = std::strrchr(path, '.');
    if (extension == nullptr) {
        return 0;
    }
    for (const char *entry : kAudioExtensions) {
        if (PrefixCompareNoCase(extension, entry, static_cast<int32_t>(std::strlen(entry))) == 0) {
            return 1;
        }
    }
    return 0;
}

int SplitDemuxerOptions(const char *path, std::string *url, AVDictionary **options) {
    url->assign(path != nullptr ? path : "");
    const size_t query = url->find('?');
    if (path == nullptr || PrefixCompareNoCase(path, "rtsp", 4) != 0 || query == std::string::npos) {
        return 0;
    }
    const std::string parts = url->substr(query + 1);
    std::string kept;
    int taken = 0;
    size_t start = 0;
    while (start <= parts.size()) {
        size_t end = parts.find('&', start);
        if (end == std::string::npos) {
            end = parts.size();
        }
        const std::string part = parts.substr(start, end - start);
        const size_t equals = part.find('=');
        const char *option = equals != std::string::npos ? UrlOptionName(part.substr(0, equals)) : nullptr;
        const std::string value = equals != std::string::npos ? part.substr(equals + 1) : std::string();
        if (option != nullptr && !HasControlBytes(value)) {
            if (options != nullptr) {
                av_dict_set(options, option, value.c_str(), 0);
            }
            ++taken;
        } else if (!part.empty()) {
            kept += (kept.empty() ? "" : "&") + part;
        }
        start = end + 1;
    }
    url->resize(query);
    if (!kept.empty()) {
        *url += "?" + kept;
    }
    return taken;
}

bool IsLiveSource(bool network_source, const AVFormatContext *format) {
    return network_source && format != nullptr && format->iformat != nullptr &&
           format->iformat->name != nullptr && std::strcmp(format->iformat->name, "rtsp") == 0 &&
           (format->duration == AV_NOPTS_VALUE || format->duration <= 0);
}

int32_t IsNetworkPath(const char *path) {
    if (path == nullptr) {
        return 0;
    }
    // Only the first four characters of the scheme matter, so a copy of at
    // most that many characters before the first ':' is enough.
    char scheme[kSchemeCompareLength + 1] = {};
    for (int i = 0; i < kSchemeCompareLength && path[i] != '\0' && path[i] != ':'; ++i) {
        scheme[i] = path[i];
    }
    for (const char *prefix : kNetworkSchemes) {
        if (PrefixCompareNoCase(scheme, prefix, kSchemeCompareLength) == 0) {
            return 1;
        }
    }
    return 0;
}

double SourceStartTime(const AVFormatContext *format) {
    if (format == nullptr || format->start_time == AV_NOPTS_VALUE || format->start_time <= 0) {
        return 0.0;
    }
    return static_cast<double>(format->start_time) / AV_TIME_BASE;
}

bool SourceCanSeek(const AVFormatContext *format) {
    if (format == nullptr || (format->ctx_flags & AVFMTCTX_UNSEEKABLE) != 0) {
        return false;
    }
    if (format->iformat != nullptr && format->iformat->name != nullptr) {
        for (const char *playlist : kPlaylistDemuxers) {
            if (std::strcmp(format->iformat->name, playlist) == 0) {
                return true;
            }
        }
    }
    return format->pb == nullptr || format->pb->seekable != 0;
}

int InterruptCallback(void *opaque) {
    auto *media = static_cast<MediaCtx *>(opaque);
    if (media == nullptr) {
        return 0;
    }
    if (media->host_stops_waiting.load() > 0) {
        // The host is stopping: whatever runs now ends as stopped.
        int32_t none = kAbortNone;
        media->abort_request.compare_exchange_strong(none, kAbortHostStop);
        return 1;
    }
    if (media->abort_request.load() > 0) {
        return 1;
    }
    const double udp_wait = media->udp_wait_until.load();
    if (udp_wait > 0.0 && WallClockSeconds() > udp_wait) {
        media->udp_wait_until = 0.0;
        media->udp_wait_expired = 1;
        return 1;
    }
    if (media->blocking_operation.load() < 1) {
        return 0;
    }
    if (media->blocking_timeout <= 0.0) {
        return 0;
    }
    if (WallClockSeconds() - media->blocking_start.load() > media->blocking_timeout) {
        media->last_error = QV_ERROR(kKindTimeout);
        media->abort_request = kAbortTimedOut;
        return 1;
    }
    return 0;
}

ErrorCode OpenSource(MediaCtx *media, const char *path) {
    if (media == nullptr || !media->stream) {
        return QV_ERROR(kKindInvalid);
    }
    if (path != nullptr) {
        // Paths are copied through a 1024-byte buffer elsewhere in the engine,
        // so a longer one could not be re-opened as given.
        if (std::strlen(path) >= kOpenPathLimit) {
            return QV_ERROR(kKindInvalid);
        }
        if (std::strchr(path, '.') == nullptr) {
            return QV_ERROR(kKindInvalid);
        }
        std::memset(media->path, 0, sizeof media->path);
        std::memcpy(media->path, path, std::strlen(path));
        // A new path tries UDP again.
        media->rtsp_over_tcp = 0;
        // A local path after a network one is not a stream any more.
        media->network_source = IsNetworkPath(media->path);
        if (media->network_source.load() != 0) {
            media->buffering = 1;
        }
    }

    // A named pipe would hold the open until a writer came, a device would be
    // read for ever: a local source must be a regular file. Checked at each
    // open, so a file replaced since the last one is seen too.
    if (!PlatformMediaPathAllowed(media->path)) {
        return QV_ERROR(kKindNotAFile);
    }

    media->start_time = 0.0;
    media->opened_size = -1;
    int32_t probe_size = media->network_source.load() != 0 ? kProbeSizeNetwork : kProbeSizeLocal;
    ErrorCode attempt = OpenAttempt(media, probe_size, false);
    if (attempt == kTryAgain) {
        probe_size = kProbeSizeFull;
        attempt = OpenAttempt(media, probe_size, true);
    }
    if (attempt != 0) {
        return attempt;
    }
    media->start_time = SourceStartTime(media->stream->format.get());
    AVIOContext *io = media->stream->format->pb;
    media->opened_size = media->network_source.load() == 0 && io != nullptr ? avio_size(io) : -1;
    media->live_source = IsLiveSource(media->network_source.load() != 0, media->stream->format.get()) ? 1 : 0;
    return 0;
}
