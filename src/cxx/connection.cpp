// kez::connection's bodies: the frames of the library's Linux transport
// read and written on the connection's socket.
#include "kez/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "kez/tls.hpp"
#include "kez/wire/bytes.hpp"
#include "kez/wire/frame.hpp"
#include "kez/wire/peers.hpp"
#include "message_store.h"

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

// The records of a receive that hands nothing out, as the library's receive
// writes them.
void log_nothing_received(kez_status_t status, uint32_t component) noexcept {
    kez_platform_debug(component | KEZ_DBG_BIT_INFO,
                       "Didn't receive anything. : %s. finding messages from queue ..\n",
                       kez_status_string(status));
    kez_platform_debug(component | KEZ_DBG_BIT_ERR, "IPC message dequeue error:%s\n",
                       kez_status_string(KEZ_ERROR_NO_RESOURCES));
}

}  // namespace

// One frame being read off a connection's socket: where its bytes go, how
// far it got, and its clock (the frame bound, from its first byte). A
// receive reads its frame in one of these of its own; a frame still under
// way when the receive's time-out ends is kept with the connection, moved
// into one in the library's heap, and the next receive goes on with it, so
// that the stream stays in step and no byte is lost. Whatever of a frame is
// held when it is dropped is wiped (the parser's and the store's own
// wiping).
struct frame_reading {
    using clock = std::chrono::steady_clock;

    explicit frame_reading(std::chrono::milliseconds stall_ms) noexcept
        : stall(stall_ms), bound(clock::now(), stall_ms) {}
    // Takes over the frame under way of |from|.
    explicit frame_reading(frame_reading &from) noexcept
        : store(std::exchange(from.store, MessageStore{})),
          parser(store, from.parser),
          stall(from.stall),
          bound(from.bound) {}
    frame_reading(const frame_reading &) = delete;
    frame_reading &operator=(const frame_reading &) = delete;

    // Takes |count| bytes just read where the parser wanted them at |now|;
    // the first ones start the frame's clock.
    frame::event take(size_t count, clock::time_point now) noexcept {
        if (!parser.started()) bound = frame::bound(now, stall);
        const bool in_field = parser.in_field();
        const frame::event e = parser.advance(count);
        bound.moved(now);
        if (in_field && !parser.in_field())
            bound.sized(size_t{parser.payload()} + frame::kOverhead);
        return e;
    }
    // The payload of the whole frame just read, handed over.
    message hand_out() noexcept { return store.hand_out(); }

    MessageStore store;
    frame::parser<MessageStore> parser{store};
    std::chrono::milliseconds stall;  // the frame bound's
    frame::bound bound;
};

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
result<message> wait_failed(uint32_t component) noexcept {
    kez_platform_debug(component | KEZ_DBG_BIT_ERR, "KEZ IPC receive error = %s\n",
                       frame::errno_name(errno));
    return detail::failed<message>(KEZ_ERROR_PLATFORM_FAILURE);
}

// A receive of |ms| that ended without a message, with the library's
// records; a frame under way stays with the connection.
result<message> timed_out(uint32_t ms, uint32_t component) noexcept {
    if (ms != 0)
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Timeout after %dms on read from KEZS\n",
                           static_cast<int>(ms));
    detail::log_nothing_received(KEZ_ERROR_IPC_TIMEOUT, component);
    return detail::failed<message>(KEZ_ERROR_IPC_TIMEOUT);
}

// The end of input, or a frame refused or given up: the library's records
// and KEZ_ERROR_IPC_CLOSED. A stream out of step is cut off first, so that
// no byte of the broken frame is ever taken for the start of another.
result<message> closed(int fd, bool in_step, uint32_t component) noexcept {
    if (!in_step) frame::cut_off(fd);
    kez_platform_debug(component | KEZ_DBG_BIT_ERR, "KEZS closed the socket without responding\n");
    detail::log_nothing_received(KEZ_ERROR_IPC_CLOSED, component);
    return detail::failed<message>(KEZ_ERROR_IPC_CLOSED);
}

