// kez::connection: one connection context, closed when it goes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "kez.h"
#include "kez/builder.hpp"
#include "kez/bytes.hpp"
#include "kez/message.hpp"
#include "kez/status.hpp"

namespace kez {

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

}  // namespace kez
