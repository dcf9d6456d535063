// External audio track loader: open, target format, read, seek, close.
#include "audio/audio_loader.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
}

#include "common/av_holders.h"
#include "common/guarded_file_opens.h"
#include "core/error_code.h"
#include "platform/files.h"

namespace {

constexpr int kLoaderLogLevel = 48;
constexpr int64_t kLoaderProbeSize = 5000000;
constexpr size_t kFifoInitialBytes = 1024;

// Failure result of a loader operation at the place where it is written.
#define LOADER_ERROR(kind) (-static_cast<int32_t>(QV_ERROR(kind)))

// Holds the network layer initialised for as long as the loader lives.
struct NetworkUse {
    NetworkUse() { avformat_network_init(); }
    ~NetworkUse() { avformat_network_deinit(); }
    NetworkUse(const NetworkUse &) = delete;
    NetworkUse &operator=(const NetworkUse &) = delete;
};

// A sample format description of the loader's input or output.
struct PcmFormat {
    int32_t channels = 0;
    int32_t sample_rate = 0;
    int32_t sample_format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout layout = {};
};

int64_t LayoutMask(const AVChannelLayout &layout) {
    return layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int64_t>(layout.u.mask) : 0;
}

// The layout of a stream or frame when it is set and matches the channel
// count, else the default layout for that count.
void ChooseLayout(AVChannelLayout *out, const AVChannelLayout &given, int channels) {
    av_channel_layout_uninit(out);
    if (given.order != AV_CHANNEL_ORDER_UNSPEC && given.nb_channels == channels &&
        av_channel_layout_copy(out, &given) == 0) {
        return;
    }
    av_channel_layout_default(out, channels);
}

}  // namespace

struct AudioLoader {
    NetworkUse network;
    FormatInputHolder format;
    CodecContextHolder decoder;
    int32_t audio_stream = -1;
    PacketHolder packet;
    FrameHolder frame;
    PcmFormat source;
    PcmFormat target;
    SwrHolder converter;
    SampleArrayHolder convert_output;
    int convert_linesize = 0;
    int32_t convert_channels = 0;    // channel count convert_output was sized for
    FifoHolder fifo;
    int64_t discard_before = 0;      // microseconds; 0 = none

    ~AudioLoader() {
        av_channel_layout_uninit(&source.layout);
        av_channel_layout_uninit(&target.layout);
    }
};

