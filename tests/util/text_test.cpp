// Random bytes as printable characters, and the bounded comparison.
#include <malloc.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kez_test.h"
#include "seam.h"

namespace {

// --- random bytes to characters -------------------------------------------

std::string convert(uint32_t format, const std::vector<uint8_t> &bytes) {
    uint8_t *out = nullptr;
    const kez_status_t status =
        kez_rand_to_chars(bytes.data(), &out, static_cast<uint32_t>(bytes.size()), format);
    EXPECT_STATUS(KEZ_SUCCESS, status);
    if (out == nullptr) return {};
    std::string chars(reinterpret_cast<char *>(out), bytes.size());
    kez::host::release(out);
    return chars;
}

TEST(RandToChars, MappingOfEachFormat) {
    struct Case {
        uint32_t format;
        std::vector<uint8_t> bytes;
        const char *chars;
    };
    const Case cases[] = {
        {KEZ_RAND_FMT_DIGITS, {0x00, 0x7F, 0x80, 0xFF}, "0781"},
        {KEZ_RAND_FMT_ALNUM, {0x0A, 0x23, 0x24, 0x7F, 0x80, 0xFF}, "AZ0JK1"},
        {KEZ_RAND_FMT_ALPHA, {0x00, 0x19, 0x1A, 0x80, 0xFF}, "AZAYB"},
    };
    for (const Case &tc : cases) EXPECT_EQ(convert(tc.format, tc.bytes), tc.chars) << tc.format;
}

// Over all 256 byte values each format produces only its own characters, in
// exactly the proportions the interface documents.
TEST(RandToChars, DistributionOverAllByteValues) {
    std::vector<uint8_t> every(256);
    for (int i = 0; i < 256; ++i) every[i] = static_cast<uint8_t>(i);

    auto histogram = [](const std::string &chars) {
        std::map<char, int> h;
        for (char c : chars) ++h[c];
        return h;
    };
    auto expected = [](const std::string &alphabet, int usual,
                       const std::map<char, int> &exceptions) {
        std::map<char, int> h;
        for (char c : alphabet) h[c] = usual;
        for (auto [c, n] : exceptions) h[c] = n;
        return h;
    };
    const std::string digits = "0123456789", letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

    EXPECT_EQ(histogram(convert(KEZ_RAND_FMT_DIGITS, every)),
              expected(digits, 26, {{'9', 24}, {'0', 25}, {'8', 25}}));
    std::map<char, int> alnum_low{{'0', 7}, {'K', 7}};
    for (char c = 'L'; c <= 'Z'; ++c) alnum_low[c] = 6;
    EXPECT_EQ(histogram(convert(KEZ_RAND_FMT_ALNUM, every)),
              expected(digits + letters, 8, alnum_low));
    EXPECT_EQ(histogram(convert(KEZ_RAND_FMT_ALPHA, every)),
              expected(letters, 10, {{'Z', 8}, {'A', 9}, {'Y', 9}}));
}

// Four bytes give a block of exactly four characters: no terminator is
// added. The allocator reports the exact size only under AddressSanitizer.
TEST(RandToChars, FourBytesGiveFourCharactersAndNoTerminator) {
    const uint8_t bytes[4] = {0x00, 0x7F, 0x80, 0xFF};
    uint8_t *out = nullptr;
    ASSERT_STATUS(KEZ_SUCCESS, kez_rand_to_chars(bytes, &out, 4, KEZ_RAND_FMT_DIGITS));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out, "0781", 4), 0);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(malloc_usable_size(out), 4u);
#else
    EXPECT_GE(malloc_usable_size(out), 4u);
#endif
    kez::host::release(out);
}

// Refused before anything happens: no memory taken, the output pointer as it
// was, nothing logged.
TEST(RandToChars, BadArgumentsTouchNothing) {
    kez::test::HeapSeam seam;
    kez::test::LogTap tap;
    const uint8_t bytes[2] = {1, 2};
    uint8_t sentinel = 0;
    uint8_t *out = &sentinel;
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_rand_to_chars(bytes, &out, 0, KEZ_RAND_FMT_DIGITS));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_rand_to_chars(nullptr, &out, 2, KEZ_RAND_FMT_DIGITS));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM,
                  kez_rand_to_chars(bytes, nullptr, 2, KEZ_RAND_FMT_DIGITS));
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(kez::seam::alloc_calls(), 0);
    EXPECT_TRUE(tap.calls().empty());
}

