// A player playing files into a real X window, with the audio device going to
// SDL's disk driver: pictures checked by the window's pixels, sound by what the
// device played, the calls' contract by their results.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/tone_analysis.h"
#include "support/trace_capture.h"
#include "support/x11_window.h"
#include "video/render_layout.h"
#include "video/render_thread.h"

namespace {

const char kQuadrants[] = "quadrants_320x180_2s.mp4";
const char kQuadrantsTurned[] = "quadrants_rotated_320x180_2s.mp4";
const char kLongTone[] = "tone_440_25s.m4a";
const char kSilent[] = "quadrants_silent_320x180_1s.mp4";
const char kOddSize[] = "quadrants_odd_321x181_1s.mkv";

bool WaitFor(const std::function<bool()> &condition, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The colour of a window pixel as a letter: Red, Green (the half-bright
// green of the fixture), Blue, Yellow, blacK, '?' for anything else.
char ColourName(uint32_t rgb) {
    const int r = (rgb >> 16) & 0xFF;
    const int g = (rgb >> 8) & 0xFF;
    const int b = rgb & 0xFF;
    auto high = [](int v) { return v > 150; };
    auto low = [](int v) { return v < 100; };
    if (r < 40 && g < 40 && b < 40) return 'K';
    if (high(r) && low(g) && low(b)) return 'R';
    if (low(r) && g > 90 && g < 170 && low(b)) return 'G';
    if (low(r) && low(g) && high(b)) return 'B';
    if (high(r) && high(g) && low(b)) return 'Y';
    return '?';
}

// Parallel tests open windows at the same place: the window keeps its
// content while another covers it, so that its pixels can still be read.
void KeepContentWhenCovered(TestWindow &window) {
    XSetWindowAttributes attributes{};
    attributes.backing_store = Always;
    XChangeWindowAttributes(window.display(), static_cast<Window>(window.handle()), CWBackingStore, &attributes);
    XSync(window.display(), False);
}

struct Probe {
    int x, y;
    char colour;
};

// Picture probes for a 320x180 quadrant picture laid out at (x, y, w, h):
// the centres of the four quadrants as they appear, top-left, top-right,
// bottom-left, bottom-right.
std::vector<Probe> QuadrantProbes(int x, int y, int w, int h, const char *colours) {
    return {{x + w / 4, y + h / 4, colours[0]},
            {x + 3 * w / 4, y + h / 4, colours[1]},
            {x + w / 4, y + 3 * h / 4, colours[2]},
            {x + 3 * w / 4, y + 3 * h / 4, colours[3]}};
}

std::string Seen(TestWindow &window, const std::vector<Probe> &probes) {
    std::string seen;
    for (const Probe &p : probes) {
        seen += ColourName(window.PixelAt(p.x, p.y));
    }
    return seen;
}

std::string Wanted(const std::vector<Probe> &probes) {
    std::string wanted;
    for (const Probe &p : probes) {
        wanted += p.colour;
    }
    return wanted;
}

// Waits until the window shows the probes' colours; returns what it saw last.
std::string WaitForPicture(TestWindow &window, const std::vector<Probe> &probes) {
    std::string seen;
    WaitFor(
        [&] {
            seen = Seen(window, probes);
            return seen == Wanted(probes);
        },
        3000);
    return seen;
}

class Playback : public ::testing::Test {
protected:
    void SetUp() override {
        device_file_ = scratch_.File("device.pcm");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", device_file_.c_str(), 1);
        ASSERT_TRUE(window_.ok()) << "needs an X server";
        KeepContentWhenCovered(window_);
        player_ = Quorvel_Create(window_.handle());
        ASSERT_NE(player_, nullptr);
    }
    void TearDown() override { Close(); }
    void Close() {
        if (player_ != nullptr) {
            EXPECT_EQ(Quorvel_Close(player_), 0u);
            player_ = nullptr;
        }
    }
    // The device output of the player's life; the player is closed first.
    std::vector<int16_t> DeviceOutput() {
        Close();
        return ReadPcmFile(device_file_);
    }
    bool PlaysUntilStopped() {
        return WaitFor([&] { return Quorvel_GetStatus(player_) == QUORVEL_STATE_STOPPED; }, 5000);
    }

    ScratchDir scratch_;
    std::string device_file_;
    TestWindow window_{640, 360};
    PlayerCtx *player_ = nullptr;
};

TEST_F(Playback, PlaysPicturesAndSoundIntoTheHostWindow) {
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    EXPECT_EQ(player_->hMedia->frame_mode.load(), kFrameModeYuv);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    const auto probes = QuadrantProbes(0, 0, 640, 360, "RBGY");
    EXPECT_EQ(WaitForPicture(window_, probes), "RBGY");
    ASSERT_TRUE(PlaysUntilStopped());
    const std::vector<int16_t> sound = Audible(DeviceOutput());
    ASSERT_GT(sound.size(), 2000u);
    const size_t frames = sound.size() / 2;
    EXPECT_NEAR(ToneFrequency(sound.data(), frames, 2, 0, 44100), 440.0, 10.0);
    EXPECT_NEAR(ToneFrequency(sound.data(), frames, 2, 1, 44100), 1000.0, 20.0);
}

struct LayoutCase {
    const char *name;
    const char *file;
    int32_t angle, hflip, vflip;
    int window_w, window_h;
    RenderLayout picture;    // where the picture must appear
    const char *colours;     // top-left, top-right, bottom-left, bottom-right
    std::vector<Probe> bars; // where the window must stay black
};

TEST_F(Playback, FitsTurnsAndMirrorsThePicture) {
    Close();
    const LayoutCase cases[] = {
        {"letterbox", kQuadrants, 0, 0, 0, 640, 480, {0, 60, 640, 360}, "RBGY", {{320, 20, 'K'}, {320, 460, 'K'}}},
        {"angle 90", kQuadrants, 90, 0, 0, 640, 360, {220, 0, 200, 360}, "GRYB", {{100, 180, 'K'}, {540, 180, 'K'}}},
        {"turned file", kQuadrantsTurned, 0, 0, 0, 640, 360, {220, 0, 200, 360}, "GRYB", {{100, 180, 'K'}}},
        {"angle 180", kQuadrants, 180, 0, 0, 640, 360, {0, 0, 640, 360}, "YGBR", {}},
        {"mirror", kQuadrants, 0, 1, 0, 640, 360, {0, 0, 640, 360}, "BRYG", {}},
        {"upside down", kQuadrants, 0, 0, 1, 640, 360, {0, 0, 640, 360}, "GYRB", {}},
        {"odd size", kOddSize, 0, 0, 0, 640, 360, {2, 0, 636, 360}, "RBGY", {}},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow window(c.window_w, c.window_h);
        KeepContentWhenCovered(window);
        PlayerCtx *player = Quorvel_Create(window.handle());
        ASSERT_NE(player, nullptr);
        Quorvel_SetAngle(player, c.angle);
        Quorvel_SetHFlip(player, c.hflip);
        Quorvel_SetVFlip(player, c.vflip);
        ASSERT_EQ(Quorvel_OpenFile(player, FixturePath(c.file).c_str()), 0u);
        ASSERT_EQ(Quorvel_Play(player), 0u);
        std::vector<Probe> probes = QuadrantProbes(c.picture.x, c.picture.y, c.picture.w, c.picture.h, c.colours);
        probes.insert(probes.end(), c.bars.begin(), c.bars.end());
        EXPECT_EQ(WaitForPicture(window, probes), Wanted(probes));
        EXPECT_EQ(Quorvel_Close(player), 0u);
    }
}

// The host takes the pictures itself: BGRA pictures reach it, the window
// stays undrawn.
TEST_F(Playback, HostTakingThePicturesLeavesTheWindowUndrawn) {
    static std::atomic<int> pictures{0};
    static std::atomic<int> bgra_red{0};
    pictures = 0;
    bgra_red = 0;
    auto sink = [](int32_t width, int32_t height, int32_t pitch, const uint8_t *pixels, int64_t, void *) {
        ++pictures;
        // Top-left quadrant, BGRA: red.
        const uint8_t *pixel = pixels + static_cast<size_t>(height / 4) * pitch + (width / 4) * 4;
        if (pitch == width * 4 && pixel[2] > 200 && pixel[1] < 60 && pixel[0] < 60) {
            ++bgra_red;
        }
    };
    ASSERT_EQ(Quorvel_SetDataCallBack(player_, sink, nullptr), 0u);
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([] { return pictures.load() >= 10; }, 3000));
    EXPECT_EQ(bgra_red.load(), pictures.load());
    const auto probes = QuadrantProbes(0, 0, 640, 360, "KKKK");
    EXPECT_EQ(Seen(window_, probes), "KKKK");
}

TEST_F(Playback, ResizingTheWindowLaysThePictureOutAgain) {
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    EXPECT_NE(ErrorKind(Quorvel_Resize(player_)), 0u) << "nothing drawn yet";
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_EQ(WaitForPicture(window_, QuadrantProbes(0, 0, 640, 360, "RBGY")), "RBGY");
    EXPECT_EQ(Quorvel_Resize(player_), 0u);
    ASSERT_EQ(Quorvel_Pause(player_), 0u);
    window_.Resize(360, 640);
    std::vector<Probe> probes = QuadrantProbes(0, 220, 360, 200, "RBGY");
    probes.push_back({180, 100, 'K'});
    probes.push_back({180, 600, 'K'});
    EXPECT_EQ(WaitForPicture(window_, probes), Wanted(probes));
}

TEST_F(Playback, ResizeIsRefusedBeforeTheFirstPicture) {
    EXPECT_EQ(ErrorKind(Quorvel_Resize(player_)), kKindInvalid);
    EXPECT_EQ(ErrorKind(Quorvel_Resize(nullptr)), kKindInvalid);
}

TEST_F(Playback, StatusFollowsPlayPauseAndStop) {
    EXPECT_EQ(Quorvel_GetStatus(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(Quorvel_GetStatus(player_), 0u);
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    EXPECT_EQ(Quorvel_GetStatus(player_), 0u);
    ASSERT_EQ(player_->audio_device_open.load(), 1u);

    struct Step {
        const char *call;
        std::function<ErrorCode()> run;
        uint32_t kind;          // 0: success
        uint32_t status;
        SDL_AudioStatus device;
    };
    const std::string path = FixturePath(kQuadrants);
    const Step steps[] = {
        {"play", [&] { return Quorvel_Play(player_); }, 0, 1, SDL_AUDIO_PLAYING},
        {"pause", [&] { return Quorvel_Pause(player_); }, 0, 2, SDL_AUDIO_PAUSED},
        {"pause twice", [&] { return Quorvel_Pause(player_); }, kKindInvalid, 2, SDL_AUDIO_PAUSED},
        {"open while paused", [&] { return Quorvel_OpenFile(player_, path.c_str()); }, kKindInvalid, 2,
         SDL_AUDIO_PAUSED},
        {"resume", [&] { return Quorvel_Play(player_); }, 0, 1, SDL_AUDIO_PLAYING},
        {"open while playing", [&] { return Quorvel_OpenFile(player_, path.c_str()); }, kKindInvalid, 1,
         SDL_AUDIO_PLAYING},
        {"stop", [&] { return Quorvel_Stop(player_); }, 0, 3, SDL_AUDIO_PAUSED},
        {"pause when stopped", [&] { return Quorvel_Pause(player_); }, kKindInvalid, 3, SDL_AUDIO_PAUSED},
    };
    for (const Step &s : steps) {
        const ErrorCode code = s.run();
        EXPECT_EQ(ErrorKind(code), s.kind) << s.call;
        EXPECT_EQ(Quorvel_GetStatus(player_), s.status) << s.call;
        EXPECT_EQ(SDL_GetAudioDeviceStatus(player_->audio_device.load()), s.device) << s.call;
    }
}

TEST_F(Playback, PauseAfterTheEndLeavesTheDeviceRunning) {
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(PlaysUntilStopped());
    EXPECT_EQ(ErrorKind(Quorvel_Pause(player_)), kKindInvalid);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(player_->audio_device.load()), SDL_AUDIO_PLAYING);
}

TEST_F(Playback, ReopeningClosesThePreviousDevice) {
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    ASSERT_EQ(player_->audio_device_open.load(), 1u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_EQ(Quorvel_Stop(player_), 0u);
    const SDL_AudioDeviceID first = player_->audio_device.load();
    ASSERT_NE(SDL_GetAudioDeviceStatus(first), SDL_AUDIO_STOPPED);
    // A source without sound opens no device, and the previous one is gone.
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kSilent).c_str()), 0u);
    EXPECT_EQ(player_->audio_device_open.load(), 0u);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(first), SDL_AUDIO_STOPPED);
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    EXPECT_EQ(player_->audio_device_open.load(), 1u);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(player_->audio_device.load()), SDL_AUDIO_PAUSED);
}

