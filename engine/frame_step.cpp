// StepFrames: the stepper's reader and decoder, and its run of pictures.
#include "engine/frame_step.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "common/frame_thread_call.h"
#include "common/guarded_file_opens.h"
#include "common/picture_time.h"
#include "core/clocks.h"
#include "core/error_code.h"
#include "source/source_open.h"
#include "video/video_filter.h"
#include "video/video_open.h"

namespace {

// A blocking read of a network source gives up after this long.
constexpr double kStepNetworkTimeout = 10.0;
// The first back-off when a seek before a picture lands at or after it.
constexpr double kFirstBackOffSeconds = 1.0;

struct SteppedPicture {
    FrameHolder frame;
    double time = 0.0;  // seconds on the source's clock
    size_t bytes = 0;
};

}  // namespace

// The stepper's own reader and decoder of the engine's video stream, and a
// run of consecutive pictures in display order around the shown one.
struct FrameStepper {
    MediaCtx *media = nullptr;
    FormatInputHolder format;
    CodecContextHolder decoder;
    PacketHolder packet;
    int stream_index = -1;
    double time_base = 0.0;
    double blocking_start = 0.0;
    bool blocking = false;
    bool network = false;

    std::deque<SteppedPicture> pictures;
    size_t bytes = 0;
    // The decoder's next picture follows pictures.back().
    bool decoder_follows = false;
    // pictures.back() is the last picture of the stream.
    bool at_end = false;
    bool drained = false;

    ~FrameStepper() {
        FrameThreadCall call;  // the pictures and the decoder's frame threads
        pictures.clear();
        decoder.reset();
    }
};

namespace {

// The steps run on the host's call: a stop or close the host makes
// meanwhile ends a read that waits. (The abort request of a run stopped
// before the steps still stands, and says nothing of them.)
int StepInterrupt(void *opaque) {
    auto *stepper = static_cast<FrameStepper *>(opaque);
    if (stepper->media->host_stops_waiting.load() > 0) {
        return 1;
    }
    return stepper->network && stepper->blocking &&
                   WallClockSeconds() - stepper->blocking_start > kStepNetworkTimeout
               ? 1
               : 0;
}

template <typename Call>
int Blocking(FrameStepper *stepper, Call call) {
    stepper->blocking_start = WallClockSeconds();
    stepper->blocking = true;
    const int result = call();
    stepper->blocking = false;
    return result;
}

// Opens the stepper on the engine's source and video stream; null when the
// source cannot be read again or its video stream is not the engine's.
std::shared_ptr<FrameStepper> OpenStepper(MediaCtx *media) {
    const AVStream *engine_stream = media->stream->video_stream;
    const int index = media->video_stream_index.load();
    if (engine_stream == nullptr || index < 0) {
        return nullptr;
    }
    auto stepper = std::make_shared<FrameStepper>();
    stepper->media = media;
    stepper->network = media->network_source.load() != 0;
    AVFormatContext *format = avformat_alloc_context();
    if (format == nullptr) {
        return nullptr;
    }
    format->interrupt_callback.callback = StepInterrupt;
    format->interrupt_callback.opaque = stepper.get();
    GuardFileOpens(format);
    std::string url;
    AVDictionary *options = nullptr;
    SplitDemuxerOptions(media->path, &url, &options);
    const int opened = Blocking(stepper.get(), [&] { return avformat_open_input(&format, url.c_str(), nullptr, &options); });
    av_dict_free(&options);
    if (opened < 0) {
        return nullptr;
    }
    stepper->format.reset(format);
    auto same_stream = [&] {
        return static_cast<unsigned>(index) < format->nb_streams &&
               format->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
               format->streams[index]->codecpar->codec_id == engine_stream->codecpar->codec_id;
    };
    if (!same_stream()) {
        // A container whose streams show only once read (a transport stream).
        if (Blocking(stepper.get(), [&] { return avformat_find_stream_info(format, nullptr); }) < 0 || !same_stream()) {
            return nullptr;
        }
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        format->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    const AVStream *stream = format->streams[index];
    stepper->stream_index = index;
    stepper->time_base = av_q2d(stream->time_base);
    const AVCodec *codec = avcodec_find_decoder(engine_stream->codecpar->codec_id);
    CodecContextHolder decoder(avcodec_alloc_context3(nullptr));
    if (codec == nullptr || !decoder || avcodec_parameters_to_context(decoder.get(), engine_stream->codecpar) < 0) {
        return nullptr;
    }
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = VideoDecoderThreadCount();
    decoder->thread_type = kDecoderThreadTypes;
    {
        FrameThreadCall call;
        if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
            return nullptr;
        }
    }
    stepper->decoder = std::move(decoder);
    stepper->packet.reset(av_packet_alloc());
    if (!stepper->packet || stepper->time_base <= 0.0) {
        return nullptr;
    }
    return stepper;
}

double PictureTimeOf(const FrameStepper *stepper, const AVFrame *frame) {
    return PictureSeconds(frame, stepper->time_base, stepper->media->video_picture_delay,
                          std::numeric_limits<double>::quiet_NaN());
}

// Positions the reader at the key frame at or before `seconds` and empties
// the decoder.
bool SeekStepper(FrameStepper *stepper, double seconds) {
    const auto stamp = static_cast<int64_t>(std::floor((seconds + stepper->media->video_picture_delay) / stepper->time_base));
    const int sought = Blocking(stepper, [&] {
        return av_seek_frame(stepper->format.get(), stepper->stream_index, stamp, AVSEEK_FLAG_BACKWARD);
    });
    if (sought < 0) {
        return false;
    }
    FrameThreadCall call;
    avcodec_flush_buffers(stepper->decoder.get());
    stepper->decoder_follows = false;
    stepper->drained = false;
    return true;
}

// The next picture with a time out of the decoder; false at the end of the
// input (then *ended) or when the source cannot be read.
bool DecodeNext(FrameStepper *stepper, AVFrame *frame, bool *ended) {
    *ended = false;
    for (;;) {
        int received = 0;
        {
            FrameThreadCall call;
            received = avcodec_receive_frame(stepper->decoder.get(), frame);
        }
        if (received == 0) {
            if (HasPictureTime(frame) && std::isfinite(PictureTimeOf(stepper, frame))) {
                return true;
            }
            FrameThreadCall call;
            av_frame_unref(frame);
            continue;
        }
        if (received == AVERROR_EOF) {
            *ended = true;
            return false;
        }
        if (received != AVERROR(EAGAIN)) {
            return false;
        }
        if (stepper->drained) {
            *ended = true;
            return false;
        }
        AVPacket *packet = stepper->packet.get();
        const int read = Blocking(stepper, [&] { return av_read_frame(stepper->format.get(), packet); });
        if (read < 0) {
            if (read != AVERROR_EOF && !avio_feof(stepper->format->pb) && read != AVERROR(EIO)) {
                return false;
            }
            FrameThreadCall call;
            avcodec_send_packet(stepper->decoder.get(), nullptr);
            stepper->drained = true;
            continue;
        }
        if (packet->stream_index == stepper->stream_index) {
            FrameThreadCall call;
            avcodec_send_packet(stepper->decoder.get(), packet);
        }
        av_packet_unref(packet);
    }
}

size_t PictureBytes(const AVFrame *frame) {
    size_t bytes = 0;
    for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->buf[plane] != nullptr; ++plane) {
        bytes += frame->buf[plane]->size;
    }
    return bytes;
}

