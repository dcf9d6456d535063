// quorvel: play, inspect and thumbnail media with the quorvel library.
#include <cstring>
#include <string>
#include <vector>

#include "cli_common.h"
#include "help_texts.h"

// Parses the command line, handles help, and passes the remaining arguments to one subcommand
// whose result becomes the exit code. The command is argv[1]; what follows it goes on in order,
// except --verbose, which is taken out wherever it stands and keeps library diagnostics on.
int CommandThumbnail(const std::vector<std::string> &args);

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
    // The argc test comes first, so argv[1] is not compared when no command was given. That case
    // prints to stderr and exits with 2.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        PrintUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (!verbose) {
        SilenceLibraryDiagnostics();
    }
    const std::string command = argv[1];
    for (const std::string &arg : args) {
        if (arg == "--help" || arg == "-h") {
            if (PrintCommandHelp(command.c_str(), stdout)) {
                return 0;
            }
        }
    }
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
    PrintUsage(ToolErr());
    return 2;
}
