// kez::connection's bodies: the frames of the library's Linux transport
// read and written on the connection's socket.
#include "visible.h"

#include "kez/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "kez/bytes.hpp"
#include "kez/frame.hpp"
#include "kez/tls.hpp"

namespace kez {

namespace detail {
namespace {

// Milliseconds from now to |end|, rounded up; 0 once it has passed.
int ms_until(std::chrono::steady_clock::time_point end) noexcept {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return 0;
    return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                  : static_cast<int>(left);
}

// Waits until |fd| has |events| or |end| has passed; a signal waits on for
// what is left. Above 0 ready, 0 time up, below 0 failed (EBADF for a
// descriptor that is not open).
int wait_for(int fd, short events, std::chrono::steady_clock::time_point end) noexcept {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms_until(end));
        if (n > 0 && (p.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Sets the receive time-out of the socket |fd| to |ms| (0: none); false when
// it cannot be set (not a socket).
bool set_rcvtimeo(int fd, uint32_t ms) noexcept {
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Reads from |fd| without blocking (MSG_DONTWAIT), again after a signal.
ssize_t recv_now(int fd, uint8_t *at, size_t count) noexcept {
    for (;;) {
        const ssize_t n = ::recv(fd, at, count, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The bytes of one frame as kez::frame::read takes them from a socket.
// The first read either never blocks (no time to wait, or the wait was
// made already) or blocks under the socket's receive time-out, which the
// connection set a little short of the time left for a frame to begin
// (|begin|): a signal, a time-out that came early or a socket that never
// blocks hand the rest of that wait to poll. The rest of the frame is read
// by the same time-out too where a whole time-out fits in the frame's time
// (|bound|, from the first byte), each read waiting for all of the part it
// asks for; otherwise without blocking, and poll waits after a read that
// found nothing. No read or wait goes past the frame's time.
struct socket_source {
    int fd;
    std::chrono::steady_clock::time_point begin;  // when the wait for a frame ends
    std::chrono::milliseconds bound;              // how long the frame may take
    // The wait that the socket's receive time-out covers (ends within);
    // zero when no read may block.
    std::chrono::milliseconds blocking{0};
    int first_error = -1;  // why the first read failed; 0 when it did not, -1 before it
    bool flowing = false;  // the last read brought bytes
    std::chrono::steady_clock::time_point end{};  // by when the frame must be whole

    ssize_t read(uint8_t *at, size_t count) noexcept {
        if (first_error >= 0) {
            const bool block =
                blocking.count() != 0 && std::chrono::steady_clock::now() + blocking <= end;
            const ssize_t n = block ? recv_all(at, count) : recv_now(fd, at, count);
            flowing = n > 0;
            return n;
        }
        const ssize_t n = blocking.count() != 0 ? first_wait(at, count) : recv_now(fd, at, count);
        const int err = errno;
        first_error = n < 0 ? err : 0;
        flowing = n > 0;
        end = std::chrono::steady_clock::now() + bound;
        errno = err;
        return n;
    }
    // After a read that brought bytes, the next one is tried at once (the
    // rest has mostly come with them); poll waits only after one that found
    // none.
    bool wait() const noexcept { return flowing || wait_for(fd, POLLIN, end) > 0; }
    static bool log_eagain() noexcept { return false; }

private:
    // The first read, which waits until |begin| for a byte: -1 with EAGAIN
    // when none came, with the poll's errno when the wait failed.
    ssize_t first_wait(uint8_t *at, size_t count) const noexcept {
        ssize_t n = ::recv(fd, at, count, 0);
        while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = wait_for(fd, POLLIN, begin);
            if (ready <= 0) {
                if (ready == 0) errno = EAGAIN;
                return -1;
            }
            n = recv_now(fd, at, count);
        }
        return n;
    }
    // A read that blocks until |count| bytes have come, under the socket's
    // receive time-out: what came by then, or -1 with EAGAIN when nothing
    // did or a signal came first (poll then waits, within the frame's time).
    ssize_t recv_all(uint8_t *at, size_t count) const noexcept {
        const ssize_t n = ::recv(fd, at, count, MSG_WAITALL);
        if (n < 0 && errno == EINTR) errno = EAGAIN;
        return n;
    }
};

// Places a frame's payload in a block of the library's heap of the payload's
// size and one byte for the checksum: the block that is handed out, so that
// the payload is copied once, from the socket into it.
struct message_store {
    uint8_t *block = nullptr;
    uint32_t size = 0;

    uint8_t *take(uint32_t payload, const uint8_t (&)[frame::kLengthField]) noexcept {
        size = payload + frame::kChecksum;
        block = static_cast<uint8_t *>(kez_linux_mem_alloc(size));
        return block;
    }
    void drop() noexcept {
        if (block != nullptr) kez_free_z(&block, &size);
    }
};

// The records of a receive that hands nothing out, as the library's receive
// writes them.
void log_nothing_received(kez_status_t status) noexcept {
    kez_platform_debug((kez_get_debug_level() & KEZ_DBG_COMP_MASK) | KEZ_DBG_BIT_INFO,
                       "Didn't receive anything. : %s. finding messages from queue ..\n",
                       kez_status_string(status));
    kez_platform_debug(frame::error_flags(), "IPC message dequeue error:%s\n",
                       kez_status_string(KEZ_ERROR_NO_RESOURCES));
}

}  // namespace
}  // namespace detail

result<void> use_linux_transport() noexcept {
    return detail::done(kez_register_ipc_cb(kez_linux_ipc_init, kez_linux_ipc_cleanup,
                                            kez_linux_ipc_open, kez_linux_ipc_close,
                                            kez_linux_ipc_send, kez_linux_ipc_receive));
}

namespace {

// The receive time-out that the socket gets for a wait of |ms|, or 0 where
// poll makes the wait. The system counts it in scheduler ticks and may end
// it a tick or two and up to an eighth late, so it is set short of the wait
// by that much, and poll waits what is left after it.
constexpr uint32_t receive_timeout_for(uint32_t ms) noexcept {
    const uint32_t margin = ms / 8 + connection::kTickMargin;
    return ms > margin ? ms - margin : 0;
}

// A wait that failed, with the library's record.
result<message> wait_failed() noexcept {
    kez_platform_debug(frame::error_flags(), "KEZ IPC receive error = %s\n",
                       frame::errno_name(errno));
    return detail::failed<message>(KEZ_ERROR_PLATFORM_FAILURE);
}

// A wait of |ms| that ended without input, with the library's records.
result<message> timed_out(uint32_t ms) noexcept {
    if (ms != 0)
        kez_platform_debug(frame::error_flags(), "Timeout after %dms on read from KEZS\n",
                           static_cast<int>(ms));
    detail::log_nothing_received(KEZ_ERROR_IPC_TIMEOUT);
    return detail::failed<message>(KEZ_ERROR_IPC_TIMEOUT);
}

}  // namespace

result<connection> connection::open(kez_ipc_type type, const char *name) noexcept {
    connection c;
    const kez_status_t st = kez_ipc_open(type, name, &c.ctx_);
    if (st != KEZ_SUCCESS) c.ctx_ = nullptr;  // whatever the operation stored is not ours
    // The vector as it was at the open: the Linux transport's connections
    // are read and written here; any other vector's keep their vector.
    const kez_ipc_ops *ops = kez_ipc_vec;
    c.own_receive_ = c.ctx_ != nullptr && ops != nullptr && ops->receive == kez_linux_ipc_receive;
    c.own_send_ = c.ctx_ != nullptr && ops != nullptr && ops->send == kez_linux_ipc_send;
    if (c.own_receive_ || c.own_send_) c.size_buffers();
    return {std::move(c), to_error(st)};
}

namespace {

// "A.B.C.D:PORT" (or "[v6]:PORT") of the peer of the TCP socket |fd|; empty
// for any other socket.
std::string tcp_peer_of(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return {};
    char address[INET6_ADDRSTRLEN] = "";
    char text[INET6_ADDRSTRLEN + 16] = "";
    if (a.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(a);
        ::inet_ntop(AF_INET, &in.sin_addr, address, sizeof address);
        std::snprintf(text, sizeof text, "%s:%u", address, unsigned{ntohs(in.sin_port)});
    } else if (a.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, address, sizeof address);
        std::snprintf(text, sizeof text, "[%s]:%u", address, unsigned{ntohs(in6.sin6_port)});
    }
    return text;
}

}  // namespace

result<connection> connection::open(kez_ipc_type type, const tls::context &tls, const char *name,
                                    std::string *why) noexcept {
    if (!tls || tls.which() != tls::role::client) {
        kez_platform_debug(frame::error_flags(), "kez tls: no client context for the connection\n");
        return detail::failed<connection>(KEZ_ERROR_INVALID_PARM);
    }
    const uint32_t protocol = peers::protocol_of(type);
    if ((protocol & KEZ_IPC_PROTO_LOCAL) != 0 || (protocol & KEZ_IPC_PROTO_TCP) == 0) {
        kez_platform_debug(frame::error_flags(),
                           "kez tls: %s connects over a local socket, not TCP: no TLS there\n",
                           kez_ipc_type_string(type));
        return detail::failed<connection>(KEZ_ERROR_INVALID_PARM);
    }
    result<connection> r = open(type, name);
    if (r.error) return r;
    if (const kez_status_t st = r.value.start_tls(tls, why); st != KEZ_SUCCESS)
        return detail::failed<connection>(st);
    return r;
}

result<connection> connection::adopt(int fd, kez_ipc_type type, const tls::context &tls,
                                     std::string *why) noexcept {
    if (!tls) {
        ::close(fd);
        return detail::failed<connection>(KEZ_ERROR_INVALID_PARM);
    }
    result<connection> r = adopt(fd, type);
    if (r.error) return r;
    if (const kez_status_t st = r.value.start_tls(tls, why); st != KEZ_SUCCESS)
        return detail::failed<connection>(st);
    return r;
}

kez_status_t connection::start_tls(const tls::context &tls, std::string *why) noexcept {
    const std::string peer = tcp_peer_of(fd());
    kez_status_t st = KEZ_SUCCESS;
    if (peer.empty()) {
        kez_platform_debug(frame::error_flags(), "kez tls: the connection is no TCP connection\n");
        if (why != nullptr) *why = "the connection is no TCP connection";
        st = KEZ_ERROR_INVALID_PARM;
    } else if (result<tls::channel> ch = tls::channel::start(tls, fd(), peer); ch.error) {
        st = static_cast<kez_status_t>(ch.error.value());
    } else if (const result<void> shaken = ch.value.handshake(); shaken.error) {
        if (why != nullptr) *why = ch.value.why();
        st = static_cast<kez_status_t>(shaken.error.value());
    } else {
        tls_ = std::make_unique<tls::channel>(std::move(ch.value));
        return KEZ_SUCCESS;
    }
    (void)close();
    return st;
}

result<connection> connection::adopt(int fd, kez_ipc_type type) noexcept {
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
    c.direct_ = c.own_receive_ = c.own_send_ = true;
    c.size_buffers();
    return {std::move(c), ok()};
}

connection::~connection() { (void)close(); }

connection::connection(connection &&other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      direct_(other.direct_),
      own_receive_(other.own_receive_),
      own_send_(other.own_send_),
      frame_bound_(other.frame_bound_),
      timeout_fd_(std::exchange(other.timeout_fd_, -1)),
      timeout_ms_(other.timeout_ms_),
      tls_(std::move(other.tls_)) {}

connection &connection::operator=(connection &&other) noexcept {
    if (this != &other) {
        (void)close();
        ctx_ = std::exchange(other.ctx_, nullptr);
        direct_ = other.direct_;
        own_receive_ = other.own_receive_;
        own_send_ = other.own_send_;
        frame_bound_ = other.frame_bound_;
        timeout_fd_ = std::exchange(other.timeout_fd_, -1);
        timeout_ms_ = other.timeout_ms_;
        tls_ = std::move(other.tls_);
    }
    return *this;
}

result<void> connection::send(const builder &message) noexcept {
    if (ctx_ != nullptr && tls_) return tls_->send_frame(message.elements());
    if (ctx_ != nullptr && own_send_) return detail::done(write_frame(message.elements()));
    return send_buffer(message.data(), message.used());
}

result<void> connection::send(std::span<const uint8_t> elements) noexcept {
    if (ctx_ != nullptr && tls_) return tls_->send_frame(elements);
    if (ctx_ != nullptr && own_send_) return detail::done(write_frame(elements));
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

result<message> connection::receive_ms(uint32_t ms) noexcept {
    if (ctx_ == nullptr) return detail::failed<message>(KEZ_ERROR_INVALID_PARM);
    if (tls_) return receive_tls(ms);
    // Messages that the C receive queued go out first, by its rules.
    if (own_receive_ && ctx_->msg_queue == nullptr) return read_frame(ms);
    uint8_t *data = nullptr;
    int32_t length = 0;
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

result<message> connection::receive_tls(uint32_t ms) noexcept {
    result<message> r = tls_->receive_frame(std::chrono::milliseconds(ms));
    if (r.error == status{KEZ_ERROR_IPC_TIMEOUT}) return timed_out(ms);
    if (r.error == status{KEZ_ERROR_IPC_CLOSED}) {
        kez_platform_debug(frame::error_flags(), "KEZS closed the socket without responding\n");
        detail::log_nothing_received(KEZ_ERROR_IPC_CLOSED);
    }
    return r;
}

result<void> connection::close() noexcept {
    if (tls_) {
        tls_->close();
        tls_.reset();
    }
    if (ctx_ == nullptr) return {};
    const kez_status_t st = direct_ ? kez_linux_ipc_close(&ctx_) : kez_ipc_close(&ctx_);
    ctx_ = nullptr;
    timeout_fd_ = -1;
    return detail::done(st);
}

kez_ipc_ctx *connection::release() noexcept {
    if (tls_) {
        tls_->close();
        tls_.reset();
    }
    if (ctx_ != nullptr && timeout_fd_ == ctx_->fd) (void)detail::set_rcvtimeo(ctx_->fd, 0);
    timeout_fd_ = -1;
    return std::exchange(ctx_, nullptr);
}

void connection::size_buffers() const noexcept {
    const int size = kSocketBuffer;
    ::setsockopt(ctx_->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(ctx_->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool connection::set_receive_timeout(uint32_t ms) noexcept {
    const uint32_t t = receive_timeout_for(ms);
    if (t == 0) return false;
    if (timeout_fd_ == ctx_->fd && timeout_ms_ == t) return true;
    timeout_fd_ = -1;
    if (!detail::set_rcvtimeo(ctx_->fd, t)) return false;
    timeout_fd_ = ctx_->fd;
    timeout_ms_ = t;
    return true;
}

// A wait long enough for the socket's receive time-out is made by the first
// read itself, blocking under it, so that a frame costs no system call
// beyond its reads; a shorter one by poll. With no time to wait, the read
// itself asks whether a frame is there.
result<message> connection::read_frame(uint32_t ms) noexcept {
    const int fd = ctx_->fd;
    detail::socket_source source{
        fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), frame_bound_};
    if (fd < 0) {
        errno = EBADF;
        return wait_failed();
    }
    if (ms != 0 && set_receive_timeout(ms)) {
        source.blocking = std::chrono::milliseconds(ms);  // the first read waits
    } else if (ms != 0) {
        const int ready = detail::wait_for(fd, POLLIN, source.begin);
        if (ready < 0) return wait_failed();
        if (ready == 0) return timed_out(ms);
    }
    detail::message_store store;
    const frame::read_result r = frame::read(source, store);
    if (r.what == frame::outcome::frame) {
        const uint32_t payload = store.size - frame::kChecksum;
        kez_platform_debug((kez_get_debug_level() & KEZ_DBG_COMP_MASK) | KEZ_DBG_BIT_ALL,
                           "Received %d bytes %s:\n", static_cast<int>(payload + frame::kOverhead),
                           kez_ipc_type_string(ctx_->ipc_type));
        store.block[payload] = 0;  // the checksum, which is no part of the message
        return {message::adopt(store.block, payload), ok()};
    }
    if (r.what == frame::outcome::not_ready) return timed_out(ms);
    // A first read that failed: a descriptor that cannot be waited on is
    // the wait's failure, as it is where the wait comes first.
    if (r.what == frame::outcome::nothing && source.first_error > 0 &&
        detail::wait_for(fd, POLLIN, std::chrono::steady_clock::now()) < 0)
        return wait_failed();
    if (!r.in_step) frame::cut_off(fd);
    kez_platform_debug(frame::error_flags(), "KEZS closed the socket without responding\n");
    detail::log_nothing_received(KEZ_ERROR_IPC_CLOSED);
    return detail::failed<message>(KEZ_ERROR_IPC_CLOSED);
}

// One gathering write where the socket has room, going on after a write
// that took part of it until the frame is whole or the frame bound has
// passed, as the library's send does.
kez_status_t connection::write_frame(std::span<const uint8_t> payload) noexcept {
    if (payload.size() > frame::kMaxPayload ||
        !frame::accepted(static_cast<uint32_t>(payload.size()))) {
        kez_platform_debug(
            frame::error_flags(), "Invalid KEZ IPC message length to send:%u (5 to %u)\n",
            static_cast<unsigned>(payload.size()), static_cast<unsigned>(frame::kMaxPayload));
        return KEZ_ERROR_INVALID_PARM;
    }
    const auto size = static_cast<uint32_t>(payload.size());
    kez_platform_debug((kez_get_debug_level() & KEZ_DBG_COMP_MASK) | KEZ_DBG_BIT_ALL,
                       "Sending %d bytes on ipc_ctx %p\n", static_cast<int>(size),
                       static_cast<void *>(ctx_));
    uint8_t field[frame::kLengthField];
    bytes::store_be(field, size);
    uint8_t sum = frame::checksum(payload.data(), size);
    iovec parts[3] = {{field, sizeof field},
                      {const_cast<uint8_t *>(payload.data()), size},
                      {&sum, frame::kChecksum}};
    const size_t length = size_t{size} + frame::kOverhead;
    const auto end = std::chrono::steady_clock::now() + frame_bound_;
    size_t done = 0;
    int err = 0;
    while (done < length) {
        msghdr m{};
        size_t skip = done, first = 0;
        while (skip >= parts[first].iov_len) skip -= parts[first++].iov_len;
        iovec left[3];
        for (size_t i = first; i < 3; ++i) left[i - first] = parts[i];
        left[0].iov_base = static_cast<uint8_t *>(left[0].iov_base) + skip;
        left[0].iov_len -= skip;
        m.msg_iov = left;
        m.msg_iovlen = 3 - first;
        const ssize_t n = ::sendmsg(ctx_->fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        err = n < 0 ? errno : EIO;
        if (err == EINTR) continue;
        if ((err != EAGAIN && err != EWOULDBLOCK) ||
            detail::wait_for(ctx_->fd, POLLOUT, end) <= 0)
            break;
    }
    sum = 0;
    if (done == length) return KEZ_SUCCESS;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) err = EAGAIN;
    if (done == 0) {
        kez_platform_debug(frame::error_flags(),
                           "Errno %d (%s) writing socket %d. ipc_msg_len=%d\n", err,
                           frame::errno_name(err), ctx_->fd, static_cast<int>(length));
    } else {
        kez_platform_debug(frame::error_flags(),
                           "Partial write Errno %d (%s) writing socket %d. ipc_msg_len=%d "
                           "written=%d\n",
                           err, frame::errno_name(err), ctx_->fd, static_cast<int>(length),
                           static_cast<int>(done));
        // A cut frame stands in the peer's stream: the sending direction
        // is shut, so that no later frame follows it.
        ::shutdown(ctx_->fd, SHUT_WR);
    }
    return KEZ_ERROR_PLATFORM_FAILURE;
}

result<void> connection::send_buffer(const uint8_t *buffer, uint32_t used) noexcept {
    if (ctx_ == nullptr) return detail::done(KEZ_ERROR_INVALID_PARM);
    return detail::done(direct_ ? kez_linux_ipc_send(ctx_, buffer, used)
                                : kez_ipc_send(ctx_, buffer, used));
}

}  // namespace kez
