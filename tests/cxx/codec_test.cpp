// The C++ layer's codec against the C interface: statuses as error codes,
// kez::builder's bytes, capacities and refusals beside the C builder's, and
// kez::reader beside the C readers, on well-formed and malformed messages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <kez.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../tlv/codec_test_util.h"
#include "kez_test.h"

using codec_test::Bytes;
using kez::test::HeapSeam;

namespace {

// ---- Statuses ----------------------------------------------------------------

TEST(CxxStatus, ErrorCodesCarryTheStatusAndItsName) {
    for (kez_status_t code : {0x000u, 0x001u}) {
        std::error_code e = kez::to_error(code);
        EXPECT_FALSE(e) << code;
        EXPECT_EQ(&e.category(), &kez::category());
    }
    for (kez_status_t code : {0x103u, 0x600u, 0x80Fu, 0x954u, 0xFFFFFFFFu}) {
        std::error_code e = kez::to_error(code);
        EXPECT_TRUE(e) << code;
        EXPECT_EQ(static_cast<uint32_t>(e.value()), code);
        EXPECT_EQ(e.message(), kez_status_string(code));
    }
    EXPECT_STREQ(kez::category().name(), "kez");
    const std::error_code timeout = kez::status{KEZ_ERROR_IPC_TIMEOUT};
    EXPECT_EQ(timeout, kez::to_error(KEZ_ERROR_IPC_TIMEOUT));
    EXPECT_NE(timeout, kez::status{KEZ_ERROR_IPC_CLOSED});
    EXPECT_NE(timeout, std::error_code(KEZ_ERROR_IPC_TIMEOUT, std::generic_category()));
}

TEST(CxxStatus, EnumeratorsAreTheCodesOfKez_h) {
    struct Named {
        kez::status status;
        kez_status_t code;
    };
    for (const Named n :
         {Named{kez::status::success_in_process, KEZ_SUCCESS_IN_PROCESS},
          Named{kez::status::success, KEZ_SUCCESS},
          Named{kez::status::invalid_parm, KEZ_ERROR_INVALID_PARM},
          Named{kez::status::ipc_timeout, KEZ_ERROR_IPC_TIMEOUT},
          Named{kez::status::ipc_closed, KEZ_ERROR_IPC_CLOSED},
          Named{kez::status::device_sesion_init_failure, KEZ_ERROR_DEVICE_SESION_INIT_FAILURE},
          Named{kez::status::device_oid_not_found, KEZ_ERROR_DEVICE_OID_NOT_FOUND}}) {
        EXPECT_EQ(static_cast<kez_status_t>(n.status), n.code);
        EXPECT_EQ(std::error_code(n.status), kez::to_error(n.code));
    }
}

// The time-out and the closed connection compare equal to the portable
// conditions of the same meaning, and to a system error of that meaning;
// other codes to none of them.
TEST(CxxStatus, TimeOutAndClosedAreThePortableConditions) {
    const std::error_code timeout = kez::status::ipc_timeout, closed = kez::status::ipc_closed;
    EXPECT_EQ(timeout, std::errc::timed_out);
    EXPECT_EQ(closed, std::errc::connection_reset);
    EXPECT_EQ(timeout.default_error_condition(),
              std::error_condition(ETIMEDOUT, std::generic_category()));
    EXPECT_NE(timeout, std::errc::connection_reset);
    EXPECT_NE(closed, std::errc::timed_out);
    for (kez::status other :
         {kez::status::device_timeout, kez::status::ipc_bad_msg, kez::status::no_resources}) {
        const std::error_code e = other;
        EXPECT_NE(e, std::errc::timed_out);
        EXPECT_NE(e, std::errc::connection_reset);
        EXPECT_EQ(e.default_error_condition().category(), kez::category());
        EXPECT_EQ(e.default_error_condition().value(), e.value());
    }
}

TEST(CxxStatus, GetThrowsOnlyWhenTheResultFailed) {
    kez::result<int> good{7, {}};
    EXPECT_EQ(good.get(), 7);
    kez::result<int> bad{0, kez::status{KEZ_ERROR_TLV}};
    try {
        (void)bad.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), kez::status{KEZ_ERROR_TLV});
    }
    EXPECT_THROW(kez::result<>{kez::status{KEZ_ERROR_TLV}}.get(), std::system_error);
}

// ---- Builder -----------------------------------------------------------------

