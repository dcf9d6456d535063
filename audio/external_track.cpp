// Attaching, reading, repositioning and closing the external audio track.
//
// The track has a worker thread of its own that does everything that may
// block on the file: the open and its stream probe, the reads and the seeks.
// It reads ahead into a sample store in the device format; the decode step
// (inside the audio device's callback) only takes from that store and never
// waits for the file. Every blocking call of the worker is interruptible: a
// newer path, a close and the end of the worker cut it short, and it gives up
// after the engine's blocking time-out.
#include "audio/external_track.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/fifo.h>
}

#include "audio/audio_loader.h"
#include "audio/audio_volume.h"
#include "common/av_holders.h"
#include "core/clocks.h"
#include "core/device_format.h"
#include "core/media_ctx.h"

namespace {

constexpr int32_t kTrackChannels = 2;
// What the worker keeps read ahead: more than the largest chunk.
constexpr size_t kReadAheadBytes = 2 * static_cast<size_t>(kAudioBufferBytes);
// Bytes of one read of the worker.
constexpr int32_t kReadPieceBytes = 32768;
// How far the track may be from the media's own sound before it is moved
// back to it. Chunk times and the samples handed out are both exact, so only
// timestamps rounded to the millisecond (some containers) come near it; a
// chunk played silent while the track opened (a whole compressed frame, about
// 21 ms) is well beyond it.
constexpr int64_t kAlignToleranceUs = 3000;
// Beyond this the track is repositioned rather than passed over or held back.
constexpr int64_t kRepositionUs = 250000;
constexpr int64_t kTrackBytesPerSecond = static_cast<int64_t>(kDeviceSampleRate) * kDeviceFrameBytes;

// Whole device frames of so many microseconds, in bytes.
int64_t TrackBytesOf(int64_t micros) {
    return micros / 1000000 * kTrackBytesPerSecond +
           (micros % 1000000) * kDeviceSampleRate / 1000000 * kDeviceFrameBytes;
}

}  // namespace

// The worker and its state. Every member is guarded by
// MediaCtx::audio_loader_mutex except the atomics the interrupt callback reads.
struct ExternalTrack {
    MediaCtx *media = nullptr;
    std::thread worker;
    std::condition_variable wake;

    // Requests to the worker.
    bool take_up = false;          // the decode step asks for the stored path
    bool detach = false;           // close the attached track (acknowledged by clearing)
    bool quit = false;
    bool seek_pending = false;
    int64_t seek_us = 0;

    // The attached track.
    AudioLoader *loader = nullptr; // used by the worker only, outside the lock
    bool opening = false;          // an open is under way for a stored path
    bool attached = false;         // loader open, in the device format
    bool at_end = false;           // nothing more until a seek
    FifoHolder samples;            // device-format bytes read ahead
    int64_t skip = 0;              // bytes played as silence for lack of samples, dropped from what comes
    uint64_t data_generation = 0;  // moved by seeks and detaches: reads begun before are dropped
    // Where the track stands in media time: its samples from origin_us on,
    // handed_bytes of them already played (or passed over).
    bool origin_known = false;
    int64_t origin_us = 0;
    int64_t handed_bytes = 0;

    // The interrupt callback's view: the blocking call gives up once the
    // generation moved on or the time-out passed.
    std::atomic<uint64_t> cut_generation{0};
    uint64_t call_generation = 0;  // worker only
    std::atomic<double> call_start{0.0};
    double timeout = 0.0;          // worker only
};

