// The picture of a snapshot handle at a time: fast (first picture after a
// key-frame seek) or exact (first picture at or after the time, continuing
// without a seek when the key-frame list allows), scaled to BGRA.

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "common/frame_thread_call.h"
#include "common/picture_time.h"
#include "mediasnapshot/snapshot_ctx.h"
#include "platform/clock.h"

namespace {

constexpr int32_t kNullHandle = SnapshotFailure(338, 17);          // 0xFEADFFEF
constexpr int32_t kNoVideo = SnapshotFailure(341, 17);             // 0xFEAAFFEF
constexpr int32_t kBeyondEnd = SnapshotFailure(343, 15);           // 0xFEA8FFF1
constexpr int32_t kNoDecoder = SnapshotFailure(437, 20);           // 0xFE4AFFEC
constexpr int32_t kDecoderOpen = SnapshotFailure(446, 7);          // 0xFE41FFF9
constexpr int32_t kRotationConverter = SnapshotFailure(475, 16);   // 0xFE24FFF0
constexpr int32_t kDecodedPicture = SnapshotFailure(482, 16);      // 0xFE1DFFF0
constexpr int32_t kDecodedPixels = SnapshotFailure(487, 16);       // 0xFE18FFF0
constexpr int32_t kRotatedPicture = SnapshotFailure(495, 16);      // 0xFE10FFF0
constexpr int32_t kRotatedPixels = SnapshotFailure(500, 16);       // 0xFE0BFFF0
constexpr int32_t kRotOutputPicture = SnapshotFailure(511, 16);    // 0xFE00FFF0
constexpr int32_t kRotOutputPixels = SnapshotFailure(517, 16);     // 0xFDFAFFF0
constexpr int32_t kRotOutputConverter = SnapshotFailure(527, 17);  // 0xFDF0FFEF
constexpr int32_t kOutputPicture = SnapshotFailure(542, 16);       // 0xFDE1FFF0
constexpr int32_t kOutputPixels = SnapshotFailure(548, 16);        // 0xFDDBFFF0
constexpr int32_t kOutputConverter = SnapshotFailure(558, 17);     // 0xFDD1FFEF
constexpr int32_t kSeekFailed = SnapshotFailure(627, 17);          // 0xFD8CFFEF
constexpr int32_t kScaleDecoded = SnapshotFailure(910, 21);        // 0xFC71FFEB
constexpr int32_t kScaleRotated = SnapshotFailure(919, 21);        // 0xFC68FFEB
constexpr int32_t kScaleOutput = SnapshotFailure(927, 21);         // 0xFC60FFEB
// Results of this implementation's own checks.
constexpr int32_t kBadArgument = SnapshotFailure(336, 22);         // 0xFEAFFFEA
constexpr int32_t kWorkMemory = SnapshotFailure(600, 16);          // 0xFDA7FFF0
constexpr int32_t kNoPicture = SnapshotFailure(640, 15);           // 0xFD7FFFF1

constexpr double kMaxKeyframeDistance = 20.0;
// Packets passed over after a seek in search of a key frame, at most: a
// stream that flags none is decoded from wherever the seek went.
constexpr int kMaxSkippedToKey = 600;

// Allocates a BGRA picture with rows packed (stride = width * 4).
int32_t AllocBgra(FrameHolder *holder, int width, int height, int32_t frameFailure, int32_t pixelFailure) {
    FrameHolder frame(av_frame_alloc());
    if (!frame) {
        return frameFailure;
    }
    frame->format = AV_PIX_FMT_BGRA;
    frame->width = width;
    frame->height = height;
    if (width <= 0 || height <= 0 || av_frame_get_buffer(frame.get(), 1) < 0 || frame->linesize[0] != width * 4) {
        return pixelFailure;
    }
    *holder = std::move(frame);
    return 1;
}

SwsContext *MakeConverter(int srcW, int srcH, int srcFormat, int dstW, int dstH) {
    return sws_getContext(srcW, srcH, static_cast<AVPixelFormat>(srcFormat), dstW, dstH, AV_PIX_FMT_BGRA,
                          SWS_BICUBIC, nullptr, nullptr, nullptr);
}

// The handle's decoder runs frame threads; its calls and the release of the
// pictures it gave go through these (common/frame_thread_call.h).
void FlushDecoder(AVCodecContext *dec) {
    FrameThreadCall call;
    avcodec_flush_buffers(dec);
}

int SendPacket(AVCodecContext *dec, const AVPacket *packet) {
    FrameThreadCall call;
    return avcodec_send_packet(dec, packet);
}

int ReceivePicture(AVCodecContext *dec, AVFrame *picture) {
    FrameThreadCall call;
    return avcodec_receive_frame(dec, picture);
}

void ReleasePicture(AVFrame *picture) {
    FrameThreadCall call;
    av_frame_unref(picture);
}

int32_t OpenDecoder(SnapshotCtx *ctx, const AVStream *stream) {
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        return kNoDecoder;
    }
    CodecContextHolder decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
        return kDecoderOpen;
    }
    decoder->thread_count = DecoderThreadShare(GetCpuCount(), OpenSnapshotHandles());
    decoder->thread_type = kDecoderThreadTypes;
    decoder->pkt_timebase = stream->time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return kDecoderOpen;
    }
    ctx->decoder = std::move(decoder);
    return 1;
}

