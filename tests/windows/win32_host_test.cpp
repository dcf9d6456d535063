// A Windows host: a window of its own (an HWND) that a player plays into,
// with the pictures taken through the data callback, the sound through SDL's
// disk device, image files written through GDI+, thumbnails, and a subtitle
// file in the system's ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/image_files.h"
#include "support/tone_analysis.h"
#include "support/watchdog.h"

namespace {

const char kClip[] = "win_quadrants_tone_3s.mp4";  // 320x240: red, green, blue, white quadrants; 440 Hz

// Waits like WaitFor while handling the window's messages, as a host's
// message loop does: SDL's hold on the window lives in its window procedure.
template <typename Condition>
bool PumpUntil(Condition condition, double seconds) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000.0);
    while (!condition()) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (GetTickCount64() > end) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

class HostWindow {
public:
    HostWindow(int width, int height) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"QuorvelTestHost";
        RegisterClassW(&windowClass);
        RECT outer = {0, 0, width, height};
        AdjustWindowRect(&outer, WS_OVERLAPPEDWINDOW, FALSE);
        window_ = CreateWindowExW(0, L"QuorvelTestHost", L"host", WS_OVERLAPPEDWINDOW, 0, 0,
                                  outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
        if (window_ != nullptr) {
            ShowWindow(window_, SW_SHOW);
            UpdateWindow(window_);
        }
    }
    ~HostWindow() {
        if (window_ != nullptr) {
            DestroyWindow(window_);
        }
    }
    HWND handle() const { return window_; }

private:
    HWND window_ = nullptr;
};

// The latest picture of the data callback.
struct Pictures {
    std::mutex lock;
    int count = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;

