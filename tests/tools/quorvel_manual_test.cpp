// The manual page and the command's help texts name the same commands,
// options and keys, and the page is well-formed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kManual = fs::path(QUORVEL_TEST_SOURCE_DIR).parent_path() / "tools" / "quorvel.1";
const char *const kCommands[] = {"play", "info", "thumbs", "thumbnail"};

std::string Capture(const std::string &command, int *exitCode) {
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

std::string Help(const std::string &arguments, int *exitCode) {
    return Capture("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + std::string(QUORVEL_TOOL_PATH) +
                       " " + arguments,
                   exitCode);
}

// The page's source with roff's "\-" as plain "-".
std::string Manual() {
    std::ifstream in(kManual);
    std::stringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    for (size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at)) {
        page.erase(at, 1);
    }
    return page;
}

// The lines from one ".SS NAME" or ".SH NAME" heading to the next heading.
std::string Section(const std::string &manual, const std::string &heading) {
    const size_t start = manual.find("\n" + heading + "\n");
    if (start == std::string::npos) {
        return "";
    }
    const size_t end = manual.find("\n.S", start + heading.size() + 1);
    return manual.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every "--name" in the text.
std::set<std::string> Options(const std::string &text) {
    std::set<std::string> options;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        size_t end = at + 2;
        if (end >= text.size() || text[end] < 'a' || text[end] > 'z') {
            continue;
        }
        while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '-')) {
            ++end;
        }
        options.insert(text.substr(at, end - at));
    }
    return options;
}

// The words of letters in the text.
std::set<std::string> Words(const std::string &text) {
    std::set<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            word.push_back(c);
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

TEST(QuorvelManual, EveryCommandHasTheSameOptionsInThePageAndItsHelp) {
    const std::string manual = Manual();
    ASSERT_FALSE(manual.empty()) << kManual;
    int exitCode = -1;
    const std::string summary = Help("--help", &exitCode);
    EXPECT_EQ(exitCode, 0) << summary;
    for (const char *command : kCommands) {
        SCOPED_TRACE(command);
        const std::string section = Section(manual, std::string(".SS ") + command);
        ASSERT_FALSE(section.empty());
        const std::string help = Help(std::string(command) + " --help", &exitCode);
        EXPECT_EQ(exitCode, 0) << help;
        EXPECT_EQ(help.compare(0, 15 + std::string(command).size(), "usage: quorvel " + std::string(command)), 0)
            << help;
        const std::set<std::string> pageOptions = Options(section);
        EXPECT_EQ(Options(help), pageOptions);
        EXPECT_NE(pageOptions.count("--verbose"), 0u);
        // The summary's line of the command lists its options too (--verbose
        // is said once for all).
        std::set<std::string> inSummary;
        std::istringstream lines(summary);
        std::string line;
        bool inCommand = false;
        while (std::getline(lines, line)) {
            if (line.compare(0, 10, "  quorvel ") == 0) {
                inCommand = line.compare(10, std::string(command).size() + 1, std::string(command) + " ") == 0;
            } else if (line.empty() || line[0] != ' ') {
                inCommand = false;
            }
            if (inCommand) {
                const std::set<std::string> found = Options(line);
                inSummary.insert(found.begin(), found.end());
            }
        }
        inSummary.insert("--verbose");
        EXPECT_EQ(inSummary, pageOptions);
    }
    Help("nonesuch --help", &exitCode);
    EXPECT_EQ(exitCode, 2);
}

TEST(QuorvelManual, KeysOfPlayAreTheSameInThePageAndTheHelp) {
    const std::string keysSection = Section(Manual(), ".SH KEYS");
    ASSERT_FALSE(keysSection.empty());
    // The page: the line after each ".TP" names the keys.
    std::set<std::string> pageKeys;
    std::istringstream page(keysSection);
    std::string line;
    bool next = false;
    while (std::getline(page, line)) {
        if (next) {
            const std::set<std::string> names = Words(line.substr(line.find(' ') + 1));
            pageKeys.insert(names.begin(), names.end());
        }
        next = line == ".TP";
    }
    // The help: the first column of the lines under "Keys while playing:".
    int exitCode = -1;
    std::istringstream help(Help("play --help", &exitCode));
    std::set<std::string> helpKeys;
    bool inKeys = false;
    while (std::getline(help, line)) {
        if (line == "Keys while playing:") {
            inKeys = true;
        } else if (inKeys && line.compare(0, 2, "  ") == 0) {
            const std::set<std::string> names = Words(line.substr(2, line.find("  ", 2) - 2));
            helpKeys.insert(names.begin(), names.end());
        } else {
            inKeys = false;
        }
    }
    const std::set<std::string> expected = {"space", "Left", "Right", "PageUp", "PageDown", "Up", "Down",
                                            "v", "a", "s", "q", "Escape"};
    EXPECT_EQ(pageKeys, expected);
    EXPECT_EQ(helpKeys, expected);
}

TEST(QuorvelManual, PageFormatsWithoutWarnings) {
    int exitCode = -1;
    const std::string warnings = Capture("groff -man -Tutf8 -ww -z '" + kManual.string() + "'", &exitCode);
    EXPECT_EQ(exitCode, 0) << warnings;
    EXPECT_EQ(warnings, "");
    const std::string text = Capture("groff -man -Tutf8 -P-cbou '" + kManual.string() + "'", &exitCode);
    EXPECT_NE(text.find("quorvel thumbnail INPUT OUTPUT.png"), std::string::npos) << text;
}

}  // namespace
