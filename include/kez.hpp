// The C++20 layer over libkez's C interface: statuses as std::error_code,
// owning messages that wipe themselves, a builder whose appends are inline,
// a bounded reader, connections and listeners that close themselves, and a
// format-checked log call.
//
// Everything here is inline or a template over kez.h: the layer adds no
// symbol to the shared library. Nothing throws unless the caller asks for it
// with result::get(). Every block that the layer takes comes from the
// library's heap (kez_linux_mem_alloc) and goes back through it, so that the
// library's zeroizing release and its C callers can take any of them over.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "kez.h"
#include "kez/bytes.hpp"
#include "kez/peers.hpp"

#if __cpp_exceptions
#include <stdexcept>
#endif

namespace kez {

// ---- Statuses ---------------------------------------------------------------

// The error category "kez": a code's value is a status code of kez.h, its
// message the status's name. Both success statuses become the value 0, so
// that an error_code is true exactly for a failure.
class status_category final : public std::error_category {
public:
    constexpr status_category() noexcept = default;
    const char *name() const noexcept override { return "kez"; }
    std::string message(int code) const override {
        return kez_status_string(static_cast<uint32_t>(code));
    }
};

namespace detail {
inline constinit const status_category category_instance{};
}  // namespace detail

inline const std::error_category &category() noexcept { return detail::category_instance; }

// A status code as an enum, so that `error == kez::status{KEZ_ERROR_IPC_TIMEOUT}`
// compares an error_code with a status.
enum class status : uint32_t {};

inline std::error_code make_error_code(status s) noexcept {
    const auto code = static_cast<uint32_t>(s);
    return {code <= KEZ_SUCCESS ? 0 : static_cast<int>(code), category()};
}
inline std::error_code to_error(kez_status_t code) noexcept {
    return make_error_code(status{code});
}
// Success, in the kez category.
inline std::error_code ok() noexcept { return {0, category()}; }

namespace detail {
[[noreturn]] inline void raise(const std::error_code &error) {
#if __cpp_exceptions
    throw std::system_error(error);
#else
    (void)error;
    std::abort();
#endif
}
// An error of the system, by errno, in the generic category.
inline std::error_code system_error(int err) noexcept { return {err, std::generic_category()}; }
}  // namespace detail

// The value of a fallible operation together with its status: |error| is
// empty on success. `auto [value, error] = op();` takes both apart; get()
// gives the value or throws std::system_error for those who want that.
template <typename T = void>
struct [[nodiscard]] result {
    T value{};
    std::error_code error = ok();

    explicit operator bool() const noexcept { return !error; }
    T &operator*() &noexcept { return value; }
    const T &operator*() const &noexcept { return value; }
    T *operator->() noexcept { return &value; }
    const T *operator->() const noexcept { return &value; }
    T &get() & {
        if (error) detail::raise(error);
        return value;
    }
    T get() && {
        if (error) detail::raise(error);
        return std::move(value);
    }
};

template <>
struct [[nodiscard]] result<void> {
    std::error_code error = ok();

    explicit operator bool() const noexcept { return !error; }
    void get() const {
        if (error) detail::raise(error);
    }
};

namespace detail {
inline result<void> done(kez_status_t code) noexcept { return {to_error(code)}; }
template <typename T>
inline result<T> failed(kez_status_t code) noexcept {
    return {T{}, to_error(code)};
}
}  // namespace detail

// ---- Big-endian fields ----------------------------------------------------

namespace detail {

// The unsigned widths of number elements: 1, 2, 4 and 8 bytes; bool is none.
template <typename T>
concept width = std::unsigned_integral<T> && !std::same_as<T, bool> &&
                (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

using kez::bytes::copy_value;
using kez::bytes::load_be;
using kez::bytes::store_be;

}  // namespace detail

// ---- Messages ---------------------------------------------------------------

// Owns a heap block of message bytes: a received message, or a copy made by
// the readers. The bytes are wiped when it goes (kez_free_z).
class message {
public:
    message() noexcept = default;
    // Takes over |data|, a block of the library's heap of |size| bytes.
    static message adopt(uint8_t *data, uint32_t size) noexcept {
        message m;
        m.data_ = data;
        m.size_ = data == nullptr ? 0 : size;
        return m;
    }
    // A copy of |bytes| in a block of its own, taken by the library's reader
    // (kez_parse_tlv_data); an empty span gives an empty message.
    static result<message> copy_of(std::span<const uint8_t> bytes) noexcept {
        if (bytes.size() > std::numeric_limits<uint32_t>::max())
            return detail::failed<message>(KEZ_ERROR_INVALID_PARM);
        message m;
        uint32_t size = 0;
        const kez_status_t st =
            kez_parse_tlv_data(static_cast<uint32_t>(bytes.size()), bytes.data(), &m.data_, &size);
        m.size_ = size;
        return {std::move(m), to_error(st)};
    }