TEST_F(Playback, DurationAndSeekFollowTheSpeed) {
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kLongTone).c_str()), 0u);
    const int64_t normal = Quorvel_GetDuration(player_);
    EXPECT_NEAR(static_cast<double>(normal), 25e6, 1e5);
    ASSERT_EQ(Quorvel_SetSpeed(player_, 2.0), 0u);
    EXPECT_EQ(Quorvel_GetDuration(player_), static_cast<int64_t>(static_cast<double>(normal) / 2.0));
    for (double refused : {0.0, -1.0}) {
        EXPECT_EQ(ErrorKind(Quorvel_SetSpeed(player_, refused)), kKindInvalid) << refused;
    }
    EXPECT_DOUBLE_EQ(player_->hMedia->speed.load(), 2.0);
    // Ten seconds on the host's scale are twenty of the media at speed 2.
    ASSERT_EQ(Quorvel_Seek(player_, 10000000), 0u);
    EXPECT_EQ(Quorvel_GetPlayTime(player_), 20000000);
    EXPECT_EQ(ErrorKind(Quorvel_Seek(player_, 15000000)), kKindInvalid) << "thirty seconds of media";
    EXPECT_EQ(Quorvel_GetDuration(nullptr), -1);
    EXPECT_EQ(Quorvel_GetPlayTime(nullptr), 0);
}

