// quorvel thumbs: N thumbnails spread over the duration, optionally one
// contact sheet of them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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

// Most handles (and threads) one strip uses. Each handle's decoder already
// runs a thread per processor and each handle reads the file through once to
// list its key frames: on a 20 s 1080p strip of ten, two handles were the
// fastest, and more were slower than one.
constexpr int kMaxWorkers = 2;

// The pictures of one strip and what became of each, indexed by position.
struct Strip {
    std::string stem;
    int width = 0;
    int height = 0;
    int32_t accurate = 0;
    bool withSheet = false;
    std::vector<int64_t> times;
    std::vector<int32_t> results;           // kaToMediaSnapshot's result per picture
    std::vector<SheetThumbnail> sheet;      // the sheet's pictures, empty when not taken
    std::mutex progressLock;
    int done = 0;
};

// Takes pictures [begin, end) of the strip through one handle (null when it
// could not be opened: those pictures fail), in increasing time.
void TakeRun(Strip *strip, SnapshotCtx *snapshot, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        const size_t at = static_cast<size_t>(i);
        const uint64_t time = static_cast<uint64_t>(strip->times[at]);
        char name[64];
        std::snprintf(name, sizeof name, "-%03d.png", i + 1);
        const std::string file = strip->stem + name;
        strip->results[at] = snapshot != nullptr
                                 ? kaToMediaSnapshot(snapshot, strip->accurate, time, strip->width, strip->height,
                                                     file.c_str())
                                 : 0;
        if (strip->withSheet && snapshot != nullptr) {
            SheetThumbnail thumb;
            thumb.time = strip->times[at];
            thumb.bgra.assign(static_cast<size_t>(strip->width) * strip->height * 4, 0);
            if (kaToMediaSnapshotBGRA(snapshot, strip->accurate, time, strip->width, strip->height,
                                      thumb.bgra.data()) == 1) {
                strip->sheet[at] = std::move(thumb);
            }
        }
        std::lock_guard<std::mutex> hold(strip->progressLock);
        Progress(++strip->done, static_cast<int>(strip->times.size()));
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

    Strip strip;
    strip.stem = outDir + StripExtension(BaseName(path));
    strip.width = width;
    strip.height = height;
    strip.accurate = exact ? 1 : 0;
    strip.withSheet = !sheet.empty();
    strip.times.resize(static_cast<size_t>(count));
    strip.results.assign(static_cast<size_t>(count), 0);
    strip.sheet.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        strip.times[static_cast<size_t>(i)] = duration > 0 ? duration * (2 * i + 1) / (2 * count) : 0;
    }

    // Exact pictures are decoded from the key frame before each time, which
    // is the bulk of the work: they are shared out in runs of consecutive
    // times over several handles, one per worker thread, each decoding its
    // run on without seeking back. Fast pictures need one seek each and stay
    // on the one handle.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int workers = exact ? std::min({count, static_cast<int>(cores), kMaxWorkers}) : 1;
    Progress(0, count);
    std::vector<std::thread> threads;
    int unstarted = workers;  // runs from this one on are taken on this thread
    for (int w = 1; w < workers; ++w) {
        try {
            threads.emplace_back([&strip, &path, w, workers, count] {
                SnapshotCtx *own = kaToMediaSnapshotOpen(path.c_str());
                TakeRun(&strip, own, count * w / workers, count * (w + 1) / workers);
                kaToMediaSnapshotClose(own);
            });
        } catch (const std::system_error &) {
            unstarted = w;
            break;
        }
    }
    TakeRun(&strip, snapshot, 0, count / workers);
    TakeRun(&strip, snapshot, count * unstarted / workers, count);
    for (std::thread &thread : threads) {
        thread.join();
    }
    kaToMediaSnapshotClose(snapshot);

    int written = 0;
    std::vector<SheetThumbnail> thumbnails;
    for (int i = 0; i < count; ++i) {
        const int32_t result = strip.results[static_cast<size_t>(i)];
        if (result == 1) {
            ++written;
        } else {
            std::fprintf(ToolErr(), "quorvel: thumbnail at %s failed (%d)\n",
                         FormatTime(strip.times[static_cast<size_t>(i)]).c_str(), result);
        }
        if (!strip.sheet[static_cast<size_t>(i)].bgra.empty()) {
            thumbnails.push_back(std::move(strip.sheet[static_cast<size_t>(i)]));
        }
    }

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
