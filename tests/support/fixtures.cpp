#include "support/fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

std::string FixturePath(const std::string &name) { return std::string(QUORVEL_FIXTURE_DIR) + "/" + name; }

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string ScratchDir::Write(const std::string &name, const std::string &bytes) const {
    const std::string file = File(name);
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

bool RunFfmpeg(const std::string &arguments) {
    const std::string command =
        std::string(QUORVEL_FFMPEG_CLI) + " -nostdin -hide_banner -loglevel error -y " + arguments;
    return std::system(command.c_str()) == 0;
}