    ~message() { reset(); }
    message(message &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    message &operator=(message &&other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    message(const message &) = delete;
    message &operator=(const message &) = delete;

    const uint8_t *data() const noexcept { return data_; }
    uint32_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const uint8_t> bytes() const noexcept { return {data_, size_}; }
    operator std::span<const uint8_t>() const noexcept { return bytes(); }

    // Wipes and releases the bytes now.
    void reset() noexcept {
        if (data_ != nullptr) kez_free_z(&data_, &size_);
        size_ = 0;
    }
    // Hands the block to the caller, who releases it with kez_free_z.
    uint8_t *release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    uint8_t *data_ = nullptr;
    uint32_t size_ = 0;
};

// ---- Builder ----------------------------------------------------------------

// A TLV builder buffer of the C interface's own form (capacity header, then
// the elements), so that a C peer cannot tell its messages from the C
// builder's. Appends that fit are written inline; any other append is the C
// builder's own call, which grows the block by its rule or refuses with
// nothing changed, so that both give the same bytes, capacities and statuses.
class builder {
public:
    // No block yet: the first append starts from a 4-byte header and grows
    // it, as a C caller's buffer of 4 bytes does.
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

    ~builder() { reset(); }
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
        return put_back(put_number_slow(pointers(), tag, value));
    }

    // A byte-string element holding |bytes|.
    result<void> put(uint32_t tag, std::span<const uint8_t> bytes) noexcept {
        const size_t length = bytes.size();
        const uint8_t *src = bytes.data();
        if (room() >= length + 8 && (length == 0 || (src != nullptr && !in_block(src, length))))
            [[likely]] {
            uint8_t *at = cursor_;
            detail::store_be(at, tag);
            detail::store_be(at + 4, static_cast<uint32_t>(length));
            detail::copy_value(at + 8, src, length);
            cursor_ = at + 8 + length;
            return {};
        }
        return put_back(put_data_slow(pointers(), tag, bytes));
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
    void reset() noexcept {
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
    void wipe_tail() noexcept {
        if (high_ != nullptr && high_ > cursor_)
            kez_zeroize_buffer(cursor_, static_cast<uint32_t>(high_ - cursor_));
        high_ = nullptr;
    }
    // True when |length| bytes at |src| share a byte with the block; those
    // appends go to the C builder, whose rules for them are the ones to keep.
    // Only the room up to limit_ can hold an inline append, so a source
    // beyond it cannot meet the element either.
    bool in_block(const uint8_t *src, size_t length) const noexcept {
        const auto s = reinterpret_cast<uintptr_t>(src);
        return s < reinterpret_cast<uintptr_t>(limit_) &&
               reinterpret_cast<uintptr_t>(buffer_) < s + length;
    }
    // Before the first append: a 4-byte block whose header says 4.
    bool started() noexcept { return buffer_ != nullptr || take_block(4); }

    // The appends that are not written inline go to the C builder out of
    // line, on a builder of their own that takes the pointers over and hands
    // them back: no call ever takes the caller's builder's address, so that
    // its pointers can stay in registers across the inline appends.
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

    template <typename T>
    [[gnu::noinline]] static slow_result put_number_slow(state p, uint32_t tag, T value) noexcept {
        builder b(p);
        kez_status_t st = KEZ_ERROR_NO_RESOURCES;
        if (b.started()) {
            b.wipe_tail();
            if constexpr (sizeof(T) == 1)
                st = put_tlv_uint8(&b.buffer_, &b.cursor_, tag, value);
            else if constexpr (sizeof(T) == 2)
                st = put_tlv_uint16(&b.buffer_, &b.cursor_, tag, value);
            else if constexpr (sizeof(T) == 4)
                st = put_tlv_uint32(&b.buffer_, &b.cursor_, tag, value);
            else
                st = put_tlv_uint64(&b.buffer_, &b.cursor_, tag, value);
            b.set_limit();
        }
        return {b.take(), st};
    }
    [[gnu::noinline]] static slow_result put_data_slow(state p, uint32_t tag,
                                                       std::span<const uint8_t> bytes) noexcept {
        builder b(p);
        kez_status_t st = KEZ_ERROR_INVALID_PARM;
        if (bytes.size() <= std::numeric_limits<uint32_t>::max()) {
            st = KEZ_ERROR_NO_RESOURCES;
            if (b.started()) {
                b.wipe_tail();
                st = put_tlv_data(&b.buffer_, &b.cursor_, tag, static_cast<uint32_t>(bytes.size()),
                                  bytes.data());
                b.set_limit();
            }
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

// ---- Reader -----------------------------------------------------------------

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

// ---- Connections ------------------------------------------------------------

namespace detail {

// A time-out in whole milliseconds for the C interface: rounded up, negative
// ones as 0, ones beyond its 32-bit range as the largest.
template <typename Rep, typename Period>
inline uint32_t to_ms(std::chrono::duration<Rep, Period> timeout) noexcept {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    if (ms <= 0) return 0;
    if (static_cast<unsigned long long>(ms) > std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

}  // namespace detail

// Registers the library's own Linux transport as the process's IPC vector,
// which kez::connection::open goes through.
inline result<void> use_linux_transport() noexcept {
    return detail::done(kez_register_ipc_cb(kez_linux_ipc_init, kez_linux_ipc_cleanup,
                                            kez_linux_ipc_open, kez_linux_ipc_close,
                                            kez_linux_ipc_send, kez_linux_ipc_receive));
}

// One connection context (kez_ipc_ctx), closed when it goes: its socket
// closed, whatever is still queued on it discarded. Opened connections go
// through the process's IPC vector; accepted ones (kez::listener) are the
// Linux transport's own and use its operations directly.
class connection {
public:
    connection() noexcept = default;

    // Connects to the peer of |type| through the IPC vector (kez_ipc_open);
    // |name| as kez_ipc_open takes it (the device or listener name of types
    // 5 to 7). May block for as long as the transport's open does.
    static result<connection> open(kez_ipc_type type, const char *name = nullptr) noexcept {
        connection c;
        const kez_status_t st = kez_ipc_open(type, name, &c.ctx_);
        if (st != KEZ_SUCCESS) c.ctx_ = nullptr;  // whatever the operation stored is not ours
        return {std::move(c), to_error(st)};
    }

    // Takes over the connected socket |fd| as a Linux-transport context of
    // |type|; the descriptor is closed also when this fails.
    static result<connection> adopt(int fd, kez_ipc_type type) noexcept {
        auto *ctx = static_cast<kez_ipc_ctx *>(kez_linux_mem_alloc(sizeof(kez_ipc_ctx)));
        if (ctx == nullptr) {
            ::close(fd);
            return detail::failed<connection>(KEZ_ERROR_NO_RESOURCES);
        }
        ctx->fd = fd;
        ctx->ipc_type = type;
        ctx->msg_queue = nullptr;
        connection c;
        c.ctx_ = ctx;
        c.direct_ = true;
        return {std::move(c), ok()};
    }

    ~connection() { (void)close(); }
    connection(connection &&other) noexcept
        : ctx_(std::exchange(other.ctx_, nullptr)), direct_(other.direct_) {}
    connection &operator=(connection &&other) noexcept {
        if (this != &other) {
            (void)close();
            ctx_ = std::exchange(other.ctx_, nullptr);
            direct_ = other.direct_;
        }
        return *this;
    }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    explicit operator bool() const noexcept { return ctx_ != nullptr; }
    kez_ipc_ctx *context() const noexcept { return ctx_; }
    int fd() const noexcept { return ctx_ == nullptr ? -1 : ctx_->fd; }

    // Sends a builder's message as one frame; the builder keeps it.
    result<void> send(const builder &message) noexcept {
        return send_buffer(message.data(), message.used());
    }
    // Sends |elements| (the message's bytes, no capacity header) as one frame.
    result<void> send(std::span<const uint8_t> elements) noexcept {
        if (elements.size() > std::numeric_limits<uint32_t>::max() - 4)
            return detail::done(KEZ_ERROR_INVALID_PARM);
        uint32_t used = static_cast<uint32_t>(elements.size() + 4);
        auto *buffer = static_cast<uint8_t *>(kez_linux_mem_alloc(used));
        if (buffer == nullptr) return detail::done(KEZ_ERROR_NO_RESOURCES);
        detail::store_be(buffer, used);
        if (!elements.empty()) std::memcpy(buffer + 4, elements.data(), elements.size());
        result<void> r = send_buffer(buffer, used);
        kez_free_z(&buffer, &used);
        return r;
    }

    // The next message, waiting at most |timeout| for one. KEZ_ERROR_IPC_TIMEOUT
    // when none came, KEZ_ERROR_IPC_CLOSED when the peer has gone. A message
    // that had waited in the connection's queue is handed out as a success
    // however the reception went, unless a received message was lost on the
    // way (KEZ_ERROR_NO_RESOURCES, KEZ_ERROR_IPC_BAD_MSG), which is reported
    // beside it.
    template <typename Rep, typename Period>
    result<message> receive(std::chrono::duration<Rep, Period> timeout) noexcept {
        if (ctx_ == nullptr) return detail::failed<message>(KEZ_ERROR_INVALID_PARM);
        uint8_t *data = nullptr;
        int32_t length = 0;
        const uint32_t ms = detail::to_ms(timeout);
        const kez_status_t st = direct_ ? kez_linux_ipc_receive(ctx_, ms, &data, &length)
                                        : kez_ipc_receive(ctx_, ms, &data, &length);
        if (length <= 0) {
            // Nothing handed out; a block the operation left is released.
            if (data != nullptr) kez_free_z(&data, nullptr);
            return detail::failed<message>(st == KEZ_SUCCESS ? kez_status_t{KEZ_ERROR_NO_RESOURCES}
                                                             : st);
        }
        message m = message::adopt(data, static_cast<uint32_t>(length));
        const bool lost = st == KEZ_ERROR_NO_RESOURCES || st == KEZ_ERROR_IPC_BAD_MSG;
        return {std::move(m), lost ? to_error(st) : ok()};
    }

    // Closes now: discards the queue, closes the socket, frees the context.
    result<void> close() noexcept {
        if (ctx_ == nullptr) return {};
        const kez_status_t st = direct_ ? kez_linux_ipc_close(&ctx_) : kez_ipc_close(&ctx_);
        ctx_ = nullptr;
        return detail::done(st);
    }
    // Hands the context to the caller, who closes it with kez_ipc_close (or
    // kez_linux_ipc_close for an accepted one).
    kez_ipc_ctx *release() noexcept { return std::exchange(ctx_, nullptr); }

private:
    result<void> send_buffer(const uint8_t *buffer, uint32_t used) noexcept {
        if (ctx_ == nullptr) return detail::done(KEZ_ERROR_INVALID_PARM);
        return detail::done(direct_ ? kez_linux_ipc_send(ctx_, buffer, used)
                                    : kez_ipc_send(ctx_, buffer, used));
    }

    kez_ipc_ctx *ctx_ = nullptr;
    bool direct_ = false;
};

// ---- Listener ---------------------------------------------------------------

// The other end of a connection, for services: a listening socket at a local
// path or on TCP that accepts into kez::connection. At a local path it
// replaces a socket file that no one listens at any more, never a live one
// nor anything that is not a socket, and it removes on closing only the
// socket file it made. Failures of the system come as errno values in the
// generic category.
class listener {
public:
    listener() noexcept = default;

    // Listens where the library's open connects for |type|, by the endpoint
    // settings as they stand now: on TCP at the pair's address and port when
    // its protocol setting has TCP and not local, otherwise at the type's
    // local path, composed by the same rules as the open's (|name|: the
    // device of types 5 and 6, the listener's name of type 7; types 1 to 4
    // take none). KEZ_ERROR_INVALID_PARM for a value that is no IPC type, a
    // missing name, a name with '/', a path that would pass 99 characters,
    // or a protocol setting that names neither protocol.
    static result<listener> open(kez_ipc_type type, const char *name = nullptr) noexcept {
        const peers::rule *rule = peers::rule_for(type);
        if (rule == nullptr) return detail::failed<listener>(KEZ_ERROR_INVALID_PARM);
        const uint32_t protocol = peers::protocol_of(type);
        if ((protocol & KEZ_IPC_PROTO_LOCAL) == 0) {
            if ((protocol & KEZ_IPC_PROTO_TCP) == 0)
                return detail::failed<listener>(KEZ_ERROR_INVALID_PARM);
            return tcp(type, *rule->address, *rule->port);
        }
        char path[sizeof(sockaddr_un::sun_path)];
        if (peers::compose_path(type, name, path) != peers::path_result::ok)
            return detail::failed<listener>(KEZ_ERROR_INVALID_PARM);
        return at_path(type, path);
    }

    // Listens at the local path |path| for connections of |type|.
    static result<listener> at_path(kez_ipc_type type, std::string_view path) noexcept {
        sockaddr_un addr{};
        if (path.empty() || path.size() >= sizeof addr.sun_path ||
            path.find('\0') != std::string_view::npos)
            return detail::failed<listener>(KEZ_ERROR_INVALID_PARM);
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());

        listener l;
        l.type_ = type;
        if (std::error_code e = clear_stale(addr)) return {listener{}, e};
        l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l.fd_ < 0) return {listener{}, detail::system_error(errno)};
        if (::bind(l.fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            return {listener{}, detail::system_error(errno)};
        struct stat made {};
        if (::lstat(addr.sun_path, &made) != 0) return {listener{}, detail::system_error(errno)};
        l.path_.assign(path);
        l.device_ = made.st_dev;
        l.inode_ = made.st_ino;
        if (::listen(l.fd_, SOMAXCONN) != 0) return {listener{}, detail::system_error(errno)};
        return {std::move(l), ok()};
    }

    // Listens on TCP at |address| (IPv4, host byte order) and |port| (host
    // byte order; 0 takes a free one, which port() then tells).
    static result<listener> tcp(kez_ipc_type type, uint32_t address, uint16_t port) noexcept {
        listener l;
        l.type_ = type;
        l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l.fd_ < 0) return {listener{}, detail::system_error(errno)};
        int one = 1;
        ::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(address);
        if (::bind(l.fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(l.fd_, SOMAXCONN) != 0)
            return {listener{}, detail::system_error(errno)};
        return {std::move(l), ok()};
    }

    ~listener() { close(); }
    listener(listener &&other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          type_(other.type_),
          path_(std::move(other.path_)),
          device_(other.device_),
          inode_(other.inode_) {
        other.path_.clear();
    }
    listener &operator=(listener &&other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
            type_ = other.type_;
            path_ = std::move(other.path_);
            other.path_.clear();
            device_ = other.device_;
            inode_ = other.inode_;
        }
        return *this;
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    explicit operator bool() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // The local path listened at; empty for TCP.
    const std::string &path() const noexcept { return path_; }
    // The TCP port listened on, in host byte order; 0 for a local path.
    uint16_t port() const noexcept {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
            addr.sin_family != AF_INET)
            return 0;
        return ntohs(addr.sin_port);
    }

    // The next connection, waiting at most |timeout| for one;
    // KEZ_ERROR_IPC_TIMEOUT when none came.
    template <typename Rep, typename Period>
    result<connection> accept(std::chrono::duration<Rep, Period> timeout) noexcept {
        if (fd_ < 0) return detail::failed<connection>(KEZ_ERROR_INVALID_PARM);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(detail::to_ms(timeout));
        for (;;) {
            const auto left = detail::to_ms(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {connection{}, detail::system_error(errno)};
            if (n == 0) return detail::failed<connection>(KEZ_ERROR_IPC_TIMEOUT);
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // The connection went before it was taken: wait on.
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
                return {connection{}, detail::system_error(errno)};
            }
            // As on the connections the transport opens, a send to a peer
            // that stops reading fails after a while instead of blocking.
            const timeval wait{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            return connection::adopt(fd, type_);
        }
    }

    // Stops listening in this process but keeps the socket file for close()
    // to remove: for a service that leaves the accepting to a child process
    // it forked, and removes the path once the child is done.
    void close_socket() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    // Stops listening and removes the socket file, if it is still the one
    // this listener made.
    void close() noexcept {
        if (!path_.empty()) {
            struct stat now {};
            if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ &&
                now.st_ino == inode_ && S_ISSOCK(now.st_mode))
                ::unlink(path_.c_str());
            path_.clear();
        }
        close_socket();
    }

private:
    // Makes way at |addr| for a new listener: nothing there is fine; a socket
    // that refuses a connection is a dead listener's and is removed; a live
    // listener's socket gives EADDRINUSE and anything else EEXIST.
    static std::error_code clear_stale(const sockaddr_un &addr) noexcept {
        struct stat there {};
        if (::lstat(addr.sun_path, &there) != 0)
            return errno == ENOENT ? std::error_code{} : detail::system_error(errno);
        if (!S_ISSOCK(there.st_mode)) return detail::system_error(EEXIST);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) return detail::system_error(errno);
        const int rc = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        const int err = rc == 0 ? 0 : errno;
        ::close(probe);
        // Connected, or a listener whose backlog is full: someone listens.
        if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return detail::system_error(EADDRINUSE);
        if (err != ECONNREFUSED) return detail::system_error(err);
        if (::unlink(addr.sun_path) != 0 && errno != ENOENT) return detail::system_error(errno);
        return {};
    }

    int fd_ = -1;
    kez_ipc_type type_ = KEZC_TO_KEZS_SYNC;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// ---- Logging ----------------------------------------------------------------

namespace detail {

// What a printf conversion takes, and what an argument gives.
enum class arg_kind { none, int32, int64, floating, text, pointer, other };

template <typename T>
consteval arg_kind kind_of() {
    using U = std::remove_cvref_t<std::decay_t<T>>;
    if constexpr (std::is_same_v<U, bool>)
        return arg_kind::int32;
    else if constexpr (std::is_integral_v<U>)
        return sizeof(U) <= 4 ? arg_kind::int32 : arg_kind::int64;
    else if constexpr (std::is_floating_point_v<U>)
        return sizeof(U) <= sizeof(double) ? arg_kind::floating : arg_kind::other;
    else if constexpr (std::is_same_v<U, char *> || std::is_same_v<U, const char *>)
        return arg_kind::text;
    else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>)
        return arg_kind::pointer;
    else
        return arg_kind::other;  // an enum among them: cast it, its width is its own affair
}

// True when |format| has one conversion for each of |kinds|, in order, and
// each takes what its argument gives (signedness aside, as -Wformat has it).
consteval bool printf_matches(const char *format, const arg_kind *kinds, size_t count) {
    size_t next = 0;
    auto take = [&](arg_kind want) {
        if (next == count) return false;
        const arg_kind got = kinds[next++];
        return got == want || (want == arg_kind::pointer && got == arg_kind::text);
    };
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
        if (*p == '*') {
            if (!take(arg_kind::int32)) return false;
            ++p;
        }
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                if (!take(arg_kind::int32)) return false;
                ++p;
            }
            while (*p >= '0' && *p <= '9') ++p;
        }
        arg_kind integer = arg_kind::int32;
        if (*p == 'h') {
            ++p;
            if (*p == 'h') ++p;
        } else if (*p == 'l') {
            ++p;
            integer = arg_kind::int64;
            if (*p == 'l') ++p;
        } else if (*p == 'z' || *p == 'j' || *p == 't') {
            ++p;
            integer = arg_kind::int64;
        }
        switch (*p) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            if (!take(integer)) return false;
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (!take(arg_kind::floating)) return false;
            break;
        case 's':
            if (!take(arg_kind::text)) return false;
            break;
        case 'p':
            if (!take(arg_kind::pointer)) return false;
            break;
        default: return false;  // %n, a stray '%' at the end, or a conversion printf lacks
        }
    }
    return next == count;
}

// Named in the compiler's message when a log call's format does not fit its
// arguments; never defined, never called at run time.
void log_format_does_not_match_its_arguments();

template <typename... Args>
struct checked_format {
    const char *text;
    template <size_t N>
    consteval checked_format(const char (&format)[N]) : text(format) {
        constexpr arg_kind kinds[sizeof...(Args) + 1] = {kind_of<Args>()..., arg_kind::none};
        if (!printf_matches(format, kinds, sizeof...(Args)))
            log_format_does_not_match_its_arguments();
    }
};

}  // namespace detail

// kez_platform_debug with a format that the compiler checks against the
// arguments: a conversion that does not fit its argument, or a count that
// differs, does not compile. The format is a string literal.
template <typename... Args>
inline int debug(uint32_t flags, std::type_identity_t<detail::checked_format<Args...>> format,
                 Args... args) noexcept {
    // The format is a literal checked above; only its pointer passes here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return kez_platform_debug(flags, format.text, args...);
#pragma GCC diagnostic pop
}

}  // namespace kez

template <>
struct std::is_error_code_enum<kez::status> : std::true_type {};
