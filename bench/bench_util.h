// Helpers shared by the benchmark executables: the isolation check, the
// failure flag that turns a disagreement between the two sides of a pair into
// an error exit, and small byte helpers used by the hand-written baselines.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kez::bench {

// Set by fail(); main() returns non-zero when it is set.
inline bool &failed() {
    static bool flag = false;
    return flag;
}

// Marks the benchmark as failed: its row is reported as an error and the
// executable exits non-zero.
inline void fail(benchmark::State &state, const std::string &why) {
    failed() = true;
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

// True inside tests/ns-run's private mount, IPC and network namespaces.
inline bool isolated() {
    const char *v = std::getenv("KEZ_TEST_ISOLATED");
    return v != nullptr && v[0] == '1';
}

// Refuses to run outside the private namespaces: these benchmarks create
// "/kezdbgQ" and sockets under /var/run, which must never be the host's.
inline bool require_isolation(const char *program) {
    if (isolated()) return true;
    std::fprintf(stderr,
                 "%s: run through tests/ns-run (make bench): this benchmark uses /var/run "
                 "and the log queue\n",
                 program);
    return false;
}

// Creates "/kezdbgQ" small (10 messages of 320 bytes; nothing here can
// create it at the library's own size) in the private IPC namespace, so that
// the library's log calls open it once and keep it open, though at level off
// nothing is posted. Returns the descriptor, -1 on failure.
inline mqd_t make_log_queue() {
    mq_unlink("/kezdbgQ");
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 320;
    return mq_open("/kezdbgQ", O_RDONLY | O_CREAT, 0600, &attr);
}

inline void drop_log_queue(mqd_t q) {
    mq_close(q);
    mq_unlink("/kezdbgQ");
}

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
        ns_.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0_)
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

// Runs the registered benchmarks after Initialize; the exit status tells
// whether every pair agreed.
inline int run_all() {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed() ? 1 : 0;
}

}  // namespace kez::bench