void ReleaseOutput(SnapshotCtx *ctx) {
    ctx->output_picture.reset();
    ctx->output_converter.reset();
    ctx->output_width = 0;
    ctx->output_height = 0;
}

void NoteConverterSource(SnapshotCtx *ctx, const AVCodecContext *dec) {
    ctx->converter_src_width = dec->width;
    ctx->converter_src_height = dec->height;
    ctx->converter_src_format = dec->pix_fmt;
}

int32_t PrepareRotationPath(SnapshotCtx *ctx, int32_t width, int32_t height) {
    const AVCodecContext *dec = ctx->decoder.get();
    const bool quarterTurn = ctx->rotation == 90 || ctx->rotation == 270;
    const int rotatedW = quarterTurn ? dec->height : dec->width;
    const int rotatedH = quarterTurn ? dec->width : dec->height;
    if (!ctx->rotation_converter) {
        ctx->rotation_converter.reset(MakeConverter(dec->width, dec->height, dec->pix_fmt, dec->width, dec->height));
        if (!ctx->rotation_converter) {
            return kRotationConverter;
        }
        NoteConverterSource(ctx, dec);
    }
    int32_t rc = 1;
    if (!ctx->decoded_bgra &&
        (rc = AllocBgra(&ctx->decoded_bgra, dec->width, dec->height, kDecodedPicture, kDecodedPixels)) != 1) {
        return rc;
    }
    if (!ctx->rotated_bgra &&
        (rc = AllocBgra(&ctx->rotated_bgra, rotatedW, rotatedH, kRotatedPicture, kRotatedPixels)) != 1) {
        return rc;
    }
    if (!ctx->output_picture || !ctx->output_converter || width != ctx->output_width ||
        height != ctx->output_height) {
        ReleaseOutput(ctx);
        if ((rc = AllocBgra(&ctx->output_picture, width, height, kRotOutputPicture, kRotOutputPixels)) != 1) {
            return rc;
        }
        ctx->output_converter.reset(MakeConverter(ctx->rotated_bgra->width, ctx->rotated_bgra->height,
                                                  AV_PIX_FMT_BGRA, width, height));
        if (!ctx->output_converter) {
            return kRotOutputConverter;
        }
        ctx->output_width = width;
        ctx->output_height = height;
    }
    return 1;
}

int32_t PreparePlainPath(SnapshotCtx *ctx, int32_t width, int32_t height) {
    const AVCodecContext *dec = ctx->decoder.get();
    if (ctx->output_picture && ctx->output_converter && width == ctx->output_width &&
        height == ctx->output_height) {
        return 1;
    }
    ReleaseOutput(ctx);
    const int32_t rc = AllocBgra(&ctx->output_picture, width, height, kOutputPicture, kOutputPixels);
    if (rc != 1) {
        return rc;
    }
    ctx->output_converter.reset(MakeConverter(dec->width, dec->height, dec->pix_fmt, width, height));
    if (!ctx->output_converter) {
        return kOutputConverter;
    }
    NoteConverterSource(ctx, dec);
    ctx->output_width = width;
    ctx->output_height = height;
    return 1;
}

