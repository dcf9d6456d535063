// The settings, callback and getter calls: what each stores, and the results
// for a null handle and for a handle without engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/trace_capture.h"
#include "support/x11_window.h"

namespace {

void DataSink(int32_t, int32_t, int32_t, const uint8_t *, int64_t, void *) {}
void StatusSink(int32_t, void *, void *) {}
void DispatchSink(const uint8_t *, int32_t, int32_t) {}
void SpectrumSink(const float *, int32_t) {}
void DropSink(const char *, void *, int32_t) {}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", scratch_.File("device.pcm").c_str(), 1);
        ASSERT_TRUE(window_.ok()) << "needs an X server";
        player_ = Quorvel_Create(window_.handle());
        ASSERT_NE(player_, nullptr);
    }
    void TearDown() override {
        if (player_ != nullptr) {
            Quorvel_Close(player_);
        }
    }
    ScratchDir scratch_;
    TestWindow window_{320, 180};
    PlayerCtx *player_ = nullptr;
};

// 0 for success, else the kind of the code.
uint32_t Kind(ErrorCode code) { return code == 0 ? 0 : ErrorKind(code); }

TEST_F(Settings, NullHandleAndNullEngineResults) {
    struct Case {
        const char *call;
        std::function<ErrorCode(PlayerCtx *)> run;
        uint32_t null_handle;
        uint32_t null_engine;
    };
    const Case cases[] = {
        {"SetDataCallBack", [](PlayerCtx *p) { return Quorvel_SetDataCallBack(p, DataSink, nullptr); }, 2, 0},
        {"SetStatusCallback", [](PlayerCtx *p) { return Quorvel_SetStatusCallback(p, StatusSink, nullptr); }, 2, 0},
        {"SetAudioDispatchCallback", [](PlayerCtx *p) { return Quorvel_SetAudioDispatchCallback(p, DispatchSink); }, 2, 0},
        {"SetAudioDispatchFFTCallback", [](PlayerCtx *p) { return Quorvel_SetAudioDispatchFFTCallback(p, SpectrumSink); }, 2, 0},
        {"SetDropFileCallback", [](PlayerCtx *p) { return Quorvel_SetDropFileCallback(p, DropSink, nullptr); }, 2, 0},
        {"SetAudioStreamIndex", [](PlayerCtx *p) { return Quorvel_SetAudioStreamIndex(p, 1); }, 2, 0},
        {"SetVideoStreamIndex", [](PlayerCtx *p) { return Quorvel_SetVideoStreamIndex(p, 0); }, 2, 0},
        {"SetSpeed", [](PlayerCtx *p) { return Quorvel_SetSpeed(p, 1.5); }, 2, 0},
        {"SetVolTimes", [](PlayerCtx *p) { return Quorvel_SetVolTimes(p, 0.5); }, 2, 2},
        {"SetAudioChannel", [](PlayerCtx *p) { return Quorvel_SetAudioChannel(p, 1); }, 2, 0},
        {"SetAudioDelayTime", [](PlayerCtx *p) { return Quorvel_SetAudioDelayTime(p, 5000); }, 2, 2},
        {"SetAudioPath", [](PlayerCtx *p) { return Quorvel_SetAudioPath(p, "/a.wav"); }, 2, 2},
        {"SetAngle", [](PlayerCtx *p) { return Quorvel_SetAngle(p, 90); }, 2, 0},
        {"SetHFlip", [](PlayerCtx *p) { return Quorvel_SetHFlip(p, 1); }, 2, 0},
        {"SetVFlip", [](PlayerCtx *p) { return Quorvel_SetVFlip(p, 1); }, 2, 0},
        {"SetBCS", [](PlayerCtx *p) { return Quorvel_SetBCS(p, 10, 20, 30); }, 2, 0},
        {"SetAspect", [](PlayerCtx *p) { return Quorvel_SetAspect(p, 1.5); }, 2, 0},
        {"SetSubtitleColor", [](PlayerCtx *p) { return Quorvel_SetSubtitleColor(p, 0xFFFFFF); }, 2, 2},
        {"SetSubtitleShadowColor", [](PlayerCtx *p) { return Quorvel_SetSubtitleShadowColor(p, 0); }, 2, 2},
        {"SetSubtitlePosition", [](PlayerCtx *p) { return Quorvel_SetSubtitlePosition(p, 3); }, 2, 2},
        {"SetLeftOffset", [](PlayerCtx *p) { return Quorvel_SetLeftOffset(p, 4); }, 2, 0},
        {"SetTopOffset", [](PlayerCtx *p) { return Quorvel_SetTopOffset(p, 4); }, 2, 0},
        {"SetRightOffset", [](PlayerCtx *p) { return Quorvel_SetRightOffset(p, 4); }, 2, 0},
        {"SetBottomOffset", [](PlayerCtx *p) { return Quorvel_SetBottomOffset(p, 4); }, 2, 0},
        {"SetZoomX", [](PlayerCtx *p) { return Quorvel_SetZoomX(p, 2.0); }, 2, 0},
        {"SetZoomY", [](PlayerCtx *p) { return Quorvel_SetZoomY(p, 2.0); }, 2, 0},
        {"GetFontInfo", [](PlayerCtx *p) { return Quorvel_GetFontInfo(p, nullptr); }, 0, 0},
        {"Refresh", [](PlayerCtx *p) { return Quorvel_Refresh(p); }, 2, 2},
        {"Pause", [](PlayerCtx *p) { return Quorvel_Pause(p); }, 2, 2},
        {"Seek", [](PlayerCtx *p) { return Quorvel_Seek(p, 0); }, 2, 2},
    };
    MediaCtx *media = player_->hMedia;
    for (const Case &c : cases) {
        EXPECT_EQ(Kind(c.run(nullptr)), c.null_handle) << c.call;
        player_->hMedia = nullptr;
        EXPECT_EQ(Kind(c.run(player_)), c.null_engine) << c.call;
        player_->hMedia = media;
    }
    player_->hMedia = nullptr;
    EXPECT_EQ(Quorvel_GetStatus(player_), 0xFFFFFFFFu);
    EXPECT_EQ(Quorvel_GetDuration(player_), -1);
    EXPECT_EQ(Quorvel_GetPlayTime(player_), 0);
    player_->hMedia = media;
    // With no engine the player-level stores still happen.
    EXPECT_EQ(player_->data_callback.load(), &DataSink);
    EXPECT_EQ(player_->audio_channel.load(), 1u);
    EXPECT_EQ(player_->drop_file_callback.load(), &DropSink);
}

