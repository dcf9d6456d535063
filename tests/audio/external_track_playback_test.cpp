// An external track during playback, headless: the engine runs in push mode
// and a sink records every chunk the decode step hands on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/external_track.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/tone_analysis.h"
#include "support/wait_for.h"

namespace {

constexpr int kRate = 44100;
// A media whose own tone lies far from every tone of the tracks, so that a
// window where the track changes tone never measures as the media's.
constexpr const char *kOwnToneMedia = "ramp_sine1500_4s.mp4";
constexpr double kOwnTone = 1500.0;

class TrackPlayback : public ::testing::Test {
protected:
    void TearDown() override {
        if (media_ != nullptr) {
            Stop();
            EngineDestroy(media_);
        }
    }

    void Open(const char *track, const char *media = "ramp_sine440_4s.mp4") {
        OpenWithTrack(FixturePath(track), media);
    }

    // The same with the track's path or URL as it is.
    void OpenWithTrack(const std::string &track, const char *media = "ramp_sine440_4s.mp4") {
        media_ = EngineCreate();
        ASSERT_NE(media_, nullptr);
        media_->frame_mode = kFrameModeBgra;
        media_->frame_callback = [](const PictureRecord *, void *) { return int32_t{0}; };
        media_->audio_sink = &TrackPlayback::OnAudio;
        media_->callback_user = this;
        ASSERT_EQ(EngineOpen(FixturePath(media).c_str(), media_), 0u);
        ASSERT_TRUE(RequestExternalTrack(media_, track.c_str()));
    }

    void Stop() {
        media_->abort_request = kAbortHostStop;
        EXPECT_EQ(EngineStop(media_), 0u);
    }

    // Waits until the sink has received the given seconds of sound more.
    void PlayFor(double seconds) {
        const size_t until = Frames() + static_cast<size_t>(seconds * kRate);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Frames() < until && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(Frames(), until);
    }

    size_t Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_.size() / 2;
    }

    // The segments from the first sound on (a track being opened is silent).
    std::vector<ToneSegment> Segments() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ToneSegment> segments = ToneSegments(samples_.data(), samples_.size() / 2, 2, 0, kRate, 2205);
        while (!segments.empty() && segments.front().frequency == 0.0) {
            segments.erase(segments.begin());
        }
        return segments;
    }

    static int32_t OnAudio(const uint8_t *pcm, int32_t length, void *user) {
        auto *self = static_cast<TrackPlayback *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lengths_.push_back(length);
        self->chunks_.emplace_back(self->samples_.size() / 2, self->media_->stream->audio_clock.load());
        const auto *samples = reinterpret_cast<const int16_t *>(pcm);
        self->samples_.insert(self->samples_.end(), samples, samples + length / 2);
        return 0;
    }

    MediaCtx *media_ = nullptr;
    std::mutex mutex_;
    std::vector<int16_t> samples_;
    std::vector<int32_t> lengths_;
    std::vector<std::pair<size_t, double>> chunks_;   // first frame, audio clock at hand-over
};

// Windows of the recorded sound (1024 frames each, left channel) in which the
// given tone is heard above level and stronger than each of the others, as
// "at 1.23 s: 2100" texts. A window where the track changes from one of its
// tones to another measures between them by its zero crossings, but by
// components it still shows the track's tones and not the one between.
std::vector<std::string> WindowsWithTone(const std::vector<int16_t> &samples, double frequency, double level,
                                         std::initializer_list<double> others = {}) {
    constexpr size_t kWindow = 1024;
    std::vector<std::string> heard;
    for (size_t first = 0; first + kWindow <= samples.size() / 2; first += kWindow / 2) {
        const int16_t *window = samples.data() + 2 * first;
        const double amplitude = WindowedToneAmplitude(window, kWindow, 2, 0, kRate, frequency);
        bool leads = amplitude > level;
        for (double other : others) {
            leads = leads && amplitude > WindowedToneAmplitude(window, kWindow, 2, 0, kRate, other);
        }
        if (leads) {
            char text[64];
            std::snprintf(text, sizeof text, "at %.2f s: %.0f", static_cast<double>(first) / kRate, amplitude);
            heard.emplace_back(text);
        }
    }
    return heard;
}

bool IsTone(const ToneSegment &segment, double frequency) {
    return segment.frequency > 0.0 && std::fabs(segment.frequency - frequency) < 0.04 * frequency;
}

