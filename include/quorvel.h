/*
 * quorvel.h: the public interface of the quorvel media player engine.
 *
 * One shared library (libquorvel.so.0) that a host application loads into its
 * own process. It offers two independent sets of calls:
 *
 *   - Player calls (Quorvel_*): a player plays one local file or network stream
 *     (http, rtmp, rtsp) into one window of the host, with sound on the default
 *     audio device, or hands each picture to the host as a BGRA buffer.
 *   - Media snapshot calls (kaToMediaSnapshot*): media properties and pictures
 *     at given times (thumbnails), without any player.
 *
 * Conventions
 *   - Player calls return an ErrorCode: 0 is success; a failure is
 *     (line << 16) | kind, where the low 16 bits are one of QUORVEL_KIND_* and the
 *     high half identifies the failing check (stable within one build, not
 *     meant to be interpreted). Compare (code & 0xFFFF) with the kinds.
 *   - Every player call checks its handle first and returns a kind-2 code for a
 *     null handle, except where a call's documentation says otherwise.
 *   - Times crossing the interface are int64 microseconds. Player positions and
 *     durations are on the host's time scale: media time divided by the speed.
 *     Media time counts from the start of the media, whatever timestamps the
 *     source carries: an MPEG-TS or HLS source whose clock starts at 1.4 s
 *     reads 0 at its first moment (seek targets, play time, duration, picture
 *     times).
 *   - Records handed to callbacks are valid only during the call; copy what you
 *     keep. Callbacks run on the thread on which their event happens (an
 *     engine worker thread, an SDL display or audio thread, or the host's own
 *     thread inside a call, as each callback type says).
 *   - Text is UTF-8, null-terminated, unless stated otherwise.
 *   - The window handle is an X11 Window id (the value SDL_CreateWindowFrom
 *     takes on X11), carried in a pointer-sized integer.
 *   - A process may hold several live players at once, each drawing into its
 *     own host window with an audio device of its own; they play
 *     independently of each other.
 *
 * Threading: the host calls a player from one thread at a time. Different
 * players may be called from different threads at once: every player call,
 * Quorvel_Create included, may run concurrently with any call on another
 * player (the calls serialise what all players share - SDL's subsystems,
 * windows, event queue and audio devices - among themselves). A player's
 * window events (dropped files) go to that player only. Quorvel_GetFileInfo
 * touches no player and may run on any thread; so may
 * Quorvel_SetTraceCallback, whose sink is process-wide. Different media snapshot
 * handles may be used from different threads at once; one snapshot handle is
 * used by one thread at a time.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QUORVEL_BUILDING_LIBRARY)
#    define QUORVEL_API __declspec(dllexport)
#  else
#    define QUORVEL_API __declspec(dllimport)
#  endif
#else
#  define QUORVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Basic types                                                               */
/* ------------------------------------------------------------------------ */

/** Result of the player calls: 0 = success, else (line << 16) | kind. */
typedef uint32_t ErrorCode;

/** Result kinds: the low 16 bits of a failing ErrorCode. */
enum {
    QUORVEL_KIND_NO_MEMORY = 1,     /**< memory or a library object was not obtained */
    QUORVEL_KIND_INVALID = 2,       /**< invalid argument, or not allowed in the current state */
    QUORVEL_KIND_BAD_SOURCE = 3,    /**< the source cannot be used */
    QUORVEL_KIND_NOT_A_FILE = 4,    /**< the path names a directory, named pipe, device or
                                         socket, not a regular file; it was not opened */
    QUORVEL_KIND_SEEK_FAILED = 5,   /**< a seek failed */
    QUORVEL_KIND_NO_DECODER = 18,   /**< no decoder exists for the stream's codec */
    QUORVEL_KIND_DECODER_OPEN = 19, /**< opening the decoder failed */
    QUORVEL_KIND_TIMEOUT = 27,      /**< a blocking source operation exceeded its time-out
                                         (only ever reported with status code 6) */
    QUORVEL_KIND_NETWORK = 28,      /**< a network source ended before its announced size
                                         or duration: the connection was cut or reset
                                         (only ever reported with status code 6) */
    QUORVEL_KIND_READ = 29          /**< reading a local file failed (an I/O error such as
                                         a failing disk), or the file was cut short while
                                         it played (only ever reported with status code 6) */
};

/** Kind of an ErrorCode. */
#define QUORVEL_ERROR_KIND(code) ((uint32_t)(code) & 0xFFFFu)

/** Engine status, as Quorvel_GetStatus returns it. */
typedef enum MediaState {
    QUORVEL_STATE_IDLE = 0,    /**< created, reset or opened; nothing running */
    QUORVEL_STATE_PLAYING = 1, /**< playing */
    QUORVEL_STATE_PAUSED = 2,  /**< paused */
    QUORVEL_STATE_STOPPED = 3  /**< stopped (by the host or at the end of the input) */
} MediaState;

/** First argument of the status callback. */
typedef enum StatusCode {
    QUORVEL_STATUS_FIRST_PICTURE = 1,   /**< first picture delivered (once per player); data null */
    QUORVEL_STATUS_FIRST_AUDIO = 2,     /**< first audio chunk produced (once per player); data null */
    QUORVEL_STATUS_BUFFERING = 4,       /**< network source starts buffering; data null */
    QUORVEL_STATUS_BUFFERED = 5,        /**< network source finished buffering, or showed its
                                             picture after a seek; data null */
    QUORVEL_STATUS_STOPPED = 6,         /**< engine stopped; data: const int32_t * holding 0 or
                                             the ErrorCode that ended the run */
    QUORVEL_STATUS_VIDEO_CONFIG = 7,    /**< video decoder configuration bytes known (during
                                             Quorvel_OpenFile); data: const VideoConfigInfo * */
    QUORVEL_STATUS_VIDEO_PACKET = 8     /**< a compressed video packet is about to be decoded;
                                             data: const VideoPacketInfo * */
} StatusCode;

