// The reader's packet queues stay bounded during real runs: the video queue of
// a file whose audio ends long before its video, and the subtitle queue of a
// chosen subtitle stream that nothing reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/demux_thread.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "subtitle/subtitle_settings.h"
#include "support/fixtures.h"
#include "support/wait_for.h"

namespace {

// Records the largest value a probe of the engine shows while a run goes on.
class PeakSampler {
public:
    template <typename Probe>
    explicit PeakSampler(Probe probe)
        : thread_([this, probe] {
              while (!done_.load()) {
                  const double value = probe();
                  double peak = peak_.load();
                  while (value > peak && !peak_.compare_exchange_weak(peak, value)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~PeakSampler() { Finish(); }
    double Finish() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<double> peak_{0.0};
    std::thread thread_;
};

class QueueBounds : public ::testing::Test {
protected:
    void TearDown() override {
        if (media_ != nullptr) {
            media_->abort_request = kAbortHostStop;
            EngineStop(media_);
            EngineDestroy(media_);
        }
    }

    void Open(const char *name) {
        media_ = EngineCreate();
        ASSERT_NE(media_, nullptr);
        media_->frame_mode = kFrameModeBgra;
        media_->frame_callback = [](const PictureRecord *, void *) { return int32_t{0}; };
        media_->audio_sink = [](const uint8_t *, int32_t, void *) { return int32_t{0}; };
        ASSERT_EQ(EngineOpen(FixturePath(name).c_str(), media_), 0u) << name;
    }

    MediaCtx *media_ = nullptr;
};

TEST_F(QueueBounds, VideoQueueStaysBoundedAfterTheAudioEnds) {
    Open("video60s_audio1s.mp4");
    ASSERT_EQ(media_->media_kind.load(), kMediaAudioVideo);
    StreamState *is = media_->stream.get();
    const double frame = media_->frame_duration;
    ASSERT_GT(frame, 0.0);
    PeakSampler seconds([is, frame] { return is->video_queue.count.load() * frame; });
    PeakSampler bytes([is] { return static_cast<double>(is->video_queue.size.load()); });
    ASSERT_EQ(EnginePlay(media_), 0u);
    // Past the end of the audio: the reader has had time to take in the
    // rest of the file, were it not held back.
    ASSERT_TRUE(WaitFor([&] { return media_->published_video_clock.load() > 1.5; }, 30))
        << "video clock " << media_->published_video_clock.load() << " audio clock "
        << media_->published_audio_clock.load() << " queued " << is->video_queue.count.load();
    const double peak_seconds = seconds.Finish();
    const double peak_bytes = bytes.Finish();
    EXPECT_LE(peak_seconds, kVideoQueueSecondsCap + 2 * frame);
    EXPECT_GT(peak_seconds, 0.0);
    EXPECT_LE(peak_bytes, static_cast<double>(kVideoQueueByteCap));
    // The run still reaches its end: the video keeps coming as it is played.
    EXPECT_EQ(media_->status.load(), kStatusPlaying);
    EXPECT_EQ(media_->end_of_input.load(), 0);
}

TEST_F(QueueBounds, SubtitleQueueIsBoundedAndFlushedAtTheStop) {
    Open("queue_subtitles_6s.mkv");
    int32_t subtitle_stream = -1;
    const AVFormatContext *format = media_->stream->format.get();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            subtitle_stream = static_cast<int32_t>(i);
        }
    }
    ASSERT_GE(subtitle_stream, 0);
    ASSERT_EQ(SetSubtitleStreamIndex(media_, subtitle_stream), 0u);
    PacketQueue *queue = &media_->stream->subtitle_queue;
    PeakSampler count([queue] { return static_cast<double>(queue->count.load()); });

    // A run to the end: the reader reads all 600 cues, the run's own stop
    // flushes what is queued.
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return media_->read_ended.load() != 0; }, 30));
    ASSERT_EQ(media_->status.load(), kStatusStopped);
    EXPECT_EQ(queue->count.load(), 0);
    EXPECT_EQ(queue->size.load(), 0);

    // A run the host stops half-way.
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return queue->count.load() >= kSubtitleQueueCount; }, 30));
    EXPECT_LE(queue->count.load(), kSubtitleQueueCount);
    EXPECT_LE(queue->size.load(), kSubtitleQueueByteCap);
    media_->abort_request = kAbortHostStop;
    ASSERT_EQ(EngineStop(media_), 0u);
    EXPECT_EQ(queue->count.load(), 0);
    EXPECT_EQ(queue->size.load(), 0);
    const double peak = count.Finish();
    EXPECT_LE(peak, kSubtitleQueueCount);
    EXPECT_EQ(peak, kSubtitleQueueCount) << "the subtitle packets reach the queue";
}

}  // namespace
