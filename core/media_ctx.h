// The state of one media engine: MediaCtx and the per-source StreamState.
//
// A plain data header at the bottom of the layers, shared by all above it.
// Members are grouped by concern. Flags and clocks that several threads touch
// are atomics (relaxed loads and stores unless a flag publishes data); host
// settings are stored by the player calls without a lock and picked up by the
// threads on their next use. Library objects live in RAII holders, so every
// release tolerates members that were never allocated.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/av_holders.h"
#include "quorvel.h"

#include <SoundTouch.h>

extern "C" {
#include <libavcodec/packet.h>
}

struct AudioLoader;
struct ExternalTrack;
struct FrameStepper;
struct SubtitleRenderer;

// Frees a SubtitleRenderer (subtitle/subtitle_renderer.cpp).
struct SubtitleRendererDeleter {
    void operator()(SubtitleRenderer *renderer) const;
};

// One converted picture, as handed to the frame callback and kept for the
// render thread.
struct PictureRecord {
    int32_t width = 0;
    int32_t height = 0;
    int32_t angle = 0;          // rotation the renderer still applies, degrees clockwise
    int32_t hflip = 0;          // mirrors the renderer still applies
    int32_t vflip = 0;
    int32_t pitch = 0;          // bytes per row of the first plane
    int32_t format = 0;         // 1000 BGRA, 1003 packed planar 4:2:0
    uint8_t *data = nullptr;
    int32_t size = 0;           // bytes at data
    int64_t pts = 0;            // microseconds (mode 1000), 0 (mode 1003)
};

// Engine status (MediaState values).
constexpr int32_t kStatusIdle = QUORVEL_STATE_IDLE;
constexpr int32_t kStatusPlaying = QUORVEL_STATE_PLAYING;
constexpr int32_t kStatusPaused = QUORVEL_STATE_PAUSED;
constexpr int32_t kStatusStopped = QUORVEL_STATE_STOPPED;

// Media kind set by a successful open.
constexpr int32_t kMediaNone = 0;
constexpr int32_t kMediaAudioVideo = 1;
constexpr int32_t kMediaAudioOnly = 2;
constexpr int32_t kMediaVideoOnly = 3;

// Frame modes.
constexpr int32_t kFrameModeUnset = -1;
constexpr int32_t kFrameModeBgra = 1000;
constexpr int32_t kFrameModeYuv = 1003;

// A BGRA picture record of width x height pixels over bytes of the caller's
// (4 a pixel, rows packed): what a host's picture looks like to the drawing
// of subtitles.
inline PictureRecord BgraPictureOver(uint8_t *pixels, int32_t width, int32_t height) {
    PictureRecord picture;
    picture.width = width;
    picture.height = height;
    picture.pitch = width * 4;
    picture.format = kFrameModeBgra;
    picture.data = pixels;
    picture.size = width * height * 4;
    return picture;
}

// Abort request values.
constexpr int32_t kAbortNone = 0;
constexpr int32_t kAbortHostStop = 1;
constexpr int32_t kAbortTimedOut = 2;

constexpr int32_t kAudioBufferBytes = 288000;       // StreamState audio buffer
constexpr int32_t kAudioConvertBytes = 576000;      // converter output buffer
constexpr int32_t kLeftoverBytes = 192001;          // device leftover store
constexpr int32_t kSilenceBytes = 192000;           // silence buffer
constexpr size_t kPathBytes = 2048;                 // stored paths
constexpr size_t kOpenPathLimit = 1024;             // paths are copied through this buffer

using StatusCallback = QuorvelStatusCallback;
// Push-mode receiver of decoded audio chunks; returns 0 when accepted.
using AudioSinkCallback = int32_t (*)(const uint8_t *pcm, int32_t length, void *user);
// Receives every converted picture; the record is valid during the call only.
using FrameCallback = int32_t (*)(const PictureRecord *picture, void *user);

