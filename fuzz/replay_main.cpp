// Runs a fuzz target over saved inputs without the fuzzing engine: every file
// named on the command line, or every file in the directories named. Used by
// the test suite to keep found inputs as regression cases. An input that
// drives the process past the fuzzer's memory limit fails the run, as it
// failed the fuzzer.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Half the limit scripts/fuzz gives the fuzzer (-rss_limit_mb 2048), which
// also counts the fuzzer's own memory and the sanitizer's: one small input
// has no business needing more.
constexpr long kMemoryLimitMiB = 1024;

int RunFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto &entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    runs += RunFile(entry.path());
                }
            }
        } else if (std::filesystem::is_regular_file(path)) {
            runs += RunFile(path);
        }
    }
    std::printf("replayed %d inputs\n", runs);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long peakMiB = usage.ru_maxrss / 1024;
    if (peakMiB > kMemoryLimitMiB) {
        std::printf("peak resident memory %ld MiB is over the limit of %ld MiB\n", peakMiB, kMemoryLimitMiB);
        return 1;
    }
    return 0;
}