int Seek(SnapshotCtx *ctx, int64_t time, int flags) {
    ++ctx->seek_count;
    ArmSnapshotIo(&ctx->io);
    return av_seek_frame(ctx->format.get(), -1, time, flags);
}

// Scales the decoded picture through the prepared converters into the output
// picture. A picture whose geometry differs from what the converters were
// made for is refused instead of being read out of bounds.
int32_t ConvertPicture(SnapshotCtx *ctx, const AVFrame *picture) {
    const bool geometryMatches = picture->width == ctx->converter_src_width &&
                                 picture->height == ctx->converter_src_height &&
                                 picture->format == ctx->converter_src_format;
    AVFrame *out = ctx->output_picture.get();
    if (ctx->rotation > 0) {
        AVFrame *decoded = ctx->decoded_bgra.get();
        AVFrame *rotated = ctx->rotated_bgra.get();
        if (!geometryMatches || sws_scale(ctx->rotation_converter.get(), picture->data, picture->linesize, 0,
                                          picture->height, decoded->data, decoded->linesize) <= 0) {
            return kScaleDecoded;
        }
        RotateBgra(decoded->width, decoded->height, decoded->data[0], rotated->data[0], ctx->rotation);
        if (sws_scale(ctx->output_converter.get(), rotated->data, rotated->linesize, 0, rotated->height, out->data,
                      out->linesize) <= 0) {
            return kScaleRotated;
        }
        return 1;
    }
    if (!geometryMatches || sws_scale(ctx->output_converter.get(), picture->data, picture->linesize, 0,
                                      picture->height, out->data, out->linesize) <= 0) {
        return kScaleOutput;
    }
    return 1;
}

// Positions the input for a request at `requested` microseconds of media
// time (the media starts at `start` on the stream's timestamps): in fast
// mode a seek to the key frame at or after the time (else before it, and
// then `*backward` is set); otherwise no seek when decoding may go on from
// the last picture, else a seek to the key frame at or before the time. 1,
// or the seek failure.
int32_t PositionInput(SnapshotCtx *ctx, int64_t requested, int64_t start, double target, int32_t accurate,
                      bool mayContinue, bool *sought, bool *backward) {
    const int64_t seekTime = requested > INT64_MAX - start ? INT64_MAX : requested + start;
    AVCodecContext *dec = ctx->decoder.get();
    *sought = false;
    *backward = false;
    int seekResult = 0;
    if (accurate == 0) {
        FlushDecoder(dec);
        seekResult = Seek(ctx, seekTime, 0);
        if (seekResult < 0) {
            seekResult = Seek(ctx, seekTime, AVSEEK_FLAG_BACKWARD);
            *backward = true;
        }
        *sought = true;
    } else {
        const bool finished = ctx->reader_finished.load(std::memory_order_acquire) != 0;
        const bool noSeek = accurate > 0 && mayContinue &&
                            ContinueWithoutSeek(finished ? ctx->keyframes : nullptr, finished, target,
                                                ctx->last_picture_time);
        if (!noSeek) {
            FlushDecoder(dec);
            seekResult = Seek(ctx, seekTime, AVSEEK_FLAG_BACKWARD);
            *sought = true;
        }
    }
    if (*sought && seekResult < 0) {
        av_log(nullptr, AV_LOG_ERROR, "seek failed! time:%lld nMaxTime:%lld accurate:%d ret:%d",
               static_cast<long long>(requested), static_cast<long long>(ctx->nMaxTime), accurate, seekResult);
        return kSeekFailed;
    }
    return 1;
}

