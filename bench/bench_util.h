// Helpers shared by the benchmark executables: their main() and failure flag
// (tests/support/bench_main.h), small byte helpers used by the hand-written
// baselines, and the timing of slow operations.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_main.h"

namespace kez::bench {

// Big-endian stores and loads as a hand-written codec writes them.
inline uint8_t *store_be32(uint8_t *p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
    return p + 4;
}
inline uint32_t load_be32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Times each iteration of a slow operation (an exchange, an open) so that
// the median per operation can be reported beside the mean: a sleep that
// overshoots, or a peer thread that is scheduled late, moves the mean of a
// run but hardly its median.
class IterationTimes {
public:
    explicit IterationTimes(benchmark::State &state) {
        ns_.reserve(static_cast<size_t>(state.max_iterations));
    }
    void start() { t0_ = std::chrono::steady_clock::now(); }
    void stop() {
        ns_.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0_)
                .count());
    }
    // Reports the median as the counter "median_ns".
    void report(benchmark::State &state) {
        if (ns_.empty()) return;
        auto mid = ns_.begin() + static_cast<std::ptrdiff_t>(ns_.size() / 2);
        std::nth_element(ns_.begin(), mid, ns_.end());
        state.counters["median_ns"] = *mid;
    }

private:
    std::vector<double> ns_;
    std::chrono::steady_clock::time_point t0_;
};

}  // namespace kez::bench
