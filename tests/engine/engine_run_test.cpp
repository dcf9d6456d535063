// The engine's run cycle end to end, headless: real fixtures, pictures through
// the frame callback (BGRA), audio through a push-mode sink that records every
// chunk, the engine driven directly (open, play, pause, seek, stop).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/time.h>
}

#include "core/clocks.h"
#include "core/error_code.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/tone_analysis.h"
#include "support/trace_capture.h"
#include "support/wait_for.h"
#include "video/video_open.h"

namespace {

struct Picture {
    int64_t pts = 0;        // record pts, microseconds
    double shown = 0.0;     // media time read from the picture's brightness
};

struct Chunk {
    size_t first_sample = 0;   // index into the recorded samples
    double audio_clock = 0.0;  // the engine's audio clock when the chunk was handed on
};

// Media time of a picture of the ramp fixtures (luma = 50 x seconds), read
// back from the red value of its BGRA centre.
double ShownTime(const PictureRecord *picture) {
    const uint8_t *centre = picture->data + (static_cast<size_t>(picture->height / 2) * picture->width +
                                             static_cast<size_t>(picture->width / 2)) * 4;
    const double luma = centre[2] * 219.0 / 255.0 + 16.0;
    return luma / 50.0;
}

// Frequency of the left channel over a stretch of the recorded samples.
double LeftFrequency(const std::vector<int16_t> &samples, size_t first_frame, size_t frames) {
    return ToneFrequency(samples.data() + 2 * first_frame, frames, 2, 0, 44100);
}

class EngineRun : public ::testing::Test {
protected:
    void TearDown() override {
        if (media_ != nullptr) {
            Stop();
            EngineDestroy(media_);
        }
    }

    void Open(const std::string &path) {
        media_ = EngineCreate();
        ASSERT_NE(media_, nullptr);
        media_->frame_mode = kFrameModeBgra;
        media_->frame_callback = &EngineRun::OnPicture;
        media_->audio_sink = &EngineRun::OnAudio;
        media_->callback_user = this;
        media_->status_callback = &EngineRun::OnStatus;
        media_->status_user = this;
        ASSERT_EQ(EngineOpen(path.c_str(), media_), 0u) << path;
    }

    // What the host stop does.
    void Stop() {
        media_->abort_request = kAbortHostStop;
        EXPECT_EQ(EngineStop(media_), 0u);
    }

    void Pause() {
        media_->status = kStatusPaused;
        media_->released_picture_count = 0;
        media_->pause_time = static_cast<double>(av_gettime());
    }

    size_t PictureCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_.size();
    }
    size_t SampleCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_.size();
    }
    std::vector<Picture> Pictures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_;
    }
    std::vector<int32_t> Statuses(int32_t code) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int32_t> values;
        for (const auto &s : statuses_) {
            if (s.first == code) {
                values.push_back(s.second);
            }
        }
        return values;
    }
    bool Ended() { return !Statuses(QUORVEL_STATUS_STOPPED).empty(); }

    void ExpectNoWorkers() {
        StreamState *is = media_->stream.get();
        EXPECT_FALSE(is->read_tid.joinable());
        EXPECT_FALSE(is->video_tid.joinable());
        EXPECT_FALSE(is->refresh_tid.joinable());
        EXPECT_FALSE(media_->decode_audio_tid.joinable());
    }

    static int32_t OnPicture(const PictureRecord *picture, void *user) {
        auto *self = static_cast<EngineRun *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->pictures_.push_back({picture->pts, ShownTime(picture)});
        return 0;
    }
    static int32_t OnAudio(const uint8_t *pcm, int32_t length, void *user) {
        auto *self = static_cast<EngineRun *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->chunks_.push_back({self->samples_.size(), self->media_->stream->audio_clock.load()});
        const auto *samples = reinterpret_cast<const int16_t *>(pcm);
        self->samples_.insert(self->samples_.end(), samples, samples + length / 2);
        return 0;
    }
    static void OnStatus(int32_t code, void *data, void *user) {
        auto *self = static_cast<EngineRun *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        const int32_t value = code == QUORVEL_STATUS_STOPPED ? *static_cast<int32_t *>(data) : 0;
        self->statuses_.emplace_back(code, value);
    }

    MediaCtx *media_ = nullptr;
    std::mutex mutex_;
    std::vector<Picture> pictures_;
    std::vector<int16_t> samples_;
    std::vector<Chunk> chunks_;
    std::vector<std::pair<int32_t, int32_t>> statuses_;
};

