// The exported subtitle calls on a real player handle: attaching files (in
// place or through the UTF-8 copy), the style record, in-memory text, the
// subtitle stream choice, and what an active subtitle does to the pictures
// the host receives.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "platform/text.h"
#include "subtitle/subtitle_file.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/image_files.h"
#include "support/x11_window.h"

namespace {

const bool kGlDriversHeld = HoldGlDrivers();

bool Exists(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool IsEmptyDirectory(const std::string &path) {
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool empty = true;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        empty = empty && (name == "." || name == "..");
    }
    closedir(dir);
    return empty;
}

SubtitleStyleInfo FullStyle(const char *family, int32_t size, int32_t margin) {
    SubtitleStyleInfo style{};
    std::snprintf(style.szFontFamily, sizeof style.szFontFamily, "%s", family);
    style.nFontSize = size;
    style.nFontColor = 0x11223344u;
    style.nOutline = 2;
    style.nOutlineColor = 0x55667788u;
    style.nShadow = 3;
    style.nShadowColor = 0x99AABBCCu;
    style.nMarginV = margin;
    // The host's own enable fields are all off: they must not matter.
    return style;
}

bool StyleIsZero(const SubtitleStyleInfo &style) {
    static const SubtitleStyleInfo zero{};
    return std::memcmp(&style, &zero, sizeof style) == 0;
}

// Sizes of the pictures handed to the host's data callback.
class PictureSizes {
public:
    static void OnPicture(int32_t width, int32_t height, int32_t, const uint8_t *, int64_t, void *user) {
        auto *self = static_cast<PictureSizes *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->sizes_.emplace_back(width, height);
    }
    std::vector<std::pair<int32_t, int32_t>> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<int32_t, int32_t>> sizes;
        sizes.swap(sizes_);
        return sizes;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int32_t, int32_t>> sizes_;
};

// At least `count` pictures within a few seconds, all of them of one size.
bool AllPicturesSized(PictureSizes *pictures, size_t count, int32_t width, int32_t height) {
    std::vector<std::pair<int32_t, int32_t>> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.size() < count && std::chrono::steady_clock::now() < until) {
        for (const auto &size : pictures->Take()) {
            seen.push_back(size);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const auto &size : seen) {
        if (size != std::make_pair(width, height)) {
            return false;
        }
    }
    return seen.size() >= count;
}

const std::string kAsciiSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

class SubtitleCalls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveXDisplay());
        ASSERT_FALSE(temp_.path().empty());
        const char *old = std::getenv("TMPDIR");
        oldTmpdir_ = old != nullptr ? old : "";
        hadTmpdir_ = old != nullptr;
        setenv("TMPDIR", temp_.path().c_str(), 1);
        window_ = std::make_unique<TestWindow>(160, 120);
        ASSERT_TRUE(window_->ok());
        player_ = Quorvel_Create(window_->handle());
        ASSERT_NE(player_, nullptr);
    }
    void TearDown() override {
        if (player_ != nullptr) {
            EXPECT_EQ(Quorvel_Close(player_), 0u);
        }
        if (hadTmpdir_) {
            setenv("TMPDIR", oldTmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    MediaCtx *media() const { return player_->hMedia; }
    // The name the player's next UTF-8 copy of a file of that extension takes.
    std::string CopyPath(const std::string &extension) const { return SubtitleCopyPath(media(), extension); }
    std::string RecordedPath() const { return media()->subtitle_path; }

    ScratchDir files_;
    ScratchDir temp_;
    std::unique_ptr<TestWindow> window_;
    PlayerCtx *player_ = nullptr;

private:
    std::string oldTmpdir_;
    bool hadTmpdir_ = false;
};

}  // namespace

TEST_F(SubtitleCalls, UnicodeFilesAreUsedInPlace) {
    struct Case {
        const char *name;
        std::string bytes;
        int32_t kind;
    };
    const Case cases[] = {
        {"ascii.srt", kAsciiSrt, kSubtitleSrt},
        {"marked.ass", "\xEF\xBB\xBF[Script Info]\nTitle: \xFF bad\n", kSubtitleAss},
        {"five.SSA", "12345", kSubtitleSsa},
        {"upper.SRT", "\xE2\x82\xAC 1\n", kSubtitleSrt},
    };
    for (const Case &c : cases) {
        const std::string path = files_.Write(c.name, c.bytes);
        EXPECT_EQ(Quorvel_SetSubtitle(player_, path.c_str()), 0u) << c.name;
        EXPECT_EQ(RecordedPath(), path) << c.name;
        EXPECT_EQ(media()->subtitle_kind.load(), c.kind) << c.name;
        EXPECT_EQ(ReadFileBytes(path), c.bytes) << c.name;
    }
    // No copy was written.
    EXPECT_TRUE(IsEmptyDirectory(temp_.path()));
}

TEST_F(SubtitleCalls, OtherTextBecomesAUtf8CopyWithMark) {
    const std::string chinese =
        "[Script Info]\nTitle: 中文字幕\n\n[Events]\n"
        "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,你好，世界。这是一个中文字幕文件的测试。\n"
        "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,我们正在检查编码转换是否正确。\n";
    std::string gbk;
    ASSERT_TRUE(ConvertCodeset("UTF-8", "GBK", chinese.data(), chinese.size(), &gbk));
    ASSERT_NE(gbk, chinese);

    struct Case {
        const char *name;
        std::string bytes;
        std::string copy;
        int32_t kind;
    };
    const Case cases[] = {
        {"wide.srt", std::string("\xFF\xFE\x41\x00\x42\x00", 6), "\xEF\xBB\xBF" "AB", kSubtitleSrt},
        // An odd last byte of UTF-16LE text is dropped.
        {"odd.srt", std::string("\xFF\xFE\xAC\x20\x31\x00\x0A", 7), "\xEF\xBB\xBF\xE2\x82\xAC" "1", kSubtitleSrt},
        {"gbk.ass", gbk, "\xEF\xBB\xBF" + chinese, kSubtitleAss},
        // A big-endian mark is no mark: the bytes are read as legacy text
        // (Windows-1252 here, the detector's UTF-16 answer being no code page).
        {"big.ssa", std::string("\xFE\xFF\x00\x41\x00\x42", 6),
         std::string("\xEF\xBB\xBF\xC3\xBE\xC3\xBF\x00\x41\x00\x42", 11), kSubtitleSsa},
    };
    for (const Case &c : cases) {
        const std::string path = files_.Write(c.name, c.bytes);
        const std::string copy = CopyPath(SubtitleExtension(c.name));
        EXPECT_EQ(Quorvel_SetSubtitle(player_, path.c_str()), 0u) << c.name;
        EXPECT_EQ(RecordedPath(), copy) << c.name;
        EXPECT_EQ(media()->subtitle_kind.load(), c.kind) << c.name;
        EXPECT_EQ(ReadFileBytes(copy), c.copy) << c.name;
        struct stat info {};
        ASSERT_EQ(lstat(copy.c_str(), &info), 0) << c.name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
        EXPECT_EQ(ReadFileBytes(path), c.bytes) << c.name;
    }
}

TEST_F(SubtitleCalls, APlantedLinkIsNotFollowedAndEachCopyTakesANewName) {
    const std::string victim = files_.Write("victim.txt", "keep me");
    const std::string copy = CopyPath(".srt");
    ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0);

    const std::string first = files_.Write("first.srt", std::string("\xFF\xFE\x41\x00\x42\x00", 6));
    ASSERT_EQ(Quorvel_SetSubtitle(player_, first.c_str()), 0u);
    EXPECT_EQ(ReadFileBytes(victim), "keep me");
    struct stat info {};
    ASSERT_EQ(lstat(copy.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(ReadFileBytes(copy), "\xEF\xBB\xBF" "AB");

    // The next copy has a name of its own; the one it replaces is gone.
    const std::string next = CopyPath(".srt");
    EXPECT_NE(next, copy);
    const std::string second = files_.Write("second.srt", std::string("\xFF\xFE\x43\x00\x44\x00", 6));
    ASSERT_EQ(Quorvel_SetSubtitle(player_, second.c_str()), 0u);
    EXPECT_EQ(RecordedPath(), next);
    EXPECT_EQ(ReadFileBytes(next), "\xEF\xBB\xBF" "CD");
    EXPECT_FALSE(Exists(copy));
}

TEST_F(SubtitleCalls, NamesTakenBySomeoneElseArePassedOver) {
    // Names made in advance that cannot be cleared (directories here, as a
    // file of another user in a shared temporary directory is): the copy
    // takes the next free name of the same scheme and the others stay.
    const std::string taken = CopyPath(".srt");
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    TakeSubtitleCopyPath(media(), ".srt");
    const std::string also = CopyPath(".srt");
    ASSERT_EQ(mkdir(also.c_str(), 0700), 0);
    TakeSubtitleCopyPath(media(), ".srt");
    const std::string free = CopyPath(".srt");
    media()->subtitle_copy_count -= 2;
    ASSERT_EQ(CopyPath(".srt"), taken);

    const std::string wide = files_.Write("wide.srt", std::string("\xFF\xFE\x41\x00\x42\x00", 6));
    ASSERT_EQ(Quorvel_SetSubtitle(player_, wide.c_str()), 0u);
    EXPECT_EQ(RecordedPath(), free);
    EXPECT_EQ(ReadFileBytes(free), "\xEF\xBB\xBF" "AB");
    struct stat info {};
    ASSERT_EQ(lstat(taken.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    ASSERT_EQ(lstat(also.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(SubtitleCalls, RefusalsAreKindTwoAndKeepTheRecordedFile) {
    const std::string good = files_.Write("good.srt", kAsciiSrt);
    ASSERT_EQ(Quorvel_SetSubtitle(player_, good.c_str()), 0u);

    // A path of more than 259 bytes to a file that exists and is UTF-8.
    std::string deep = files_.path();
    while (deep.size() < 300) {
        deep += "/dddddddddddddddddddddddddddddddddddddddd";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const std::string longFile = deep + "/long.srt";
    { std::ofstream(longFile, std::ios::binary) << kAsciiSrt; }
    const std::string overBuffer = files_.path() + "/" + std::string(1100, 'n') + ".srt";

    struct Case {
        const char *what;
        std::string path;
    };
    const Case cases[] = {
        {"unknown extension", files_.Write("x.sub", kAsciiSrt)},
        {"no extension", files_.Write("noext", kAsciiSrt)},
        {"dot only in a folder name", files_.path() + "/../" + files_.path().substr(files_.path().rfind('/') + 1) + "/noext"},
        {"four bytes", files_.Write("four.srt", "1234")},
        {"empty file", files_.Write("empty.srt", "")},
        {"missing file", files_.File("missing.srt")},
        {"four characters", "a.sr"},
        {"longer than the recorded path", longFile},
        {"longer than the conversion buffer", overBuffer},
    };
    for (const Case &c : cases) {
        const ErrorCode code = Quorvel_SetSubtitle(player_, c.path.c_str());
        EXPECT_NE(code, 0u) << c.what;
        EXPECT_EQ(ErrorKind(code), kKindInvalid) << c.what;
        EXPECT_EQ(RecordedPath(), good) << c.what;
        EXPECT_EQ(media()->subtitle_kind.load(), kSubtitleSrt) << c.what;
    }
    // A folder is no regular file: refused with that kind, nothing changed.
    EXPECT_EQ(ErrorKind(Quorvel_SetSubtitle(player_, (files_.path() + "/.").c_str())), kKindNotAFile);
    EXPECT_EQ(RecordedPath(), good);
    EXPECT_EQ(media()->subtitle_kind.load(), kSubtitleSrt);
    EXPECT_EQ(ErrorKind(Quorvel_SetSubtitle(player_, nullptr)), kKindInvalid);
    EXPECT_EQ(ErrorKind(Quorvel_SetSubtitle(player_, "")), kKindInvalid);
    EXPECT_EQ(ErrorKind(Quorvel_SetSubtitle(nullptr, good.c_str())), kKindInvalid);
    EXPECT_EQ(RecordedPath(), good);
}

TEST_F(SubtitleCalls, StyleIsTakenOnlyForGroupsTheEngineEnabled) {
    AvLogCapture log;
    const SubtitleStyleInfo style = FullStyle("Noto Sans", 24, 30);

    // Fresh handle: every enable field of the engine's copy is off.
    EXPECT_EQ(Quorvel_SetSubtitleParam(player_, &style), 0u);
    EXPECT_TRUE(StyleIsZero(media()->subtitle_style));
    EXPECT_TRUE(log.Contains("MediaPlayer_SetSubtitleParam szFontFamily:Noto Sans nMarginV:30"));

    // After a file is attached every group is taken.
    const std::string path = files_.Write("style.srt", kAsciiSrt);
    ASSERT_EQ(Quorvel_SetSubtitle(player_, path.c_str()), 0u);
    EXPECT_EQ(Quorvel_SetSubtitleParam(player_, &style), 0u);
    const SubtitleStyleInfo &stored = media()->subtitle_style;
    EXPECT_STREQ(stored.szFontFamily, "Noto Sans");
    EXPECT_EQ(stored.nFontSize, 24);
    EXPECT_EQ(stored.nMarginV, 30);
    EXPECT_EQ(stored.nFontColor, 0x11223344u);
    EXPECT_EQ(stored.nOutline, 2);
    EXPECT_EQ(stored.nOutlineColor, 0x55667788u);
    EXPECT_EQ(stored.nShadow, 3);
    EXPECT_EQ(stored.nShadowColor, 0x99AABBCCu);
    for (int32_t enabled : {stored.bFontFamily, stored.bFontSize, stored.bFontColor, stored.bOutline,
                            stored.bShadow, stored.bMarginV}) {
        EXPECT_EQ(enabled, 1);
    }

    // A family that fills the whole field without a terminating zero is cut.
    SubtitleStyleInfo unterminated = style;
    std::memset(unterminated.szFontFamily, 'F', sizeof unterminated.szFontFamily);
    EXPECT_EQ(Quorvel_SetSubtitleParam(player_, &unterminated), 0u);
    EXPECT_EQ(std::string(media()->subtitle_style.szFontFamily), std::string(255, 'F'));

    // A stream choice turns every group off again.
    EXPECT_EQ(Quorvel_SetSubtitleStreamIndex(player_, -1), 0u);
    EXPECT_EQ(Quorvel_SetSubtitleParam(player_, &style), 0u);
    EXPECT_TRUE(StyleIsZero(media()->subtitle_style));

    EXPECT_EQ(ErrorKind(Quorvel_SetSubtitleParam(player_, nullptr)), kKindInvalid);
    EXPECT_EQ(ErrorKind(Quorvel_SetSubtitleParam(nullptr, &style)), kKindInvalid);

    // The getter writes nothing.
    SubtitleStyleInfo out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(Quorvel_GetSubtitleParam(player_, &out), 0u);
    for (size_t i = 0; i < sizeof out; ++i) {
        ASSERT_EQ(reinterpret_cast<const uint8_t *>(&out)[i], 0xAB) << i;
    }
    EXPECT_EQ(ErrorKind(Quorvel_GetSubtitleParam(nullptr, &out)), kKindInvalid);
}

TEST_F(SubtitleCalls, MemoryTextIsCopiedUnderAPseudoName) {
    const std::string path = files_.Write("kept.srt", std::string("\xFF\xFE\x41\x00\x42\x00", 6));
    const std::string fileCopy = CopyPath(".srt");
    ASSERT_EQ(Quorvel_SetSubtitle(player_, path.c_str()), 0u);
    ASSERT_EQ(RecordedPath(), fileCopy);
    const SubtitleStyleInfo styleBefore = media()->subtitle_style;

    std::vector<uint8_t> text(5000);
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<uint8_t>(i * 7);
    }
    const uint8_t dummy = 1;
    struct Refused {
        const char *what;
        const void *data;
        int32_t size;
        int32_t kind;
    };
    const Refused refused[] = {
        {"null data", nullptr, 10, 1}, {"size 0", &dummy, 0, 1},   {"negative size", &dummy, -4, 1},
        {"kind 0", &dummy, 1, 0},      {"negative kind", &dummy, 1, -1},
    };
    for (const Refused &r : refused) {
        EXPECT_EQ(ErrorKind(Quorvel_SetSubtitleMemory(player_, r.data, r.size, r.kind)), kKindInvalid) << r.what;
        EXPECT_EQ(RecordedPath(), fileCopy) << r.what;
    }
    EXPECT_EQ(ErrorKind(Quorvel_SetSubtitleMemory(nullptr, text.data(), 10, 1)), kKindInvalid);

    media()->rebuild_filter = 0;
    media()->subtitle_stream_index = 4;
    ASSERT_EQ(Quorvel_SetSubtitleMemory(player_, text.data(), static_cast<int32_t>(text.size()), 7), 0u);
    const uint8_t *copy = media()->subtitle_memory.get();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text.data());
    EXPECT_EQ(std::memcmp(copy, text.data(), text.size()), 0);
    EXPECT_EQ(media()->subtitle_memory_size, 5000);
    EXPECT_EQ(RecordedPath(), "0x:" + std::to_string(reinterpret_cast<uintptr_t>(copy)) + "|5000");
    EXPECT_EQ(media()->subtitle_kind.load(), 7);
    EXPECT_EQ(media()->rebuild_filter.load(), 1);
    // Untouched: the style and the stream choice. The attached file's copy
    // is replaced and removed.
    EXPECT_EQ(std::memcmp(&media()->subtitle_style, &styleBefore, sizeof styleBefore), 0);
    EXPECT_EQ(media()->subtitle_stream_index.load(), 4);
    EXPECT_FALSE(Exists(fileCopy));

    // A new text replaces the copy; the host's buffer is not kept.
    const std::string second = "second";
    ASSERT_EQ(Quorvel_SetSubtitleMemory(player_, second.data(), 6, 1), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(media()->subtitle_memory.get()), 6), second);
    EXPECT_EQ(RecordedPath(),
              "0x:" + std::to_string(reinterpret_cast<uintptr_t>(media()->subtitle_memory.get())) + "|6");
}

TEST_F(SubtitleCalls, StreamChoiceDropsTheFileAndPreparesTheQueue) {
    const std::string path = files_.Write("drop.srt", kAsciiSrt);
    ASSERT_EQ(Quorvel_SetSubtitle(player_, path.c_str()), 0u);
    EXPECT_EQ(media()->subtitle_stream_index.load(), -1);
    StreamState *is = media()->stream.get();

    // No source open: only the index is recorded.
    media()->rebuild_filter = 0;
    EXPECT_EQ(Quorvel_SetSubtitleStreamIndex(player_, 2), 0u);
    EXPECT_EQ(media()->subtitle_stream_index.load(), 2);
    EXPECT_EQ(RecordedPath(), "");
    EXPECT_EQ(media()->subtitle_kind.load(), kSubtitleNone);
    EXPECT_TRUE(StyleIsZero(media()->subtitle_style));
    EXPECT_EQ(media()->rebuild_filter.load(), 0);
    EXPECT_EQ(is->subtitle_queue.initialised.load(), 0);

    // Attaching a file again drops the stream choice.
    ASSERT_EQ(Quorvel_SetSubtitle(player_, path.c_str()), 0u);
    EXPECT_EQ(media()->subtitle_stream_index.load(), -1);

    // None chosen: the file goes and the filters are rebuilt.
    EXPECT_EQ(Quorvel_SetSubtitleStreamIndex(player_, -1), 0u);
    EXPECT_EQ(RecordedPath(), "");
    EXPECT_EQ(media()->subtitle_kind.load(), kSubtitleNone);
    EXPECT_EQ(media()->rebuild_filter.load(), 1);

    // With a source open the subtitle queue is made ready.
    AVFormatContext *format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, FixturePath("h264_aac_320x240_2s.mp4").c_str(), nullptr, nullptr), 0);
    is->format.reset(format);
    media()->rebuild_filter = 0;
    EXPECT_EQ(Quorvel_SetSubtitleStreamIndex(player_, 1), 0u);
    EXPECT_EQ(media()->subtitle_stream_index.load(), 1);
    EXPECT_EQ(media()->rebuild_filter.load(), 1);
    EXPECT_EQ(is->subtitle_queue.initialised.load(), 1);

    EXPECT_EQ(ErrorKind(Quorvel_SetSubtitleStreamIndex(nullptr, 0)), kKindInvalid);
}

TEST_F(SubtitleCalls, PicturesForTheHostAreTurnedWhileASubtitleIsActive) {
    PictureSizes pictures;
    ASSERT_EQ(Quorvel_SetDataCallBack(player_, &PictureSizes::OnPicture, &pictures), 0u);
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath("h264_aac_320x240_2s.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_SetSubtitleMemory(player_, kAsciiSrt.data(), static_cast<int32_t>(kAsciiSrt.size()), 1), 0u);
    ASSERT_EQ(Quorvel_SetAngle(player_, 90), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    // Turned in the filter graph: width and height exchanged.
    EXPECT_TRUE(AllPicturesSized(&pictures, 3, 240, 320));

    // No subtitle any more: the pictures keep their shape; the rotation is
    // left to the renderer through the record.
    ASSERT_EQ(Quorvel_SetSubtitleStreamIndex(player_, -1), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pictures.Take();
    EXPECT_TRUE(AllPicturesSized(&pictures, 3, 320, 240));
    {
        std::lock_guard<std::mutex> lock(player_->picture_lock);
        ASSERT_NE(player_->pending_pictures, nullptr);
        EXPECT_EQ(player_->pending_pictures->record.angle, 90);
    }
    EXPECT_EQ(Quorvel_Stop(player_), 0u);
}
