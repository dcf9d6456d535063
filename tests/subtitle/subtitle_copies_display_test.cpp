// The UTF-8 copies of legacy-encoded subtitle files: every player of the
// process keeps a copy of its own, removes it when its subtitle is replaced
// or the player closes, keeps it when an attach is refused, and draws the
// text of its own copy.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "core/media_ctx.h"
#include "core/player_ctx.h"
#include "platform/text.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/image_files.h"
#include "support/wait_for.h"
#include "support/x11_window.h"

namespace {

const bool kGlDriversHeld = HoldGlDrivers();

const std::string kBom = "\xEF\xBB\xBF";

// French and Russian subtitles, long enough for the encoding to be told.
const std::string kFrench =
    "1\n00:00:00,000 --> 00:00:30,000\nÇA COMMENCE À L'ÉTÉ, DÉJÀ TRÈS CHAUD\n\n"
    "2\n00:00:31,000 --> 00:00:32,000\nLe garçon a mangé une crème brûlée près du château.\n\n"
    "3\n00:00:33,000 --> 00:00:34,000\nÀ bientôt, chère amie, et bonne fête à côté de la forêt.\n";
const std::string kRussian =
    "1\n00:00:00,000 --> 00:00:30,000\nПРИВЕТ, МИР! ЭТО СУБТИТРЫ\n\n"
    "2\n00:00:31,000 --> 00:00:32,000\nМы проверяем, правильно ли преобразуется кодировка файла.\n\n"
    "3\n00:00:33,000 --> 00:00:34,000\nСегодня хорошая погода, и мы идём гулять в парк.\n";
const std::string kGerman =
    "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.00,0:00:30.00,Default,,0,0,0,,GRÜSSE AUS MÜNCHEN, SCHÖNE GRÜßE\n"
    "Dialogue: 0,0:00:31.00,0:00:32.00,Default,,0,0,0,,Über die Brücke gehen wir täglich zur Bäckerei.\n";

std::string Legacy(const char *codeset, const std::string &utf8) {
    std::string bytes;
    EXPECT_TRUE(ConvertCodeset("UTF-8", codeset, utf8.data(), utf8.size(), &bytes)) << codeset;
    EXPECT_NE(bytes, utf8) << codeset;
    return bytes;
}

bool Exists(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *listing = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(listing);
    }
    return names;
}

