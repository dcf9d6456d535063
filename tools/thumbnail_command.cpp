// quorvel thumbnail: one thumbnail as a PNG for a desktop file manager, with
// the text keys by which the file manager tells a thumbnail still matches its
// file (URI, modification time, size, type, length).
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli_common.h"
#include "quorvel.h"
#include "tool_system.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Makes one PNG thumbnail: arguments are checked first, then INPUT is turned into a local path,
// one picture is decoded at the chosen time, and it is written with its descriptive keys.
// CommandThumbnail drives this, with InputPath decoding a file URI on the way in and FileUri
// encoding the resolved path for the keys on the way out. WriteThumbnail handles the temporary
// file and the rename, and WritePng handles the PNG content. Failures after decoding are passed up
// through errno, so its value has to survive the cleanup.
const char kUsage[] = "usage: quorvel thumbnail INPUT OUTPUT.png [--size N] [--time SECONDS|PERCENT%]\n";

// Media files shorter than this get their first picture by default.
constexpr int64_t kShortMedia = 1000000;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A local path for INPUT: a file:// URI is unescaped, anything else is taken
// as a path. False for a URI of another scheme or host, or a bad escape.
bool InputPath(const std::string &input, std::string *path) {
    if (input.compare(0, 5, "file:") != 0) {
        *path = input;
        return true;
    }
    std::string rest = input.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
        rest.erase(0, 2);
        const size_t slash = rest.find('/');
        const std::string host = rest.substr(0, slash);
        if (slash == std::string::npos || (!host.empty() && host != "localhost")) {
            return false;
        }
        rest.erase(0, slash);
    }
    // A relative form such as "file:clip.mp4" is refused.
    if (rest.empty() || rest[0] != '/') {
        return false;
    }
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out.push_back(rest[i]);
            continue;
        }
        // Both digits must lie inside the string, so a "%4" at the end yields -1 and is refused.
        // "%00" is refused below because a zero byte would cut the path short in the C calls that
        // take it.
        const int high = i + 2 < rest.size() ? HexValue(rest[i + 1]) : -1;
        const int low = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            return false;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    *path = out;
    return true;
}

