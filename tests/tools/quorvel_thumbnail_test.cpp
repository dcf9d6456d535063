// quorvel thumbnail as a desktop file manager runs it: through the installed
// thumbnailer entry, with the file manager's substitutions, no shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/image_files.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs argv[0] found on `path_env` with the arguments as separate words, as
// a file manager starts a thumbnailer.
ToolRun RunArgv(const std::vector<std::string> &argv, const std::string &path_env, const std::string &library_dir) {
    ToolRun run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        setenv("PATH", path_env.c_str(), 1);
        setenv("LD_LIBRARY_PATH", library_dir.c_str(), 1);
        std::vector<char *> words;
        for (const std::string &word : argv) {
            words.push_back(const_cast<char *>(word.c_str()));
        }
        words.push_back(nullptr);
        execvp(words[0], words.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        run.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    return run;
}

// A PNG's size and tEXt entries, read chunk by chunk.
struct PngFacts {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::map<std::string, std::string> text;
};

uint32_t BigEndian(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

PngFacts ReadPng(const std::string &path) {
    PngFacts facts;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return facts;
    }
    size_t at = 8;
    bool ended = false;
    while (at + 12 <= bytes.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + at);
        const uint32_t length = BigEndian(p);
        const std::string type = bytes.substr(at + 4, 4);
        if (at + 12 + length > bytes.size()) {
            return facts;
        }
        const std::string data = bytes.substr(at + 8, length);
        if (type == "IHDR" && length >= 8) {
            facts.width = BigEndian(p + 8);
            facts.height = BigEndian(p + 12);
        } else if (type == "tEXt") {
            const size_t zero = data.find('\0');
            if (zero != std::string::npos) {
                facts.text[data.substr(0, zero)] = data.substr(zero + 1);
            }
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    facts.ok = ended && facts.width > 0;
    return facts;
}

// The build tree lies two levels above the tool (BUILD/tools/quorvel); the
// project is installed from it into a scratch prefix.
class InstalledThumbnailer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_ = new ScratchDir();
        const fs::path build = fs::path(QUORVEL_TOOL_PATH).parent_path().parent_path();
        const std::string command =
            "cmake --install '" + build.string() + "' --prefix '" + prefix_->path() + "' > /dev/null";
        installed_ = std::system(command.c_str()) == 0;
        const std::string lib = prefix_->File("lib");
        library_dir_ = lib;
        for (const auto &entry : fs::recursive_directory_iterator(prefix_->path())) {
            if (entry.path().filename() == "libquorvel.so.0") {
                library_dir_ = entry.path().parent_path().string();
            }
        }
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }

    std::string Entry() const { return prefix_->File("share/thumbnailers/quorvel.thumbnailer"); }
    std::string SearchPath() const {
        const char *path = std::getenv("PATH");
        return prefix_->File("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    }

    // The entry's Exec line with %i %o %s replaced, split into words.
    std::vector<std::string> Command(const std::string &input, const std::string &output, int size) const {
        std::ifstream in(Entry());
        std::string line;
        std::string exec;
        bool inGroup = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') {
                inGroup = line == "[Thumbnailer Entry]";
            } else if (inGroup && line.compare(0, 5, "Exec=") == 0) {
                exec = line.substr(5);
            }
        }
        std::vector<std::string> words;
        std::istringstream split(exec);
        std::string word;
        while (split >> word) {
            if (word == "%i") {
                word = input;
            } else if (word == "%o") {
                word = output;
            } else if (word == "%s") {
                word = std::to_string(size);
            }
            words.push_back(word);
        }
        return words;
    }

    ToolRun Thumbnail(const std::vector<std::string> &words) const { return RunArgv(words, SearchPath(), library_dir_); }

    static ScratchDir *prefix_;
    static bool installed_;
    static std::string library_dir_;
};

ScratchDir *InstalledThumbnailer::prefix_ = nullptr;
bool InstalledThumbnailer::installed_ = false;
std::string InstalledThumbnailer::library_dir_;

// The quadrant fixture's colours at the centres of its quadrants, TL TR BL
// BR: red, blue, green (half intensity), yellow.
bool HasTheQuadrants(const DecodedImage &image) {
    const int expected[4][3] = {{255, 0, 0}, {0, 0, 255}, {0, 128, 0}, {255, 255, 0}};
    for (int q = 0; q < 4; ++q) {
        const int x = image.width * (q % 2 == 0 ? 1 : 3) / 4;
        const int y = image.height * (q < 2 ? 1 : 3) / 4;
        const uint8_t *pixel = &image.rgb[(static_cast<size_t>(y) * image.width + x) * 3];
        for (int c = 0; c < 3; ++c) {
            if (std::abs(pixel[c] - expected[q][c]) > 40) {
                return false;
            }
        }
    }
    return true;
}

