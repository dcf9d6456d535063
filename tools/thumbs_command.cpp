// quorvel thumbs: N thumbnails spread over the duration, optionally one
// contact sheet of them.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli_common.h"
#include "contact_sheet.h"
#include "quorvel.h"

namespace {

void Progress(int done, int total) {
    if (!isatty(fileno(ToolErr()))) {
        return;
    }
    const int width = 30;
    const int filled = total > 0 ? done * width / total : width;
    std::fprintf(ToolErr(), "\r[%.*s%*s] %d/%d", filled, "##############################", width - filled, "", done,
                 total);
    if (done == total) {
        std::fprintf(ToolErr(), "\n");
    }
}

}  // namespace

int CommandThumbs(const std::vector<std::string> &args) {
    std::string path;
    std::string outDir = ".";
    std::string sheet;
    int count = 10;
    int width = 320;
    bool exact = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--exact") {
            exact = true;
        } else if (arg == "--count" && hasValue) {
            if (!ParseInt(args[++i], &count) || count < 1 || count > 1000) {
                std::fprintf(ToolErr(), "quorvel thumbs: --count takes 1 to 1000\n");
                return 2;
            }
        } else if (arg == "--width" && hasValue) {
            if (!ParseInt(args[++i], &width) || width < 16 || width > 4096) {
                std::fprintf(ToolErr(), "quorvel thumbs: --width takes 16 to 4096\n");
                return 2;
            }
        } else if (arg == "--out" && hasValue) {
            outDir = args[++i];
        } else if (arg == "--sheet" && hasValue) {
            sheet = args[++i];
        } else if (path.empty() && arg.compare(0, 2, "--") != 0) {
            path = arg;
        } else {
            std::fprintf(ToolErr(), "quorvel thumbs: unexpected argument '%s'\n", arg.c_str());
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(ToolErr(), "usage: quorvel thumbs FILE [--count N] [--width W] [--exact] [--out DIR] [--sheet PNG]\n");
        return 2;
    }
    mkdir(outDir.c_str(), 0755);
    if (!outDir.empty() && outDir.back() != '/') {
        outDir.push_back('/');
    }

    SnapshotCtx *snapshot = kaToMediaSnapshotOpen(path.c_str());
    if (snapshot == nullptr) {
        std::fprintf(ToolErr(), "quorvel: cannot open '%s' for thumbnails\n", path.c_str());
        return 1;
    }
    MediaVideoInfo video{};
    kaToMediaSnapshotGetInfo(snapshot, nullptr, &video);
    const int64_t duration = kaToMediaSnapshotGetDuration(snapshot);
    if (video.nWidth <= 0 || video.nHeight <= 0) {
        std::fprintf(ToolErr(), "quorvel: '%s' has no video\n", path.c_str());
        kaToMediaSnapshotClose(snapshot);
        return 1;
    }
    const double aspect =
        video.dDisplayAspect > 0.0 ? video.dDisplayAspect : static_cast<double>(video.nWidth) / video.nHeight;
    int height = static_cast<int>(std::lround(width / aspect));
    height += height & 1;
    if (height < 2) {
        height = 2;
    }

    std::vector<SheetThumbnail> thumbnails;
    int written = 0;
    const std::string stem = outDir + StripExtension(BaseName(path));
    Progress(0, count);
    for (int i = 0; i < count; ++i) {
        const int64_t time = duration > 0 ? duration * (2 * i + 1) / (2 * count) : 0;
        char name[64];
        std::snprintf(name, sizeof name, "-%03d.png", i + 1);
        const std::string file = stem + name;
        const int32_t result = kaToMediaSnapshot(snapshot, exact ? 1 : 0, static_cast<uint64_t>(time), width, height,
                                                 file.c_str());
        if (result == 1) {
            ++written;
        } else {
            std::fprintf(ToolErr(), "\nquorvel: thumbnail at %s failed (%d)\n", FormatTime(time).c_str(), result);
        }
        if (!sheet.empty()) {
            SheetThumbnail thumb;
            thumb.time = time;
            thumb.bgra.assign(static_cast<size_t>(width) * height * 4, 0);
            if (kaToMediaSnapshotBGRA(snapshot, exact ? 1 : 0, static_cast<uint64_t>(time), width, height,
                                      thumb.bgra.data()) == 1) {
                thumbnails.push_back(std::move(thumb));
            }
        }
        Progress(i + 1, count);
    }
    kaToMediaSnapshotClose(snapshot);

    std::fprintf(ToolOut(), "%d thumbnails of %dx%d written to %s\n", written, width, height, outDir.c_str());
    if (!sheet.empty()) {
        const int columns = count < 4 ? count : 4;
        int sheetWidth = 0;
        int sheetHeight = 0;
        if (!WriteContactSheet(sheet, thumbnails, width, height, columns, &sheetWidth, &sheetHeight)) {
            std::fprintf(ToolErr(), "quorvel: cannot write the sheet '%s'\n", sheet.c_str());
            return 1;
        }
        std::fprintf(ToolOut(), "contact sheet %dx%d written to %s\n", sheetWidth, sheetHeight, sheet.c_str());
    }
    return written == count ? 0 : 1;
}