// The file:// URI of an absolute path, escaped as file managers write it:
// letters, digits, "/" and the marks -_.!~*'():@&=+$, stay, every other
// byte (spaces, "%", "#", "?", non-ASCII UTF-8) becomes %XX.
std::string FileUri(const std::string &absolute) {
    static const char kKeep[] = "-_.!~*'():@&=+$,/";
    std::string uri = "file://";
    // The bytes are read as unsigned so that those above 127 print as two hex digits: "é" in UTF-8
    // becomes %C3%A9. The test for zero is needed because strchr would find the terminator of
    // kKeep.
    for (unsigned char c : absolute) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c != 0 && std::strchr(kKeep, c) != nullptr)) {
            uri.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

// The extension after the file name's last ".", in lower case; "" for none.
std::string LowerExtension(const std::string &path) {
    const std::string base = BaseName(path);
    const size_t dot = base.find_last_of('.');
    std::string extension = dot == std::string::npos ? std::string() : base.substr(dot + 1);
    for (char &c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

// Whether a Matroska file declares itself WebM: the DocType element (ID
// 0x4282) of the EBML header at the start of the file says "webm".
bool DeclaresWebm(const std::string &path) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        return false;
    }
    unsigned char head[256];
    const size_t n = std::fread(head, 1, sizeof head, file.get());
    for (size_t i = 0; i + 7 <= n; ++i) {
        if (head[i] == 0x42 && head[i + 1] == 0x82 && head[i + 2] == 0x84) {
            return std::memcmp(head + i + 3, "webm", 4) == 0;
        }
    }
    return false;
}

// The media type of the file's container, as FFmpeg recognises it by its
// content. Where one container serves several types (the MP4 family), the
// extension chooses among that family's members; a name of another family
// does not count.
std::string MimeType(const std::string &path) {
    struct Member {
        const char *extension;
        const char *type;
    };
    static const struct {
        const char *container;  // the demuxer's name
        const char *type;
        std::vector<Member> members;
    } kContainers[] = {
        {"mov,mp4,m4a,3gp,3g2,mj2", "video/mp4",
         {{"mov", "video/quicktime"}, {"qt", "video/quicktime"}, {"m4v", "video/x-m4v"}, {"m4a", "audio/mp4"},
          {"m4b", "audio/mp4"}, {"3gp", "video/3gpp"}, {"3gpp", "video/3gpp"}, {"3g2", "video/3gpp2"},
          {"mj2", "video/mj2"}}},
        {"matroska,webm", "video/x-matroska", {{"mka", "audio/x-matroska"}}},
        {"mp3", "audio/mpeg", {}},
        {"flac", "audio/flac", {}},
        {"ogg", "audio/ogg", {{"ogv", "video/ogg"}}},
        {"wav", "audio/x-wav", {}},
        {"aac", "audio/aac", {}},
        {"ac3", "audio/ac3", {}},
        {"avi", "video/x-msvideo", {}},
        {"flv", "video/x-flv", {}},
        {"mpegts", "video/mp2t", {}},
        {"mpeg", "video/mpeg", {}},
        {"mpegvideo", "video/mpeg", {}},
        {"asf", "video/x-ms-asf", {{"wmv", "video/x-ms-wmv"}, {"wma", "audio/x-ms-wma"}}},
        {"mxf", "application/mxf", {}},
        {"dv", "video/dv", {}},
        {"rm", "application/vnd.rn-realmedia", {}},
        {"h264", "video/h264", {}},
        {"hevc", "video/h265", {}},
        {"gif", "image/gif", {}},
        {"png_pipe", "image/png", {}},
        {"jpeg_pipe", "image/jpeg", {}},
        {"webp_pipe", "image/webp", {}},
        {"bmp_pipe", "image/bmp", {}},
    };
    const char *unknown = "application/octet-stream";
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return unknown;
    }
    const std::string container = format->iformat->name;
    const char *declared = format->iformat->mime_type;
    bool hasVideo = false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream *stream = format->streams[i];
        hasVideo = hasVideo || (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                                (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0);
    }
    avformat_close_input(&format);

    if (container == "matroska,webm" && DeclaresWebm(path)) {
        return hasVideo ? "video/webm" : "audio/webm";
    }
    const std::string extension = LowerExtension(path);
    for (const auto &entry : kContainers) {
        if (container != entry.container) {
            continue;
        }
        for (const Member &member : entry.members) {
            if (extension == member.extension) {
                return member.type;
            }
        }
        if (container == "ogg" && hasVideo) {
            return "video/ogg";
        }
        return entry.type;
    }
    // Other containers: the first type FFmpeg's demuxer declares, if any.
    if (declared != nullptr && declared[0] != '\0') {
        const std::string types = declared;
        return types.substr(0, types.find(','));
    }
    return unknown;
}

// Values of the PNG text entries, already formatted. An empty one is left out of the file, as
// happens to length when the duration is unknown.
struct Keys {
    std::string uri, mtime, size, mime, length;
};

// unique_ptr does not call its deleter for a null pointer, so a failed fdopen never reaches
// fclose.
struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