class SubtitleCopies : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveXDisplay());
        const char *old = std::getenv("TMPDIR");
        hadTmpdir_ = old != nullptr;
        oldTmpdir_ = hadTmpdir_ ? old : "";
        setenv("TMPDIR", temp_.path().c_str(), 1);
        for (auto &window : windows_) {
            window = std::make_unique<TestWindow>(160, 120);
            ASSERT_TRUE(window->ok());
        }
        for (int i = 0; i < 2; ++i) {
            players_[i] = Quorvel_Create(windows_[i]->handle());
            ASSERT_NE(players_[i], nullptr);
        }
        french_ = files_.Write("french.srt", Legacy("WINDOWS-1252", kFrench));
        russian_ = files_.Write("russian.srt", Legacy("WINDOWS-1251", kRussian));
        german_ = files_.Write("german.ass", Legacy("WINDOWS-1252", kGerman));
    }
    void TearDown() override {
        for (PlayerCtx *&player : players_) {
            if (player != nullptr) {
                EXPECT_EQ(Quorvel_Close(player), 0u);
                player = nullptr;
            }
        }
        if (hadTmpdir_) {
            setenv("TMPDIR", oldTmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    std::string Recorded(int i) const { return players_[i]->hMedia->subtitle_path; }
    // Closes a player; its copy goes with its engine.
    void Close(int i) {
        ASSERT_EQ(Quorvel_Close(players_[i]), 0u);
        players_[i] = nullptr;
    }

    ScratchDir files_;
    ScratchDir temp_;
    std::unique_ptr<TestWindow> windows_[2];
    PlayerCtx *players_[2] = {nullptr, nullptr};
    std::string french_, russian_, german_;

private:
    bool hadTmpdir_ = false;
    std::string oldTmpdir_;
};

}  // namespace

TEST_F(SubtitleCopies, EachPlayerKeepsItsOwnCopyUntilReplacedOrClosed) {
    ASSERT_EQ(Quorvel_SetSubtitle(players_[0], french_.c_str()), 0u);
    ASSERT_EQ(Quorvel_SetSubtitle(players_[1], russian_.c_str()), 0u);
    const std::string french = Recorded(0);
    const std::string russian = Recorded(1);
    EXPECT_NE(french, russian);
    for (const std::string &copy : {french, russian}) {
        EXPECT_EQ(copy.rfind(temp_.path() + "/", 0), 0u) << copy;
        EXPECT_EQ(copy.substr(copy.size() - 4), ".srt") << copy;
    }
    EXPECT_EQ(ReadFileBytes(french), kBom + kFrench);
    EXPECT_EQ(ReadFileBytes(russian), kBom + kRussian);

    // Each way of replacing the first player's subtitle removes its copy and
    // leaves the second player's alone.
    struct Replace {
        const char *what;
        std::function<ErrorCode(PlayerCtx *)> call;
        const std::string *text;  // of the new copy; null when none is made
    };
    const std::string ascii = files_.Write("ascii.srt", "1\n00:00:01,000 --> 00:00:02,000\nPLAIN\n");
    const std::string memory = "1\n00:00:01,000 --> 00:00:02,000\nMEMORY\n";
    const Replace replaces[] = {
        {"another legacy file of another extension",
         [&](PlayerCtx *p) { return Quorvel_SetSubtitle(p, german_.c_str()); }, &kGerman},
        {"another legacy file of the same extension",
         [&](PlayerCtx *p) { return Quorvel_SetSubtitle(p, russian_.c_str()); }, &kRussian},
        {"a UTF-8 file used in place", [&](PlayerCtx *p) { return Quorvel_SetSubtitle(p, ascii.c_str()); }, nullptr},
        {"an in-memory subtitle",
         [&](PlayerCtx *p) {
             return Quorvel_SetSubtitleMemory(p, memory.data(), static_cast<int32_t>(memory.size()), 1);
         },
         nullptr},
        {"a stream of the media", [](PlayerCtx *p) { return Quorvel_SetSubtitleStreamIndex(p, 0); }, nullptr},
        {"no subtitle", [](PlayerCtx *p) { return Quorvel_SetSubtitleStreamIndex(p, -1); }, nullptr},
    };
    for (const Replace &r : replaces) {
        ASSERT_EQ(Quorvel_SetSubtitle(players_[0], french_.c_str()), 0u) << r.what;
        const std::string before = Recorded(0);
        ASSERT_EQ(ReadFileBytes(before), kBom + kFrench) << r.what;
        ASSERT_EQ(r.call(players_[0]), 0u) << r.what;
        // A new copy takes a new name: whoever reads the recorded path sees
        // the change.
        EXPECT_NE(Recorded(0), before) << r.what;
        EXPECT_FALSE(Exists(before)) << r.what;
        if (r.text != nullptr) {
            EXPECT_EQ(ReadFileBytes(Recorded(0)), kBom + *r.text) << r.what;
        }
        EXPECT_EQ(Recorded(1), russian) << r.what;
        EXPECT_EQ(ReadFileBytes(russian), kBom + kRussian) << r.what;
    }
    // Only the copies in use are left: no older or half-written ones.
    EXPECT_EQ(Names(temp_.path()).size(), 1u);

    // The player's own copy attached again is used where it lies and kept.
    ASSERT_EQ(Quorvel_SetSubtitle(players_[1], russian.c_str()), 0u);
    EXPECT_EQ(Recorded(1), russian);
    EXPECT_EQ(ReadFileBytes(russian), kBom + kRussian);

    ASSERT_EQ(Quorvel_SetSubtitle(players_[0], german_.c_str()), 0u);
    const std::string german = Recorded(0);
    EXPECT_EQ(ReadFileBytes(german), kBom + kGerman);
    Close(1);
    EXPECT_TRUE(WaitFor([&] { return !Exists(russian); }, 10.0));
    EXPECT_EQ(ReadFileBytes(german), kBom + kGerman);
    Close(0);
    EXPECT_TRUE(WaitFor([&] { return Names(temp_.path()).empty(); }, 10.0));
}

TEST_F(SubtitleCopies, ARefusedAttachKeepsTheCopyInUse) {
    ASSERT_EQ(Quorvel_SetSubtitle(players_[0], french_.c_str()), 0u);
    const std::string copy = Recorded(0);
    const struct {
        const char *what;
        std::string path;
    } refusals[] = {
        {"a missing file of the same extension", files_.File("missing.srt")},
        {"a file of four bytes", files_.Write("four.srt", "\xE9\xE9\xE9\xE9")},
        {"a legacy file of no subtitle kind", files_.Write("french.sub", Legacy("WINDOWS-1252", kFrench))},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(ErrorKind(Quorvel_SetSubtitle(players_[0], r.path.c_str())), kKindInvalid) << r.what;
        EXPECT_EQ(Recorded(0), copy) << r.what;
        EXPECT_EQ(ReadFileBytes(copy), kBom + kFrench) << r.what;
        // Nothing written for the refused file is left behind.
        EXPECT_EQ(Names(temp_.path()).size(), 1u) << r.what;
    }
}

namespace {

// The lower fifth of the BGRA pictures a player hands to the host, by their
// time, from 1.0 s to 1.6 s, and the latest time seen.
class LowerFifths {
public:
    static void OnPicture(int32_t width, int32_t height, int32_t pitch, const uint8_t *pixels, int64_t pts,
                          void *user) {
        auto *self = static_cast<LowerFifths *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->latest_ = std::max(self->latest_, pts);
        if (pixels == nullptr || width <= 0 || height <= 0 || pitch < width * 4 || pts < 1000000 || pts >= 1600000) {
            return;
        }
        const int top = height - height / 5;
        std::vector<uint8_t> rows;
        for (int y = top; y < height; ++y) {
            const uint8_t *row = pixels + static_cast<size_t>(y) * pitch;
            rows.insert(rows.end(), row, row + static_cast<size_t>(width) * 4);
        }
        self->byTime_[pts] = std::move(rows);
    }
    int64_t Latest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_;
    }
    std::map<int64_t, std::vector<uint8_t>> Taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return byTime_;
    }

private:
    std::mutex mutex_;
    int64_t latest_ = -1;
    std::map<int64_t, std::vector<uint8_t>> byTime_;
};

