// Names in the file system that are not regular files - a named pipe nobody
// writes to, a directory, a socket, character devices - given to every call
// that takes a path. Each call answers at once (a named pipe would hold an
// open until a writer came): the read calls refuse with the not-a-file kind
// or their own failure, the writers write nothing and leave the name as it
// was, and the player stops and closes afterwards. Also a regular file
// replaced by a named pipe after it was accepted, before the engine reads it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quorvel.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

const bool kGlDriversHeld = HoldGlDrivers();

// Generous: a blocked call never returns, one that answers does so at once.
constexpr double kCallBoundSeconds = 60.0;

uint32_t Kind(ErrorCode code) { return QUORVEL_ERROR_KIND(code); }

// Makes a name of one kind at a path; false when it could not be made.
struct SpecialName {
    const char *label;
    mode_t type;  // what stat reports for it afterwards
    std::function<bool(const std::string &path)> make;
};

// The name a socket was bound to (it stays a socket once the socket closes).
bool MakeSocket(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return bound;
}

std::vector<SpecialName> SpecialNames() {
    return {
        {"NamedPipe", S_IFIFO, [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"Directory", S_IFDIR, [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }},
        {"Socket", S_IFSOCK, MakeSocket},
        // Devices under a name with the extension each call asks for.
        {"DevZero", S_IFCHR, [](const std::string &p) { return symlink("/dev/zero", p.c_str()) == 0; }},
        {"DevNull", S_IFCHR, [](const std::string &p) { return symlink("/dev/null", p.c_str()) == 0; }},
    };
}

mode_t TypeOf(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Points the temporary directory (subtitle copies) into a scratch folder for
// as long as it lives, and back afterwards.
class TempDirectory {
public:
    TempDirectory() {
        const char *saved = std::getenv("TMPDIR");
        had_ = saved != nullptr;
        saved_ = had_ ? saved : "";
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~TempDirectory() {
        if (had_) {
            setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

private:
    ScratchDir dir_;
    bool had_ = false;
    std::string saved_;
};

// Puts a named pipe in the place of a file, as a hostile change on disk would.
void ReplaceByNamedPipe(const ScratchDir &dir, const std::string &path) {
    const std::string pipe = dir.File("pipe.tmp");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(rename(pipe.c_str(), path.c_str()), 0);
    ASSERT_EQ(TypeOf(path), static_cast<mode_t>(S_IFIFO));
}

class SpecialFile : public ::testing::TestWithParam<SpecialName> {
protected:
    void SetUp() override { ASSERT_TRUE(HaveXDisplay()); }

    // The name of this case with an extension.
    std::string Make(const std::string &extension) {
        const std::string path = dir_.File(std::string("special") + extension);
        EXPECT_TRUE(GetParam().make(path)) << path;
        EXPECT_EQ(TypeOf(path), GetParam().type);
        return path;
    }

    ScratchDir dir_;
    TempDirectory temp_;
};

TEST_P(SpecialFile, EveryReadingCallRefusesItAtOnce) {
    const std::string media = Make(".mp4");
    const std::string subtitle = Make(".srt");
    const std::string audio = Make(".wav");
    Watchdog watchdog(kCallBoundSeconds, GetParam().label);

    int64_t duration = -1;
    AudioTrackInfo audioInfo{};
    EXPECT_EQ(Kind(Quorvel_GetFileInfo(media.c_str(), &duration, &audioInfo, nullptr)), QUORVEL_KIND_NOT_A_FILE);
    EXPECT_EQ(duration, -1) << "a failed call writes nothing";
    EXPECT_EQ(kaToMediaSnapshotOpen(media.c_str()), nullptr);

    TestWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    PlayerCtx *player = Quorvel_Create(window.handle());
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(Kind(Quorvel_OpenFile(player, media.c_str())), QUORVEL_KIND_NOT_A_FILE);
    EXPECT_EQ(Kind(Quorvel_SetSubtitle(player, subtitle.c_str())), QUORVEL_KIND_NOT_A_FILE);
    EXPECT_EQ(Kind(Quorvel_SetAudioPath(player, audio.c_str())), QUORVEL_KIND_NOT_A_FILE);

    // The player itself works on: a real file opens, plays, stops and closes.
    ASSERT_EQ(Quorvel_OpenFile(player, FixturePath("h264_aac_320x240_2s.mp4").c_str()), 0u);
    EXPECT_EQ(Kind(Quorvel_SetAudioPath(player, audio.c_str())), QUORVEL_KIND_NOT_A_FILE);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    EXPECT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > 0; }, 30.0));
    EXPECT_EQ(Quorvel_Stop(player), 0u);
    EXPECT_EQ(Quorvel_Close(player), 0u);
    for (const std::string &path : {media, subtitle, audio}) {
        EXPECT_EQ(TypeOf(path), GetParam().type) << "left as it was: " << path;
    }
}

TEST_P(SpecialFile, TheWritersWriteNothingAndLeaveIt) {
    const std::vector<std::string> targets = {Make(".bmp"), Make(".png"), Make(".jpg")};
    Watchdog watchdog(kCallBoundSeconds, GetParam().label);

    SnapshotCtx *snapshot = kaToMediaSnapshotOpen(FixturePath("h264_aac_320x240_2s.mp4").c_str());
    ASSERT_NE(snapshot, nullptr);
    for (const std::string &target : targets) {
        EXPECT_EQ(kaToMediaSnapshot(snapshot, 0, 0, 64, 48, target.c_str()), 0) << target;
        EXPECT_EQ(TypeOf(target), GetParam().type) << target;
    }
    EXPECT_EQ(kaToMediaSnapshotClose(snapshot), 1);

    TestWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    PlayerCtx *player = Quorvel_Create(window.handle());
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(Quorvel_OpenFile(player, FixturePath("h264_aac_320x240_10s.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    ASSERT_TRUE(WaitFor([&] { return Quorvel_Resize(player) == 0; }, 30.0)) << "a picture was drawn";
    for (const std::string &target : targets) {
        EXPECT_EQ(Quorvel_Snapshot(player, target.c_str()), 0u) << target;
        EXPECT_EQ(TypeOf(target), GetParam().type) << target;
    }
    // A regular file is still written.
    const std::string written = dir_.File("written.bmp");
    EXPECT_EQ(Quorvel_Snapshot(player, written.c_str()), 0u);
    EXPECT_EQ(ReadAll(written).substr(0, 2), "BM");
    EXPECT_EQ(Quorvel_Stop(player), 0u);
    EXPECT_EQ(Quorvel_Close(player), 0u);
}

// A regular playlist that names a named pipe as its segment: the files a
// demultiplexer opens by itself are looked up as the source is.
TEST_P(SpecialFile, APlaylistNamingOne) {
    const std::string segment = Make(".ts");
    const std::string playlist = dir_.Write(
        "list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + segment + "\n#EXT-X-ENDLIST\n");
    Watchdog watchdog(kCallBoundSeconds, std::string("a playlist naming a ") + GetParam().label);
    int64_t duration = -1;
    EXPECT_NE(Quorvel_GetFileInfo(playlist.c_str(), &duration, nullptr, nullptr), 0u);
    SnapshotCtx *snapshot = kaToMediaSnapshotOpen(playlist.c_str());
    if (snapshot != nullptr) {
        std::vector<uint8_t> pixels(64 * 48 * 4);
        EXPECT_LT(kaToMediaSnapshotBGRA(snapshot, 0, 0, 64, 48, pixels.data()), 0);
        EXPECT_EQ(kaToMediaSnapshotClose(snapshot), 1);
    }
    TestWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    PlayerCtx *player = Quorvel_Create(window.handle());
    ASSERT_NE(player, nullptr);
    if (Quorvel_OpenFile(player, playlist.c_str()) == 0) {
        Quorvel_Play(player);
        EXPECT_EQ(Quorvel_Stop(player), 0u);
    }
    EXPECT_EQ(Quorvel_Close(player), 0u);
    EXPECT_EQ(TypeOf(segment), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Names, SpecialFile, ::testing::ValuesIn(SpecialNames()),
                         [](const ::testing::TestParamInfo<SpecialName> &info) { return info.param.label; });

// Files accepted as regular ones and replaced by a named pipe before the
// engine reads them: the reads that follow never wait for a writer.
class ReplacedFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveXDisplay());
        ASSERT_TRUE(window_.ok());
        player_ = Quorvel_Create(window_.handle());
        ASSERT_NE(player_, nullptr);
    }
    void TearDown() override {
        if (player_ != nullptr) {
            EXPECT_EQ(Quorvel_Close(player_), 0u);
        }
    }

    ScratchDir dir_;
    TempDirectory temp_;
    TestWindow window_{320, 240};
    PlayerCtx *player_ = nullptr;
};

TEST_F(ReplacedFile, ADrawnSubtitleFile) {
    const std::string subtitle = dir_.Write("lines.srt", "1\n00:00:00,000 --> 00:00:09,000\nA LINE\n\n");
    Watchdog watchdog(kCallBoundSeconds, "a drawn subtitle file replaced by a named pipe");
    ASSERT_EQ(Quorvel_SetSubtitleRender(player_, 1), 0u);
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath("h264_aac_320x240_10s.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_SetSubtitle(player_, subtitle.c_str()), 0u);
    // The drawing reads the file with the next picture.
    ReplaceByNamedPipe(dir_, subtitle);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    const int64_t start = Quorvel_GetPlayTime(player_);
    EXPECT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) > start + 300000; }, 30.0))
        << "playback goes on";
    EXPECT_EQ(Quorvel_Stop(player_), 0u);
}

TEST_F(ReplacedFile, AnExternalAudioTrack) {
    const std::string track = dir_.File("track.wav");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=frequency=880:duration=1 " + track));
    Watchdog watchdog(kCallBoundSeconds, "an external audio track replaced by a named pipe");
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath("h264_aac_320x240_2s.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_SetAudioPath(player_, track.c_str()), 0u);
    // The track is opened by its worker once the sound runs.
    ReplaceByNamedPipe(dir_, track);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    const int64_t start = Quorvel_GetPlayTime(player_);
    EXPECT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player_) > start + 300000; }, 30.0))
        << "playback goes on";
    EXPECT_EQ(Quorvel_Stop(player_), 0u);
    EXPECT_EQ(Quorvel_Close(player_), 0u);
    player_ = nullptr;
}

}  // namespace