TEST_F(Settings, StoresWhatEachCallSets) {
    MediaCtx *media = player_->hMedia;
    int user = 0;
    ASSERT_EQ(Quorvel_SetStatusCallback(player_, StatusSink, &user), 0u);
    EXPECT_EQ(media->status_callback.load(), &StatusSink);
    EXPECT_EQ(media->status_user.load(), &user);
    Quorvel_SetAudioStreamIndex(player_, 3);
    Quorvel_SetVideoStreamIndex(player_, 2);
    EXPECT_EQ(media->audio_stream_index.load(), 3);
    EXPECT_EQ(media->video_stream_index.load(), 2);
    Quorvel_SetSpeed(player_, 1.5);
    EXPECT_DOUBLE_EQ(media->speed.load(), 1.5);
    EXPECT_EQ(media->speed_changed.load(), 1);
    Quorvel_SetVolTimes(player_, 0.25);
    EXPECT_DOUBLE_EQ(media->volume.load(), 0.25);
    Quorvel_SetAudioDelayTime(player_, -40000);
    EXPECT_EQ(media->audio_delay.load(), -40000);
    for (auto set : {Quorvel_SetAngle, Quorvel_SetHFlip, Quorvel_SetVFlip}) {
        media->rebuild_filter = 0;
        set(player_, 1);
        EXPECT_EQ(media->rebuild_filter.load(), 1);
    }
    EXPECT_EQ(media->user_angle.load(), 1);
    EXPECT_EQ(media->hflip.load(), 1);
    EXPECT_EQ(media->vflip.load(), 1);

    // BCS asks for the picture again only while paused.
    Quorvel_SetBCS(player_, 10, -20, 30);
    EXPECT_EQ(media->brightness.load(), 10);
    EXPECT_EQ(media->contrast.load(), -20);
    EXPECT_EQ(media->saturation.load(), 30);
    EXPECT_EQ(media->refresh_picture.load(), 0);
    media->status = kStatusPlaying;
    Quorvel_SetBCS(player_, 1, 2, 3);
    EXPECT_EQ(media->refresh_picture.load(), 0);
    media->status = kStatusPaused;
    Quorvel_SetBCS(player_, 1, 2, 3);
    EXPECT_EQ(media->refresh_picture.load(), 1);
    media->status = kStatusIdle;

    // The ignored calls change nothing anywhere.
    const double aspect = player_->display_aspect.load();
    Quorvel_SetZoomX(player_, 3.0);
    Quorvel_SetLeftOffset(player_, 7);
    Quorvel_SetSubtitleColor(player_, 0x123456);
    EXPECT_DOUBLE_EQ(player_->display_aspect.load(), aspect);
}