// The single-entry picture queue between the decode thread and the pacing
// thread. It carries no picture data: it only meters the flow of pictures.
struct PictureSlot {
    int32_t count = 0;            // 0 free, 1 filled; guarded by mutex
    int32_t write_index = 0;
    // The next picture, waiting in QueuePicture for the slot; guarded by mutex.
    bool next_waiting = false;
    double next_clock = 0.0;      // its presentation time, seconds on the playback scale
    bool drop_next = false;       // the pacing thread has it discarded instead of shown
    std::mutex mutex;
    std::condition_variable condition;
};

// The last published heard clock (core/heard_clock.h); guarded by mutex.
struct HeardClockSample {
    std::mutex mutex;
    bool valid = false;
    double clock = 0.0;           // heard clock at wall, playback scale
    double wall = 0.0;            // wall clock seconds of the sample
    double run_limit = 0.0;       // seconds the clock may run on from the sample
    bool await_chunk = false;     // after a reset: nothing is published before a new chunk
};

// The packet FIFO between the demux thread and one decoder
// (core/packet_queue.h has its calls).
struct PacketQueueEntry {
    AVPacket *packet = nullptr;   // owned (av_packet_alloc); the marker's copy owns no data
    PacketQueueEntry *next = nullptr;
};

struct PacketQueue {
    PacketQueueEntry *first = nullptr;
    PacketQueueEntry *last = nullptr;
    // Read without the lock by the demux thread's thresholds.
    std::atomic<int32_t> count{0};
    std::atomic<int64_t> size{0};        // bytes of the queued packets
    std::atomic<int64_t> duration{0};    // their stated durations, stream time base
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<int32_t> initialised{0};
};

struct StreamState {
    // --- source ---
    FormatInputHolder format;                  // the open source; null while none is open
    AVStream *audio_stream = nullptr;          // activated streams (owned by format)
    AVStream *video_stream = nullptr;

    // --- packet queues (demux thread -> decoders) ---
    PacketQueue audio_queue;
    PacketQueue video_queue;
    PacketQueue subtitle_queue;

    // --- audio decode step ---
    uint8_t audio_buffer[kAudioBufferBytes] = {};
    int32_t audio_buffer_size = 0;
    int32_t audio_buffer_index = 0;
    PacketHolder audio_packet;                 // packet being decoded
    bool audio_packet_pending = false;         // audio_packet holds data not yet sent to the decoder

    // --- picture slot ---
    PictureSlot picture_slot;

    // --- worker threads (joined only after their ended flag is seen) ---
    std::thread read_tid;
    std::thread video_tid;
    std::thread refresh_tid;

    // --- clocks, seconds on the playback scale ---
    std::atomic<double> audio_clock{0.0};
    std::atomic<double> video_clock{0.0};

    // --- seek request (OnSeek -> demux thread) ---
    std::atomic<int32_t> seek_request{0};
    std::atomic<int32_t> seek_flags{0};
    std::atomic<double> seek_target{0.0};
    std::atomic<int32_t> seeking{0};
    std::atomic<int32_t> video_decoder_idle{0};
};

struct MediaCtx {
    std::unique_ptr<StreamState> stream;

    // --- decoders ---
    CodecContextHolder video_decoder;
    CodecContextHolder audio_decoder;

    // --- packet queue flush marker (data "FLUSH", size 0) ---
    PacketHolder flush_packet;

