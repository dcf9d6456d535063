// quorvel thumbs: N thumbnails spread over the duration, optionally one
// contact sheet of them.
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
#include "picture_queue.h"
#include "quorvel.h"
#include "thumb_size.h"
#include "tool_system.h"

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

// Most handles one strip uses. Each handle reads the file through once to
// list its key frames and holds its own decoder's pictures, so a machine with
// many processors still gets a bounded number.
constexpr int kMaxWorkers = 16;

// The pictures of one strip and what became of each, indexed by position.
struct Strip {
    std::string path;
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

// The result of a handle that has met the end of the file for a time after
// its last picture.
constexpr int32_t kBeyondLearnedEnd = static_cast<int32_t>(0xFEA8FFF1u);

// Takes picture i of the strip through a handle (its file and its place in
// the sheet); the result of the file's.
int32_t TakePictureOn(Strip *strip, SnapshotCtx *snapshot, size_t at, const std::string &file) {
    const uint64_t time = static_cast<uint64_t>(strip->times[at]);
    const int32_t result =
        kaToMediaSnapshot(snapshot, strip->accurate, time, strip->width, strip->height, file.c_str());
    if (strip->withSheet && result == 1) {
        SheetThumbnail thumb;
        thumb.time = strip->times[at];
        thumb.bgra.assign(static_cast<size_t>(strip->width) * strip->height * 4, 0);
        if (kaToMediaSnapshotBGRA(snapshot, strip->accurate, time, strip->width, strip->height, thumb.bgra.data()) ==
            1) {
            strip->sheet[at] = std::move(thumb);
        }
    }
    return result;
}

// Takes picture i of the strip through a handle. A time between the file's
// last picture and its end is served as that last picture, but a handle that
// has already met the end refuses it: whether one has depends on which
// pictures the worker took before, so such a picture is taken again on a
// fresh handle.
void TakePicture(Strip *strip, SnapshotCtx *snapshot, int i) {
    const size_t at = static_cast<size_t>(i);
    char name[64];
    std::snprintf(name, sizeof name, "-%03d.png", i + 1);
    const std::string file = strip->stem + name;
    int32_t result = TakePictureOn(strip, snapshot, at, file);
    if (result == kBeyondLearnedEnd) {
        SnapshotCtx *fresh = kaToMediaSnapshotOpen(strip->path.c_str());
        if (fresh != nullptr) {
            result = TakePictureOn(strip, fresh, at, file);
            kaToMediaSnapshotClose(fresh);
        }
    }
    strip->results[at] = result;
    std::lock_guard<std::mutex> hold(strip->progressLock);
    Progress(++strip->done, static_cast<int>(strip->times.size()));
}

// One worker: its handle (null when it could not be opened: it takes no
// pictures, the others take its run) and the pictures it is given.
void RunWorker(Strip *strip, PictureQueue *queue, OpenGate *gate, SnapshotCtx *snapshot, int w) {
    gate->Opened();
    gate->Wait();
    if (snapshot == nullptr) {
        return;
    }
    for (int i = queue->Take(w); i >= 0; i = queue->Take(w)) {
        TakePicture(strip, snapshot, i);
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
    ToolMakeDirectory(outDir);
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
    // Every thumbnail fits in width x width, whatever pixel aspect the file
    // claims.
    const ThumbSize fitted = FitThumbnail(video.nWidth, video.nHeight, video.dDisplayAspect, width);
    width = fitted.width;
    const int height = fitted.height;

    Strip strip;
    strip.path = path;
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
    // is the bulk of the work: they are shared out over one handle per
    // processor, each on a worker thread of its own. Fast pictures need one
    // seek each and stay on the one handle.
    const int workers = exact ? std::min({count, ToolUsableProcessors(), kMaxWorkers}) : 1;
    PictureQueue queue(count, workers);
    OpenGate gate(workers);
    Progress(0, count);
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) {
        try {
            threads.emplace_back([&strip, &queue, &gate, &path, w] {
                SnapshotCtx *own = kaToMediaSnapshotOpen(path.c_str());
                RunWorker(&strip, &queue, &gate, own, w);
                kaToMediaSnapshotClose(own);
            });
        } catch (const std::system_error &) {
            for (int unstarted = w; unstarted < workers; ++unstarted) {
                gate.Opened();  // their runs are taken by the others
            }
            break;
        }
    }
    RunWorker(&strip, &queue, &gate, snapshot, 0);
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
