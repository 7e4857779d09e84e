// kez::server: a service's end of many connections on one thread. It listens
// where a type's connectors connect (or on sockets it is handed), checks who
// connects before it reads a byte, reads frames without pausing as they
// arrive, calls the program's handler with each message, queues the replies
// of peers that read slowly, and holds its limits: connections in all and per
// user, idle time, bytes queued for a peer, the time a frame may take, the
// frame's size.
//
//     kez::server s({.on_message = [](kez::session &peer, std::span<const uint8_t> m) {
//         kez::builder reply;  ... reply.put(...) ...
//         (void)peer.send(reply);
//     }});
//     if (auto r = s.listen(KEZC_TO_KEZS_SYNC); !r) ...;   // or s.listen_activated()
//     s.run();                                             // until s.stop()
//
// Threads. A server and its sessions belong to the thread that runs it;
// only stop() and post() may be called from elsewhere (stop() from a signal
// handler too). To use several cores, run one server per thread, each on the
// same listening socket (share_listeners_of): the kernel wakes one of them
// for each new connection, and each serves its connections by itself.
//
// An outside event loop (asio, libuv, sd-event) watches fd() for input and
// calls process() when it is readable, and at the latest after
// next_timeout(); run() is that loop on its own.
//
// Waits. run() waits for input without bound until stop(); process() never
// waits. A frame must arrive whole within limits::frame_time (10 s), queued
// bytes must move within limits::send_wait (10 s), and a stopping server
// gives its queued replies at most limits::drain (1 s) to go out.
//
// Records. Refusals (a peer not admitted, a limit reached, a refused frame)
// are logged at error level through kez_platform_debug, with the peer named:
// "uid U gid G pid P" for a local peer, "TCP A.B.C.D:PORT" for a TCP one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kez.h"
#include "kez/builder.hpp"
#include "kez/bytes.hpp"
#include "kez/connection.hpp"
#include "kez/frame.hpp"
#include "kez/listener.hpp"
#include "kez/log.hpp"
#include "kez/peer_owner.hpp"
#include "kez/peers.hpp"
#include "kez/status.hpp"
#include "kez/tls.hpp"

#if defined(KEZ_SERVER_WITH_LIBSYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace kez {

// ---- Who connects -------------------------------------------------------------

// The peer of a connection. A local peer's credentials are the kernel's
// (SO_PEERCRED: the user, group and process that connected). A TCP peer has
// none: only its address and port, which say nothing of who it is.
struct peer_credentials {
    bool local = false;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    uint32_t address = 0;  // TCP: IPv4, host byte order
    uint16_t port = 0;     // TCP: host byte order
    // A TCP peer on the loopback whose socket's owner the kernel's table
    // named (kez/peer_owner.hpp): |uid| is that user; no group, no process.
    bool owner_known = false;

    // "uid 1000 gid 1000 pid 4211", or "TCP 127.0.0.1:53422".
    std::string text() const {
        if (local)
            return "uid " + std::to_string(uid) + " gid " + std::to_string(gid) + " pid " +
                   std::to_string(pid);
        in_addr a{htonl(address)};
        char dotted[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        return std::string("TCP ") + dotted + ":" + std::to_string(port) +
               (owner_known ? " uid " + std::to_string(uid) : "");
    }
};

// Who may connect, checked on each connection before a byte of it is read.
// Rules by user or group admit local peers only, since a TCP peer has no
// credentials; only any() and a function that says so admit TCP peers.
class admission {
public:
    // The default: root and the server's own (effective) user. A service
    // that serves other users says which (users, groups), as its socket
    // file's mode must then let them in as well.
    admission() noexcept = default;

    // Any peer, local or TCP.
    static admission any() { return admission(kind::any); }
    // Root and the server's own user.
    static admission same_user() { return admission(kind::same_user); }
    // Root alone.
    static admission root_only() { return admission(kind::root_only); }
    // Root and the users listed.
    static admission users(std::vector<uid_t> uids) {
        admission a(kind::listed);
        a.uids_ = std::move(uids);
        return a;
    }
    // Root and the members of the groups listed, by the peer's primary group.
    static admission groups(std::vector<gid_t> gids) {
        admission a(kind::listed);
        a.gids_ = std::move(gids);
        return a;
    }
    // Root, the users and the groups listed.
    static admission users_and_groups(std::vector<uid_t> uids, std::vector<gid_t> gids) {
        admission a(kind::listed);
        a.uids_ = std::move(uids);
        a.gids_ = std::move(gids);
        return a;
    }
    // Whatever |rule| says of the peer's credentials (TCP peers included).
    static admission when(std::function<bool(const peer_credentials &)> rule) {
        admission a(kind::function);
        a.rule_ = std::move(rule);
        return a;
    }

