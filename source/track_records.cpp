#include "source/track_records.h"

#include <strings.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/rational.h>
}

#include "core/error_code.h"
#include "source/stream_facts.h"

namespace {

// The name of the library's decoder for the stream's codec; null when none.
const char *DecoderName(const AVStream *stream) {
    const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    return decoder != nullptr ? decoder->name : nullptr;
}

const char *Tag(const AVStream *stream, const char *key) {
    const AVDictionaryEntry *entry = av_dict_get(stream->metadata, key, nullptr, 0);
    return entry != nullptr ? entry->value : nullptr;
}

// The "language" tag, or null when it is absent or says "undetermined".
const char *Language(const AVStream *stream) {
    const char *language = Tag(stream, "language");
    if (language == nullptr || strcasecmp(language, "und") == 0) {
        return nullptr;
    }
    return language;
}

double RatioOrZero(AVRational ratio) { return ratio.den != 0 ? av_q2d(ratio) : 0.0; }

// A chapter time in microseconds on the host's scale.
int64_t ChapterTime(int64_t time, AVRational time_base, double start_time, double speed) {
    if (time == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0) {
        return 0;
    }
    const int64_t source = av_rescale_q(time, time_base, AV_TIME_BASE_Q);
    const double media = static_cast<double>(source) - start_time * 1000000.0;
    if (media <= 0.0 || speed <= 0.0) {
        return 0;
    }
    return static_cast<int64_t>(media / speed);
}

}  // namespace

void CopyTrackText(char *field, size_t size, const char *text) {
    std::memset(field, 0, size);
    if (text == nullptr || size == 0) {
        return;
    }
    const size_t length = strnlen(text, size - 1);
    std::memcpy(field, text, length);
}

void FillAudioTrackRecord(const AVStream *stream, AudioTrackInfo *record) {
    std::memset(record, 0, sizeof *record);
    const AVCodecParameters *par = stream->codecpar;
    record->nStreamIndex = stream->index;
    CopyTrackText(record->szCodecName, sizeof record->szCodecName, DecoderName(stream));
    record->nChannels = par->ch_layout.nb_channels;
    record->nSampleRate = par->sample_rate;
    record->nBitRate = static_cast<int32_t>(par->bit_rate);
    CopyTrackText(record->szLanguage, sizeof record->szLanguage, Language(stream));
    CopyTrackText(record->szTitle, sizeof record->szTitle, Tag(stream, "title"));
}

void FillVideoTrackRecord(const AVStream *stream, VideoTrackInfo *record) {
    std::memset(record, 0, sizeof *record);
    const AVCodecParameters *par = stream->codecpar;
    record->nStreamIndex = stream->index;
    CopyTrackText(record->szCodecName, sizeof record->szCodecName, DecoderName(stream));
    record->nWidth = par->width;
    record->nHeight = par->height;
    record->nBitRate = static_cast<int32_t>(par->bit_rate);
    record->dFrameRate = stream->avg_frame_rate.num != 0 ? RatioOrZero(stream->avg_frame_rate)
                                                         : RatioOrZero(stream->r_frame_rate);
    record->dDisplayAspect = SampleAspectDisplayAspect(par->width, par->height, par->sample_aspect_ratio);
    CopyTrackText(record->szLanguage, sizeof record->szLanguage, Language(stream));
    CopyTrackText(record->szTitle, sizeof record->szTitle, Tag(stream, "title"));
}

void FillSubtitleTrackRecord(const AVStream *stream, SubtitleTrackInfo *record) {
    std::memset(record, 0, sizeof *record);
    record->nStreamIndex = stream->index;
    CopyTrackText(record->szCodecName, sizeof record->szCodecName, DecoderName(stream));
    CopyTrackText(record->szLanguage, sizeof record->szLanguage, Language(stream));
    CopyTrackText(record->szTitle, sizeof record->szTitle, Tag(stream, "title"));
}

void FillChapterRecord(const AVChapter *chapter, double start_time, double speed, ChapterInfo *record) {
    std::memset(record, 0, sizeof *record);
    record->start = ChapterTime(chapter->start, chapter->time_base, start_time, speed);
    record->end = ChapterTime(chapter->end, chapter->time_base, start_time, speed);
    if (record->end < record->start) {
        record->end = record->start;
    }
    const AVDictionaryEntry *title = av_dict_get(chapter->metadata, "title", nullptr, 0);
    if (title == nullptr) {
        return;
    }
    size_t length = strnlen(title->value, sizeof record->title);
    if (length == sizeof record->title) {
        // Too long: cut before the character the last byte that fits belongs to
        // when that character does not fit whole.
        length = sizeof record->title - 1;
        while (length > 0 && (static_cast<unsigned char>(title->value[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(record->title, title->value, length);
}

ErrorCode FillTrackRecords(MediaCtx *media, AudioTrackInfo *audio, VideoTrackInfo *video) {
    if (media == nullptr || !media->stream || !media->stream->format) {
        return QV_ERROR(kKindInvalid);
    }
    const AVFormatContext *format = media->stream->format.get();
    if (audio != nullptr) {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                FillAudioTrackRecord(format->streams[i], audio);
                break;
            }
        }
    }
    if (video != nullptr && format->nb_streams > 0 &&
        format->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        FillVideoTrackRecord(format->streams[0], video);
    }
    return 0;
}
