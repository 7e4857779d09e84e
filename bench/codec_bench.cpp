// Building and reading a TLV message through the shared library, each beside
// a hand-written codec of the same bytes, and the growth of a builder buffer
// from a 4-byte header against a presized one.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bench_util.h"
#include "kez.h"
#include "kez.hpp"

namespace {

using kez::bench::fail;
using kez::bench::load_be32;
using kez::bench::store_be32;

// The measured message: 8 groups of four 32-bit number elements and one
// 64-byte value, 964 bytes with the builder's capacity header.
constexpr int kGroups = 8;
constexpr int kNumbersPerGroup = 4;
constexpr uint32_t kValueLen = 64;
constexpr size_t kMessageLen = kGroups * (kNumbersPerGroup * 12 + 8 + kValueLen);
constexpr uint32_t kBuilderSize = 1024;

struct Message {
    uint32_t number_tag[kGroups][kNumbersPerGroup];
    uint32_t number[kGroups][kNumbersPerGroup];
    uint32_t value_tag[kGroups];
    uint8_t value[kGroups][kValueLen];
};

const Message &message() {
    static const Message m = [] {
        Message out{};
        uint32_t x = 0x9E3779B9u;
        for (int g = 0; g < kGroups; ++g) {
            for (int k = 0; k < kNumbersPerGroup; ++k) {
                out.number_tag[g][k] = 0x100u + static_cast<uint32_t>(g * kNumbersPerGroup + k);
                x = x * 1664525u + 1013904223u;
                out.number[g][k] = x;
            }
            out.value_tag[g] = 0x200u + static_cast<uint32_t>(g);
            for (uint32_t i = 0; i < kValueLen; ++i) {
                x = x * 1664525u + 1013904223u;
                out.value[g][i] = static_cast<uint8_t>(x >> 24);
            }
        }
        return out;
    }();
    return m;
}

// ---- Build ---------------------------------------------------------------

// The library side: the caller's append calls into a presized builder buffer.
bool library_build(uint8_t **buffer, uint8_t **cursor, const Message &m) {
    *cursor = *buffer + 4;
    bool ok = true;
    for (int g = 0; g < kGroups; ++g) {
        for (int k = 0; k < kNumbersPerGroup; ++k)
            ok &= put_tlv_uint32(buffer, cursor, m.number_tag[g][k], m.number[g][k]) == KEZ_SUCCESS;
        ok &= put_tlv_data(buffer, cursor, m.value_tag[g], kValueLen, m.value[g]) == KEZ_SUCCESS;
    }
    return ok;
}

// The baseline: byte swaps and memcpy into a plain buffer.
__attribute__((noinline)) size_t hand_encode(uint8_t *out, const Message &m) {
    uint8_t *p = out;
    for (int g = 0; g < kGroups; ++g) {
        for (int k = 0; k < kNumbersPerGroup; ++k) {
            p = store_be32(p, m.number_tag[g][k]);
            p = store_be32(p, 4);
            p = store_be32(p, m.number[g][k]);
        }
        p = store_be32(p, m.value_tag[g]);
        p = store_be32(p, kValueLen);
        std::memcpy(p, m.value[g], kValueLen);
        p += kValueLen;
    }
    return static_cast<size_t>(p - out);
}

struct Builder {
    uint8_t *buffer = nullptr;
    uint8_t *cursor = nullptr;
    Builder() {
        buffer = static_cast<uint8_t *>(std::calloc(1, kBuilderSize));
        uint8_t *p = buffer;
        put4bytes(&p, kBuilderSize);
        cursor = buffer + 4;
    }
    ~Builder() {
        uint32_t n = kBuilderSize;
        kez_free_z(&buffer, &n);
    }
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;
};

// Both sides must produce the same bytes, and the library's buffer must not
// have moved or grown.
bool same_bytes(benchmark::State &state, const Builder &b, const uint8_t *reference,
                size_t reference_len, const uint8_t *original) {
    size_t used = static_cast<size_t>(b.cursor - b.buffer);
    if (b.buffer != original) {
        fail(state, "the presized builder buffer was replaced");
        return false;
    }
    if (used != reference_len + 4 || std::memcmp(b.buffer + 4, reference, reference_len) != 0) {
        fail(state, "library and hand-written encoder disagree on the message bytes");
        return false;
    }
    return true;
}

void build_library(benchmark::State &state) {
    const Message &m = message();
    Builder b;
    uint8_t *const original = b.buffer;
    std::array<uint8_t, kMessageLen + 64> reference{};
    size_t reference_len = hand_encode(reference.data(), m);
    for (auto _ : state) {
        bool ok = library_build(&b.buffer, &b.cursor, m);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
        if (!ok) {
            fail(state, "an append failed");
            return;
        }
    }
    same_bytes(state, b, reference.data(), reference_len, original);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageLen));
}

