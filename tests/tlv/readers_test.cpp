// The TLV readers, and a round trip of a built message through them.
#include <cstdint>
#include <cstring>
#include <map>

#include "codec_test_util.h"
#include "kez_test.h"

using codec_test::Builder;
using codec_test::Bytes;
using codec_test::ReleaseWatch;
using kez::test::HeapSeam;
using kez::test::LogCall;
using kez::test::LogTap;

namespace {

// Sets the process's flag word for one test and clears it afterwards.
struct DebugLevel {
    explicit DebugLevel(uint32_t bits) : bits(bits) { kez_set_debug_level(bits); }
    ~DebugLevel() { kez_clear_debug_level(bits); }
    // Kept so that the destructor clears the same bits the constructor set. Tests declare the
    // guard ahead of their LogTap, so the level outlives the tap.
    uint32_t bits;
};

TEST(GetTl, ReadsTagAndLength) {
    // The second row sets the top bit of both fields: they must come back as 0x80000000 and
    // 0xFFFFFFFF. No value bytes follow that head, yet the call succeeds, so get_tl does not judge
    // the length; bounding it is the caller's job.
    const struct {
        Bytes head;
        uint32_t tag, length;
    } cases[] = {
        {{0, 0, 0, 7, 0, 0, 0, 4}, 7, 4},
        {{0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0x80000000u, 0xFFFFFFFFu},
        {{0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}, 0x01020304u, 0},
    };
    for (const auto &c : cases) {
        Bytes m = c.head;
        uint8_t *cursor = m.data();
        uint32_t tag = 0, length = 0;
        EXPECT_STATUS(KEZ_SUCCESS, get_tl(&cursor, &tag, &length));
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(cursor, m.data() + 8);
    }
}

TEST(GetTl, RefusesMissingAddresses) {
    Bytes m{0, 0, 0, 7, 0, 0, 0, 4};
    // Two ways for a cursor to be missing: no address of a cursor at all, and a cursor that is
    // itself null.
    uint8_t *cursor = m.data(), *none = nullptr;
    uint32_t tag = 99, length = 99;
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tl(nullptr, &tag, &length));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tl(&none, &tag, &length));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tl(&cursor, nullptr, &length));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tl(&cursor, &tag, nullptr));
    // The last two calls had a usable cursor, so an unmoved cursor shows that the outputs are
    // checked before the head is consumed.
    EXPECT_EQ(cursor, m.data());
    EXPECT_EQ(tag, 99u);
    EXPECT_EQ(length, 99u);
}

// Runs one typed reader of |width| bytes over |element|.
struct Read {
    kez_status_t status;
    uint32_t tag;
    uint64_t value;
    // Distance from the start of the element: 8 plus the width after a good read, 8 when the
    // length is refused.
    ptrdiff_t advanced;
};

// Gives each reader an output of its own C type, prefilled with |value_before|, then widens it to
// 64 bits so one table can serve four widths. Keep |value_before| within a byte if it is to be
// compared afterwards, since it is narrowed to the reader's width first. A width other than 1, 2,
// 4 or 8 runs no reader and returns the initial values.
Read read_number(unsigned width, const Bytes &element, uint64_t value_before = 0xAA) {
    Bytes m = element;
    uint8_t *cursor = m.data();
    // No case uses the tag 0xEEEEEEEE, so an expected tag in the result was written by the reader.
    Read r{0, 0xEEEEEEEEu, value_before, 0};
    uint8_t v8 = static_cast<uint8_t>(value_before);
    uint16_t v16 = static_cast<uint16_t>(value_before);
    uint32_t v32 = static_cast<uint32_t>(value_before);
    uint64_t v64 = value_before;
    // The output is copied to r.value whatever the status, which lets a caller see that a refused
    // read left it alone.
    switch (width) {
    case 1:
        r.status = get_tlv_uint8(&cursor, &r.tag, &v8);
        r.value = v8;
        break;
    case 2:
        r.status = get_tlv_uint16(&cursor, &r.tag, &v16);
        r.value = v16;
        break;
    case 4:
        r.status = get_tlv_uint32(&cursor, &r.tag, &v32);
        r.value = v32;
        break;
    case 8:
        r.status = get_tlv_uint64(&cursor, &r.tag, &v64);
        r.value = v64;
        break;
    }
    r.advanced = cursor - m.data();
    return r;
}