// One append, made the same way on both builders.
struct Number {
    uint32_t tag;
    uint64_t value;
    int width;
};
struct Data {
    uint32_t tag;
    Bytes value;
};
// A value taken from the builder's own elements, |offset| bytes in.
struct Own {
    uint32_t tag;
    uint32_t offset, length;
};
using Op = std::variant<Number, Data, Own>;

kez_status_t c_append(codec_test::Builder &c, const Op &op) {
    if (const auto *n = std::get_if<Number>(&op)) {
        switch (n->width) {
        case 1: return put_tlv_uint8(&c.buf, &c.cur, n->tag, static_cast<uint8_t>(n->value));
        case 2: return put_tlv_uint16(&c.buf, &c.cur, n->tag, static_cast<uint16_t>(n->value));
        case 4: return put_tlv_uint32(&c.buf, &c.cur, n->tag, static_cast<uint32_t>(n->value));
        default: return put_tlv_uint64(&c.buf, &c.cur, n->tag, n->value);
        }
    }
    if (const auto *d = std::get_if<Data>(&op))
        return put_tlv_data(&c.buf, &c.cur, d->tag, static_cast<uint32_t>(d->value.size()),
                            d->value.data());
    const auto &o = std::get<Own>(op);
    return put_tlv_data(&c.buf, &c.cur, o.tag, o.length, c.buf + 4 + o.offset);
}

// |b| is a kez::builder or a kez::builder::appender.
template <typename B>
kez::result<> cxx_append(B &b, const Op &op) {
    if (const auto *n = std::get_if<Number>(&op)) {
        switch (n->width) {
        case 1: return b.put(n->tag, static_cast<uint8_t>(n->value));
        case 2: return b.put(n->tag, static_cast<uint16_t>(n->value));
        case 4: return b.put(n->tag, static_cast<uint32_t>(n->value));
        default: return b.put(n->tag, n->value);
        }
    }
    if (const auto *d = std::get_if<Data>(&op)) return b.put(d->tag, std::span(d->value));
    const auto &o = std::get<Own>(op);
    return b.put(o.tag, std::span(b.data() + 4 + o.offset, o.length));
}

// Gives the C builder's block the capacity |capacity|, as a caller may: a
// new zero-filled block with the used bytes copied over.
void c_resize(codec_test::Builder &c, uint32_t capacity) {
    const uint32_t used = c.used();
    auto *block = static_cast<uint8_t *>(std::calloc(1, capacity));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, c.buf, used);
    kez_zeroize_buffer(c.buf, used);
    std::free(c.buf);
    c.buf = block;
    c.cur = block + used;
    uint8_t *header = block;
    put4bytes(&header, capacity);
}

// Runs |ops| on a C builder whose block has |start| bytes (header |start|)
// and on kez::builder presized to |start| (0: default, no block until the
// first append), with the |fail|th allocation failing on each side: once
// with the builder's own appends and once through an appender over the
// whole run, which hands the message back to the builder when it ends. The
// C builder's block is given the C++ builder's capacity after every append,
// so that both grow at the same appends, each by its own rule: after every
// append the statuses, used counts and bytes agree, and the C++ builder grew
// only for an append without room, to twice its capacity at least.
template <typename B>
void appends_as_c(codec_test::Builder &c, B &b, const std::vector<Op> &ops, long fail) {
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "append " << i);
        const uint32_t capacity = b.capacity();
        HeapSeam seam;
        if (fail != 0) seam.fail(fail);
        const kez_status_t c_status = c_append(c, ops[i]);
        const bool c_grew = c.capacity() != (capacity == 0 ? 4 : capacity);
        if (fail != 0) seam.fail(fail);
        const auto r = cxx_append(b, ops[i]);
        seam.fail(0);
        EXPECT_EQ(r.error, kez::to_error(c_status)) << kez_status_string(c_status);
        if (b.data() == nullptr) {  // the first block was refused
            EXPECT_EQ(c.used(), 4u);
            continue;
        }
        EXPECT_EQ(b.used(), c.used());
        EXPECT_EQ(Bytes(b.elements().begin(), b.elements().end()), c.elements());
        if (b.capacity() != capacity) {
            EXPECT_TRUE(c_grew);
            EXPECT_GE(b.capacity(), std::max(2 * capacity, 256u));
            EXPECT_GE(b.capacity(), b.used());
        } else {
            EXPECT_FALSE(c_grew);
        }
        c_resize(c, b.capacity());
    }
}

