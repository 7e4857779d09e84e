// kez::builder: a TLV builder buffer of the C interface's own form, with
// inline appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "kez.h"
#include "kez/status.hpp"
#include "kez/wire/bytes.hpp"

namespace kez {

namespace detail {
using kez::bytes::copy_value;
using kez::bytes::load_be;
using kez::bytes::store_be;
using kez::bytes::width;
}  // namespace detail

// A TLV builder buffer of the C interface's own form (capacity header, then
// the elements), so that a C peer cannot tell its messages from the C
// builder's. Appends that fit are written inline. Growth doubles the block
// (at least 256 bytes, at most 2^31 - 1), where the C builder adds 256-byte
// steps: building a message of n bytes copies fewer than 2n bytes instead of
// about n^2 / 512. Each new block comes zero-filled from the library's heap
// (kez_linux_mem_alloc); the old one is wiped before it is released. The
// elements, and so the bytes on the wire, are exactly the C builder's for the
// same appends, and so are the statuses: KEZ_ERROR_INVALID_PARM for a
// message that would reach 2^31 - 256 bytes or a value with no bytes to copy,
// KEZ_ERROR_NO_RESOURCES with nothing changed when no block is to be had;
// only the capacity header differs.
class builder {
public:
    // No block yet: the first append takes one.
    builder() noexcept = default;

    // A builder whose block has |capacity| bytes from the start (4 to
    // 2^31 - 1, header included), so that appends within it never grow it.
    static result<builder> presized(uint32_t capacity) noexcept {
        if (capacity < 4 || capacity > uint32_t{std::numeric_limits<int32_t>::max()})
            return detail::failed<builder>(KEZ_ERROR_INVALID_PARM);
        builder b;
        if (!b.take_block(capacity)) return detail::failed<builder>(KEZ_ERROR_NO_RESOURCES);
        return {std::move(b), ok()};
    }

    [[gnu::always_inline]] ~builder() { reset(); }
    builder(builder &&other) noexcept
        : buffer_(std::exchange(other.buffer_, nullptr)),
          cursor_(std::exchange(other.cursor_, nullptr)),
          limit_(std::exchange(other.limit_, nullptr)),
          high_(std::exchange(other.high_, nullptr)) {}
    builder &operator=(builder &&other) noexcept {
        if (this != &other) {
            reset();
            buffer_ = std::exchange(other.buffer_, nullptr);
            cursor_ = std::exchange(other.cursor_, nullptr);
            limit_ = std::exchange(other.limit_, nullptr);
            high_ = std::exchange(other.high_, nullptr);
        }
        return *this;
    }
    builder(const builder &) = delete;
    builder &operator=(const builder &) = delete;

    // A run of appends that keeps the cursor in a local of the caller's; see
    // below.
    class appender;

    // A number element of sizeof(T) bytes: uint8_t, uint16_t, uint32_t or
    // uint64_t, never a plain int whose width the reader would have to guess.
    template <detail::width T>
    result<void> put(uint32_t tag, T value) noexcept {
        constexpr size_t needed = 8 + sizeof(T);
        if (room() >= needed) [[likely]] {
            uint8_t *at = cursor_;
            detail::store_be(at, tag);
            detail::store_be(at + 4, static_cast<uint32_t>(sizeof(T)));
            detail::store_be(at + 8, value);
            cursor_ = at + needed;
            return {};
        }
        return put_back(put_number_slow(buffer_, cursor_, limit_, high_, tag, value));
    }