/** The player handle; opaque to the host. */
typedef struct PlayerCtx PlayerCtx;

/** The media snapshot handle; opaque to the host. */
typedef struct SnapshotCtx SnapshotCtx;

/** Host window: an X11 Window id. */
typedef uintptr_t QuorvelWindow;

/* ------------------------------------------------------------------------ */
/* Records crossing the interface (fixed layouts, little-endian)             */
/* ------------------------------------------------------------------------ */

/** One audio stream of a source (528 bytes). */
typedef struct AudioTrackInfo {
    int32_t nStreamIndex;      /**< index of the stream in the source */
    char szCodecName[128];     /**< decoder name; empty when there is none */
    int32_t nChannels;         /**< channel count */
    int32_t nSampleRate;       /**< samples per second */
    int32_t nBitRate;          /**< bits per second, 0 when unknown */
    char szLanguage[128];      /**< "language" tag; empty when absent or "und" */
    char szTitle[256];         /**< "title" tag; empty when absent */
} AudioTrackInfo;

/** One video stream of a source (552 bytes). */
typedef struct VideoTrackInfo {
    int32_t nStreamIndex;      /**< index of the stream in the source */
    char szCodecName[128];     /**< decoder name; empty when there is none */
    int32_t nWidth;            /**< coded width in pixels */
    int32_t nHeight;           /**< coded height in pixels */
    int32_t nBitRate;          /**< bits per second, 0 when unknown */
    double dFrameRate;         /**< average frame rate, else the real base frame rate */
    double dDisplayAspect;     /**< sample-aspect corrected width/height; 0.0 when the
                                    stream states no sample aspect ratio */
    int32_t nReserved;         /**< 0 */
    char szLanguage[128];      /**< "language" tag; empty when absent or "und" */
    char szTitle[260];         /**< "title" tag; empty when absent */
} VideoTrackInfo;

/** One subtitle stream of a source (452 bytes). */
typedef struct SubtitleTrackInfo {
    int32_t nStreamIndex;      /**< index of the stream in the source */
    char szCodecName[64];      /**< decoder name; empty when there is none */
    char szLanguage[128];      /**< "language" tag; empty when absent or "und" */
    char szTitle[256];         /**< "title" tag; empty when absent */
} SubtitleTrackInfo;

/** One chapter of a source (272 bytes). */
typedef struct ChapterInfo {
    int64_t start;             /**< first moment, microseconds on the host's time scale */
    int64_t end;               /**< end, microseconds on the host's time scale; not before start */
    char title[256];           /**< "title" tag, UTF-8, cut on a character boundary; empty when absent */
} ChapterInfo;

/** Subtitle style (308 bytes, no padding). Only the groups whose enable field
 *  is set in the engine's own copy are taken from the host's record. */
typedef struct SubtitleStyleInfo {
    char szFontFamily[256];    /**< font family, UTF-8 */
    int32_t bFontFamily;       /**< enable field of the font family */
    int32_t nFontSize;         /**< font size */
    int32_t bFontSize;         /**< enable field of the font size */
    uint32_t nFontColor;       /**< text colour */
    int32_t bFontColor;        /**< enable field of the text colour */
    int32_t nOutline;          /**< outline width */
    int32_t bOutline;          /**< enable field of outline width and colour */
    uint32_t nOutlineColor;    /**< outline colour */
    int32_t nShadow;           /**< shadow depth */
    int32_t bShadow;           /**< enable field of shadow depth and colour */
    uint32_t nShadowColor;     /**< shadow colour */
    int32_t bMarginV;          /**< enable field of the vertical margin */
    int32_t nMarginV;          /**< vertical margin */
} SubtitleStyleInfo;

/** Data of status code 7: the video decoder's configuration bytes. */
typedef struct VideoConfigInfo {
    int32_t nSize;             /**< number of bytes */
    const uint8_t *pData;      /**< the bytes; valid during the callback only */
} VideoConfigInfo;

/** Data of status code 8: one compressed video packet before decoding. */
typedef struct VideoPacketInfo {
    int32_t nSize;             /**< packet size in bytes */
    const uint8_t *pData;      /**< packet bytes; valid during the callback only */
    int64_t nPts;              /**< presentation time in microseconds, or INT64_MIN when none */
    int64_t nDts;              /**< decoding time in microseconds, or INT64_MIN when none */
    int32_t bKeyFrame;         /**< 1 for a key frame, else 0 */
} VideoPacketInfo;

/** First audio stream of a file, as the media snapshot interface reports it (144 bytes). */
typedef struct MediaAudioInfo {
    int32_t nReserved;         /**< never written: keeps what the host put there */
    char szCodecName[128];     /**< short decoder name; empty when unknown or no audio */
    int32_t nChannels;         /**< number of channels */
    int32_t nSampleRate;       /**< samples per second */
    int32_t nBitRate;          /**< bits per second; 0 when unknown */
} MediaAudioInfo;

/** First video stream of a file, as the media snapshot interface reports it
 *  (164 bytes of fields, 168 with the trailing padding). */
typedef struct MediaVideoInfo {
    int32_t nReserved;         /**< never written: keeps what the host put there */
    char szCodecName[128];     /**< short decoder name */
    int32_t nWidth;            /**< displayed width: coded height when rotated by 90 or 270 */
    int32_t nHeight;           /**< displayed height, swapped the same way */
    int32_t nBitRate;          /**< bits per second; 0 when unknown */
    double dFrameRate;         /**< frames per second */
    double dDisplayAspect;     /**< displayed width / displayed height after rotation;
                                    0.0 when no sample aspect ratio is known */
    int32_t nRotation;         /**< clockwise degrees the picture is to be turned: the stream's
                                    "rotate" tag as a decimal number, else its display matrix
                                    as 0..359; 0 when absent */
} MediaVideoInfo;