namespace {

// Appends bytes to the FIFO, growing it first by what it lacks.
int32_t AppendToFifo(AudioLoader *loader, const uint8_t *data, size_t bytes) {
    AVFifo *fifo = loader->fifo.get();
    size_t room = av_fifo_can_write(fifo);
    if (room < bytes && av_fifo_grow2(fifo, bytes - room) < 0) {
        av_log(nullptr, kLoaderLogLevel, "AudioGetData debug lind:%d\n", __LINE__);
        return LOADER_ERROR(kKindNoMemory);
    }
    if (av_fifo_write(fifo, data, bytes) < 0) {
        av_log(nullptr, kLoaderLogLevel, "AudioGetData debug lind:%d\n", __LINE__);
        return LOADER_ERROR(kKindNoMemory);
    }
    return 1;
}

// Converts (or copies) one decoded frame into the FIFO.
int32_t StoreFrame(AudioLoader *loader, const AVFrame *frame) {
    if (loader->converter) {
        if (frame->nb_samples <= 0) {
            return 1;
        }
        if (frame->extended_data == nullptr || frame->extended_data[0] == nullptr) {
            av_log(nullptr, kLoaderLogLevel, "AudioGetData swr_ctx extended_data null\n");
            return 1;
        }
        int converted = swr_convert(loader->converter.get(), loader->convert_output.get(),
                                    kLoaderConvertSamples,
                                    const_cast<const uint8_t **>(frame->extended_data),
                                    frame->nb_samples);
        if (converted < 0) {
            return LOADER_ERROR(kKindInvalid);
        }
        size_t bytes = static_cast<size_t>(converted) * loader->target.channels * 2;
        return AppendToFifo(loader, loader->convert_output.get()[0], bytes);
    }
    if (frame->data[0] == nullptr) {
        return 1;
    }
    int64_t bytes = static_cast<int64_t>(av_get_bytes_per_sample(
                        static_cast<AVSampleFormat>(frame->format))) *
                    frame->nb_samples * frame->ch_layout.nb_channels;
    if (bytes <= 0) {
        bytes = frame->linesize[0];
    }
    if (bytes <= 0) {
        return 1;
    }
    return AppendToFifo(loader, frame->data[0], static_cast<size_t>(bytes));
}

// Takes up a change of the decoder's output format: records it and sets the
// recorded target up again for the new source.
int32_t FollowFormatChange(AudioLoader *loader, const AVFrame *frame) {
    int channels = frame->ch_layout.nb_channels;
    if (channels == loader->source.channels && frame->sample_rate == loader->source.sample_rate &&
        frame->format == loader->source.sample_format) {
        return 1;
    }
    av_log(nullptr, kLoaderLogLevel,
           "AudioGetData attr change! channels:%d sample_rate:%d sample_fmt:%d\n", channels,
           frame->sample_rate, frame->format);
    loader->source.channels = channels;
    loader->source.sample_rate = frame->sample_rate;
    loader->source.sample_format = frame->format;
    ChooseLayout(&loader->source.layout, frame->ch_layout, channels);
    return AudioSetOutFormat(loader, loader->target.channels, loader->target.sample_rate);
}

// Microseconds of a packet: its decoding time, else its presentation time,
// else 0.
int64_t PacketTime(const AudioLoader *loader, const AVPacket *packet) {
    int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (stamp == AV_NOPTS_VALUE) {
        return 0;
    }
    const AVStream *stream = loader->format->streams[loader->audio_stream];
    return av_rescale_q(stamp, stream->time_base, AVRational{1, 1000000});
}

// Drops the samples of a decoded frame that come before the discard-before
// time (microseconds): false when the whole frame is before it. The frame's
// first sample is placed by its own presentation time (the packet's time when
// it has none), so that after a seek the track starts at the target itself
// and not up to a frame later.
bool TrimBefore(const AudioLoader *loader, AVFrame *frame, int64_t packet_time, int64_t discard_before) {
    const AVStream *stream = loader->format->streams[loader->audio_stream];
    const int64_t stamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    const int64_t start =
        stamp != AV_NOPTS_VALUE ? av_rescale_q(stamp, stream->time_base, AVRational{1, 1000000}) : packet_time;
    if (start >= discard_before) {
        return true;
    }
    if (frame->sample_rate <= 0 || frame->nb_samples <= 0) {
        return false;
    }
    const int64_t drop = av_rescale(discard_before - start, frame->sample_rate, 1000000);
    if (drop >= frame->nb_samples) {
        return false;
    }
    const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
    const int channels = frame->ch_layout.nb_channels;
    if (bytes <= 0 || channels <= 0 || frame->extended_data == nullptr) {
        return true;
    }
    // Only the view moves: the frame's buffers are released by their references.
    if (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0) {
        for (int c = 0; c < channels; ++c) {
            frame->extended_data[c] += drop * bytes;
        }
    } else {
        frame->extended_data[0] += drop * bytes * channels;
    }
    frame->data[0] = frame->extended_data[0];
    frame->nb_samples -= static_cast<int>(drop);
    return true;
}

// Decodes one packet of the audio stream and stores every frame it gives.
// A decoding error or a packet without output only skips the packet.
int32_t DecodePacket(AudioLoader *loader, const AVPacket *packet) {
    AVCodecContext *decoder = loader->decoder.get();
    AVFrame *frame = loader->frame.get();
    int ret = avcodec_send_packet(decoder, packet);
    int got_output = 0;
    int64_t time = PacketTime(loader, packet);
    while (ret >= 0) {
        ret = avcodec_receive_frame(decoder, frame);
        if (ret < 0) {
            break;
        }
        got_output = 1;
        if (loader->discard_before > 0 && !TrimBefore(loader, frame, time, loader->discard_before)) {
            av_frame_unref(frame);
            continue;
        }
        int32_t stored = FollowFormatChange(loader, frame);
        if (stored > 0) {
            stored = StoreFrame(loader, frame);
        }
        av_frame_unref(frame);
        if (stored < 0) {
            return stored;
        }
    }
    if (!got_output) {
        av_log(nullptr, kLoaderLogLevel, "AudioGetData ret:%d got_output:%d line:%d!\r\n", ret,
               got_output, __LINE__);
    }
    return 1;
}

}  // namespace

AudioLoader *AudioLoad2(const char *path) { return AudioLoadInterruptible(path, nullptr); }