TEST(TypedReaders, ReadWholeNumberElementsUnsigned) {
    // The values have their high bits set so that sign extension would show: the bytes 80 00 00 00
    // must widen to 0x80000000, not 0xFFFFFFFF80000000. FF FE is 255 * 256 + 254 = 65534.
    const struct {
        unsigned width;
        Bytes element;
        uint32_t tag;
        uint64_t value;
    } cases[] = {
        {1, {0, 0, 0, 9, 0, 0, 0, 1, 0xFF}, 9, 255},
        {2, {0, 0, 1, 0, 0, 0, 0, 2, 0xFF, 0xFE}, 256, 255 * 256 + 254},
        {4, {0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 1, 2}, 7, 258},
        {4, {0, 0, 0, 7, 0, 0, 0, 4, 0x80, 0, 0, 0}, 7, 0x80000000u},
        {8,
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8},
         0xFFFFFFFFu,
         0x0102030405060708ull},
        {8,
         {0, 0, 0, 1, 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
         1,
         0xFFFFFFFFFFFFFFFEull},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "width " << c.width);
        Read r = read_number(c.width, c.element);
        EXPECT_STATUS(KEZ_SUCCESS, r.status);
        EXPECT_EQ(r.tag, c.tag);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.advanced, static_cast<ptrdiff_t>(8 + c.width));
    }
}

// A length other than the reader's width: tag handed out, cursor at the
// value, value output untouched.
TEST(TypedReaders, WrongLengthStopsAtTheValue) {
    for (unsigned width : {1u, 2u, 4u, 8u}) {
        for (uint32_t length : {0u, 1u, 2u, 3u, 4u, 8u, 0x100u}) {
            // The matching length would succeed; the test above covers it.
            if (length == width) continue;
            SCOPED_TRACE(::testing::Message() << "width " << width << " length " << length);
            Bytes element{0, 0, 0, 7};
            uint8_t len[4], *p = len;
            // The length goes in big-endian, as the head holds it: 0x100 becomes 00 00 01 00.
            put4bytes(&p, length);
            element.insert(element.end(), len, len + 4);
            // Eight filler bytes are enough for the widest reader, so one that wrongly went on to
            // the value would stay inside the block and return 0x11 bytes in place of 0x5A.
            element.resize(element.size() + 8, 0x11);
            Read r = read_number(width, element, 0x5A);
            EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, r.status);
            EXPECT_EQ(r.tag, 7u);
            EXPECT_EQ(r.value, 0x5Au);
            EXPECT_EQ(r.advanced, 8);
        }
    }
}

TEST(TypedReaders, RefuseMissingAddressesReadingNothing) {
    Bytes m{0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 1, 2, 0, 0, 0, 0};
    uint8_t *cursor = m.data(), *none = nullptr;
    uint32_t tag = 99;
    uint8_t v8 = 1;
    uint16_t v16 = 2;
    uint32_t v32 = 3;
    uint64_t v64 = 4;
    // Each reader is tried with both kinds of missing cursor; the outputs are all present, so only
    // the cursor can be the cause of the refusal.
    for (uint8_t **c : {static_cast<uint8_t **>(nullptr), &none}) {
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tlv_uint8(c, &tag, &v8));
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tlv_uint16(c, &tag, &v16));
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tlv_uint32(c, &tag, &v32));
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tlv_uint64(c, &tag, &v64));
    }
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tlv_uint32(&cursor, nullptr, &v32));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tlv_uint32(&cursor, &tag, nullptr));
    // A missing address leaves the cursor at the head, unlike a wrong length, which leaves it 8
    // bytes further on.
    EXPECT_EQ(cursor, m.data());
    EXPECT_EQ(tag, 99u);
    EXPECT_EQ(v8, 1);
    EXPECT_EQ(v16, 2);
    EXPECT_EQ(v32, 3u);
    EXPECT_EQ(v64, 4u);
}

// The copy is a block of its own holding exactly the value; the caller
// releases it with zeroizing release.
TEST(ParseTlvData, CopiesIntoANewBlock) {
    const uint8_t source[] = {0xDE, 0xAD, 0xBE};
    uint8_t *dest = nullptr;
    uint32_t out = 77;
    HeapSeam seam;
    ASSERT_STATUS(KEZ_SUCCESS, kez_parse_tlv_data(3, source, &dest, &out));
    ASSERT_NE(dest, nullptr);
    EXPECT_NE(dest, source);
    EXPECT_EQ(out, 3u);
    EXPECT_EQ(Bytes(dest, dest + 3), Bytes(source, source + 3));
    EXPECT_EQ(kez::seam::alloc_calls(), 1);

    // The watch must be in place before the release, because the block may not be read once it is
    // freed.
    ReleaseWatch watch;
    watch.watch(dest, 3);
    // kez_free_z nulls the caller's pointer, so the address is saved for the comparison below.
    uint8_t *const copy = dest;
    EXPECT_STATUS(KEZ_SUCCESS, kez_free_z(&dest, &out));
    EXPECT_EQ(dest, nullptr);
    EXPECT_EQ(out, 0u);
    auto released = watch.released();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].block, copy);
    // The wipe covers the length passed in |out|, here 3, and is done by the time the block is
    // given up.
    EXPECT_EQ(released[0].bytes, Bytes(3, 0));
}