TEST_F(Playback, SoundWithoutPictureMakesNoWindowAndNoDisplayThreads) {
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kLongTone).c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) > 300000; }, 3000));
    EXPECT_EQ(player_->sdl_window, nullptr);
    EXPECT_EQ(player_->render_thread, nullptr);
    EXPECT_EQ(player_->event_loop_thread, nullptr);
    EXPECT_EQ(player_->window_output.load(), 0u);
    double aspect = 0.0;
    EXPECT_EQ(ErrorKind(Quorvel_GetDisplayApsect(player_, &aspect)), kKindInvalid);
    const std::vector<int16_t> sound = Audible(DeviceOutput());
    ASSERT_GT(sound.size(), 2000u);
    EXPECT_NEAR(ToneFrequency(sound.data(), sound.size() / 2, 2, 0, 44100), 440.0, 10.0);
}

// What the host's audio callbacks saw.
struct AudioCallbacks {
    static std::atomic<int> dispatches, bad_dispatches, spectra, bad_spectra, peak_bin;
    static void Dispatch(const uint8_t *pcm, int32_t length, int32_t channels) {
        ++dispatches;
        if (pcm == nullptr || length != 4096 || channels != 2) {
            ++bad_dispatches;
        }
    }
    static void Spectrum(const float *values, int32_t count) {
        ++spectra;
        if (values == nullptr || count != 512) {
            ++bad_spectra;
            return;
        }
        int peak = 1;
        float best = 0.0f;
        for (int k = 1; k < 256; ++k) {
            const float m = values[2 * k] * values[2 * k] + values[2 * k + 1] * values[2 * k + 1];
            if (m > best) {
                best = m;
                peak = k;
            }
        }
        peak_bin = peak;
    }
};
std::atomic<int> AudioCallbacks::dispatches{0};
std::atomic<int> AudioCallbacks::bad_dispatches{0};
std::atomic<int> AudioCallbacks::spectra{0};
std::atomic<int> AudioCallbacks::bad_spectra{0};
std::atomic<int> AudioCallbacks::peak_bin{0};