void build_baseline(benchmark::State &state) {
    const Message &m = message();
    std::array<uint8_t, kMessageLen + 64> out{};
    size_t n = 0;
    for (auto _ : state) {
        n = hand_encode(out.data(), m);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    Builder b;
    uint8_t *const original = b.buffer;
    if (!library_build(&b.buffer, &b.cursor, m)) {
        fail(state, "an append failed");
        return;
    }
    same_bytes(state, b, out.data(), n, original);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageLen));
}

// The C++ layer's builder: the same appends into a presized kez::builder,
// through an appender, out of line as the hand-written encoder is.
__attribute__((noinline)) bool cxx_build(kez::builder &b, const Message &m) {
    b.clear();
    kez::builder::appender a(b);
    bool ok = true;
    for (int g = 0; g < kGroups; ++g) {
        for (int k = 0; k < kNumbersPerGroup; ++k)
            ok &= !a.put(m.number_tag[g][k], m.number[g][k]).error;
        ok &= !a.put(m.value_tag[g], std::span<const uint8_t>(m.value[g], kValueLen)).error;
    }
    return ok;
}

// The same appends made on the builder itself, which the function has by
// reference: each append stores the cursor back.
__attribute__((noinline)) bool cxx_build_put(kez::builder &b, const Message &m) {
    b.clear();
    bool ok = true;
    for (int g = 0; g < kGroups; ++g) {
        for (int k = 0; k < kNumbersPerGroup; ++k)
            ok &= !b.put(m.number_tag[g][k], m.number[g][k]).error;
        ok &= !b.put(m.value_tag[g], std::span<const uint8_t>(m.value[g], kValueLen)).error;
    }
    return ok;
}