TEST_F(EngineRun, PlaysToTheEndStopsItselfAndPlaysAgainFromTheStart) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Ended(); }, 20.0));
    EXPECT_EQ(Statuses(QUORVEL_STATUS_STOPPED), std::vector<int32_t>{0});
    EXPECT_EQ(media_->status.load(), kStatusStopped);

    const std::vector<Picture> pictures = Pictures();
    ASSERT_GE(pictures.size(), 95u);
    for (size_t i = 1; i < pictures.size(); ++i) {
        ASSERT_LT(pictures[i - 1].pts, pictures[i].pts) << "picture " << i;
    }
    EXPECT_LE(pictures.front().pts, 40000);
    EXPECT_GE(pictures.back().pts, 3900000);
    EXPECT_NEAR(pictures.back().shown, 3.96, 0.1);

    // 4 s of 44100 Hz stereo, within one chunk of 1024 source samples.
    const double frames = static_cast<double>(SampleCount()) / 2.0;
    EXPECT_NEAR(frames, 4.0 * 44100.0, 1024.0 * 44100.0 / 48000.0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_NEAR(LeftFrequency(samples_, 44100, 2 * 44100), 440.0, 3.0);
    }

    // The run ended on its own: the next play joins the old demux thread and
    // starts over from the beginning.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pictures_.clear();
    }
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 10; }, 10.0));
    const std::vector<Picture> again = Pictures();
    EXPECT_LE(again.front().pts, 40000);
    EXPECT_LT(again.back().shown, 1.5);
    Stop();
    ExpectNoWorkers();
}

TEST_F(EngineRun, PicturesGoOnAtTheFrameRateOnceTheSoundHasEnded) {
    // The sound ends at 0.5 s; the pictures run on to 3 s and the run ends.
    Open(FixturePath("ramp_short_sound_3s.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Ended(); }, 20.0))
        << "video clock " << media_->stream->video_clock.load() << " s";
    const std::vector<Picture> pictures = Pictures();
    ASSERT_GE(pictures.size(), 70u);
    EXPECT_NEAR(pictures.back().shown, 2.96, 0.1);
    EXPECT_EQ(media_->dropped_picture_count.load(), 0);
}

TEST_F(EngineRun, PlayRightAsTheRunEndsWaitsForThatStopAndStartsOver) {
    Open(FixturePath("sine440_48k_2s.wav"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    // The demux thread's stop marks the engine stopped before it has joined
    // the other workers; a play at that moment must not overtake it.
    ASSERT_TRUE(WaitFor([&] { return media_->status.load() == kStatusStopped; }, 10.0));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Statuses(QUORVEL_STATUS_STOPPED).size() == 2; }, 10.0));
    EXPECT_EQ(Statuses(QUORVEL_STATUS_STOPPED), (std::vector<int32_t>{0, 0}));
    // Both runs played the whole file.
    EXPECT_NEAR(static_cast<double>(SampleCount()) / 2.0, 2 * 2.0 * 44100.0, 2 * 4410.0);
}

TEST_F(EngineRun, PauseHoldsPicturesAndAudioAndResumeContinues) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 20; }, 10.0));
    Pause();
    // What was under way when the pause came may still arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t pictures = PictureCount();
    const size_t samples = SampleCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(PictureCount(), pictures);
    EXPECT_EQ(SampleCount(), samples);

    ASSERT_EQ(EngineStart(media_), 0u);
    EXPECT_EQ(media_->status.load(), kStatusPlaying);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= pictures + 10; }, 10.0));
    EXPECT_GT(SampleCount(), samples);
    const std::vector<Picture> all = Pictures();
    for (size_t i = 1; i < all.size(); ++i) {
        ASSERT_LT(all[i - 1].pts, all[i].pts) << "picture " << i;
    }
}