// An empty value takes no block and is never a duplicate: success and one
// info record whatever the destination holds. A null destination gets the
// length 0; a copy it already holds keeps its pointer and its length, so
// that their release still wipes the copy (a length of 0 beside it would
// free it unwiped).
TEST(ParseTlvData, ZeroLengthTakesNoBlockAndIsNeverADuplicate) {
    DebugLevel level(KEZD_DBG_INFO_ALL);
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "destination holds a copy" : "destination null");
        // A stack array stands in for the held copy. The call must neither free nor replace it,
        // and the test never releases it.
        uint8_t earlier[1] = {0};
        uint8_t *dest = held ? earlier : nullptr;
        uint32_t out = 9;
        HeapSeam seam;
        LogTap tap;
        // A null source is accepted here because no byte of it is needed; with a length of 3 it is
        // refused.
        EXPECT_STATUS(KEZ_SUCCESS, kez_parse_tlv_data(0, nullptr, &dest, &out));
        EXPECT_EQ(dest, held ? earlier : nullptr);
        EXPECT_EQ(out, held ? 9u : 0u);
        EXPECT_EQ(kez::seam::alloc_calls(), 0);
        EXPECT_EQ(tap.calls(),
                  (std::vector<LogCall>{{KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_INFO, "Zero len tlv\n"}}));
    }
}

// A message that repeats an empty element after a value of the same tag:
// the empty one is accepted and the first copy is released wiped, whole.
TEST(ParseTlvData, EmptyRepeatAfterACopyKeepsItWipedAtRelease) {
    const uint8_t source[] = {7, 8, 9, 10};
    uint8_t *dest = nullptr;
    uint32_t out = 0;
    ASSERT_STATUS(KEZ_SUCCESS, kez_parse_tlv_data(4, source, &dest, &out));
    EXPECT_STATUS(KEZ_SUCCESS, kez_parse_tlv_data(0, source, &dest, &out));
    // The release below wipes as many bytes as |out| says, so a length reset to 0 by the empty
    // element would leave all four unwiped.
    ASSERT_EQ(out, 4u);
    ReleaseWatch watch;
    watch.watch(dest, 4);
    uint8_t *const copy = dest;
    EXPECT_STATUS(KEZ_SUCCESS, kez_free_z(&dest, &out));
    auto released = watch.released();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].block, copy);
    EXPECT_EQ(released[0].bytes, Bytes(4, 0));
}

TEST(ParseTlvData, SecondCopyIntoOneDestinationIsADuplicate) {
    DebugLevel level(KEZC_DBG_ERR_ALL);
    // The second value differs in length as well as in content, so replacing either the pointer,
    // the length or the bytes would show.
    const uint8_t first[] = {1, 2, 3}, second[] = {4, 5, 6, 7, 8};
    uint8_t *dest = nullptr;
    uint32_t out = 0;
    ASSERT_STATUS(KEZ_SUCCESS, kez_parse_tlv_data(3, first, &dest, &out));
    uint8_t *const copy = dest;

    // Created after the first copy, so the count below covers the second call alone: a duplicate
    // is refused before any block is taken.
    HeapSeam seam;
    LogTap tap;
    EXPECT_STATUS(KEZ_ERROR_TLV_DATA, kez_parse_tlv_data(5, second, &dest, &out));
    EXPECT_EQ(dest, copy);
    EXPECT_EQ(out, 3u);
    EXPECT_EQ(Bytes(dest, dest + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(kez::seam::alloc_calls(), 0);
    // The record names the length of the refused element, 5, not the 3 bytes already held.
    EXPECT_EQ(tap.calls(), (std::vector<LogCall>{{KEZ_DBG_COMP_KEZC | KEZ_DBG_BIT_ERR,
                                                  "Duplicate TLV Data. Len:5\n"}}));
    // The refusal does not take the first copy away from the caller, who must still release it.
    kez_free_z(&dest, &out);
}

TEST(ParseTlvData, NoMemoryLeavesDestinationNullAndLengthAlone) {
    DebugLevel level(KEZC_DBG_ALL);
    const uint8_t source[] = {1, 2, 3};
    uint8_t *dest = nullptr;
    uint32_t out = 42;
    HeapSeam seam;
    LogTap tap;
    // Makes the first allocation from here on fail, which is the one for the copy.
    seam.fail(1);
    EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, kez_parse_tlv_data(3, source, &dest, &out));
    EXPECT_EQ(dest, nullptr);
    // The length is written only once there is a copy to go with it, so after a failure a caller
    // must go by the status and not by |out|.
    EXPECT_EQ(out, 42u);
    EXPECT_TRUE(tap.calls().empty());
}

// Addresses the call would read or write must be there; a missing one is
// refused before anything is logged, taken or changed.
TEST(ParseTlvData, RefusesMissingAddresses) {
    const uint8_t source[] = {1, 2, 3};
    uint8_t *dest = nullptr;
    uint32_t out = 42;
    HeapSeam seam;
    LogTap tap;
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_parse_tlv_data(3, nullptr, &dest, &out));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_parse_tlv_data(3, source, nullptr, &out));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_parse_tlv_data(3, source, &dest, nullptr));
    // An empty value still needs somewhere to put its length, since a null destination is answered
    // with a length of 0.
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_parse_tlv_data(0, source, &dest, nullptr));
    EXPECT_EQ(dest, nullptr);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(kez::seam::alloc_calls(), 0);
    EXPECT_TRUE(tap.calls().empty());
}