struct DecodeOutcome {
    bool found = false;        // the picture asked for is in the handle's last frame
    bool havePicture = false;  // some picture was decoded by this call (the last frame)
    bool haveTime = false;     // a picture time was computed (exact mode)
    double pictureTime = 0.0;  // seconds, the last one computed
    bool inputEnded = false;   // the end of the input was met
    bool haveFirst = false;    // a picture time was computed for the first picture of this call
    double firstTime = 0.0;    // seconds, that time
    // Some picture of this call carried a timestamp. Pictures without any
    // (those a decoder drained at the end of the input may give back) count
    // on from the last one that did, so without one their times mean nothing.
    bool stampedPicture = false;
    double latestSentTime = 0.0;  // seconds, the latest packet time sent by this call
};

// Reads and decodes from where the demuxer stands up to the picture asked
// for: the first one decoded (accurate 0 or below) or the first one at or
// after `target` seconds. Right after a seek (`afterSeek`) decoding starts at
// a key frame: demuxers that seek to any packet (MPEG-TS) or to amid a
// segment (HLS) would otherwise hand the decoder pictures whose references
// it never saw.
DecodeOutcome DecodeToPicture(SnapshotCtx *ctx, double target, int32_t accurate, bool afterSeek) {
    DecodeOutcome outcome;
    AVFormatContext *format = ctx->format.get();
    const AVStream *stream = format->streams[ctx->video_stream_index];
    AVCodecContext *dec = ctx->decoder.get();
    AVFrame *work = ctx->work_frame.get();
    AVFrame *last = ctx->last_frame.get();
    AVPacket *packet = ctx->work_packet.get();
    ReleasePicture(last);
    const double timeBase = av_q2d(stream->time_base);
    const double frameDuration = StreamFrameDuration(stream);
    double &pictureTime = outcome.pictureTime;
    bool &haveTime = outcome.haveTime;
    bool &havePicture = outcome.havePicture;
    bool &found = outcome.found;
    bool &inputEnded = outcome.inputEnded;
    bool draining = false;
    bool awaitingPicture = false;  // a packet was sent and has not yet given a picture
    int skippedToKey = 0;
    int sendResult = 0;
    bool haveSent = false;  // a packet with a timestamp was sent by this call
    // The first picture is wanted: each packet is drained out of the decoder
    // at once instead of waiting until its threads have filled up.
    const bool firstPicture = accurate <= 0;
    // Pictures shown well before the time are never the result; those no
    // other picture refers to need not be decoded.
    const double skipBefore = target - 2.0 * (frameDuration > 0.0 ? frameDuration : 0.04);
    for (;;) {
        const int received = ReceivePicture(dec, work);
        if (received == 0) {
            awaitingPicture = false;
            ReleasePicture(last);
            av_frame_move_ref(last, work);
            havePicture = true;
            if (accurate <= 0) {
                found = true;
                break;
            }
            // The picture's presentation time, not the decoding time of the
            // packet it came out with: with B-frames the two differ.
            pictureTime = PictureSeconds(last, timeBase, ctx->picture_delay, pictureTime + frameDuration);
            if (HasPictureTime(last)) {
                outcome.stampedPicture = true;
            }
            haveTime = true;
            if (!outcome.haveFirst) {
                outcome.haveFirst = true;
                outcome.firstTime = pictureTime;
            }
            ctx->last_picture_time = pictureTime;
            if (pictureTime >= target) {
                found = true;
                break;
            }
            continue;
        }
        if (received != AVERROR(EAGAIN)) {
            if (draining && firstPicture && !inputEnded) {
                // The packet gave no picture: read on with a fresh decoder state.
                av_log(nullptr, AV_LOG_DEBUG, "MediaSnapshot avcodec_decode_video2 ret:%d got_picture:%d\n",
                       sendResult, 0);
                awaitingPicture = false;
                FlushDecoder(dec);
                draining = false;
                continue;
            }
            if (received == AVERROR_EOF || draining) {
                break;  // the decoder has given everything up to the end of the input
            }
            av_log(nullptr, AV_LOG_DEBUG, "MediaSnapshot avcodec_decode_video2 ret:%d got_picture:%d\n", received, 0);
            continue;
        }
        if (awaitingPicture) {
            av_log(nullptr, AV_LOG_DEBUG, "MediaSnapshot avcodec_decode_video2 ret:%d got_picture:%d\n", sendResult, 0);
            awaitingPicture = false;
        }
        if (draining) {
            break;
        }
        ArmSnapshotIo(&ctx->io);
        if (av_read_frame(format, packet) < 0) {
            // End of the input: let the decoder give the pictures it still holds.
            SendPacket(dec, nullptr);
            draining = true;
            inputEnded = true;
            continue;
        }
        if (packet->stream_index != ctx->video_stream_index) {
            av_packet_unref(packet);
            continue;
        }
        if (afterSeek && (packet->flags & AV_PKT_FLAG_KEY) == 0 && skippedToKey < kMaxSkippedToKey) {
            ++skippedToKey;
            av_packet_unref(packet);
            continue;
        }
        afterSeek = false;
        if (!ctx->picture_delay_known && (packet->flags & AV_PKT_FLAG_KEY) != 0) {
            ctx->picture_delay = DecodeOrderPictureDelay(stream, packet, frameDuration);
            ctx->picture_delay_known = true;
        }
        if (!firstPicture) {
            const bool early = packet->pts != AV_NOPTS_VALUE && static_cast<double>(packet->pts) * timeBase < skipBefore;
            dec->skip_frame = early ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        }
        if (packet->pts != AV_NOPTS_VALUE || packet->dts != AV_NOPTS_VALUE) {
            const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const double sent = static_cast<double>(stamp) * timeBase;
            outcome.latestSentTime = haveSent ? std::max(outcome.latestSentTime, sent) : sent;
            haveSent = true;
        }
        sendResult = SendPacket(dec, packet);
        av_packet_unref(packet);
        if (sendResult < 0) {
            av_log(nullptr, AV_LOG_DEBUG, "MediaSnapshot avcodec_decode_video2 ret:%d got_picture:%d\n", sendResult, 0);
            continue;
        }
        awaitingPicture = true;
        if (firstPicture) {
            SendPacket(dec, nullptr);
            draining = true;
        }
    }
    dec->skip_frame = AVDISCARD_DEFAULT;
    return outcome;
}

