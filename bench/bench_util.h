// Helpers shared by the benchmark executables: their main() and failure flag
// (tests/support/bench_main.h), small byte helpers used by the hand-written
// baselines, the timing of slow operations, whole-buffer socket writes and
// reads, and client threads that work in rounds beside the benchmark's own.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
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

// The whole of |n| bytes written to a socket, or read from a socket or a
// pipe (going on through signals); false when the peer has gone or a call
// failed.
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
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// |items| pieces of work (clients, connections) shared among up to
// |threads| threads in contiguous slices, the benchmark's own thread taking
// the first: run() is one round, in which every thread calls work(from, to)
// on its slice, and returns once the last has finished. The other threads
// live as long as the object, meeting the benchmark's thread at a barrier
// before and after each round, so that a round's time is that of its work
// and not of starting threads.
class ThreadRounds {
public:
    using Work = std::function<void(size_t from, size_t to)>;
    ThreadRounds(size_t items, int threads, Work work)
        : items_(items),
          threads_(static_cast<int>(
              std::max<size_t>(1, std::min(items, static_cast<size_t>(std::max(threads, 1)))))),
          work_(std::move(work)),
          meet_(threads_) {
        for (int t = 1; t < threads_; ++t)
            pool_.emplace_back([this, t] {
                for (;;) {
                    meet_.arrive_and_wait();
                    if (!running_) return;
                    slice(t);
                    meet_.arrive_and_wait();
                }
            });
    }
    ~ThreadRounds() {
        running_ = false;
        meet_.arrive_and_wait();
        for (std::thread &t : pool_) t.join();
    }
    ThreadRounds(const ThreadRounds &) = delete;
    ThreadRounds &operator=(const ThreadRounds &) = delete;

    void run() {
        meet_.arrive_and_wait();
        slice(0);
        meet_.arrive_and_wait();
    }

private:
    void slice(int t) {
        const auto n = static_cast<size_t>(threads_);
        const auto i = static_cast<size_t>(t);
        work_(items_ * i / n, items_ * (i + 1) / n);
    }
    size_t items_;
    int threads_;
    Work work_;
    std::barrier<> meet_;
    std::atomic<bool> running_{true};
    std::vector<std::thread> pool_;
};

}  // namespace kez::bench