    // A byte-string element holding |bytes|.
    result<void> put(uint32_t tag, std::span<const uint8_t> bytes) noexcept {
        const size_t length = bytes.size();
        const uint8_t *src = bytes.data();
        if (room() >= length + 8 && apart(src, length)) [[likely]] {
            uint8_t *at = cursor_;
            detail::store_be(at, tag);
            detail::store_be(at + 4, static_cast<uint32_t>(length));
            detail::copy_value(at + 8, src, length);
            cursor_ = at + 8 + length;
            return {};
        }
        return put_back(
            put_data_slow(buffer_, cursor_, limit_, high_, tag, bytes.data(), bytes.size()));
    }
    // A byte-string element holding the characters of |text|, no terminator.
    result<void> put(uint32_t tag, std::string_view text) noexcept {
        return put(tag, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()),
                                                 text.size()));
    }

    // The whole buffer, capacity header included, as kez_ipc_send takes it.
    const uint8_t *data() const noexcept { return buffer_; }
    // Bytes from the buffer's start to the cursor, header included; 0 while
    // the builder has no block.
    uint32_t used() const noexcept { return static_cast<uint32_t>(cursor_ - buffer_); }
    uint32_t capacity() const noexcept {
        return buffer_ == nullptr ? 0 : detail::load_be<uint32_t>(buffer_);
    }
    // The elements appended so far: what the peer receives.
    std::span<const uint8_t> elements() const noexcept {
        if (buffer_ == nullptr) return {};
        return {buffer_ + 4, static_cast<size_t>(cursor_ - buffer_ - 4)};
    }

    // Starts a new message in the same block. The old message's bytes are
    // not wiped now but overwritten by the new one's as it grows; those that
    // it does not reach are wiped before the block grows, is released or is
    // handed out, so that no message byte ever leaves the builder unwiped.
    void clear() noexcept {
        if (buffer_ == nullptr) return;
        if (high_ == nullptr || cursor_ > high_) high_ = cursor_;
        cursor_ = buffer_ + 4;
    }
    // Wipes and releases the block.
    [[gnu::always_inline]] void reset() noexcept {
        if (buffer_ != nullptr) {
            wipe_tail();
            uint8_t *block = buffer_;  // a copy: the builder's address stays its own
            kez_free_z_presl(&block, used());
        }
        buffer_ = cursor_ = limit_ = high_ = nullptr;
    }
    // Hands the block to the caller, who releases it with kez_free_z over
    // its used() bytes; the builder is empty afterwards.
    uint8_t *release() noexcept {
        wipe_tail();
        uint8_t *block = buffer_;
        buffer_ = cursor_ = limit_ = high_ = nullptr;
        return block;
    }