// The fast picture when no key frame follows the time: from where a backward
// seek went, the last key frame at or before `target` seconds (by decoding
// time, as the seeks go). Demuxers that seek backward only to the start of a
// segment (HLS) would otherwise give an earlier key frame than a nearby time
// whose forward seek succeeded, and a strip would run backward.
DecodeOutcome DecodeLastKeyFrameBefore(SnapshotCtx *ctx, double target) {
    DecodeOutcome outcome;
    AVFormatContext *format = ctx->format.get();
    const AVStream *stream = format->streams[ctx->video_stream_index];
    AVCodecContext *dec = ctx->decoder.get();
    AVFrame *last = ctx->last_frame.get();
    AVPacket *packet = ctx->work_packet.get();
    ReleasePicture(last);
    const double timeBase = av_q2d(stream->time_base);
    PacketHolder kept(av_packet_alloc());
    if (!kept) {
        return outcome;
    }
    bool haveKept = false;
    for (;;) {
        ArmSnapshotIo(&ctx->io);
        if (av_read_frame(format, packet) < 0) {
            outcome.inputEnded = true;
            break;
        }
        if (packet->stream_index != ctx->video_stream_index) {
            av_packet_unref(packet);
            continue;
        }
        const int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        const bool after = stamp != AV_NOPTS_VALUE && static_cast<double>(stamp) * timeBase > target;
        if (after && haveKept) {
            // Decoding times rise: no later key frame lies at or before the time.
            av_packet_unref(packet);
            break;
        }
        if ((packet->flags & AV_PKT_FLAG_KEY) != 0) {
            av_packet_unref(kept.get());
            av_packet_move_ref(kept.get(), packet);
            haveKept = true;
            if (after) {
                break;  // the first key frame lies after the time: it is the picture
            }
            continue;
        }
        av_packet_unref(packet);
    }
    if (!haveKept) {
        return outcome;
    }
    if (!ctx->picture_delay_known) {
        ctx->picture_delay = DecodeOrderPictureDelay(stream, kept.get(), StreamFrameDuration(stream));
        ctx->picture_delay_known = true;
    }
    // The key frame alone, drained out of the decoder.
    FlushDecoder(dec);
    int result = SendPacket(dec, kept.get());
    if (result >= 0) {
        SendPacket(dec, nullptr);
        result = ReceivePicture(dec, last);
    }
    if (result == 0) {
        outcome.havePicture = true;
        outcome.found = true;
    } else {
        av_log(nullptr, AV_LOG_DEBUG, "MediaSnapshot avcodec_decode_video2 ret:%d got_picture:%d\n", result, 0);
    }
    FlushDecoder(dec);
    // The demuxer no longer stands where decoding could go on.
    outcome.inputEnded = true;
    return outcome;
}