// The first read of a frame under the socket's receive time-out, which
// waits for a byte; a signal, a time-out that came early or a socket that
// never blocks hand the rest of the wait, until |until|, to poll. -1 with
// EAGAIN when nothing came, with the poll's errno when the wait failed.
ssize_t first_wait(int fd, std::span<uint8_t> at,
                   detail::frame_reading::clock::time_point until) noexcept {
    ssize_t n = ::recv(fd, at.data(), at.size(), 0);
    while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int ready = detail::wait_for(fd, POLLIN, until);
        if (ready <= 0) {
            if (ready == 0) errno = EAGAIN;
            return -1;
        }
        n = detail::recv_now(fd, at.data(), at.size());
    }
    return n;
}

// A read that waits for all of |at| under the socket's receive time-out:
// what came by then, or -1 with EAGAIN when nothing did or a signal came
// first (poll then waits).
ssize_t recv_all(int fd, std::span<uint8_t> at) noexcept {
    const ssize_t n = ::recv(fd, at.data(), at.size(), MSG_WAITALL);
    if (n < 0 && errno == EINTR) errno = EAGAIN;
    return n;
}

// How kez::frame::send writes a connection's frames: gathering writes that
// never wait for room nor raise SIGPIPE, and poll to wait for room.
struct SocketSink {
    int socket;

    ssize_t write(const iovec *parts, int count) const noexcept {
        msghdr m{};
        m.msg_iov = const_cast<iovec *>(parts);
        m.msg_iovlen = static_cast<size_t>(count);
        return ::sendmsg(socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    int wait(frame::bound::clock::time_point until) const noexcept {
        return detail::wait_for(socket, POLLOUT, until);
    }
    static frame::bound::clock::time_point now() noexcept { return frame::bound::clock::now(); }
    int fd() const noexcept { return socket; }
};

// What the reading of the rest of a frame needs of its receive.
struct Receipt {
    int fd;
    uint32_t type;                                   // the context's IPC type, for the records
    uint32_t ms;                                     // the receive's time-out
    detail::frame_reading::clock::time_point until;  // and when it ends
    uint32_t component;
    uint32_t blocking_ms;  // the socket's receive time-out; 0 where no read may block
};

// What the parser's event makes of the frame, with the reader's records
// (kez::frame::judge): nothing yet (read on), or the receive's result.
std::optional<result<message>> settle(detail::frame_reading &r, frame::event e,
                                      const Receipt &c) noexcept {
    frame::read_result out;
    if (!frame::judge(e, r.parser, c.component, out)) return std::nullopt;
    if (out.what != frame::outcome::frame) return closed(c.fd, out.in_step, c.component);
    kez_platform_debug(c.component | KEZ_DBG_BIT_ALL, "Received %d bytes %s:\n",
                       static_cast<int>(r.parser.payload() + frame::kOverhead),
                       kez_ipc_type_string(c.type));
    return result<message>{r.hand_out(), ok()};
}

// How the wait for the next piece of a frame ended.
enum class Piece : uint8_t {
    came,     // bytes came
    time_up,  // the receive's time-out ended, the frame still has time
    stalled,  // the frame bound gave the frame up, or the wait failed
    ended,    // the end of input
    failed,   // a read failed
};

// Reads the next piece of the frame under way into where its parser wants
// it: at once where bytes are waiting, else after poll says they came, never
// past the frame bound nor the receive's time-out (nor, while the bytes keep
// coming at once, past kReceiveOverrun beyond it). A read blocks only under
// the socket's receive time-out, where a whole one fits in both.
Piece next_piece(detail::frame_reading &r, const Receipt &c, size_t &got) noexcept {
    using clock = detail::frame_reading::clock;
    for (;;) {
        const clock::time_point now = clock::now();
        if (r.bound.expired(now)) return Piece::stalled;
        if (now >= c.until + connection::kReceiveOverrun) return Piece::time_up;
        const clock::time_point end = std::min(r.bound.deadline(), c.until);
        const std::span<uint8_t> at = r.parser.want();
        const bool block =
            c.blocking_ms != 0 && now + std::chrono::milliseconds(c.blocking_ms) <= end;
        const ssize_t n = block ? recv_all(c.fd, at) : detail::recv_now(c.fd, at.data(), at.size());
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Piece::came;
        }
        if (n == 0) return Piece::ended;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            kez_platform_debug(c.component | KEZ_DBG_BIT_ERR, "Read fd failure:%s\n",
                               frame::errno_name(errno));
            return Piece::failed;
        }
        const int ready = detail::wait_for(c.fd, POLLIN, end);
        if (ready < 0) return Piece::stalled;
        if (ready == 0) {
            const clock::time_point after = clock::now();
            if (r.bound.expired(after)) return Piece::stalled;
            if (after >= c.until) return Piece::time_up;
        }
    }
}

