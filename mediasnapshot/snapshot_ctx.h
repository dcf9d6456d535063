// The media snapshot handle: one open file with its own demultiplexer, video
// decoder, converters, pictures and key-frame reader thread. Shares nothing
// with the players.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/av_holders.h"
#include "quorvel.h"

// Media snapshot results: 1 for success, else -((site << 16) | kind).
constexpr int32_t SnapshotFailure(int32_t site, int32_t kind) { return -((site << 16) | kind); }

// Interrupt state of one format context of a handle: its blocking opens,
// reads and seeks give up when the handle is being closed, or when one of them
// has waited longer than the handle's bound since it was armed.
struct SnapshotIo {
    const std::atomic<int32_t> *cancel = nullptr;  // the handle's close request
    std::atomic<double> armed_at{0.0};              // monotonic seconds; 0 = not armed
};

// Arms the bound for the blocking call that follows.
void ArmSnapshotIo(SnapshotIo *io);
// True when the handle is being closed or the last armed wait ran out: trying
// again would only wait once more.
bool SnapshotIoGaveUp(const SnapshotIo *io);
// Interrupt callback of the media library for a SnapshotIo.
int SnapshotInterrupt(void *opaque);
// Seconds a blocking open, read or seek of a snapshot handle may wait (60, as
// the player's network opens); tests may lower it.
double SnapshotIoTimeout();
void SetSnapshotIoTimeout(double seconds);

// One key frame of the video stream, in file order.
struct KeyframeEntry {
    double time = 0.0;  // seconds on the stream's own timestamp scale
    KeyframeEntry *next = nullptr;
};

// The audio and video facts of the file, as the records carry them without
// their reserved leading word.
struct SnapshotAudioFacts {
    char szCodecName[128] = {};
    int32_t nChannels = 0;
    int32_t nSampleRate = 0;
    int32_t nBitRate = 0;
};

struct SnapshotVideoFacts {
    char szCodecName[128] = {};
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    int32_t nBitRate = 0;
    double dFrameRate = 0.0;
    double dDisplayAspect = 0.0;
    int32_t nRotation = 0;
};

struct SnapshotCtx {
    FormatInputHolder format;         // the file as probed at open; read and seeked by the picture calls
    SnapshotAudioFacts audio;         // fixed at open
    SnapshotVideoFacts video;         // fixed at open
    int64_t duration = 0;             // microseconds, as probed at open
    int32_t output_width = 0;         // size the output picture and converter were made for
    int32_t output_height = 0;
    int32_t video_stream_index = -1;  // first video stream, -1 when none
    FrameHolder output_picture;       // BGRA at the requested size
    SwsHolder output_converter;       // into the output picture
    int32_t rotation = 0;             // degrees, from the first video stream
    SwsHolder rotation_converter;     // decoded format to BGRA at the decoded size
    FrameHolder decoded_bgra;         // BGRA at the decoded size (rotation only)
    FrameHolder rotated_bgra;         // BGRA turned by the rotation (rotation only)
    int64_t nMaxTime = 0;             // microseconds; end learned by reaching it, 0 = unknown
    KeyframeEntry *keyframes = nullptr;  // head of the KeyframeList
    double last_picture_time = 0.0;   // seconds, last picture decoded in exact mode
    std::thread reader;               // the KeyframeReaderThread
    std::atomic<int32_t> reader_finished{0};  // release-store when the reader ends: the list is final
    char source_path[1024] = {};
    std::atomic<int32_t> close_requested{0};
    SnapshotIo io;                    // of `format`
    SnapshotIo reader_io;             // of the reader thread's own format context