    bool admits(const peer_credentials &peer) const {
        switch (kind_) {
        case kind::any: return true;
        case kind::function: return rule_ && rule_(peer);
        default: break;
        }
        // A loopback TCP peer is judged by its socket's owner; its group is
        // unknown, so a rule on groups admits it only by the users it lists.
        if (!peer.local && !peer.owner_known) return false;
        if (peer.uid == 0) return true;
        switch (kind_) {
        case kind::same_user: return peer.uid == ::geteuid();
        case kind::listed:
            return std::find(uids_.begin(), uids_.end(), peer.uid) != uids_.end() ||
                   (peer.local && std::find(gids_.begin(), gids_.end(), peer.gid) != gids_.end());
        default: return false;  // root_only
        }
    }

private:
    enum class kind : uint8_t { same_user, any, root_only, listed, function };
    explicit admission(kind k) noexcept : kind_(k) {}
    kind kind_ = kind::same_user;
    std::vector<uid_t> uids_;
    std::vector<gid_t> gids_;
    std::function<bool(const peer_credentials &)> rule_;
};

// ---- Limits ---------------------------------------------------------------------

struct server_limits {
    // Connections at once, in all and of one user (TCP peers: of one address).
    size_t connections = 4096;
    size_t per_user = 1024;
    // A connection on which nothing arrives this long is closed; 0: never.
    std::chrono::milliseconds idle{0};
    // Bytes queued for a peer that does not read; past it the connection is
    // cut. Never below one frame of the largest payload.
    size_t queued_bytes = 4u << 20;
    // How long queued bytes may wait for the peer to take any of them: by
    // default the library's send wait.
    std::chrono::milliseconds send_wait{peers::kSendWaitMs};
    // How long a frame may take to arrive whole, from its first byte: by
    // default the library's frame bound.
    std::chrono::milliseconds frame_time{connection::kFrameBound};
    // The largest payload taken; a length field above it cuts the connection.
    uint32_t max_payload = frame::kMaxPayload;
    // How long a stopping server waits for its queued replies to go out.
    std::chrono::milliseconds drain{1000};
};

// Why a connection ended.
enum class close_reason : uint8_t {
    peer_closed,     // the peer closed its end between frames
    cut_frame,       // the peer closed, or stalled past frame_time, inside a frame
    refused_length,  // a length field above the largest payload
    idle,            // nothing arrived within limits::idle
    queue_full,      // more queued for the peer than limits::queued_bytes
    send_wait,       // queued bytes did not move within limits::send_wait
    no_memory,       // no memory for a frame or a reply
    failed,          // the socket failed (the errno is in the record)
    closed,          // the service closed it (session::close, server::close)
    stopped,         // the server stopped
    tls_refused,     // the TLS handshake failed or ran out of time (the record says why)
};

// A frame that was read whole and refused; the connection stays in step and
// open.
enum class frame_fault : uint8_t {
    short_payload,  // a length field of 0 to 4
    bad_checksum,   // the checksum byte does not match the payload
};

inline const char *to_text(close_reason r) noexcept {
    switch (r) {
    case close_reason::peer_closed: return "the peer closed the connection";
    case close_reason::cut_frame: return "cut frame: the peer closed or stalled inside a frame";
    case close_reason::refused_length: return "refused length: the frame is too long";
    case close_reason::idle: return "idle too long";
    case close_reason::queue_full: return "the peer does not read: its queue is full";
    case close_reason::send_wait: return "the peer does not read: the send wait ran out";
    case close_reason::no_memory: return "no memory";
    case close_reason::failed: return "the socket failed";
    case close_reason::closed: return "closed by the service";
    case close_reason::stopped: return "the server stopped";
    case close_reason::tls_refused: return "refused in the TLS handshake";
    }
    return "?";
}
inline const char *to_text(frame_fault f) noexcept {
    return f == frame_fault::bad_checksum ? "wrong checksum" : "refused length: below 5 bytes";
}

// ---- Frames in and out ----------------------------------------------------------

namespace detail {

// A block of the library's heap that grows, keeps a run of bytes
// [begin, end), and wipes what it held before it is moved, reused or freed.
class byte_run {
public:
    byte_run() noexcept = default;
    ~byte_run() { release(); }
    byte_run(const byte_run &) = delete;
    byte_run &operator=(const byte_run &) = delete;

    uint8_t *data() const noexcept { return block_ + begin_; }
    size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return begin_ == end_; }
    // Room behind the bytes.
    uint8_t *tail() const noexcept { return block_ + end_; }
    size_t room() const noexcept { return capacity_ - end_; }
    void grew(size_t n) noexcept { end_ += n; }
    // Takes |n| bytes off the front; once none are left, wipes what the
    // block held and starts it over.
    void consume(size_t n) noexcept {
        begin_ += n;
        if (begin_ == end_) {
            kez_zeroize_buffer(block_, static_cast<uint32_t>(end_));
            begin_ = end_ = 0;
        }
    }
    // Makes room for |n| more bytes behind the ones held: moves them to the
    // front, or into a larger block. False when no memory is left.
    bool reserve(size_t n) noexcept {
        if (room() >= n) return true;
        const size_t held = size();
        if (begin_ > 0 && capacity_ - held >= n) {
            std::memmove(block_, block_ + begin_, held);
            kez_zeroize_buffer(block_ + held, static_cast<uint32_t>(end_ - held));
            begin_ = 0;
            end_ = held;
            return true;
        }
        const size_t want = std::max({held + n, capacity_ * 2, size_t{4096}});
        auto *bigger = static_cast<uint8_t *>(kez_linux_mem_alloc(want));
        if (bigger == nullptr) return false;
        if (held > 0) std::memcpy(bigger, block_ + begin_, held);
        release();
        block_ = bigger;
        capacity_ = want;
        end_ = held;
        return true;
    }
    // Gives a large block back once it holds nothing.
    void shrink(size_t keep) noexcept {
        if (empty() && capacity_ > keep) release();
    }
    void release() noexcept {
        if (block_ != nullptr) {
            kez_zeroize_buffer(block_, static_cast<uint32_t>(end_));
            kez_linux_mem_free(block_);
        }
        block_ = nullptr;
        capacity_ = begin_ = end_ = 0;
    }

private:
    uint8_t *block_ = nullptr;
    size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// The reading side of one connection: bytes as they arrive, in reads as
// large as the socket gives, cut into frames by kez::frame::parser, by the
// receivers' rules. A payload of 5 to the largest is a message when its
// checksum matches; a length field of 0 to 4, or a wrong checksum, is a
// frame read whole and refused; a length field above the largest ends the
// connection. Many frames come out of one read, each payload handed out
// where it lies, without a copy or a block of its own: the parser's store
// is the run of bytes itself.
class frame_input {
public:
    enum class what : uint8_t { more, message, short_payload, bad_checksum, too_long, no_memory };
    struct piece {
        what kind = what::more;
        std::span<const uint8_t> payload{};
    };

