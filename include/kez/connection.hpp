// kez::connection: one connection context, closed when it goes, that reads
// and writes the frames of the library's Linux transport itself. The
// bodies are compiled into libkez++.so.1 (src/cxx/connection.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "kez.h"
#include "kez/builder.hpp"
#include "kez/export.hpp"
#include "kez/message.hpp"
#include "kez/status.hpp"
#include "kez/tls.hpp"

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

// The frame under way on a connection (src/cxx/connection.cpp).
struct frame_reading;

}  // namespace detail

// Registers the library's own Linux transport as the process's IPC vector,
// which kez::connection::open goes through.
KEZXX_EXPORT result<void> use_linux_transport() noexcept;

// One connection context (kez_ipc_ctx), closed when it goes: its socket
// closed, whatever is still queued on it discarded.
//
// A connection of the library's Linux transport (accepted by kez::listener,
// adopted, or opened while the Linux transport is the registered vector)
// reads and writes its frames itself, by the same rules as the library's
// reader and sender and with the same records, statuses and messages for the
// same bytes, but without the 1 ms pause that the C reader makes before
// each read: it waits for a frame in its first read (blocking under the
// socket's receive time-out, SO_RCVTIMEO, which it sets itself and keeps
// for as long as the wait asked for stays the same) or with poll, reads
// each payload straight into the block it hands out (one copy, no queue),
// and writes a frame from the caller's bytes with one gathering write. Its
// sockets' buffers are sized so that a largest frame fits in them. The
// receive time-out changes none of the library's own reads, which wait for
// input before they read; a program that reads the socket itself takes it
// back with release(), which clears it. A connection opened through another
// vector that the program registered goes through that vector.
//
// Every wait has a bound. A receive returns within its time-out (a few
// milliseconds late at most), also while a frame is under way: the bytes of
// a frame read so far stay with the connection, and the next receive goes on
// with the same frame, so the stream stays in step and nothing is lost. A
// frame, read or sent, is given up by the frame bound (kez::frame::bound):
// when kFrameBound (10 s, KEZ_IPC_FRAME_STALL_MS, or what set_frame_bound
// set) passes with no byte of it moving, or when it has taken longer than
// that plus its size at KEZ_IPC_FRAME_MIN_RATE (32 KiB/s); a frame that keeps
// moving at that rate or faster is never cut. A frame given up on the way in
// ends the connection (KEZ_ERROR_IPC_CLOSED, the stream cut off); one given
// up on the way out fails the send (KEZ_ERROR_PLATFORM_FAILURE), and where
// part of it went the sending direction is shut. An out-of-band byte on the
// socket (MSG_OOB) is no input: it never holds a read, and a frame around
// it is read whole.
class KEZXX_EXPORT connection {
public:
    // How long a frame, read or sent, may go without a byte of it moving:
    // the stall of the library's frame bound.
    static constexpr std::chrono::milliseconds kFrameBound{KEZ_IPC_FRAME_STALL_MS};
    // The send and receive buffers asked for on the connection's socket: a
    // largest frame and room to spare. The system may grant less
    // (net.core.wmem_max, rmem_max); then frames come in more pieces.
    static constexpr int kSocketBuffer = 2 << 20;
    // How much shorter than a receive's wait the socket's receive time-out
    // is set, beyond an eighth of the wait: two scheduler ticks of the
    // coarsest clock the system may run (100 Hz).
    static constexpr uint32_t kTickMargin = 20;
    // How far past its time-out a receive may go on reading a frame whose
    // bytes keep coming at once, before it keeps the rest for the next one.
    static constexpr std::chrono::milliseconds kReceiveOverrun{100};

    connection() noexcept = default;

    // Connects to the peer of |type| through the IPC vector (kez_ipc_open);
    // |name| as kez_ipc_open takes it (the device or listener name of types
    // 5 to 7). May block for as long as the transport's open does.
    static result<connection> open(kez_ipc_type type, const char *name = nullptr) noexcept;

    // Connects as open() does, over TCP, and speaks TLS 1.3 on the
    // connection as the client of |tls| (kez/tls.hpp): the service's
    // certificate checked against the CA and the name the context expects,
    // the handshake done within the context's handshake time (at most
    // KEZ_IPC_OPEN_WAIT_MS) after the connect. Every frame then goes inside
    // the session, by the frame bound (kez::frame::bound). Fails with
    // KEZ_ERROR_INVALID_PARM when |tls| is no client context or the type's
    // pair connects over a local socket (whose peers the kernel names), and
    // as the handshake fails (kez::tls::channel::handshake; the record says
    // why), the connection closed. A service that refuses this client's
    // certificate says so after the handshake, in TLS 1.3: the first receive
    // then fails with KEZ_ERROR_IPC_CLOSED and a record of the service's
    // alert (or of the reset of its socket, which may overtake the alert).
    // |why|, when given, receives the reason of a failed handshake.
    static result<connection> open(kez_ipc_type type, const tls::context &tls,
                                   const char *name = nullptr, std::string *why = nullptr) noexcept;
    // Takes over the connected TCP socket |fd| as adopt() does and speaks
    // TLS on it in |tls|'s role, client or service, the handshake made
    // within the context's handshake time: for a program that connects or
    // accepts its sockets itself. Fails as open() with a context does; the
    // descriptor is closed also when this fails.
    static result<connection> adopt(int fd, kez_ipc_type type, const tls::context &tls,
                                    std::string *why = nullptr) noexcept;