/* ------------------------------------------------------------------------ */
/* Host callbacks                                                            */
/* ------------------------------------------------------------------------ */

/** Status callback: code (StatusCode), data as the code says, user value.
 *  Runs on an engine worker thread, or on the host's thread inside
 *  Quorvel_OpenFile (code 7), Quorvel_Stop / Quorvel_Close (code 6) and a
 *  seek while stopped. */
typedef void (*QuorvelStatusCallback)(int32_t code, void *data, void *user);

/** Picture callback: width, height, pitch (bytes per row of the first plane),
 *  pixels (valid during the call only), presentation time, user value.
 *  Registered before the source was opened, every picture is BGRA (B, G, R, A
 *  per pixel, pitch width x 4) with its time in microseconds on the host's
 *  time scale (0 at the start of the media). Registered
 *  later, the pictures are packed 4:2:0 with pitch width and time 0: the Y
 *  plane (height rows of width bytes), then the U and the V plane, each of
 *  (height + 1) / 2 rows of (width + 1) / 2 bytes, without padding.
 *  Runs on the video decode thread, on the demultiplexing thread for the
 *  preview of a seek while playing, or on the host's thread for the picture
 *  of a seek while stopped. */
typedef void (*QuorvelDataCallback)(int32_t width, int32_t height, int32_t pitch,
                                    const uint8_t *pixels, int64_t pts, void *user);

/** Audio dispatch callback: the PCM just sent to the device (44100 Hz, signed
 *  16-bit, 2 channels interleaved), its length in bytes, and the value 2.
 *  Runs on the SDL audio thread. */
typedef void (*QuorvelAudioDispatchCallback)(const uint8_t *pcm, int32_t length, int32_t channels);

/** Spectrum callback: 512 values of the left channel's spectrum of the chunk
 *  just played, and the count 512. Runs on the SDL audio thread. */
typedef void (*QuorvelSpectrumCallback)(const float *values, int32_t count);

/** Drop-file callback: one dropped file name (valid during the call), the
 *  user value, and 1 for the last name of one drop (else 0). Runs on the
 *  player's event-loop thread. */
typedef void (*QuorvelDropFileCallback)(const char *path, void *user, int32_t last);

/** Trace sink: receives every trace text the library writes (the player
 *  calls' and display threads' traces). May be called from any thread. */
typedef void (*QuorvelTraceSink)(const char *text, void *user);

/* ------------------------------------------------------------------------ */
/* Traces                                                                    */
/* ------------------------------------------------------------------------ */

/** Sets the process-wide trace sink; null drops every trace (the default). */
QUORVEL_API void Quorvel_SetTraceCallback(QuorvelTraceSink sink, void *user);

/* ------------------------------------------------------------------------ */
/* Player handle                                                             */
/* ------------------------------------------------------------------------ */

/** Creates a player for the host window. Returns null when the value is not
 *  a window (or no X display is reachable), or when the engine or SDL cannot
 *  be set up; nothing is left allocated then. Writes a warning trace when
 *  another player already lives (several players are supported). The
 *  process's SIGINT and SIGTERM dispositions stay the host's: SDL's own
 *  handlers are installed only when the host sets SDL's
 *  SDL_HINT_NO_SIGNAL_HANDLERS hint to "0" itself. */
QUORVEL_API PlayerCtx *Quorvel_Create(QuorvelWindow window);

/** Closes the player: stops playback, ends every thread the player started,
 *  releases everything. Kind 2 for a null handle, else 0. The handle is
 *  invalid afterwards. Status code 6 may be sent from inside this call. */
QUORVEL_API ErrorCode Quorvel_Close(PlayerCtx *player);

/* ------------------------------------------------------------------------ */
/* Playback control                                                          */
/* ------------------------------------------------------------------------ */

/** Opens a local file or a network source (a scheme beginning with "http",
 *  "rtmp" or "rtsp"). Refused (kind 2) while playing or paused, for a null or
 *  empty path, a path without ".", or a path of 1024 bytes or more. Kind 4
 *  when a local path names a directory, named pipe, device or socket: only
 *  regular files are opened, so no call waits for a pipe's writer (also when
 *  a stopped player opens its path again). Kind 3 when the source cannot be
 *  opened or analysed; 18/19 when its decoder is missing or does not open.
 *  With video, the player draws into the host window; with audio, a device
 *  of the player's own is opened on the default output (when the system
 *  gives none, audio is decoded at playback speed and discarded).
 *  RTSP: these query options of the URL go to FFmpeg and not to the server
 *  ("rtsp://cam/live?rtsp_transport=tcp"): rtsp_transport (udp, tcp,
 *  udp_multicast, http, https), timeout (socket time-out in microseconds;
 *  stimeout is taken as its older name), max_delay (microseconds of reordering
 *  delay), buffer_size (socket buffer bytes) and user_agent; a value with a
 *  control character is not taken. Every other query part, also one named
 *  like another FFmpeg option (rtsp_flags, probesize, ...), stays in the URL
 *  sent to the server and sets nothing. Without rtsp_transport, RTP is asked
 *  for over UDP first, and over TCP when no UDP packet arrives within 5
 *  seconds. An RTSP source without a duration is live: it keeps about 0.3 s
 *  queued, a pause drops what arrives meanwhile (the resume shows the
 *  present, from its next key frame on), status code 4 comes only once no
 *  video has arrived for half a second (and code 5 once it comes again), a
 *  stop closes it (the next play opens it again), and its run ends by itself
 *  with status code 6 carrying kind 28 when the server goes, or kind 27 when
 *  it sends nothing for the blocking time-out (60 s). */
QUORVEL_API ErrorCode Quorvel_OpenFile(PlayerCtx *player, const char *path);

/** Starts playback, resumes a paused player, or re-opens and restarts a
 *  stopped one. Returns the engine's result. With video, the first call also
 *  starts the player's two display threads (drawing and window events); they
 *  live until Quorvel_Close. */