namespace {

int InterruptTrackCall(void *opaque) {
    auto *track = static_cast<ExternalTrack *>(opaque);
    if (track->cut_generation.load() != track->call_generation) {
        return 1;
    }
    const double start = track->call_start.load();
    return track->timeout > 0.0 && start > 0.0 && WallClockSeconds() - start > track->timeout ? 1 : 0;
}

// Marks the start of a blocking call of the worker (for its time-out).
void BeginTrackCall(ExternalTrack *track) { track->call_start = WallClockSeconds(); }
void EndTrackCall(ExternalTrack *track) { track->call_start = 0.0; }

// Opens the path in the device format, positioned at the play position; null
// when it cannot be opened or the open was cut short.
AudioLoader *OpenTrack(ExternalTrack *track, const char *path, int64_t *position_us) {
    const AVIOInterruptCB interrupt{&InterruptTrackCall, track};
    BeginTrackCall(track);
    AudioLoader *loader = AudioLoadInterruptible(path, &interrupt);
    EndTrackCall(track);
    if (loader == nullptr) {
        return nullptr;
    }
    // Without the device format its samples would play as noise.
    if (AudioSetOutFormat(loader, kTrackChannels, kDeviceSampleRate) < 0) {
        AudioClose(loader);
        return nullptr;
    }
    *position_us = GetPlayPosition(track->media);
    BeginTrackCall(track);
    AudioSeek(loader, *position_us);
    EndTrackCall(track);
    return loader;
}

// Worker: the attached track goes (outside the lock).
void DropLoader(ExternalTrack *track, std::unique_lock<std::mutex> &lock) {
    AudioLoader *loader = track->loader;
    track->loader = nullptr;
    track->media->audio_loader = nullptr;
    track->attached = false;
    track->at_end = false;
    track->skip = 0;
    track->origin_known = false;
    ++track->data_generation;
    av_fifo_reset2(track->samples.get());
    if (loader != nullptr) {
        lock.unlock();
        AudioClose(loader);
        lock.lock();
    }
}

// Worker: takes up the stored path: the old track goes, a new one is opened.
void TakeUpPath(ExternalTrack *track, std::unique_lock<std::mutex> &lock) {
    MediaCtx *media = track->media;
    char path[kPathBytes];
    std::memcpy(path, media->audio_path, sizeof path);
    path[sizeof path - 1] = '\0';
    media->audio_path_changed = 0;
    track->take_up = false;
    track->seek_pending = false;
    // While the old track closes for a new one the chunks stay silent, as
    // during the new one's open.
    track->opening = path[0] != '\0' && !track->quit && !track->detach;
    DropLoader(track, lock);
    if (!track->opening || track->quit || track->detach || media->audio_path_changed.load() != 0) {
        track->opening = false;
        return;
    }
    track->call_generation = track->cut_generation.load();
    track->timeout = media->blocking_timeout;
    lock.unlock();
    int64_t position_us = 0;
    AudioLoader *loader = OpenTrack(track, path, &position_us);
    lock.lock();
    track->opening = false;
    // A newer path, a close or the end came meanwhile: this open is void.
    if (track->quit || track->detach || media->audio_path_changed.load() != 0 ||
        track->cut_generation.load() != track->call_generation) {
        if (loader != nullptr) {
            lock.unlock();
            AudioClose(loader);
            lock.lock();
        }
        return;
    }
    track->loader = loader;
    media->audio_loader = loader;
    track->attached = loader != nullptr;
    track->origin_known = loader != nullptr;
    track->origin_us = position_us;
    track->handed_bytes = 0;
}

// Worker: one read ahead into the sample store.
void ReadAhead(ExternalTrack *track, std::unique_lock<std::mutex> &lock, std::vector<uint8_t> &piece) {
    const uint64_t generation = track->data_generation;
    track->call_generation = track->cut_generation.load();
    int32_t size = kReadPieceBytes;
    lock.unlock();
    BeginTrackCall(track);
    const int32_t result = AudioGetData(track->loader, piece.data(), &size);
    EndTrackCall(track);
    lock.lock();
    if (generation != track->data_generation) {
        return;   // a seek or a detach came meanwhile
    }
    if (result < 0) {
        size = 0;
    }
    if (result < 0 || size < kReadPieceBytes) {
        track->at_end = true;
    }
    const int64_t dropped = std::min<int64_t>(track->skip, size);
    track->skip -= dropped;
    const size_t kept = static_cast<size_t>(size - dropped);
    if (kept > 0 && av_fifo_write(track->samples.get(), piece.data() + dropped, kept) < 0) {
        track->at_end = true;
    }
}

bool WorkToDo(const ExternalTrack *track) {
    return track->quit || track->detach || track->take_up || track->seek_pending ||
           (track->attached && !track->at_end && av_fifo_can_read(track->samples.get()) < kReadAheadBytes);
}

void TrackWorker(ExternalTrack *track) {
    MediaCtx *media = track->media;
    std::vector<uint8_t> piece(kReadPieceBytes);
    std::unique_lock<std::mutex> lock(media->audio_loader_mutex);
    for (;;) {
        track->wake.wait(lock, [track] { return WorkToDo(track); });
        if (track->quit) {
            break;
        }
        if (track->detach) {
            track->detach = false;
            DropLoader(track, lock);
        } else if (track->take_up) {
            TakeUpPath(track, lock);
        } else if (track->seek_pending) {
            const int64_t target = track->seek_us;
            track->seek_pending = false;
            if (track->loader != nullptr) {
                track->call_generation = track->cut_generation.load();
                lock.unlock();
                BeginTrackCall(track);
                AudioSeek(track->loader, target);
                EndTrackCall(track);
                lock.lock();
            }
        } else {
            ReadAhead(track, lock, piece);
        }
    }
    DropLoader(track, lock);
}

// The track state of the engine, made (with its worker) when missing; null
// when it cannot be made. Under the loader lock.
ExternalTrack *TrackOf(MediaCtx *media) {
    if (media->external_track != nullptr) {
        return media->external_track;
    }
    auto *track = new (std::nothrow) ExternalTrack;
    if (track == nullptr) {
        return nullptr;
    }
    track->media = media;
    track->samples.reset(av_fifo_alloc2(kReadAheadBytes + kReadPieceBytes, 1, AV_FIFO_FLAG_AUTO_GROW));
    if (!track->samples) {
        delete track;
        return nullptr;
    }
    try {
        track->worker = std::thread(TrackWorker, track);
    } catch (const std::system_error &) {
        delete track;
        return nullptr;
    }
    media->external_track = track;
    return track;
}

}  // namespace