// A message of every element kind, built from a 4-byte header so that it
// grows on the way, and read back both ways the readers allow.
class RoundTrip : public ::testing::Test {
protected:
    // The tags run from 1 to 8 in this order. Keep the four number tags adjacent: the element loop
    // below picks them out with a range test from kU8 to kU64.
    enum : uint32_t { kU8 = 1, kU16, kU32, kU64, kBlob, kEmpty, kLarge, kDup };

    void SetUp() override {
        // Every call takes the addresses of both the buffer and the cursor, so that both can be
        // changed when the message outgrows its block.
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint8(&b.buf, &b.cur, kU8, 0xFF));
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint16(&b.buf, &b.cur, kU16, 0xFFFE));
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint32(&b.buf, &b.cur, kU32, 0x80000000u));
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint64(&b.buf, &b.cur, kU64, 0x8877665544332211ull));
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, kBlob, 5, "hello"));
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, kEmpty, 0, nullptr));
        ASSERT_STATUS(KEZ_SUCCESS,
                      put_tlv_data(&b.buf, &b.cur, kLarge, large.size(), large.data()));
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, kDup, 2, "ab"));
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, kDup, 3, "xyz"));
        // What a receiver gets: the elements alone, in a block of their own.
        message = b.elements();
        // Each term is an 8-byte head plus the value: 9 is 8 + 1 and 13 is 8 + 5 for "hello". The
        // sum is 797.
        ASSERT_EQ(message.size(), 9u + 10 + 12 + 16 + 13 + 8 + (8 + 700) + 10 + 11);
        // Capacity comes in steps of 256: 4 + 797 + 256 = 1057, which rounds down to 1024.
        ASSERT_EQ(b.capacity(), (4u + message.size() + 256) / 256 * 256);
    }

    Builder b{4, 4, 4};
    // At 700 bytes this value is longer than two growth steps of 256. Neighbouring bytes differ by
    // 7, modulo 256, so a shifted copy would not compare equal.
    Bytes large = [] {
        Bytes v(700);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
        return v;
    }();
    Bytes message;
};

