// The TLV builder: element bytes, growth, the value copy and its refusals.
#include <cstdint>
#include <cstring>
#include <functional>

#include "codec_test_util.h"
#include "kez_test.h"

using codec_test::Builder;
using codec_test::Bytes;
using codec_test::bytes;
using codec_test::ReleaseWatch;
using kez::test::HeapSeam;
using kez::test::LogTap;

namespace {

using Append = std::function<kez_status_t(uint8_t **, uint8_t **)>;

// One number append: the call and the element it must add.
struct NumberCase {
    const char *name;
    Append append;
    Bytes element;
};

const NumberCase kNumbers[] = {
    {"uint8 255",
     [](uint8_t **b, uint8_t **c) { return put_tlv_uint8(b, c, 9, 255); },
     {0, 0, 0, 9, 0, 0, 0, 1, 0xFF}},
    {"uint8 0",
     [](uint8_t **b, uint8_t **c) { return put_tlv_uint8(b, c, 0, 0); },
     {0, 0, 0, 0, 0, 0, 0, 1, 0x00}},
    {"uint16 0xFFFE",
     [](uint8_t **b, uint8_t **c) { return put_tlv_uint16(b, c, 0x0102, 0xFFFE); },
     {0, 0, 1, 2, 0, 0, 0, 2, 0xFF, 0xFE}},
    {"uint32 258",
     [](uint8_t **b, uint8_t **c) { return put_tlv_uint32(b, c, 7, 258); },
     {0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 1, 2}},
    {"uint32 2^31",
     [](uint8_t **b, uint8_t **c) { return put_tlv_uint32(b, c, 0xFFFFFFFFu, 0x80000000u); },
     {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 4, 0x80, 0, 0, 0}},
    {"uint64",
     [](uint8_t **b, uint8_t **c) {
         return put_tlv_uint64(b, c, 0x80000001u, 0x0102030405060708ull);
     },
     {0x80, 0, 0, 1, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}},
};

// In a buffer with room, every number append adds exactly its element, takes
// no block and leaves the header alone.
TEST(BuilderNumbers, AppendsElementInPlace) {
    for (const auto &c : kNumbers) {
        SCOPED_TRACE(c.name);
        Builder b(256);
        uint8_t *const block = b.buf;
        HeapSeam seam;
        ASSERT_STATUS(KEZ_SUCCESS, c.append(&b.buf, &b.cur));
        EXPECT_EQ(b.buf, block);
        EXPECT_EQ(b.elements(), c.element);
        EXPECT_EQ(b.capacity(), 256u);
        EXPECT_EQ(kez::seam::alloc_calls(), 0);
    }
}

TEST(BuilderNumbers, ElementsFollowOneAnother) {
    Builder b(256);
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint8(&b.buf, &b.cur, 1, 0xAB));
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, 2, 0, nullptr));
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, 3, 2, "xy"));
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint16(&b.buf, &b.cur, 1, 0x0102));
    EXPECT_EQ(b.elements(), (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0xAB,       //
                                   0, 0, 0, 2, 0, 0, 0, 0,             //
                                   0, 0, 0, 3, 0, 0, 0, 2, 'x',  'y',  //
                                   0, 0, 0, 1, 0, 0, 0, 2, 0x01, 0x02}));
    EXPECT_EQ(b.used(), 4u + 9 + 8 + 10 + 10);
}

TEST(BuilderArguments, NullAddressesAndNullBufferAreRefused) {
    for (const auto &c : kNumbers) {
        SCOPED_TRACE(c.name);
        Builder b(256);
        uint8_t *cur = b.cur;
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, c.append(nullptr, &b.cur));
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, c.append(&b.buf, nullptr));
        // A null buffer pointer, as opposed to a null address of it.
        uint8_t *none = nullptr;
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, c.append(&none, &b.cur));
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(b.cur, cur);
        EXPECT_EQ(b.elements(), Bytes{});
    }
    Builder b(256);
    uint8_t *none = nullptr;
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, put_tlv_data(nullptr, &b.cur, 1, 1, "a"));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, put_tlv_data(&b.buf, nullptr, 1, 1, "a"));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, put_tlv_data(&none, &b.cur, 1, 1, "a"));
    EXPECT_EQ(b.used(), 4u);
}

