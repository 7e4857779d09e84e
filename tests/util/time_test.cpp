// The millisecond difference of two time values.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kez_test.h"

namespace {

// Checks kez_difftime against a table of time value pairs, the first minus the second in
// milliseconds. The rows fix two rules: the nanoseconds of each value are cut to whole
// milliseconds before the subtraction, and the result keeps the low 32 bits, so it wraps instead
// of stopping at the limits. One test walks the table, the other covers null pointers.
struct DiffCase {
    const char *what;
    struct timespec a, b;
    int32_t ms;
};

// The extremes of the host's time value: 64-bit seconds everywhere (kez.h
// asks 32-bit targets for 64-bit time); 64-bit nanoseconds, or 32-bit ones
// where long is (armhf, whose record pads them to 8 bytes).
using Seconds = decltype(timespec::tv_sec);
using Nanoseconds = decltype(timespec::tv_nsec);
// Both widths of time_t leave the same low 32 bits: the largest second count times 1000 gives
// -1000 and the smallest gives 0, so the rows with extreme seconds need no variant by width.
constexpr Seconds kMaxS = std::numeric_limits<Seconds>::max();
constexpr Seconds kMinS = std::numeric_limits<Seconds>::min();
constexpr Nanoseconds kMaxNs = std::numeric_limits<Nanoseconds>::max();
constexpr Nanoseconds kMinNs = std::numeric_limits<Nanoseconds>::min();
// (2^63 - 1) / 10^6 - (-2^63) / 10^6 ms, low 32 bits; (2^31 - 1) / 10^6 -
// (-2^31) / 10^6 = 4294 ms.
constexpr int32_t kExtremeNsMs = sizeof(Nanoseconds) == 8 ? -140462612 : 4294;

const DiffCase kDiffCases[] = {
    {"carry across the second", {2, 0}, {1, 999999999}, 1},
    {"sub-millisecond parts dropped first", {0, 1500000}, {0, 600000}, 1},
    {"one nanosecond across a millisecond", {0, 1000000}, {0, 999999}, 1},
    {"negative result", {1, 0}, {3, 0}, -2000},
    {"negative nanoseconds truncate toward zero", {0, -1500000}, {0, 0}, -1},
    {"largest positive", {2147483, 647000000}, {0, 0}, 2147483647},
    {"one past the largest wraps", {2147483, 648000000}, {0, 0}, -2147483647 - 1},
    {"2^32 ms wraps to 0", {4294967, 296000000}, {0, 0}, 0},
    {"below the smallest wraps", {0, 0}, {2147483, 649000000}, 2147483647},
    {"largest time value", {kMaxS, 999999999}, {0, 0}, -1},
    {"smallest time value", {kMinS, -999999999}, {0, 0}, -999},
    {"largest minus smallest", {kMaxS, 999999999}, {kMinS, -999999999}, 998},
    {"smallest minus largest", {kMinS, 0}, {kMaxS, 0}, 1000},
    {"extreme nanoseconds", {0, kMaxNs}, {0, kMinNs}, kExtremeNsMs},
    {"extreme nanoseconds reversed", {0, kMinNs}, {0, kMaxNs}, -kExtremeNsMs},
};

TEST(Difftime, LowBitsOfTheExactMillisecondDifference) {
    for (const DiffCase &tc : kDiffCases) EXPECT_EQ(kez_difftime(&tc.a, &tc.b), tc.ms) << tc.what;
}

// The interface's time value is two signed 64-bit fields, seconds then
// nanoseconds, on every target: a caller that lays it out so (as a 32-bit
// target's C library does only with 64-bit time) gets the right difference.
// A library that read the 32-bit record of such a target would see the
// seconds' upper half as nanoseconds: {2 s, 0} - {1 s, 999,999,999 ns}
// would be 1000.
static_assert(sizeof(struct timespec) == 16 && offsetof(struct timespec, tv_nsec) == 8);
TEST(Difftime, ReadsTwoSigned64BitFieldsOnEveryTarget) {
    struct Record {
        int64_t seconds, nanoseconds;
    };
    const struct {
        Record a, b;
        int32_t ms;
    } cases[] = {
        {{2, 0}, {1, 999999999}, 1},       {{0, 1500000}, {0, 600000}, 1},
        {{1, 0}, {3, 0}, -2000},           {{4294967296, 0}, {4294967295, 999000000}, 1},
        {{-1, -999999999}, {0, 0}, -1999},
    };
    for (const auto &c : cases) {
        struct timespec a, b;
        std::memcpy(&a, &c.a, sizeof a);
        std::memcpy(&b, &c.b, sizeof b);
        EXPECT_EQ(kez_difftime(&a, &b), c.ms)
            << "{" << c.a.seconds << ", " << c.a.nanoseconds << "} - {" << c.b.seconds << ", "
            << c.b.nanoseconds << "}";
    }
}

// The other operand is 5 seconds, so taking null for time zero would give 5000 or -5000 and fail
// here.
TEST(Difftime, NullTimeValueGivesZero) {
    const struct timespec t { 5, 0 };
    EXPECT_EQ(kez_difftime(nullptr, &t), 0);
    EXPECT_EQ(kez_difftime(&t, nullptr), 0);
    EXPECT_EQ(kez_difftime(nullptr, nullptr), 0);
}

}  // namespace
