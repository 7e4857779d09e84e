/*
 * Compares the debug-level name lookup and the level validator with tables of literal words, then
 * drives the process-wide flag word through its set, clear and get calls. Naming and validating
 * are separate questions: 0x10000003 has a name, yet the validator rejects it for component
 * 0x10000000. Only the flag tests change shared state, so they run in a fixture that empties the
 * word around each case.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "kez_test.h"

namespace {

constexpr const char *kNoLevel = "ERROR: no string defined for this debug level";

// The lookup matches the whole word. A word for two components has an entry of its own, so
// 0x30000001, which is 0x10000001 | 0x20000001, must give both names joined by " & ".
TEST(DebugLevelString, EveryNamedValue) {
    struct {
        uint32_t v;
        const char *name;
    } names[] = {
        {0x00001000, "KEZ_DBG_LIB_DFLT"},
        {0x00002000, "KEZ_DBG_LIB_ERR"},
        {0x00004000, "KEZ_DBG_LIB_WARN"},
        {0x00008000, "KEZ_DBG_LIB_INFO"},
        {0x00010000, "KEZ_DBG_LIB_VERB"},
        {0x10000000, "KEZD_DBG_OFF"},
        {0x10000001, "KEZD_DBG_ERR_ALL"},
        {0x10000003, "KEZD_DBG_WARN_ALL"},
        {0x10000007, "KEZD_DBG_INFO_ALL"},
        {0x1000000F, "KEZD_DBG_ALL"},
        {0x10000010, "KEZD_DBG_HB"},
        {0x20000000, "KEZS_DBG_OFF"},
        {0x20000001, "KEZS_DBG_ERR_ALL"},
        {0x20000003, "KEZS_DBG_WARN_ALL"},
        {0x20000007, "KEZS_DBG_INFO_ALL"},
        {0x2000000F, "KEZS_DBG_ALL"},
        {0x20000010, "KEZS_DBG_HB"},
        {0x30000000, "KEZD_DBG_OFF & KEZS_DBG_OFF"},
        {0x30000001, "KEZD_DBG_ERR_ALL & KEZS_DBG_ERR_ALL"},
        {0x30000003, "KEZD_DBG_WARN_ALL & KEZS_DBG_WARN_ALL"},
        {0x30000007, "KEZD_DBG_INFO_ALL & KEZS_DBG_INFO_ALL"},
        {0x3000000F, "KEZD_DBG_ALL & KEZS_DBG_ALL"},
        {0x30000010, "KEZD_DBG_HB & KEZS_DBG_HB"},
        {0x40000001, "KEZM_DBG_ERR_ALL"},
        {0x40000003, "KEZM_DBG_WARN_ALL"},
        {0x40000007, "KEZM_DBG_INFO_ALL"},
        {0x4000000F, "KEZM_DBG_ALL"},
        {0x80000001, "KEZC_DBG_ERR_ALL"},
        {0x80000003, "KEZC_DBG_WARN_ALL"},
        {0x80000007, "KEZC_DBG_INFO_ALL"},
        {0x8000000F, "KEZC_DBG_ALL"},
    };
    for (auto [v, name] : names) EXPECT_STREQ(name, kez_debug_level_string(v)) << std::hex << v;
}

TEST(DebugLevelString, UnnamedWords) {
    // Near misses of named words. 0x10001001 joins two words that are named separately (0x00001000
    // and 0x10000001) but has no name itself, and 0x40000000 has none although 0x10000000 and
    // 0x20000000 do.
    for (uint32_t v : {0x0u, 0x40000000u, 0x40000010u, 0x80000010u, 0x10001001u, 0x1200000Fu,
                       0x20000u, 0x8u, 0xFFFFFFFFu})
        EXPECT_STREQ(kNoLevel, kez_debug_level_string(v)) << std::hex << v;
}

// Every (component, level) pair the rule accepts, enumerated over the bits
// that matter: it must be exactly the 41 the vocabulary defines.
TEST(ValidateDebugLevel, ExactlyFortyOneValidPairs) {
    // The last entry sets two component bits at once. It goes through the same sweep, so any level
    // accepted for it would count towards the total.
    const uint32_t comps[] = {KEZ_DBG_COMP_KEZD, KEZ_DBG_COMP_KEZS, KEZ_DBG_COMP_KEZM,
                              KEZ_DBG_COMP_KEZC, 0x30000000};
    // No library bit, each of the five alone, then two pairs (0x3000 and 0x18000) to show that
    // combinations add nothing to the count.
    const uint32_t libs[] = {0, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x3000, 0x18000};
    int valid = 0;
    for (uint32_t k : comps)
        for (uint32_t field = 0; field < 16; ++field)
            for (uint32_t low = 0; low < 0x20; ++low)
                for (uint32_t lib : libs) {
                    // The top four bits take all 16 values, so levels meant for another component,
                    // or for several, are tried too. Bits 5 to 11 and 17 to 27 stay zero here;
                    // Cases probes them with 0x10000107 and 0x12000007.
                    uint32_t level = field << 28 | lib | low;
                    // A zero level yields KEZ_ERROR_INVALID_PARM, which the assertion below would
                    // not accept. It arises once per component, leaving 5 * 16 * 32 * 8 - 5 =
                    // 20475 calls.
                    if (level == 0) continue;
                    uint32_t got = kez_validate_debug_level(k, level);
                    ASSERT_TRUE(got == KEZ_SUCCESS || got == KEZ_ERROR_INVALID_DEBUG_LEVEL);
                    if (got == KEZ_SUCCESS) ++valid;
                }
    EXPECT_EQ(41, valid);
}

// Zero in either argument must be reported as a bad parameter, not as a bad level. The rows also
// show that a library bit passes with component 0x10000000 (0x10002007) but not with 0x20000000
// (0x20002007).
TEST(ValidateDebugLevel, Cases) {
    struct {
        uint32_t comp, level, want;
    } cases[] = {
        {0x10000000, 0x10000000, KEZ_SUCCESS},
        {0x10000000, 0x10000010, KEZ_SUCCESS},
        {0x10000000, 0x10002007, KEZ_SUCCESS},
        {0x10000000, 0x10010010, KEZ_SUCCESS},
        {0x10000000, 0x1000000F, KEZ_SUCCESS},
        {0x10000000, 0x10000003, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x10000000, 0x10003007, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x10000000, 0x10000107, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x10000000, 0x00001000, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x10000000, 0x12000007, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x20000000, 0x2000000F, KEZ_SUCCESS},
        {0x20000000, 0x20000000, KEZ_SUCCESS},
        {0x20000000, 0x20002007, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x20000000, 0x20000003, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x20000000, 0x10000001, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x40000000, 0x40000000, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x40000000, 0x40000010, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x40000000, 0x40000007, KEZ_SUCCESS},
        {0x80000000, 0x80000001, KEZ_SUCCESS},
        {0x80000000, 0x80000003, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0x30000000, 0x30000001, KEZ_ERROR_INVALID_DEBUG_LEVEL},
        {0, 0x10000001, KEZ_ERROR_INVALID_PARM},
        {0x10000000, 0, KEZ_ERROR_INVALID_PARM},
        {0, 0, KEZ_ERROR_INVALID_PARM},
    };
    for (auto c : cases)
        EXPECT_STATUS(c.want, kez_validate_debug_level(c.comp, c.level))
            << std::hex << c.comp << " " << c.level;
}

class DebugFlags : public ::testing::Test {
protected:
    // The flag word outlives a test case, so every bit is dropped first; SetClearGet relies on
    // starting from 0.
    void SetUp() override { kez_clear_debug_level(0xFFFFFFFF); }
    void TearDown() override { kez_clear_debug_level(0xFFFFFFFF); }
};

TEST_F(DebugFlags, SetClearGet) {
    EXPECT_EQ(0u, kez_get_debug_level());
    kez_set_debug_level(0x20000007);
    // Clearing removes just the given bits: 0x20000007 without 0x6 leaves 0x20000001.
    kez_clear_debug_level(0x6);
    EXPECT_EQ(0x20000001u, kez_get_debug_level());
    EXPECT_EQ(0x20000001u, kez_debug_flags);
    kez_set_debug_level(KEZ_DBG_BIT_ALL);
    // Setting adds to the word instead of replacing it: 0x20000001 is kept and 0x8 joins it.
    EXPECT_EQ(0x20000009u, kez_get_debug_level());
}

// Threads that each set and clear bits of their own, many times over, lose
// none of the others' changes.
TEST_F(DebugFlags, ConcurrentChangesAreNeverLost) {
    constexpr int kThreads = 16, kRounds = 20000;
    kez_set_debug_level(0x80000000);  // a bit no thread touches
    std::atomic<int> lost{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([t, &lost] {
            // Bits 0 to 15 are one per thread. The second bit is t + 16 capped at 30, keeping
            // clear of the preset bit 31, so threads 14 and 15 share bit 30; that is harmless
            // because no thread clears it.
            uint32_t mine = 1u << t, stays = 1u << (t + 16 > 30 ? 30 : t + 16);
            for (int i = 0; i < kRounds; ++i) {
                // If the update were a separate read and write, another thread could store an
                // older word in between and wipe this bit out.
                kez_set_debug_level(mine);
                // Only this thread clears |mine|: it must still be set.
                if ((kez_get_debug_level() & mine) == 0) ++lost;
                kez_clear_debug_level(mine);
            }
            kez_set_debug_level(mine | stays);
        });
    // Joining comes before the checks because the threads hold a reference to the local counter
    // and set their last bits just before they end.
    for (auto &th : pool) th.join();
    EXPECT_EQ(0, lost.load());
    uint32_t want = 0x80000000;
    // Bits 0 to 15, 16 to 30 and the preset 31 together make 0xFFFFFFFF.
    for (int t = 0; t < kThreads; ++t) want |= 1u << t | 1u << (t + 16 > 30 ? 30 : t + 16);
    EXPECT_EQ(want, kez_get_debug_level());
}

}  // namespace
