// The inline copy of values, around every size boundary it picks a way by,
// and the two operations that copy values through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kez.h"
#include "tlv/tlv.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 37);
    return v;
}

// Every length from 0 to 200 at every alignment of source and destination
// within 16 bytes: exactly the n bytes change, none before or after them.
TEST(CopyValue, CopiesExactlyTheBytesAtEveryLengthAndAlignment) {
    const std::vector<uint8_t> src = pattern(256, 11);
    for (size_t n = 0; n <= 200; ++n) {
        for (size_t s = 0; s < 16; ++s) {
            for (size_t d = 0; d < 16; ++d) {
                std::vector<uint8_t> dst(256, 0xEE);
                kez::tlv::copy_value(dst.data() + 16 + d, src.data() + s, n);
                for (size_t i = 0; i < dst.size(); ++i) {
                    const bool inside = i >= 16 + d && i < 16 + d + n;
                    const uint8_t want = inside ? src[s + (i - 16 - d)] : 0xEE;
                    ASSERT_EQ(dst[i], want) << "n=" << n << " s=" << s << " d=" << d << " i=" << i;
                }
            }
        }
    }
}

// A value of each length written by put_tlv_data and copied back out by
// kez_parse_tlv_data arrives whole, and the element behind it is untouched.
TEST(CopyValue, ValuesRoundTripThroughTheBuilderAndTheReader) {
    for (uint32_t n = 1; n <= 130; ++n) {
        const std::vector<uint8_t> value = pattern(n, static_cast<uint8_t>(n));
        const uint32_t size = 4 + (8 + n) + 12;
        auto *buffer = static_cast<uint8_t *>(std::calloc(1, size));
        uint8_t *p = buffer;
        put4bytes(&p, size);
        uint8_t *cursor = buffer + 4;
        ASSERT_EQ(put_tlv_data(&buffer, &cursor, 5, n, value.data()), KEZ_SUCCESS);
        ASSERT_EQ(put_tlv_uint32(&buffer, &cursor, 6, 0xA1B2C3D4u), KEZ_SUCCESS);
        ASSERT_EQ(cursor - buffer, static_cast<ptrdiff_t>(size)) << n;

        uint8_t *read = buffer + 4;
        uint32_t tag = 0, length = 0, number = 0;
        ASSERT_EQ(get_tl(&read, &tag, &length), KEZ_SUCCESS);
        ASSERT_EQ(length, n);
        uint8_t *copy = nullptr;
        uint32_t copied = 0;
        ASSERT_EQ(kez_parse_tlv_data(length, read, &copy, &copied), KEZ_SUCCESS);
        ASSERT_EQ(copied, n);
        EXPECT_EQ(std::vector<uint8_t>(copy, copy + copied), value) << n;
        read += length;
        ASSERT_EQ(get_tlv_uint32(&read, &tag, &number), KEZ_SUCCESS);
        EXPECT_EQ(tag, 6u);
        EXPECT_EQ(number, 0xA1B2C3D4u) << n;

        kez_free_z(&copy, &copied);
        uint32_t used = size;
        kez_free_z(&buffer, &used);
    }
}

}  // namespace