// A cursor that does not stand behind the header (inside it, before the
// block, or null) is an unsound builder: refused, nothing written.
TEST(BuilderArguments, CursorInsideHeaderIsRefused) {
    Builder b(256);
    const Bytes before = bytes(b.buf, b.buf + 256);
    for (uint8_t *cursor : {b.buf, b.buf + 3, static_cast<uint8_t *>(nullptr)}) {
        uint8_t *c = cursor;
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, put_tlv_uint32(&b.buf, &c, 1, 2));
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, put_tlv_data(&b.buf, &c, 1, 1, "a"));
        EXPECT_EQ(c, cursor);
    }
    EXPECT_EQ(bytes(b.buf, b.buf + 256), before);
}

// An append and the element it adds.
struct Op {
    Append append;
    Bytes element;
};

const Op kU8{[](uint8_t **b, uint8_t **c) { return put_tlv_uint8(b, c, 1, 0x5A); },
             {0, 0, 0, 1, 0, 0, 0, 1, 0x5A}};
const Op kU32{[](uint8_t **b, uint8_t **c) { return put_tlv_uint32(b, c, 7, 258); },
              {0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 1, 2}};
const Op kU64{[](uint8_t **b, uint8_t **c) { return put_tlv_uint64(b, c, 7, 1); },
              {0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1}};
const Bytes kValue500(500, 0x3C);
Bytes element500() {
    Bytes e(8 + 500, 0x3C);
    const uint8_t head[8] = {0, 0, 0, 5, 0, 0, 0x01, 0xF4};
    std::copy(head, head + 8, e.begin());
    return e;
}
const Op kData500{
    [](uint8_t **b, uint8_t **c) { return put_tlv_data(b, c, 5, 500, kValue500.data()); },
    element500()};

Bytes element52() {
    Bytes e(8 + 52, 0x29);
    const uint8_t head[8] = {0, 0, 0, 6, 0, 0, 0, 52};
    std::copy(head, head + 8, e.begin());
    return e;
}
const Op kData52{[](uint8_t **b, uint8_t **c) {
                     static const Bytes value(52, 0x29);
                     return put_tlv_data(b, c, 6, 52, value.data());
                 },
                 element52()};

// One growth case: the buffer's header and used count, the append, and the
// capacity it must end with (the header's own when it needs no growth).
struct GrowthCase {
    const char *name;
    uint32_t header, used;
    const Op &op;
    uint32_t capacity_after;
};

const GrowthCase kGrowth[] = {
    {"room equals request", 16, 4, kU32, 16},
    {"one byte short", 15, 4, kU32, 256},
    {"header 4", 4, 4, kU32, 256},
    {"used 243", 250, 243, kU32, 256},
    {"used 244", 250, 244, kU32, 512},
    {"full 256", 256, 256, kU8, 512},
    {"uint64 at 239", 250, 239, kU64, 256},
    {"uint64 at 240", 250, 240, kU64, 512},
    {"value fills the room", 64, 4, kData52, 64},
    {"value one byte over the room", 63, 4, kData52, 256},
    {"large value", 4, 4, kData500, 768},
    {"header past 2^31 reads as no room", 0x80000000u, 4, kU32, 256},
};

// Growth takes one zero-filled block of the next multiple of 256 above
// used + needed, copies the used bytes, writes the new header, moves the
// cursor, and wipes the old block over its used bytes before releasing it.
TEST(BuilderGrowth, StepsOf256AtTheirEdges) {
    for (const auto &c : kGrowth) {
        SCOPED_TRACE(c.name);
        const uint32_t size = std::max(c.used, std::min(c.header, 512u));
        Builder b(size, c.header, c.used);
        for (uint32_t i = 4; i < c.used; ++i) b.buf[i] = static_cast<uint8_t>(i);
        const Bytes old_used = bytes(b.buf, b.buf + c.used);
        uint8_t *const old = b.buf;

        HeapSeam seam;
        ReleaseWatch watch;
        watch.watch(old, c.used);
        ASSERT_STATUS(KEZ_SUCCESS, c.op.append(&b.buf, &b.cur));

        const auto needed = static_cast<uint32_t>(c.op.element.size());
        EXPECT_EQ(b.used(), c.used + needed);
        EXPECT_EQ(bytes(b.buf + c.used, b.cur), c.op.element);
        EXPECT_EQ(b.capacity(), c.capacity_after);
        // The elements before the new one are carried over unchanged.
        EXPECT_EQ(bytes(b.buf + 4, b.buf + c.used), Bytes(old_used.begin() + 4, old_used.end()));
        if (c.capacity_after == c.header) {
            EXPECT_EQ(b.buf, old);
            EXPECT_EQ(kez::seam::alloc_calls(), 0);
            EXPECT_TRUE(watch.released().empty());
            continue;
        }
        EXPECT_NE(b.buf, old);
        EXPECT_EQ(kez::seam::alloc_calls(), 1);
        // The new block's room past the element is zero-filled.
        EXPECT_EQ(bytes(b.cur, b.buf + c.capacity_after), Bytes(c.capacity_after - b.used(), 0));
        auto released = watch.released();
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].block, old);
        EXPECT_EQ(released[0].bytes, Bytes(c.used, 0)) << "old block wiped over its used bytes";
    }
}

