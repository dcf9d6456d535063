// Helpers shared by the media snapshot tests.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mediasnapshot/snapshot_ctx.h"
#include "support/fixtures.h"

// The whole content of a file ("" when missing).
inline std::string ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Peak signal-to-noise ratio of the blue, green and red bytes of two BGRA
// buffers of the same size, in dB (100 for identical buffers).
inline double BgraPsnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 != 3) {
            const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
            sum += d * d;
            ++count;
        }
    }
    return sum == 0.0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(count)));
}

// Waits (at most 10 s) until the handle's key-frame reader has finished.
inline bool WaitForKeyframeList(SnapshotCtx *ctx) {
    for (int i = 0; i < 1000; ++i) {
        if (ctx->reader_finished.load(std::memory_order_acquire) != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The picture the ffmpeg CLI decodes first at or after `seconds`, scaled to
// width x height, as BGRA.
// With `decodeFromStart` the CLI decodes from the start instead of seeking
// (its seeks in MPEG-TS land on any picture, not on a key frame).
inline std::vector<uint8_t> CliPictureAt(const std::string &file, double seconds, int width, int height,
                                         const ScratchDir &dir, bool decodeFromStart = false) {
    const std::string out = dir.File("cli.bgra");
    const std::string position = "-ss " + std::to_string(seconds);
    const std::string input = decodeFromStart ? "-i " + file + " " + position : position + " -i " + file;
    const std::string args = input + " -frames:v 1 -sws_flags bicubic -s " +
                             std::to_string(width) + "x" + std::to_string(height) +
                             " -pix_fmt bgra -f rawvideo " + out;
    if (!RunFfmpeg(args)) {
        return {};
    }
    const std::string bytes = ReadFileBytes(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The numbered fixtures carry their frame number in binary: eight columns,
// column n white when bit n is set. The number a BGRA picture of them of
// width x height shows, read in its middle row.
inline int NumberedFrame(const std::vector<uint8_t> &bgra, int width = 128, int height = 32) {
    const int column = width / 8;
    const size_t row = static_cast<size_t>(height / 2) * static_cast<size_t>(width);
    int number = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (bgra[(row + static_cast<size_t>(bit * column + column / 2)) * 4 + 2] > 128) {
            number |= 1 << bit;
        }
    }
    return number;
}

inline bool IsColour(const uint8_t *bgra, int b, int g, int r, int tolerance = 40) {
    auto near = [tolerance](int v, int want) { return v >= want - tolerance && v <= want + tolerance; };
    return near(bgra[0], b) && near(bgra[1], g) && near(bgra[2], r);
}
