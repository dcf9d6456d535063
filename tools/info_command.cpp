// quorvel info: duration, audio and video description, every track and chapter.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_common.h"
#include "quorvel.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

struct Tracks {
    bool listed = false;  // false when the file's streams cannot be read
    std::vector<AudioTrackInfo> audio;
    std::vector<VideoTrackInfo> video;
    std::vector<SubtitleTrackInfo> subtitle;
    std::vector<ChapterInfo> chapters;
};

// Copies text into a fixed field, cut to fit, always with a terminating zero.
template <size_t N>
void CopyText(char (&field)[N], const char *text) {
    std::snprintf(field, N, "%s", text != nullptr ? text : "");
}

const char *Tag(const AVStream *stream, const char *key) {
    const AVDictionaryEntry *entry = av_dict_get(stream->metadata, key, nullptr, 0);
    return entry != nullptr ? entry->value : nullptr;
}

// The "language" tag, or null when it is absent or says "undetermined".
const char *Language(const AVStream *stream) {
    const char *language = Tag(stream, "language");
    return language == nullptr || strcasecmp(language, "und") == 0 ? nullptr : language;
}

const char *DecoderName(const AVStream *stream) {
    const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    return decoder != nullptr ? decoder->name : nullptr;
}

double RatioOrZero(AVRational ratio) { return ratio.den != 0 ? av_q2d(ratio) : 0.0; }

// A chapter time in microseconds counted from the start of the media, as the
// player's chapter list gives it at normal speed.
int64_t ChapterTime(int64_t time, AVRational time_base, int64_t media_start) {
    if (time == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0) {
        return 0;
    }
    const int64_t micros = av_rescale_q(time, time_base, AV_TIME_BASE_Q) - media_start;
    return micros > 0 ? micros : 0;
}

// Every stream of the file, described as the player's track lists describe
// them, read from the file itself: no player, window or X display is needed.
Tracks ReadTracks(const std::string &path) {
    Tracks tracks;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return tracks;
    }
    if (avformat_find_stream_info(format, nullptr) < 0) {
        avformat_close_input(&format);
        return tracks;
    }
    tracks.listed = true;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream *stream = format->streams[i];
        const AVCodecParameters *par = stream->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            AudioTrackInfo t{};
            t.nStreamIndex = stream->index;
            CopyText(t.szCodecName, DecoderName(stream));
            t.nChannels = par->ch_layout.nb_channels;
            t.nSampleRate = par->sample_rate;
            t.nBitRate = static_cast<int32_t>(par->bit_rate);
            CopyText(t.szLanguage, Language(stream));
            CopyText(t.szTitle, Tag(stream, "title"));
            tracks.audio.push_back(t);
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            VideoTrackInfo t{};
            t.nStreamIndex = stream->index;
            CopyText(t.szCodecName, DecoderName(stream));
            t.nWidth = par->width;
            t.nHeight = par->height;
            t.nBitRate = static_cast<int32_t>(par->bit_rate);
            t.dFrameRate = stream->avg_frame_rate.num != 0 ? RatioOrZero(stream->avg_frame_rate)
                                                           : RatioOrZero(stream->r_frame_rate);
            const AVRational sar = par->sample_aspect_ratio;
            if (sar.num > 0 && sar.den > 0 && par->height > 0) {
                t.dDisplayAspect = static_cast<double>(par->width) * sar.num / (static_cast<double>(par->height) * sar.den);
            }
            CopyText(t.szLanguage, Language(stream));
            CopyText(t.szTitle, Tag(stream, "title"));
            tracks.video.push_back(t);
        } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            SubtitleTrackInfo t{};
            t.nStreamIndex = stream->index;
            CopyText(t.szCodecName, DecoderName(stream));
            CopyText(t.szLanguage, Language(stream));
            CopyText(t.szTitle, Tag(stream, "title"));
            tracks.subtitle.push_back(t);
        }
    }
    const int64_t media_start = format->start_time != AV_NOPTS_VALUE && format->start_time > 0 ? format->start_time : 0;
    for (unsigned i = 0; i < format->nb_chapters; ++i) {
        const AVChapter *chapter = format->chapters[i];
        ChapterInfo c{};
        c.start = ChapterTime(chapter->start, chapter->time_base, media_start);
        c.end = std::max(c.start, ChapterTime(chapter->end, chapter->time_base, media_start));
        const AVDictionaryEntry *title = av_dict_get(chapter->metadata, "title", nullptr, 0);
        CopyText(c.title, title != nullptr ? title->value : nullptr);
        tracks.chapters.push_back(c);
    }
    avformat_close_input(&format);
    return tracks;
}

std::string JsonString(const char *text) {
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        switch (*p) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (*p < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", *p);
                    out += escape;
                } else {
                    out += static_cast<char>(*p);
                }
        }
    }
    return out + "\"";
}