AudioLoader *AudioLoadInterruptible(const char *path, const AVIOInterruptCB *interrupt) {
    // A named pipe would hold the open until a writer came (no interrupt
    // reaches a waiting open), a device would be read for ever.
    if (path == nullptr || path[0] == '\0' || !PlatformMediaPathAllowed(path)) {
        return nullptr;
    }
    std::unique_ptr<AudioLoader> loader(new (std::nothrow) AudioLoader);
    if (!loader) {
        return nullptr;
    }

    AVFormatContext *opened = avformat_alloc_context();
    if (opened == nullptr) {
        return nullptr;
    }
    if (interrupt != nullptr) {
        opened->interrupt_callback = *interrupt;
    }
    GuardFileOpens(opened);
    // On failure the open frees the context.
    if (avformat_open_input(&opened, path, nullptr, nullptr) < 0) {
        return nullptr;
    }
    loader->format.reset(opened);
    AVFormatContext *format = opened;

    format->probesize = kLoaderProbeSize;
    av_log(nullptr, kLoaderLogLevel, "AudioLoad2  avformat_find_stream_info start probesize:%d\n",
           static_cast<int>(format->probesize));
    int64_t started = av_gettime();
    int ret = avformat_find_stream_info(format, nullptr);
    av_log(nullptr, kLoaderLogLevel,
           "AudioLoad2  avformat_find_stream_info end ret:%d  elapse:%lld\n", ret,
           static_cast<long long>((av_gettime() - started) / 1000));
    if (ret < 0) {
        return nullptr;
    }

    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters *par = format->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) {
            continue;
        }
        loader->source.channels = par->ch_layout.nb_channels;
        loader->source.sample_rate = par->sample_rate;
        loader->source.sample_format = par->format;
        ChooseLayout(&loader->source.layout, par->ch_layout, par->ch_layout.nb_channels);

        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        if (codec == nullptr) {
            return nullptr;
        }
        loader->decoder.reset(avcodec_alloc_context3(codec));
        if (!loader->decoder ||
            avcodec_parameters_to_context(loader->decoder.get(), par) < 0 ||
            avcodec_open2(loader->decoder.get(), codec, nullptr) < 0) {
            return nullptr;
        }
        loader->audio_stream = static_cast<int32_t>(i);
        break;
    }
    if (loader->audio_stream < 0) {
        return nullptr;
    }

    loader->packet.reset(av_packet_alloc());
    loader->fifo.reset(av_fifo_alloc2(kFifoInitialBytes, 1, 0));
    if (!loader->packet || !loader->fifo) {
        return nullptr;
    }
    av_log(nullptr, kLoaderLogLevel, "AudioLoad2 audio_src_fmt:%d\n", loader->source.sample_format);
    av_log(nullptr, kLoaderLogLevel, "AudioLoad2 suc! %s\n", path);
    return loader.release();
}

int32_t AudioSetOutFormat(AudioLoader *loader, int32_t channels, int32_t sample_rate) {
    if (loader == nullptr || channels <= 0 || sample_rate <= 0) {
        return LOADER_ERROR(kKindInvalid);
    }
    loader->converter.reset();

    PcmFormat &target = loader->target;
    target.channels = channels;
    target.sample_rate = sample_rate;
    target.sample_format = AV_SAMPLE_FMT_S16;
    // Stereo for the engine's two channels; any other count gets its default
    // layout so that the converter's output matches the channel count.
    av_channel_layout_uninit(&target.layout);
    av_channel_layout_default(&target.layout, channels);

    PcmFormat &source = loader->source;
    if (source.channels == channels && source.sample_rate == sample_rate &&
        source.sample_format == AV_SAMPLE_FMT_S16) {
        return 1;
    }
    av_log(nullptr, kLoaderLogLevel, "AudioSetOutFormat src ch:%d freq:%d fmt:%d layout:%lld \n",
           source.channels, source.sample_rate, source.sample_format,
           static_cast<long long>(LayoutMask(source.layout)));
    av_log(nullptr, kLoaderLogLevel, "AudioSetOutFormat tag ch:%d freq:%d fmt:%d layout:%lld \n",
           target.channels, target.sample_rate, target.sample_format,
           static_cast<long long>(LayoutMask(target.layout)));

    SwrContext *converter = nullptr;
    if (swr_alloc_set_opts2(&converter, &target.layout, AV_SAMPLE_FMT_S16, sample_rate,
                            &source.layout, static_cast<AVSampleFormat>(source.sample_format),
                            source.sample_rate, 0, nullptr) < 0) {
        return LOADER_ERROR(kKindNoMemory);
    }
    loader->converter.reset(converter);
    if (swr_init(converter) < 0) {
        loader->converter.reset();
        return LOADER_ERROR(kKindInvalid);
    }

    if (!loader->convert_output || loader->convert_channels != channels) {
        loader->convert_output.reset();
        uint8_t **planes = nullptr;
        if (av_samples_alloc_array_and_samples(&planes, &loader->convert_linesize, channels,
                                               kLoaderConvertSamples, AV_SAMPLE_FMT_S16, 0) < 0) {
            loader->converter.reset();
            return LOADER_ERROR(kKindNoMemory);
        }
        loader->convert_output.reset(planes);
        loader->convert_channels = channels;
    }
    return 1;
}

