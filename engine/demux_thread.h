// ReadPacketThread: the one reader of the source. Fills the audio, video and
// subtitle queues, holds back when they are full enough, carries out the
// seeks OnSeek leaves for it, stops the engine at the end of the input and
// reports network buffering.
#pragma once

#include <cstdint>

#include "core/media_ctx.h"

// Queue limits of the reader.
constexpr int32_t kQueueFullCount = 100;
constexpr int32_t kLocalAmpleCount = 10;
constexpr int32_t kQueueByteCap = 10485760;
// Bounds of the video queue that hold in every case, also while the audio
// queue runs short: by bytes, and by playing time (the time bound gives way to
// a larger network prebuffer threshold, the byte bound to nothing).
constexpr int64_t kVideoQueueByteCap = 67108864;
constexpr double kVideoQueueSecondsCap = 10.0;
// The subtitle queue of a chosen subtitle stream: beyond these the oldest
// packets go.
constexpr int32_t kSubtitleQueueCount = 256;
constexpr int64_t kSubtitleQueueByteCap = 1048576;

// Counts the hold-back decision looks at.
struct DemuxQueueLevels {
    int32_t media_kind = kMediaNone;
    int32_t audio_count = 0;
    int32_t video_count = 0;
    int64_t queued_bytes = 0;            // audio and video queues together
    int64_t video_bytes = 0;
    double video_seconds = 0.0;          // playing time of the queued video
    int32_t prebuffer_threshold = 0;
    bool network_source = false;
};

enum class DemuxHold {
    kRead,                 // read the next packet
    kWait,                 // queues full enough: sleep
    kWaitEndBuffering,     // full: sleep, and buffering is over
};

// Whether the reader holds back before its next read.
DemuxHold DecideDemuxHold(const DemuxQueueLevels &levels);

// The audio stream whose packets go to the audio queue: the requested one
// when it names an audio stream of the source, else the one that is open.
int32_t RoutedAudioStream(const AVFormatContext *format, int32_t requested, int32_t open);

// Marks a blocking demultiplexer call for the interrupt callback's time-out.
void BeginBlocking(MediaCtx *media);
void EndBlocking(MediaCtx *media);

// av_read_frame on the source, as a blocking call.
int ReadPacketBlocking(MediaCtx *media, AVPacket *packet);

// Decodes one video packet into the picture under the decode mutex; true
// when a picture came out.
bool DecodeVideoPacket(MediaCtx *media, const AVPacket *packet, AVFrame *picture);

// At the end of the input: takes the next picture the video decoder still
// holds back (a threaded decoder delays several); true when one came out.
// The decoder takes packets again only after a flush.
bool DrainVideoPicture(MediaCtx *media, AVFrame *picture);

// Decides, on the first video key frame a seek reads, whether the source's
// pictures are stamped behind their place (decode-order timing).
void NoteVideoPictureDelay(MediaCtx *media, const AVPacket *packet);

// A seek may land between key pictures (an MPEG-TS seek goes to any packet):
// the decoder then skips ahead to the next key picture, past the target.
// When the picture (the first after a seek) is later than the target
// (seconds of the source's clock) by more than a frame, seeks again further
// back (1 s, then twice as far each time, at most to the start of the
// media), flushes the video decoder and returns true; false when the picture
// stands.
struct SeekBackOff {
    double distance = 1.0;   // seconds; 0 once the start of the media was tried
};
bool SeekBackWhenLate(MediaCtx *media, const AVFrame *picture, double target, SeekBackOff *back_off);
// The same back-off when the input ended before any picture came out: a
// source that seeks by its timestamps may land after the key frame that the
// rest of the media needs. False once the start of the media was tried.
bool SeekFurtherBack(MediaCtx *media, double target, SeekBackOff *back_off);

// Thread body (read_tid). Sets the read-ended flag and writes the trace
// "ReadPacketThread End\n" as its last act. Returns 0.
int ReadPacketThread(MediaCtx *media);