// Writes the BGRA picture and the keys as an 8-bit RGB PNG to an open file.
bool WritePng(FILE *file, const std::vector<uint8_t> &bgra, int width, int height, const Keys &keys) {
    // With no error handlers given, libpng reports errors by jumping to the setjmp point below.
    // Only failures to create the two structures are seen as null pointers here.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        // Each row points into the caller's pixels, width * 4 bytes apart, and nothing is copied.
        // The const_cast is there because libpng takes non-const rows.
        rows[static_cast<size_t>(y)] =
            const_cast<png_bytep>(bgra.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4);
    }
    std::vector<png_text> text;
    // An entry keeps pointers to the key and value, not copies, so both must stay alive and
    // unchanged until the text has been written.
    auto add = [&text](const char *key, const std::string &value) {
        if (value.empty()) {
            return;
        }
        png_text entry{};
        entry.compression = PNG_TEXT_COMPRESSION_NONE;
        entry.key = const_cast<char *>(key);
        entry.text = const_cast<char *>(value.c_str());
        entry.text_length = value.size();
        text.push_back(entry);
    };
    add("Thumb::URI", keys.uri);
    add("Thumb::MTime", keys.mtime);
    add("Thumb::Size", keys.size);
    add("Thumb::Mimetype", keys.mime);
    add("Thumb::Movie::Length", keys.length);
    // A named object rather than a temporary, because add keeps a pointer to its characters.
    static const std::string software = "quorvel";
    add("Software", software);
    // An error in any libpng call below comes back here with a nonzero value. The vectors are
    // filled before this point and not changed after it, so they are still valid after the jump
    // and are freed normally on return.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Set before png_write_info, so the text goes ahead of the image data, where a reader finds it
    // without decoding the picture.
    png_set_text(png, info, text.data(), static_cast<int>(text.size()));
    png_write_info(png, info);
    // The rows are B G R A: written as R G B with the fourth byte dropped.
    png_set_bgr(png);
    // Has to follow png_write_info, as the filler setting depends on the RGB colour type written
    // in the header.
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Writes through a temporary file beside the output that is renamed onto it
// when complete, so that no partial PNG is ever seen under the output name.
// On failure errno tells why.
bool WriteThumbnail(const std::string &output, const std::vector<uint8_t> &bgra, int width, int height,
                    const Keys &keys) {
    std::string temporary = output + ".XXXXXX";
    // Readable by its owner only, as thumbnails of the user's files are kept.
    const int fd = ToolCreateTemporary(&temporary);
    if (fd < 0) {
        return false;
    }
    bool ok = false;
    {
        std::unique_ptr<FILE, FileCloser> file(fdopen(fd, "wb"));
        if (!file) {
            close(fd);
        } else {
            ok = WritePng(file.get(), bgra, width, height, keys) && std::fflush(file.get()) == 0 &&
                 std::ferror(file.get()) == 0;
            if (ok) {
                FILE *raw = file.release();
                ok = std::fclose(raw) == 0;
            }
        }
    }
    if (ok && ToolReplaceFile(temporary, output)) {
        return true;
    }
    const int saved = errno != 0 ? errno : EIO;
    unlink(temporary.c_str());
    errno = saved;
    return false;
}

}  // namespace