TEST_F(EngineRun, PictureShownAgainWhilePausedIsTheOneASeekShowed) {
    // A setting that rebuilds the picture filters while paused (a turn, a
    // subtitle) shows the last picture again: after a paused seek that is
    // the seek's picture, not the one shown before it.
    Open(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 5; }, 10.0));
    Pause();
    ASSERT_EQ(OnSeek(media_, 2500000), 0u);
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<Picture> pictures = Pictures();
        return !pictures.empty() && std::fabs(pictures.back().shown - 2.5) < 0.1 &&
               media_->stream->seeking.load() == 0 && media_->stream->seek_request.load() == 0;
    }, 10.0));
    const size_t before = PictureCount();
    media_->rebuild_filter = 1;
    ASSERT_TRUE(WaitFor([&] { return PictureCount() > before && media_->rebuild_filter.load() == 0; }, 10.0));
    // What was under way may still arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<Picture> pictures = Pictures();
    for (size_t i = before; i < pictures.size(); ++i) {
        EXPECT_NEAR(pictures[i].shown, 2.5, 0.1) << "picture " << i;
    }
    EXPECT_NEAR(GetPlayPosition(media_) / 1e6, 2.5, 0.1);
}

TEST_F(EngineRun, SeekWhilePlayingMovesPicturesAndAudioToTheTarget) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 5; }, 10.0));
    size_t pictures_before = 0;
    size_t chunks_before = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pictures_before = pictures_.size();
        chunks_before = chunks_.size();
    }
    ASSERT_EQ(OnSeek(media_, 2500000), 0u);
    if (media_->stream->seek_request.load() != 0) {
        EXPECT_EQ(GetPlayPosition(media_), 2000000);
    }
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_.size() >= pictures_before + 10 && chunks_.size() >= chunks_before + 30;
    }, 10.0));
    Stop();

    std::lock_guard<std::mutex> lock(mutex_);
    // Pictures that were on their way before the seek came first; from the
    // first one at the target on, all are at or after it.
    size_t at_target = pictures_before;
    while (at_target < pictures_.size() && pictures_[at_target].shown < 2.4) {
        ++at_target;
    }
    ASSERT_LT(at_target, pictures_.size());
    EXPECT_LE(at_target, pictures_before + 3);
    for (size_t i = at_target; i < pictures_.size(); ++i) {
        EXPECT_GE(pictures_[i].shown, 2.4) << "picture " << i;
    }
    // The audio after the seek runs from the target on, frame after frame
    // (1024 samples at 48 kHz): none of the sound the decoder's threads read
    // past before the target's picture came out is left out. The sound from
    // before the seek ends with the last chunk before the target (a chunk
    // handed on right as the seek set the clock reads the target).
    size_t first = chunks_before;
    for (size_t i = chunks_before; i < chunks_.size(); ++i) {
        if (chunks_[i].audio_clock < 2.4) {
            first = i + 1;
        }
    }
    ASSERT_LT(first + 10, chunks_.size());
    EXPECT_LT(chunks_[first].audio_clock, 2.53);
    for (size_t i = first + 1; i < first + 10; ++i) {
        EXPECT_LT(chunks_[i].audio_clock - chunks_[i - 1].audio_clock, 0.03) << "chunk " << i - first;
    }
}

TEST_F(EngineRun, SecondSeekWinsOverTheFirst) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 3; }, 10.0));
    ASSERT_EQ(OnSeek(media_, 1000000), 0u);
    ASSERT_EQ(OnSeek(media_, 3000000), 0u);
    ASSERT_TRUE(WaitFor([&] { return media_->stream->seek_request.load() == 0 &&
                                     media_->stream->seeking.load() == 0; }, 10.0));
    const size_t settled = PictureCount();
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= settled + 5; }, 10.0));
    EXPECT_GE(media_->published_video_clock.load(), 3.0);
    const std::vector<Picture> pictures = Pictures();
    for (size_t i = settled; i < pictures.size(); ++i) {
        EXPECT_GE(pictures[i].shown, 2.9) << "picture " << i;
    }
}