    // --- source facts (set by the open) ---
    char path[kPathBytes] = {};
    std::atomic<int32_t> media_kind{kMediaNone};     // cleared by each host open
    std::atomic<double> duration{0.0};               // seconds; <= 0 unknown; cleared by each host open
    // Seconds of the source's own clock at the start of the media (0 when it
    // starts at 0 or before). The clocks run on the source's timestamps; the
    // times the host gives and gets are taken from this start.
    std::atomic<double> start_time{0.0};
    // Bytes of a local file when it was opened (-1: unknown, or a network
    // source): a file that is shorter at the end of its reads was cut short.
    std::atomic<int64_t> opened_size{-1};
    int64_t video_stream_duration = 0;               // whole seconds; 0 unknown
    int32_t width = 0;
    int32_t height = 0;
    int32_t rotation = 0;                            // "rotate" of the video stream, degrees
    std::atomic<int32_t> video_stream_index{-1};
    double frame_rate = 0.0;                         // capped at 120
    double frame_duration = 0.0;
    // Seconds the video pictures' presentation stamps run behind their place
    // in a source timed in decoding order only (common/picture_time.h), else
    // 0; decided on the first key frame a seek decodes. Only the thread that
    // seeks (the host while stopped, else the demux thread) touches them.
    double video_picture_delay = 0.0;
    bool video_picture_delay_known = false;
    int32_t video_bit_rate = 0;
    double display_aspect = 0.0;
    std::atomic<int32_t> audio_stream_index{-1};     // requested audio stream
    std::atomic<double> audio_frame_duration{0.0};   // measured by the audio side, read by the demux thread
    std::atomic<double> published_audio_clock{0.0};
    int32_t audio_channels = 0;
    int32_t audio_sample_rate = 0;
    int32_t audio_bit_rate = 0;
    std::atomic<int32_t> open_audio_stream{-1};      // stream whose audio decoder is open

    // --- run state ---
    std::atomic<int32_t> status{kStatusIdle};
    std::thread decode_audio_tid;                    // audio pump, push mode only

    // --- host callbacks and outputs ---
    std::atomic<StatusCallback> status_callback{nullptr};
    std::atomic<void *> status_user{nullptr};
    std::atomic<AudioSinkCallback> audio_sink{nullptr};
    std::atomic<FrameCallback> frame_callback{nullptr};
    std::atomic<void *> callback_user{nullptr};
    std::atomic<int32_t> device_mode{0};             // 1: the audio device pulls audio
    std::atomic<int32_t> frame_mode{kFrameModeUnset};

    // --- audio decoding and conversion (audio/) ---
    FrameHolder audio_frame;
    std::atomic<int32_t> chunk_length{0};
    double previous_audio_clock = 0.0;
    SwrHolder audio_converter;
    AvBufferHolder<uint8_t> audio_convert_buffer;    // kAudioConvertBytes
    int32_t audio_convert_size = 0;
    int32_t source_channels = 0;
    uint64_t source_layout = 0;                      // channel mask of the converter's input; 0: unspecified
    int32_t source_sample_rate = 0;
    int32_t source_sample_format = -1;
    std::atomic<int32_t> audio_decoding_enabled{0};
    AvBufferHolder<uint8_t> silence_buffer;          // kSilenceBytes
    std::atomic<double> speed{1.0};
    std::atomic<int32_t> speed_changed{0};
    std::unique_ptr<soundtouch::SoundTouch> tempo_processor;
    std::unique_ptr<float[]> tempo_samples;          // float exchange buffer of the tempo processor
    std::atomic<double> volume{1.0};
    std::atomic<int64_t> audio_delay{0};             // microseconds
    // Playback clock at the end of the audio produced so far, and the media
    // seconds of input the tempo processor still holds (audio thread).
    std::atomic<double> produced_audio_clock{0.0};
    std::atomic<double> tempo_held_seconds{0.0};
    int64_t tempo_fed_frames = 0;                    // since the tempo processor was made
    int64_t tempo_received_frames = 0;
    HeardClockSample heard_clock;
    double pacing_wall_time = 0.0;                   // push-mode pacing
    double pacing_target = 0.0;

    // --- device leftover store (audio device callback) ---
    AvBufferHolder<uint8_t> leftover_buffer;         // kLeftoverBytes
    std::atomic<int32_t> leftover_length{0};

