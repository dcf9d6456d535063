#include "video/audio_visual.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "common/av_holders.h"
#include "video/picture_convert.h"

namespace {

constexpr int kLongestCoverSide = 2048;
constexpr float kBarFallPerSecond = 1.5f;    // of the full height
constexpr float kPeakFallPerSecond = 0.6f;
constexpr float kPeakHoldSeconds = 0.4f;

const AVStream *CoverStream(const AVFormatContext *format) {
    for (unsigned i = 0; format != nullptr && i < format->nb_streams; ++i) {
        const AVStream *stream = format->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 && stream->attached_pic.size > 0 &&
            stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            return stream;
        }
    }
    return nullptr;
}

FrameHolder DecodeAttachedPicture(const AVStream *stream) {
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    CodecContextHolder decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    FrameHolder picture(av_frame_alloc());
    PacketHolder packet(av_packet_alloc());
    if (!decoder || !picture || !packet || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0 || av_packet_ref(packet.get(), &stream->attached_pic) < 0) {
        return nullptr;
    }
    if (avcodec_send_packet(decoder.get(), packet.get()) < 0 || avcodec_send_packet(decoder.get(), nullptr) < 0 ||
        avcodec_receive_frame(decoder.get(), picture.get()) < 0 || picture->width <= 0 || picture->height <= 0) {
        return nullptr;
    }
    return picture;
}

// An even size of the picture's shape, no side above the longest allowed.
void CoverSize(int width, int height, int *out_width, int *out_height) {
    double scale = 1.0;
    const int longest = std::max(width, height);
    if (longest > kLongestCoverSide) {
        scale = static_cast<double>(kLongestCoverSide) / longest;
    }
    *out_width = std::max(2, static_cast<int>(width * scale) & ~1);
    *out_height = std::max(2, static_cast<int>(height * scale) & ~1);
}

}  // namespace

AudioVisual AudioVisualOf(const PlayerCtx *player) {
    const int32_t mode = player->audio_visual.load();
    if (mode == 0 || player->visual_source.load() == 0 || player->data_callback.load() != nullptr) {
        return AudioVisual::kNone;
    }
    if (mode == 1 && player->has_cover.load() != 0) {
        return AudioVisual::kCover;
    }
    return AudioVisual::kSpectrum;
}

PendingPicture *DecodeCoverPicture(const AVFormatContext *format) {
    const AVStream *stream = CoverStream(format);
    if (stream == nullptr) {
        return nullptr;
    }
    FrameHolder picture = DecodeAttachedPicture(stream);
    if (!picture) {
        return nullptr;
    }
    int width = 0;
    int height = 0;
    CoverSize(picture->width, picture->height, &width, &height);
    const PackedYuvLayout layout = PackedYuvLayoutOf(width, height);
    if (layout.size <= 0) {
        return nullptr;
    }
    SwsHolder scaler(sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                                    width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    auto *cover = new (std::nothrow) PendingPicture;
    uint8_t *bytes = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(layout.size)));
    if (!scaler || cover == nullptr || bytes == nullptr) {
        delete cover;
        av_free(bytes);
        return nullptr;
    }
    uint8_t *planes[4] = {bytes, bytes + layout.u_offset, bytes + layout.v_offset, nullptr};
    const int pitches[4] = {width, layout.chroma_width, layout.chroma_width, 0};
    sws_scale(scaler.get(), picture->data, picture->linesize, 0, picture->height, planes, pitches);
    cover->record.width = width;
    cover->record.height = height;
    cover->record.pitch = width;
    cover->record.format = kFrameModeYuv;
    cover->record.data = bytes;
    cover->record.size = layout.size;
    cover->capacity = layout.size;
    return cover;
}

void SpectrumBars::Reset() {
    bars_.fill(0.0f);
    peaks_.fill(0.0f);
    peak_hold_.fill(0.0f);
}

void SpectrumBars::Update(const float levels[kSpectrumBands], double seconds) {
    const auto step = static_cast<float>(std::clamp(seconds, 0.0, 0.25));
    for (size_t i = 0; i < bars_.size(); ++i) {
        const float level = std::clamp(levels[i], 0.0f, 1.0f);
        bars_[i] = std::max(level, bars_[i] - kBarFallPerSecond * step);
        if (bars_[i] >= peaks_[i]) {
            peaks_[i] = bars_[i];
            peak_hold_[i] = kPeakHoldSeconds;
        } else if (peak_hold_[i] > 0.0f) {
            peak_hold_[i] = std::max(0.0f, peak_hold_[i] - step);
        } else {
            peaks_[i] = std::max(bars_[i], peaks_[i] - kPeakFallPerSecond * step);
        }
    }
}

void SpectrumBars::Fall(double seconds) {
    const float silence[kSpectrumBands] = {};
    Update(silence, seconds);
}

bool SpectrumBars::Lit() const {
    for (size_t i = 0; i < bars_.size(); ++i) {
        if (bars_[i] > 0.0f || peaks_[i] > 0.0f) {
            return true;
        }
    }
    return false;
}

void SpectrumBars::Draw(SDL_Renderer *renderer) const {
    int width = 0;
    int height = 0;
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    if (SDL_GetRendererOutputSize(renderer, &width, &height) != 0 || width <= 0 || height <= 0) {
        return;
    }
    std::array<SDL_Rect, kSpectrumBands> bars{};
    std::array<SDL_Rect, kSpectrumBands> marks{};
    int bar_count = 0;
    int mark_count = 0;
    const int mark_height = std::max(2, height / 60);
    for (int i = 0; i < kSpectrumBands; ++i) {
        // Each band its share of the width, a quarter of it left as the gap.
        const int left = i * width / kSpectrumBands;
        const int right = (i + 1) * width / kSpectrumBands;
        const int bar_width = std::max(1, (right - left) * 3 / 4);
        const int bar_height = static_cast<int>(bars_[static_cast<size_t>(i)] * static_cast<float>(height));
        if (bar_height > 0) {
            bars[static_cast<size_t>(bar_count++)] = SDL_Rect{left, height - bar_height, bar_width, bar_height};
        }
        const int peak = static_cast<int>(peaks_[static_cast<size_t>(i)] * static_cast<float>(height));
        if (peak > 0) {
            const int top = std::max(0, height - peak - mark_height);
            marks[static_cast<size_t>(mark_count++)] = SDL_Rect{left, top, bar_width, mark_height};
        }
    }
    SDL_SetRenderDrawColor(renderer, 40, 200, 90, 255);
    SDL_RenderFillRects(renderer, bars.data(), bar_count);
    SDL_SetRenderDrawColor(renderer, 230, 230, 230, 255);
    SDL_RenderFillRects(renderer, marks.data(), mark_count);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
}
