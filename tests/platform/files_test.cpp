#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/clock.h"
#include "platform/files.h"
#include "support/fixtures.h"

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

TEST(Clock, LocalTimeAndProcessorCount) {
    const int64_t before = PlatformLocalTimeMs();
    PlatformSleepMs(20);
    const int64_t after = PlatformLocalTimeMs();
    EXPECT_GE(after - before, 15);
    EXPECT_LT(after - before, 5000);
    EXPECT_GE(PlatformProcessorCount(), 1);
}

}  // namespace