TEST_F(EngineRun, SeekThatTheStopCameBeforeIsNotCarriedIntoTheNextRun) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 5; }, 10.0));
    Pause();
    // The stop comes before the reader takes the seek up: the reader leaves
    // at once and the request is left over.
    media_->abort_request = kAbortHostStop;
    ASSERT_EQ(OnSeek(media_, 2500000), 0u);
    EXPECT_EQ(EngineStop(media_), 0u);

    const size_t before = PictureCount();
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= before + 5; }, 10.0));
    const std::vector<Picture> pictures = Pictures();
    // The next run starts where the stop rewound to.
    EXPECT_LT(pictures[before].shown, 0.5) << "the next run's first picture";
    EXPECT_LT(GetPlayPosition(media_), 2000000);
}

TEST_F(EngineRun, SeekWhileStoppedShowsOnePictureAtOrJustBeforeTheTarget) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    AvLogCapture log;
    ASSERT_EQ(OnSeek(media_, 2300000), 0u);
    EXPECT_TRUE(log.Contains("OnSeek audio_clock:2.300\n "));
    const std::vector<Picture> pictures = Pictures();
    ASSERT_EQ(pictures.size(), 1u);
    // The key frame before the target: at 2.0 s.
    EXPECT_NEAR(pictures[0].shown, 2.0, 0.1);
    EXPECT_EQ(media_->status.load(), kStatusIdle);
    ExpectNoWorkers();

    // Playing on starts there, with its sound: none of what the decoder's
    // threads read past the picture is left out.
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_.size() >= 5 && chunks_.size() >= 10;
    }, 10.0));
    EXPECT_GE(Pictures()[1].shown, 1.9);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_GT(chunks_[0].audio_clock, 1.95);
    EXPECT_LT(chunks_[0].audio_clock, 2.05);
    for (size_t i = 1; i < 10; ++i) {
        EXPECT_LT(chunks_[i].audio_clock - chunks_[i - 1].audio_clock, 0.03) << "chunk " << i;
    }
}

TEST_F(EngineRun, SeekOutOfRangeIsRefused) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    for (const int64_t target : {int64_t{-1}, int64_t{5000000}}) {
        EXPECT_EQ(ErrorKind(OnSeek(media_, target)), kKindInvalid) << target;
    }
    EXPECT_TRUE(Pictures().empty());
    EXPECT_EQ(media_->stream->seek_flags.load(), 0);
}

TEST_F(EngineRun, StopWhilePlayingJoinsEveryThreadOnce) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    // Opened but never played: nothing to stop, nothing reported.
    Stop();
    EXPECT_TRUE(Statuses(QUORVEL_STATUS_STOPPED).empty());

    AvLogCapture log;
    TraceCapture traces;
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 5; }, 10.0));
    Stop();
    EXPECT_EQ(media_->status.load(), kStatusStopped);
    ExpectNoWorkers();
    EXPECT_TRUE(traces.Contains("ReadPacketThread End\n"));
    // The joins in their fixed order.
    const std::vector<std::string> order = {"read_tid start\n", "read_tid end\n", "decode_audio_tid end\n",
                                            "refresh_tid end\n", "video_tid end\n",
                                            "pCreateSubtitleThread end\n"};
    std::vector<std::string> seen;
    for (const std::string &text : log.Texts()) {
        if (std::find(order.begin(), order.end(), text) != order.end()) {
            seen.push_back(text);
        }
    }
    EXPECT_EQ(seen, order);
    const size_t pictures = PictureCount();
    Stop();
    EXPECT_EQ(Statuses(QUORVEL_STATUS_STOPPED), std::vector<int32_t>{0});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(PictureCount(), pictures);
}

