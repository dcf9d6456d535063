#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "support/fixtures.h"
#include "support/watchdog.h"

namespace {

TEST(TempPath, FollowsTmpdirWithTrailingSlash) {
    const char *saved = std::getenv("TMPDIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(PlatformTempPath(), "/var/tmp/");
    setenv("TMPDIR", "/var/tmp/", 1);
    EXPECT_EQ(PlatformTempPath(), "/var/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(PlatformTempPath(), "/tmp/");
    if (saved != nullptr) {
        setenv("TMPDIR", savedValue.c_str(), 1);
    }
}

TEST(ExclusiveCreate, MakesAPrivateNewFile) {
    ScratchDir dir;
    const std::string path = dir.File("new.txt");
    const int fd = PlatformCreateNewFile(path.c_str());
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(PlatformDeleteFile(path.c_str()));
    EXPECT_FALSE(PlatformDeleteFile(path.c_str()));
}

TEST(ExclusiveCreate, RefusesAnExistingFileAndASymlink) {
    ScratchDir dir;
    const std::string existing = dir.Write("existing.txt", "keep me");
    EXPECT_EQ(PlatformCreateNewFile(existing.c_str()), -1);
    std::ifstream in(existing);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");

    // A link to a file that does not exist yet: following it would create the
    // target.
    const std::string target = dir.File("target.txt");
    const std::string link = dir.File("link.txt");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(PlatformCreateNewFile(link.c_str()), -1);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link was not followed";
    EXPECT_TRUE(PlatformDeleteFile(link.c_str()));
}

// Names that are no regular file, each made in a scratch folder.
struct OtherName {
    const char *label;
    std::function<bool(const std::string &path)> make;
};

bool BindSocket(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

std::vector<OtherName> OtherNames() {
    return {
        {"NamedPipe", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"Directory", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }},
        {"Socket", BindSocket},
        {"DevZero", [](const std::string &p) { return symlink("/dev/zero", p.c_str()) == 0; }},
        {"DevNull", [](const std::string &p) { return symlink("/dev/null", p.c_str()) == 0; }},
    };
}

mode_t TypeOf(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

class OtherFile : public ::testing::TestWithParam<OtherName> {};

TEST_P(OtherFile, IsNeitherReadNorWrittenAndNothingWaits) {
    ScratchDir dir;
    const std::string path = dir.File("name.srt");
    ASSERT_TRUE(GetParam().make(path));
    const mode_t type = TypeOf(path);
    Watchdog watchdog(60, GetParam().label);
    EXPECT_EQ(PlatformKindOfFile(path.c_str()), PlatformFileKind::kOther);
    EXPECT_FALSE(PlatformMediaPathAllowed(path.c_str()));
    EXPECT_FALSE(PlatformMediaPathAllowed(("file:" + path).c_str()));
    std::string bytes = "untouched";
    EXPECT_FALSE(PlatformReadFile(path.c_str(), 1 << 20, &bytes));
    EXPECT_EQ(PlatformOpenForWrite(path.c_str(), 0644), -1);
    EXPECT_EQ(TypeOf(path), type) << "left as it was";
}

INSTANTIATE_TEST_SUITE_P(Names, OtherFile, ::testing::ValuesIn(OtherNames()),
                         [](const ::testing::TestParamInfo<OtherName> &info) { return info.param.label; });

TEST(RegularFile, IsReadAndWritten) {
    ScratchDir dir;
    const std::string path = dir.Write("lines.srt", "old text, longer");
    EXPECT_EQ(PlatformKindOfFile(path.c_str()), PlatformFileKind::kRegular);
    EXPECT_EQ(PlatformKindOfFile(dir.File("missing.srt").c_str()), PlatformFileKind::kMissing);
    EXPECT_TRUE(PlatformMediaPathAllowed(path.c_str()));
    EXPECT_TRUE(PlatformMediaPathAllowed(dir.File("missing.mp4").c_str()));
    std::string bytes;
    ASSERT_TRUE(PlatformReadFile(path.c_str(), 1 << 20, &bytes));
    EXPECT_EQ(bytes, "old text, longer");

    // An existing file is replaced; a new one is made.
    for (const std::string &target : {path, dir.File("new.bmp")}) {
        const int fd = PlatformOpenForWrite(target.c_str(), 0600);
        ASSERT_GE(fd, 0) << target;
        EXPECT_TRUE(PlatformWriteAll(fd, "new", 3));
        PlatformCloseFile(fd);
        ASSERT_TRUE(PlatformReadFile(target.c_str(), 1 << 20, &bytes));
        EXPECT_EQ(bytes, "new");
    }
}

struct MediaPathCase {
    const char *path;
    bool local;
    const char *file;  // what the file protocol opens, when local
};

class MediaPathFileTest : public ::testing::TestWithParam<MediaPathCase> {};

TEST_P(MediaPathFileTest, NamesTheFileThatFfmpegWouldOpen) {
    std::string file = "unchanged";
    EXPECT_EQ(PlatformMediaPathFile(GetParam().path, &file), GetParam().local);
    EXPECT_EQ(file, GetParam().local ? GetParam().file : "unchanged");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MediaPathFileTest,
    ::testing::Values(MediaPathCase{"/media/a.mp4", true, "/media/a.mp4"},
                      MediaPathCase{"clips/a b.mkv", true, "clips/a b.mkv"},
                      MediaPathCase{"file:/media/a.mp4", true, "/media/a.mp4"},
                      MediaPathCase{"file:///media/a.mp4", true, "///media/a.mp4"},
                      // A colon after a character no protocol name has.
                      MediaPathCase{"/media/12:30.mp4", true, "/media/12:30.mp4"},
                      MediaPathCase{"subfile,name.mp4", true, "subfile,name.mp4"},
                      MediaPathCase{"http://host/a.mp4", false, ""}, MediaPathCase{"rtsp://cam/live", false, ""},
                      MediaPathCase{"pipe:0.mp4", false, ""}, MediaPathCase{"concat:a.ts|b.ts", false, ""},
                      MediaPathCase{"subfile,,start,0,end,9,,:a.mp4", false, ""},
                      MediaPathCase{"FILE:/media/a.mp4", false, ""}));

TEST(Clock, LocalTimeAndProcessorCount) {
    const int64_t before = PlatformLocalTimeMs();
    PlatformSleepMs(20);
    const int64_t after = PlatformLocalTimeMs();
    EXPECT_GE(after - before, 15);
    EXPECT_LT(after - before, 5000);
    EXPECT_GE(PlatformProcessorCount(), 1);
}

}  // namespace
