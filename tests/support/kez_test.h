// Helpers shared by the test executables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fds.h"
#include "heap.h"
#include "host/host.h"
#include "isolation.h"
#include "kez.h"
#include "kez/wire/peers.hpp"
#include "log/log.h"
#include "seam.h"

namespace kez::test {

// Compares two status codes and prints both by name on failure.
::testing::AssertionResult status_eq(const char *expected_expr, const char *actual_expr,
                                     uint32_t expected, uint32_t actual);

#define EXPECT_STATUS(expected, actual) \
    EXPECT_PRED_FORMAT2(::kez::test::status_eq, expected, actual)
#define ASSERT_STATUS(expected, actual) \
    ASSERT_PRED_FORMAT2(::kez::test::status_eq, expected, actual)

// The least value above every IPC type of kez.h's list: no type, however
// many types the list holds.
inline constexpr uint32_t kPastTheLastType = [] {
    uint32_t last = 0;
    for (const kez::peers::type &t : kez::peers::kTypes) last = std::max<uint32_t>(last, t.value);
    return last + 1;
}();

// One call of the log sink as the tap saw it.
struct LogCall {
    uint32_t flags;
    std::string text;
    bool operator==(const LogCall &) const = default;
};
void PrintTo(const LogCall &call, std::ostream *os);

// Captures every call of kez_platform_debug while it lives (one at a time).
class LogTap {
public:
    LogTap();
    ~LogTap();
    LogTap(const LogTap &) = delete;
    LogTap &operator=(const LogTap &) = delete;

    std::vector<LogCall> calls() const;
    std::vector<std::string> texts() const;
    void clear();

private:
    static void record(uint32_t flags, const char *text);
};

// Restores the heap seam (no failure, no observers) when it goes out of scope.
class HeapSeam {
public:
    HeapSeam() { kez::seam::reset_alloc_calls(); }
    ~HeapSeam();
    HeapSeam(const HeapSeam &) = delete;
    HeapSeam &operator=(const HeapSeam &) = delete;
    // The |n|th allocation from now fails (every one from it with |sticky|).
    void fail(long n, bool sticky = false) { kez::seam::fail_alloc(n, sticky); }
};

// Shortens the stall of the frame bound (the 10 s a frame may go without a
// byte moving, for reading and writing alike) for as long as it lives, so
// that a case can show the bound without waiting out the real one.
class FrameStall {
public:
    explicit FrameStall(uint32_t ms) { kez::seam::set_frame_stall_ms(ms); }
    ~FrameStall() { kez::seam::set_frame_stall_ms(KEZ_IPC_FRAME_STALL_MS); }
    FrameStall(const FrameStall &) = delete;
    FrameStall &operator=(const FrameStall &) = delete;
};

// Tests that use /var/run or "/kezdbgQ" call REQUIRE_ISOLATION() first, so
// they never touch the host's.
#define REQUIRE_ISOLATION()                                                       \
    do {                                                                          \
        if (!::kez::test::isolated())                                             \
            GTEST_FAIL() << "run through ctest or tests/ns-run: this test needs " \
                            "private mount and IPC namespaces";                   \
    } while (0)

// Cases that become other users call REQUIRE_USERS({uid...}, {gid...})
// first: where the user namespace maps none of them, they skip with the
// reason instead of failing at the setuid.
#define REQUIRE_USERS(...)                                                        \
    do {                                                                          \
        const std::string kez_unmapped_ = ::kez::test::unmapped_ids(__VA_ARGS__); \
        if (!kez_unmapped_.empty()) GTEST_SKIP() << kez_unmapped_;                \
    } while (0)

// Cases that run a built program as another user call
// REQUIRE_RUNNABLE_BY(uid, gid, path) first: where that user cannot reach
// the program, they skip with the reason.
#define REQUIRE_RUNNABLE_BY(uid, gid, path)                                             \
    do {                                                                                \
        const std::string kez_unrunnable_ = ::kez::test::unrunnable_by(uid, gid, path); \
        if (!kez_unrunnable_.empty()) GTEST_SKIP() << kez_unrunnable_;                  \
    } while (0)

// Cases that use a descriptor number above the usual soft limit call
// REQUIRE_DESCRIPTOR(n) first: the soft limit is raised to let it be, and
// where the hard limit forbids it the case skips with the reason.
#define REQUIRE_DESCRIPTOR(n)                                          \
    do {                                                               \
        const std::string kez_why_ = ::kez::test::allow_descriptor(n); \
        if (!kez_why_.empty()) GTEST_SKIP() << kez_why_;               \
    } while (0)

// Heap failure at every allocation point of an operation, in turn: runs
// |attempt(n)| for n = 1, 2, ... until a run no longer reaches the failing
// allocation, that is, until the operation ran whole. |attempt| sets the
// operation up, calls |ledger|.start(n) where the operation begins and
// .disarm() where it ends, and checks the outcome. Records and prints how
// many points were failed; fails the test when no run ran whole within
// |max_points|.
template <typename Attempt>
void sweep_allocations(HeapLedger &ledger, Attempt attempt, long max_points = 64) {
    long points = 0;
    bool whole = false;
    for (long n = 1; n <= max_points && !whole; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        attempt(n);
        if (::testing::Test::HasFatalFailure()) return;
        whole = !ledger.reached();
        points += whole ? 0 : 1;
    }
    ::testing::Test::RecordProperty("allocation_points", static_cast<int>(points));
    std::printf("allocation points failed in turn: %ld\n", points);
    EXPECT_TRUE(whole) << "the operation never ran without reaching the failing allocation";
}

}  // namespace kez::test