void same_as_c(uint32_t start, const std::vector<Op> &ops, long fail = 0) {
    for (const bool through_appender : {false, true}) {
        SCOPED_TRACE(through_appender ? "through an appender" : "the builder's own appends");
        const uint32_t c_start = start == 0 ? 4 : start;
        codec_test::Builder c(c_start);
        kez::builder b;
        if (start != 0) {
            auto made = kez::builder::presized(start);
            ASSERT_FALSE(made.error);
            b = std::move(made.value);
        }
        if (through_appender) {
            {
                kez::builder::appender a(b);
                EXPECT_EQ(b.data(), nullptr);  // the appender holds the message
                appends_as_c(c, a, ops, fail);
            }
            // Handed back whole.
            if (b.data() != nullptr) {
                EXPECT_EQ(b.used(), c.used());
                EXPECT_EQ(Bytes(b.elements().begin(), b.elements().end()), c.elements());
            } else {
                EXPECT_EQ(c.used(), 4u);
            }
        } else {
            appends_as_c(c, b, ops, fail);
        }
        // The C side's block came from calloc as a caller's does; give it
        // back wiped, as the C++ side does.
        uint32_t used = c.used();
        kez_zeroize_buffer(c.buf, used);
    }
}

Op u8(uint32_t tag, uint8_t v) { return Number{tag, v, 1}; }
Op u16(uint32_t tag, uint16_t v) { return Number{tag, v, 2}; }
Op u32(uint32_t tag, uint32_t v) { return Number{tag, v, 4}; }
Op u64(uint32_t tag, uint64_t v) { return Number{tag, v, 8}; }
Bytes pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + 7);
    return out;
}
Op data(uint32_t tag, size_t n) { return Data{tag, pattern(n)}; }

TEST(CxxBuilder, EveryWidthAndLengthAtTheEdgesOfGrowth) {
    // For each append, start blocks from one byte short of room for it to
    // one byte over, behind 0 and 240 bytes of elements: exact fits, growth
    // by one step, and the step skipped when used + needed is a multiple of 256.
    const std::vector<Op> appends = {u8(1, 0xFF), u16(2, 0xFFFE), u32(7, 258),   u64(3, ~0ull - 1),
                                     data(4, 0),  data(5, 1),     data(6, 63),   data(7, 64),
                                     data(8, 65), data(9, 244),   data(10, 4096)};
    for (const Op &op : appends) {
        for (uint32_t lead : {0u, 240u}) {
            std::vector<Op> ops;
            if (lead != 0) ops.push_back(data(0x77, lead - 8));
            ops.push_back(op);
            ops.push_back(op);
            const uint32_t needed = std::visit(
                [](const auto &o) -> uint32_t {
                    using T = std::decay_t<decltype(o)>;
                    if constexpr (std::is_same_v<T, Number>)
                        return 8 + static_cast<uint32_t>(o.width);
                    else if constexpr (std::is_same_v<T, Data>)
                        return 8 + static_cast<uint32_t>(o.value.size());
                    else
                        return 8 + o.length;
                },
                op);
            for (uint32_t start = 4 + lead + needed - 1; start <= 4 + lead + needed + 1; ++start) {
                SCOPED_TRACE(testing::Message() << "start " << start << " lead " << lead);
                same_as_c(start, ops);
            }
        }
    }
}

TEST(CxxBuilder, DefaultAndPresizedBuildersMatchTheC) {
    std::vector<Op> ops;
    for (uint32_t i = 0; i < 40; ++i) {
        ops.push_back(u32(i, i * 7));
        ops.push_back(data(0x100 + i, i * 13 % 300));
        ops.push_back(u8(i, static_cast<uint8_t>(i)));
        ops.push_back(u64(i, uint64_t{i} << 40));
    }
    same_as_c(0, ops);
    same_as_c(4, ops);
    same_as_c(256, ops);
    same_as_c(1 << 16, ops);  // never grows
    auto made = kez::builder::presized(1 << 16);
    ASSERT_FALSE(made.error);
    EXPECT_EQ(made.value.capacity(), 1u << 16);
    EXPECT_EQ(made.value.used(), 4u);
}

