// Opening a source: the path tests, the two-attempt probe, stream choice, the
// video facts and decoder, the audio decoder with its converter to the device
// format, and the interrupt guard of every blocking demultiplexer call.
#pragma once

#include <string>

#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "engine/media_ctx.h"

// Probe sizes of the format context, bytes.
constexpr int32_t kProbeSizeNetwork = 1024;
constexpr int32_t kProbeSizeLocal = 51200;
constexpr int32_t kProbeSizeFull = 5000000;

// Frame rate when the stream states none, and the highest one used.
constexpr double kDefaultFrameRate = 25.0;
constexpr double kMaxFrameRate = 120.0;

// Pre-buffer threshold (video packets) of a source without video.
constexpr int32_t kAudioOnlyPrebufferThreshold = 10;

// Opens a new source on an idle or stopped engine: clears the last error and
// the abort request, releases and resets the previous source, then opens the
// path. Kind 2 while playing or paused, or for a null or empty path.
ErrorCode EngineOpen(const char *path, MediaCtx *media);

// Opens, probes and analyses the path (null: the stored path again), chooses
// the first audio and video streams, opens their decoders. Runs on the
// calling thread; status code 7 may be sent from inside.
ErrorCode OnOpenFile(MediaCtx *media, const char *path);

// Interrupt callback of the format context (opaque: the MediaCtx). 1 aborts
// the blocking call: on an abort request, or once a blocking call has run
// longer than the blocking time-out (then the last error becomes kind 27 and
// the abort request 2).
int InterruptCallback(void *opaque);

// Opens the decoder of the requested audio stream (audio stream index) and its
// converter to 44100 Hz, signed 16-bit, stereo. Called at open and again by the
// audio decode step after the host chose another audio stream.
ErrorCode OpenAudioDecoder(MediaCtx *media);

// The converter's input layout for decoded audio of the channel count: the
// audio's own layout when it names as many channels, else FFmpeg's default
// layout for the count (unspecified for a count without one).
AVChannelLayout ConverterInputLayout(const AVChannelLayout &given, int channels);

// The channel mask of that layout; 0 when it is unspecified.
uint64_t ConverterLayoutMask(const AVChannelLayout &given, int channels);

// (Re)builds the engine's converter from the decoder format (its layout,
// channel count, sample format and rate) to the device format, reusing the
// existing converter object. A layout the resampler cannot fold to stereo
// gets the first two channels as left and right. On failure the converter is
// released and a kind-1 code returned.
ErrorCode BuildAudioConverter(MediaCtx *media, const AVChannelLayout &layout, int channels, int sample_format,
                              int sample_rate);

// A BGRA picture of the size with rows of exactly width * 4 bytes; null when
// the frame or its pixels were not obtained. The output picture of frame
// mode 1000 is one of these.
FrameHolder AllocateBgraPicture(int width, int height);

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

// Frame rate of a video stream: average rate, else real base rate (each only
// with numerator and denominator above 0), else 25; capped at 120.
double ChooseFrameRate(AVRational average, AVRational real_base);

// Pre-buffer threshold (video packets) of a network source: pre-buffer
// seconds times the frame rate, counted at no more than 30 frames per second.
int32_t PrebufferThreshold(double prebuffer_seconds, double frame_rate);

// Display aspect from the coded size and the sample aspect ratio, reduced
// with 1048576 as the largest numerator and denominator; 0.0 when the ratio's
// numerator is 0 or the size is empty.
double SampleAspectDisplayAspect(int width, int height, AVRational sample_aspect);

// Rotation of a video stream in degrees: its "rotate" tag read as a decimal
// integer, else the display matrix turned into clockwise degrees (0..359),
// else 0.
int32_t StreamRotation(const AVStream *stream);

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

// Threads of the player's video decoder: one per processor, at most 16 (one
// in ThreadSanitizer builds, see common/frame_thread_call.h).
int VideoDecoderThreadCount();
