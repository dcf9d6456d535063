#include "support/fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

std::string FixturePath(const std::string &name) { return std::string(QUORVEL_FIXTURE_DIR) + "/" + name; }

ScratchDir::ScratchDir() {
#ifdef _WIN32
    // No mkdtemp there: a new folder of a random name, made only if none has it.
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("quorvel-test-" + std::to_string(seed()));
        std::error_code error;
        if (std::filesystem::create_directory(folder, error)) {
            path_ = folder.generic_string();
        }
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
#endif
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