// Where the media starts on the stream timestamps, in microseconds: the
// source's start time (MPEG-TS, HLS and cut broadcasts start late), 0 when it
// states none. The host's times count from there.
int64_t MediaStart(const AVFormatContext *format) {
    return format->start_time != AV_NOPTS_VALUE && format->start_time > 0 ? format->start_time : 0;
}

// The one picture of a cover-art stream, decoded once and kept: it is the
// picture at every time. 1, or the failure.
int32_t DecodeCoverPicture(SnapshotCtx *ctx, const AVStream *stream) {
    if (ctx->cover_picture) {
        return 1;
    }
    AVCodecContext *dec = ctx->decoder.get();
    FrameHolder picture(av_frame_alloc());
    PacketHolder packet(av_packet_alloc());
    if (!picture || !packet || av_packet_ref(packet.get(), &stream->attached_pic) < 0) {
        return kWorkMemory;
    }
    FlushDecoder(dec);
    if (SendPacket(dec, packet.get()) < 0 || SendPacket(dec, nullptr) < 0 || ReceivePicture(dec, picture.get()) < 0) {
        FlushDecoder(dec);
        return kNoPicture;
    }
    FlushDecoder(dec);
    ctx->cover_picture = std::move(picture);
    return 1;
}

// Decodes the picture at `requested` microseconds of media time (0 = the
// media's start, `start` on the stream's timestamps) into the handle's last
// frame. 1, or the failure.
int32_t DecodeAtTime(SnapshotCtx *ctx, int64_t requested, int64_t start, int32_t accurate) {
    const AVStream *stream = ctx->format->streams[ctx->video_stream_index];
    const int64_t seekTime = requested > INT64_MAX - start ? INT64_MAX : requested + start;
    const double target = static_cast<double>(seekTime) / 1000000.0;
    const bool mayContinue = ctx->can_continue != 0;
    ctx->can_continue = 0;
    bool sought = false;
    bool backward = false;
    int32_t positioned = PositionInput(ctx, requested, start, target, accurate, mayContinue, &sought, &backward);
    if (positioned != 1) {
        return positioned;
    }
    // The picture from where the input stands; in fast mode after a backward
    // seek, the last key frame at or before the time.
    auto decode = [&](bool afterSeek) {
        return accurate == 0 && backward ? DecodeLastKeyFrameBefore(ctx, target)
                                         : DecodeToPicture(ctx, target, accurate, afterSeek);
    };
    DecodeOutcome outcome = decode(sought);
    if (!sought && !outcome.havePicture) {
        // Decoding on from the last picture met the end without any picture
        // (the demuxer already stood at the end): start again from a key frame.
        positioned = PositionInput(ctx, requested, start, target, accurate, false, &sought, &backward);
        if (positioned != 1) {
            return positioned;
        }
        outcome = decode(sought);
    }
    // A seek that gave no picture (it landed after the last key frame), or,
    // in exact mode, whose first picture lies after the time (a demuxer that
    // goes on to the next key frame, or lands amid pictures that cannot be
    // decoded without the key frame before them): seek further back, twice as
    // far each time, until decoding starts at or before the time, or the
    // start of the media is reached.
    const double frame = StreamFrameDuration(stream);
    const double slack = (frame > 0.0 ? frame : 0.04) / 2.0;
    auto landedLate = [&] {
        return sought && (!outcome.havePicture ||
                          (accurate > 0 && outcome.haveFirst && outcome.firstTime > target + slack));
    };
    double back = 1.0;
    int64_t previousSeek = seekTime;
    while (landedLate() && previousSeek > start && !SnapshotIoGaveUp(&ctx->io)) {
        int64_t earlier = seekTime - static_cast<int64_t>(back * 1000000.0);
        if (earlier < start) {
            earlier = start;
        }
        if (Seek(ctx, earlier, AVSEEK_FLAG_BACKWARD) < 0) {
            // The picture found stays the result; where the demuxer stands is
            // no longer known.
            outcome.inputEnded = true;
            break;
        }
        FlushDecoder(ctx->decoder.get());
        backward = true;
        outcome = decode(true);
        previousSeek = earlier;
        back *= 2.0;
    }

    if (!outcome.found) {
        // The end is the last picture's time; when no picture of the call
        // carried one, the latest time of the packets it sent.
        const double last = outcome.stampedPicture ? outcome.pictureTime : outcome.latestSentTime;
        const double end = (outcome.haveTime ? last : 0.0) * 1000000.0 - static_cast<double>(start);
        ctx->nMaxTime = end > 0.0 ? static_cast<int64_t>(end) : 0;
        av_log(nullptr, AV_LOG_DEBUG, "MediaSnapshot nMaxTime:%lld \n", static_cast<long long>(ctx->nMaxTime));
        if (!outcome.havePicture) {
            return kNoPicture;
        }
    }
    // A decoder drained at the end of the input cannot decode on.
    ctx->can_continue = (accurate > 0 && outcome.found && !outcome.inputEnded) ? 1 : 0;
    return 1;
}