std::string JsonNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Degrees the video is turned clockwise for display, from the media snapshot
// interface; 0 when it carries no rotation or cannot be opened there.
int32_t VideoRotation(const std::string &path) {
    SnapshotCtx *snapshot = kaToMediaSnapshotOpen(path.c_str());
    if (snapshot == nullptr) {
        return 0;
    }
    MediaVideoInfo video{};
    kaToMediaSnapshotGetInfo(snapshot, nullptr, &video);
    kaToMediaSnapshotClose(snapshot);
    return video.nRotation;
}

void PrintJson(const std::string &path, int64_t duration, const AudioTrackInfo &audio, bool hasAudio,
               const VideoTrackInfo &video, bool hasVideo, int32_t rotation, const Tracks &tracks) {
    FILE *out = ToolOut();
    std::fprintf(out, "{\n  \"file\": %s,\n", JsonString(path.c_str()).c_str());
    std::fprintf(out, "  \"duration_us\": %lld,\n", static_cast<long long>(duration));
    if (hasAudio) {
        std::fprintf(out,
                     "  \"audio\": {\"stream\": %d, \"codec\": %s, \"channels\": %d, \"sample_rate\": %d, "
                     "\"bit_rate\": %d},\n",
                     audio.nStreamIndex, JsonString(audio.szCodecName).c_str(), audio.nChannels,
                     audio.nSampleRate, audio.nBitRate);
    } else {
        std::fprintf(out, "  \"audio\": null,\n");
    }
    if (hasVideo) {
        std::fprintf(out,
                     "  \"video\": {\"stream\": %d, \"codec\": %s, \"width\": %d, \"height\": %d, "
                     "\"bit_rate\": %d, \"frame_rate\": %s, \"display_aspect\": %s, \"rotation\": %d},\n",
                     video.nStreamIndex, JsonString(video.szCodecName).c_str(), video.nWidth, video.nHeight,
                     video.nBitRate, JsonNumber(video.dFrameRate).c_str(), JsonNumber(video.dDisplayAspect).c_str(),
                     rotation);
    } else {
        std::fprintf(out, "  \"video\": null,\n");
    }
    if (!tracks.listed) {
        std::fprintf(out, "  \"tracks\": null\n}\n");
        return;
    }
    std::fprintf(out, "  \"tracks\": {\n    \"audio\": [");
    for (size_t i = 0; i < tracks.audio.size(); ++i) {
        const AudioTrackInfo &t = tracks.audio[i];
        std::fprintf(out,
                     "%s\n      {\"stream\": %d, \"codec\": %s, \"channels\": %d, \"sample_rate\": %d, "
                     "\"bit_rate\": %d, \"language\": %s, \"title\": %s}",
                     i ? "," : "", t.nStreamIndex, JsonString(t.szCodecName).c_str(), t.nChannels, t.nSampleRate,
                     t.nBitRate, JsonString(t.szLanguage).c_str(), JsonString(t.szTitle).c_str());
    }
    std::fprintf(out, "%s],\n    \"video\": [", tracks.audio.empty() ? "" : "\n    ");
    for (size_t i = 0; i < tracks.video.size(); ++i) {
        const VideoTrackInfo &t = tracks.video[i];
        std::fprintf(out,
                     "%s\n      {\"stream\": %d, \"codec\": %s, \"width\": %d, \"height\": %d, \"bit_rate\": %d, "
                     "\"frame_rate\": %s, \"display_aspect\": %s, \"language\": %s, \"title\": %s}",
                     i ? "," : "", t.nStreamIndex, JsonString(t.szCodecName).c_str(), t.nWidth, t.nHeight,
                     t.nBitRate, JsonNumber(t.dFrameRate).c_str(), JsonNumber(t.dDisplayAspect).c_str(),
                     JsonString(t.szLanguage).c_str(), JsonString(t.szTitle).c_str());
    }
    std::fprintf(out, "%s],\n    \"subtitle\": [", tracks.video.empty() ? "" : "\n    ");
    for (size_t i = 0; i < tracks.subtitle.size(); ++i) {
        const SubtitleTrackInfo &t = tracks.subtitle[i];
        std::fprintf(out, "%s\n      {\"stream\": %d, \"codec\": %s, \"language\": %s, \"title\": %s}",
                     i ? "," : "", t.nStreamIndex, JsonString(t.szCodecName).c_str(),
                     JsonString(t.szLanguage).c_str(), JsonString(t.szTitle).c_str());
    }
    std::fprintf(out, "%s]\n  },\n  \"chapters\": [", tracks.subtitle.empty() ? "" : "\n    ");
    for (size_t i = 0; i < tracks.chapters.size(); ++i) {
        const ChapterInfo &c = tracks.chapters[i];
        std::fprintf(out, "%s\n    {\"start_us\": %lld, \"end_us\": %lld, \"title\": %s}", i ? "," : "",
                     static_cast<long long>(c.start), static_cast<long long>(c.end), JsonString(c.title).c_str());
    }
    std::fprintf(out, "%s]\n}\n", tracks.chapters.empty() ? "" : "\n  ");
}