int CommandThumbnail(const std::vector<std::string> &args) {
    std::vector<std::string> positional;
    int size = 256;
    std::string timeText;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--size" && hasValue) {
            if (!ParseInt(args[++i], &size) || size < 16 || size > 4096) {
                std::fprintf(ToolErr(), "quorvel thumbnail: --size takes 16 to 4096\n");
                return 2;
            }
        } else if (arg == "--time" && hasValue) {
            timeText = args[++i];
        } else if (arg.compare(0, 2, "--") != 0 && positional.size() < 2) {
            positional.push_back(arg);
        } else {
            std::fprintf(ToolErr(), "quorvel thumbnail: unexpected argument '%s'\n", arg.c_str());
            std::fputs(kUsage, ToolErr());
            return 2;
        }
    }
    if (positional.size() != 2) {
        std::fputs(kUsage, ToolErr());
        return 2;
    }
    const std::string &input = positional[0];
    const std::string &output = positional[1];

    // --time: seconds, or a percentage of the duration.
    bool percent = false;
    double timeValue = 0.0;
    if (!timeText.empty()) {
        std::string number = timeText;
        percent = number.back() == '%';
        if (percent) {
            number.pop_back();
        }
        if (!ParseDouble(number, &timeValue) || !std::isfinite(timeValue) || timeValue < 0.0 ||
            (percent && timeValue > 100.0) || timeValue > 1e9) {
            std::fprintf(ToolErr(), "quorvel thumbnail: --time takes seconds or a percentage 0%% to 100%%\n");
            return 2;
        }
    }

    std::string path;
    if (!InputPath(input, &path)) {
        std::fprintf(ToolErr(), "quorvel thumbnail: '%s' is not a local file name or file:// URI\n", input.c_str());
        return 1;
    }
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        std::fprintf(ToolErr(), "quorvel thumbnail: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    if (!S_ISREG(status.st_mode)) {
        std::fprintf(ToolErr(), "quorvel thumbnail: '%s' is %s\n", path.c_str(),
                     S_ISDIR(status.st_mode) ? "a directory" : "not a regular file");
        return 1;
    }
    // The file is handed to the media library by its absolute name under the
    // "file:" protocol: a relative name such as "pipe:" or "concat:a|b" would
    // otherwise be taken as a protocol of its own. The same name goes into
    // Thumb::URI, which must be absolute.
    std::string absolute;
    if (!ToolAbsolutePath(path, &absolute)) {
        std::fprintf(ToolErr(), "quorvel thumbnail: cannot resolve '%s': %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string source = "file:" + absolute;

    SnapshotCtx *snapshot = kaToMediaSnapshotOpen(source.c_str());
    if (snapshot == nullptr) {
        std::fprintf(ToolErr(), "quorvel thumbnail: cannot open '%s' as media\n", path.c_str());
        return 1;
    }
    MediaVideoInfo video{};
    kaToMediaSnapshotGetInfo(snapshot, nullptr, &video);
    const int64_t duration = kaToMediaSnapshotGetDuration(snapshot);
    if (video.nWidth <= 0 || video.nHeight <= 0) {
        std::fprintf(ToolErr(), "quorvel thumbnail: '%s' has no pictures\n", path.c_str());
        kaToMediaSnapshotClose(snapshot);
        return 1;
    }

    // The longest side is the size asked for, never more than the picture's own.
    const double aspect =
        video.dDisplayAspect > 0.0 ? video.dDisplayAspect : static_cast<double>(video.nWidth) / video.nHeight;
    const int longest = std::max(video.nWidth, video.nHeight);
    const int side = std::min(size, longest);
    int width = side;
    int height = side;
    if (aspect >= 1.0) {
        height = std::max(1, static_cast<int>(std::lround(side / aspect)));
    } else {
        width = std::max(1, static_cast<int>(std::lround(side * aspect)));
    }

    const bool known = duration > 0;
    int64_t time = 0;
    if (timeText.empty()) {
        time = known && duration >= kShortMedia ? duration / 10 : 0;
    } else if (percent) {
        time = known ? static_cast<int64_t>(std::llround(static_cast<double>(duration) * timeValue / 100.0)) : 0;
    } else {
        time = static_cast<int64_t>(std::llround(timeValue * 1e6));
    }

    std::vector<uint8_t> bgra(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    const int32_t result = kaToMediaSnapshotBGRA(snapshot, 1, static_cast<uint64_t>(time), width, height, bgra.data());
    kaToMediaSnapshotClose(snapshot);
    if (result != 1) {
        std::fprintf(ToolErr(), "quorvel thumbnail: no picture at %s in '%s' (0x%08X)\n", FormatTime(time).c_str(),
                     path.c_str(), static_cast<unsigned>(result));
        return 1;
    }

    Keys keys;
    keys.uri = FileUri(absolute);
    keys.mtime = std::to_string(static_cast<long long>(status.st_mtime));
    keys.size = std::to_string(static_cast<long long>(status.st_size));
    keys.mime = MimeType(absolute);
    if (known) {
        keys.length = std::to_string(static_cast<long long>(duration / 1000000));
    }
    errno = 0;
    if (!WriteThumbnail(output, bgra, width, height, keys)) {
        std::fprintf(ToolErr(), "quorvel thumbnail: cannot write '%s': %s\n", output.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
