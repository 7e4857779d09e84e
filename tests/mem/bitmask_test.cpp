// The bitmask: block layout, bounds at and past the highest bit, null
// bitmasks, and no memory.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kez_test.h"

namespace {

// Expected block bytes after every valid bit 0..H has been set: the bit bytes
// 1..H/8+1, all ones except the last, which holds bits up to H % 8.
std::vector<uint8_t> all_set_bytes(uint32_t highest) {
    std::vector<uint8_t> bytes(highest / 8 + 2, 0xFF);
    bytes[0] = static_cast<uint8_t>(highest);
    bytes.back() = static_cast<uint8_t>((1u << (highest % 8 + 1)) - 1);
    return bytes;
}

class BitmaskByHighest : public ::testing::TestWithParam<uint32_t> {};

// For each H: byte 0 is H, every valid bit starts clear, each bit n lands
// alone at byte 1 + n / 8, value 1 << (n % 8), and setting all of them fills
// exactly bytes 1..H/8+1 (read back here, so a short block shows under ASan).
TEST_P(BitmaskByHighest, LayoutAndBitPositions) {
    const uint32_t highest = GetParam();
    const size_t size = highest / 8 + 2;

    uint8_t *mask = nullptr;
    ASSERT_STATUS(KEZ_SUCCESS, kez_init_bitmask(&mask, highest));
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask[0], highest);
    for (uint32_t n = 0; n <= highest; ++n) EXPECT_EQ(kez_check_bitmask(mask, n), 0) << n;
    for (size_t i = 1; i < size; ++i) EXPECT_EQ(mask[i], 0) << "byte " << i;
    kez_free_bitmask(mask);

    for (uint32_t n = 0; n <= highest; ++n) {
        ASSERT_STATUS(KEZ_SUCCESS, kez_init_bitmask(&mask, highest));
        ASSERT_STATUS(KEZ_SUCCESS, kez_set_bitmask(mask, n));
        std::vector<uint8_t> want(size, 0);
        want[0] = static_cast<uint8_t>(highest);
        want[1 + n / 8] = static_cast<uint8_t>(1u << (n % 8));
        EXPECT_EQ(std::vector<uint8_t>(mask, mask + size), want) << "bit " << n;
        for (uint32_t m = 0; m <= highest; ++m)
            ASSERT_EQ(kez_check_bitmask(mask, m), m == n ? 1 : 0) << "set " << n << ", check " << m;
        kez_free_bitmask(mask);
    }

    ASSERT_STATUS(KEZ_SUCCESS, kez_init_bitmask(&mask, highest));
    for (uint32_t n = 0; n <= highest; ++n) ASSERT_STATUS(KEZ_SUCCESS, kez_set_bitmask(mask, n));
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + size), all_set_bytes(highest));
    kez_free_bitmask(mask);
}

// Bit H is the last one reachable: H + 1 and far beyond are refused by set
// (nothing changes) and read as 0 by check, even where the position of bit
// H + 1 lies inside the last byte and is set there.
TEST_P(BitmaskByHighest, BoundAtAndPastHighest) {
    const uint32_t highest = GetParam();
    const size_t size = highest / 8 + 2;
    uint8_t *mask = nullptr;
    ASSERT_STATUS(KEZ_SUCCESS, kez_init_bitmask(&mask, highest));

    EXPECT_STATUS(KEZ_SUCCESS, kez_set_bitmask(mask, highest));
    EXPECT_STATUS(KEZ_SUCCESS, kez_set_bitmask(mask, highest));  // set twice stays set
    EXPECT_EQ(kez_check_bitmask(mask, highest), 1);

    const std::vector<uint8_t> before(mask, mask + size);
    for (uint32_t past : {highest + 1, highest + 8, 256u, 0x100u + highest, 0xFFFFFFFFu}) {
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_set_bitmask(mask, past)) << past;
        EXPECT_EQ(kez_check_bitmask(mask, past), 0) << past;
    }
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + size), before);

    if (highest % 8 != 7) {
        // Bit H + 1 shares the last byte with H: raise it behind the API.
        mask[size - 1] |= static_cast<uint8_t>(1u << ((highest + 1) % 8));
        EXPECT_EQ(kez_check_bitmask(mask, highest + 1), 0);
    }
    kez_free_bitmask(mask);
}

INSTANTIATE_TEST_SUITE_P(Highest, BitmaskByHighest, ::testing::Values(0u, 7u, 8u, 9u, 255u));

TEST(Bitmask, BitNineIsSecondBitOfByteTwo) {
    uint8_t *mask = nullptr;
    ASSERT_STATUS(KEZ_SUCCESS, kez_init_bitmask(&mask, 16));
    ASSERT_STATUS(KEZ_SUCCESS, kez_set_bitmask(mask, 9));
    EXPECT_EQ(mask[2], 0x02);
    EXPECT_EQ(kez_check_bitmask(mask, 9), 1);
    EXPECT_EQ(kez_check_bitmask(mask, 8), 0);
    kez_free_bitmask(mask);
}

// A highest bit above 255 is refused before any memory is taken, and the
// caller's pointer is left null.
TEST(Bitmask, HighestAbove255IsRefused) {
    kez::test::HeapSeam seam;
    for (uint32_t highest : {256u, 257u, 0x10000u, 0xFFFFFFFFu}) {
        uint8_t sentinel = 0;
        uint8_t *mask = &sentinel;
        kez::seam::reset_alloc_calls();
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_init_bitmask(&mask, highest)) << highest;
        EXPECT_EQ(mask, nullptr) << highest;
        EXPECT_EQ(kez::seam::alloc_calls(), 0) << highest;
    }
}

TEST(Bitmask, NoMemoryLeavesPointerNull) {
    kez::test::HeapSeam seam;
    uint8_t sentinel = 0;
    uint8_t *mask = &sentinel;
    seam.fail(1);
    EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, kez_init_bitmask(&mask, 255));
    EXPECT_EQ(mask, nullptr);
}

TEST(Bitmask, NullBitmasks) {
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_init_bitmask(nullptr, 8));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_set_bitmask(nullptr, 0));
    EXPECT_EQ(kez_check_bitmask(nullptr, 0), 0);
    kez_free_bitmask(nullptr);
}

}  // namespace