    frame_input() noexcept { parser_.emplace(store_); }
    frame_input(const frame_input &) = delete;
    frame_input &operator=(const frame_input &) = delete;

    // Room for the next read, at least |at_least| bytes; an empty span when
    // no memory is left. While a payload is being read, the run already has
    // room for it and for a read beyond it, and does not move.
    std::span<uint8_t> room(size_t at_least) noexcept {
        if (!store_.holding && !in_.reserve(at_least)) return {};
        return {in_.tail(), in_.room()};
    }
    void received(size_t n) noexcept { in_.grew(n); }

    // The next frame held whole (its payload valid until the next call), or
    // |more| when the rest has yet to come.
    piece next(uint32_t max_payload) noexcept {
        if (taken_ > 0) {
            in_.consume(taken_);
            taken_ = 0;
        }
        store_.max_payload = max_payload;
        while (fed_ < in_.size()) {
            // The length field and the bytes of a short frame are copied into
            // the parser; a payload's bytes are already where it wants them.
            const std::span<uint8_t> at = parser_->want();
            const size_t n = std::min(at.size(), in_.size() - fed_);
            const uint8_t *from = in_.data() + fed_;
            if (at.data() != from) std::memcpy(at.data(), from, n);
            fed_ += n;
            switch (parser_->advance(n)) {
            case frame::event::more: continue;
            case frame::event::length_refused:
                if (!parser_->want().empty()) continue;  // a short frame: its rest is read past
                return {what::too_long, {}};
            case frame::event::no_memory:
                return {parser_->payload() > max_payload ? what::too_long : what::no_memory, {}};
            case frame::event::short_refused: return frame_over(what::short_payload);
            case frame::event::bad_checksum: return frame_over(what::bad_checksum);
            case frame::event::frame: {
                const uint32_t length = parser_->payload();
                return frame_over(what::message, {in_.data() + frame::kLengthField, length});
            }
            }
        }
        return {};
    }
    // True while part of a frame is held.
    bool partial() const noexcept { return in_.size() > taken_; }
    void shrink() noexcept {
        if (taken_ == 0) in_.shrink(kKeep);
    }

private:
    static constexpr size_t kKeep = 64 * 1024;
    static constexpr size_t kBeyond = 16 * 1024;  // room for a read past a payload

    // The parser's store: room for a payload where its bytes lie in the run,
    // right behind its length field. The run is given room for the whole
    // frame and a read beyond it at once, so that it does not move while the
    // payload is read into it. A refused payload stays in the run, which
    // wipes it once it is consumed.
    struct run_store {
        byte_run &run;
        uint32_t max_payload = frame::kMaxPayload;
        bool holding = false;  // a payload is being read into the run

        uint8_t *take(uint32_t payload, const uint8_t (&)[frame::kLengthField]) noexcept {
            if (payload > max_payload) return nullptr;
            const size_t whole = size_t{payload} + frame::kOverhead;
            const size_t held = std::min(run.size(), whole);
            if (!run.reserve(whole - held + kBeyond)) return nullptr;
            holding = true;
            return run.data() + frame::kLengthField;
        }
        void drop() noexcept { holding = false; }
    };

    // Ends the frame of |fed_| bytes: handed out and dropped at the next
    // call, and a parser made for the next one.
    piece frame_over(what kind, std::span<const uint8_t> payload = {}) noexcept {
        taken_ = fed_;
        fed_ = 0;
        store_.holding = false;
        parser_.emplace(store_);
        return {kind, payload};
    }

    byte_run in_;
    run_store store_{in_};
    std::optional<frame::parser<run_store>> parser_;
    size_t fed_ = 0;    // bytes of the frame being read given to the parser
    size_t taken_ = 0;  // bytes of the frame handed out, dropped at the next call
};

}  // namespace detail

// ---- Sessions -------------------------------------------------------------------

class server;

// One connection of a server: its peer, the program's state for it, and the
// replies queued for it. Lives from the connection's admission until its
// close handler has run; belongs to the server's thread.
class session {
public:
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // A number that no other connection of this server has had or will have.
    uint64_t id() const noexcept { return id_; }
    const peer_credentials &peer() const noexcept { return peer_; }
    kez_ipc_type type() const noexcept { return type_; }
    // The program's state for this connection.
    std::any &state() noexcept { return state_; }
    bool open() const noexcept { return fd_ >= 0 && !closing_; }
    // Bytes queued for the peer and not yet taken by it.
    size_t queued() const noexcept { return out_.size(); }

