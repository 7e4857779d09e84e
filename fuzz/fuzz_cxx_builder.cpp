// kez::builder against the C builder: a random script of appends of every
// width, byte strings of any length (some taken from the builder's own
// elements) and growth that finds no memory, and new messages begun in the
// same block, run on both from the same start size; stretches of the appends
// go through a kez::builder::appender, which hands the message back to the
// builder when it ends. The C builder's block is
// given kez::builder's capacity after every append, so that both grow at the
// same appends, each by its own rule. After every append both gave the same
// status, used count and bytes, and kez::builder grew only where the C
// builder had to, to at least twice its capacity; the finished message reads
// back the same through kez::reader and through the C readers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <kez.hpp>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "host/host.h"
#include "seam.h"

namespace {

struct CBuilder {
    uint8_t *buf;
    uint8_t *cur;
    uint32_t used() const { return static_cast<uint32_t>(cur - buf); }
    uint32_t capacity() const { return static_cast<uint32_t>(kez::fuzz::be(buf, 4)); }
    // The block replaced by one of |size| bytes, as a caller may do it.
    void resize(uint32_t size) {
        const uint32_t n = used();
        auto *block = static_cast<uint8_t *>(std::calloc(1, size));
        CHECK(block != nullptr);
        std::memcpy(block, buf, n);
        kez_zeroize_buffer(buf, n);
        std::free(buf);
        buf = block;
        cur = block + n;
        uint8_t *header = block;
        put4bytes(&header, size);
    }
};

}  // namespace

