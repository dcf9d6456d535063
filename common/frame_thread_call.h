// FFmpeg's frame threads hand decoded pictures, and the buffer pool they come
// from, over to the decoder's caller through atomics inside the library. The
// library is not built for ThreadSanitizer, so the checker sees the workers'
// allocations, clearing and locking of that memory but not the hand-over, and
// takes the caller's later release of it for a race. A call into a
// frame-threaded decoder that one thread of ours owns (and the release of the
// pictures it gave) runs inside a FrameThreadCall: under ThreadSanitizer the
// calling thread's own memory accesses are not recorded for the length of the
// call, while its locking still is. In other builds it is nothing.
//
// Only for decoders and pictures no other thread of ours touches: whatever a
// scope covers can no longer be checked against our other threads.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QUORVEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_THREAD_SANITIZER 1
#endif
#endif

#ifdef QUORVEL_THREAD_SANITIZER
extern "C" void __tsan_ignore_thread_begin(void);
extern "C" void __tsan_ignore_thread_end(void);
#endif

class FrameThreadCall {
public:
    FrameThreadCall() {
#ifdef QUORVEL_THREAD_SANITIZER
        __tsan_ignore_thread_begin();
#endif
    }
    ~FrameThreadCall() {
#ifdef QUORVEL_THREAD_SANITIZER
        __tsan_ignore_thread_end();
#endif
    }
    FrameThreadCall(const FrameThreadCall &) = delete;
    FrameThreadCall &operator=(const FrameThreadCall &) = delete;
};

// The threading a decoder of ours may use (AVCodecContext::thread_type):
// frame and slice threads. Under ThreadSanitizer only frame threads: a slice
// worker reports its finish through an atomic counter inside libavutil, which
// the checker cannot see, so two workers' slices of one picture buffer look
// unordered; those reports lie wholly between the library's own threads,
// and Debian's stripped libraries leave no function name to suppress them by.
constexpr int kDecoderThreadTypes =
#ifdef QUORVEL_THREAD_SANITIZER
    1;  // FF_THREAD_FRAME
#else
    3;  // FF_THREAD_FRAME | FF_THREAD_SLICE
#endif

// Whether the player's video decoder may run threads of its own. Not under
// ThreadSanitizer: the player's pictures are released on several threads of
// ours (the decode thread, a seek's preview on the demux or the host's thread,
// the filter graph), each after the frame threads' unseen hand-over, so every
// release would be reported; the threaded paths are exercised by the other
// builds.
constexpr bool kThreadedPlayerDecoding =
#ifdef QUORVEL_THREAD_SANITIZER
    false;
#else
    true;
#endif