int32_t AudioGetData(AudioLoader *loader, uint8_t *out, int32_t *size) {
    if (loader == nullptr || out == nullptr || size == nullptr || *size < 0) {
        return LOADER_ERROR(kKindInvalid);
    }
    const size_t wanted = static_cast<size_t>(*size);
    AVFifo *fifo = loader->fifo.get();
    AVPacket *packet = loader->packet.get();
    while (av_fifo_can_read(fifo) < wanted) {
        if (av_read_frame(loader->format.get(), packet) < 0) {
            size_t held = av_fifo_can_read(fifo);
            if (held > 0) {
                av_fifo_read(fifo, out, held);
            }
            *size = static_cast<int32_t>(held);
            av_log(nullptr, kLoaderLogLevel, "AudioGetData read over! *size:%d\n", *size);
            return 1;
        }
        if (packet->stream_index != loader->audio_stream) {
            av_packet_unref(packet);
            continue;
        }
        if (!loader->frame) {
            loader->frame.reset(av_frame_alloc());
            if (!loader->frame) {
                av_packet_unref(packet);
                return LOADER_ERROR(kKindNoMemory);
            }
        }
        av_frame_unref(loader->frame.get());
        int32_t decoded = DecodePacket(loader, packet);
        av_packet_unref(packet);
        if (decoded < 0) {
            return decoded;
        }
    }
    if (wanted > 0) {
        av_fifo_read(fifo, out, wanted);
    }
    return 1;
}

int32_t AudioSeek(AudioLoader *loader, int64_t time_us) {
    if (loader == nullptr) {
        return LOADER_ERROR(kKindInvalid);
    }
    av_fifo_reset2(loader->fifo.get());
    AVFormatContext *format = loader->format.get();
    int64_t stamp = time_us;
    if (format->start_time != AV_NOPTS_VALUE && format->start_time > 0) {
        stamp += format->start_time;
    }
    int ret = av_seek_frame(format, -1, stamp, AVSEEK_FLAG_BACKWARD);
    if (ret < 0) {
        av_log(nullptr, kLoaderLogLevel, "AudioSeek failed  ret:%d\n", ret);
        const AVStream *stream = format->streams[loader->audio_stream];
        ret = av_seek_frame(format, loader->audio_stream,
                            av_rescale_q(stamp, AV_TIME_BASE_Q, stream->time_base),
                            AVSEEK_FLAG_BACKWARD);
        if (ret < 0) {
            av_log(nullptr, kLoaderLogLevel,
                   "AudioSeek failed ret:%d time_start:%lld time_stamp:%lld size_fifo:%d line:%d!\n",
                   ret, static_cast<long long>(time_us), static_cast<long long>(stamp),
                   static_cast<int>(av_fifo_can_read(loader->fifo.get())), __LINE__);
            return 1;
        }
    }
    loader->discard_before = stamp;
    avcodec_flush_buffers(loader->decoder.get());
    av_log(nullptr, kLoaderLogLevel,
           "AudioSeek time_start:%lld time_stamp:%lld size_fifo:%d line:%d!\n",
           static_cast<long long>(time_us), static_cast<long long>(stamp),
           static_cast<int>(av_fifo_can_read(loader->fifo.get())), __LINE__);
    return 1;
}

int32_t AudioClose(AudioLoader *loader) {
    if (loader == nullptr) {
        return LOADER_ERROR(kKindInvalid);
    }
    delete loader;
    return 1;
}