bool IsCoverArt(const AVStream *stream) {
    return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 && stream->attached_pic.size > 0;
}

}  // namespace

// The processors this process may run on (a process started under taskset
// gets fewer than the machine has), else all the machine's.
int32_t GetCpuCount() { return PlatformUsableProcessorCount(); }

int32_t DecoderThreadShare(int32_t processors, int32_t openHandles) {
    if (processors < 1) {
        return 1;
    }
    return openHandles > 1 ? std::max<int32_t>(1, processors / openHandles) : processors;
}

int32_t RotateBgra(int32_t width, int32_t height, const uint8_t *src, uint8_t *dst, int32_t rotation) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    if (rotation == 90 || rotation == -270) {
        for (size_t r = 0; r < w; ++r) {
            for (size_t c = 0; c < h; ++c) {
                std::memcpy(dst + (r * h + c) * 4, src + ((h - 1 - c) * w + r) * 4, 4);
            }
        }
    } else if (rotation == 180 || rotation == -180) {
        for (size_t r = 0; r < h; ++r) {
            for (size_t c = 0; c < w; ++c) {
                std::memcpy(dst + (r * w + c) * 4, src + ((h - 1 - r) * w + (w - 1 - c)) * 4, 4);
            }
        }
    } else if (rotation == 270 || rotation == -90) {
        for (size_t r = 0; r < w; ++r) {
            for (size_t c = 0; c < h; ++c) {
                std::memcpy(dst + (r * h + c) * 4, src + (c * w + (w - 1 - r)) * 4, 4);
            }
        }
    } else {
        std::memcpy(dst, src, w * h * 4);
    }
    return 1;
}

bool ContinueWithoutSeek(const KeyframeEntry *keyframes, bool readerFinished, double t, double last) {
    if (!(t > last) || keyframes == nullptr || !readerFinished) {
        return false;
    }
    double distance = 0.0;
    for (const KeyframeEntry *e = keyframes; e != nullptr; e = e->next) {
        const KeyframeEntry *s = e->next;
        if (s != nullptr && e->time <= t && t <= s->time) {
            distance = std::min(t - e->time, s->time - t);
            break;
        }
        if (s == nullptr && e->time <= t) {
            distance = t - e->time;
        }
    }
    if (distance > kMaxKeyframeDistance) {
        distance = kMaxKeyframeDistance;
    }
    return distance >= t - last;
}

