// A player's subtitle font set-up (a fontconfig scan that can take long)
// held as long as the test likes while another player draws subtitles: the
// other player's pictures keep coming with their text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/player_ctx.h"
#include "quorvel.h"
#include "subtitle/overlay_drawing.h"
#include "subtitle/subtitle_renderer.h"
#include "support/fixtures.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 270;
const char kClip[] = "dark_480x270_30s.mp4";

// Counts the pictures a data callback is handed with white text in their
// lower fifth (the clip itself is dark grey).
class TextPictures {
public:
    static void Receive(int32_t width, int32_t height, int32_t pitch, const uint8_t *pixels, int64_t, void *user) {
        int white = 0;
        for (int32_t y = height * 4 / 5; y < height; ++y) {
            const uint8_t *row = pixels + static_cast<ptrdiff_t>(y) * pitch;
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t *p = row + x * 4;
                white += p[0] >= 200 && p[1] >= 200 && p[2] >= 200 ? 1 : 0;
            }
        }
        if (white > 20) {
            static_cast<TextPictures *>(user)->count_.fetch_add(1);
        }
    }
    int Count() const { return count_.load(); }

private:
    std::atomic<int> count_{0};
};

// Holds the font set-up of one engine's subtitle renderer until released.
struct SetupGate {
    std::mutex mutex;
    std::condition_variable changed;
    const SubtitleRenderer *held = nullptr;   // the renderer whose set-up is held
    bool entered = false;
    bool released = false;

    static void Hold(const SubtitleRenderer *renderer);
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};
SetupGate g_gate;

void SetupGate::Hold(const SubtitleRenderer *renderer) {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    if (renderer == nullptr || renderer != g_gate.held) {
        return;
    }
    g_gate.entered = true;
    g_gate.changed.notify_all();
    // The test releases it whatever its checks found; the bound only ends a
    // run whose test is gone.
    g_gate.changed.wait_for(lock, std::chrono::seconds(300), [] { return g_gate.released; });
}

class Player {
public:
    explicit Player(const TestWindow &window) : player_(Quorvel_Create(window.handle())) {}
    ~Player() {
        if (player_ != nullptr) {
            Watchdog guard(30.0, "close");
            Quorvel_Close(player_);
        }
    }
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    PlayerCtx *get() const { return player_; }
    // Plays the clip with the subtitle file drawn into the pictures handed
    // to the counter.
    void Play(const std::string &subtitle, TextPictures *pictures) {
        ASSERT_NE(player_, nullptr);
        ASSERT_EQ(Quorvel_SetDataCallBack(player_, &TextPictures::Receive, pictures), 0u);
        ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kClip).c_str()), 0u);
        ASSERT_EQ(Quorvel_SetSubtitle(player_, subtitle.c_str()), 0u);
        ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
        ASSERT_EQ(Quorvel_Play(player_), 0u);
    }

private:
    PlayerCtx *player_;
};

}  // namespace

TEST(SubtitleFontSetup, PlayerDrawingSubtitlesGoesOnWhileAnotherSetsItsFontsUp) {
    ScratchDir scratch;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", scratch.File("device.pcm").c_str(), 1);
    TestWindow firstWindow(kWidth, kHeight);
    TestWindow secondWindow(kWidth, kHeight);
    ASSERT_TRUE(firstWindow.ok() && secondWindow.ok()) << "needs an X server";
    // One line through the whole clip: every picture carries it.
    const std::string srt = scratch.Write("lines.srt", "1\n00:00:00,000 --> 00:01:00,000\nWWWWWW\n");

    TextPictures firstPictures;
    TextPictures secondPictures;
    Player first(firstWindow);
    Player second(secondWindow);
    ASSERT_NE(second.get(), nullptr);
    {
        std::lock_guard<std::mutex> lock(g_gate.mutex);
        g_gate.held = second.get()->hMedia->subtitle_renderer.get();
        g_gate.entered = false;
        g_gate.released = false;
    }
    SetSubtitleFontSetupHook(&SetupGate::Hold);
    // Released before the players close, whatever the checks found.
    struct Unhook {
        ~Unhook() {
            g_gate.Release();
            SetSubtitleFontSetupHook(nullptr);
        }
    } unhook;

    ASSERT_NO_FATAL_FAILURE(first.Play(srt, &firstPictures));
    // Its fonts are set up once its pictures carry the line.
    ASSERT_TRUE(WaitFor([&] { return firstPictures.Count() > 0; }, 20.0));
    ASSERT_NO_FATAL_FAILURE(second.Play(srt, &secondPictures));
    {
        std::unique_lock<std::mutex> lock(g_gate.mutex);
        ASSERT_TRUE(g_gate.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_gate.entered; }))
            << "the second player's font set-up never began";
    }
    // While the second player's set-up is held, the first one's pictures
    // keep coming with the line drawn: a second of them.
    const int before = firstPictures.Count();
    EXPECT_TRUE(WaitFor([&] { return firstPictures.Count() >= before + 25; }, 20.0))
        << (firstPictures.Count() - before) << " pictures with the line while the other set its fonts up";
    EXPECT_EQ(secondPictures.Count(), 0);
    g_gate.Release();
    // The held set-up then finishes and the second player draws the line too.
    EXPECT_TRUE(WaitFor([&] { return secondPictures.Count() > 0; }, 20.0));
}
