// Paths of the media fixtures made by the build, and helpers for tests that
// write their own files.
#pragma once

#include <string>

// Full path of a fixture made by tests/fixtures/*.cmake.
std::string FixturePath(const std::string &name);

// A fresh empty directory for one test's own files; removed with its content
// when the object goes away.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }
    // Writes bytes to a file in the directory and returns its path.
    std::string Write(const std::string &name, const std::string &bytes) const;

private:
    std::string path_;
};

// Runs the ffmpeg CLI with the arguments (a shell word list); true on exit 0.
bool RunFfmpeg(const std::string &arguments);
