// The renderer itself: its making, the take-up of the recorded subtitle
// state, the decoding of the chosen stream's queued packets into its inputs,
// and the picture time that its outputs draw at.
#include "subtitle/subtitle_renderer.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/packet_queue.h"
#include "platform/files.h"
#include "subtitle/bitmap_input.h"
#include "subtitle/renderer_state.h"
#include "subtitle/subtitle_file.h"
#include "subtitle/text_input.h"

void SubtitleRendererDeleter::operator()(SubtitleRenderer *renderer) const { delete renderer; }

SubtitleRenderer *CreateSubtitleRenderer() { return new (std::nothrow) SubtitleRenderer; }

// Forgets every event, style and bitmap: a new subtitle source follows.
void ResetContent(SubtitleRenderer *r) {
    if (r->track != nullptr) {
        ass_free_track(r->track);
        r->track = nullptr;
    }
    r->originals.clear();
    r->styled_height = 0;
    r->restyle = true;
    r->decoder.reset();
    r->decoder_stream = -1;
    r->decoder_failed = false;
    r->seen_events.clear();
    r->event_keys.clear();
    r->event_bytes = 0;
    r->prune_at = kFirstEventPrune;
    r->read_order = 0;
    r->bitmaps.clear();
    r->bitmap_bytes = 0;
    ++r->content;
}

// Takes up a change of the recorded subtitle state: a new source is loaded
// (a file or in-memory text at once; a stream's packets as they come), a new
// style only restyles.
void TakeUpChanges(SubtitleRenderer *r, MediaCtx *media) {
    const uint32_t revision = media->subtitle_revision.load();
    if (r->state_seen && revision == r->revision) {
        return;
    }
    int32_t kind = 0;
    std::string path;
    std::vector<uint8_t> memory;
    int32_t streamIndex = -1;
    SubtitleStyleInfo style{};
    int32_t styleGiven = 0;
    {
        std::lock_guard<std::mutex> lock(media->subtitle_param_mutex);
        kind = media->subtitle_kind.load();
        path.assign(media->subtitle_path, strnlen(media->subtitle_path, sizeof media->subtitle_path));
        if (media->subtitle_memory && media->subtitle_memory_size > 0 && path.compare(0, 3, "0x:") == 0) {
            memory.assign(media->subtitle_memory.get(), media->subtitle_memory.get() + media->subtitle_memory_size);
        }
        streamIndex = media->subtitle_stream_index.load();
        style = media->subtitle_style;
        styleGiven = media->subtitle_style_given;
    }
    const bool sameSource = r->state_seen && kind == r->kind && path == r->path && memory == r->memory &&
                            streamIndex == r->stream_index;
    const bool sameStyle = styleGiven == r->style_given && std::memcmp(&style, &r->style, sizeof style) == 0;
    r->state_seen = true;
    r->revision = revision;
    if (sameSource && !sameStyle) {
        r->style = style;
        r->style_given = styleGiven;
        r->restyle = true;
        ++r->content;
        return;
    }
    r->kind = kind;
    r->path = path;
    r->memory = memory;
    r->stream_index = streamIndex;
    r->style = style;
    r->style_given = styleGiven;
    ResetContent(r);
    if (kind > 0) {
        if (!memory.empty()) {
            LoadText(r, memory, kind);
        } else if (!path.empty()) {
            std::string bytes;
            if (PlatformReadFile(path.c_str(), kMaxSubtitleBytes, &bytes)) {
                LoadText(r, std::vector<uint8_t>(bytes.begin(), bytes.end()), kind);
            }
        }
    }
}

// On a thread for which the source stays open: opens the chosen stream's
// decoder when needed and decodes what the subtitle queue holds.
void TakeQueuedPackets(SubtitleRenderer *r, MediaCtx *media) {
    if (r->kind > 0 || r->stream_index < 0 || r->decoder_failed) {
        return;
    }
    StreamState *is = media->stream.get();
    if (is == nullptr || !is->format || is->subtitle_queue.initialised.load() == 0) {
        return;
    }
    AVFormatContext *format = is->format.get();
    if (!r->decoder) {
        const int32_t index = r->stream_index;
        if (index >= static_cast<int32_t>(format->nb_streams) ||
            format->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) {
            r->decoder_failed = true;
            return;
        }
        const AVStream *stream = format->streams[index];
        const AVCodecID id = stream->codecpar->codec_id;
        if ((!IsTextCodec(id) && !IsBitmapCodec(id)) || !EnsureTrack(r)) {
            r->decoder_failed = true;
            return;
        }
        r->decoder = OpenDecoder(stream->codecpar, stream->time_base);
        if (!r->decoder) {
            r->decoder_failed = true;
            return;
        }
        r->decoder_stream = index;
        r->time_base = stream->time_base;
        if (IsTextCodec(id)) {
            TakeHeader(r, r->decoder.get());
        }
    }
    const bool text = IsTextCodec(r->decoder->codec_id);
    const double start = media->start_time.load();
    PacketHolder packet(av_packet_alloc());
    while (packet && PacketQueueGet(&is->subtitle_queue, packet.get()) == 1) {
        if (!IsFlushMarker(media, packet.get()) && packet->stream_index == r->decoder_stream) {
            if (text) {
                DecodeTextPacket(r, r->decoder.get(), packet.get(), r->time_base, start);
            } else {
                DecodeBitmapPacket(r, r->decoder.get(), packet.get(), r->time_base, start);
            }
        }
        av_packet_unref(packet.get());
    }
}

bool SubtitleDrawable(const MediaCtx *media) {
    const int32_t status = media->status.load();
    return media->subtitle_render.load() != 0 && (status == kStatusPlaying || status == kStatusPaused);
}

double PictureMediaTime(const MediaCtx *media) {
    const StreamState *is = media->stream.get();
    const double speed = media->speed.load();
    const double clock = is != nullptr ? is->video_clock.load() : 0.0;
    return clock * (speed > 0.0 ? speed : 1.0) - media->start_time.load();
}

SubtitlePictureTimeScope::SubtitlePictureTimeScope(MediaCtx *media, const AVFrame *frame) : media_(nullptr) {
    if (media == nullptr || frame == nullptr || media->subtitle_render.load() == 0 || !media->subtitle_renderer ||
        media->stream == nullptr || media->stream->video_stream == nullptr) {
        return;
    }
    const int64_t stamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    const AVRational base = media->stream->video_stream->time_base;
    if (stamp == AV_NOPTS_VALUE || base.num <= 0 || base.den <= 0) {
        return;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    r->preview = true;
    r->preview_time = static_cast<double>(stamp) * av_q2d(base) - media->start_time.load();
    media_ = media;
}

SubtitlePictureTimeScope::~SubtitlePictureTimeScope() {
    if (media_ != nullptr) {
        SubtitleRenderer *r = media_->subtitle_renderer.get();
        std::lock_guard<std::mutex> lock(r->mutex);
        r->preview = false;
    }
}

size_t SubtitleKeptEvents(MediaCtx *media) {
    if (media == nullptr || !media->subtitle_renderer) {
        return 0;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->track != nullptr ? static_cast<size_t>(std::max(0, r->track->n_events)) : 0;
}