// Reads on with the frame under way, from the parser's event |e|, until the
// frame is over (the receive's result) or the receive's time-out ends with
// the frame still under way (nothing: the caller keeps the frame).
std::optional<result<message>> read_rest(detail::frame_reading &r, frame::event e,
                                         const Receipt &c) noexcept {
    for (;;) {
        if (std::optional<result<message>> done = settle(r, e, c)) return done;
        size_t got = 0;
        const Piece p = next_piece(r, c, got);
        if (p == Piece::came) {
            e = r.take(got, detail::frame_reading::clock::now());
            continue;
        }
        if (p == Piece::time_up) return std::nullopt;
        const frame::outcome why = p == Piece::ended    ? frame::outcome::ended
                                   : p == Piece::failed ? frame::outcome::read_failed
                                                        : frame::outcome::stalled;
        const frame::read_result out = frame::give_up(r.parser, why, c.component);
        return closed(c.fd, out.in_step, c.component);
    }
}

// A frame kept for the next receive: moved into a block of the library's
// heap. The frame ends the connection where there is no block for it.
detail::frame_reading *keep(detail::frame_reading &r, const Receipt &c) noexcept {
    void *room = kez_linux_mem_alloc(sizeof(detail::frame_reading));
    if (room == nullptr) {
        kez_platform_debug(c.component | KEZ_DBG_BIT_ERR,
                           "Unable to allocate memory for ipc read.\n");
        return nullptr;
    }
    return new (room) detail::frame_reading(r);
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
      reading_(std::exchange(other.reading_, nullptr)),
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
        reading_ = std::exchange(other.reading_, nullptr);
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
    if (own_receive_) {
        // Messages that the C receive queued on the context go out first,
        // oldest first, without reading the socket: the frame behind them
        // is read by a later receive.
        if (ctx_->msg_queue != nullptr) return take_queued();
        return read_frame(ms);
    }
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
    const uint32_t component = kez_get_debug_level() & KEZ_DBG_COMP_MASK;
    if (r.error == status{KEZ_ERROR_IPC_TIMEOUT}) return timed_out(ms, component);
    if (r.error == status{KEZ_ERROR_IPC_CLOSED}) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "KEZS closed the socket without responding\n");
        detail::log_nothing_received(KEZ_ERROR_IPC_CLOSED, component);
    }
    return r;
}

result<message> connection::take_queued() noexcept {
    kez_ipc_msg *head = ctx_->msg_queue;
    ctx_->msg_queue = head->next;
    uint8_t *data = head->data;
    const uint32_t size = head->size > 0 ? static_cast<uint32_t>(head->size) : 0;
    uint32_t node = sizeof *head;
    auto *block = reinterpret_cast<uint8_t *>(head);
    kez_free_z(&block, &node);
    if (size == 0) {
        // An empty record hands nothing out, as the C receive's copy of it.
        if (data != nullptr) kez_free_z(&data, nullptr);
        return detail::failed<message>(KEZ_ERROR_NO_RESOURCES);
    }
    return {message::adopt(data, size), ok()};
}