TEST(CxxBuilder, ValuesFromItsOwnBlockAreTheCBuildersToJudge) {
    // The first element is a 32-byte value; later appends copy from inside
    // the elements: before, into and across the new element's own head,
    // with room and with growth.
    for (uint32_t start : {4u, 64u, 80u, 512u}) {
        for (uint32_t offset : {0u, 8u, 20u, 39u}) {
            for (uint32_t length : {1u, 8u, 32u}) {
                SCOPED_TRACE(testing::Message() << start << "/" << offset << "/" << length);
                if (offset + length > 40) continue;
                same_as_c(start, {data(1, 32), Own{2, offset, length}, Own{3, offset, length}});
            }
        }
        // Sources in the block that reach the new element: across its head,
        // at its head, exactly where its value goes, and inside its value.
        for (uint32_t offset : {32u, 36u, 40u, 48u, 52u}) {
            for (uint32_t length : {4u, 8u, 16u}) {
                SCOPED_TRACE(testing::Message() << start << "/" << offset << "/" << length);
                if (4 + offset + length > start) continue;  // stays in the block
                same_as_c(start, {data(1, 32), Own{2, offset, length}});
            }
        }
    }
}

TEST(CxxBuilder, GrowthWithoutMemoryChangesNothing) {
    for (uint32_t start : {0u, 4u, 16u, 250u}) {
        SCOPED_TRACE(start);
        same_as_c(start, {u32(1, 1), data(2, 300), u64(3, 3)}, 1);
    }
    // A later append succeeds.
    kez::builder b;
    {
        HeapSeam seam;
        seam.fail(1);  // the first block
        EXPECT_EQ(b.put(1, uint32_t{1}).error, kez::status::no_resources);
    }
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_FALSE(b.put(1, uint32_t{1}).error);
    EXPECT_EQ(b.capacity(), 256u);
    // A value with no bytes to copy is refused before any block is taken.
    kez::builder none;
    EXPECT_EQ(none.put(1, std::span<const uint8_t>(static_cast<const uint8_t *>(nullptr), 3)).error,
              kez::status::invalid_parm);
    EXPECT_EQ(none.data(), nullptr);
}

// A message built up to 1 MiB in small elements takes a new block only each
// time it doubles, where the C builder takes one every 256 bytes (4,097 of
// them); each block it leaves is wiped and released.
TEST(CxxBuilder, GrowsByDoubling) {
    HeapSeam seam;
    kez::builder b;
    uint32_t appends = 0;
    while (b.used() < (1u << 20)) ASSERT_FALSE(b.put(appends++, uint32_t{7}).error);
    EXPECT_LE(kez::seam::alloc_calls(), 14);
    EXPECT_LT(b.capacity(), 2 * b.used());
    kez::reader r(b.elements());
    uint32_t read = 0;
    for (kez::element e : r) EXPECT_EQ(e.tag(), read++);
    EXPECT_EQ(read, appends);
}

TEST(CxxBuilder, PresizingRefusesWhatNoHeaderCanHold) {
    EXPECT_EQ(kez::builder::presized(3).error, kez::status{KEZ_ERROR_INVALID_PARM});
    EXPECT_EQ(kez::builder::presized(0x80000000u).error, kez::status{KEZ_ERROR_INVALID_PARM});
    HeapSeam seam;
    seam.fail(1);
    auto made = kez::builder::presized(1024);
    EXPECT_EQ(made.error, kez::status{KEZ_ERROR_NO_RESOURCES});
    EXPECT_EQ(made.value.data(), nullptr);
}

// Blocks the layer takes, and the bytes they hold when released.
std::vector<std::pair<void *, Bytes>> released;
std::vector<std::pair<void *, size_t>> watched;
void watch_release(void *block) {
    for (auto &[p, n] : watched)
        if (p == block)
            released.emplace_back(
                block, Bytes(static_cast<uint8_t *>(block), static_cast<uint8_t *>(block) + n));
}