// Without memory for the larger block the append fails and changes
// nothing; the next append, with memory, succeeds.
TEST(BuilderGrowth, NoMemoryLeavesBuilderIntact) {
    for (const auto *op : {&kU8, &kU32, &kU64, &kData500}) {
        Builder b(32);
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint32(&b.buf, &b.cur, 1, 0xCAFE));
        b.cur += 16;  // used 32: the next append must grow
        uint8_t *const block = b.buf, *const cursor = b.cur;
        const Bytes before = bytes(b.buf, b.buf + 32);

        HeapSeam seam;
        ReleaseWatch watch;
        seam.fail(1);
        EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, op->append(&b.buf, &b.cur));
        EXPECT_EQ(b.buf, block);
        EXPECT_EQ(b.cur, cursor);
        EXPECT_EQ(bytes(b.buf, b.buf + 32), before);
        EXPECT_TRUE(watch.released().empty());

        ASSERT_STATUS(KEZ_SUCCESS, op->append(&b.buf, &b.cur));
        EXPECT_EQ(bytes(b.buf + 4, b.buf + 32), Bytes(before.begin() + 4, before.end()));
        EXPECT_EQ(bytes(b.buf + 32, b.cur), op->element);
    }
}

TEST(BuilderGrowth, NoMemoryIsSilent) {
    kez_set_debug_level(KEZC_DBG_ALL);
    Builder b(4);
    HeapSeam seam;
    LogTap tap;
    seam.fail(1);
    EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, put_tlv_uint8(&b.buf, &b.cur, 1, 1));
    EXPECT_TRUE(tap.calls().empty());
    kez_clear_debug_level(KEZC_DBG_ALL);
}

// A buffer built from a header of 4 through many growths keeps every element.
TEST(BuilderGrowth, RepeatedGrowthKeepsEveryElement) {
    Builder b(4, 4, 4);
    Bytes expected;
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint32(&b.buf, &b.cur, i, i * 0x01010101u));
        uint8_t e[12], *p = e;
        put4bytes(&p, i);
        put4bytes(&p, 4);
        put4bytes(&p, i * 0x01010101u);
        expected.insert(expected.end(), e, e + 12);
    }
    EXPECT_EQ(b.elements(), expected);
    EXPECT_EQ(b.capacity(), (4u + 1200 + 256) / 256 * 256);
}

// The value of put_tlv_data: an empty one needs no source; a missing source
// for a non-empty one is refused with nothing written, so the next append
// and a send carry no half element.
TEST(BuilderData, EmptyValueAndMissingSource) {
    Builder b(256);
    EXPECT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, 0x0A0B0C0D, 0, nullptr));
    EXPECT_EQ(b.elements(), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0}));

    for (uint32_t size : {256u, 8u}) {  // in place, and where the append would grow
        SCOPED_TRACE(size);
        Builder m(size);
        uint8_t *const block = m.buf;
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, put_tlv_data(&m.buf, &m.cur, 3, 5, nullptr));
        EXPECT_EQ(m.buf, block);
        EXPECT_EQ(m.used(), 4u);
        EXPECT_EQ(m.capacity(), size);
        EXPECT_EQ(bytes(m.buf + 4, m.buf + size), Bytes(size - 4, 0));
    }
}

// An empty value looks at no source, also when the append grows the buffer
// and the pointer given lies in the free room of the block that goes.
TEST(BuilderData, EmptyValueIgnoresItsSourceWhenTheBufferGrows) {
    for (uint32_t at : {12u, 14u, 15u}) {
        SCOPED_TRACE(at);
        Builder b(16, 16, 12);
        EXPECT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, 9, 0, b.buf + at));
        EXPECT_EQ(b.capacity(), 256u);
        EXPECT_EQ(bytes(b.buf + 12, b.cur), (Bytes{0, 0, 0, 9, 0, 0, 0, 0}));
    }
}