TEST_F(Playback, ChannelSelectionAndVolumeReachTheDevice) {
    Close();
    struct Case {
        int32_t channel;
        double volume;
        double left_hz, right_hz;
        double level;   // against the unchanged sound
    };
    const Case cases[] = {
        {0, 1.0, 440, 1000, 1.0},
        {1, 1.0, 440, 440, 1.0},
        {2, 1.0, 1000, 1000, 1.0},
        {0, 0.5, 440, 1000, 0.5},
    };
    double reference = 0.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " volume " << c.volume);
        const std::string file = scratch_.File("device-" + std::to_string(c.channel) + "-" + std::to_string(c.volume));
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        PlayerCtx *player = Quorvel_Create(window_.handle());
        ASSERT_NE(player, nullptr);
        Quorvel_SetAudioChannel(player, c.channel);
        Quorvel_SetVolTimes(player, c.volume);
        AudioCallbacks::dispatches = 0;
        AudioCallbacks::spectra = 0;
        Quorvel_SetAudioDispatchCallback(player, &AudioCallbacks::Dispatch);
        Quorvel_SetAudioDispatchFFTCallback(player, &AudioCallbacks::Spectrum);
        ASSERT_EQ(Quorvel_OpenFile(player, FixturePath(kQuadrants).c_str()), 0u);
        ASSERT_EQ(Quorvel_Play(player), 0u);
        WaitFor([&] { return Quorvel_GetPlayTime(player) > 600000; }, 3000);
        EXPECT_EQ(Quorvel_Close(player), 0u);
        EXPECT_GT(AudioCallbacks::dispatches.load(), 10);
        EXPECT_EQ(AudioCallbacks::spectra.load(), AudioCallbacks::dispatches.load());

        const std::vector<int16_t> sound = Audible(ReadPcmFile(file));
        ASSERT_GT(sound.size(), 2000u);
        const size_t frames = sound.size() / 2;
        EXPECT_NEAR(ToneFrequency(sound.data(), frames, 2, 0, 44100), c.left_hz, c.left_hz / 40);
        EXPECT_NEAR(ToneFrequency(sound.data(), frames, 2, 1, 44100), c.right_hz, c.right_hz / 40);
        const double level = ToneLevel(sound.data(), frames, 2, 0);
        if (c.channel == 0 && c.volume == 1.0) {
            reference = level;
            // Bin 5 holds 440 Hz (5 x 86.13 Hz); the right channel's 1000 Hz
            // would be bin 12.
            EXPECT_EQ(AudioCallbacks::peak_bin.load(), 5);
        } else if (c.channel != 2) {
            EXPECT_NEAR(level / reference, c.level, 0.1);
        }
    }
    EXPECT_EQ(AudioCallbacks::bad_dispatches.load(), 0);
    EXPECT_EQ(AudioCallbacks::bad_spectra.load(), 0);
}