private:
    bool take_block(uint32_t capacity) noexcept {
        buffer_ = static_cast<uint8_t *>(kez_linux_mem_alloc(capacity));
        if (buffer_ == nullptr) return false;
        detail::store_be(buffer_, capacity);
        cursor_ = buffer_ + 4;
        set_limit();
        return true;
    }
    // The bytes the inline appends may still fill; 0 without a block.
    size_t room() const noexcept {
        return reinterpret_cast<uintptr_t>(limit_) - reinterpret_cast<uintptr_t>(cursor_);
    }
    void set_limit() noexcept {
        limit_ = buffer_ + detail::load_be<uint32_t>(buffer_);
        if (limit_ < cursor_) limit_ = cursor_;
    }
    // Wipes what is left of earlier messages behind the cursor (up to the
    // furthest point that a message before the last clear() reached), since
    // the C builder's growth and the callers' release wipe only the used
    // bytes.
    [[gnu::always_inline]] void wipe_tail() noexcept {
        if (high_ != nullptr && high_ > cursor_)
            kez_zeroize_buffer(cursor_, static_cast<uint32_t>(high_ - cursor_));
        high_ = nullptr;
    }
    // True when a value of |length| bytes at |src| can be copied inline:
    // none, or bytes that share none with the block, since those appends go
    // to the C builder, whose rules for them are the ones to keep (a null
    // source with bytes to copy goes there too, to be refused). Only the
    // room up to limit_ can hold an inline append, so a source beyond it
    // cannot meet the element either. The tests are combined without
    // branches, so that the inline append stays one straight run of code.
    bool apart(const uint8_t *src, size_t length) const noexcept {
        const auto s = reinterpret_cast<uintptr_t>(src);
        const bool beyond = s >= reinterpret_cast<uintptr_t>(limit_);
        const bool before = reinterpret_cast<uintptr_t>(buffer_) >= s + length;
        return (length == 0) | ((s != 0) & (beyond | before));
    }
    // The capacity that growth gives for room of |needed| more bytes: twice
    // the old one, at least 256 and what is needed, at most 2^31 - 1; 0 for
    // a message that would reach the C builder's limit, 2^31 - 256 bytes,
    // which it refuses too.
    static constexpr int64_t kFirstBlock = 256;
    static constexpr int64_t kSizeLimit = int64_t{1} << 31;
    int64_t grown_capacity(int64_t needed) const noexcept {
        const int64_t used = buffer_ == nullptr ? 4 : cursor_ - buffer_;
        if (used + needed + kFirstBlock >= kSizeLimit) return 0;
        int64_t capacity = buffer_ == nullptr ? kFirstBlock : 2 * int64_t{this->capacity()};
        if (capacity < kFirstBlock) capacity = kFirstBlock;
        if (capacity < used + needed) capacity = used + needed;
        return capacity < kSizeLimit ? capacity : kSizeLimit - 1;
    }
    // Moves the message into a new block with room for |needed| more bytes.
    // The old block, if any, is handed back at |old| unwiped, for the caller
    // to copy a value out of it before releasing it with release_old().
    kez_status_t grow(int64_t needed, uint8_t *&old) noexcept {
        old = nullptr;
        const int64_t capacity = grown_capacity(needed);
        if (capacity == 0) return KEZ_ERROR_INVALID_PARM;
        auto *block = static_cast<uint8_t *>(kez_linux_mem_alloc(static_cast<size_t>(capacity)));
        if (block == nullptr) return KEZ_ERROR_NO_RESOURCES;
        const size_t used = buffer_ == nullptr ? 4 : static_cast<size_t>(cursor_ - buffer_);
        if (buffer_ != nullptr) {
            wipe_tail();
            std::memcpy(block, buffer_, used);
        }
        old = buffer_;
        buffer_ = block;
        detail::store_be(buffer_, static_cast<uint32_t>(capacity));
        cursor_ = buffer_ + used;
        set_limit();
        return KEZ_SUCCESS;
    }
    // Wipes the used bytes of a block that growth replaced, and releases it.
    static void release_old(uint8_t *old, size_t used) noexcept {
        if (old != nullptr) kez_free_z_presl(&old, static_cast<uint32_t>(used));
    }

    // The appends that are not written inline go to the C builder out of
    // line, on a builder of their own that takes the pointers over and hands
    // them back: no call ever takes the caller's builder's address, so that
    // its pointers can stay in registers across the inline appends. They are
    // passed one by one, in registers: a structure of them, passed in
    // memory, invites the compiler to pack the cursor into a vector register
    // on the inline path to build it.
    struct state {
        uint8_t *buffer, *cursor, *limit, *high;
    };
    struct slow_result {
        state pointers;
        kez_status_t status;
    };
    state pointers() const noexcept { return {buffer_, cursor_, limit_, high_}; }
    explicit builder(const state &p) noexcept
        : buffer_(p.buffer), cursor_(p.cursor), limit_(p.limit), high_(p.high) {}
    state take() noexcept {
        const state p = pointers();
        buffer_ = cursor_ = limit_ = high_ = nullptr;
        return p;
    }
    result<void> put_back(const slow_result &r) noexcept {
        buffer_ = r.pointers.buffer;
        cursor_ = r.pointers.cursor;
        limit_ = r.pointers.limit;
        high_ = r.pointers.high;
        return detail::done(r.status);
    }

    // A number append without the room for it: the block grows first.
    template <typename T>
    [[gnu::noinline]] static slow_result put_number_slow(uint8_t *buffer, uint8_t *cursor,
                                                         uint8_t *limit, uint8_t *high,
                                                         uint32_t tag, T value) noexcept {
        builder b(state{buffer, cursor, limit, high});
        constexpr size_t needed = 8 + sizeof(T);
        uint8_t *old = nullptr;
        const size_t used = b.buffer_ == nullptr ? 0 : b.used();
        const kez_status_t st = b.grow(needed, old);
        if (st == KEZ_SUCCESS) {
            uint8_t *at = b.cursor_;
            detail::store_be(at, tag);
            detail::store_be(at + 4, static_cast<uint32_t>(sizeof(T)));
            detail::store_be(at + 8, value);
            b.cursor_ = at + needed;
            release_old(old, used);
        }
        return {b.take(), st};
    }
    // A byte-string append that is not written inline: one without the room
    // for it grows the block and copies the value from wherever it lies,
    // the old block included, before that is released; one with room whose
    // value lies in the block goes to the C builder, whose rules for a
    // source that meets the element are the ones to keep.
    [[gnu::noinline]] static slow_result put_data_slow(uint8_t *buffer, uint8_t *cursor,
                                                       uint8_t *limit, uint8_t *high, uint32_t tag,
                                                       const uint8_t *data,
                                                       size_t length) noexcept {
        builder b(state{buffer, cursor, limit, high});
        kez_status_t st = KEZ_ERROR_INVALID_PARM;
        if (length > std::numeric_limits<uint32_t>::max() || (length != 0 && data == nullptr))
            return {b.take(), st};
        if (b.room() >= length + 8) {
            b.wipe_tail();
            st = put_tlv_data(&b.buffer_, &b.cursor_, tag, static_cast<uint32_t>(length), data);
            b.set_limit();
            return {b.take(), st};
        }
        uint8_t *old = nullptr;
        const size_t used = b.buffer_ == nullptr ? 0 : b.used();
        st = b.grow(static_cast<int64_t>(length) + 8, old);
        if (st == KEZ_SUCCESS) {
            uint8_t *at = b.cursor_;
            detail::store_be(at, tag);
            detail::store_be(at + 4, static_cast<uint32_t>(length));
            if (length != 0) std::memcpy(at + 8, data, length);
            b.cursor_ = at + 8 + length;
            release_old(old, used);
        }
        return {b.take(), st};
    }

    uint8_t *buffer_ = nullptr;
    uint8_t *cursor_ = nullptr;
    uint8_t *limit_ = nullptr;  // the end of the room the inline appends may fill
    // The furthest a message before the last clear() reached, while bytes of
    // it may lie behind the cursor unwiped; null when none can.
    uint8_t *high_ = nullptr;
};