    // Decoding state of the picture calls.
    CodecContextHolder decoder;       // first video stream's decoder, opened on first use
    FrameHolder work_frame;           // picture being received from the decoder
    FrameHolder last_frame;           // picture most recently decoded by the current call
    FrameHolder cover_picture;        // the decoded picture of a cover-art stream
    PacketHolder work_packet;
    // 1 when the previous call was an exact one that stopped at its picture:
    // only then does the demuxer stand just after the last picture time.
    int32_t can_continue = 0;
    int32_t seek_count = 0;           // seeks made by the picture calls
    // Seconds by which the pictures' presentation stamps run behind their
    // place in the media: in a stream timed in decoding order only (its key
    // frames carry no presentation time, as in AVI) the decoder's reorder
    // delay, else 0. Decided on the first key frame sent to the decoder.
    bool picture_delay_known = false;
    double picture_delay = 0.0;
    // Geometry the converters from the decoder were made for.
    int32_t converter_src_width = 0;
    int32_t converter_src_height = 0;
    int32_t converter_src_format = -1;
    std::atomic<int32_t> keyframe_count{0};  // entries listed so far (progress of the reader)
};

// The process-wide lock of the media snapshot interface: held only around
// what the handles really share, the start of the image codecs. Never while
// opening, probing, reading or decoding, so one handle never waits for
// another's source.
std::mutex &SnapshotLock();

// Probing (media_probe.cpp). The format contexts made carry `io` as their
// interrupt callback (it must outlive them); null means none.
AVFormatContext *GetMediaInfo(const char *path, int64_t *duration, SnapshotAudioFacts *audio,
                              SnapshotVideoFacts *video, SnapshotIo *io = nullptr);
void DetectMediaTypeWithAttr(const char *path, int64_t *duration, SnapshotIo *io = nullptr);
int64_t NowMilliseconds();
// Rotation of a video stream: the "rotate" tag when present, else the display
// matrix. False when the stream carries neither; *text gets the decimal text.
bool StreamRotation(const AVStream *stream, int32_t *rotation, char *text, size_t textSize);
// One frame's duration in seconds, for pictures and packets without timestamps.
double StreamFrameDuration(const AVStream *stream);
// Seconds of a decoding timestamp, else of a presentation timestamp, else the
// previous time plus one step (the key-frame list's times).
inline double TimestampSeconds(int64_t dts, int64_t pts, double timeBase, double previous, double step) {
    if (dts != AV_NOPTS_VALUE) {
        return static_cast<double>(dts) * timeBase;
    }
    return pts != AV_NOPTS_VALUE ? static_cast<double>(pts) * timeBase : previous + step;
}

// The handle (snapshot_handle.cpp).
void KeyframeReaderThread(SnapshotCtx *ctx);
// Asks the reader thread to stop and waits for it.
void StopKeyframeReader(SnapshotCtx *ctx);

// Pictures (frame_at_time.cpp).
int32_t MediaSnapshot(SnapshotCtx *ctx, uint64_t time, int32_t width, int32_t height, uint8_t *buffer,
                      int32_t accurate);
int32_t RotateBgra(int32_t width, int32_t height, const uint8_t *src, uint8_t *dst, int32_t rotation);
int32_t GetCpuCount();
// Snapshot handles open in the process at this moment.
int32_t OpenSnapshotHandles();
// Threads for a handle's decoder: an equal share of the processors among the
// handles open, at least one. The decoders of handles used side by side then
// fill the processors without crowding them, and a decoder with few threads
// decodes few pictures beyond the one asked for.
int32_t DecoderThreadShare(int32_t processors, int32_t openHandles);
// Decides, in exact mode, whether decoding can go on from the last picture
// without a seek: the distance of `t` to its nearest key frame (capped at
// 20 s) is at least the step from `last`.
bool ContinueWithoutSeek(const KeyframeEntry *keyframes, bool readerFinished, double t, double last);

// Saving (image_save.cpp).
void StartImageCodecs();
int32_t FindImageEncoder(const char16_t *mimeType, uint8_t clsid[16]);
int32_t SaveBgraImage(int32_t width, int32_t height, uint8_t *pixels, const char16_t *path);
// MIME type of the encoder for a path's extension; null when none.
const char16_t *EncoderMimeTypeForPath(const char16_t *path);