result<void> connection::close() noexcept {
    if (tls_) {
        tls_->close();
        tls_.reset();
    }
    drop_frame();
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
    drop_frame();
    if (ctx_ != nullptr && timeout_fd_ == ctx_->fd) (void)detail::set_rcvtimeo(ctx_->fd, 0);
    timeout_fd_ = -1;
    return std::exchange(ctx_, nullptr);
}

void connection::drop_frame() noexcept {
    detail::frame_reading *kept = std::exchange(reading_, nullptr);
    if (kept == nullptr) return;
    kept->~frame_reading();
    auto *block = reinterpret_cast<uint8_t *>(kept);
    uint32_t size = sizeof *kept;
    kez_free_z(&block, &size);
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

// Waits up to |ms| for a frame, or for the rest of the one under way, and
// reads it. The first bytes of a new frame are waited for by the first read
// itself, blocking under the socket's receive time-out, where the wait is
// long enough for one, so that a frame costs no system call beyond its
// reads; by poll where it is shorter; with no time to wait, the read itself
// asks whether a frame is there.
result<message> connection::read_frame(uint32_t ms) noexcept {
    using clock = detail::frame_reading::clock;
    const uint32_t component = kez_get_debug_level() & KEZ_DBG_COMP_MASK;
    const int fd = ctx_->fd;
    Receipt c{fd,        ctx_->ipc_type,
              ms,        clock::now() + std::chrono::milliseconds(ms),
              component, timeout_fd_ == fd ? timeout_ms_ : 0};
    if (fd < 0) {
        errno = EBADF;
        return wait_failed(component);
    }
    if (reading_ != nullptr) {
        // The frame an earlier receive kept.
        std::optional<result<message>> done = read_rest(*reading_, frame::event::more, c);
        if (!done) return timed_out(ms, component);
        drop_frame();
        return std::move(*done);
    }
    detail::frame_reading r(frame_bound_);
    const std::span<uint8_t> at = r.parser.want();
    ssize_t n;
    if (ms != 0 && set_receive_timeout(ms)) {
        c.blocking_ms = timeout_ms_;
        n = first_wait(fd, at, c.until);
    } else {
        if (ms != 0) {
            const int ready = detail::wait_for(fd, POLLIN, c.until);
            if (ready < 0) return wait_failed(component);
            if (ready == 0) return timed_out(ms, component);
        }
        n = detail::recv_now(fd, at.data(), at.size());
    }
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return timed_out(ms, component);
        // A first read that failed: a descriptor that cannot be waited on is
        // the wait's failure, as it is where the wait comes first.
        if (n < 0 && detail::wait_for(fd, POLLIN, clock::now()) < 0) return wait_failed(component);
        return closed(fd, true, component);
    }
    std::optional<result<message>> done =
        read_rest(r, r.take(static_cast<size_t>(n), clock::now()), c);
    if (done) return std::move(*done);
    reading_ = keep(r, c);
    if (reading_ == nullptr) return closed(fd, false, component);
    return timed_out(ms, component);
}

// Writes |payload| as one frame with the library's one frame writer: one
// gathering write where the socket has room, going on after a write that
// took part of it until the frame is whole or the frame bound gives it up,
// with the sender's records and the shutdown after a partial write.
kez_status_t connection::write_frame(std::span<const uint8_t> payload) noexcept {
    SocketSink sink{ctx_->fd};
    return frame::send(sink, payload, ctx_, kez_get_debug_level() & KEZ_DBG_COMP_MASK,
                       frame_bound_);
}

result<void> connection::send_buffer(const uint8_t *buffer, uint32_t used) noexcept {
    if (ctx_ == nullptr) return detail::done(KEZ_ERROR_INVALID_PARM);
    return detail::done(direct_ ? kez_linux_ipc_send(ctx_, buffer, used)
                                : kez_ipc_send(ctx_, buffer, used));
}

}  // namespace kez