TEST_F(TrackPlayback, FollowsSeeksDuringPlayAndTheStop) {
    AvLogCapture log;
    // The track's tone is 300 + 100 s Hz in second s.
    Open("loader_rising_300_600.ts", kOwnToneMedia);
    ASSERT_EQ(EnginePlay(media_), 0u);
    PlayFor(0.4);
    for (int64_t target : {1500000, 500000, 3000000}) {
        ASSERT_EQ(OnSeek(media_, target), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_EQ(OnSeek(media_, 2000000), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PlayFor(0.5);
    log.Clear();
    Stop();
    // The track's worker carries out the stop's rewind.
    EXPECT_TRUE(WaitFor([&] { return log.FirstWithPrefix("AudioSeek time_start:0 time_stamp:1400000 ") != ""; }, 10));

    const std::vector<ToneSegment> segments = Segments();
    ASSERT_GE(segments.size(), 2u) << DescribeSegments(segments);
    EXPECT_TRUE(IsTone(segments.front(), 300.0)) << DescribeSegments(segments);
    // The media's own sound resumes a little after the target (the audio read
    // with the target's picture is passed over), and the track with it: its
    // second at 2 s, then possibly the start of its next second.
    std::vector<ToneSegment> tail = segments;
    if (tail.size() >= 3 && IsTone(tail.back(), 600.0)) {
        tail.pop_back();
    }
    EXPECT_TRUE(IsTone(tail.back(), 500.0)) << DescribeSegments(segments);
    EXPECT_GE(tail.back().seconds, 0.3) << DescribeSegments(segments);
    // The media's own tone is never heard.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<std::string> own = WindowsWithTone(samples_, kOwnTone, 500.0, {300.0, 400.0, 500.0, 600.0});
    EXPECT_TRUE(own.empty()) << "the media's own tone " << own.size() << " times, first " << own.front() << "; "
                             << DescribeSegments(segments);
}

// A track whose source holds back (its open, its reads, its repositioning,
// its replacement): the device gets silence, never the media's own sound.
struct HeldTrackCase {
    const char *name;
    void (*hold)(HttpServer &server);  // before the open
    bool seek;                         // a seek while held
    bool replace;                      // the held track replaces one already playing
};

void PrintTo(const HeldTrackCase &c, std::ostream *os) { *os << c.name; }

class HeldTrack : public TrackPlayback, public ::testing::WithParamInterface<HeldTrackCase> {};

TEST_P(HeldTrack, LeavesSilenceAndNeverTheMediasOwnSound) {
    const HeldTrackCase &c = GetParam();
    HttpServer server(FixturePath("ext_track_880_4s.wav"));
    ASSERT_TRUE(server.Start());
    c.hold(server);
    if (c.replace) {
        Open("ext_track_880_2s.wav", kOwnToneMedia);
    } else {
        OpenWithTrack(server.Url("track.wav"), kOwnToneMedia);
    }
    media_->blocking_timeout = 30.0;
    ASSERT_EQ(EnginePlay(media_), 0u);
    PlayFor(0.5);
    if (c.replace) {
        ASSERT_TRUE(RequestExternalTrack(media_, server.Url("track.wav").c_str()));
        PlayFor(0.3);
    }
    if (c.seek) {
        ASSERT_EQ(OnSeek(media_, 1000000), 0u);
        PlayFor(0.3);
    }
    // Held for a while, then let go: the track comes back where the media is.
    PlayFor(0.6);
    server.Resume();
    const size_t resumed = Frames();
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::vector<int16_t> after(samples_.begin() + static_cast<std::ptrdiff_t>(2 * resumed), samples_.end());
            return !WindowsWithTone(after, 880.0, 1000.0).empty();
        },
        20))
        << "the track's 880 Hz after the server let go";
    Stop();

    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<std::string> own = WindowsWithTone(samples_, kOwnTone, 500.0, {880.0});
    EXPECT_TRUE(own.empty()) << "the media's own tone " << own.size() << " times, first " << own.front();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HeldTrack,
    ::testing::Values(
        HeldTrackCase{"AtItsOpen", [](HttpServer &s) { s.StallResponses(); }, false, false},
        HeldTrackCase{"InItsReads", [](HttpServer &s) { s.StallAfter(96 * 1024); }, false, false},
        // The open reads the head, then the samples from their start; the seek's
        // read is the third request.
        HeldTrackCase{"AtASeek", [](HttpServer &s) { s.StallFromRequest(3); }, true, false},
        HeldTrackCase{"WhenItReplacesAnother", [](HttpServer &s) { s.StallResponses(); }, false, true},
        HeldTrackCase{"InItsReadsAcrossASeek", [](HttpServer &s) { s.StallAfter(96 * 1024); }, true, false}),
    [](const ::testing::TestParamInfo<HeldTrackCase> &info) { return std::string(info.param.name); });

TEST_F(TrackPlayback, AfterASeekTheTrackPlaysWhereTheMediasOwnSoundIs) {
    // The track's tone is 300 + 100 s Hz in second s. After a seek to 2 s
    // the media's own sound resumes a little later than the target; the
    // track's tone under each chunk is that of the chunk's own time.
    Open("loader_rising_300_600.ts");
    ASSERT_EQ(EnginePlay(media_), 0u);
    PlayFor(0.3);
    ASSERT_EQ(OnSeek(media_, 2000000), 0u);
    const size_t from = Frames();
    PlayFor(1.3);
    Stop();

    std::lock_guard<std::mutex> lock(mutex_);
    int checked = 0;
    for (const auto &chunk : chunks_) {
        const double clock = chunk.second;
        const size_t first = chunk.first;
        // Clear of the seconds' edges, after the seek had settled.
        if (first < from + kRate / 2 || first + 2205 > samples_.size() / 2 ||
            clock - std::floor(clock) < 0.15 || clock - std::floor(clock) > 0.85 || clock < 2.0) {
            continue;
        }
        const double expected = 300.0 + 100.0 * std::floor(clock);
        const double heard = ToneFrequency(samples_.data() + 2 * first, 2205, 2, 0, kRate);
        EXPECT_NEAR(heard, expected, 0.04 * expected) << "at " << clock << " s";
        ++checked;
    }
    EXPECT_GT(checked, 10);
}