KEZ_FUZZ_SET_UP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kez::fuzz::Input in(data, size);
    // Start: 0 is kez::builder's default (a 4-byte block), else presized.
    const uint32_t start = in.byte() < 64 ? 0 : 4 + (uint32_t{in.byte()} << 2 | (in.byte() & 3));
    const uint32_t c_start = start == 0 ? 4 : start;
    CBuilder c{static_cast<uint8_t *>(kez_linux_mem_alloc(c_start)), nullptr};
    c.cur = c.buf;
    put4bytes(&c.cur, c_start);
    kez::builder b;
    if (start != 0) {
        auto made = kez::builder::presized(start);
        CHECK(!made.error);
        b = std::move(made.value);
    }

    // The appender, while one is open, holds the message: every append and
    // every check goes through it then.
    std::optional<kez::builder::appender> appender;
    auto on = [&](auto &&f) { return appender ? f(*appender) : f(b); };

    std::vector<uint8_t> value;
    bool refused = false;  // a refused value may have left its head behind
    while (in.left() > 0 && c.used() < (1u << 18)) {
        const uint8_t op = in.byte();
        const bool no_memory = (op & 0x80) != 0;
        const uint32_t tag = in.u32();
        const uint64_t number = in.u64();
        const uint32_t capacity = on([](auto &t) { return t.capacity(); }),
                       c_capacity = c.capacity();
        kez_status_t c_status = KEZ_SUCCESS;
        kez::result<> r;
        auto run = [&](auto c_call, auto cxx_call) {
            kez::seam::fail_alloc(no_memory ? 1 : 0);
            c_status = c_call();
            kez::seam::fail_alloc(no_memory ? 1 : 0);
            r = cxx_call();
            kez::seam::fail_alloc(0);
        };
        switch (op & 7) {
        case 0:
            run([&] { return put_tlv_uint8(&c.buf, &c.cur, tag, static_cast<uint8_t>(number)); },
                [&] {
                    return on([&](auto &t) { return t.put(tag, static_cast<uint8_t>(number)); });
                });
            break;
        case 1:
            run([&] { return put_tlv_uint16(&c.buf, &c.cur, tag, static_cast<uint16_t>(number)); },
                [&] {
                    return on([&](auto &t) { return t.put(tag, static_cast<uint16_t>(number)); });
                });
            break;
        case 2:
            run([&] { return put_tlv_uint32(&c.buf, &c.cur, tag, static_cast<uint32_t>(number)); },
                [&] {
                    return on([&](auto &t) { return t.put(tag, static_cast<uint32_t>(number)); });
                });
            break;
        case 3:
            run([&] { return put_tlv_uint64(&c.buf, &c.cur, tag, number); },
                [&] { return on([&](auto &t) { return t.put(tag, number); }); });
            break;
        case 4:
        case 5: {
            const uint32_t length = (op & 1) ? in.byte() : (in.u32() & 0x3FFF);
            value.resize(length);
            const uint8_t *src = nullptr;
            const size_t got = in.take(length, &src);
            if (got != 0) std::memcpy(value.data(), src, got);
            for (size_t i = got; i < length; ++i) value[i] = static_cast<uint8_t>(i * 31 + tag);
            run([&] { return put_tlv_data(&c.buf, &c.cur, tag, length, value.data()); },
                [&] {
                    return on([&](auto &t) { return t.put(tag, std::span<const uint8_t>(value)); });
                });
            break;
        }
        case 6:
            if (op & 0x40) {
                // A new message in the same block. kez::builder keeps the
                // old bytes until it must wipe them, but every append sees
                // them as the C caller who wipes its elements does.
                kez_zeroize_buffer(c.buf + 4, c.used() - 4);
                c.cur = c.buf + 4;
                appender.reset();
                b.clear();
                refused = false;
                break;
            }
            if (op & 0x20) {
                // An appender opened over the message so far, or closed.
                if (appender)
                    appender.reset();
                else
                    appender.emplace(b);
                CHECK(appender ? b.data() == nullptr : true);
                break;
            }
            [[fallthrough]];
        default: {  // a value from the builder's own elements (and beyond, up to its room)
            const uint32_t span = c.capacity() - 4;
            if (span == 0 || on([](auto &t) { return t.data(); }) == nullptr) break;
            const uint32_t offset = static_cast<uint32_t>(number % span);
            const uint32_t length = static_cast<uint32_t>((number >> 32) % (span - offset + 1));
            run([&] { return put_tlv_data(&c.buf, &c.cur, tag, length, c.buf + 4 + offset); },
                [&] {
                    return on([&](auto &t) {
                        return t.put(tag, std::span(t.data() + 4 + offset, length));
                    });
                });
            break;
        }
        }
        CHECK(r.error == kez::to_error(c_status));
        refused |= c_status == KEZ_ERROR_INVALID_PARM;
        const bool same = on([&](auto &t) {
            if (t.data() == nullptr) return c.used() == 4;
            const bool c_grew = c.capacity() != c_capacity;
            const bool ok =
                t.used() == c.used() && std::memcmp(t.data() + 4, c.buf + 4, c.used() - 4) == 0 &&
                c_grew == (t.capacity() != capacity) &&
                (!c_grew || t.capacity() >= 2 * capacity || t.capacity() == 0x7FFFFFFFu);
            if (t.capacity() != c.capacity()) c.resize(t.capacity());
            return ok;
        });
        CHECK(same);
    }
    appender.reset();  // the message handed back to the builder
    CHECK(b.data() == nullptr
              ? c.used() == 4
              : b.used() == c.used() && std::memcmp(b.data() + 4, c.buf + 4, c.used() - 4) == 0);

    // Read back: the same elements through kez::reader and get_tl.
    kez::reader reader(refused ? std::span<const uint8_t>() : b.elements());
    uint8_t *cursor = c.buf + 4;
    for (kez::element e : reader) {
        uint32_t tag = 0, length = 0;
        CHECK(get_tl(&cursor, &tag, &length) == KEZ_SUCCESS);
        CHECK(tag == e.tag() && length == e.length());
        CHECK(length == 0 || std::memcmp(cursor, e.value().data(), length) == 0);
        cursor += length;
    }
    CHECK(!reader.error() && (refused || cursor == c.cur));
    uint32_t used = c.used();
    kez_free_z(&c.buf, &used);
    return 0;
}