SteppedPicture TakePicture(FrameStepper *stepper, AVFrame *frame) {
    SteppedPicture picture;
    picture.frame.reset(av_frame_alloc());
    if (picture.frame) {
        av_frame_move_ref(picture.frame.get(), frame);
        picture.time = PictureTimeOf(stepper, picture.frame.get());
        picture.bytes = PictureBytes(picture.frame.get());
    }
    return picture;
}

void DropFront(FrameStepper *stepper) {
    FrameThreadCall call;
    stepper->bytes -= stepper->pictures.front().bytes;
    stepper->pictures.pop_front();
}

void DropBack(FrameStepper *stepper) {
    FrameThreadCall call;
    stepper->bytes -= stepper->pictures.back().bytes;
    stepper->pictures.pop_back();
    stepper->decoder_follows = false;
    stepper->at_end = false;
}

void Clear(FrameStepper *stepper) {
    FrameThreadCall call;
    stepper->pictures.clear();
    stepper->bytes = 0;
    stepper->decoder_follows = false;
    stepper->at_end = false;
}

// Positions the reader so that the first picture decoded is at or before
// `time` (or is the first of the stream) and decodes it into `first`. A
// source that seeks by its timestamps (a transport stream) may land after
// the key frame the pictures there need: the seek then goes further back.
// False when the source fails (*failed) or has no picture.
bool DecodeFrom(FrameStepper *stepper, double time, double tolerance, AVFrame *first, bool *failed) {
    const double start = stepper->media->start_time.load();
    double back_off = 0.0;
    for (;;) {
        const double target = time - back_off;
        if (!SeekStepper(stepper, target)) {
            if (back_off > 0.0 || target <= start) {
                *failed = true;
                return false;
            }
        } else {
            bool ended = false;
            if (DecodeNext(stepper, first, &ended)) {
                if (PictureTimeOf(stepper, first) <= time + tolerance || target <= start) {
                    return true;
                }
                FrameThreadCall call;
                av_frame_unref(first);
            } else if (!ended) {
                *failed = true;
                return false;
            } else if (target <= start) {
                return false;
            }
        }
        back_off = back_off <= 0.0 ? kFirstBackOffSeconds : back_off * 2.0;
    }
}

