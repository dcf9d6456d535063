#include "core/spectrum_history.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr int kBins = 256;             // bins 0..255 of a 512-point transform
constexpr double kBinHertz = 44100.0 / 512.0;
constexpr double kFloorDb = 0.0;       // level 0
constexpr double kTopDb = 45.0;        // level 1: about a full-scale sine

// First bins of the bands, log-spaced from bin 1 to bin 256 with at least
// one bin each; the last entry ends the last band.
struct BandEdges {
    std::array<int32_t, kSpectrumBands + 1> start{};
    BandEdges() {
        start[0] = 1;
        for (int32_t b = 1; b <= kSpectrumBands; ++b) {
            const auto edge =
                static_cast<int32_t>(std::lround(std::pow(kBins, static_cast<double>(b) / kSpectrumBands)));
            start[static_cast<size_t>(b)] = std::min(std::max(start[static_cast<size_t>(b - 1)] + 1, edge), kBins);
        }
        start[kSpectrumBands] = kBins;
    }
};

const BandEdges &Edges() {
    static const BandEdges edges;
    return edges;
}

int32_t BandStart(int32_t band) { return Edges().start[static_cast<size_t>(band)]; }

}  // namespace

void SpectrumBandLevels(const float values[512], float levels[kSpectrumBands]) {
    for (int32_t band = 0; band < kSpectrumBands; ++band) {
        const int32_t first = BandStart(band);
        const int32_t end = BandStart(band + 1);
        double strongest = 0.0;
        for (int32_t bin = first; bin < end && bin < kBins; ++bin) {
            const double re = values[2 * bin];
            const double im = values[2 * bin + 1];
            strongest = std::max(strongest, re * re + im * im);
        }
        const double db = strongest > 0.0 ? 10.0 * std::log10(strongest) : kFloorDb;
        levels[band] = static_cast<float>(std::clamp((db - kFloorDb) / (kTopDb - kFloorDb), 0.0, 1.0));
    }
}

int32_t SpectrumBandOfFrequency(double hertz) {
    const auto bin = static_cast<int32_t>(std::lround(hertz / kBinHertz));
    for (int32_t band = 0; band < kSpectrumBands; ++band) {
        const int32_t end = BandStart(band + 1);
        if (bin >= BandStart(band) && bin < end) {
            return band;
        }
    }
    return -1;
}

void SpectrumHistory::Record(double clock, const float levels[kSpectrumBands]) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry &entry = entries_[static_cast<size_t>(next_)];
    entry.clock = clock;
    std::copy(levels, levels + kSpectrumBands, entry.levels.begin());
    next_ = (next_ + 1) % kEntries;
    count_ = std::min(count_ + 1, kEntries);
}

bool SpectrumHistory::LevelsAt(double clock, double max_age, float levels[kSpectrumBands]) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry *best = nullptr;
    for (int32_t i = 0; i < count_; ++i) {
        const Entry &entry = entries_[static_cast<size_t>((next_ - 1 - i + kEntries) % kEntries)];
        if (entry.clock <= clock && entry.clock >= clock - max_age && (best == nullptr || entry.clock > best->clock)) {
            best = &entry;
        }
    }
    if (best == nullptr) {
        return false;
    }
    std::copy(best->levels.begin(), best->levels.end(), levels);
    return true;
}

void SpectrumHistory::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = 0;
    count_ = 0;
}