TEST_F(Settings, AudioPathStoresAndRaisesItsFlag) {
    MediaCtx *media = player_->hMedia;
    ASSERT_EQ(Quorvel_SetAudioPath(player_, "/music/other.wav"), 0u);
    EXPECT_STREQ(media->audio_path, "/music/other.wav");
    EXPECT_EQ(media->audio_path_changed.load(), 1);
    for (const char *none : {"", static_cast<const char *>(nullptr)}) {
        media->audio_path_changed = 0;
        ASSERT_EQ(Quorvel_SetAudioPath(player_, none), 0u);
        EXPECT_STREQ(media->audio_path, "");
        EXPECT_EQ(media->audio_path_changed.load(), 1);
    }
    // A path that does not fit the store is refused and changes nothing.
    media->audio_path_changed = 0;
    const std::string tooLong(kPathBytes, 'a');
    EXPECT_EQ(ErrorKind(Quorvel_SetAudioPath(player_, tooLong.c_str())), kKindInvalid);
    EXPECT_EQ(media->audio_path_changed.load(), 0);
}

TEST_F(Settings, SpeedMustBePositive) {
    MediaCtx *media = player_->hMedia;
    for (double refused : {0.0, -0.5, std::nan("")}) {
        EXPECT_EQ(ErrorKind(Quorvel_SetSpeed(player_, refused)), kKindInvalid) << refused;
    }
    EXPECT_DOUBLE_EQ(media->speed.load(), 1.0);
    EXPECT_EQ(media->speed_changed.load(), 0);
}

TEST_F(Settings, AspectTracesAndFallsBackToTheSource) {
    TraceCapture traces;
    ASSERT_EQ(Quorvel_SetAspect(player_, 1.5), 0u);
    EXPECT_DOUBLE_EQ(player_->display_aspect.load(), 1.5);
    EXPECT_EQ(player_->aspect_changed.load(), 1u);
    EXPECT_TRUE(traces.Contains("Quorvel_SetAspect IN apsect\xA3\xBA" "1.500"));
    EXPECT_TRUE(traces.Contains("Quorvel_SetAspect OUT apsect\xA3\xBA" "1.500"));
    EXPECT_TRUE(traces.FirstWithPrefix("Quorvel_SetAspect pVideoTrackInfo").empty());

    // Without a source the track record stays zero: the aspect becomes 0.
    ASSERT_EQ(Quorvel_SetAspect(player_, 0.0), 0u);
    EXPECT_TRUE(traces.Contains("Quorvel_SetAspect pVideoTrackInfo apsect\xA3\xBA" "0.000 nWidth:0 nHeight:0"));
    EXPECT_DOUBLE_EQ(player_->display_aspect.load(), 0.0);

    // The quadrant file states a 1:1 sample aspect ratio: 320 / 180.
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath("quadrants_320x180_2s.mp4").c_str()), 0u);
    traces.Clear();
    ASSERT_EQ(Quorvel_SetAspect(player_, 0.005), 0u);
    EXPECT_NEAR(player_->display_aspect.load(), 320.0 / 180.0, 1e-9);
    EXPECT_TRUE(traces.Contains("Quorvel_SetAspect pVideoTrackInfo apsect\xA3\xBA" "1.778 nWidth:320 nHeight:180"));
    EXPECT_TRUE(traces.Contains("Quorvel_SetAspect OUT apsect\xA3\xBA" "1.778"));
    EXPECT_EQ(ErrorKind(Quorvel_SetAspect(nullptr, 1.0)), kKindInvalid);
}