TEST(CxxBuilder, OwnsItsBlockThroughMovesAndWipesIt) {
    HeapSeam seam;
    kez::seam::on_release(&watch_release);
    released.clear();
    {
        kez::builder a;
        ASSERT_FALSE(a.put(1, std::string_view("secret")).error);
        kez::builder b = std::move(a);
        // A moved-from builder is empty and starts again.
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        EXPECT_EQ(a.data(), nullptr);
        EXPECT_FALSE(a.put(2, uint16_t{2}).error);
        a = std::move(b);
        watched = {{const_cast<uint8_t *>(a.data()), a.used()}};
        a.clear();
        EXPECT_EQ(a.used(), 4u);
        EXPECT_FALSE(a.put(3, uint8_t{3}).error);
    }
    kez::seam::on_release(nullptr);
    // One block for each builder's first append; every block went back.
    EXPECT_EQ(kez::seam::alloc_calls(), 2);
    ASSERT_EQ(released.size(), 1u);
    const Bytes &last = released[0].second;
    EXPECT_EQ(Bytes(last.begin() + 4, last.end()), Bytes(last.size() - 4, 0));

    // A released block is the caller's, for kez_free_z.
    kez::builder c;
    ASSERT_FALSE(c.put(1, uint32_t{9}).error);
    uint32_t used = c.used();
    uint8_t *block = c.release();
    EXPECT_EQ(c.data(), nullptr);
    kez_free_z(&block, &used);
}

// An appender holds the builder's message for its run and hands it back when
// it ends; what was appended to the builder meanwhile goes, wiped.
TEST(CxxBuilder, AnAppenderHandsTheMessageBackAndWipesWhatTheBuilderTookMeanwhile) {
    HeapSeam seam;
    kez::seam::on_release(&watch_release);
    released.clear();
    kez::builder b;
    ASSERT_FALSE(b.put(1, uint32_t{1}).error);
    const uint8_t *const block = b.data();
    {
        kez::builder::appender a(b);
        EXPECT_EQ(a.data(), block);
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.used(), 0u);
        EXPECT_FALSE(a.put(2, std::string_view("kept")).error);
        EXPECT_FALSE(a.put(3, uint8_t{3}).error);
        // Misuse: the builder is empty while the appender lives, so this
        // takes a block of its own.
        ASSERT_FALSE(b.put(9, std::string_view("dropped")).error);
        watched = {{const_cast<uint8_t *>(b.data()), b.used()}};
    }
    kez::seam::on_release(nullptr);
    EXPECT_EQ(b.data(), block);
    ASSERT_EQ(released.size(), 1u);
    const Bytes &dropped = released[0].second;
    EXPECT_EQ(Bytes(dropped.begin() + 4, dropped.end()), Bytes(dropped.size() - 4, 0));
    EXPECT_EQ(kez::seam::alloc_calls(), 2);
    kez::reader r(b.elements());
    std::vector<uint32_t> tags;
    for (kez::element e : r) tags.push_back(e.tag());
    EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_FALSE(r.error());

    // An appender over an empty builder takes the first block, and a run
    // that appends nothing hands back what was there.
    kez::builder empty;
    { kez::builder::appender a(empty); }
    EXPECT_EQ(empty.data(), nullptr);
    {
        kez::builder::appender a(empty);
        EXPECT_FALSE(a.put(5, uint64_t{5}).error);
    }
    EXPECT_EQ(empty.used(), 4u + 16u);
}

TEST(CxxBuilder, NoByteOfAClearedMessageLeavesUnwiped) {
    HeapSeam seam;
    kez::seam::on_release(&watch_release);
    const Bytes secret(48, 'S');
    // A longer message, cleared, then a shorter one: the old bytes that the
    // new message does not cover are wiped however the block goes.
    auto start = [&] {
        auto [b, error] = kez::builder::presized(64);
        EXPECT_FALSE(error);
        EXPECT_FALSE(b.put(1, std::span<const uint8_t>(secret)).error);
        b.clear();
        EXPECT_FALSE(b.put(2, uint8_t{2}).error);
        EXPECT_EQ(b.elements().size(), 9u);
        return std::move(b);
    };
    const Bytes tail(64 - 4 - 9, 0);
    auto tail_of = [](const uint8_t *block) { return Bytes(block + 4 + 9, block + 64); };
    {
        // Released by the builder.
        kez::builder b = start();
        released.clear();
        watched = {{const_cast<uint8_t *>(b.data()), 64}};
        b.reset();
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(tail_of(released[0].second.data()), tail);
    }
    {
        // Grown, which wipes the old block's used bytes and what is left of
        // the earlier message behind them.
        kez::builder b = start();
        released.clear();
        watched = {{const_cast<uint8_t *>(b.data()), 64}};
        ASSERT_FALSE(b.put(3, std::span<const uint8_t>(secret.data(), 44)).error);
        EXPECT_EQ(b.capacity(), 256u);
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].second, Bytes(64, 0));
    }
    {
        // Handed out: the caller's kez_free_z wipes only the used bytes.
        kez::builder b = start();
        uint32_t used = b.used();
        uint8_t *block = b.release();
        EXPECT_EQ(tail_of(block), tail);
        kez_free_z(&block, &used);
    }
    kez::seam::on_release(nullptr);
    watched.clear();
}