TEST_F(EngineRun, AudioStreamSwitchChangesWhatIsHeard) {
    Open(FixturePath("ramp_two_tracks_4s.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return SampleCount() >= 2 * 44100 / 2; }, 10.0));
    // Indexes that name no audio stream keep the current one.
    media_->audio_stream_index = 0;
    ASSERT_TRUE(WaitFor([&] { return SampleCount() >= 2 * 44100; }, 10.0));
    media_->audio_stream_index = 7;
    const size_t kept_from = SampleCount() / 2;
    ASSERT_TRUE(WaitFor([&] { return SampleCount() / 2 >= kept_from + 22050; }, 10.0));
    media_->audio_stream_index = 2;
    const size_t switched_from = SampleCount() / 2;
    // The demultiplexer reads ahead by the pictures the threaded video
    // decoder holds back too, and the audio of that stretch is queued.
    const size_t held_back = static_cast<size_t>(VideoDecoderThreadCount() - 1) * 44100 / 25;
    ASSERT_TRUE(WaitFor([&] { return SampleCount() / 2 >= switched_from + held_back + 52920; }, 10.0));
    Stop();
    EXPECT_EQ(media_->open_audio_stream.load(), 2);

    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_NEAR(LeftFrequency(samples_, 4410, 17640), 440.0, 5.0);
    EXPECT_NEAR(LeftFrequency(samples_, kept_from, 17640), 440.0, 5.0);
    // Packets of the old stream still queued (about half a second) play out
    // first, through the new decoder.
    EXPECT_NEAR(LeftFrequency(samples_, switched_from + held_back + 30870, 17640), 880.0, 8.0);
}

TEST_F(EngineRun, RequestForANonAudioStreamBeforePlayKeepsTheOpenOne) {
    Open(FixturePath("ramp_two_tracks_4s.mp4"));
    media_->audio_stream_index = 0;   // the video stream
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return SampleCount() >= 2 * 22050; }, 10.0));
    Stop();
    EXPECT_EQ(media_->stream->audio_stream->index, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_NEAR(LeftFrequency(samples_, 4410, 13230), 440.0, 5.0);
}

TEST_F(EngineRun, LateStartingAudioIsPrecededBySilenceUntilTheVideoIsThere) {
    Open(FixturePath("ramp_late_start.ts"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Ended(); }, 10.0));
    EXPECT_EQ(media_->audio_waited_for_video.load(), 1);
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_GE(chunks_.size(), 3u);
    // 20 ms steps of silence first, then the sound.
    size_t silent = 0;
    while (silent + 1 < chunks_.size() &&
           chunks_[silent + 1].first_sample - chunks_[silent].first_sample == 3528 / 2) {
        for (size_t i = chunks_[silent].first_sample; i < chunks_[silent + 1].first_sample; ++i) {
            ASSERT_EQ(samples_[i], 0) << "chunk " << silent;
        }
        ++silent;
    }
    EXPECT_GE(silent, 1u);
    const size_t sound_from = chunks_[silent].first_sample / 2;
    EXPECT_NEAR(LeftFrequency(samples_, sound_from + 4410, 22050), 440.0, 5.0);
}

TEST_F(EngineRun, DoubleSpeedHalvesTheDurationAndDoublesTheFrequency) {
    Open(FixturePath("sine440_48k_2s.wav"));
    media_->speed = 2.0;
    media_->speed_changed = 1;
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Ended(); }, 10.0));
    std::lock_guard<std::mutex> lock(mutex_);
    const double frames = static_cast<double>(samples_.size()) / 2.0;
    // What the tempo processor still holds at the end is not played out.
    EXPECT_NEAR(frames, 44100.0, 4410.0);
    EXPECT_NEAR(LeftFrequency(samples_, 4410, 22050), 880.0, 8.0);
}

TEST_F(EngineRun, VolumeScalesWhatIsHeard) {
    Open(FixturePath("sine440_48k_2s.wav"));
    media_->volume = 0.5;
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return SampleCount() >= 2 * 22050; }, 10.0));
    Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    int16_t peak = 0;
    for (size_t i = 4410; i < 22050; ++i) {
        peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(samples_[2 * i])));
    }
    // lavfi's sine is at 1/8 of full scale (4096), spread over two channels
    // at -3 dB (2896), then halved.
    EXPECT_NEAR(peak, 1448, 8);
}