std::map<std::string, std::string> EntryKeys(const std::string &path) {
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            keys[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return keys;
}

TEST_F(InstalledThumbnailer, EntryCommandWritesAThumbnailWithTheKeys) {
    ASSERT_TRUE(installed_);
    std::ifstream in(Entry());
    std::string first;
    ASSERT_TRUE(std::getline(in, first)) << Entry();
    EXPECT_EQ(first, "[Thumbnailer Entry]");
    const auto keys = EntryKeys(Entry());
    ASSERT_EQ(keys.count("TryExec"), 1u);
    EXPECT_TRUE(fs::exists(prefix_->File("bin/" + keys.at("TryExec"))));
    const std::string types = ";" + keys.at("MimeType");
    for (const char *type : {"video/mp4", "video/x-matroska", "video/webm", "video/quicktime", "video/mp2t"}) {
        EXPECT_NE(types.find(std::string(";") + type + ";"), std::string::npos) << type;
    }

    ScratchDir dir;
    const std::string input = FixturePath("quadrants_320x180_2s.mp4");
    const std::string output = dir.File("thumb.png");
    const ToolRun run = Thumbnail(Command(input, output, 128));
    ASSERT_EQ(run.exit_code, 0) << run.output;

    PngFacts png = ReadPng(output);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 128u);
    EXPECT_EQ(png.height, 72u);
    struct stat status {};
    ASSERT_EQ(stat(input.c_str(), &status), 0);
    EXPECT_EQ(png.text["Thumb::URI"], "file://" + fs::canonical(input).string());
    EXPECT_EQ(png.text["Thumb::MTime"], std::to_string(static_cast<long long>(status.st_mtime)));
    EXPECT_EQ(png.text["Thumb::Size"], std::to_string(static_cast<long long>(status.st_size)));
    EXPECT_EQ(png.text["Thumb::Mimetype"], "video/mp4");
    EXPECT_EQ(png.text["Thumb::Movie::Length"], "2");
    const DecodedImage image = ReadImageFile(output);
    ASSERT_TRUE(image.ok);
    EXPECT_TRUE(HasTheQuadrants(image));
}

TEST_F(InstalledThumbnailer, NamesWithSpacesAndNonAsciiAndEscapedUris) {
    ASSERT_TRUE(installed_);
    ScratchDir dir;
    const std::string name = "\xC3\xA9t\xC3\xA9 100% #1 [clip].mkv";
    const std::string escaped = "%C3%A9t%C3%A9%20100%25%20%231%20%5Bclip%5D.mkv";
    const std::string input = dir.File(name);
    fs::copy_file(FixturePath("quadrants_320x180_2s.mp4"), input);
    const std::string canonicalDir = fs::canonical(dir.path()).string();
    const std::string uri = "file://" + canonicalDir + "/" + escaped;

    struct Case {
        const char *what;
        std::string argument;
    };
    const Case cases[] = {
        {"path", input},
        {"uri", uri},
        {"localhost uri", "file://localhost" + canonicalDir + "/" + escaped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string output = dir.File(std::string("out ") + c.what + " \xC3\xBC.png");
        const ToolRun run = Thumbnail(Command(c.argument, output, 256));
        ASSERT_EQ(run.exit_code, 0) << run.output;
        PngFacts png = ReadPng(output);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, 256u);
        EXPECT_EQ(png.height, 144u);
        EXPECT_EQ(png.text["Thumb::URI"], uri);
        // The content is MP4 whatever the name says.
        EXPECT_EQ(png.text["Thumb::Mimetype"], "video/mp4");
        const DecodedImage image = ReadImageFile(output);
        ASSERT_TRUE(image.ok);
        EXPECT_TRUE(HasTheQuadrants(image));
    }
}