TEST(BuilderData, CopiesTheValue) {
    Builder b(256);
    const uint8_t value[] = {0x00, 0xFF, 0x10, 0x80, 0x7F};
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, 0x100, 5, value));
    EXPECT_EQ(b.elements(), (Bytes{0, 0, 1, 0, 0, 0, 0, 5, 0x00, 0xFF, 0x10, 0x80, 0x7F}));
}

// Sources inside the builder's own block, placed around the new element:
// the element's head starts at C, its value at V = C + 8. Any shared byte is
// refused, except a source that begins exactly at V.
TEST(BuilderData, OverlapWithTheElementIsRefusedAtItsEdges) {
    constexpr uint32_t kLen = 8;
    constexpr uint32_t kUsed = 64;  // C = buf + 64
    const struct {
        const char *name;
        int offset;  // of the source from C
        kez_status_t status;
    } cases[] = {
        {"ends just before the head", -static_cast<int>(kLen), KEZ_SUCCESS},
        {"last byte is the head's first", -static_cast<int>(kLen) + 1, KEZ_ERROR_INVALID_PARM},
        {"begins at the head", 0, KEZ_ERROR_INVALID_PARM},
        {"begins in the length field", 7, KEZ_ERROR_INVALID_PARM},
        {"begins where the value goes", 8, KEZ_SUCCESS},
        {"begins one past the value's start", 9, KEZ_ERROR_INVALID_PARM},
        {"begins at the value's last byte", 8 + static_cast<int>(kLen) - 1, KEZ_ERROR_INVALID_PARM},
        {"begins just after the value", 8 + static_cast<int>(kLen), KEZ_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Builder b(256, 256, kUsed);
        for (uint32_t i = 4; i < 256; ++i) b.buf[i] = static_cast<uint8_t>(i);
        const uint8_t *source = b.buf + kUsed + c.offset;
        const Bytes value(source, source + kLen);

        EXPECT_STATUS(c.status, put_tlv_data(&b.buf, &b.cur, 0x11, kLen, source));
        if (c.status == KEZ_SUCCESS) {
            EXPECT_EQ(bytes(b.buf + kUsed, b.buf + kUsed + 8),
                      (Bytes{0, 0, 0, 0x11, 0, 0, 0, kLen}));
            EXPECT_EQ(b.used(), kUsed + 8 + kLen);
            EXPECT_EQ(bytes(b.buf + kUsed + 8, b.cur), value);
        } else {
            EXPECT_EQ(b.used(), kUsed) << "nothing written";
            // The bytes where the element would go are as they were.
            for (uint32_t i = kUsed; i < kUsed + 8 + kLen; ++i)
                EXPECT_EQ(b.buf[i], static_cast<uint8_t>(i));
        }
    }
}

// A source among the elements already appended stays valid when the append
// must grow the buffer: the value comes from the carried-over bytes.
TEST(BuilderData, SourceInsideAGrowingBufferIsCarriedAlong) {
    Builder b(40);
    const uint8_t value[] = {'s', 'e', 'c', 'r', 'e', 't'};
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, 1, 6, value));
    b.cur = b.buf + 40;                  // full
    const uint8_t *inside = b.buf + 12;  // the value just appended

    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, 2, 6, inside));
    EXPECT_EQ(b.capacity(), 256u);
    EXPECT_EQ(bytes(b.buf + 40, b.cur),
              (Bytes{0, 0, 0, 2, 0, 0, 0, 6, 's', 'e', 'c', 'r', 'e', 't'}));
}

// A source anywhere in a block that must grow is read before the block is
// wiped and released: in its free room, past the capacity its header states
// (a caller's block may be larger), or over its header.
TEST(BuilderData, SourceAnywhereInAGrowingBlockIsCopiedBeforeItGoes) {
    const struct {
        const char *name;
        uint32_t size, header, used, from, length;
    } cases[] = {
        {"in the free room", 64, 64, 20, 20, 40},
        {"straddling the used bytes' end", 64, 64, 20, 10, 50},
        {"past the stated capacity", 256, 4, 4, 100, 100},
        {"over the header", 64, 20, 20, 0, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Builder b(c.size, c.header, c.used);
        for (uint32_t i = 4; i < c.size; ++i) b.buf[i] = static_cast<uint8_t>(i * 7);
        const Bytes value(b.buf + c.from, b.buf + c.from + c.length);
        const Bytes before(b.buf + 4, b.buf + c.used);
        ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(&b.buf, &b.cur, 2, c.length, b.buf + c.from));
        EXPECT_EQ(b.used(), c.used + 8 + c.length);
        EXPECT_EQ(bytes(b.buf + 4, b.buf + c.used), before);
        EXPECT_EQ(bytes(b.buf + c.used + 8, b.cur), value);
    }
}

