// A ledger of the library's heap blocks, kept through the heap seam: those
// taken (its call counter) and those released (its release observer), so a
// test sees how many of the blocks an operation took it still holds, and can
// make one of its allocations fail.
#pragma once

#include <atomic>

#include "seam.h"

namespace kez::test {

class HeapLedger {
public:
    HeapLedger() {
        start();
        seam::on_release(&HeapLedger::count);
    }
    ~HeapLedger() {
        seam::fail_alloc(0);
        seam::on_release(nullptr);
    }
    HeapLedger(const HeapLedger &) = delete;
    HeapLedger &operator=(const HeapLedger &) = delete;

    // Counts from zero again; the |failing|th allocation from now fails
    // (0: none does).
    void start(long failing = 0) {
        seam::reset_alloc_calls();
        released_ = 0;
        refused_ = 0;
        failing_ = failing;
        reached_ = false;
        seam::fail_alloc(failing);
    }
    // No allocation fails any more; notes whether the failing one was reached.
    void disarm() {
        reached_ = hit();
        seam::fail_alloc(0);
    }
    // Whether the failing allocation has been reached by now.
    bool hit() const { return failing_ != 0 && seam::alloc_calls() >= failing_; }
    // Whether it had been reached when disarm() was called.
    bool reached() const { return reached_; }
    long released() const { return released_; }
    // Notes |n| allocations made to fail otherwise than through start():
    // they took no block.
    void count_refused(long n) { refused_ += n; }
    // Blocks taken since start() and not released (failed ones not taken).
    long held() const { return seam::alloc_calls() - (hit() ? 1 : 0) - refused_ - released_; }

private:
    static void count(void *) { ++released_; }
    static inline std::atomic<long> released_{0};
    long failing_ = 0;
    long refused_ = 0;
    bool reached_ = false;
};

}  // namespace kez::test
