// Steps of a player that plays into a real X window, with the audio device
// going to SDL's disk driver: the window and a snapshot show the stepped
// picture (its frame number read from the pixels), mirrored when the picture
// is, and the play that follows goes on from it with its sound.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/error_code.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/image_files.h"
#include "support/numbered_pictures.h"
#include "support/tone_analysis.h"
#include "support/wait_for.h"
#include "support/x11_window.h"

namespace {

constexpr int kWidth = 256;  // the 128x32 clip at twice its size
constexpr int kHeight = 64;

int WindowNumber(TestWindow &window, bool mirrored) {
    return NumberedPictureFrame(kWidth, kHeight, mirrored, [&](int x, int y) { return (window.PixelAt(x, y) >> 8) & 0xFF; });
}

int ImageNumber(const DecodedImage &image, bool mirrored) {
    return NumberedPictureFrame(image.width, image.height, mirrored, [&](int x, int y) {
        return static_cast<int>(image.rgb[(static_cast<size_t>(y) * image.width + x) * 3 + 1]);
    });
}

bool WindowShows(TestWindow &window, bool mirrored, int number) {
    return WaitFor([&] { return WindowNumber(window, mirrored) == number; }, 30.0);
}

TEST(FrameStepWindow, WindowAndSnapshotShowTheSteppedPictureAndPlayGoesOnWithSound) {
    struct Case {
        const char *name;
        bool mirrored;
    };
    for (const Case &c : {Case{"plain", false}, Case{"mirrored", true}}) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string device = scratch.File("device.pcm");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", device.c_str(), 1);
        TestWindow window(kWidth, kHeight);
        ASSERT_TRUE(window.ok()) << "needs an X server";
        XSetWindowAttributes attributes{};
        attributes.backing_store = Always;
        XChangeWindowAttributes(window.display(), static_cast<Window>(window.handle()), CWBackingStore, &attributes);
        XSync(window.display(), False);

        PlayerCtx *player = Quorvel_Create(window.handle());
        ASSERT_NE(player, nullptr);
        Quorvel_SetHFlip(player, c.mirrored ? 1 : 0);
        ASSERT_EQ(Quorvel_OpenFile(player, FixturePath("numbered_tone_8s.mp4").c_str()), 0u);
        ASSERT_EQ(Quorvel_Play(player), 0u);
        ASSERT_TRUE(WaitFor([&] { return WindowNumber(window, c.mirrored) > 0; }, 30.0));
        ASSERT_EQ(Quorvel_Pause(player), 0u);
        ASSERT_EQ(Quorvel_Seek(player, 1000000), 0u);  // picture 25, exactly, while paused

        ASSERT_EQ(Quorvel_StepFrame(player, 3), 0u);
        EXPECT_TRUE(WindowShows(window, c.mirrored, 28)) << WindowNumber(window, c.mirrored);
        EXPECT_EQ(Quorvel_GetPlayTime(player), 28 * 40000);
        const std::string snapshot = scratch.File("step.png");
        ASSERT_EQ(Quorvel_Snapshot(player, snapshot.c_str()), 0u);
        const DecodedImage image = ReadImageFile(snapshot);
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(ImageNumber(image, c.mirrored), 28);

        ASSERT_EQ(Quorvel_StepFrame(player, -4), 0u);
        EXPECT_TRUE(WindowShows(window, c.mirrored, 24)) << WindowNumber(window, c.mirrored);
        EXPECT_EQ(Quorvel_GetPlayTime(player), 24 * 40000);

        // Played on: the pictures after 24 come, and the sound with them.
        std::error_code unknown;
        const auto before = static_cast<size_t>(std::filesystem::file_size(device, unknown));
        ASSERT_EQ(Quorvel_Play(player), 0u);
        EXPECT_TRUE(WaitFor([&] { return WindowNumber(window, c.mirrored) > 30; }, 30.0));
        EXPECT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > 2000000; }, 30.0));
        EXPECT_EQ(Quorvel_Close(player), 0u);
        // What the device played after the resume is the tone, for at least
        // most of the second the play took to reach 2 s.
        const std::vector<int16_t> pcm = ReadPcmFile(device);
        ASSERT_GT(pcm.size() * 2, before);
        const size_t first = before / 2;
        const std::vector<ToneSegment> segments =
            ToneSegments(pcm.data() + first, (pcm.size() - first) / 2, 2, 0, 44100, 2205);
        double tone = 0.0;
        for (const ToneSegment &segment : segments) {
            // A segment's frequency is measured within the 4 % that joins windows.
            if (std::fabs(segment.frequency - 440.0) < 20.0) {
                tone += segment.seconds;
            }
        }
        EXPECT_GE(tone, 0.8) << DescribeSegments(segments);
    }
}

}  // namespace
