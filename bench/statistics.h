// Order statistics of the benchmarks' samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

// The value at the given fraction (0..1) of the sorted samples, the nearest
// rank rounded; NaN without samples.
inline double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
    return values[index];
}