    // --- pictures (video/) ---
    AvBufferHolder<uint8_t> picture_buffer;          // packed 4:2:0, size + 1 bytes
    int32_t picture_buffer_size = 0;
    FrameHolder output_picture;                      // BGRA, frame mode 1000
    std::atomic<double> published_video_clock{0.0};
    std::atomic<int32_t> released_picture_count{0};
    std::atomic<int32_t> dropped_picture_count{0};   // late pictures discarded by the pacing
    std::atomic<double> handover_seconds{0.0};       // smoothed time from slot release to a shown picture
    // Smoothed time from a picture's hand-over to its present in the window,
    // and when the last one was handed over (monotonic seconds).
    std::atomic<double> present_seconds{0.0};
    std::atomic<double> handed_over_at{0.0};
    int32_t consecutive_drops = 0;                   // pacing thread only
    double pacing_audio_clock_seen = 0.0;            // pacing thread only: the audio clock last seen
    double pacing_audio_clock_since = 0.0;           // and since when (monotonic seconds)
    SwsHolder scaler;                                // cached, both modes
    FrameHolder conversion_picture;                  // planar 4:2:0, mode 1003
    FrameHolder kept_picture;                        // last conversion picture
    FrameHolder preview_frame;                       // decodes of the seek paths
    // The best-effort timestamp of the picture a seek while stopped showed:
    // the run that plays on decodes it again from its key frame and does not
    // show it twice. AV_NOPTS_VALUE when none is waiting.
    std::atomic<int64_t> seek_shown_picture{AV_NOPTS_VALUE};
    // The picture a running seek showed last, as decoded: the video decode
    // thread shows it, not its own older one, when it shows the last picture
    // again while paused. Guarded by presentation_mutex; the flag says that
    // one is waiting.
    FrameHolder seek_picture;
    std::atomic<int32_t> seek_picture_waiting{0};
    // The best-effort timestamp of the picture last handed on (to the host or
    // the window); AV_NOPTS_VALUE before the first one of a source.
    std::atomic<int64_t> shown_picture_stamp{AV_NOPTS_VALUE};
    // Stepping picture by picture: the stepper's own reader, decoder and
    // pictures (engine/frame_step, host calls only), and the media time in
    // microseconds the next play starts from after steps (-1: none).
    std::shared_ptr<FrameStepper> frame_stepper;
    std::atomic<int64_t> step_resume_target{-1};
    uintptr_t identity = 0;                          // this context's own address
    std::atomic<int32_t> first_picture_reported{0};  // never cleared

    // --- start, pause and late-start alignment ---
    std::atomic<double> pause_time{0.0};             // wall clock at pause; paused duration at resume
    std::atomic<int32_t> resumed{0};
    std::atomic<int32_t> clock_rebase{0};
    std::atomic<double> first_audio_timestamp{0.0};
    std::atomic<double> first_video_clock{0.0};
    std::atomic<int32_t> audio_waited_for_video{0};
    std::atomic<int32_t> late_start_audio_armed{1};
    std::atomic<int32_t> late_start_video_armed{1};
    std::atomic<int32_t> first_audio_reported{0};    // never cleared

    // --- network source and buffering ---
    std::atomic<int32_t> network_source{0};
    // An RTSP source without a duration: a camera or encoder sending the
    // present. It cannot seek, keeps its queues short, and a pause drops
    // what arrives meanwhile.
    std::atomic<int32_t> live_source{0};
    // RTSP over UDP first: until this wall-clock time (seconds; 0: not
    // waiting) the analysis may wait for its first packets, then
    // InterruptCallback gives up on UDP and sets the flag below; the open
    // goes on over TCP, and so do later opens of the same path.
    std::atomic<double> udp_wait_until{0.0};
    std::atomic<int32_t> udp_wait_expired{0};
    std::atomic<int32_t> rtsp_over_tcp{0};
    std::atomic<int32_t> end_of_input{0};
    double prebuffer_seconds = 0.5;
    std::atomic<int32_t> buffering{0};
    std::atomic<int32_t> prebuffer_threshold{0};     // video packets
    // Monotonic seconds (av_gettime_relative) at which the demux thread last
    // read a video packet of a live source, queued or dropped while it waits
    // for a key frame: a source that still sends is not stalled, however
    // empty the video queue.
    std::atomic<double> live_video_read_at{0.0};