bool RequestExternalTrack(MediaCtx *media, const char *path) {
    if (media == nullptr) {
        return false;
    }
    const size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length >= kPathBytes) {
        return false;
    }
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    if (length > 0) {
        std::memcpy(media->audio_path, path, length);
    }
    media->audio_path[length] = '\0';
    media->audio_path_changed = 1;
    ExternalTrack *track = TrackOf(media);
    if (track != nullptr) {
        // An open of an earlier path gives way.
        track->cut_generation.fetch_add(1);
    }
    return true;
}

void SubstituteExternalTrack(MediaCtx *media, int32_t chunk_length) {
    SubstituteExternalTrackAt(media, chunk_length, kUnknownChunkTime);
}

namespace {

// Empties what was read ahead and has the worker reposition the track to
// time_us microseconds of media time. Under the loader lock.
void RepositionTrack(ExternalTrack *track, int64_t time_us);

// Takes up to length bytes of the track's samples into out; what the track
// has not read ahead yet is silence and is passed over when it comes.
void TakeTrackSamples(ExternalTrack *track, uint8_t *out, int64_t length) {
    const size_t held = av_fifo_can_read(track->samples.get());
    const size_t taken = std::min(held, static_cast<size_t>(length));
    if (taken > 0) {
        av_fifo_read(track->samples.get(), out, taken);
    }
    if (taken < static_cast<size_t>(length) && !track->at_end) {
        // The track is late: it plays on from where the media is.
        track->skip += length - static_cast<int64_t>(taken);
    }
    track->handed_bytes += length;
}

// Passes over length bytes of the track (it lags the media).
void PassOverTrack(ExternalTrack *track, int64_t length) {
    const size_t held = av_fifo_can_read(track->samples.get());
    const size_t dropped = std::min(held, static_cast<size_t>(length));
    if (dropped > 0) {
        av_fifo_drain2(track->samples.get(), dropped);
    }
    if (!track->at_end) {
        track->skip += length - static_cast<int64_t>(dropped);
    }
    track->handed_bytes += length;
}

}  // namespace