template <bool (*Build)(kez::builder &, const Message &)>
void build_cxx_with(benchmark::State &state) {
    const Message &m = message();
    auto presized = kez::builder::presized(kBuilderSize);
    kez::builder &b = presized.value;
    const uint8_t *const original = b.data();
    std::array<uint8_t, kMessageLen + 64> reference{};
    const size_t reference_len = hand_encode(reference.data(), m);
    for (auto _ : state) {
        bool ok = Build(b, m);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
        if (!ok) {
            fail(state, "an append failed");
            return;
        }
    }
    if (presized.error || b.data() != original || b.elements().size() != reference_len ||
        std::memcmp(b.elements().data(), reference.data(), reference_len) != 0)
        fail(state, "kez::builder and the hand-written encoder disagree on the message bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageLen));
}

void build_cxx(benchmark::State &state) { build_cxx_with<cxx_build>(state); }
void build_cxx_put(benchmark::State &state) { build_cxx_with<cxx_build_put>(state); }

// ---- Read ----------------------------------------------------------------

struct Decoded {
    uint32_t number_tag[kGroups][kNumbersPerGroup];
    uint32_t number[kGroups][kNumbersPerGroup];
    uint32_t value_tag[kGroups];
    uint32_t value_len[kGroups];
};

// The library side: typed readers for the numbers, get_tl and
// kez_parse_tlv_data for the values, with the bounds checks that a caller
// makes before each head and value. The copies are the caller's and are
// released with kez_free_z by the caller.
bool library_read(const uint8_t *msg, size_t len, Decoded &d, uint8_t *(&copy)[kGroups]) {
    uint8_t *cursor = const_cast<uint8_t *>(msg);
    const uint8_t *end = msg + len;
    for (int g = 0; g < kGroups; ++g) {
        for (int k = 0; k < kNumbersPerGroup; ++k) {
            if (end - cursor < 12) return false;
            if (get_tlv_uint32(&cursor, &d.number_tag[g][k], &d.number[g][k]) != KEZ_SUCCESS)
                return false;
        }
        uint32_t length = 0;
        if (end - cursor < 8) return false;
        if (get_tl(&cursor, &d.value_tag[g], &length) != KEZ_SUCCESS) return false;
        if (static_cast<size_t>(end - cursor) < length) return false;
        if (kez_parse_tlv_data(length, cursor, &copy[g], &d.value_len[g]) != KEZ_SUCCESS)
            return false;
        cursor += length;
    }
    return cursor == end;
}

// The baseline: a hand-written decoder with the same checks, copying each
// value into a caller-owned fixed buffer.
__attribute__((noinline)) bool hand_decode(const uint8_t *msg, size_t len, Decoded &d,
                                           uint8_t (&copy)[kGroups][kValueLen]) {
    const uint8_t *p = msg;
    const uint8_t *end = msg + len;
    for (int g = 0; g < kGroups; ++g) {
        for (int k = 0; k < kNumbersPerGroup; ++k) {
            if (end - p < 12) return false;
            d.number_tag[g][k] = load_be32(p);
            if (load_be32(p + 4) != 4) return false;
            d.number[g][k] = load_be32(p + 8);
            p += 12;
        }
        if (end - p < 8) return false;
        d.value_tag[g] = load_be32(p);
        uint32_t length = load_be32(p + 4);
        p += 8;
        if (length > kValueLen || static_cast<size_t>(end - p) < length) return false;
        std::memcpy(copy[g], p, length);
        d.value_len[g] = length;
        p += length;
    }
    return p == end;
}

bool decoded_right(const Decoded &d, const Message &m) {
    for (int g = 0; g < kGroups; ++g) {
        for (int k = 0; k < kNumbersPerGroup; ++k)
            if (d.number_tag[g][k] != m.number_tag[g][k] || d.number[g][k] != m.number[g][k])
                return false;
        if (d.value_tag[g] != m.value_tag[g] || d.value_len[g] != kValueLen) return false;
    }
    return true;
}

const std::vector<uint8_t> &wire_message() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out(kMessageLen + 64);
        out.resize(hand_encode(out.data(), message()));
        return out;
    }();
    return bytes;
}