    // Queues |elements| (a message's bytes, 5 to 1,049,856 of them) as one
    // frame; the server writes it as soon as the peer takes it. Never waits.
    // KEZ_ERROR_INVALID_PARM for a size a receiver refuses,
    // KEZ_ERROR_IPC_CLOSED on a closed connection; a queue past its bound
    // cuts the connection (KEZ_ERROR_NO_RESOURCES).
    result<void> send(std::span<const uint8_t> elements) noexcept;
    result<void> send(const builder &message) noexcept { return send(message.elements()); }

    // Closes the connection after writing what the peer takes at once of
    // the queued replies.
    void close() noexcept;

private:
    friend class server;
    session(server &owner, int fd, uint64_t id, kez_ipc_type type,
            const peer_credentials &peer) noexcept
        : owner_(owner), fd_(fd), id_(id), type_(type), peer_(peer) {}

    server &owner_;
    int fd_;
    uint64_t id_;
    kez_ipc_type type_;
    peer_credentials peer_;
    std::any state_;
    detail::frame_input in_;
    detail::byte_run out_;
    std::unique_ptr<tls::channel> tls_;  // the session of a TCP peer, with TLS
    bool handshaking_ = false;           // on_open waits for the handshake
    bool closing_ = false;
    bool writing_ = false;   // watching for room to write
    bool flushing_ = false;  // on the server's list of sessions to write out
    using clock = std::chrono::steady_clock;
    clock::time_point last_input_ = clock::now();
    clock::time_point frame_since_{};    // first byte of the partial frame
    clock::time_point blocked_since_{};  // queued bytes that did not move
};

// ---- The server -------------------------------------------------------------------

class server {
public:
    // What the server calls, on its own thread. Only on_message is needed.
    struct handlers {
        // A message: its payload (the elements), valid during the call.
        std::function<void(session &, std::span<const uint8_t>)> on_message{};
        // A connection admitted, before any of its messages.
        std::function<void(session &)> on_open{};
        // A connection ending; the session can no longer send.
        std::function<void(session &, close_reason)> on_close{};
        // A frame read whole and refused; the connection stays open.
        std::function<void(session &, frame_fault)> on_refused{};
    };

    explicit server(handlers h, server_limits limits = {}, admission admit = {}) noexcept
        : handlers_(std::move(h)), limits_(limits), admit_(std::move(admit)) {
        limits_.queued_bytes = std::max(limits_.queued_bytes, frame::kMaxFrame);
        limits_.max_payload = std::min(limits_.max_payload, frame::kMaxPayload);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) {
            error_ = errno;
            return;
        }
        watch(wake_, EPOLLIN, kWakeTag);
    }
    ~server() {
        close_all(close_reason::stopped);
        for (posted &p : posted_) kez_free_z(&p.bytes, &p.size);
        if (wake_ >= 0) ::close(wake_);
        if (epoll_ >= 0) ::close(epoll_);
    }
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // False when the server could not be set up (no epoll or event
    // descriptor); error() says why.
    explicit operator bool() const noexcept { return error_ == 0; }
    std::error_code error() const noexcept {
        return error_ == 0 ? ok() : detail::system_error(error_);
    }

    // ---- Where it listens (before run(), on the server's thread) ----