TEST_F(EngineRun, StopClosesASourceOfUnknownDurationAndPlayOpensItAgain) {
    ScratchDir dir;
    const std::string path = dir.File("live.mkv");
    std::filesystem::copy_file(FixturePath("ramp_unknown_duration.mkv"), path);
    Open(path);
    ASSERT_LE(media_->duration.load(), 0.0);
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 3; }, 10.0));
    Stop();
    EXPECT_FALSE(media_->stream->format);

    ASSERT_EQ(EnginePlay(media_), 0u);
    EXPECT_TRUE(media_->stream->format);
    const size_t before = PictureCount();
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= before + 3; }, 10.0));
    Stop();

    // Once the file is gone the play fails with the open's error.
    std::filesystem::remove(path);
    const ErrorCode gone = EnginePlay(media_);
    EXPECT_EQ(ErrorKind(gone), kKindBadSource);
    EXPECT_NE(media_->status.load(), kStatusPlaying);
    ExpectNoWorkers();
}

TEST_F(EngineRun, StopLeavesANetworkSourceOpen) {
    HttpServer server(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_TRUE(server.Start());
    Open(server.Url("ramp_sine440_4s.mp4"));
    ASSERT_EQ(media_->network_source.load(), 1);
    ASSERT_EQ(EnginePlay(media_), 0u);
    // The small file is read through at once; the pictures follow at their pace.
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 5 && media_->end_of_input.load() != 0; }, 10.0));
    // Buffering ended once the video queue reached its threshold.
    EXPECT_FALSE(Statuses(QUORVEL_STATUS_BUFFERED).empty());
    const AVFormatContext *format = media_->stream->format.get();
    const int requests = server.RequestCount();
    Stop();
    ExpectNoWorkers();
    EXPECT_EQ(media_->stream->format.get(), format);
    EXPECT_EQ(server.RequestCount(), requests);
    EXPECT_EQ(Statuses(QUORVEL_STATUS_STOPPED), std::vector<int32_t>{0});

    // Its input had ended, so the next play opens it again and starts over.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pictures_.clear();
    }
    ASSERT_EQ(EnginePlay(media_), 0u);
    EXPECT_GT(server.RequestCount(), requests);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 5; }, 10.0));
    EXPECT_LT(Pictures().front().shown, 0.5);
    Stop();
    server.Stop();
}

TEST_F(EngineRun, TimedOutNetworkSourceEndsTheReaderAndIsOpenedAgain) {
    HttpServer server(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_TRUE(server.Start());
    Open(server.Url("ramp_sine440_4s.mp4"));
    media_->blocking_timeout = 0.3;
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 5; }, 10.0));
    // The seek needs a new request, which the server leaves unanswered.
    server.StallResponses();
    ASSERT_EQ(OnSeek(media_, 1000000), 0u);
    ASSERT_TRUE(WaitFor([&] { return media_->read_ended.load() != 0; }, 10.0));
    EXPECT_EQ(ErrorKind(media_->last_error.load()), kKindTimeout);
    Stop();
    const std::vector<int32_t> stops = Statuses(QUORVEL_STATUS_STOPPED);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(ErrorKind(static_cast<ErrorCode>(stops[0])), kKindTimeout);

    server.Resume();
    const int requests = server.RequestCount();
    const size_t before = PictureCount();
    ASSERT_EQ(EnginePlay(media_), 0u);
    EXPECT_GT(server.RequestCount(), requests);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= before + 5; }, 10.0));
    Stop();
    server.Stop();
}