void read_library(benchmark::State &state) {
    const std::vector<uint8_t> &msg = wire_message();
    const Message &m = message();
    Decoded d{};
    uint8_t *copy[kGroups] = {};
    bool ok = true;
    for (auto _ : state) {
        ok = library_read(msg.data(), msg.size(), d, copy);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(copy);
        for (int g = 0; g < kGroups; ++g) kez_free_z(&copy[g], &d.value_len[g]);
        if (!ok) break;
    }
    if (!ok) {
        fail(state, "a reader failed on a well-formed message");
        return;
    }
    // One more read, checked against the message and the hand decoder.
    Decoded h{};
    uint8_t hand_copy[kGroups][kValueLen];
    if (!library_read(msg.data(), msg.size(), d, copy) || !decoded_right(d, m) ||
        !hand_decode(msg.data(), msg.size(), h, hand_copy) || !decoded_right(h, m)) {
        fail(state, "library and hand-written decoder disagree on the message");
    } else {
        for (int g = 0; g < kGroups; ++g)
            if (copy[g] == nullptr || std::memcmp(copy[g], hand_copy[g], kValueLen) != 0)
                fail(state, "library and hand-written decoder disagree on a value");
    }
    for (int g = 0; g < kGroups; ++g) kez_free_z(&copy[g], &d.value_len[g]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void read_baseline(benchmark::State &state) {
    const std::vector<uint8_t> &msg = wire_message();
    Decoded d{};
    uint8_t copy[kGroups][kValueLen];
    bool ok = true;
    for (auto _ : state) {
        ok = hand_decode(msg.data(), msg.size(), d, copy);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
        if (!ok) break;
    }
    if (!ok || !decoded_right(d, message()))
        fail(state, "the hand-written decoder failed on the message");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

// The C++ layer's reader, in the message's known order as the hand decoder
// reads it: the numbers with next<uint32_t>() (bounds and width), the values
// with next() (bounds), copied into fixed buffers as the hand decoder copies
// them.
__attribute__((noinline)) bool cxx_decode(const std::vector<uint8_t> &msg, Decoded &d,
                                          uint8_t (&copy)[kGroups][kValueLen]) {
    kez::reader r(msg);
    for (int g = 0; g < kGroups; ++g) {
        for (int k = 0; k < kNumbersPerGroup; ++k) {
            auto n = r.next<uint32_t>();
            if (n.error) return false;
            d.number_tag[g][k] = n->tag;
            d.number[g][k] = n->value;
        }
        auto e = r.next();
        if (e.error || e->length() > kValueLen) return false;
        d.value_tag[g] = e->tag();
        std::memcpy(copy[g], e->value().data(), e->length());
        d.value_len[g] = e->length();
    }
    return r.done() && !r.error();
}

// The same read as a walk over the elements with the iterator, the numbers
// through element::as<uint32_t>(): each element's place follows from the
// length read before it.
__attribute__((noinline)) bool cxx_decode_iterating(const std::vector<uint8_t> &msg, Decoded &d,
                                                    uint8_t (&copy)[kGroups][kValueLen]) {
    kez::reader r(msg);
    int at = 0;
    for (const kez::element &e : r) {
        const int g = at / (kNumbersPerGroup + 1), k = at % (kNumbersPerGroup + 1);
        if (g >= kGroups) return false;
        if (k < kNumbersPerGroup) {
            auto n = e.as<uint32_t>();
            if (n.error) return false;
            d.number_tag[g][k] = e.tag();
            d.number[g][k] = n.value;
        } else {
            if (e.length() > kValueLen) return false;
            d.value_tag[g] = e.tag();
            std::memcpy(copy[g], e.value().data(), e.length());
            d.value_len[g] = e.length();
        }
        ++at;
    }
    return !r.error() && at == kGroups * (kNumbersPerGroup + 1);
}

template <bool (*decode)(const std::vector<uint8_t> &, Decoded &, uint8_t (&)[kGroups][kValueLen])>
void read_cxx_with(benchmark::State &state) {
    const std::vector<uint8_t> &msg = wire_message();
    Decoded d{};
    uint8_t copy[kGroups][kValueLen];
    bool ok = true;
    for (auto _ : state) {
        ok = decode(msg, d, copy);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
        if (!ok) break;
    }
    if (!ok || !decoded_right(d, message()))
        fail(state, "kez::reader failed on the message or read it wrong");
    for (int g = 0; g < kGroups && ok; ++g)
        if (std::memcmp(copy[g], message().value[g], kValueLen) != 0)
            fail(state, "kez::reader and the message disagree on a value");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void read_cxx(benchmark::State &state) { read_cxx_with<cxx_decode>(state); }
void read_cxx_iterate(benchmark::State &state) { read_cxx_with<cxx_decode_iterating>(state); }

// What the readers' contract adds to a decoder: a zero-filled heap block per
// value copy, wiped and freed by the caller's zeroizing release.
void read_copy_allocation(benchmark::State &state) {
    for (auto _ : state) {
        for (int g = 0; g < kGroups; ++g) {
            void *block = std::calloc(1, kValueLen);
            benchmark::DoNotOptimize(block);
            explicit_bzero(block, kValueLen);
            std::free(block);
        }
    }
}

// ---- The interface's own cost ----------------------------------------------

// What crossing the library's interface costs by itself: the same number of
// calls as the library side makes (40 to build, 56 to read and release),
// each to an exported function that does next to nothing. No library side
// can be cheaper than this; it is reported beside the build and read rows.
template <int kCalls>
void call_floor(benchmark::State &state) {
    uint32_t x = 1;
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; i < kCalls; ++i) ok &= be_to_le_uint32(x + static_cast<uint32_t>(i)) != 0;
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
}
void build_call_floor(benchmark::State &state) { call_floor<40>(state); }
void read_call_floor(benchmark::State &state) { call_floor<56>(state); }

// The same calls with the round trip that every append and read makes
// through the caller's cursor: each call loads the cursor that the one
// before it stored, moves it and stores it back (the exported field
// primitives put4bytes and get4bytes, which do only that and one 4-byte
// move). 40 for the build; for the read, the 40 heads through the cursor
// and the 16 calls (copies and their release) that take no cursor.
template <int kCursorCalls, int kOtherCalls, bool kWrite>
void cursor_floor(benchmark::State &state) {
    alignas(64) uint8_t block[kCursorCalls * 4];
    std::memset(block, 0, sizeof block);
    uint32_t x = 1;
    for (auto _ : state) {
        uint8_t *cursor = block;
        bool ok = true;
        for (int i = 0; i < kCursorCalls; ++i) {
            if constexpr (kWrite)
                put4bytes(&cursor, x + static_cast<uint32_t>(i));
            else
                ok &= get4bytes(&cursor) != 0xFFFFFFFFu;
        }
        for (int i = 0; i < kOtherCalls; ++i)
            ok &= be_to_le_uint32(x + static_cast<uint32_t>(i)) != 0;
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(cursor);
        benchmark::ClobberMemory();
    }
}
void build_cursor_floor(benchmark::State &state) { cursor_floor<40, 0, true>(state); }
void read_cursor_floor(benchmark::State &state) { cursor_floor<40, 16, false>(state); }

// ---- Growth --------------------------------------------------------------

constexpr uint32_t kElementValue = 4096;

const uint8_t *element_value() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(kElementValue);
        for (uint32_t i = 0; i < kElementValue; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
        return v;
    }();
    return bytes.data();
}

// Builds a message of |total| value bytes in 4 KiB elements into a builder
// buffer of |initial| bytes; returns the buffer (the caller releases it).
uint8_t *grow(uint32_t initial, uint32_t total, uint8_t **cursor, bool &ok) {
    uint8_t *buffer = static_cast<uint8_t *>(std::calloc(1, initial));
    uint8_t *p = buffer;
    put4bytes(&p, initial);
    *cursor = buffer + 4;
    ok = true;
    const uint8_t *value = element_value();
    for (uint32_t done = 0; done < total; done += kElementValue)
        ok &= put_tlv_data(&buffer, cursor, 0x300u + done / kElementValue, kElementValue, value) ==
              KEZ_SUCCESS;
    return buffer;
}

uint32_t presized_size(uint32_t total) { return 4 + total / kElementValue * (8 + kElementValue); }

void growth(benchmark::State &state, bool presized) {
    const uint32_t total = static_cast<uint32_t>(state.range(0));
    const uint32_t initial = presized ? presized_size(total) : 4;
    // Both ways must give the same message.
    {
        uint8_t *ca = nullptr, *cb = nullptr;
        bool oka = false, okb = false;
        uint8_t *a = grow(4, total, &ca, oka);
        uint8_t *b = grow(presized_size(total), total, &cb, okb);
        size_t ua = static_cast<size_t>(ca - a), ub = static_cast<size_t>(cb - b);
        if (!oka || !okb || ua != ub || std::memcmp(a + 4, b + 4, ua - 4) != 0)
            fail(state, "grown and presized buffers disagree on the message bytes");
        uint32_t na = static_cast<uint32_t>(ua), nb = static_cast<uint32_t>(ub);
        kez_free_z(&a, &na);
        kez_free_z(&b, &nb);
        if (kez::bench::failed()) return;
    }
    for (auto _ : state) {
        uint8_t *cursor = nullptr;
        bool ok = false;
        uint8_t *buffer = grow(initial, total, &cursor, ok);
        benchmark::DoNotOptimize(buffer);
        uint32_t used = static_cast<uint32_t>(cursor - buffer);
        kez_free_z(&buffer, &used);
        if (!ok) {
            fail(state, "an append failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void growth_from_header(benchmark::State &state) { growth(state, false); }
void growth_presized(benchmark::State &state) { growth(state, true); }

// ---- Growth to 1 MiB by element size -------------------------------------

// A message of at least 1 MiB built from nothing in elements of |size| bytes
// (12: 4-byte numbers; otherwise byte strings of size - 8 bytes), three ways:
// kez::builder, the C builder from a 4-byte header, and by hand with a
// buffer that doubles (zero-filled blocks, the old one wiped and freed, as
// the builder's are). All three give the same elements.
constexpr uint32_t kGrowthTarget = 1u << 20;

const uint8_t *growth_value() {
    static const std::vector<uint8_t> v = [] {
        std::vector<uint8_t> out(4096);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 5 + 1);
        return out;
    }();
    return v.data();
}

// The hand-written doubling buffer: bytes [0, used) of a block of |capacity|.
struct Doubling {
    uint8_t *block = nullptr;
    size_t used = 4, capacity = 0;
    uint8_t *room(size_t n) {
        if (block == nullptr || capacity - used < n) {
            size_t grown = std::max<size_t>({256, 2 * capacity, used + n});
            auto *b = static_cast<uint8_t *>(std::calloc(1, grown));
            if (b == nullptr) return nullptr;
            if (block != nullptr) {
                std::memcpy(b, block, used);
                explicit_bzero(block, used);
                std::free(block);
            }
            block = b;
            capacity = grown;
        }
        uint8_t *at = block + used;
        used += n;
        return at;
    }
    ~Doubling() {
        if (block != nullptr) explicit_bzero(block, used);
        std::free(block);
    }
};

volatile uint8_t grown_last_byte = 0;

__attribute__((noinline)) bool grow_doubling(uint32_t size, std::vector<uint8_t> *out) {
    Doubling d;
    const uint8_t *value = growth_value();
    for (uint32_t tag = 0; d.used < kGrowthTarget; ++tag) {
        uint8_t *at = d.room(size);
        if (at == nullptr) return false;
        store_be32(at, tag);
        store_be32(at + 4, size - 8);
        if (size == 12)
            store_be32(at + 8, tag);
        else
            std::memcpy(at + 8, value, size - 8);
    }
    grown_last_byte = d.block[d.used - 1];  // the message is made, not left out
    if (out != nullptr) out->assign(d.block + 4, d.block + d.used);
    return true;
}

__attribute__((noinline)) bool grow_cxx(uint32_t size, std::vector<uint8_t> *out) {
    kez::builder b;
    const std::span<const uint8_t> value(growth_value(), size - 8);
    for (uint32_t tag = 0; b.used() < kGrowthTarget; ++tag)
        if ((size == 12 ? b.put(tag, tag) : b.put(tag, value)).error) return false;
    benchmark::DoNotOptimize(b.data());
    if (out != nullptr) out->assign(b.elements().begin(), b.elements().end());
    return true;
}

__attribute__((noinline)) bool grow_c(uint32_t size, std::vector<uint8_t> *out) {
    auto *buffer = static_cast<uint8_t *>(std::calloc(1, 4));
    uint8_t *cursor = buffer;
    put4bytes(&cursor, 4);
    bool ok = true;
    for (uint32_t tag = 0; ok && cursor - buffer < kGrowthTarget; ++tag)
        ok = (size == 12
                  ? put_tlv_uint32(&buffer, &cursor, tag, tag)
                  : put_tlv_data(&buffer, &cursor, tag, size - 8, growth_value())) == KEZ_SUCCESS;
    benchmark::DoNotOptimize(buffer);
    if (out != nullptr) out->assign(buffer + 4, cursor);
    uint32_t used = static_cast<uint32_t>(cursor - buffer);
    kez_free_z(&buffer, &used);
    return ok;
}

template <bool (*Grow)(uint32_t, std::vector<uint8_t> *)>
void growth_by_element(benchmark::State &state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> mine, theirs;
    if (!Grow(size, &mine) || !grow_doubling(size, &theirs) || mine != theirs) {
        fail(state, "the grown message differs from the doubling buffer's");
        return;
    }
    for (auto _ : state)
        if (!Grow(size, nullptr)) {
            fail(state, "an append failed");
            return;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGrowthTarget));
}

void growth_cxx(benchmark::State &state) { growth_by_element<grow_cxx>(state); }
void growth_c(benchmark::State &state) { growth_by_element<grow_c>(state); }
void growth_doubling(benchmark::State &state) { growth_by_element<grow_doubling>(state); }

}  // namespace

BENCHMARK(build_library);
BENCHMARK(build_baseline);
BENCHMARK(read_library);
BENCHMARK(read_baseline);
BENCHMARK(read_copy_allocation);
BENCHMARK(build_cxx);
BENCHMARK(build_cxx_put);
BENCHMARK(read_cxx);
BENCHMARK(read_cxx_iterate);
BENCHMARK(build_call_floor);
BENCHMARK(read_call_floor);
BENCHMARK(build_cursor_floor);
BENCHMARK(read_cursor_floor);
BENCHMARK(growth_from_header)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(growth_presized)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(growth_cxx)->Arg(12)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(growth_doubling)->Arg(12)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(growth_c)->Arg(12)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return kez::bench::run_main(argc, argv); }