    // Listens where the connectors of |type| connect, by the endpoint
    // settings as they stand (kez::listener::open): the type's local path,
    // its socket file made with |file| (mode 0600 unless it says otherwise),
    // or TCP.
    result<void> listen(kez_ipc_type type, const char *name = nullptr,
                        socket_file file = {.mode = 0600}) noexcept {
        return take(listener::open(type, name, file));
    }
    // Listens at the local path |path|.
    result<void> listen_at(kez_ipc_type type, std::string_view path,
                           socket_file file = {.mode = 0600}) noexcept {
        return take(listener::at_path(type, path, file));
    }
    // Listens on TCP (address and port in host byte order; port 0: a free
    // one); gives the port listened on.
    result<uint16_t> listen_tcp(kez_ipc_type type, uint32_t address, uint16_t port) noexcept {
        auto l = listener::tcp(type, address, port);
        const uint16_t bound = l.value.port();
        if (auto r = take(std::move(l)); !r) return {0, r.error};
        return {bound, ok()};
    }
    // Serves the connections of |fd|, a listening stream socket that the
    // server owns once this succeeds (it never removes a socket file of it);
    // EINVAL, |fd| left the caller's, for anything else.
    result<void> listen_socket(int fd, kez_ipc_type type) noexcept {
        return take(listener::adopt(fd, type));
    }
    // Takes the listening sockets the service manager handed in (socket
    // activation: LISTEN_PID and LISTEN_FDS, descriptors from 3 on), through
    // libsystemd's sd_listen_fds where the program defines
    // KEZ_SERVER_WITH_LIBSYSTEMD and links it. Gives how many it took: 0
    // when none were handed to this process. The variables are removed, so
    // that children do not take the sockets for theirs.
    result<int> listen_activated(kez_ipc_type type) noexcept {
        const int count = activated_count();
        if (count < 0) return {0, detail::system_error(-count)};
        for (int i = 0; i < count; ++i) {
            const int fd = 3 + i;
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            if (auto r = listen_socket(fd, type); !r) return {i, r.error};
        }
        return {count, ok()};
    }
    // Listens also on every listening socket of |other|, each a duplicate:
    // for a server per thread on the same sockets. The kernel hands each new
    // connection to one of the servers.
    result<void> share_listeners_of(const server &other) noexcept {
        for (const auto &l : other.listeners_) {
            const int copy = ::fcntl(l->fd(), F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return {detail::system_error(errno)};
            if (auto r = listen_socket(copy, l->type()); !r) {
                ::close(copy);
                return r;
            }
        }
        return {};
    }
    // The local paths listened at (empty entries for other sockets).
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto &l : listeners_) out.push_back(l->path());
        return out;
    }

    // TCP connections accepted from now on speak TLS 1.3 as the service of
    // |ctx| (kez/tls.hpp): each peer shows a certificate that the context's
    // CA signed and its rule admits, in a handshake done within the
    // context's handshake time, before on_open and before a frame is read;
    // a peer refused there ends with close_reason::tls_refused and the
    // record of why. A TCP peer from beyond the loopback is then admitted by
    // its certificate alone; one on the loopback must also pass the
    // admission rule by its socket's owner. Local connections are left as
    // they are. KEZ_ERROR_INVALID_PARM for a context that is no service's.
    // Each session holds about 34 KiB of OpenSSL's buffers while it moves
    // bytes (released while it is idle), within limits::connections.
    result<void> use_tls(tls::context ctx) noexcept {
        if (!ctx || ctx.which() != tls::role::service) return detail::done(KEZ_ERROR_INVALID_PARM);
        tls_ = std::move(ctx);
        return {};
    }

    // ---- Running ----

    // Serves until stop(); then finishes what is in flight (queued replies,
    // for at most limits.drain), closes the connections and the listening
    // sockets, and removes the socket files it made.
    result<void> run() noexcept {
        while (!stopping()) {
            if (auto r = wait_and_process(next_timeout()); !r) return r;
        }
        finish();
        return {};
    }

    // For an outside event loop: the descriptor to watch for input.
    int fd() const noexcept { return epoll_; }
    // Handles what is ready, without waiting; after stop(), finishes as run()
    // does. False once the server has finished.
    bool process() noexcept {
        if (finished_) return false;
        (void)wait_and_process(std::chrono::milliseconds(0));
        if (stopping()) finish();
        return !finished_;
    }
    // How long the outside loop may wait before calling process() again
    // (for the server's time limits).
    std::chrono::milliseconds next_timeout() const noexcept {
        return finished_ ? std::chrono::milliseconds(0) : kSweep;
    }

    // Asks the server to stop. Safe from any thread and from a signal
    // handler (one atomic store, one write).
    void stop() noexcept {
        stop_.store(true, std::memory_order_release);
        wake();
    }
    bool stopping() const noexcept { return stop_.load(std::memory_order_acquire); }

    // ---- Sending from outside a handler ----

    // Queues a message for connection |id| (on the server's thread).
    // KEZ_ERROR_IPC_CLOSED when that connection is gone.
    result<void> send(uint64_t id, std::span<const uint8_t> elements) noexcept {
        session *s = find(id);
        if (s == nullptr) return detail::done(KEZ_ERROR_IPC_CLOSED);
        return s->send(elements);
    }
    // The same from any thread: the bytes are copied and sent on the server's
    // thread; a connection gone by then drops them. KEZ_ERROR_NO_RESOURCES
    // when no memory is left for the copy.
    result<void> post(uint64_t id, std::span<const uint8_t> elements) noexcept {
        if (elements.size() > frame::kMaxPayload ||
            !frame::accepted(static_cast<uint32_t>(elements.size())))
            return detail::done(KEZ_ERROR_INVALID_PARM);
        posted p;
        p.id = id;
        p.bytes = static_cast<uint8_t *>(kez_linux_mem_alloc(elements.size()));
        if (p.bytes == nullptr) return detail::done(KEZ_ERROR_NO_RESOURCES);
        std::memcpy(p.bytes, elements.data(), elements.size());
        p.size = static_cast<uint32_t>(elements.size());
        {
            std::lock_guard<std::mutex> hold(posted_lock_);
            posted_.push_back(p);
        }
        wake();
        return {};
    }
    // Closes connection |id| (on the server's thread); false when it is gone.
    bool close(uint64_t id) noexcept {
        session *s = find(id);
        if (s == nullptr) return false;
        s->close();
        return true;
    }
    // Connections open now, in all and of one user.
    size_t connections() const noexcept { return live_.size(); }
    size_t connections_of(uid_t uid) const noexcept { return connections_of_key(uid); }

