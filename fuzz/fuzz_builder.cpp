// The TLV builder driven by a random script of appends of every kind, with
// random sizes, sources inside the buffer's own block, a start buffer of any
// size, and growth that finds no memory. A model of the bytes the elements
// must make is kept beside it; after every append the buffer pointer,
// cursor, capacity header and contents are checked against it, and the
// finished message is read back with the readers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "host/host.h"
#include "kez.h"
#include "seam.h"

namespace {

constexpr size_t kMaxMessage = 1u << 20;

void put_be(std::vector<uint8_t> &out, uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Builder {
    uint8_t *buf;
    uint8_t *cur;
    std::vector<uint8_t> model;  // the elements, capacity header excluded
    struct Head {
        size_t offset;  // into the model
        uint32_t tag, length;
    };
    std::vector<Head> heads;

    // Adds an element's head to the model; its value follows in the model.
    void head(uint32_t tag, uint32_t length) {
        heads.push_back({model.size(), tag, length});
        put_be(model, tag, 4);
        put_be(model, length, 4);
    }

    uint32_t used() const { return static_cast<uint32_t>(cur - buf); }
    uint32_t capacity() const { return static_cast<uint32_t>(kez::fuzz::be(buf, 4)); }

    void check() const {
        CHECK(used() == 4 + model.size());
        CHECK(used() <= capacity());
        CHECK(model.empty() || std::memcmp(buf + 4, model.data(), model.size()) == 0);
    }
};

// One append of |needed| bytes: runs |append| with the next allocation
// failing when |no_memory|, and checks growth, or its refusal, against the
// builder's state before the call. Returns the status.
template <typename F>
kez_status_t append(Builder &b, uint32_t needed, bool no_memory, F &&call) {
    const uint8_t *old_buf = b.buf;
    const uint32_t old_used = b.used();
    const uint32_t old_cap = b.capacity();
    const bool grows = old_cap - old_used < needed;
    if (no_memory) kez::seam::fail_alloc(1);
    kez_status_t st = call();
    kez::seam::fail_alloc(0);
    if (grows && no_memory) {
        CHECK(st == KEZ_ERROR_NO_RESOURCES);
        CHECK(b.buf == old_buf && b.used() == old_used && b.capacity() == old_cap);
        return st;
    }
    if (grows) {
        CHECK(b.capacity() == (old_used + needed + 256) / 256 * 256);
    } else {
        CHECK(b.buf == old_buf && b.capacity() == old_cap);
    }
    return st;
}

}  // namespace

KEZ_FUZZ_SET_UP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kez::fuzz::Input in(data, size);

    // The caller's start buffer: a zero-filled heap block of 4 to 1027 bytes
    // whose header holds its size, or less (growth then comes sooner).
    const uint32_t block = 4 + (uint32_t{in.byte()} << 2 | (in.byte() & 3));
    const uint8_t shrink = in.byte();
    const uint32_t declared = shrink < 128 ? block : 4 + (block - 4) * (shrink - 128) / 128;
    Builder b{static_cast<uint8_t *>(std::calloc(1, block)), nullptr, {}, {}};
    b.cur = b.buf;
    put4bytes(&b.cur, declared);
    b.check();