TEST_F(Settings, DisplayAspectOfTheOpenVideo) {
    TraceCapture traces;
    double aspect = -1.0;
    EXPECT_EQ(ErrorKind(Quorvel_GetDisplayApsect(player_, &aspect)), kKindInvalid);
    EXPECT_EQ(ErrorKind(Quorvel_GetDisplayApsect(nullptr, &aspect)), kKindInvalid);
    EXPECT_DOUBLE_EQ(aspect, -1.0);
    EXPECT_TRUE(traces.Contains("Ulmadex_GetDisplayApsect IN \n"));
    EXPECT_FALSE(traces.Contains("Ulmadex_GetDisplayApsect OUT \n"));
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath("quadrants_320x180_2s.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_GetDisplayApsect(player_, &aspect), 0u);
    EXPECT_NEAR(aspect, 320.0 / 180.0, 1e-9);
    EXPECT_EQ(Quorvel_GetDisplayApsect(player_, nullptr), 0u);
    EXPECT_TRUE(traces.Contains("Ulmadex_GetDisplayApsect OUT \n"));
}

TEST_F(Settings, FrameModeFollowsTheDataCallbackAtOpen) {
    const std::string file = FixturePath("quadrants_320x180_2s.mp4");
    ASSERT_EQ(Quorvel_OpenFile(player_, file.c_str()), 0u);
    EXPECT_EQ(player_->hMedia->frame_mode.load(), kFrameModeYuv);
    Quorvel_SetDataCallBack(player_, DataSink, nullptr);
    ASSERT_EQ(Quorvel_OpenFile(player_, file.c_str()), 0u);
    EXPECT_EQ(player_->hMedia->frame_mode.load(), kFrameModeBgra);
    EXPECT_EQ(player_->hMedia->callback_user.load(), player_);
}

TEST_F(Settings, OpenTracesTheFileNameInTheAnsiCodePage) {
    TraceCapture traces;
    const ErrorCode empty = Quorvel_OpenFile(player_, "");
    const ErrorCode none = Quorvel_OpenFile(player_, nullptr);
    EXPECT_EQ(ErrorKind(empty), kKindInvalid);
    EXPECT_EQ(empty, none);
    EXPECT_TRUE(traces.Contains("Quorvel_OpenFile IN NULL PATH\n"));
    EXPECT_TRUE(traces.FirstWithPrefix("Quorvel_OpenFile OUT Failed").empty());

    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "Quorvel_OpenFile IN pPlayerCtx:%p szFile:", static_cast<void *>(player_));
    const std::string missing = scratch_.File("caf\xC3\xA9.mp4");
    traces.Clear();
    EXPECT_NE(Quorvel_OpenFile(player_, missing.c_str()), 0u);
    // The test runs in the C locale: characters beyond ASCII become '?'.
    EXPECT_TRUE(traces.Contains(std::string(prefix) + scratch_.File("caf?.mp4") + "\n"));
    EXPECT_FALSE(traces.FirstWithPrefix("Quorvel_OpenFile OUT Failed: 0x").empty());

    const std::string longName = scratch_.File(std::string(255, 'n') + ".mp4");
    traces.Clear();
    EXPECT_NE(Quorvel_OpenFile(player_, longName.c_str()), 0u);
    EXPECT_TRUE(traces.Contains(std::string(prefix) + "\n"));
}

}  // namespace