// Thumb::Mimetype names the type of the container the file holds; the name
// only tells apart the members of one family (.mov in the MP4 family).
TEST_F(InstalledThumbnailer, MimetypeComesFromTheContainer) {
    ASSERT_TRUE(installed_);
    ScratchDir dir;
    const std::string video = FixturePath("quadrants_320x180_2s.mp4");
    const std::string cover = "-f lavfi -i sine=frequency=440:duration=1 -f lavfi -i color=c=red:size=64x64:rate=1:duration=1 -map 0 -map 1 "
                              "-c:v mjpeg -frames:v 1 -disposition:v:0 attached_pic ";
    struct Case {
        const char *name;
        std::string ffmpeg;  // arguments that write the file named last
        const char *type;
    };
    const Case cases[] = {
        {"song.mp3", cover + "-c:a libmp3lame -b:a 64k -id3v2_version 3", "audio/mpeg"},
        {"song.flac", cover + "-c:a flac", "audio/flac"},
        {"clip.mkv", "-i " + video + " -c copy", "video/x-matroska"},
        {"matroska-without-extension", "-i " + video + " -c copy -f matroska", "video/x-matroska"},
        {"clip.webm", "-f lavfi -i testsrc2=size=64x36:rate=10:duration=1 -c:v libvpx -b:v 200k", "video/webm"},
        {"clip.mov", "-i " + video + " -c copy", "video/quicktime"},
        {"clip.ts", "-i " + video + " -c copy", "video/mp2t"},
        {"transport-stream.mp4", "-i " + video + " -c copy -f mpegts", "video/mp2t"},
        {"clip.avi", "-f lavfi -i testsrc2=size=64x36:rate=10:duration=1 -c:v mjpeg", "video/x-msvideo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.File(c.name);
        ASSERT_TRUE(RunFfmpeg(c.ffmpeg + " " + input));
        const std::string output = dir.File("thumb.png");
        const ToolRun run = Thumbnail(Command(input, output, 64));
        ASSERT_EQ(run.exit_code, 0) << run.output;
        PngFacts png = ReadPng(output);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.text["Thumb::Mimetype"], c.type);
    }
}

// The picture's time: by default a tenth into the media, else as --time says.
TEST_F(InstalledThumbnailer, TimeOptionChoosesThePicture) {
    ASSERT_TRUE(installed_);
    ScratchDir dir;
    const std::string input = dir.File("red_then_blue.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i color=c=red:size=64x36:rate=25:duration=1 -f lavfi -i "
                          "color=c=blue:size=64x36:rate=25:duration=1 -filter_complex concat=n=2:v=1 "
                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 " + input));
    struct Case {
        std::vector<std::string> extra;
        char colour;
    };
    const Case cases[] = {
        {{}, 'R'},
        {{"--time", "0.5"}, 'R'},
        {{"--time", "1.5"}, 'B'},
        {{"--time", "75%"}, 'B'},
        {{"--time", "40%"}, 'R'},
        {{"--time", "100%"}, 'B'},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = Command(input, dir.File("t.png"), 64);
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[1]);
        const ToolRun run = Thumbnail(words);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const DecodedImage image = ReadImageFile(dir.File("t.png"));
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(image.ColourAt(32, 18), c.colour);
    }
}