QUORVEL_API ErrorCode Quorvel_Play(PlayerCtx *player);

/** Pauses a playing player; kind 2 when it is not playing. */
QUORVEL_API ErrorCode Quorvel_Pause(PlayerCtx *player);

/** Stops playback and joins the engine's worker threads. Status code 6 is
 *  sent from inside the call. */
QUORVEL_API ErrorCode Quorvel_Stop(PlayerCtx *player);

/** Seeks to a position in microseconds on the host's time scale (media time
 *  divided by the speed). While playing the seek is carried out by the
 *  engine shortly after the call returns and the picture at the position is
 *  shown; while stopped it is carried out at once and presents one picture
 *  (the key picture at or before the position). Refused with kind 2 when the
 *  duration is unknown, the position lies outside it, or the source cannot
 *  seek (a live stream, or an input that cannot be positioned); files,
 *  HLS and DASH playlists and recorded RTSP sources seek. */
QUORVEL_API ErrorCode Quorvel_Seek(PlayerCtx *player, int64_t position);

/** Shows the picture `frames` pictures after (positive) or before (negative)
 *  the one shown, exactly, while paused, or while stopped with a picture
 *  shown. The play time becomes that picture's time, the data callback
 *  receives it and a snapshot takes it; the sound stays silent, and the next
 *  Quorvel_Play plays on from that picture with its sound. At the first or
 *  the last picture it stays there and returns 0. Steps back decode from the
 *  key picture before and keep the decoded pictures of that group (at most
 *  256 MB), so that further steps back show at once. Refused with kind 2
 *  while playing, for a live source, with nothing open or no picture shown,
 *  and for 0 frames; kind 5 when the source cannot be read or decoded there.
 *  Returns once the picture is shown. */
QUORVEL_API ErrorCode Quorvel_StepFrame(PlayerCtx *player, int32_t frames);

/** Asks for the paused picture to be delivered again (with current settings). */
QUORVEL_API ErrorCode Quorvel_Refresh(PlayerCtx *player);

/** 0 once the player has drawn its first picture, else kind 2; changes
 *  nothing (the player follows the window's size by itself). */
QUORVEL_API ErrorCode Quorvel_Resize(PlayerCtx *player);

/* ------------------------------------------------------------------------ */
/* Settings and callbacks (stored as given; the engine picks them up)        */
/* ------------------------------------------------------------------------ */

/** Registers the picture callback. Registered before Quorvel_OpenFile it makes
 *  the player hand BGRA pictures to the host instead of drawing them. */
QUORVEL_API ErrorCode Quorvel_SetDataCallBack(PlayerCtx *player, QuorvelDataCallback callback, void *user);
/** Registers the status callback; 0 also when the player has no engine. */
QUORVEL_API ErrorCode Quorvel_SetStatusCallback(PlayerCtx *player, QuorvelStatusCallback callback, void *user);
/** Registers the audio dispatch callback. */
QUORVEL_API ErrorCode Quorvel_SetAudioDispatchCallback(PlayerCtx *player, QuorvelAudioDispatchCallback callback);
/** Registers the spectrum callback. */
QUORVEL_API ErrorCode Quorvel_SetAudioDispatchFFTCallback(PlayerCtx *player, QuorvelSpectrumCallback callback);
/** Registers the drop-file callback. */
QUORVEL_API ErrorCode Quorvel_SetDropFileCallback(PlayerCtx *player, QuorvelDropFileCallback callback, void *user);
/** Chooses the audio stream by its index in the source (see the track calls). */
QUORVEL_API ErrorCode Quorvel_SetAudioStreamIndex(PlayerCtx *player, int32_t index);
/** Chooses the video stream by its index in the source. */
QUORVEL_API ErrorCode Quorvel_SetVideoStreamIndex(PlayerCtx *player, int32_t index);
/** Chooses a subtitle stream of the source (negative = none). Drops an
 *  attached subtitle file (its UTF-8 copy is removed) or in-memory text and
 *  clears the style record (no style group is taken afterwards until a file
 *  is attached). With an open
 *  source, the chosen stream's packets are collected while playing; the video
 *  filters are rebuilt. Returns 0 also when the player has no engine. */
QUORVEL_API ErrorCode Quorvel_SetSubtitleStreamIndex(PlayerCtx *player, int32_t index);
/** Playback speed factor (1.0 = normal); the pitch moves with the speed.
 *  Kind 2 for a factor of 0 or below. */
QUORVEL_API ErrorCode Quorvel_SetSpeed(PlayerCtx *player, double speed);
/** Volume factor (1.0 = unchanged; samples saturate). */
QUORVEL_API ErrorCode Quorvel_SetVolTimes(PlayerCtx *player, double factor);
/** Channel selection: 0 both, 1 the left channel on both outputs, 2 the right;
 *  any other value plays both as they are. */
QUORVEL_API ErrorCode Quorvel_SetAudioChannel(PlayerCtx *player, int32_t channel);
/** Audio delay against the picture, in microseconds. */
QUORVEL_API ErrorCode Quorvel_SetAudioDelayTime(PlayerCtx *player, int64_t delay);
/** What the window shows while a source without video plays:
 *  0 nothing (the default), 1 the media's cover picture (its attached
 *  picture) when it has one, else the spectrum bars, 2 always the spectrum
 *  bars. The cover is drawn like a video picture (fitted with its aspect,
 *  turned and mirrored by the angle and flip settings, taken by the
 *  snapshot); the bars follow the sound as it is heard, stand still while
 *  paused and go black when stopped. Sources with video are not affected.
 *  May be called before or after the open; takes effect at once. Kind 2 for
 *  another mode. */
