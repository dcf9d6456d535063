// One machine-readable line per measured figure, which bench/run gathers into
// its table: the figure, the project's value, the peer's value on the same
// input, their ratio and the target.
#pragma once

#include <cstdio>

inline void PrintResult(const char *figure, double ours, double peer, const char *unit, const char *target) {
    std::printf("RESULT\t%s\t%.4g %s\t%.4g %s\t%.3f\t%s\n", figure, ours, unit, peer, unit,
                peer != 0.0 ? ours / peer : 0.0, target);
}