TEST_F(EngineRun, PositionAndDurationFollowTheSpeedAndAPendingSeek) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    EXPECT_EQ(GetPlayDuration(media_), static_cast<int64_t>(media_->duration.load() * 1000000.0));
    media_->speed = 2.0;
    EXPECT_EQ(GetPlayDuration(media_), static_cast<int64_t>(media_->duration.load() * 1000000.0) / 2);
    media_->speed = 1.0;

    media_->published_audio_clock = 1.25;
    media_->published_video_clock = 1.5;
    media_->audio_decoding_enabled = 1;
    EXPECT_EQ(GetPlayPosition(media_), 1250000);
    media_->audio_waited_for_video = 1;
    EXPECT_EQ(GetPlayPosition(media_), 1500000);
    media_->stream->seek_target = 2.7;
    media_->stream->seek_request = 1;
    EXPECT_EQ(GetPlayPosition(media_), 2000000);
    media_->stream->seek_request = 0;
    EXPECT_EQ(GetPlayPosition(nullptr), 0);
}

// Spins until the engine reads Stopped: the demux thread's own stop marks it
// before it has joined the other workers and rewound or closed the source,
// and a host call at that very moment must not overtake it.
bool SpinUntilStopped(const MediaCtx *media, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (media->status.load() != kStatusStopped) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST_F(EngineRun, SeekAsTheRunEndsByItselfWaitsForThatStop) {
    Open(FixturePath("ramp_sine440_2s_g12.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(SpinUntilStopped(media_, 20.0)) << "round " << round;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pictures_.clear();
        }
        ASSERT_EQ(OnSeek(media_, 1500000), 0u) << "round " << round;
        // The picture of the seek is the key frame before the target, 1.44 s.
        std::vector<Picture> pictures = Pictures();
        ASSERT_EQ(pictures.size(), 1u) << "round " << round;
        EXPECT_NEAR(pictures[0].shown, 1.44, 0.1) << "round " << round;
        // The stop's rewind came before the seek, not after it: the next run
        // starts at the target.
        ASSERT_EQ(EnginePlay(media_), 0u);
        ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 3; }, 10.0)) << "round " << round;
        pictures = Pictures();
        EXPECT_GE(pictures[1].shown, 1.35) << "round " << round;
    }
    ASSERT_TRUE(WaitFor([&] { return media_->status.load() == kStatusStopped; }, 10.0));
}

TEST_F(EngineRun, PlayAsARunOfUnknownDurationEndsOpensTheSourceAgain) {
    ScratchDir scratch;
    const std::string path = scratch.File("unknown_duration_end.mkv");
    std::filesystem::copy_file(FixturePath("ramp_unknown_duration.mkv"), path);
    Open(path);
    ASSERT_LE(media_->duration.load(), 0.0);
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(SpinUntilStopped(media_, 20.0));
    // The stop still running on the demux thread closes the source; the play
    // waits for it and opens the source again.
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Statuses(QUORVEL_STATUS_STOPPED).size() == 2; }, 20.0));
    EXPECT_GE(PictureCount(), 150u);
}

TEST_F(EngineRun, EachOpenDescribesOnlyItsOwnSource) {
    Open(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_EQ(media_->media_kind.load(), kMediaAudioVideo);

    // Audio only and shorter: its own kind and duration, seeks checked
    // against it.
    ASSERT_EQ(EngineOpen(FixturePath("sine440_48k_2s.wav").c_str(), media_), 0u);
    EXPECT_EQ(media_->media_kind.load(), kMediaAudioOnly);
    EXPECT_NEAR(GetPlayDuration(media_), 2000000, 50000);
    EXPECT_EQ(ErrorKind(OnSeek(media_, 3000000)), kKindInvalid);

    // A failed open after a good one keeps nothing of the good one: no
    // source, no kind, no duration, nothing to play.
    ASSERT_EQ(EngineOpen(FixturePath("ramp_sine440_4s.mp4").c_str(), media_), 0u);
    EXPECT_NE(EngineOpen((::testing::TempDir() + "missing.mp4").c_str(), media_), 0u);
    EXPECT_FALSE(media_->stream->format);
    EXPECT_EQ(media_->media_kind.load(), kMediaNone);
    EXPECT_EQ(GetPlayDuration(media_), 0);
    EXPECT_EQ(media_->path[0], '\0');
    EXPECT_EQ(ErrorKind(EnginePlay(media_)), kKindInvalid);
    EXPECT_EQ(media_->status.load(), kStatusIdle);
    ExpectNoWorkers();
}

}  // namespace
