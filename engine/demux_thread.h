// ReadPacketThread: the one reader of the source. Fills the audio, video and
// subtitle queues, holds back when they are full enough, carries out the
// seeks OnSeek leaves for it, stops the engine at the end of the input and
// reports network buffering.
#pragma once

#include <cstdint>

#include "engine/media_ctx.h"

// Queue limits of the reader.
constexpr int32_t kQueueFullCount = 100;
constexpr int32_t kLocalAmpleCount = 10;
constexpr int32_t kQueueByteCap = 10485760;

// Counts the hold-back decision looks at.
struct DemuxQueueLevels {
    int32_t media_kind = kMediaNone;
    int32_t audio_count = 0;
    int32_t video_count = 0;
    int64_t queued_bytes = 0;            // audio and video queues together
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

// True on the demux thread itself.
bool OnDemuxThread();

// Thread body (read_tid). Sets the read-ended flag and writes the trace
// "ReadPacketThread End\n" as its last act. Returns 0.
int ReadPacketThread(MediaCtx *media);