// The 2^31 limit refuses growth only: an append that fits in the room left
// is made whatever the used count.
TEST(BuilderLimits, AppendThatFitsIsNeverRefusedForTheLimit) {
    constexpr uint32_t kSize = 0x7FFFFFFFu;
    auto *block = static_cast<uint8_t *>(std::calloc(1, kSize));
    ASSERT_NE(nullptr, block);
    uint8_t *p = block;
    put4bytes(&p, kSize);
    uint8_t *buf = block;
    uint8_t *cur = block + kSize - 100;  // used + 28 + 256 passes 2^31
    const uint8_t value[20] = {1, 2, 3};
    EXPECT_STATUS(KEZ_SUCCESS, put_tlv_data(&buf, &cur, 7, sizeof value, value));
    EXPECT_STATUS(KEZ_SUCCESS, put_tlv_uint32(&buf, &cur, 8, 9));
    EXPECT_EQ(buf, block);
    EXPECT_EQ(cur, block + kSize - 100 + 28 + 12);
    EXPECT_EQ(Bytes(cur - 12, cur), (Bytes{0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 9}));
    std::free(block);
}

// Requests beyond the signed 32-bit range: a length whose element does not
// fit in 32 bits, and any request that takes used + needed + 256 to 2^31.
// Refused before any block is taken, with nothing written. Just below the
// limit, the request goes on to the allocation (failed here through the seam).
TEST(BuilderLimits, RequestsReaching2To31AreRefused) {
    const struct {
        uint32_t length;
        kez_status_t status;
    } cases[] = {
        {0xFFFFFFFFu, KEZ_ERROR_INVALID_PARM},
        {0xFFFFFFF8u, KEZ_ERROR_INVALID_PARM},  // length + 8 is 2^32
        {0xFFFFFFF7u, KEZ_ERROR_INVALID_PARM},  // fits 32 bits, not 31
        {0x80000000u, KEZ_ERROR_INVALID_PARM},
        {0x7FFFFFFFu - 8, KEZ_ERROR_INVALID_PARM},
        {(1u << 31) - 4 - 8 - 256, KEZ_ERROR_INVALID_PARM},  // exactly 2^31
        {(1u << 31) - 4 - 8 - 256 - 1, KEZ_ERROR_NO_RESOURCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "length 0x" << std::hex << c.length);
        Builder b(64);
        uint8_t *const block = b.buf;
        static const uint8_t source[1] = {0};
        HeapSeam seam;
        seam.fail(1);
        EXPECT_STATUS(c.status, put_tlv_data(&b.buf, &b.cur, 1, c.length, source));
        EXPECT_EQ(b.buf, block);
        EXPECT_EQ(b.used(), 4u);
        EXPECT_EQ(b.elements(), Bytes{});
        EXPECT_EQ(kez::seam::alloc_calls(), c.status == KEZ_ERROR_NO_RESOURCES ? 1 : 0);
    }
}

// The same limit for number elements, with a cursor placed far into a
// buffer (the builder computes with it before touching the bytes).
TEST(BuilderLimits, NumberAppendAtTheLimit) {
    const uint32_t at_limit = (1u << 31) - 256 - 12;  // used + 12 + 256 = 2^31
    const struct {
        uint32_t used;
        kez_status_t status;
    } cases[] = {
        {at_limit, KEZ_ERROR_INVALID_PARM},
        {at_limit + 1, KEZ_ERROR_INVALID_PARM},
        {at_limit - 1, KEZ_ERROR_NO_RESOURCES},
    };
    for (const auto &c : cases) {
        Builder b(16, 4, 4);
        uint8_t *const block = b.buf;
        // Only compared with the buffer pointer: never read or written.
        auto *far = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(b.buf) + c.used);
        uint8_t *cursor = far;
        HeapSeam seam;
        seam.fail(1);
        EXPECT_STATUS(c.status, put_tlv_uint32(&b.buf, &cursor, 1, 2));
        EXPECT_EQ(b.buf, block);
        EXPECT_EQ(cursor, far);
    }
}

}  // namespace
