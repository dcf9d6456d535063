// Opening a source: the path tests, the URL options of an RTSP path, the
// two-attempt probe with its stream choice, RTSP over UDP with its fall-back
// to TCP, seekability, the start time, and the interrupt guard of every
// blocking demultiplexer call.
#pragma once

#include <string>

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "core/media_ctx.h"

// Probe sizes of the format context, bytes.
constexpr int32_t kProbeSizeNetwork = 1024;
constexpr int32_t kProbeSizeLocal = 51200;
constexpr int32_t kProbeSizeFull = 5000000;

// Interrupt callback of the format context (opaque: the MediaCtx). 1 aborts
// the blocking call: on an abort request, or once a blocking call has run
// longer than the blocking time-out (then the last error becomes kind 27 and
// the abort request 2).
int InterruptCallback(void *opaque);

// 1 when the path's extension (from its last dot) begins with one of the
// audio extensions (".wav", ".mp3", ...), ignoring case; else 0.
int32_t IsAudioFileName(const char *path);

// 0 when the first n characters of a and b are equal ignoring case; non-zero
// when they differ, when either is missing or shorter than n (two empty
// strings compare equal).
int32_t PrefixCompareNoCase(const char *a, const char *b, int32_t n);

// 1 when the text before the path's first ':' begins with "http", "rtmp" or
// "rtsp" (four characters compared, ignoring case).
int32_t IsNetworkPath(const char *path);

// Splits the URL options of an RTSP path ("rtsp://host/path?rtsp_transport=tcp")
// that go to FFmpeg's RTSP demultiplexer from the rest. Only rtsp_transport,
// timeout, stimeout (taken as timeout), max_delay, buffer_size and user_agent
// are taken, each with a value free of control characters; `url` gets the
// path without them (every other query part stays, in order), `options` (when
// not null) gets each as FFmpeg's option name and value. Other paths are
// copied unchanged. Returns the number of options taken.
int SplitDemuxerOptions(const char *path, std::string *url, AVDictionary **options);

// Whether an opened network source is live: an RTSP stream that announces no
// duration.
bool IsLiveSource(bool network_source, const AVFormatContext *format);

// The source's start time in seconds: the container's first timestamp when
// it is above 0, else 0 (a source starting at 0, or slightly before it as
// audio with encoder priming does, keeps its own times).
double SourceStartTime(const AVFormatContext *format);

// Whether the source can be positioned: not when the demultiplexer marks it
// unseekable (a live playlist or stream); playlist demultiplexers (HLS, DASH)
// fetch their segments through I/O contexts of their own and seek whatever
// the playlist's context says; sources without an I/O context of ours (RTSP)
// are positioned by their demultiplexer; anything else when its I/O context
// can seek.
bool SourceCanSeek(const AVFormatContext *format);

// Takes the path (null: the stored path again), opens, probes and analyses
// it and chooses the first audio and video streams: the first half of
// OnOpenFile, before the decoders. Sets the network, live, start time and
// opened size facts.
ErrorCode OpenSource(MediaCtx *media, const char *path);