TEST_F(Playback, CloseWhilePlayingEndsEveryThread) {
    TraceCapture traces;
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_EQ(WaitForPicture(window_, QuadrantProbes(0, 0, 640, 360, "RBGY")), "RBGY");
    const int32_t before = g_nObjCount.load();
    Close();
    EXPECT_EQ(g_nObjCount.load(), before - 1);
    EXPECT_FALSE(traces.FirstWithPrefix("video_refresh_thread out video_refresh_tid:").empty());
    EXPECT_FALSE(traces.FirstWithPrefix("main_thread out main_tid:").empty());
}

}  // namespace

namespace {

// A machine without GL (a virtual X server without its drivers, a remote
// desktop) still gets its pictures: the renderer falls back to software.
TEST_F(Playback, DrawsWithoutGl) {
    Close();
    const char *const glVariables[] = {"SDL_OPENGL_LIBRARY", "SDL_VIDEO_GL_DRIVER", "SDL_VIDEO_EGL_DRIVER"};
    for (const char *variable : glVariables) {
        setenv(variable, "/nonexistent/libGL.so.1", 1);
    }
    TestWindow window(640, 360);
    KeepContentWhenCovered(window);
    PlayerCtx *player = Quorvel_Create(window.handle());
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(Quorvel_OpenFile(player, FixturePath(kQuadrants).c_str()), 0u);
    ASSERT_EQ(SDL_CreateRenderer(player->sdl_window, -1, SDL_RENDERER_ACCELERATED), nullptr)
        << "GL is still reachable";
    ASSERT_EQ(Quorvel_Play(player), 0u);
    EXPECT_EQ(WaitForPicture(window, QuadrantProbes(0, 0, 640, 360, "RBGY")), "RBGY");
    EXPECT_EQ(Quorvel_Close(player), 0u);
    for (const char *variable : glVariables) {
        unsetenv(variable);
    }
}

TEST_F(Playback, AFailedOpenAfterAGoodOneLeavesNothingOfIt) {
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    double aspect = 0.0;
    ASSERT_EQ(Quorvel_GetDisplayApsect(player_, &aspect), 0u);
    EXPECT_GT(Quorvel_GetDuration(player_), 0);

    EXPECT_NE(Quorvel_OpenFile(player_, scratch_.File("missing.mp4").c_str()), 0u);
    // As a new player: no video described, no tracks, no duration, nothing
    // to play and no window output.
    EXPECT_EQ(ErrorKind(Quorvel_GetDisplayApsect(player_, &aspect)), kKindInvalid);
    int32_t count = -1;
    EXPECT_EQ(ErrorKind(Quorvel_GetVideoTrackInfo(player_, nullptr, &count)), kKindInvalid);
    EXPECT_EQ(Quorvel_GetDuration(player_), 0);
    EXPECT_EQ(player_->window_output.load(), 0u);
    EXPECT_EQ(ErrorKind(Quorvel_Play(player_)), kKindInvalid);
    EXPECT_NE(Quorvel_GetStatus(player_), static_cast<uint32_t>(QUORVEL_STATE_PLAYING));

    // A good open afterwards plays as usual.
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath(kQuadrants).c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    EXPECT_EQ(WaitForPicture(window_, QuadrantProbes(0, 0, 640, 360, "RBGY")), "RBGY");
}

}  // namespace
