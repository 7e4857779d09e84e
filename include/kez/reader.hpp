// kez::reader: a message's elements read in order within its bytes, and
// kez::element, one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "kez.h"
#include "kez/message.hpp"
#include "kez/status.hpp"
#include "kez/wire/bytes.hpp"

namespace kez {

namespace detail {
using kez::bytes::copy_value;
using kez::bytes::load_be;
using kez::bytes::store_be;
using kez::bytes::width;
}  // namespace detail

// One element of a message: its tag and its value's bytes, which stay in
// the message.
class element {
public:
    element() noexcept = default;
    element(uint32_t tag, std::span<const uint8_t> value) noexcept : tag_(tag), value_(value) {}

    uint32_t tag() const noexcept { return tag_; }
    uint32_t length() const noexcept { return static_cast<uint32_t>(value_.size()); }
    std::span<const uint8_t> value() const noexcept { return value_; }
    std::string_view text() const noexcept {
        return {reinterpret_cast<const char *>(value_.data()), value_.size()};
    }
    // The value as a number of sizeof(T) bytes; KEZ_ERROR_INVALID_PARM when
    // the length is not that width, as the C typed readers refuse it.
    template <detail::width T>
    result<T> as() const noexcept {
        if (value_.size() != sizeof(T)) [[unlikely]]
            return detail::failed<T>(KEZ_ERROR_INVALID_PARM);
        return {detail::load_be<T>(value_.data()), ok()};
    }
    // A copy of the value in a block of its own, wiped when it goes.
    result<message> copy() const noexcept { return message::copy_of(value_); }

private:
    uint32_t tag_ = 0;
    std::span<const uint8_t> value_{};
};

// A number element read by kez::reader::next<T>(): its tag and its value.
template <typename T>
struct number {
    uint32_t tag = 0;
    T value{};
};

// Reads a message's elements in order, within the message's bytes: a head
// cut short or a value that runs past the end stops the reading with
// KEZ_ERROR_TLV instead of a read past the end.
//
//     kez::reader r(msg);
//     for (kez::element e : r) ...;
//     if (r.error()) ...;   // the message was cut short or overran
//
// A message whose layout the reader knows is read in that order with next()
// and, for its number elements, next<T>(), which checks the width as the C
// typed readers do.
class reader {
public:
    explicit reader(std::span<const uint8_t> bytes) noexcept
        : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    explicit reader(const message &m) noexcept : reader(m.bytes()) {}

    // True at the end of the message, or after an error.
    bool done() const noexcept { return at_ == end_ || error_; }
    // The error that stopped the reading, empty while there is none.
    std::error_code error() const noexcept { return error_; }

    // The next element. At the end of the message, KEZ_ERROR_NOT_FOUND; for
    // a malformed element, KEZ_ERROR_TLV, which stays.
    result<element> next() noexcept {
        if (at_ == end_) return {{}, ended()};
        element e;
        if (!step(e)) return {{}, error_};
        return {e, ok()};
    }

    // The next element as a number of sizeof(T) bytes (uint8_t, uint16_t,
    // uint32_t or uint64_t). KEZ_ERROR_INVALID_PARM when its length is not
    // that width, as the C typed readers refuse it; the reader then stays at
    // the element, which next() reads whole. At the end, and for a malformed
    // element, as next().
    template <detail::width T>
    result<number<T>> next() noexcept {
        constexpr size_t size = 8 + sizeof(T);
        // The length is compared as it stands on the wire, and the element's
        // size is known before it is read: nothing waits on the length.
        if (static_cast<size_t>(end_ - at_) >= size &&
            detail::load_be<uint32_t>(at_ + 4) == sizeof(T)) [[likely]] {
            const number<T> n{detail::load_be<uint32_t>(at_), detail::load_be<T>(at_ + 8)};
            at_ += size;
            return {n, ok()};
        }
        if (at_ == end_) return {{}, ended()};
        element e;
        const uint8_t *const at = at_;
        if (!step(e)) return {{}, error_};
        at_ = at;
        return detail::failed<number<T>>(KEZ_ERROR_INVALID_PARM);
    }

    class iterator {
    public:
        using value_type = element;
        using difference_type = std::ptrdiff_t;
        iterator() noexcept = default;
        const element &operator*() const noexcept { return current_; }
        const element *operator->() const noexcept { return &current_; }
        iterator &operator++() noexcept {
            advance();
            return *this;
        }
        void operator++(int) noexcept { advance(); }
        bool operator==(std::default_sentinel_t) const noexcept { return owner_ == nullptr; }

    private:
        friend class reader;
        explicit iterator(reader *owner) noexcept : owner_(owner) { advance(); }
        void advance() noexcept {
            if (owner_->at_ == owner_->end_ || !owner_->step(current_)) owner_ = nullptr;
        }
        reader *owner_ = nullptr;
        element current_{};
    };

    iterator begin() noexcept { return error_ ? iterator() : iterator(this); }
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    // Why there is no next element: the error that stopped the reading, or
    // KEZ_ERROR_NOT_FOUND at the end.
    std::error_code ended() const noexcept {
        return error_ ? error_ : to_error(KEZ_ERROR_NOT_FOUND);
    }
    // Reads the element at the position into |e|; false, with the error
    // set, when it does not lie within the message.
    bool step(element &e) noexcept {
        const auto left = static_cast<size_t>(end_ - at_);
        if (left < 8) [[unlikely]]
            return refuse();
        const uint32_t length = detail::load_be<uint32_t>(at_ + 4);
        if (left - 8 < length) [[unlikely]]
            return refuse();
        e = element(detail::load_be<uint32_t>(at_), {at_ + 8, length});
        at_ += 8 + size_t{length};
        return true;
    }
    // Stops the reading: the position goes to the end, so that every later
    // read ends at once with the error. Inline, so that no call takes the
    // reader's address.
    bool refuse() noexcept {
        error_ = to_error(KEZ_ERROR_TLV);
        at_ = end_;
        return false;
    }

    const uint8_t *at_;
    const uint8_t *end_;
    std::error_code error_{};
};

}  // namespace kez
