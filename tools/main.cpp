// quorvel: play, inspect and thumbnail media with the quorvel library.
#include <cstring>
#include <string>
#include <vector>

#include "cli_common.h"

int CommandThumbnail(const std::vector<std::string> &args);

namespace {

void Usage(FILE *out) {
    std::fprintf(out,
                 "usage:\n"
                 "  quorvel play FILE|URL [--speed X] [--volume X] [--angle D] [--hflip] [--vflip]\n"
                 "                        [--audio-track N] [--audio-file F] [--subtitle F] [--start SECONDS]\n"
                 "  quorvel info FILE [--json]\n"
                 "  quorvel thumbs FILE [--count N] [--width W] [--exact] [--out DIR] [--sheet PNG]\n"
                 "  quorvel thumbnail INPUT OUTPUT.png [--size N] [--time SECONDS|PERCENT%%]\n"
                 "\n"
                 "Keys while playing: space pause/resume, left/right seek -/+10 s, up/down volume,\n"
                 "s snapshot (PNG beside the file), q or Escape quit.\n"
                 "--verbose (any command) shows the library's diagnostics on standard error.\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args;
    bool verbose = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        } else {
            args.emplace_back(argv[i]);
        }
    }
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        Usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (!verbose) {
        SilenceLibraryDiagnostics();
    }
    const std::string command = argv[1];
    if (command == "info") {
        return CommandInfo(args);
    }
    if (command == "thumbs") {
        return CommandThumbs(args);
    }
    if (command == "thumbnail") {
        return CommandThumbnail(args);
    }
    if (command == "play") {
        return CommandPlay(args);
    }
    std::fprintf(ToolErr(), "quorvel: unknown command '%s'\n", command.c_str());
    Usage(ToolErr());
    return 2;
}