TEST_F(RoundTrip, TypedReadersInKnownOrder) {
    uint8_t *cursor = message.data();
    uint32_t tag = 0, length = 0;
    uint8_t v8 = 0;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    ASSERT_STATUS(KEZ_SUCCESS, get_tlv_uint8(&cursor, &tag, &v8));
    EXPECT_EQ(tag, kU8);
    EXPECT_EQ(v8, 0xFF);
    ASSERT_STATUS(KEZ_SUCCESS, get_tlv_uint16(&cursor, &tag, &v16));
    EXPECT_EQ(tag, kU16);
    EXPECT_EQ(v16, 0xFFFE);
    ASSERT_STATUS(KEZ_SUCCESS, get_tlv_uint32(&cursor, &tag, &v32));
    EXPECT_EQ(tag, kU32);
    EXPECT_EQ(v32, 0x80000000u);
    ASSERT_STATUS(KEZ_SUCCESS, get_tlv_uint64(&cursor, &tag, &v64));
    EXPECT_EQ(tag, kU64);
    EXPECT_EQ(v64, 0x8877665544332211ull);

    // A typed reader over the byte string refuses it; the head can be read
    // again from 8 bytes back.
    uint8_t *const head = cursor;
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, get_tlv_uint32(&cursor, &tag, &v32));
    EXPECT_EQ(tag, kBlob);
    EXPECT_EQ(cursor, head + 8);
    // The refused read gave the tag but not the length, so the head is read again with get_tl,
    // which gives both.
    cursor -= 8;
    ASSERT_STATUS(KEZ_SUCCESS, get_tl(&cursor, &tag, &length));
    EXPECT_EQ(length, 5u);
    uint8_t *blob = nullptr;
    uint32_t blob_len = 0;
    ASSERT_STATUS(KEZ_SUCCESS, kez_parse_tlv_data(length, cursor, &blob, &blob_len));
    EXPECT_EQ(Bytes(blob, blob + blob_len), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // kez_parse_tlv_data takes the cursor by value and cannot move it; the caller steps over the
    // value.
    cursor += length;
    kez_free_z(&blob, &blob_len);

    ASSERT_STATUS(KEZ_SUCCESS, get_tl(&cursor, &tag, &length));
    EXPECT_EQ(tag, kEmpty);
    EXPECT_EQ(length, 0u);
}

// Element by element with get_tl, dispatching on the tag: numbers through
// get_numeric_bytes, byte strings copied into one destination per tag,
// every read checked against the message's end first.
TEST_F(RoundTrip, ElementByElementWithBoundsChecks) {
    std::map<uint32_t, uint64_t> numbers;
    struct Copy {
        uint8_t *data = nullptr;
        uint32_t length = 0;
        // Status of the latest element with this tag; for kDup the second element's refusal
        // replaces the first one's success.
        kez_status_t last = KEZ_SUCCESS;
    };
    std::map<uint32_t, Copy> copies;
    std::vector<uint32_t> order;

    uint8_t *cursor = message.data();
    uint8_t *const end = message.data() + message.size();
    while (cursor != end) {
        // get_tl is not told where the message ends, so room for a whole head is checked here.
        ASSERT_GE(end - cursor, 8);
        uint32_t tag = 0, length = 0;
        ASSERT_STATUS(KEZ_SUCCESS, get_tl(&cursor, &tag, &length));
        // The length is compared with the bytes left rather than added to the cursor, so a huge
        // one such as 0xFFFFFFFF cannot form a pointer beyond the block.
        ASSERT_LE(length, static_cast<uint64_t>(end - cursor));
        order.push_back(tag);
        if (tag >= kU8 && tag <= kU64) {
            // This call moves the cursor past the value itself, so this branch adds nothing to it.
            numbers[tag] = get_numeric_bytes(&cursor, length);
        } else {
            // The first element of a tag creates an entry with a null pointer and is copied into
            // it; a later one finds the pointer set and is refused.
            Copy &c = copies[tag];
            c.last = kez_parse_tlv_data(length, cursor, &c.data, &c.length);
            // Done even when the copy was refused, or the next head would be read from inside the
            // value. The 3 bytes of the second kDup are skipped this way and the cursor lands on
            // |end|.
            cursor += length;
        }
    }
    EXPECT_EQ(order,
              (std::vector<uint32_t>{kU8, kU16, kU32, kU64, kBlob, kEmpty, kLarge, kDup, kDup}));
    EXPECT_EQ(
        numbers,
        (std::map<uint32_t, uint64_t>{
            {kU8, 0xFF}, {kU16, 0xFFFE}, {kU32, 0x80000000u}, {kU64, 0x8877665544332211ull}}));
    EXPECT_EQ(Bytes(copies[kBlob].data, copies[kBlob].data + copies[kBlob].length),
              (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(copies[kEmpty].data, nullptr);
    EXPECT_EQ(copies[kEmpty].length, 0u);
    EXPECT_STATUS(KEZ_SUCCESS, copies[kEmpty].last);
    EXPECT_EQ(Bytes(copies[kLarge].data, copies[kLarge].data + copies[kLarge].length), large);
    // The second element with the same tag is refused; the first stays.
    EXPECT_STATUS(KEZ_ERROR_TLV_DATA, copies[kDup].last);
    EXPECT_EQ(Bytes(copies[kDup].data, copies[kDup].data + copies[kDup].length), (Bytes{'a', 'b'}));
    // The map holds bare pointers and would not free them itself. The loop also passes kEmpty,
    // whose pointer is null.
    for (auto &[tag, c] : copies) kez_free_z(&c.data, &c.length);
}

}  // namespace