// The track's mark begins at 1.0 s of its time; it must be heard where the
// media's own sound is at 1.0 s (each chunk's clock gives its first sample's
// media time), not a compressed frame (21 ms) away: after the chunks played
// silent while the track opened, and after a seek that lands inside a frame.
class TrackTime : public TrackPlayback, public ::testing::WithParamInterface<int64_t> {};

TEST_P(TrackTime, MarkIsHeardAtItsMediaTime) {
    const int64_t seek_to = GetParam();
    Open("ext_track_mark_1s.m4a");
    ASSERT_EQ(EnginePlay(media_), 0u);
    PlayFor(0.2);
    size_t from = 0;
    if (seek_to >= 0) {
        ASSERT_EQ(OnSeek(media_, seek_to), 0u);
        ASSERT_TRUE(WaitFor([&] { return media_->stream->seek_request.load() == 0; }, 10));
        from = Frames();
    }
    PlayFor(1.2);
    Stop();

    std::lock_guard<std::mutex> lock(mutex_);
    size_t onset = 0;
    for (size_t i = from; i < samples_.size() / 2 && onset == 0; ++i) {
        if (std::abs(samples_[2 * i]) > 3000) {
            onset = i;
        }
    }
    ASSERT_GT(onset, 0u) << "the mark is never heard";
    // The chunk that holds the onset, and its media time.
    auto chunk = std::upper_bound(chunks_.begin(), chunks_.end(), onset,
                                  [](size_t frame, const std::pair<size_t, double> &c) { return frame < c.first; });
    ASSERT_NE(chunk, chunks_.begin());
    --chunk;
    const double heard = chunk->second + static_cast<double>(onset - chunk->first) / kRate;
    EXPECT_NEAR(heard, 1.0, 0.003) << "the mark at " << heard << " s of the media";
}

// -1: no seek; 0.5 s and 0.61 s fall inside a 1024-sample frame of the track.
INSTANTIATE_TEST_SUITE_P(Seeks, TrackTime, ::testing::Values(int64_t{-1}, int64_t{500000}, int64_t{610000}));

TEST_F(TrackPlayback, DoubleSpeedPlaysTheTrackAtDoubleFrequencyAndHalfDuration) {
    // As the media's own sound at double speed: the track's 1 s of 880 Hz
    // plays as 0.5 s of 1760 Hz, then silence while the media goes on.
    Open("ext_track_880_1s.wav");
    media_->speed = 2.0;
    media_->speed_changed = 1;
    // The track is taken up before the play, so that it is there from the
    // media's first chunk on.
    SubstituteExternalTrack(media_, 0);
    ASSERT_TRUE(WaitFor([&] { return ExternalTrackSettled(media_); }, 10));
    ASSERT_TRUE(ExternalTrackAttached(media_));
    ASSERT_EQ(EnginePlay(media_), 0u);
    PlayFor(0.9);
    Stop();

    const std::vector<ToneSegment> segments = Segments();
    ASSERT_EQ(segments.size(), 2u) << DescribeSegments(segments);
    EXPECT_TRUE(IsTone(segments[0], 1760.0)) << DescribeSegments(segments);
    EXPECT_NEAR(segments[0].seconds, 0.5, 0.07) << DescribeSegments(segments);
    EXPECT_EQ(segments[1].frequency, 0.0) << DescribeSegments(segments);
}

TEST_F(TrackPlayback, ShortTrackLeavesSilenceAtTheMediaChunkSizes) {
    Open("ext_track_880_1s.wav");
    ASSERT_EQ(EnginePlay(media_), 0u);
    PlayFor(1.6);
    EXPECT_GT(media_->stream->audio_clock.load(), 1.5);
    Stop();

    const std::vector<ToneSegment> segments = Segments();
    ASSERT_EQ(segments.size(), 2u) << DescribeSegments(segments);
    EXPECT_TRUE(IsTone(segments[0], 880.0)) << DescribeSegments(segments);
    EXPECT_NEAR(segments[0].seconds, 1.0, 0.1) << DescribeSegments(segments);
    EXPECT_EQ(segments[1].frequency, 0.0) << DescribeSegments(segments);
    // Every chunk keeps the length of the media's own audio: one 1024-sample
    // frame at 48 kHz, about 941 frames at 44.1 kHz, also after the track's end.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 1; i < lengths_.size(); ++i) {
        EXPECT_NEAR(lengths_[i], 941 * 4, 8) << "chunk " << i;
    }
}

}  // namespace