private:
    friend class session;
    using clock = std::chrono::steady_clock;
    static constexpr uint64_t kWakeTag = 1;
    static constexpr std::chrono::milliseconds kSweep{100};
    static constexpr size_t kReadChunk = 16 * 1024;

    struct posted {
        uint64_t id;
        uint8_t *bytes;
        uint32_t size;
    };

    size_t connections_of_key(uint64_t key) const noexcept {
        const auto it = per_user_.find(key);
        return it == per_user_.end() ? 0 : it->second;
    }

    static uint32_t component() noexcept { return kez_get_debug_level() & KEZ_DBG_COMP_MASK; }
    void note(const peer_credentials &peer, const char *what) const {
        (void)kez::debug(component() | KEZ_DBG_BIT_ERR, "kez server: %s: %s\n", peer.text().c_str(),
                         what);
    }

    void wake() noexcept {
        const uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }
    void watch(int fd, uint32_t events, uint64_t tag) noexcept {
        epoll_event e{};
        e.events = events;
        e.data.u64 = tag;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) error_ = errno;
    }
    void rewatch(session &s, bool writing) noexcept {
        if (s.writing_ == writing) return;
        s.writing_ = writing;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP | (writing ? EPOLLOUT : 0u);
        e.data.ptr = &s;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd_, &e);
    }

    // Listening sockets are tagged by their index plus 2: even pointers of
    // sessions never collide with the small numbers.
    result<void> take(result<listener> l) noexcept {
        if (l.error) return {l.error};
        if (error_ != 0) return {error()};
        ::fcntl(l.value.fd(), F_SETFL, ::fcntl(l.value.fd(), F_GETFL) | O_NONBLOCK);
        listeners_.push_back(std::make_unique<listener>(std::move(l.value)));
        if (watch_listener(listeners_.size() - 1)) return {};
        const int err = errno;
        listeners_.pop_back();
        return {detail::system_error(err)};
    }

    static int activated_count() noexcept {
#if defined(KEZ_SERVER_WITH_LIBSYSTEMD)
        return ::sd_listen_fds(1);
#else
        const char *pid = std::getenv("LISTEN_PID");
        const char *fds = std::getenv("LISTEN_FDS");
        int count = 0;
        if (pid != nullptr && fds != nullptr &&
            std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid())) {
            const long n = std::strtol(fds, nullptr, 10);
            count = n > 0 && n < 1024 ? static_cast<int>(n) : 0;
        }
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        return count;
#endif
    }

    session *find(uint64_t id) const noexcept {
        const auto it = by_id_.find(id);
        return it == by_id_.end() || !it->second->open() ? nullptr : it->second;
    }

    result<void> wait_and_process(std::chrono::milliseconds timeout) noexcept {
        if (error_ != 0) return {error()};
        epoll_event events[64];
        const int n = ::epoll_wait(epoll_, events, 64, static_cast<int>(timeout.count()));
        if (n < 0 && errno != EINTR) return {detail::system_error(errno)};
        for (int i = 0; i < n; ++i) dispatch(events[i]);
        flush_pending();
        sweep();
        bury();
        return {};
    }

    void dispatch(const epoll_event &e) noexcept {
        if (e.data.u64 == kWakeTag) {
            uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
            take_posted();
            return;
        }
        if ((e.data.u64 & 1) != 0) {
            if (!stopping()) accept_from((e.data.u64 - 3) / 2);
            return;
        }
        auto *s = static_cast<session *>(e.data.ptr);
        if (s->closing_) return;
        if (s->handshaking_) return shake(*s);
        if ((e.events & EPOLLOUT) != 0) write_out(*s);
        if (!s->closing_ && (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            read_in(*s);
        // Bytes the session decrypted already wait in it, not on the socket.
        while (!s->closing_ && s->tls_ && s->tls_->pending()) read_in(*s);
    }

    // ---- Accepting and admission ----

    // Accepts what is waiting, a burst at a time. Out of descriptors, the
    // listening socket is left alone until the next sweep, instead of waking
    // the loop at once again.
    void accept_from(size_t index) noexcept {
        listener &l = *listeners_[index];
        for (int burst = 0; burst < 64; ++burst) {
            const int fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                admit(fd, l.type());
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                (void)kez::debug(component() | KEZ_DBG_BIT_ERR,
                                 "kez server: accept paused: out of descriptors or memory "
                                 "(errno %d)\n",
                                 errno);
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, l.fd(), nullptr);
                paused_.push_back(index);
            }
            return;
        }
    }
    void resume_accepting() noexcept {
        for (size_t index : paused_) watch_listener(index);
        paused_.clear();
    }
    bool watch_listener(size_t index) noexcept {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLEXCLUSIVE;
        e.data.u64 = index * 2 + 3;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listeners_[index]->fd(), &e) == 0;
    }

    static peer_credentials credentials_of(int fd) noexcept {
        peer_credentials p;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        if (addr.ss_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
            p.address = ntohl(in->sin_addr.s_addr);
            p.port = ntohs(in->sin_port);
            // A peer of this host: the owner of its socket, before a byte is read.
            if (peer_owner::on_loopback(fd)) {
                if (const auto owner = peer_owner::owner_of(fd); !owner.error) {
                    p.uid = *owner;
                    p.owner_known = true;
                }
            }
            return p;
        }
        ucred cred{};
        len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            p.local = true;
            p.uid = cred.uid;
            p.gid = cred.gid;
            p.pid = cred.pid;
        }
        return p;
    }
    // Local and loopback peers are counted by user, other TCP peers by address.
    static uint64_t user_key(const peer_credentials &p) noexcept {
        return p.local || p.owner_known ? uint64_t{p.uid} : (uint64_t{1} << 32) | p.address;
    }

    void admit(int fd, kez_ipc_type type) noexcept {
        const peer_credentials peer = credentials_of(fd);
        const bool loopback = !peer.local && peer_owner::on_loopback(fd);
        // With TLS, a peer from beyond the host is the certificate's to admit.
        const bool by_certificate = tls_ && !peer.local && !loopback;
        const char *refusal = nullptr;
        if (loopback && !peer.owner_known && !admit_.admits(peer))
            refusal = "refused: the owner of the loopback peer's socket is unknown";
        else if (!by_certificate && !admit_.admits(peer))
            refusal = peer.local || loopback
                          ? "refused: not admitted"
                          : "refused: not admitted (a TCP peer from beyond the host has no "
                            "credentials)";
        else if (live_.size() >= limits_.connections)
            refusal = "refused: the server's connection limit is reached";
        else if (connections_of_key(user_key(peer)) >= limits_.per_user)
            refusal = "refused: the peer's connection limit is reached";
        if (refusal != nullptr) {
            note(peer, refusal);
            ::close(fd);
            return;
        }
        auto *s = new (std::nothrow) session(*this, fd, ++last_id_, type, peer);
        if (s == nullptr) {
            note(peer, "refused: no memory for the connection");
            ::close(fd);
            return;
        }
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.ptr = s;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
            note(peer, "refused: cannot watch the connection");
            ::close(fd);
            delete s;
            return;
        }
        live_.push_back(s);
        by_id_[s->id_] = s;
        ++per_user_[user_key(peer)];
        if (tls_ && !peer.local) {
            s->handshaking_ = true;
            auto ch = tls::channel::start(tls_, fd, peer.text());
            if (ch.error) return end(*s, close_reason::no_memory);
            s->tls_ = std::make_unique<tls::channel>(std::move(ch.value));
            return shake(*s);
        }
        if (handlers_.on_open) handlers_.on_open(*s);
    }

    // A step of a session's TLS handshake, when its socket is ready; once it
    // is done the connection is open, and what came behind the handshake is
    // read.
    void shake(session &s) noexcept {
        switch (s.tls_->handshake_step()) {
        case tls::channel::progress::want_read: return rewatch(s, false);
        case tls::channel::progress::want_write: return rewatch(s, true);
        case tls::channel::progress::done: break;
        default: return end(s, close_reason::tls_refused);
        }
        s.handshaking_ = false;
        rewatch(s, false);
        s.last_input_ = clock::now();
        if (handlers_.on_open) handlers_.on_open(s);
        if (!s.closing_) read_in(s);
    }

    // ---- Reading ----

    void read_in(session &s) noexcept {
        const std::span<uint8_t> room = s.in_.room(kReadChunk);
        if (room.empty()) return end(s, close_reason::no_memory);
        const ssize_t n = tls::receive_some(s.tls_.get(), s.fd_, room.data(), room.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            return end(s, close_reason::failed, errno);
        }
        if (n == 0)
            return end(s, s.in_.partial() ? close_reason::cut_frame : close_reason::peer_closed);
        s.in_.received(static_cast<size_t>(n));
        s.last_input_ = clock::now();
        take_frames(s);
    }

    void take_frames(session &s) noexcept {
        using what = detail::frame_input::what;
        bool took = false;
        for (;; took = true) {
            const auto f = s.in_.next(limits_.max_payload);
            if (f.kind == what::more) break;
            if (f.kind == what::too_long) return end(s, close_reason::refused_length);
            if (f.kind == what::no_memory) return end(s, close_reason::no_memory);
            if (f.kind == what::message) {
                if (handlers_.on_message) handlers_.on_message(s, f.payload);
            } else {
                refused(s, f.kind == what::bad_checksum ? frame_fault::bad_checksum
                                                        : frame_fault::short_payload);
            }
            if (s.closing_) return;
        }
        // The time of a frame counts from the read that brought its first
        // byte, however many reads bring the rest.
        if (!s.in_.partial())
            s.frame_since_ = clock::time_point{};
        else if (took || s.frame_since_ == clock::time_point{})
            s.frame_since_ = s.last_input_;
        s.in_.shrink();
    }

    void refused(session &s, frame_fault f) noexcept {
        note(s.peer_, f == frame_fault::bad_checksum ? "frame refused: wrong checksum"
                                                     : "frame refused: length below 5");
        if (handlers_.on_refused) handlers_.on_refused(s, f);
    }

    // ---- Writing ----

    result<void> queue(session &s, std::span<const uint8_t> elements) noexcept {
        if (elements.size() > frame::kMaxPayload ||
            !frame::accepted(static_cast<uint32_t>(elements.size())))
            return detail::done(KEZ_ERROR_INVALID_PARM);
        if (!s.open()) return detail::done(KEZ_ERROR_IPC_CLOSED);
        const size_t whole = elements.size() + frame::kOverhead;
        if (s.out_.size() + whole > limits_.queued_bytes) {
            end(s, close_reason::queue_full);
            return detail::done(KEZ_ERROR_NO_RESOURCES);
        }
        if (!s.out_.reserve(whole)) {
            end(s, close_reason::no_memory);
            return detail::done(KEZ_ERROR_NO_RESOURCES);
        }
        uint8_t *at = s.out_.tail();
        bytes::store_be(at, static_cast<uint32_t>(elements.size()));
        std::memcpy(at + 4, elements.data(), elements.size());
        at[4 + elements.size()] = frame::checksum(elements.data(), elements.size());
        s.out_.grew(whole);
        if (!s.flushing_) {
            s.flushing_ = true;
            pending_.push_back(&s);
        }
        return {};
    }

    // Writes what the peer takes now; watches for room for the rest.
    void write_out(session &s) noexcept {
        while (!s.out_.empty()) {
            const ssize_t n = tls::send_some(s.tls_.get(), s.fd_, s.out_.data(), s.out_.size());
            if (n > 0) {
                s.out_.consume(static_cast<size_t>(n));
                s.blocked_since_ = clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            return end(s, close_reason::failed, errno);
        }
        if (s.out_.empty()) {
            s.blocked_since_ = clock::time_point{};
            s.out_.shrink(kReadChunk);
        } else if (s.blocked_since_ == clock::time_point{}) {
            s.blocked_since_ = clock::now();
        }
        rewatch(s, !s.out_.empty());
    }

    void flush_pending() noexcept {
        // Ending a session on the way may queue more (its close handler):
        // the list is walked by index.
        for (size_t i = 0; i < pending_.size(); ++i) {
            session *s = pending_[i];
            s->flushing_ = false;
            if (!s->closing_) write_out(*s);
        }
        pending_.clear();
    }

    void take_posted() noexcept {
        std::vector<posted> batch;
        {
            std::lock_guard<std::mutex> hold(posted_lock_);
            batch.swap(posted_);
        }
        for (posted &p : batch) {
            if (session *s = find(p.id)) (void)queue(*s, {p.bytes, p.size});
            kez_free_z(&p.bytes, &p.size);
        }
    }

    // ---- Time limits, ends ----

    void sweep() noexcept {
        const auto now = clock::now();
        if (now < next_sweep_) return;
        next_sweep_ = now + kSweep;
        if (!stopping()) resume_accepting();
        for (session *s : live_) {
            if (s->closing_) continue;
            if (s->handshaking_ && now >= s->tls_->handshake_deadline()) {
                (void)s->tls_->handshake_step();  // refused, with the time-out's record
                end(*s, close_reason::tls_refused);
            } else if (s->frame_since_ != clock::time_point{} &&
                now - s->frame_since_ > limits_.frame_time)
                end(*s, close_reason::cut_frame);
            else if (s->blocked_since_ != clock::time_point{} &&
                     now - s->blocked_since_ > limits_.send_wait)
                end(*s, close_reason::send_wait);
            else if (limits_.idle.count() > 0 && s->out_.empty() &&
                     now - s->last_input_ > limits_.idle)
                end(*s, close_reason::idle);
        }
    }

    // Ends a session now: its descriptor closed, its close handler called;
    // the session itself is freed once the events in hand are done.
    void end(session &s, close_reason why, int err = 0) noexcept {
        if (s.closing_) return;
        s.closing_ = true;
        if (why != close_reason::peer_closed && why != close_reason::closed &&
            why != close_reason::tls_refused &&
            why != close_reason::stopped) {
            std::string text = to_text(why);
            if (err != 0) text += " (errno " + std::to_string(err) + ")";
            note(s.peer_, ("connection cut: " + text).c_str());
        }
        // Replies the peer takes at once still go, unless it is the peer
        // that does not read or the socket that failed.
        if (!s.out_.empty() && why != close_reason::queue_full && why != close_reason::send_wait &&
            why != close_reason::failed) {
            const ssize_t n = tls::send_some(s.tls_.get(), s.fd_, s.out_.data(), s.out_.size());
            if (n > 0) s.out_.consume(static_cast<size_t>(n));
        }
        if (s.tls_) s.tls_->close();
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd_, nullptr);
        ::close(s.fd_);
        s.fd_ = -1;
        by_id_.erase(s.id_);
        if (--per_user_[user_key(s.peer_)] == 0) per_user_.erase(user_key(s.peer_));
        // A connection that was never opened (its handshake failed) is not
        // closed either, for the handlers.
        if (handlers_.on_close && !s.handshaking_) handlers_.on_close(s, why);
        dead_ = true;
    }

    void bury() noexcept {
        if (!dead_) return;
        dead_ = false;
        std::erase_if(live_, [](session *s) {
            if (!s->closing_) return false;
            delete s;
            return true;
        });
    }

    void close_all(close_reason why) noexcept {
        for (session *s : live_) end(*s, why);
        bury();
        listeners_.clear();
    }

    // The end of a stop: no more connections; queued replies get limits.drain
    // to go out; then every connection is closed.
    void finish() noexcept {
        if (finished_) return;
        for (auto &l : listeners_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, l->fd(), nullptr);
        listeners_.clear();
        paused_.clear();
        take_posted();
        flush_pending();
        const auto deadline = clock::now() + limits_.drain;
        auto queued = [this] {
            return std::any_of(live_.begin(), live_.end(),
                               [](session *s) { return !s->closing_ && !s->out_.empty(); });
        };
        while (queued() && clock::now() < deadline) {
            epoll_event events[64];
            const int n = ::epoll_wait(epoll_, events, 64, 10);
            for (int i = 0; i < n; ++i)
                if (events[i].data.u64 != kWakeTag && (events[i].data.u64 & 1) == 0 &&
                    (events[i].events & EPOLLOUT) != 0)
                    write_out(*static_cast<session *>(events[i].data.ptr));
            bury();
        }
        close_all(close_reason::stopped);
        finished_ = true;
    }

    handlers handlers_;
    server_limits limits_;
    admission admit_;
    tls::context tls_;  // the TLS of TCP connections, when set
    int epoll_ = -1;
    int wake_ = -1;
    int error_ = 0;
    std::atomic<bool> stop_{false};
    bool finished_ = false;
    bool dead_ = false;
    uint64_t last_id_ = 0;
    std::vector<std::unique_ptr<listener>> listeners_;
    std::vector<size_t> paused_;  // listeners not watched until the next sweep
    std::vector<session *> live_;
    std::unordered_map<uint64_t, session *> by_id_;
    std::unordered_map<uint64_t, size_t> per_user_;
    std::vector<session *> pending_;
    std::mutex posted_lock_;
    std::vector<posted> posted_;
    clock::time_point next_sweep_{};
};

inline result<void> session::send(std::span<const uint8_t> elements) noexcept {
    return owner_.queue(*this, elements);
}

inline void session::close() noexcept {
    if (open()) owner_.end(*this, close_reason::closed);
}

}  // namespace kez