QUORVEL_API ErrorCode Quorvel_SetAudioVisual(PlayerCtx *player, int32_t mode);
/** Replaces the media's sound by an audio file; null or empty goes back to
 *  the media's own sound. A file that cannot be opened keeps the media's sound.
 *  Kind 2 (nothing stored) for a path of 2048 bytes or more; kind 2 for a
 *  null engine; kind 4 (nothing stored) when a local path names a directory,
 *  named pipe, device or socket. Such a name is never opened: a file replaced
 *  by one before the track is opened counts as one that cannot be opened.
 *  The audio side takes the request up with its next chunk: the file's first
 *  audio stream is opened at the current play position, converted to the
 *  device format and played in place of the media's own samples, with the
 *  volume factor applied; the media's clock and pictures are unchanged. It
 *  goes through the playback speed's tempo processing as the media's sound
 *  does (the pitch moves with the speed) and is kept at the time of the
 *  media's own sound, also where that resumes after a seek; it returns to its
 *  start on a stop; after its end it plays silence while the media runs on.
 *  The next Quorvel_OpenFile drops the track (set the path again for the new
 *  media). */
QUORVEL_API ErrorCode Quorvel_SetAudioPath(PlayerCtx *player, const char *path);
/** Rotation in degrees clockwise, added to the rotation the file carries. */
QUORVEL_API ErrorCode Quorvel_SetAngle(PlayerCtx *player, int32_t angle);
/** Horizontal mirror (non-zero = on). */
QUORVEL_API ErrorCode Quorvel_SetHFlip(PlayerCtx *player, int32_t flip);
/** Vertical mirror (non-zero = on). */
QUORVEL_API ErrorCode Quorvel_SetVFlip(PlayerCtx *player, int32_t flip);
/** Brightness, contrast and saturation (0 = neutral each). While paused the
 *  picture is delivered again with the new values. */
QUORVEL_API ErrorCode Quorvel_SetBCS(PlayerCtx *player, int32_t brightness, int32_t contrast, int32_t saturation);
/** Display aspect (width / height); 0.01 or less goes back to the source's own. */
QUORVEL_API ErrorCode Quorvel_SetAspect(PlayerCtx *player, double aspect);
/** Engine status (MediaState); 0xFFFFFFFF for a null handle. */
QUORVEL_API uint32_t Quorvel_GetStatus(PlayerCtx *player);
/** Duration in microseconds divided by the speed; 0 when unknown, -1 for a null handle. */
QUORVEL_API int64_t Quorvel_GetDuration(PlayerCtx *player);
/** Play position in microseconds on the host's time scale; 0 for a null handle. */
QUORVEL_API int64_t Quorvel_GetPlayTime(PlayerCtx *player);

/** Ignored settings: return 0 (kind 2 for a null handle) and change nothing. */
QUORVEL_API ErrorCode Quorvel_SetSubtitleColor(PlayerCtx *player, uint32_t color);
QUORVEL_API ErrorCode Quorvel_SetSubtitleShadowColor(PlayerCtx *player, uint32_t color);
QUORVEL_API ErrorCode Quorvel_SetSubtitlePosition(PlayerCtx *player, int32_t position);
QUORVEL_API ErrorCode Quorvel_SetLeftOffset(PlayerCtx *player, int32_t offset);
QUORVEL_API ErrorCode Quorvel_SetTopOffset(PlayerCtx *player, int32_t offset);
QUORVEL_API ErrorCode Quorvel_SetRightOffset(PlayerCtx *player, int32_t offset);
QUORVEL_API ErrorCode Quorvel_SetBottomOffset(PlayerCtx *player, int32_t offset);
QUORVEL_API ErrorCode Quorvel_SetZoomX(PlayerCtx *player, double zoom);
QUORVEL_API ErrorCode Quorvel_SetZoomY(PlayerCtx *player, double zoom);
/** Always returns 0, also for a null handle; writes nothing. */
QUORVEL_API ErrorCode Quorvel_GetFontInfo(PlayerCtx *player, void *info);

/* ------------------------------------------------------------------------ */
/* File and track information                                                */
/* ------------------------------------------------------------------------ */

/** Opens the file without a player and reports its duration (microseconds,
 *  0 when unknown), its first audio stream and, when stream 0 is video, that
 *  stream. Each pointer may be null. On success both given records are zeroed
 *  first, so a record without a matching stream reads all zero. Returns the
 *  open's error (kind 2 for a null or empty path, a path without "." or of
 *  1024 bytes or more; kind 4, 3, 18, 19 as for Quorvel_OpenFile); a failed call
 *  writes nothing. Touches no player: it may run on any thread, also while a
 *  player plays. In every record the language is empty when absent or "und",
 *  and texts longer than their field are cut, always with a terminating zero. */
QUORVEL_API ErrorCode Quorvel_GetFileInfo(const char *path, int64_t *duration,
                                          AudioTrackInfo *audio, VideoTrackInfo *video);
/** Lists the audio streams of the open source. With a null array the count is
 *  stored; with an array, that many records are filled and the count is left
 *  as it is. Kind 2 before a source was opened or with a null count. */
QUORVEL_API ErrorCode Quorvel_GetAudioTrackInfo(PlayerCtx *player, AudioTrackInfo *tracks, int32_t *count);
/** Lists the video streams of the open source (as Quorvel_GetAudioTrackInfo). */
QUORVEL_API ErrorCode Quorvel_GetVideoTrackInfo(PlayerCtx *player, VideoTrackInfo *tracks, int32_t *count);
/** Lists the subtitle streams of the open source (as Quorvel_GetAudioTrackInfo). */
QUORVEL_API ErrorCode Quorvel_GetSubtitleTrackInfo(PlayerCtx *player, SubtitleTrackInfo *tracks, int32_t *count);
/** Lists the chapters of the open source in their order. With a null array
 *  the number of chapters is stored in *count. With an array, *count is the
 *  room in it (records): that many chapters at most are filled and *count
 *  becomes the number filled. Kind 2 before a source was opened, with a null
 *  count, or with a negative room. A source without chapters lists none. A
 *  host goes to a chapter with Quorvel_Seek(chapter.start). */
