// OpenAudioDecoder and the converter of decoded audio to the device format.
#include "audio/audio_open.h"

#include <vector>

extern "C" {
#include <libswresample/swresample.h>
}

#include "core/device_format.h"
#include "core/error_code.h"

AVChannelLayout ConverterInputLayout(const AVChannelLayout &given, int channels) {
    AVChannelLayout layout{};
    if (given.order == AV_CHANNEL_ORDER_NATIVE && given.nb_channels == channels && channels > 0) {
        av_channel_layout_from_mask(&layout, given.u.mask);
    } else {
        av_channel_layout_default(&layout, channels);
    }
    return layout;
}

uint64_t ConverterLayoutMask(const AVChannelLayout &given, int channels) {
    const AVChannelLayout layout = ConverterInputLayout(given, channels);
    return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

namespace {

// Sets the converter up from the input layout to stereo; with keep_first_two
// the input is taken as unnamed channels of which the first becomes the left
// and the second the right output.
bool SetUpConverter(SwrContext **converter, AVChannelLayout *input, bool keep_first_two, int sample_format,
                    int sample_rate) {
    AVChannelLayout output = AV_CHANNEL_LAYOUT_STEREO;
    // On failure swr_alloc_set_opts2 frees the converter and clears the pointer.
    if (swr_alloc_set_opts2(converter, &output, AV_SAMPLE_FMT_S16, kDeviceSampleRate, input,
                            static_cast<AVSampleFormat>(sample_format), sample_rate, 0, nullptr) < 0) {
        return false;
    }
    if (keep_first_two) {
        const int channels = input->nb_channels;
        std::vector<double> matrix(static_cast<size_t>(channels) * 2, 0.0);
        matrix[0] = 1.0;
        matrix[static_cast<size_t>(channels) + 1] = 1.0;
        if (swr_set_matrix(*converter, matrix.data(), channels) < 0) {
            return false;
        }
    }
    return swr_init(*converter) >= 0;
}

}  // namespace

ErrorCode BuildAudioConverter(MediaCtx *media, const AVChannelLayout &layout, int channels, int sample_format,
                              int sample_rate) {
    // Always a new converter: one set up with a matrix of its own would keep
    // that matrix through a later set-up.
    media->audio_converter.reset();
    AVChannelLayout input = ConverterInputLayout(layout, channels);
    SwrContext *converter = nullptr;
    bool built = SetUpConverter(&converter, &input, false, sample_format, sample_rate);
    if (!built && channels >= 2) {
        // A layout the resampler cannot fold (a channel count without a
        // layout of its own): the first two channels are played as they are.
        swr_free(&converter);
        input = AVChannelLayout{};
        input.order = AV_CHANNEL_ORDER_UNSPEC;
        input.nb_channels = channels;
        built = SetUpConverter(&converter, &input, true, sample_format, sample_rate);
    }
    if (!built) {
        swr_free(&converter);
        return QV_ERROR(kKindNoMemory);
    }
    media->audio_converter.reset(converter);
    return 0;
}

ErrorCode OpenAudioDecoder(MediaCtx *media) {
    if (media == nullptr || !media->stream || !media->stream->format) {
        return QV_ERROR(kKindInvalid);
    }
    StreamState *is = media->stream.get();
    AVFormatContext *format = is->format.get();
    const int32_t index = media->audio_stream_index.load();
    if (index < 0 || static_cast<unsigned>(index) >= format->nb_streams ||
        format->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
        return QV_ERROR(kKindInvalid);
    }
    AVStream *stream = format->streams[index];
    const AVCodecParameters *par = stream->codecpar;
    media->audio_decoding_enabled = 1;
    is->audio_stream = stream;

    media->audio_channels = par->ch_layout.nb_channels;
    media->audio_sample_rate = par->sample_rate;
    media->audio_bit_rate = static_cast<int32_t>(par->bit_rate);
    if (par->sample_rate <= 0) {
        return QV_ERROR(kKindBadSource);
    }
    media->audio_frame_duration = static_cast<double>(par->frame_size) / par->sample_rate;
    if (media->duration.load() <= 0.0 && format->duration != AV_NOPTS_VALUE) {
        media->duration = static_cast<double>(format->duration) / 1000000.0;
    }

    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) {
        return QV_ERROR(kKindNoDecoder);
    }
    CodecContextHolder decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), par) < 0) {
        return QV_ERROR(kKindNoMemory);
    }
    decoder->pkt_timebase = stream->time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return QV_ERROR(kKindDecoderOpen);
    }
    media->audio_decoder = std::move(decoder);
    const AVCodecContext *ctx = media->audio_decoder.get();

    const int channels = ctx->ch_layout.nb_channels;
    if (channels == 2 && ctx->sample_rate == kDeviceSampleRate && ctx->sample_fmt == AV_SAMPLE_FMT_S16) {
        media->source_channels = 2;
        media->source_layout = ConverterLayoutMask(ctx->ch_layout, 2);
        media->source_sample_rate = kDeviceSampleRate;
        media->source_sample_format = AV_SAMPLE_FMT_S16;
        media->audio_converter.reset();
    } else {
        const ErrorCode built = BuildAudioConverter(media, ctx->ch_layout, channels, ctx->sample_fmt,
                                                    ctx->sample_rate);
        if (built != 0) {
            return built;
        }
        media->source_channels = channels;
        media->source_layout = ConverterLayoutMask(ctx->ch_layout, channels);
        media->source_sample_format = ctx->sample_fmt;
        media->source_sample_rate = ctx->sample_rate;
        if (!media->audio_convert_buffer) {
            media->audio_convert_buffer.reset(static_cast<uint8_t *>(av_malloc(kAudioConvertBytes)));
            if (!media->audio_convert_buffer) {
                return QV_ERROR(kKindNoMemory);
            }
            media->audio_convert_size = kAudioConvertBytes;
        }
    }

    if (media->video_stream_index.load() < 0) {
        media->prebuffer_threshold = kAudioOnlyPrebufferThreshold;
    }
    if (!media->audio_frame) {
        media->audio_frame.reset(av_frame_alloc());
        if (!media->audio_frame) {
            return QV_ERROR(kKindNoMemory);
        }
    }
    return 0;
}