TEST_F(InstalledThumbnailer, BadInputNamesTheFileAndLeavesNoPng) {
    ASSERT_TRUE(installed_);
    ScratchDir dir;
    std::ifstream whole(FixturePath("h264_aac_320x240_2s.mp4"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    const std::string truncated = dir.Write("truncated.mp4", bytes.substr(0, bytes.size() / 2));
    const std::string notAFolder = dir.Write("plain-file", "x");
    const std::string good = FixturePath("quadrants_320x180_2s.mp4");
    fs::create_directory(dir.File("out"));
    const std::string out = dir.File("out/thumb.png");

    struct Case {
        const char *what;
        std::string input;
        std::string output;
        std::string named;  // the file the message names
    };
    std::vector<Case> cases = {
        {"missing file", dir.File("missing.mp4"), out, dir.File("missing.mp4")},
        {"directory", dir.path(), out, dir.path()},
        {"audio only", FixturePath("ms_audio_only.m4a"), out, FixturePath("ms_audio_only.m4a")},
        {"truncated", truncated, out, truncated},
        {"not media", notAFolder, out, notAFolder},
        {"output folder missing", good, dir.File("none/thumb.png"), dir.File("none/thumb.png")},
        {"output folder is a file", good, notAFolder + "/thumb.png", notAFolder + "/thumb.png"},
        {"output folder unwritable", good, "/proc/quorvel-thumb.png", "/proc/quorvel-thumb.png"},
    };
    if (geteuid() != 0) {
        fs::create_directory(dir.File("locked"));
        chmod(dir.File("locked").c_str(), 0555);
        cases.push_back({"read-only folder", good, dir.File("locked/thumb.png"), dir.File("locked/thumb.png")});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = Thumbnail(Command(c.input, c.output, 128));
        EXPECT_NE(run.exit_code, 0) << run.output;
        EXPECT_NE(run.exit_code, 127) << run.output;
        EXPECT_NE(run.output.find("'" + c.named + "'"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(c.output));
    }
    // Nothing at all is left in the output folder, no temporary file either.
    EXPECT_TRUE(fs::is_empty(dir.File("out")));
    if (geteuid() != 0) {
        chmod(dir.File("locked").c_str(), 0755);
    }
}

// While it lives, the process works in another folder and reads its
// standard input from /dev/null, so that a thumbnailer started meanwhile
// takes relative names from that folder and cannot wait for input. Steps
// through the folder one name at a time: its path may be longer than a
// system call takes.
class InFolder {
public:
    explicit InFolder(const std::vector<std::string> &steps) {
        saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
        saved_stdin_ = dup(STDIN_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        ok_ = saved_cwd_ >= 0;
        for (const std::string &step : steps) {
            ok_ = ok_ && chdir(step.c_str()) == 0;
        }
    }
    ~InFolder() {
        if (saved_cwd_ >= 0) {
            EXPECT_EQ(fchdir(saved_cwd_), 0);
            close(saved_cwd_);
        }
        if (saved_stdin_ >= 0) {
            dup2(saved_stdin_, STDIN_FILENO);
            close(saved_stdin_);
        }
    }
    InFolder(const InFolder &) = delete;
    InFolder &operator=(const InFolder &) = delete;
    bool ok() const { return ok_; }

private:
    int saved_cwd_ = -1;
    int saved_stdin_ = -1;
    bool ok_ = false;
};

// A file manager keeps thumbnails readable by their owner only.
TEST_F(InstalledThumbnailer, ThumbnailIsTheOwnersOnly) {
    ASSERT_TRUE(installed_);
    ScratchDir dir;
    const mode_t saved = umask(022);
    const ToolRun run = Thumbnail(Command(FixturePath("quadrants_320x180_2s.mp4"), dir.File("thumb.png"), 64));
    umask(saved);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    struct stat status {};
    ASSERT_EQ(stat(dir.File("thumb.png").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// A relative name that reads like one of the media library's protocols is
// still the file of that name in the current folder.
TEST_F(InstalledThumbnailer, RelativeNamesAreFileNames) {
    ASSERT_TRUE(installed_);
    ScratchDir dir;
    const std::string quadrants = FixturePath("quadrants_320x180_2s.mp4");
    // What "concat:a|b" would read as a protocol: other pictures.
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i color=c=red:size=64x36:rate=25:duration=1 -c:v libx264 -preset ultrafast "
                          "-pix_fmt yuv420p -f mp4 " + dir.File("a")));
    fs::copy_file(dir.File("a"), dir.File("b"));
    struct Case {
        std::string name;
        std::string escaped;  // as Thumb::URI writes it
    };
    const Case cases[] = {{"pipe:", "pipe:"}, {"concat:a|b", "concat:a%7Cb"}};
    const std::string canonicalDir = fs::canonical(dir.path()).string();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(quadrants, dir.File(c.name));
        const std::string output = dir.File("thumb.png");
        ToolRun run;
        {
            InFolder there({dir.path()});
            ASSERT_TRUE(there.ok());
            run = Thumbnail(Command(c.name, output, 128));
        }
        ASSERT_EQ(run.exit_code, 0) << run.output;
        PngFacts png = ReadPng(output);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.text["Thumb::URI"], "file://" + canonicalDir + "/" + c.escaped);
        const DecodedImage image = ReadImageFile(output);
        ASSERT_TRUE(image.ok);
        EXPECT_TRUE(HasTheQuadrants(image));
        fs::remove(output);
    }
}

// A file whose absolute name cannot be had (longer than a path may be) gets
// no thumbnail rather than one with a relative Thumb::URI.
TEST_F(InstalledThumbnailer, UnresolvableNameFailsAndLeavesNoPng) {
    ASSERT_TRUE(installed_);
    ScratchDir dir;
    const std::string level(200, 'd');
    std::vector<std::string> steps = {dir.path()};
    size_t length = dir.path().size();
    {
        InFolder top({dir.path()});
        ASSERT_TRUE(top.ok());
        for (; length <= PATH_MAX; length += level.size() + 1) {
            ASSERT_EQ(mkdir(level.c_str(), 0700), 0);
            ASSERT_EQ(chdir(level.c_str()), 0);
            steps.push_back(level);
        }
        fs::copy_file(FixturePath("quadrants_320x180_2s.mp4"), "clip.mp4");
    }
    const std::string output = dir.File("thumb.png");
    ToolRun run;
    {
        InFolder deep(steps);
        ASSERT_TRUE(deep.ok());
        run = Thumbnail(Command("clip.mp4", output, 128));
        // Emptied from within: the whole path is too long for the removal.
        unlink("clip.mp4");
        for (size_t i = 1; i < steps.size(); ++i) {
            EXPECT_EQ(chdir(".."), 0);
            EXPECT_EQ(rmdir(level.c_str()), 0);
        }
    }
    EXPECT_NE(run.exit_code, 0) << run.output;
    EXPECT_NE(run.exit_code, 127) << run.output;
    EXPECT_NE(run.output.find("'clip.mp4'"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