// ---- Reader ------------------------------------------------------------------

struct Seen {
    uint32_t tag;
    Bytes value;
    bool operator==(const Seen &) const = default;
};

// The C readers' walk, with the caller's bounds checks before each head and
// value; nullopt where they refuse the message.
std::optional<std::vector<Seen>> c_walk(const Bytes &msg) {
    std::vector<Seen> out;
    uint8_t *cursor = const_cast<uint8_t *>(msg.data());
    const uint8_t *end = msg.data() + msg.size();
    while (cursor != end) {
        if (end - cursor < 8) return std::nullopt;
        uint32_t tag = 0, length = 0;
        if (get_tl(&cursor, &tag, &length) != KEZ_SUCCESS) return std::nullopt;
        if (static_cast<uint64_t>(end - cursor) < length) return std::nullopt;
        uint8_t *copy = nullptr;
        uint32_t copied = 0;
        if (kez_parse_tlv_data(length, cursor, &copy, &copied) != KEZ_SUCCESS) return std::nullopt;
        out.push_back({tag, Bytes(copy, copy + copied)});
        kez_free_z(&copy, &copied);
        cursor += length;
    }
    return out;
}

std::optional<std::vector<Seen>> cxx_walk(const Bytes &msg) {
    std::vector<Seen> out;
    kez::reader r(msg);
    for (kez::element e : r) out.push_back({e.tag(), Bytes(e.value().begin(), e.value().end())});
    if (r.error()) {
        EXPECT_EQ(r.error(), kez::status{KEZ_ERROR_TLV});
        EXPECT_TRUE(r.done());
        return std::nullopt;
    }
    return out;
}

Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CxxReader, RefusesExactlyWhatRunsPastTheEnd) {
    const Bytes good = be32(1) + be32(4) + be32(258) + be32(2) + be32(0) + be32(3) + be32(3) +
                       Bytes{'a', 'b', 'c'};
    struct Case {
        const char *name;
        Bytes msg;
        bool accepted;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"three elements", good, true},
        {"one head byte", good + Bytes{0}, false},
        {"seven head bytes", good + Bytes(7, 0), false},
        {"value one byte short", Bytes(good.begin(), good.end() - 1), false},
        {"head only, length 1", be32(9) + be32(1), false},
        {"length 0xFFFFFFFF", be32(9) + be32(0xFFFFFFFFu) + Bytes(16, 0), false},
        {"length 0x80000000", be32(9) + be32(0x80000000u), false},
        {"empty value last", be32(9) + be32(0), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto from_c = c_walk(c.msg);
        EXPECT_EQ(from_c.has_value(), c.accepted);
        EXPECT_EQ(cxx_walk(c.msg), from_c);
    }
    // Random messages: well-formed ones cut at every length, and noise.
    std::mt19937 rng(16);
    for (int round = 0; round < 300; ++round) {
        Bytes msg;
        const int elements = static_cast<int>(rng() % 5);
        for (int i = 0; i < elements; ++i) {
            const uint32_t length = rng() % 3 == 0 ? rng() % 70 : 1u << (rng() % 4);
            msg = msg + be32(rng()) + be32(length) + pattern(length);
        }
        if (round % 3 == 2)
            for (auto &byte : msg) byte = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0);
        for (size_t cut = 0; cut <= msg.size(); ++cut) {
            const Bytes part(msg.begin(), msg.begin() + static_cast<long>(cut));
            ASSERT_EQ(cxx_walk(part), c_walk(part)) << "round " << round << " cut " << cut;
        }
    }
}