// Adds the picture after the last one held; pictures from the front make
// room, `*wanted` (an index into the run) following them. False at the end
// of the stream or when the source fails.
bool ExtendForward(FrameStepper *stepper, int64_t *wanted, bool *failed) {
    if (stepper->at_end || stepper->pictures.empty()) {
        return false;
    }
    const double last = stepper->pictures.back().time;
    FrameHolder frame(av_frame_alloc());
    if (!frame) {
        *failed = true;
        return false;
    }
    bool have = false;
    if (!stepper->decoder_follows) {
        // Decoded again from before the last picture held, which is skipped.
        have = DecodeFrom(stepper, last, stepper->time_base / 2.0, frame.get(), failed);
        if (!have) {
            return false;
        }
    }
    for (;;) {
        bool ended = false;
        if (!have && !DecodeNext(stepper, frame.get(), &ended)) {
            if (ended) {
                stepper->at_end = true;
            } else {
                *failed = true;
            }
            stepper->decoder_follows = false;
            return false;
        }
        have = false;
        if (PictureTimeOf(stepper, frame.get()) <= last) {
            FrameThreadCall call;
            av_frame_unref(frame.get());
            continue;
        }
        SteppedPicture picture = TakePicture(stepper, frame.get());
        if (!picture.frame) {
            *failed = true;
            return false;
        }
        stepper->bytes += picture.bytes;
        stepper->pictures.push_back(std::move(picture));
        stepper->decoder_follows = true;
        while (stepper->bytes > kStepCacheBytes && stepper->pictures.size() > 1 && *wanted > 0) {
            DropFront(stepper);
            --*wanted;
        }
        return true;
    }
}

// Adds the pictures before the first one held, back to the key frame before
// it; pictures from the back make room (never the wanted one). Returns how
// many came; 0 at the first picture of the stream or when the source fails.
int64_t ExtendBack(FrameStepper *stepper, int64_t wanted, bool *failed) {
    if (stepper->pictures.empty()) {
        return 0;
    }
    const double first = stepper->pictures.front().time;
    const double half_tick = stepper->time_base / 2.0;
    FrameHolder frame(av_frame_alloc());
    if (!frame) {
        *failed = true;
        return 0;
    }
    stepper->decoder_follows = false;
    if (!DecodeFrom(stepper, first - half_tick, 0.0, frame.get(), failed)) {
        return 0;
    }
    std::deque<SteppedPicture> earlier;
    size_t earlier_bytes = 0;
    bool have = true;
    for (;;) {
        bool ended = false;
        if (!have && !DecodeNext(stepper, frame.get(), &ended)) {
            if (!ended) {
                *failed = true;
                return 0;
            }
            break;
        }
        have = false;
        if (PictureTimeOf(stepper, frame.get()) >= first - half_tick) {
            // The run held is reached (or nothing comes before it).
            FrameThreadCall call;
            av_frame_unref(frame.get());
            break;
        }
        SteppedPicture picture = TakePicture(stepper, frame.get());
        if (!picture.frame) {
            *failed = true;
            return 0;
        }
        if (!earlier.empty() && picture.time <= earlier.back().time) {
            FrameThreadCall call;
            picture.frame.reset();
            continue;
        }
        earlier_bytes += picture.bytes;
        earlier.push_back(std::move(picture));
        // Of a long group the pictures nearest the run are kept.
        while (earlier_bytes > kStepCacheBytes / 2 && earlier.size() > 1) {
            FrameThreadCall call;
            earlier_bytes -= earlier.front().bytes;
            earlier.pop_front();
        }
    }
    const auto count = static_cast<int64_t>(earlier.size());
    stepper->bytes += earlier_bytes;
    while (!earlier.empty()) {
        stepper->pictures.push_front(std::move(earlier.back()));
        earlier.pop_back();
    }
    wanted += count;
    while (stepper->bytes > kStepCacheBytes && static_cast<int64_t>(stepper->pictures.size()) - 1 > wanted) {
        DropBack(stepper);
    }
    return count;
}