void PrintText(const std::string &path, int64_t duration, const AudioTrackInfo &audio, bool hasAudio,
               const VideoTrackInfo &video, bool hasVideo, int32_t rotation, const Tracks &tracks) {
    FILE *out = ToolOut();
    std::fprintf(out, "File:     %s\n", path.c_str());
    std::fprintf(out, "Duration: %s (%lld us)\n", duration > 0 ? FormatTime(duration).c_str() : "unknown",
                 static_cast<long long>(duration));
    if (hasVideo) {
        std::fprintf(out, "Video:    %s %dx%d, %.3f fps, aspect %.4f, %d kb/s\n", video.szCodecName, video.nWidth,
                     video.nHeight, video.dFrameRate,
                     video.dDisplayAspect > 0 ? video.dDisplayAspect
                                              : (video.nHeight > 0 ? double(video.nWidth) / video.nHeight : 0.0),
                     video.nBitRate / 1000);
        std::fprintf(out, "Rotation: %d degrees clockwise%s\n", rotation, rotation != 0 ? " (shown upright)" : "");
    } else {
        std::fprintf(out, "Video:    none\n");
    }
    if (hasAudio) {
        std::fprintf(out, "Audio:    %s %d Hz, %d channels, %d kb/s\n", audio.szCodecName, audio.nSampleRate,
                     audio.nChannels, audio.nBitRate / 1000);
    } else {
        std::fprintf(out, "Audio:    none\n");
    }
    if (!tracks.listed) {
        std::fprintf(out, "Tracks:   (the file's streams cannot be read)\n");
        return;
    }
    for (const AudioTrackInfo &t : tracks.audio) {
        std::fprintf(out, "  #%d audio    %s %d Hz %d ch%s%s%s%s\n", t.nStreamIndex, t.szCodecName, t.nSampleRate,
                     t.nChannels, t.szLanguage[0] ? " [" : "", t.szLanguage, t.szLanguage[0] ? "]" : "",
                     t.szTitle[0] ? (std::string(" \"") + t.szTitle + "\"").c_str() : "");
    }
    for (const VideoTrackInfo &t : tracks.video) {
        std::fprintf(out, "  #%d video    %s %dx%d %.3f fps%s%s%s%s\n", t.nStreamIndex, t.szCodecName, t.nWidth,
                     t.nHeight, t.dFrameRate, t.szLanguage[0] ? " [" : "", t.szLanguage, t.szLanguage[0] ? "]" : "",
                     t.szTitle[0] ? (std::string(" \"") + t.szTitle + "\"").c_str() : "");
    }
    for (const SubtitleTrackInfo &t : tracks.subtitle) {
        std::fprintf(out, "  #%d subtitle %s%s%s%s%s\n", t.nStreamIndex, t.szCodecName, t.szLanguage[0] ? " [" : "",
                     t.szLanguage, t.szLanguage[0] ? "]" : "",
                     t.szTitle[0] ? (std::string(" \"") + t.szTitle + "\"").c_str() : "");
    }
    for (size_t i = 0; i < tracks.chapters.size(); ++i) {
        const ChapterInfo &c = tracks.chapters[i];
        std::fprintf(out, "  chapter %zu %s.%03lld - %s.%03lld%s\n", i + 1, FormatTime(c.start).c_str(),
                     static_cast<long long>(c.start / 1000 % 1000), FormatTime(c.end).c_str(),
                     static_cast<long long>(c.end / 1000 % 1000),
                     c.title[0] ? (std::string(" \"") + c.title + "\"").c_str() : "");
    }
}

}  // namespace

int CommandInfo(const std::vector<std::string> &args) {
    std::string path;
    bool json = false;
    for (const std::string &arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (path.empty() && arg.compare(0, 2, "--") != 0) {
            path = arg;
        } else {
            std::fprintf(ToolErr(), "quorvel info: unexpected argument '%s'\n", arg.c_str());
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(ToolErr(), "usage: quorvel info FILE [--json]\n");
        return 2;
    }
    int64_t duration = 0;
    AudioTrackInfo audio{};
    VideoTrackInfo video{};
    const ErrorCode code = Quorvel_GetFileInfo(path.c_str(), &duration, &audio, &video);
    if (code != 0) {
        std::fprintf(ToolErr(), "quorvel: cannot open '%s': %s (0x%08x)\n", path.c_str(), ResultKindText(code), code);
        return 1;
    }
    const Tracks tracks = ReadTracks(path);
    const bool hasAudio = audio.nSampleRate > 0 || audio.szCodecName[0] != '\0';
    bool hasVideo = video.nWidth > 0;
    if (!hasVideo && !tracks.video.empty()) {
        // The file information describes stream 0 only; the track list knows
        // a video stream that comes later.
        video = tracks.video.front();
        hasVideo = true;
    }
    const int32_t rotation = hasVideo ? VideoRotation(path) : 0;
    if (json) {
        PrintJson(path, duration, audio, hasAudio, video, hasVideo, rotation, tracks);
    } else {
        PrintText(path, duration, audio, hasAudio, video, hasVideo, rotation, tracks);
    }
    return 0;
}