TEST(RandToChars, NoMemoryGivesNullOutput) {
    kez::test::HeapSeam seam;
    kez::test::LogTap tap;
    const uint8_t bytes[2] = {1, 2};
    for (uint32_t format : {uint32_t{KEZ_RAND_FMT_ALNUM}, 3u}) {
        uint8_t sentinel = 0;
        uint8_t *out = &sentinel;
        seam.fail(1);
        EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, kez_rand_to_chars(bytes, &out, 2, format)) << format;
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_TRUE(tap.calls().empty());  // no memory comes before the format check
}

// An unknown format is logged once at error level, with the process's
// component, and the caller gets the unconverted copy to release.
TEST(RandToChars, UnsupportedFormatLogsAndKeepsTheCopy) {
    kez_set_debug_level(KEZD_DBG_INFO_ALL);
    const std::vector<uint8_t> bytes{0x00, 0x41, 0x80, 0xFF, 0x7F};
    struct Case {
        uint32_t format;
        const char *text;
    };
    for (const Case &tc : {Case{3, "ERROR: random-to-chars unsupported format 3\n"},
                           Case{0xFFFFFFFFu, "ERROR: random-to-chars unsupported format -1\n"}}) {
        kez::test::LogTap tap;
        uint8_t *out = nullptr;
        EXPECT_STATUS(
            KEZ_ERROR_INVALID_PARM,
            kez_rand_to_chars(bytes.data(), &out, static_cast<uint32_t>(bytes.size()), tc.format));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(out, out + bytes.size()), bytes);
        EXPECT_EQ(tap.calls(),
                  (std::vector<kez::test::LogCall>{
                      {(KEZD_DBG_INFO_ALL & KEZ_DBG_COMP_MASK) | KEZ_DBG_BIT_ERR, tc.text}}));
        kez::host::release(out);
    }
}

// --- bounded comparison ---------------------------------------------------

// At most count characters of the first string are walked, then the
// characters after them decide: an equality check never accepts a longer
// string.
TEST(Strncmp, OrdersTheStringsOverCountCharactersAndTheNext) {
    struct Case {
        const char *s1, *s2;
        int32_t count;
        int sign;
    };
    const Case cases[] = {
        {"abc", "abd", 3, -1},      {"abc", "abc", 3, 0},    {"abd", "abc", 3, 1},
        {"abc", "abd", 2, -1},      {"abcx", "abcy", 3, -1}, {"adminX", "admin", 5, 1},
        {"admin", "adminX", 5, -1}, {"ab", "abc", 2, -1},    {"abc", "abc", 2, 0},
        {"ab", "abc", 5, -1},       {"abc", "ab", 5, 1},     {"", "", 1, 0},
        {"abc", "abc", 1000, 0},    {"a", "\xE1", 1, -1},  // bytes compare unsigned
    };
    for (const Case &tc : cases) {
        const int32_t r = STRNCMP(tc.s1, tc.s2, tc.count);
        EXPECT_EQ((r > 0) - (r < 0), tc.sign) << tc.s1 << " / " << tc.s2 << " / " << tc.count;
    }
}

// The first string is read no further than the character after the count:
// an unterminated block of count + 1 characters is enough (AddressSanitizer
// sees any read past it).
TEST(Strncmp, ReadsTheFirstStringOnlyToTheCharacterAfterTheCount) {
    const auto block = std::make_unique<char[]>(6);
    std::memcpy(block.get(), "adminX", 6);
    EXPECT_GT(STRNCMP(block.get(), "admin", 5), 0);
    EXPECT_EQ(STRNCMP(block.get(), "adminX", 5), 0);
}

// A comparison the bounded compare refuses never passes for equal strings.
TEST(Strncmp, RefusedComparisonIsNeverEqual) {
    struct Case {
        const char *s1, *s2;
        int32_t count;
    };
    const Case cases[] = {
        {nullptr, "abc", 3},   {"abc", nullptr, 3},
        {nullptr, nullptr, 3}, {"abc", "abc", 0},
        {"abc", "abc", -1},    {"abc", "abc", std::numeric_limits<int32_t>::min()},
    };
    for (const Case &tc : cases)
        EXPECT_NE(STRNCMP(tc.s1, tc.s2, tc.count), 0)
            << (tc.s1 ? tc.s1 : "null") << " / " << (tc.s2 ? tc.s2 : "null") << " / " << tc.count;
}

}  // namespace
