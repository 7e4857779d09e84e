// Big-endian field primitives, get_numeric_bytes, be_to_le_uint32 and the
// element head writer.
#include <cstdint>
#include <cstring>

#include "codec_test_util.h"
#include "kez_test.h"
#include "tlv/tlv.h"

using codec_test::Bytes;
using kez::test::LogCall;
using kez::test::LogTap;

namespace {

// One field: its width, the value, and the bytes it stands as.
struct Field {
    // Doubles as the selector in put() and get(), so a row can only use 1, 2, 4 or 8.
    unsigned width;
    uint64_t value;
    Bytes wire;
};

// The rows pair two kinds of value. Uneven ones such as 258 (01 02) come out differently when the
// byte order is swapped, and ones with the top bit set, such as 0x8000, change when a read
// sign-extends.
const Field kFields[] = {
    {1, 0x00, {0x00}},
    {1, 0x7F, {0x7F}},
    {1, 0xFF, {0xFF}},
    {2, 258, {0x01, 0x02}},
    {2, 255 * 256 + 254, {0xFF, 0xFE}},
    {2, 0x8000, {0x80, 0x00}},
    {4, 258, {0x00, 0x00, 0x01, 0x02}},
    {4, 0x80000000u, {0x80, 0x00, 0x00, 0x00}},
    {4, 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
    {4, 0x11223344u, {0x11, 0x22, 0x33, 0x44}},
    {8, 1, {0, 0, 0, 0, 0, 0, 0, 0x01}},
    {8, 0x0102030405060708ull, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    {8, 0x8000000000000000ull, {0x80, 0, 0, 0, 0, 0, 0, 0}},
    {8, UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

// Dispatches to the exported writer of that width. The casts keep the low bits, which loses
// nothing because each table value fits its width. Another width would write nothing and leave the
// cursor where it is.
void put(unsigned width, uint8_t **cursor, uint64_t v) {
    switch (width) {
    case 1: putbyte(cursor, static_cast<uint8_t>(v)); break;
    case 2: put2bytes(cursor, static_cast<uint16_t>(v)); break;
    case 4: put4bytes(cursor, static_cast<uint32_t>(v)); break;
    case 8: put8bytes(cursor, v); break;
    }
}

// Widens each result to 64 bits, so one comparison serves all widths. The 8-byte case is the
// default, which gives every path a return value.
uint64_t get(unsigned width, uint8_t **cursor) {
    switch (width) {
    case 1: return getbyte(cursor);
    case 2: return get2bytes(cursor);
    case 4: return get4bytes(cursor);
    default: return get8bytes(cursor);
    }
}

// Each primitive writes its bytes most significant first at the cursor, at
// any alignment, touches nothing around them and advances by its width.
TEST(FieldPrimitives, WriteEachWidthMostSignificantByteFirst) {
    for (const Field &f : kFields) {
        SCOPED_TRACE(::testing::Message()
                     << "width " << f.width << " value 0x" << std::hex << f.value);
        // Room for a guard byte, the widest field of 8 bytes and a second guard byte, with two to
        // spare.
        uint8_t area[12];
        // 0xEE occurs in no row's wire bytes, so a guard that still holds it was not overwritten
        // by field data.
        std::memset(area, 0xEE, sizeof area);
        uint8_t *cursor = area + 1;  // unaligned
        put(f.width, &cursor, f.value);
        EXPECT_EQ(cursor, area + 1 + f.width);
        EXPECT_EQ(Bytes(area + 1, area + 1 + f.width), f.wire);
        EXPECT_EQ(area[0], 0xEE);
        EXPECT_EQ(area[1 + f.width], 0xEE);
    }
}

// Reads give the unsigned value (never sign-extended) and advance by the width.
TEST(FieldPrimitives, ReadEachWidthAsUnsigned) {
    for (const Field &f : kFields) {
        SCOPED_TRACE(::testing::Message()
                     << "width " << f.width << " value 0x" << std::hex << f.value);
        // The leading byte puts the field at an odd offset, and the vector ends with the field's
        // last byte.
        Bytes area(1, 0xEE);
        area.insert(area.end(), f.wire.begin(), f.wire.end());
        uint8_t *cursor = area.data() + 1;
        // Compared as 64-bit values: a sign-extended 0xFF would read as UINT64_MAX instead of 255.
        EXPECT_EQ(get(f.width, &cursor), f.value);
        EXPECT_EQ(cursor, area.data() + 1 + f.width);
    }
}

TEST(FieldPrimitives, ConsecutiveFieldsLieEndToEnd) {
    // 1 + 2 + 4 + 8 = 15 bytes, filled without padding between the fields.
    uint8_t area[15] = {};
    uint8_t *cursor = area;
    // The high digit marks the field and the low digit the byte within it, so a misplaced or
    // swapped byte shows in the comparison.
    putbyte(&cursor, 0xA1);
    put2bytes(&cursor, 0xB1B2);
    put4bytes(&cursor, 0xC1C2C3C4u);
    put8bytes(&cursor, 0xD1D2D3D4D5D6D7D8ull);
    EXPECT_EQ(cursor, area + 15);
    EXPECT_EQ(Bytes(area, area + 15), (Bytes{0xA1, 0xB1, 0xB2, 0xC1, 0xC2, 0xC3, 0xC4, 0xD1, 0xD2,
                                             0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8}));

    cursor = area;
    EXPECT_EQ(getbyte(&cursor), 0xA1u);
    EXPECT_EQ(get2bytes(&cursor), 0xB1B2u);
    EXPECT_EQ(get4bytes(&cursor), 0xC1C2C3C4u);
    EXPECT_EQ(get8bytes(&cursor), 0xD1D2D3D4D5D6D7D8ull);
    EXPECT_EQ(cursor, area + 15);
}

// The library's inline moves agree with the exported primitives.
TEST(FieldPrimitives, InlineMovesMatchExported) {
    // Each writer has its own array. Four bytes are written in each and the rest stay
    // uninitialized, so the comparison stops at 4.
    uint8_t a[8], b[8];
    uint8_t *pa = a, *pb = b;
    kez::tlv::put_be<uint32_t>(&pa, 0x89ABCDEFu);
    put4bytes(&pb, 0x89ABCDEFu);
    EXPECT_EQ(Bytes(a, a + 4), Bytes(b, b + 4));
    pa = a;
    EXPECT_EQ(kez::tlv::get_be<uint32_t>(&pa), 0x89ABCDEFu);
    EXPECT_EQ(pa, a + 4);
}

// get_numeric_bytes takes the width from an element's length and
// zero-extends.
TEST(GetNumericBytes, ReadsEachWidthZeroExtended) {
    // One tap spans the whole loop, so a record from any width fails the check at the end.
    LogTap tap;
    for (const Field &f : kFields) {
        SCOPED_TRACE(::testing::Message()
                     << "length " << f.width << " value 0x" << std::hex << f.value);
        Bytes area = f.wire;
        uint8_t *cursor = area.data();
        EXPECT_EQ(get_numeric_bytes(&cursor, f.width), f.value);
        EXPECT_EQ(cursor, area.data() + f.width);
    }
    EXPECT_TRUE(tap.calls().empty()) << "valid lengths log nothing";
}

// Any other length logs the length, returns all ones and reads nothing. The
// record carries the process's component field.
TEST(GetNumericBytes, InvalidLengthLogsAndLeavesCursor) {
    kez_set_debug_level(KEZS_DBG_ERR_ALL);
    // Lengths beside the valid widths, the next power of two, and one that is negative when
    // printed as a signed number.
    for (uint32_t length : {0u, 3u, 5u, 16u, 0x80000000u}) {
        SCOPED_TRACE(length);
        LogTap tap;
        uint8_t area[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        uint8_t *cursor = area;
        // All ones is also the value of a valid 8-byte field, the last row of kFields. The cursor
        // tells the two apart: it moves by 8 for the valid field and stays for a refused length.
        EXPECT_EQ(get_numeric_bytes(&cursor, length), UINT64_MAX);
        EXPECT_EQ(cursor, area);
        // The log prints the length as signed, so 0x80000000 appears as -2147483648.
        std::string text = "Invalid TLV length " + std::to_string(static_cast<int>(length)) + "\n";
        EXPECT_EQ(tap.calls(), (std::vector<LogCall>{{KEZ_DBG_COMP_KEZS | KEZ_DBG_BIT_ERR, text}}));
    }
    kez_clear_debug_level(KEZS_DBG_ERR_ALL);
}

TEST(BeToLeUint32, ReversesTheFourBytes) {
    const struct {
        uint32_t in, out;
    } cases[] = {
        {0x11223344u, 0x44332211u}, {0x00000001u, 0x01000000u}, {0xFF000000u, 0x000000FFu},
        {0x00000000u, 0x00000000u}, {0x80FF0102u, 0x0201FF80u},
    };
    for (auto c : cases) {
        EXPECT_EQ(be_to_le_uint32(c.in), c.out) << std::hex << c.in;
        // Swapping twice must give the input back.
        EXPECT_EQ(be_to_le_uint32(be_to_le_uint32(c.in)), c.in) << std::hex << c.in;
    }
}

TEST(PutTl, WritesTagThenLength) {
    const struct {
        uint32_t tag, length;
        Bytes wire;
    } cases[] = {
        {257, 3, {0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03}},
        {0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0xFFFFFFFFu, 0x80000000u, {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        // One guard byte, the 8-byte head and one guard byte.
        uint8_t area[10];
        std::memset(area, 0xEE, sizeof area);
        uint8_t *cursor = area + 1;
        // Only the head is written, with the length taken as given: 0x80000000 passes although no
        // value follows. Tag 257 is 0x0101, hence 00 00 01 01.
        kez::tlv::put_tl(&cursor, c.tag, c.length);
        EXPECT_EQ(cursor, area + 9);
        EXPECT_EQ(Bytes(area + 1, area + 9), c.wire);
        EXPECT_EQ(area[9], 0xEE);
    }
}

}  // namespace