TEST(CxxReader, TypedAccessChecksTheWidthAsTheCReadersDo) {
    const Bytes value = {0xFF, 0xFE, 3, 4, 5, 6, 7, 8, 9};
    auto check = [](const Bytes &msg, auto c_reader, auto zero) {
        using T = decltype(zero);
        uint8_t *cursor = const_cast<uint8_t *>(msg.data());
        uint32_t tag = 0;
        T c_value = 0;
        const kez_status_t st = c_reader(&cursor, &tag, &c_value);
        kez::reader r(msg);
        auto e = r.next();
        ASSERT_FALSE(e.error);
        const auto typed = e.value.template as<T>();
        EXPECT_EQ(typed.error, kez::to_error(st)) << sizeof(T);
        EXPECT_EQ(typed.value, c_value);
        // The same element read in a known order: refused, the reader stays
        // at it and next() reads it whole.
        kez::reader known(msg);
        const auto n = known.template next<T>();
        EXPECT_EQ(n.error, kez::to_error(st)) << sizeof(T);
        EXPECT_EQ(n.value.value, c_value);
        if (!n.error) {
            EXPECT_EQ(n.value.tag, tag);
        } else {
            EXPECT_EQ(known.next().value.length(), msg.size() - 8);
        }
        EXPECT_TRUE(known.done());
    };
    for (uint32_t length = 0; length <= 9; ++length) {
        SCOPED_TRACE(length);
        const Bytes msg = be32(7) + be32(length) + Bytes(value.begin(), value.begin() + length);
        check(msg, get_tlv_uint8, uint8_t{});
        check(msg, get_tlv_uint16, uint16_t{});
        check(msg, get_tlv_uint32, uint32_t{});
        check(msg, get_tlv_uint64, uint64_t{});
    }
}

TEST(CxxReader, NextTellsTheEndFromAnError) {
    const Bytes msg = be32(1) + be32(1) + Bytes{5} + be32(2);
    kez::reader r(msg);
    auto first = r.next();
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.value.as<uint8_t>().value, 5);
    EXPECT_EQ(r.next().error, kez::status{KEZ_ERROR_TLV});
    EXPECT_EQ(r.next().error, kez::status{KEZ_ERROR_TLV});  // it stays
    const Bytes one(msg.begin(), msg.begin() + 9);
    kez::reader whole(one);
    EXPECT_FALSE(whole.next().error);
    EXPECT_TRUE(whole.done());
    EXPECT_EQ(whole.next().error, kez::status{KEZ_ERROR_NOT_FOUND});
    EXPECT_EQ(whole.next<uint8_t>().error, kez::status{KEZ_ERROR_NOT_FOUND});
    EXPECT_FALSE(whole.error());

    // Typed reads in a known order end the same way: a head cut short, or a
    // value that runs past the end, stops the reading for good.
    kez::reader known(msg);
    const auto n = known.next<uint8_t>();
    ASSERT_FALSE(n.error);
    EXPECT_EQ(n.value.tag, 1u);
    EXPECT_EQ(n.value.value, 5);
    EXPECT_EQ(known.next<uint32_t>().error, kez::status{KEZ_ERROR_TLV});
    EXPECT_EQ(known.next().error, kez::status{KEZ_ERROR_TLV});
    EXPECT_TRUE(known.done());
    const Bytes overrun = be32(3) + be32(4) + Bytes{1, 2};
    kez::reader cut(overrun);
    EXPECT_EQ(cut.next<uint32_t>().error, kez::status{KEZ_ERROR_TLV});
    EXPECT_EQ(cut.next<uint32_t>().error, kez::status{KEZ_ERROR_TLV});
}

// ---- Message -----------------------------------------------------------------

TEST(CxxMessage, CopiesAreWipedWhenTheyGo) {
    HeapSeam seam;
    kez::seam::on_release(&watch_release);
    released.clear();
    const Bytes msg = be32(1) + be32(5) + Bytes{'h', 'e', 'l', 'l', 'o'};
    {
        kez::reader r(msg);
        auto e = r.next();
        auto copy = e.value.copy();
        ASSERT_FALSE(copy.error);
        EXPECT_EQ(Bytes(copy.value.bytes().begin(), copy.value.bytes().end()),
                  Bytes(msg.begin() + 8, msg.end()));
        watched = {{const_cast<uint8_t *>(copy.value.data()), 5}};
        kez::message moved = std::move(copy.value);
        EXPECT_TRUE(copy.value.empty());
        EXPECT_EQ(moved.size(), 5u);
    }
    kez::seam::on_release(nullptr);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].second, Bytes(5, 0));
    EXPECT_EQ(kez::seam::alloc_calls(), 1);

    seam.fail(1);
    auto none = kez::message::copy_of(msg);
    EXPECT_EQ(none.error, kez::status{KEZ_ERROR_NO_RESOURCES});
    EXPECT_TRUE(none.value.empty());
    auto empty = kez::message::copy_of({});
    EXPECT_FALSE(empty.error);
    EXPECT_TRUE(empty.value.empty());
}

}  // namespace