QUORVEL_API ErrorCode Quorvel_GetChapterInfo(PlayerCtx *player, ChapterInfo *chapters, int32_t *count);
/** Display aspect of the open video (sample-aspect corrected, else width /
 *  height); kind 2 when the open source has no video. */
QUORVEL_API ErrorCode Quorvel_GetDisplayApsect(PlayerCtx *player, double *aspect);

/* ------------------------------------------------------------------------ */
/* Subtitles (converted to UTF-8; drawn when the host switches drawing on)   */
/* ------------------------------------------------------------------------ */

/** Attaches a subtitle file (UTF-8 path). The kind follows the first four
 *  characters of the extension in any case: ".srt" 1, ".ass" 2, ".ssa" 3.
 *  A file that is UTF-8 already (well-formed, or with a UTF-8 byte order
 *  mark) is used where it lies. A UTF-16LE file with byte order mark, or
 *  legacy text (the locale's codeset when it is a legacy one, else the
 *  detected code page, else Windows-1252), is converted into a UTF-8 copy with
 *  byte order mark in the temporary directory, named
 *  "Quorvel-Temp-{5E93B7D0-1C4A-4f86-A2D9-70B6E13F48C5}-<process id>-<player
 *  number>-<conversion number>" plus the extension (mode 0600): a name of the
 *  player's own, new with each conversion. The player removes its copy when
 *  its subtitle is replaced (another file, in-memory text, a stream choice)
 *  and when it closes; a refused attach leaves the copy in use as it was, and
 *  nothing of the refused file behind. Attaching resets the style record with
 *  every group enabled and drops a chosen subtitle stream. Kind 2 for a null
 *  handle or path, a path shorter than 5 bytes or longer than the buffers
 *  (259 bytes for the file in use), a file name without extension, a source
 *  that cannot be read or holds 4 bytes or less, a copy that cannot be
 *  written, and an extension of no subtitle format (the style and stream
 *  choice are reset by then). Kind 4, with nothing changed, when the path
 *  names a directory, named pipe, device or socket; such a name is never
 *  opened, neither here nor when the file is read again for drawing (a file
 *  replaced by one then draws nothing). */
QUORVEL_API ErrorCode Quorvel_SetSubtitle(PlayerCtx *player, const char *path);
/** Attaches subtitle text held in memory: the bytes are copied (the host's
 *  buffer is not kept) and recorded with the caller's kind under the pseudo
 *  name "0x:<address of the copy>|<size>"; the video filters are rebuilt. It
 *  replaces an attached file, whose UTF-8 copy is removed.
 *  Kind 2 for a null handle, no engine, null data, size <= 0 or kind <= 0;
 *  kind 1 when the copy cannot be allocated (the previous copy is gone). */
QUORVEL_API ErrorCode Quorvel_SetSubtitleMemory(PlayerCtx *player, const void *data, int32_t size, int32_t kind);
/** Sets the subtitle style. Only the groups whose enable field is set in the
 *  engine's own record are taken (the host's enable fields are not read): all
 *  of them after a file was attached, none at creation or after a stream
 *  choice. The family is cut to 255 bytes. Kind 2 for a null handle, a null
 *  record or no engine. */
QUORVEL_API ErrorCode Quorvel_SetSubtitleParam(PlayerCtx *player, const SubtitleStyleInfo *style);
/** Returns 0 (kind 2 for a null handle) and writes nothing. */
QUORVEL_API ErrorCode Quorvel_GetSubtitleParam(PlayerCtx *player, SubtitleStyleInfo *style);
/** Switches drawing of the active subtitle on (non-zero) or off (0); off for
 *  every new player, and then every picture is exactly what it would be
 *  without a subtitle (a host may draw the recorded subtitle itself). Drawn
 *  is the subtitle made active last: an attached file, in-memory text (kind
 *  1 SRT, 2 ASS, 3 SSA) or the chosen subtitle stream of the source (text:
 *  subrip, ass, mov_text, webvtt; pictures: dvd_subtitle, hdmv_pgs_subtitle,
 *  dvb_subtitle). Every style group enabled in the engine's record overrides
 *  the subtitle's own styles once the host has set the record with
 *  Quorvel_SetSubtitleParam (a record only reset by an attach overrides
 *  nothing); a family "" or a size of 0 or less keeps the subtitle's own.
 *  Colours are 0x00BBGGRR (red in the low byte), the high byte the
 *  transparency (0 opaque); the font size, outline width, shadow depth and
 *  vertical margin are pixels of the picture as shown (the window scales
 *  them with the picture). A line shows from its start to
 *  its end on the media's time scale (the host's time scale times the
 *  speed), stays while paused, follows seeks and is gone after a stop.
 *  Text is laid out with libass; it is drawn upright whatever the angle and
 *  mirrors: in the window over the shown picture at the window's size, into
 *  the BGRA pictures handed to the data callback (before the callback runs)
 *  and into Quorvel_Snapshot's image, each at the picture's size. Takes
 *  effect from the next picture. Returns 0; kind 2 for a null handle. */
QUORVEL_API ErrorCode Quorvel_SetSubtitleRender(PlayerCtx *player, int32_t enable);

/* ------------------------------------------------------------------------ */
/* Picture snapshot                                                          */
/* ------------------------------------------------------------------------ */

/** Writes the latest drawn picture, turned and mirrored as displayed, to an
 *  image file chosen by the extension (".bmp", ".png", else JPEG). Returns 0
 *  (kind 2 for a null handle); whether a file was written is seen on disk.
 *  Runs on the calling thread while playback goes on: the picture is copied
 *  first. Only pictures drawn into the window can be written; with a data
 *  callback registered at open (BGRA pictures) nothing is written. ".bmp" (any
 *  letter case) gives a 32-bit bottom-up BMP; the path is taken literally
 *  (a "%d" in it is no frame-number pattern) and must be shorter than 260
 *  bytes, else nothing is written. An existing file is replaced; a name that
 *  is a directory, named pipe, device or socket is left as it is and nothing
 *  is written. */