// The index of the held picture at `time`, or -1.
int64_t IndexOf(const FrameStepper *stepper, double time, double tolerance) {
    for (size_t i = 0; i < stepper->pictures.size(); ++i) {
        if (std::fabs(stepper->pictures[i].time - time) <= tolerance) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// Decodes the run from the key frame at or before `time` until the picture
// after it; the index of the picture at `time` (the last one at or before
// it, or the stream's first when `time` lies before it), or -1.
int64_t LoadAround(FrameStepper *stepper, double time, double tolerance, bool *failed) {
    Clear(stepper);
    FrameHolder frame(av_frame_alloc());
    if (!frame) {
        *failed = true;
        return -1;
    }
    if (!DecodeFrom(stepper, time, tolerance, frame.get(), failed)) {
        return -1;
    }
    int64_t at = -1;
    bool have = true;
    for (;;) {
        bool ended = false;
        if (!have && !DecodeNext(stepper, frame.get(), &ended)) {
            if (!ended) {
                *failed = true;
                return -1;
            }
            stepper->at_end = true;
            stepper->decoder_follows = false;
            break;
        }
        have = false;
        SteppedPicture picture = TakePicture(stepper, frame.get());
        if (!picture.frame) {
            *failed = true;
            return -1;
        }
        if (!stepper->pictures.empty() && picture.time <= stepper->pictures.back().time) {
            FrameThreadCall call;
            picture.frame.reset();
            continue;
        }
        const double picture_time = picture.time;
        stepper->bytes += picture.bytes;
        stepper->pictures.push_back(std::move(picture));
        stepper->decoder_follows = true;
        if (picture_time > time + tolerance) {
            break;
        }
        at = static_cast<int64_t>(stepper->pictures.size()) - 1;
        while (stepper->bytes > kStepCacheBytes && at > 0) {
            DropFront(stepper);
            --at;
        }
    }
    if (at < 0 && !stepper->pictures.empty()) {
        at = 0;  // `time` lies before the stream's first picture
    }
    return at;
}

// Shows a held picture as a seek would, and moves the clocks to it.
void ShowStepped(MediaCtx *media, SteppedPicture *picture) {
    AVFrame *frame = picture->frame.get();
    PresentPreviewPicture(media, frame);
    media->shown_picture_stamp = frame->best_effort_timestamp;
    const double speed = media->speed.load() > 0.0 ? media->speed.load() : 1.0;
    const double clock = picture->time / speed;
    media->published_video_clock = clock;
    media->published_audio_clock = clock;
    const double from_start = picture->time - media->start_time.load();
    media->step_resume_target = std::max<int64_t>(0, std::llround(from_start * 1000000.0));
}

}  // namespace

bool CanStepFrom(const MediaCtx *media) {
    return media != nullptr && media->stream && media->stream->format && media->stream->video_stream != nullptr &&
           media->shown_picture_stamp.load() != AV_NOPTS_VALUE;
}

ErrorCode StepFrames(MediaCtx *media, int32_t frames) {
    if (!CanStepFrom(media) || frames == 0) {
        return QV_ERROR(kKindInvalid);
    }
    if (!media->frame_stepper) {
        media->frame_stepper = OpenStepper(media);
        if (!media->frame_stepper) {
            return QV_ERROR(kKindSeekFailed);
        }
    }
    FrameStepper *stepper = media->frame_stepper.get();
    const double frame = media->frame_duration > 0.0 ? media->frame_duration : 0.04;
    const double tolerance = std::max(frame / 4.0, stepper->time_base);
    const double shown = static_cast<double>(media->shown_picture_stamp.load()) * stepper->time_base -
                         media->video_picture_delay;
    bool failed = false;
    int64_t at = IndexOf(stepper, shown, tolerance);
    if (at < 0) {
        at = LoadAround(stepper, shown, tolerance, &failed);
    }
    if (at < 0) {
        Clear(stepper);
        return QV_ERROR(kKindSeekFailed);
    }
    int64_t wanted = at + frames;
    while (!failed && wanted >= static_cast<int64_t>(stepper->pictures.size())) {
        if (!ExtendForward(stepper, &wanted, &failed)) {
            break;
        }
    }
    while (!failed && wanted < 0) {
        const int64_t came = ExtendBack(stepper, wanted, &failed);
        if (came == 0) {
            break;
        }
        wanted += came;
    }
    if (failed) {
        Clear(stepper);
        return QV_ERROR(kKindSeekFailed);
    }
    wanted = std::clamp<int64_t>(wanted, 0, static_cast<int64_t>(stepper->pictures.size()) - 1);
    ShowStepped(media, &stepper->pictures[static_cast<size_t>(wanted)]);
    return 0;
}

size_t SteppedPictureCount(const MediaCtx *media) {
    return media != nullptr && media->frame_stepper ? media->frame_stepper->pictures.size() : 0;
}

size_t SteppedPictureBytes(const MediaCtx *media) {
    return media != nullptr && media->frame_stepper ? media->frame_stepper->bytes : 0;
}
