// The transaction counter: its first values in a fresh process, its wrap, and
// distinct values across threads.
#include <cerrno>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "kez_test.h"
#include "seam.h"

namespace {

// The counter starts at 0 when the library is loaded. The check runs in a
// freshly started copy of this test executable, so it holds however the cases
// are run.
TEST(TransId, FirstCallsOfAProcessAre1Then2) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const uint32_t first = kez_get_trans_id();
            const uint32_t second = kez_get_trans_id();
            std::_Exit(first == 1 && second == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TransId, CountsOnAndWrapsThroughZero) {
    kez::seam::set_trans_counter(41);
    EXPECT_EQ(kez_get_trans_id(), 42u);
    EXPECT_EQ(kez_get_trans_id(), 43u);

    kez::seam::set_trans_counter(0xFFFFFFFEu);
    EXPECT_EQ(kez_get_trans_id(), 0xFFFFFFFFu);
    EXPECT_EQ(kez_get_trans_id(), 0u);
    EXPECT_EQ(kez_get_trans_id(), 1u);
}

// Threads drawing at once get distinct values, together exactly the next
// ones in sequence, here across the wrap.
TEST(TransId, ManyThreadsDrawDistinctValues) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    constexpr uint32_t kStart = 0xFFFFFFFFu - kThreads * kPerThread / 2;
    kez::seam::set_trans_counter(kStart);

    std::vector<std::vector<uint32_t>> drawn(kThreads);
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < kThreads; ++t)
            pool.emplace_back([&drawn, t] {
                drawn[t].reserve(kPerThread);
                for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(kez_get_trans_id());
            });
        for (auto &th : pool) th.join();
    }
    std::set<uint32_t> all;
    for (auto &v : drawn) all.insert(v.begin(), v.end());
    ASSERT_EQ(all.size(), size_t{kThreads} * kPerThread);
    std::set<uint32_t> want;
    for (uint32_t i = 1; i <= kThreads * kPerThread; ++i) want.insert(kStart + i);
    EXPECT_EQ(all, want);
}

}  // namespace