QUORVEL_API ErrorCode Quorvel_Snapshot(PlayerCtx *player, const char *path);

/* ------------------------------------------------------------------------ */
/* Media snapshot interface (no player)                                      */
/* ------------------------------------------------------------------------ */

/*
 * The media snapshot calls share nothing with the players. Each handle owns
 * its own demultiplexer, video decoder, converters and one background thread
 * (the key-frame reader). Results of the picture calls: 1 for success, else a
 * negative value -((site << 16) | kind), compared as the fixed 32-bit values
 * listed below. Times are microseconds of media time: 0 is the start of the
 * media, whatever time the source's clock starts at (MPEG-TS and HLS sources
 * often start above 1 s). Handles used on different threads never wait for
 * each other. A blocking open, read or seek of a handle that gets no data for
 * 60 s gives up (the call then fails as its source would); closing a handle
 * interrupts what its reader thread waits for.
 */

/** Opens a media file (UTF-8 path, at most 1023 bytes) for properties and
 *  pictures; null when the path is null or too long, names a directory, named
 *  pipe, device or socket (never opened), or the file cannot be opened and
 *  analysed. A file without video opens; its picture calls then
 *  fail with 0xFEAAFFEF. Open returns once the file is probed; a background
 *  thread of the handle then reads the file through once, without decoding,
 *  to list its key frames (used to avoid seeks in exact mode). */
QUORVEL_API SnapshotCtx *kaToMediaSnapshotOpen(const char *path);
/** Copies the properties of the first audio and the first video stream into
 *  records owned by the caller; either pointer may be null. The leading
 *  reserved word of each record is never written. A record of a kind of
 *  stream the file lacks gets zero fields and an empty name. With a null
 *  handle nothing is written. Always 1. */
QUORVEL_API int32_t kaToMediaSnapshotGetInfo(SnapshotCtx *snapshot, MediaAudioInfo *audio, MediaVideoInfo *video);
/** Duration in microseconds as learned at open; INT64_MIN when it could not
 *  be learned; 0 for a null handle. */
QUORVEL_API int64_t kaToMediaSnapshotGetDuration(SnapshotCtx *snapshot);
/** Closes the handle: stops its reader thread (after the packet it is
 *  reading, or at once when it waits for its source) and waits for it,
 *  releases everything. The handle is invalid
 *  afterwards. Always 1, also for a null handle. */
QUORVEL_API int32_t kaToMediaSnapshotClose(SnapshotCtx *snapshot);
/** Picture at a time scaled (bicubic, stretched) to exactly width x height,
 *  written as BGRA rows top to bottom, stride width * 4, no padding, into
 *  buffer (owned by the caller, at least width * height * 4 bytes). The
 *  picture is turned by the stream's rotation before it is scaled.
 *    accurate 0:   fast: the first picture after a seek to the key frame at
 *                  or after the time (else the one before it).
 *    accurate > 0: exact: the first picture whose time is at or after the
 *                  time; a strip of increasing times is decoded on without a
 *                  seek while each step stays within the distance of the time
 *                  to its nearest key frame (at most 20 s).
 *    accurate < 0: seeks as the exact mode, returns the first picture.
 *  Decoding after a seek starts at a key frame; when a seek lands after the
 *  time (some demuxers go on to the next key frame) the call seeks further
 *  back. A video stream that is a single attached picture (cover art) gives
 *  that picture for every time, in every mode.
 *  A time at or after the end of the video stream is served as 25 ms before
 *  that end; times of 2^63 and above are taken as the latest time. Reaching
 *  the end of the file returns the last picture decoded and records the end:
 *  later requests beyond it fail with 0xFEA8FFF1. Not reentrant for one
 *  handle. On failure the buffer is left unchanged. Results:
 *    1          the picture is in the buffer
 *    0xFEADFFEF null handle
 *    0xFEAAFFEF the file has no video stream
 *    0xFEA8FFF1 the time lies beyond the end learned by an earlier request
 *    0xFEAFFFEA width or height is 0 or negative, or buffer is null
 *               (refused before anything is set up)
 *    0xFE4AFFEC no decoder for the video codec
 *    0xFE41FFF9 the decoder does not open
 *    0xFD8CFFEF the seek failed
 *    0xFD7FFFF1 the end of the file was reached without any picture decoded
 *    0xFC71FFEB, 0xFC68FFEB, 0xFC60FFEB  scaling failed (also for a picture
 *               whose size or format changed within the stream)
 *    0xFE24FFF0 ... 0xFDD1FFEF, 0xFDA7FFF0  a converter or picture could not
 *               be made (memory); the next call tries again */
QUORVEL_API int32_t kaToMediaSnapshotBGRA(SnapshotCtx *snapshot, int32_t accurate, uint64_t time,
                                          int32_t width, int32_t height, uint8_t *buffer);
/** Picture at a time, as kaToMediaSnapshotBGRA takes it, written to the image
 *  file at path (UTF-8; at most 259 UTF-16 units): JPEG for ".jpg" or
 *  ".jpeg", PNG for ".png", BMP (32 bits per pixel) for ".bmp", the
 *  extension after the last "." compared ignoring case. An existing file is
 *  replaced. Returns 1 when the file was written; 0 when it was not (other
 *  or no extension, a path too long, a directory that does not exist, a name
 *  that is a directory, named pipe, device or socket (left as it is), a write
 *  failure: nothing is left behind); 0xFFBAFFF0 when the picture buffer
 *  cannot be allocated; else the negative result of kaToMediaSnapshotBGRA.
 *  Writes the trace "kaToMediaSnapshot time:N" (elapsed milliseconds). */
QUORVEL_API int32_t kaToMediaSnapshot(SnapshotCtx *snapshot, int32_t accurate, uint64_t time,
                                      int32_t width, int32_t height, const char *path);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layout checks: these records cross the interface byte for byte. */