// Pixels of white text (B, G and R all bright).
int WhitePixels(const std::vector<uint8_t> &bgra) {
    int count = 0;
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
        count += bgra[i] >= 200 && bgra[i + 1] >= 200 && bgra[i + 2] >= 200;
    }
    return count;
}

}  // namespace

TEST_F(SubtitleCopies, EachPlayerDrawsTheTextOfItsOwnCopy) {
    // A third player attaches the first player's file: the same text must
    // give the same pixels, another text other pixels.
    TestWindow thirdWindow(160, 120);
    ASSERT_TRUE(thirdWindow.ok());
    PlayerCtx *third = Quorvel_Create(thirdWindow.handle());
    ASSERT_NE(third, nullptr);
    PlayerCtx *const players[3] = {players_[0], players_[1], third};
    const std::string *const files[3] = {&french_, &russian_, &french_};
    LowerFifths pictures[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Quorvel_SetDataCallBack(players[i], &LowerFifths::OnPicture, &pictures[i]), 0u);
        ASSERT_EQ(Quorvel_OpenFile(players[i], FixturePath("dark_480x270_6s.mp4").c_str()), 0u);
        ASSERT_EQ(Quorvel_SetSubtitle(players[i], files[i]->c_str()), 0u);
        ASSERT_EQ(Quorvel_SetSubtitleRender(players[i], 1), 0u);
    }
    for (PlayerCtx *player : players) {
        ASSERT_EQ(Quorvel_Play(player), 0u);
    }
    EXPECT_TRUE(WaitFor(
        [&] {
            for (LowerFifths &p : pictures) {
                if (p.Latest() < 1600000) return false;
            }
            return true;
        },
        60.0));
    for (PlayerCtx *player : players) {
        EXPECT_EQ(Quorvel_Stop(player), 0u);
    }
    EXPECT_EQ(Quorvel_Close(third), 0u);

    const auto french = pictures[0].Taken();
    const auto russian = pictures[1].Taken();
    const auto frenchAgain = pictures[2].Taken();
    int compared = 0;
    for (const auto &entry : french) {
        const auto other = russian.find(entry.first);
        const auto same = frenchAgain.find(entry.first);
        if (other == russian.end() || same == frenchAgain.end()) {
            continue;
        }
        ++compared;
        EXPECT_GT(WhitePixels(entry.second), 0) << entry.first;
        EXPECT_GT(WhitePixels(other->second), 0) << entry.first;
        EXPECT_TRUE(entry.second != other->second) << "other text, other pixels at " << entry.first;
        EXPECT_TRUE(entry.second == same->second) << "the same text, the same pixels at " << entry.first;
    }
    EXPECT_GT(compared, 0) << "no picture time that all three players handed over";
}