    // --- errors, blocking source calls, abort ---
    std::atomic<ErrorCode> last_error{0};
    double blocking_timeout = 60.0;                  // seconds; tests may lower it
    std::atomic<int32_t> blocking_operation{0};
    std::atomic<double> blocking_start{0.0};
    std::atomic<int32_t> abort_request{kAbortNone};
    // Quorvel_Stop / Quorvel_Close calls waiting for another call of the
    // player (an open, a play's re-open) to let go of the call lock: while
    // above 0, InterruptCallback ends every blocking source call, so the
    // waiting call is not held up by a source that does not answer.
    std::atomic<int32_t> host_stops_waiting{0};

    // --- locks ---
    std::mutex decode_mutex;                         // every use of the video decoder
    std::mutex control_mutex;                        // EngineStop
    std::mutex audio_decode_mutex;                   // one audio decode step against the stop's decoder flush
    std::mutex subtitle_param_mutex;                 // subtitle path, kind, memory, stream index and style
    // The filter graph and the picture conversion state: the decode thread's
    // deliveries, the seek previews and the graph rebuilds take turns.
    std::mutex presentation_mutex;

    // --- worker ended flags (release on set, acquire on read) ---
    std::atomic<int32_t> read_ended{0};
    std::atomic<int32_t> video_decode_ended{0};
    std::atomic<int32_t> audio_pump_ended{0};
    std::atomic<int32_t> pacing_ended{0};

    // --- orientation, filter graph and picture adjustment (video/) ---
    std::atomic<int32_t> rebuild_filter{0};
    std::atomic<int32_t> refresh_picture{0};
    std::atomic<int32_t> user_angle{0};
    std::atomic<int32_t> hflip{0};
    std::atomic<int32_t> vflip{0};
    std::atomic<int32_t> brightness{0};
    std::atomic<int32_t> contrast{0};
    std::atomic<int32_t> saturation{0};
    std::atomic<int32_t> orientation_in_graph{0};
    FilterGraphHolder filter_graph;
    AVFilterContext *filter_source = nullptr;        // owned by filter_graph
    AVFilterContext *filter_sink = nullptr;
    FrameHolder filtered_picture;
    std::unique_ptr<char[]> filter_description;      // awaiting BuildVideoFilterGraph; null = none

    // --- subtitles (subtitle/) ---
    std::atomic<int32_t> subtitle_stream_index{-1};
    char subtitle_path[260] = {};
    std::atomic<int32_t> subtitle_kind{0};
    AvBufferHolder<uint8_t> subtitle_memory;
    int32_t subtitle_memory_size = 0;
    SubtitleStyleInfo subtitle_style = {};
    int32_t subtitle_style_given = 0;                // the host set the style since the last reset
    // Drawing of the active subtitle (host switch), the count of changes of
    // the subtitle state above (raised after each change, under
    // subtitle_param_mutex) and what draws it; the renderer is made with the
    // engine and lives as long.
    std::atomic<int32_t> subtitle_render{0};
    std::atomic<uint32_t> subtitle_revision{0};
    std::unique_ptr<SubtitleRenderer, SubtitleRendererDeleter> subtitle_renderer;
    // The UTF-8 copy of a legacy-encoded file that this engine wrote and
    // still uses ("" = none); the engine's number and the count of its
    // conversions, which name its copies.
    std::string subtitle_copy;
    uint64_t subtitle_copy_engine = 0;
    uint64_t subtitle_copy_count = 0;

    // --- external audio track (audio/) ---
    std::atomic<int32_t> audio_path_changed{0};
    char audio_path[kPathBytes] = {};
    AudioLoader *audio_loader = nullptr;             // the attached track's loader (its worker's)
    ExternalTrack *external_track = nullptr;         // the track's worker and state
    std::mutex audio_loader_mutex;                   // the path, the loader pointer and the track state
};