#ifdef __cplusplus
#  define QUORVEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  define QUORVEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define QUORVEL_CHECK_FIELD(type, field, offset) \
    QUORVEL_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

QUORVEL_STATIC_ASSERT(sizeof(AudioTrackInfo) == 528, "AudioTrackInfo size");
QUORVEL_CHECK_FIELD(AudioTrackInfo, nStreamIndex, 0);
QUORVEL_CHECK_FIELD(AudioTrackInfo, szCodecName, 4);
QUORVEL_CHECK_FIELD(AudioTrackInfo, nChannels, 132);
QUORVEL_CHECK_FIELD(AudioTrackInfo, nSampleRate, 136);
QUORVEL_CHECK_FIELD(AudioTrackInfo, nBitRate, 140);
QUORVEL_CHECK_FIELD(AudioTrackInfo, szLanguage, 144);
QUORVEL_CHECK_FIELD(AudioTrackInfo, szTitle, 272);

QUORVEL_STATIC_ASSERT(sizeof(VideoTrackInfo) == 552, "VideoTrackInfo size");
QUORVEL_CHECK_FIELD(VideoTrackInfo, nStreamIndex, 0);
QUORVEL_CHECK_FIELD(VideoTrackInfo, szCodecName, 4);
QUORVEL_CHECK_FIELD(VideoTrackInfo, nWidth, 132);
QUORVEL_CHECK_FIELD(VideoTrackInfo, nHeight, 136);
QUORVEL_CHECK_FIELD(VideoTrackInfo, nBitRate, 140);
QUORVEL_CHECK_FIELD(VideoTrackInfo, dFrameRate, 144);
QUORVEL_CHECK_FIELD(VideoTrackInfo, dDisplayAspect, 152);
QUORVEL_CHECK_FIELD(VideoTrackInfo, nReserved, 160);
QUORVEL_CHECK_FIELD(VideoTrackInfo, szLanguage, 164);
QUORVEL_CHECK_FIELD(VideoTrackInfo, szTitle, 292);

QUORVEL_STATIC_ASSERT(sizeof(ChapterInfo) == 272, "ChapterInfo size");
QUORVEL_CHECK_FIELD(ChapterInfo, start, 0);
QUORVEL_CHECK_FIELD(ChapterInfo, end, 8);
QUORVEL_CHECK_FIELD(ChapterInfo, title, 16);

QUORVEL_STATIC_ASSERT(sizeof(SubtitleTrackInfo) == 452, "SubtitleTrackInfo size");
QUORVEL_CHECK_FIELD(SubtitleTrackInfo, nStreamIndex, 0);
QUORVEL_CHECK_FIELD(SubtitleTrackInfo, szCodecName, 4);
QUORVEL_CHECK_FIELD(SubtitleTrackInfo, szLanguage, 68);
QUORVEL_CHECK_FIELD(SubtitleTrackInfo, szTitle, 196);

QUORVEL_STATIC_ASSERT(sizeof(SubtitleStyleInfo) == 308, "SubtitleStyleInfo size");
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, szFontFamily, 0);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, bFontFamily, 256);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, nFontSize, 260);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, bFontSize, 264);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, nFontColor, 268);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, bFontColor, 272);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, nOutline, 276);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, bOutline, 280);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, nOutlineColor, 284);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, nShadow, 288);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, bShadow, 292);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, nShadowColor, 296);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, bMarginV, 300);
QUORVEL_CHECK_FIELD(SubtitleStyleInfo, nMarginV, 304);

QUORVEL_STATIC_ASSERT(sizeof(VideoConfigInfo) == 16, "VideoConfigInfo size");
QUORVEL_CHECK_FIELD(VideoConfigInfo, nSize, 0);
QUORVEL_CHECK_FIELD(VideoConfigInfo, pData, 8);

QUORVEL_STATIC_ASSERT(sizeof(VideoPacketInfo) == 40, "VideoPacketInfo size");
QUORVEL_CHECK_FIELD(VideoPacketInfo, nSize, 0);
QUORVEL_CHECK_FIELD(VideoPacketInfo, pData, 8);
QUORVEL_CHECK_FIELD(VideoPacketInfo, nPts, 16);
QUORVEL_CHECK_FIELD(VideoPacketInfo, nDts, 24);
QUORVEL_CHECK_FIELD(VideoPacketInfo, bKeyFrame, 32);

QUORVEL_STATIC_ASSERT(sizeof(MediaAudioInfo) == 144, "MediaAudioInfo size");
QUORVEL_CHECK_FIELD(MediaAudioInfo, nReserved, 0);
QUORVEL_CHECK_FIELD(MediaAudioInfo, szCodecName, 4);
QUORVEL_CHECK_FIELD(MediaAudioInfo, nChannels, 132);
QUORVEL_CHECK_FIELD(MediaAudioInfo, nSampleRate, 136);
QUORVEL_CHECK_FIELD(MediaAudioInfo, nBitRate, 140);

QUORVEL_STATIC_ASSERT(sizeof(MediaVideoInfo) == 168, "MediaVideoInfo size");
QUORVEL_CHECK_FIELD(MediaVideoInfo, nReserved, 0);
QUORVEL_CHECK_FIELD(MediaVideoInfo, szCodecName, 4);
QUORVEL_CHECK_FIELD(MediaVideoInfo, nWidth, 132);
QUORVEL_CHECK_FIELD(MediaVideoInfo, nHeight, 136);
QUORVEL_CHECK_FIELD(MediaVideoInfo, nBitRate, 140);
QUORVEL_CHECK_FIELD(MediaVideoInfo, dFrameRate, 144);
QUORVEL_CHECK_FIELD(MediaVideoInfo, dDisplayAspect, 152);
QUORVEL_CHECK_FIELD(MediaVideoInfo, nRotation, 160);

#endif /* QUORVEL_H */