    static void Receive(int32_t width, int32_t height, int32_t pitch, const uint8_t *pixels, int64_t, void *user) {
        auto *self = static_cast<Pictures *>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->width = width;
        self->height = height;
        self->bgra.resize(static_cast<size_t>(width) * height * 4);
        for (int32_t y = 0; y < height; ++y) {
            std::memcpy(&self->bgra[static_cast<size_t>(y) * width * 4], pixels + static_cast<ptrdiff_t>(y) * pitch,
                        static_cast<size_t>(width) * 4);
        }
        ++self->count;
    }
    // The quadrant colours at the centres of the four quadrants, TL TR BL BR.
    std::string Quadrants() {
        std::lock_guard<std::mutex> hold(lock);
        std::string colours;
        for (const auto &at : {std::pair<int, int>{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
            const int x = width * at.first / 4;
            const int y = height * at.second / 4;
            const uint8_t *p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
            colours.push_back(width > 0 ? NearestQuadrantColour(p[2], p[1], p[0]) : '?');
        }
        return colours;
    }
};

class Win32Host : public ::testing::Test {
protected:
    void SetUp() override {
        // SDL reads its audio driver from the environment when the player
        // opens the device.
        _putenv_s("SDL_AUDIODRIVER", "disk");
        _putenv_s("SDL_DISKAUDIOFILE", scratch_.File("device.pcm").c_str());
        ASSERT_NE(window_.handle(), nullptr);
    }

    ScratchDir scratch_;
    HostWindow window_{320, 240};
};

TEST_F(Win32Host, PlaysIntoItsWindowWithThePicturesAndTheTone) {
    Watchdog guard(120.0, "the window host test");
    PlayerCtx *player = Quorvel_Create(reinterpret_cast<QuorvelWindow>(window_.handle()));
    ASSERT_NE(player, nullptr);
    // Not a window: refused.
    EXPECT_EQ(Quorvel_Create(reinterpret_cast<QuorvelWindow>(uintptr_t{0x1234})), nullptr);
    Pictures pictures;
    ASSERT_EQ(Quorvel_SetDataCallBack(player, &Pictures::Receive, &pictures), 0u);
    ASSERT_EQ(Quorvel_OpenFile(player, FixturePath(kClip).c_str()), 0u);
    int64_t duration = Quorvel_GetDuration(player);
    EXPECT_NEAR(static_cast<double>(duration), 3.0e6, 0.1e6);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    EXPECT_TRUE(PumpUntil([&] { return pictures.Quadrants() == "RGBW" && pictures.count > 10; }, 30.0))
        << pictures.Quadrants() << " after " << pictures.count << " pictures";
    EXPECT_TRUE(PumpUntil([&] { return Quorvel_GetPlayTime(player) >= 2000000; }, 30.0));
    Quorvel_Close(player);
    // The device (stereo at 44100 Hz) played the two seconds heard, the tone
    // in both channels.
    const std::vector<int16_t> played = ReadPcmFile(scratch_.File("device.pcm"));
    EXPECT_GT(played.size(), 44100u * 2 * 3 / 2);
    const std::vector<int16_t> pcm = Audible(played);
    ASSERT_FALSE(pcm.empty()) << played.size() << " samples written";
    for (int channel : {0, 1}) {
        EXPECT_NEAR(ToneFrequency(pcm.data(), pcm.size() / 2, 2, channel, 44100), 440.0, 10.0) << channel;
    }
}

TEST_F(Win32Host, ImageFilesThroughTheSystemImageLibrary) {
    SnapshotCtx *snapshot = kaToMediaSnapshotOpen(FixturePath(kClip).c_str());
    ASSERT_NE(snapshot, nullptr);
    EXPECT_NEAR(static_cast<double>(kaToMediaSnapshotGetDuration(snapshot)), 3.0e6, 0.1e6);
    struct Case {
        const char *name;
        AVCodecID codec;
    };
    for (const Case &c : {Case{"at1.jpg", AV_CODEC_ID_MJPEG}, Case{"at1.png", AV_CODEC_ID_PNG},
                          Case{"at1.bmp", AV_CODEC_ID_BMP}}) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch_.File(c.name);
        ASSERT_EQ(kaToMediaSnapshot(snapshot, 1, 1000000, 160, 120, path.c_str()), 1);
        const DecodedImage image = ReadImageFile(path);
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(image.codec, c.codec);
        EXPECT_EQ(image.width, 160);
        EXPECT_EQ(image.height, 120);
        EXPECT_EQ(image.Quadrants(), "RGBW");
    }
    // Thumbnails at three times, as pictures in memory.
    std::vector<uint8_t> bgra(96 * 72 * 4);
    for (uint64_t at : {0ull, 1000000ull, 2500000ull}) {
        EXPECT_EQ(kaToMediaSnapshotBGRA(snapshot, 0, at, 96, 72, bgra.data()), 1) << at;
    }
    EXPECT_EQ(kaToMediaSnapshotClose(snapshot), 1);
}

TEST_F(Win32Host, SubtitleFileInTheAnsiCodePageBecomesAUtf8Copy) {
    if (GetACP() == CP_UTF8) {
        GTEST_SKIP() << "the system's ANSI code page is UTF-8";
    }
    // "Café déjà vu" in the ANSI code page, not valid UTF-8.
    const wchar_t line[] = L"Caf\u00e9 d\u00e9j\u00e0 vu";
    char ansi[64] = {};
    const int bytes = WideCharToMultiByte(CP_ACP, 0, line, -1, ansi, sizeof ansi, nullptr, nullptr);
    ASSERT_GT(bytes, 1);
    const std::string srt = scratch_.Write("ansi.srt", std::string("1\r\n00:00:00,500 --> 00:00:02,000\r\n") + ansi +
                                                           "\r\n");
    PlayerCtx *player = Quorvel_Create(reinterpret_cast<QuorvelWindow>(window_.handle()));
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(Quorvel_OpenFile(player, FixturePath(kClip).c_str()), 0u);
    ASSERT_EQ(Quorvel_SetSubtitle(player, srt.c_str()), 0u);
    // The copy sits in the temporary folder, with a UTF-8 mark and the line
    // in UTF-8.
    wchar_t folder[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, folder), 0u);
    char folderUtf8[4 * MAX_PATH] = {};
    WideCharToMultiByte(CP_UTF8, 0, folder, -1, folderUtf8, sizeof folderUtf8, nullptr, nullptr);
    const std::string copy = player->hMedia->subtitle_path;
    EXPECT_EQ(copy.rfind(std::string(folderUtf8) + "Quorvel-Temp-{5E93B7D0-1C4A-4f86-A2D9-70B6E13F48C5}", 0), 0u)
        << copy;
    const std::string text = ReadFileBytes(copy);
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << copy;
    EXPECT_NE(text.find("Caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu"), std::string::npos) << text;
    Quorvel_Close(player);
}

}  // namespace