void SubstituteExternalTrackAt(MediaCtx *media, int32_t chunk_length, int64_t chunk_time_us) {
    if (media == nullptr || !media->stream) {
        return;
    }
    std::unique_lock<std::mutex> lock(media->audio_loader_mutex);
    ExternalTrack *track = media->external_track;
    if (track == nullptr) {
        return;
    }
    const bool path_waiting = media->audio_path_changed.load() != 0;
    if (path_waiting && !track->take_up) {
        track->take_up = true;
        track->wake.notify_all();
    }
    const int32_t length = std::min(chunk_length, kAudioBufferBytes);
    if (length <= 0) {
        return;
    }
    uint8_t *chunk = media->stream->audio_buffer;
    const bool track_coming = media->audio_path[0] != '\0' && (path_waiting || (track->opening && !track->detach));
    if (!track->attached || path_waiting) {
        // A track being opened plays as silence; without one the own sound stays.
        if (track_coming) {
            std::memset(chunk, 0, static_cast<size_t>(length));
        }
        return;
    }
    std::memset(chunk, 0, static_cast<size_t>(length));
    int64_t ahead = 0;   // bytes of silence before the track's samples
    const StreamState *is = media->stream.get();
    // Chunks decoded while a seek waits or is carried out belong to neither place.
    if (chunk_time_us != kUnknownChunkTime && track->origin_known && is->seek_request.load() == 0 &&
        is->seeking.load() == 0) {
        const int64_t handed_us = track->handed_bytes / kTrackBytesPerSecond * 1000000 +
                                  track->handed_bytes % kTrackBytesPerSecond * 1000000 / kTrackBytesPerSecond;
        const int64_t offset_us = chunk_time_us - (track->origin_us + handed_us);
        if (offset_us > kRepositionUs || offset_us < -kRepositionUs) {
            // Far apart (the media's sound resumed elsewhere): the track is
            // repositioned to the chunk, silent until it is there.
            RepositionTrack(track, chunk_time_us);
        } else if (offset_us > kAlignToleranceUs) {
            PassOverTrack(track, TrackBytesOf(offset_us));
        } else if (offset_us < -kAlignToleranceUs) {
            ahead = std::min<int64_t>(TrackBytesOf(-offset_us), length);
        }
    }
    TakeTrackSamples(track, chunk + ahead, length - ahead);
    track->wake.notify_all();
    lock.unlock();
    ApplyVolume(reinterpret_cast<int16_t *>(chunk), length / 2, media->volume.load());
}

void SeekExternalTrack(MediaCtx *media, int64_t time_us) {
    if (media == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    ExternalTrack *track = media->external_track;
    if (track == nullptr || !track->attached) {
        return;
    }
    RepositionTrack(track, time_us);
}

namespace {

void RepositionTrack(ExternalTrack *track, int64_t time_us) {
    av_fifo_reset2(track->samples.get());
    track->skip = 0;
    track->at_end = false;
    ++track->data_generation;
    track->seek_pending = true;
    track->seek_us = time_us;
    track->origin_known = true;
    track->origin_us = time_us;
    track->handed_bytes = 0;
    track->wake.notify_all();
}

}  // namespace

void CloseExternalTrack(MediaCtx *media) {
    if (media == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(media->audio_loader_mutex);
    ExternalTrack *track = media->external_track;
    if (track == nullptr) {
        return;
    }
    // The track is gone for the decode step at once; the worker, cut short
    // in whatever it was doing, closes the loader.
    track->attached = false;
    track->at_end = false;
    track->skip = 0;
    ++track->data_generation;
    av_fifo_reset2(track->samples.get());
    track->detach = true;
    track->cut_generation.fetch_add(1);
    track->wake.notify_all();
}

void EndExternalTrack(MediaCtx *media) {
    if (media == nullptr) {
        return;
    }
    ExternalTrack *track = nullptr;
    {
        std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
        track = media->external_track;
        if (track == nullptr) {
            return;
        }
        track->quit = true;
        track->cut_generation.fetch_add(1);
        track->wake.notify_all();
    }
    track->worker.join();
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    media->external_track = nullptr;
    delete track;
}

bool ExternalTrackAttached(MediaCtx *media) {
    if (media == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    return media->external_track != nullptr && media->external_track->attached;
}

bool ExternalTrackSettled(MediaCtx *media) {
    if (media == nullptr) {
        return true;
    }
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    const ExternalTrack *track = media->external_track;
    return track == nullptr ||
           (media->audio_path_changed.load() == 0 && !track->take_up && !track->opening && !track->seek_pending &&
            !track->detach);
}

bool ExternalTrackReadyFor(MediaCtx *media, int32_t bytes) {
    if (media == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    const ExternalTrack *track = media->external_track;
    return track != nullptr && track->attached && media->audio_path_changed.load() == 0 && !track->seek_pending &&
           (track->at_end || av_fifo_can_read(track->samples.get()) >= static_cast<size_t>(std::max(bytes, 0)));
}
