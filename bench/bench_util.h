// Helpers shared by the benchmark executables: their main() and failure flag
// (tests/support/bench_main.h), small byte helpers used by the hand-written
// baselines, and the timing of slow operations.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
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

// The whole of |n| bytes written to, or read from, a socket (going on through
// signals); false when the peer has gone or a call failed.
inline bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
inline bool read_all(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace kez::bench
