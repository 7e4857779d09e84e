// kez::debug: the format is checked against the arguments when the call is
// compiled, and what reaches the log sink is the C call's.
#include <kez.hpp>

#include "kez_test.h"

namespace {

using kez::detail::arg_kind;

template <typename... Args>
consteval bool fits(const char *format) {
    constexpr arg_kind kinds[sizeof...(Args) + 1] = {kez::detail::kind_of<Args>()...,
                                                     arg_kind::none};
    return kez::detail::printf_matches(format, kinds, sizeof...(Args));
}

// What compiles, and what would not.
static_assert(fits<>("plain\n") && fits<>("100%%\n"));
static_assert(fits<int, const char *>("Error %d (%s)\n"));
static_assert(fits<unsigned, uint8_t, uint16_t>("%u %x %02X\n"));
static_assert(fits<long, size_t, uint64_t>("%ld %zu %llu\n"));
static_assert(fits<void *, const char *, std::nullptr_t>("%p %p %p\n"));
static_assert(fits<int, double, char *>("%*.*f %s\n") == false);
static_assert(fits<int, int, double>("%*.*f\n"));
static_assert(!fits<int>("%s\n") && !fits<const char *>("%d\n"));
static_assert(!fits<uint64_t>("%d\n") && !fits<int>("%lld\n"));
// long and size_t are as wide as the host makes them: 4 bytes on a 32-bit
// host, where an int fits %ld as the C library reads it.
static_assert(fits<int>("%ld\n") == (sizeof(long) == 4) &&
              fits<int>("%zu\n") == (sizeof(size_t) == 4));
static_assert(!fits<int, int>("%d\n") && !fits<>("%d\n"));
static_assert(!fits<int *>("%n") && !fits<>("50%"));
static_assert(!fits<kez_ipc_type>("%d"));  // an enum is cast first

TEST(CxxLog, PassesTheRecordToTheSink) {
    kez::test::LogTap tap;
    kez::debug(KEZ_DBG_COMP_KEZS | KEZ_DBG_BIT_ERR, "Error %d (%s) on fd %u\n", 5, "text", 7u);
    kez::debug(KEZ_DBG_BIT_INFO, "no arguments, 100%%\n");
    EXPECT_EQ(tap.calls(), (std::vector<kez::test::LogCall>{
                               {KEZ_DBG_COMP_KEZS | KEZ_DBG_BIT_ERR, "Error 5 (text) on fd 7\n"},
                               {KEZ_DBG_BIT_INFO, "no arguments, 100%\n"}}));
}

}  // namespace