    std::vector<uint8_t> value;
    while (in.left() > 0 && b.used() < kMaxMessage) {
        const uint8_t op = in.byte();
        const bool no_memory = (op & 0x80) != 0;
        const uint32_t tag = in.u32();
        kez_status_t st;
        switch (op & 7) {
        case 0: {
            uint8_t v = in.byte();
            st = append(b, 9, no_memory, [&] { return put_tlv_uint8(&b.buf, &b.cur, tag, v); });
            if (st == KEZ_SUCCESS) {
                b.head(tag, 1);
                b.model.push_back(v);
            }
            break;
        }
        case 1: {
            uint16_t v = static_cast<uint16_t>(in.u32());
            st = append(b, 10, no_memory, [&] { return put_tlv_uint16(&b.buf, &b.cur, tag, v); });
            if (st == KEZ_SUCCESS) {
                b.head(tag, 2);
                put_be(b.model, v, 2);
            }
            break;
        }
        case 2: {
            uint32_t v = in.u32();
            st = append(b, 12, no_memory, [&] { return put_tlv_uint32(&b.buf, &b.cur, tag, v); });
            if (st == KEZ_SUCCESS) {
                b.head(tag, 4);
                put_be(b.model, v, 4);
            }
            break;
        }
        case 3: {
            uint64_t v = in.u64();
            st = append(b, 16, no_memory, [&] { return put_tlv_uint64(&b.buf, &b.cur, tag, v); });
            if (st == KEZ_SUCCESS) {
                b.head(tag, 8);
                put_be(b.model, v, 8);
            }
            break;
        }
        case 4:
        case 5: {  // a byte string from the caller's memory: taken from the input, or a pattern
            const uint32_t length = (op & 1) ? in.byte() : (in.u32() & 0xFFFF);
            value.resize(length);
            const uint8_t *src = nullptr;
            size_t got = in.take(length, &src);
            if (got != 0) std::memcpy(value.data(), src, got);
            for (size_t i = got; i < length; ++i) value[i] = static_cast<uint8_t>(i * 31 + tag);
            const uint8_t *source = length == 0 && (tag & 1) ? nullptr : value.data();
            st = append(b, length + 8, no_memory,
                        [&] { return put_tlv_data(&b.buf, &b.cur, tag, length, source); });
            if (st == KEZ_SUCCESS) {
                b.head(tag, length);
                b.model.insert(b.model.end(), value.begin(), value.end());
            }
            break;
        }
        case 6: {  // a null source with a length: refused before anything is written or taken
            const uint32_t length = 1 + in.byte();
            const uint8_t *old_buf = b.buf;
            const uint32_t old_used = b.used();
            if (no_memory) kez::seam::fail_alloc(1);
            st = put_tlv_data(&b.buf, &b.cur, tag, length, nullptr);
            kez::seam::fail_alloc(0);
            CHECK(st == KEZ_ERROR_INVALID_PARM);
            CHECK(b.buf == old_buf && b.used() == old_used);
            break;
        }
        default: {  // a source inside the builder's own block, where there is room for the element
            const uint32_t room = b.capacity() - b.used();
            if (room < 8) {
                st = KEZ_SUCCESS;
                break;
            }
            const uint32_t length = in.u32() % (room - 8 + 1);
            // Offsets from the first element byte to the end of the element
            // this call writes; the value's place itself is allowed.
            const uint32_t span = b.used() - 4 + 8 + length;
            const uint32_t offset = 4 + in.u32() % span;
            uint8_t *source = b.buf + offset;
            uint8_t *const v = b.cur + 8;
            const bool overlaps =
                (source < v && v < source + length + 8) || (v < source && source < v + length);
            std::vector<uint8_t> expect;
            if (!overlaps && length != 0)
                expect.assign(source, source + length);  // before the call writes anything
            st = append(b, length + 8, no_memory,
                        [&] { return put_tlv_data(&b.buf, &b.cur, tag, length, source); });
            CHECK(st != KEZ_ERROR_NO_RESOURCES);  // there was room: no growth
            if (length != 0 && overlaps) {
                CHECK(st == KEZ_ERROR_INVALID_PARM);  // refused with nothing written
            } else {
                CHECK(st == KEZ_SUCCESS);
                b.head(tag, length);
                if (length != 0) b.model.insert(b.model.end(), expect.begin(), expect.end());
            }
            break;
        }
        }
        CHECK(st == KEZ_SUCCESS || st == KEZ_ERROR_NO_RESOURCES || st == KEZ_ERROR_INVALID_PARM);
        b.check();
    }

    // Read the message back: every element where the model put it, the
    // number elements through the typed readers.
    for (const auto &h : b.heads) {
        uint8_t *cursor = b.buf + 4 + h.offset;
        uint32_t tag = 0, length = 0;
        CHECK(get_tl(&cursor, &tag, &length) == KEZ_SUCCESS);
        CHECK(tag == h.tag && length == h.length);
        if (length == 4) {
            cursor -= 8;
            uint32_t v = 0;
            CHECK(get_tlv_uint32(&cursor, &tag, &v) == KEZ_SUCCESS);
            const uint8_t *p = b.model.data() + h.offset + 8;
            CHECK(v == kez::fuzz::be(p, 4));
        }
    }

    uint32_t cap = b.capacity();
    CHECK(kez_free_z(&b.buf, &cap) == KEZ_SUCCESS);
    CHECK(b.buf == nullptr && cap == 0);
    return 0;
}
