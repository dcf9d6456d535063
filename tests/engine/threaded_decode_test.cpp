// The engine with its threaded video decoder, which hands out each picture
// several packets after the packet that carried it: the seek pictures, the
// end of the input and a resolution change mid-stream still give the right
// pictures, and none is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "support/fixtures.h"
#include "support/wait_for.h"
#include "video/video_open.h"

namespace {

struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    double shown = 0.0;  // media time read from the picture's brightness
};

// Media time of a picture of the ramp fixtures (luma = 50 x seconds), read
// back from the red value of its BGRA centre.
double ShownTime(const PictureRecord *picture) {
    const uint8_t *centre = picture->data + (static_cast<size_t>(picture->height / 2) * picture->width +
                                             static_cast<size_t>(picture->width / 2)) * 4;
    const double luma = centre[2] * 219.0 / 255.0 + 16.0;
    return luma / 50.0;
}

class ThreadedDecode : public ::testing::Test {
protected:
    void SetUp() override {
        if (VideoDecoderThreadCount() < 2) {
            GTEST_SKIP() << "one processor, or a ThreadSanitizer build: the decoder runs unthreaded";
        }
    }
    void TearDown() override {
        if (media_ != nullptr) {
            media_->abort_request = kAbortHostStop;
            EXPECT_EQ(EngineStop(media_), 0u);
            EngineDestroy(media_);
        }
    }

    void Open(const std::string &path) {
        media_ = EngineCreate();
        ASSERT_NE(media_, nullptr);
        media_->frame_mode = kFrameModeBgra;
        media_->frame_callback = &ThreadedDecode::OnPicture;
        media_->callback_user = this;
        media_->audio_sink = &ThreadedDecode::OnAudio;
        ASSERT_EQ(EngineOpen(path.c_str(), media_), 0u) << path;
        // The decoder under test delays its pictures.
        ASSERT_NE(media_->video_decoder->active_thread_type & FF_THREAD_FRAME, 0);
        ASSERT_EQ(media_->video_decoder->thread_count, VideoDecoderThreadCount());
    }

    // Plays to the end of the input and waits for the run to stop itself.
    void PlayToTheEnd() {
        ASSERT_EQ(EnginePlay(media_), 0u);
        ASSERT_TRUE(WaitFor([&] { return media_->status.load() == kStatusStopped; }, 20.0));
    }

    std::vector<Picture> Pictures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_;
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        pictures_.clear();
    }

    static int32_t OnPicture(const PictureRecord *picture, void *user) {
        auto *self = static_cast<ThreadedDecode *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->pictures_.push_back({picture->width, picture->height, ShownTime(picture)});
        return 0;
    }

    // The sound goes nowhere; taking it keeps the audio clock running.
    static int32_t OnAudio(const uint8_t *, int32_t, void *) { return 0; }

    MediaCtx *media_ = nullptr;
    std::mutex mutex_;
    std::vector<Picture> pictures_;
};

// 2 s at 25 pictures per second, key frames every 0.48 s: the last key frame
// at 1.92 s has fewer pictures after it than the decoder holds back.
TEST_F(ThreadedDecode, SeekWhileStoppedShowsTheKeyFrameBeforeTheTargetAndPlayGoesOnToTheEnd) {
    struct Case {
        int64_t target_us;
        double key_frame;
    };
    const Case cases[] = {{500000, 0.48}, {1500000, 1.44}, {1950000, 1.92}};
    Open(FixturePath("ramp_sine440_2s_g12.mp4"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target_us);
        Forget();
        ASSERT_EQ(OnSeek(media_, c.target_us), 0u);
        std::vector<Picture> pictures = Pictures();
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_NEAR(pictures[0].shown, c.key_frame, 0.05);

        // Playing on shows every later picture once, in order, to the last.
        PlayToTheEnd();
        pictures = Pictures();
        const size_t expected = static_cast<size_t>((2.0 - c.key_frame) * 25.0 + 0.5);
        EXPECT_EQ(pictures.size(), expected);
        for (size_t i = 1; i < pictures.size(); ++i) {
            EXPECT_GT(pictures[i].shown, pictures[i - 1].shown) << "picture " << i;
        }
        EXPECT_NEAR(pictures.back().shown, 1.96, 0.05);
    }
}

TEST_F(ThreadedDecode, SeekWhilePlayingNearTheEndShowsThePictureAtTheTarget) {
    Open(FixturePath("ramp_sine440_2s_g12.mp4"));
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Pictures().size() >= 3; }, 10.0));
    const size_t before = Pictures().size();
    ASSERT_EQ(OnSeek(media_, 1950000), 0u);
    ASSERT_TRUE(WaitFor([&] { return media_->status.load() == kStatusStopped; }, 20.0));
    const std::vector<Picture> pictures = Pictures();
    // After the pictures that were on their way, the one at the target.
    bool at_target = false;
    for (size_t i = before; i < pictures.size(); ++i) {
        if (pictures[i].shown >= 1.9) {
            at_target = true;
            EXPECT_NEAR(pictures[i].shown, 1.96, 0.05);
            EXPECT_EQ(i + 1, pictures.size()) << "the target is the last picture";
            break;
        }
    }
    EXPECT_TRUE(at_target);
}

// Two coded streams of different sizes one after the other in one transport
// stream: the decoder changes its picture size mid-stream.
TEST_F(ThreadedDecode, ResolutionChangeMidStreamDeliversEveryPictureAtItsSize) {
    ScratchDir dir;
    const std::string ramp = "geq=lum='clip(T*50,0,255)':cb=128:cr=128";
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i \"nullsrc=size=64x48:rate=25:duration=1," + ramp +
                          "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g 25 -f mpegts " +
                          dir.File("small.ts")));
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i \"nullsrc=size=96x72:rate=25:duration=1," + ramp +
                          "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g 25 -output_ts_offset 1"
                          " -f mpegts " + dir.File("large.ts")));
    std::string bytes;
    for (const char *name : {"small.ts", "large.ts"}) {
        std::ifstream in(dir.File(name), std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string path = dir.Write("both.ts", bytes);

    Open(path);
    PlayToTheEnd();
    const std::vector<Picture> pictures = Pictures();
    ASSERT_EQ(pictures.size(), 50u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const bool small = i < 25;
        EXPECT_EQ(pictures[i].width, small ? 64 : 96) << "picture " << i;
        EXPECT_EQ(pictures[i].height, small ? 48 : 72) << "picture " << i;
        // Each stream's ramp starts at 0; below luma 16 the picture is black.
        const double expected = static_cast<double>(small ? i : i - 25) / 25.0;
        EXPECT_NEAR(pictures[i].shown, std::max(expected, 16.0 / 50.0), 0.1) << "picture " << i;
    }
}

}  // namespace