    // Takes over the connected socket |fd| as a Linux-transport context of
    // |type|; the descriptor is closed also when this fails.
    static result<connection> adopt(int fd, kez_ipc_type type) noexcept;

    ~connection();
    connection(connection &&other) noexcept;
    connection &operator=(connection &&other) noexcept;
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    explicit operator bool() const noexcept { return ctx_ != nullptr; }
    kez_ipc_ctx *context() const noexcept { return ctx_; }
    int fd() const noexcept { return ctx_ == nullptr ? -1 : ctx_->fd; }

    // Sets the stall of the frame bound on this connection (kFrameBound
    // until set; at least 1 ms), for a program that would rather give up a
    // slow peer sooner: a frame is given up when |bound| passes with no byte
    // of it moving, or when it has taken longer than |bound| plus its size
    // at KEZ_IPC_FRAME_MIN_RATE. Only where the connection reads and writes
    // frames itself; a frame under way keeps the bound it began with.
    void set_frame_bound(std::chrono::milliseconds bound) noexcept {
        frame_bound_ = bound < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : bound;
    }

    // The TLS session of a connection opened with a TLS context; null for
    // a plain one.
    const tls::channel *tls_session() const noexcept { return tls_.get(); }

    // True when this connection reads its frames itself (see above).
    bool reads_itself() const noexcept { return ctx_ != nullptr && own_receive_; }

    // Sends a builder's message as one frame; the builder keeps it.
    // KEZ_ERROR_INVALID_PARM for a message outside 5 to 1,049,856 bytes,
    // KEZ_ERROR_PLATFORM_FAILURE when the peer has gone or leaves no room
    // for the frame within kFrameBound.
    result<void> send(const builder &message) noexcept;
    // Sends |elements| (the message's bytes, no capacity header) as one frame.
    result<void> send(std::span<const uint8_t> elements) noexcept;

    // The next message, waiting at most |timeout| for one. KEZ_ERROR_IPC_TIMEOUT
    // when none came, KEZ_ERROR_IPC_CLOSED when the peer has gone. A message
    // that had waited in the connection's queue is handed out as a success
    // however the reception went, unless a received message was lost on the
    // way (KEZ_ERROR_NO_RESOURCES, KEZ_ERROR_IPC_BAD_MSG), which is reported
    // beside it.
    template <typename Rep, typename Period>
    result<message> receive(std::chrono::duration<Rep, Period> timeout) noexcept {
        return receive_ms(detail::to_ms(timeout));
    }

    // Closes now: discards the queue, closes the socket, frees the context.
    result<void> close() noexcept;
    // Hands the context to the caller, who closes it with kez_ipc_close (or
    // kez_linux_ipc_close for an accepted one). The socket goes without the
    // receive time-out that the connection gave it, and without its TLS
    // session, which is ended first (close_notify); a frame under way (part
    // of one read) is wiped and dropped.
    kez_ipc_ctx *release() noexcept;

private:
    // receive() with its time-out in whole milliseconds.
    result<message> receive_ms(uint32_t ms) noexcept;
    // Speaks TLS on the connection in |tls|'s role, the handshake made; on
    // failure the connection is closed and the status given.
    kez_status_t start_tls(const tls::context &tls, std::string *why) noexcept;
    // receive() inside the TLS session.
    result<message> receive_tls(uint32_t ms) noexcept;
    // Asks for socket buffers that hold a largest frame, so that one comes
    // in few pieces.
    void size_buffers() const noexcept;
    // Gives the socket the receive time-out for a wait of |ms|, unless it
    // has it already: false where the wait is too short for one or the
    // option cannot be set (poll waits then).
    bool set_receive_timeout(uint32_t ms) noexcept;
    // Waits up to |ms| for a frame, or the rest of the one under way, and
    // reads it, by the library's receive's rules.
    result<message> read_frame(uint32_t ms) noexcept;
    // The oldest message that the C receive queued on the context.
    result<message> take_queued() noexcept;
    // Wipes and releases the frame under way, if any.
    void drop_frame() noexcept;
    // Writes |payload| as one frame, as the library's send does.
    kez_status_t write_frame(std::span<const uint8_t> payload) noexcept;
    result<void> send_buffer(const uint8_t *buffer, uint32_t used) noexcept;

    kez_ipc_ctx *ctx_ = nullptr;
    bool direct_ = false;       // the Linux transport's operations, not the vector's
    bool own_receive_ = false;  // frames read here
    bool own_send_ = false;     // frames written here
    std::chrono::milliseconds frame_bound_ = kFrameBound;
    int timeout_fd_ = -1;                       // the socket whose receive time-out was set here
    uint32_t timeout_ms_ = 0;                   // that time-out
    detail::frame_reading *reading_ = nullptr;  // the frame under way, kept between receives
    std::unique_ptr<tls::channel> tls_;         // the session every frame goes inside, if any
};

}  // namespace kez
