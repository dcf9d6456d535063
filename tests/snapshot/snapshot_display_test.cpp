// Snapshots of a playing player: the picture drawn in the window (mode 1003)
// written as the host asks, turned and mirrored as displayed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/player_ctx.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/image_files.h"
#include "support/x11_window.h"

namespace {

const bool kGlDriversHeld = HoldGlDrivers();

struct Orientation {
    int32_t angle = 0;
    int32_t hflip = 0;
    int32_t vflip = 0;
};

// A player on a real window, playing one fixture.
class PlayingPlayer {
public:
    PlayingPlayer(const std::string &fixture, Orientation orientation, QuorvelDataCallback callback = nullptr)
        : window_(640, 480) {
        // What the device plays goes to a file of the test's own.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", device_dir_.File("device.pcm").c_str(), 1);
        player_ = window_.ok() ? Quorvel_Create(window_.handle()) : nullptr;
        if (player_ == nullptr) {
            return;
        }
        if (callback != nullptr) {
            Quorvel_SetDataCallBack(player_, callback, nullptr);
        }
        opened_ = Quorvel_OpenFile(player_, FixturePath(fixture).c_str()) == 0;
        Quorvel_SetAngle(player_, orientation.angle);
        Quorvel_SetHFlip(player_, orientation.hflip);
        Quorvel_SetVFlip(player_, orientation.vflip);
    }
    ~PlayingPlayer() {
        if (player_ != nullptr) {
            Quorvel_Close(player_);
        }
    }

    bool Opened() const { return opened_; }
    PlayerCtx *player() const { return player_; }

    // Plays and waits (bounded) until a picture of the format is pending.
    bool PlayUntilPicture(int32_t format) {
        if (!opened_ || Quorvel_Play(player_) != 0) {
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(player_->picture_lock);
                if (player_->pending_pictures != nullptr && player_->pending_pictures->record.format == format) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    ScratchDir device_dir_;
    TestWindow window_;
    PlayerCtx *player_ = nullptr;
    bool opened_ = false;
};

void IgnoreFrame(int32_t, int32_t, int32_t, const uint8_t *, int64_t, void *) {}

}  // namespace

TEST(PlayerSnapshot, WritesThePlayingPictureInEveryFormat) {
    PlayingPlayer playing("snapshot_quadrants_640x480.mp4", {});
    ASSERT_TRUE(playing.Opened());
    ASSERT_TRUE(playing.PlayUntilPicture(kFrameModeYuv));
    ScratchDir dir;

    for (const char *name : {"shot.bmp", "shot2.BMP"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Quorvel_Snapshot(playing.player(), dir.File(name).c_str()), 0u);
        const std::string bmp = ReadFileBytes(dir.File(name));
        ASSERT_EQ(bmp.size(), 1228854u);
        EXPECT_EQ(bmp.substr(0, 2), "BM");
        // The first stored row is the picture's bottom row: blue | white.
        EXPECT_EQ(BmpColourAt(bmp, 640, 0, 160), 'B');
        EXPECT_EQ(BmpColourAt(bmp, 640, 0, 480), 'W');
        EXPECT_EQ(BmpColourAt(bmp, 640, 479, 160), 'R');
        EXPECT_EQ(BmpColourAt(bmp, 640, 479, 480), 'G');
    }

    struct Encoded {
        const char *name;
        AVCodecID codec;
    };
    // A JPEG after a PNG is written with the default encoder again.
    for (const Encoded &e : {Encoded{"shot.png", AV_CODEC_ID_PNG}, Encoded{"shot.jpg", AV_CODEC_ID_MJPEG}}) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(Quorvel_Snapshot(playing.player(), dir.File(e.name).c_str()), 0u);
        const DecodedImage image = ReadImageFile(dir.File(e.name));
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(image.codec, e.codec);
        EXPECT_EQ(image.width, 640);
        EXPECT_EQ(image.height, 480);
        EXPECT_EQ(image.Quadrants(), "RGBW");
    }

    EXPECT_EQ(Quorvel_Snapshot(playing.player(), dir.File("frame%d.jpg").c_str()), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.File("frame%d.jpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("frame1.jpg")));

    EXPECT_EQ(Quorvel_Snapshot(playing.player(), dir.File("missing/shot.png").c_str()), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

TEST(PlayerSnapshot, TurnsAndMirrorsAsDisplayed) {
    struct Case {
        const char *fixture;
        Orientation orientation;
        int width, height;
        const char *quadrants;  // TL TR BL BR; the source is red green / blue white
    };
    const Case cases[] = {
        {"snapshot_quadrants_1280x720.mp4", {90, 0, 0}, 720, 1280, "BRWG"},
        {"snapshot_quadrants_640x480.mp4", {180, 1, 0}, 640, 480, "BWRG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        PlayingPlayer playing(c.fixture, c.orientation);
        ASSERT_TRUE(playing.Opened());
        ASSERT_TRUE(playing.PlayUntilPicture(kFrameModeYuv));
        ScratchDir dir;
        EXPECT_EQ(Quorvel_Snapshot(playing.player(), dir.File("turned.png").c_str()), 0u);
        const DecodedImage image = ReadImageFile(dir.File("turned.png"));
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.Quadrants(), c.quadrants);
    }
}

TEST(PlayerSnapshot, WritesNothingWithoutADrawnPicture) {
    ScratchDir dir;
    {
        // Opened but not played: no picture yet.
        PlayingPlayer opened("snapshot_quadrants_640x480.mp4", {});
        ASSERT_TRUE(opened.Opened());
        EXPECT_EQ(Quorvel_Snapshot(opened.player(), dir.File("early.bmp").c_str()), 0u);
    }
    {
        // A data callback at open: the pending pictures are BGRA.
        PlayingPlayer bgra("snapshot_quadrants_640x480.mp4", {}, &IgnoreFrame);
        ASSERT_TRUE(bgra.PlayUntilPicture(kFrameModeBgra));
        EXPECT_EQ(Quorvel_Snapshot(bgra.player(), dir.File("bgra.bmp").c_str()), 0u);
        EXPECT_EQ(Quorvel_Snapshot(bgra.player(), dir.File("bgra.png").c_str()), 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}