// A run of appends to a builder, for a message built in one place: the same
// appends, bounds, growth and statuses as the builder's own, made on a
// builder that lives in the appender, a local of the caller's. The builder's
// own appends keep its cursor in a register only while its address reaches
// nothing but inline code: once it has reached a call that is not inlined
// (a builder passed by reference to a function of the caller's, or held in
// an object that is), every append must store the cursor back, since the
// call on its slow path could read it. The appender's address reaches no
// such call, so its cursor stays in a register across the whole run.
//
// The appender takes the builder's message over when it starts, leaving the
// builder empty, and hands the message back when it ends. Use only the
// appender while it lives: anything appended to the builder meanwhile is
// wiped and released when the appender hands its message back.
//
//     kez::builder::appender a(b);
//     a.put(1, uint32_t{7});
//     a.put(2, std::span(value));
class builder::appender {
public:
    explicit appender(builder &owner) noexcept : owner_(owner), b_(owner.take()) {}
    [[gnu::always_inline]] ~appender() { owner_ = std::move(b_); }
    appender(const appender &) = delete;
    appender &operator=(const appender &) = delete;

    template <detail::width T>
    result<void> put(uint32_t tag, T value) noexcept {
        return b_.put(tag, value);
    }
    result<void> put(uint32_t tag, std::span<const uint8_t> bytes) noexcept {
        return b_.put(tag, bytes);
    }
    result<void> put(uint32_t tag, std::string_view text) noexcept { return b_.put(tag, text); }

    // The message so far, as the builder's accessors give it.
    const uint8_t *data() const noexcept { return b_.data(); }
    uint32_t used() const noexcept { return b_.used(); }
    uint32_t capacity() const noexcept { return b_.capacity(); }
    std::span<const uint8_t> elements() const noexcept { return b_.elements(); }

private:
    builder &owner_;
    builder b_;
};

}  // namespace kez