int32_t MediaSnapshot(SnapshotCtx *ctx, uint64_t time, int32_t width, int32_t height, uint8_t *buffer,
                      int32_t accurate) {
    if (ctx == nullptr) {
        return kNullHandle;
    }
    if (ctx->video_stream_index < 0) {
        return kNoVideo;
    }
    AVFormatContext *format = ctx->format.get();
    const AVStream *stream = format->streams[ctx->video_stream_index];
    const bool cover = IsCoverArt(stream);
    if (!cover && ctx->nMaxTime > 0 && time > static_cast<uint64_t>(ctx->nMaxTime)) {
        return kBeyondEnd;
    }
    if (width <= 0 || height <= 0 || buffer == nullptr) {
        return kBadArgument;
    }
    // Times beyond the int64 range mean "as late as possible".
    int64_t requested = time > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(time);
    if (!cover && stream->duration > 0 && stream->duration != AV_NOPTS_VALUE) {
        const int64_t durationVideo = av_rescale_q(stream->duration, stream->time_base, AV_TIME_BASE_Q) / 1000 * 1000;
        av_log(nullptr, AV_LOG_DEBUG, "MediaSnapshot vst nDurationVideo:%lld \n", static_cast<long long>(durationVideo));
        if (requested >= durationVideo) {
            av_log(nullptr, AV_LOG_DEBUG, "MediaSnapshot time:%lld more than nDurationVideo:%lld \n",
                   static_cast<long long>(requested), static_cast<long long>(durationVideo));
            requested = durationVideo - 25000 > 0 ? durationVideo - 25000 : 0;
        }
    }

    if (!ctx->decoder) {
        const int32_t rc = OpenDecoder(ctx, stream);
        if (rc != 1) {
            return rc;
        }
    }
    AVCodecContext *dec = ctx->decoder.get();
    if (dec->pix_fmt < 0) {
        dec->pix_fmt = AV_PIX_FMT_YUV420P;
    }
    const int32_t prepared =
        ctx->rotation > 0 ? PrepareRotationPath(ctx, width, height) : PreparePlainPath(ctx, width, height);
    if (prepared != 1) {
        return prepared;
    }
    if (!ctx->work_frame) {
        ctx->work_frame.reset(av_frame_alloc());
    }
    if (!ctx->last_frame) {
        ctx->last_frame.reset(av_frame_alloc());
    }
    if (!ctx->work_packet) {
        ctx->work_packet.reset(av_packet_alloc());
    }
    if (!ctx->work_frame || !ctx->last_frame || !ctx->work_packet) {
        return kWorkMemory;
    }

    const AVFrame *result = nullptr;
    if (cover) {
        const int32_t decoded = DecodeCoverPicture(ctx, stream);
        if (decoded != 1) {
            return decoded;
        }
        result = ctx->cover_picture.get();
    } else {
        const int32_t found = DecodeAtTime(ctx, requested, MediaStart(format), accurate);
        if (found != 1) {
            return found;
        }
        result = ctx->last_frame.get();
    }

    const int32_t converted = ConvertPicture(ctx, result);
    if (converted != 1) {
        return converted;
    }
    const AVFrame *out = ctx->output_picture.get();
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    for (int32_t y = 0; y < height; ++y) {
        std::memcpy(buffer + static_cast<size_t>(y) * rowBytes, out->data[0] + static_cast<ptrdiff_t>(y) * out->linesize[0],
                    rowBytes);
    }
    return 1;
}

extern "C" QUORVEL_API int32_t kaToMediaSnapshotBGRA(SnapshotCtx *ctx, int32_t accurate, uint64_t time,
                                                      int32_t width, int32_t height, uint8_t *buffer) {
    return MediaSnapshot(ctx, time, width, height, buffer, accurate);
}
