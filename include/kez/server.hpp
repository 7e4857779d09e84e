// kez::server: a service's end of many connections on one thread. It listens
// where a type's connectors connect (or on sockets it is handed), checks who
// connects before it reads a byte, reads frames as they arrive, calls the
// program's handler with each message, queues the replies of peers that read
// slowly, and holds its limits (server_limits). Compiled into libkez++.so.1.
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
// handler too). For several cores, run one server per thread on the same
// listening sockets (share_listeners_of): the kernel hands each new
// connection to one of them. An outside event loop watches fd() and calls
// process() when it is readable and at the latest after next_timeout().
//
// Waits. run() waits for input without bound until stop(); process() never
// waits. A frame must arrive whole within limits::frame_time (10 s), queued
// bytes must move within limits::send_wait (10 s), and a stopping server
// gives its queued replies at most limits::drain (1 s) to go out.
//
// Records. Refusals (a peer not admitted, a limit reached, a refused frame)
// are logged at error level through kez_platform_debug, the peer named as
// peer_credentials::text() names it; each kind once a second for a peer, the
// rest of that second counted in one record ("kez server: uid 2001 gid 2001
// pid 2489: 12,345 frames refused in the last second: length below 5"). A
// peer of an address family the server cannot describe is refused.
//
// Memory. What the server holds for its peers is bounded by limits::memory;
// an idle connection holds no read or write block (its session, some 400
// bytes, and the kernel's socket), and blocks freed after a burst go back
// to the system. A message is handed to on_message where it was read; a
// reply the peer can take at once is written from the caller's bytes.
#pragma once

#include <sys/types.h>

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kez.h"
#include "kez/builder.hpp"
#include "kez/connection.hpp"
#include "kez/export.hpp"
#include "kez/listener.hpp"
#include "kez/status.hpp"
#include "kez/tls.hpp"
#include "kez/wire/frame.hpp"
#include "kez/wire/peers.hpp"

#if defined(KEZ_SERVER_WITH_LIBSYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace kez {

// ---- Who connects -------------------------------------------------------------

// The peer of a connection. A local peer's credentials are the kernel's
// (SO_PEERCRED), taken when it connected: a descriptor handed on to another
// process keeps them, naming who opened the connection, not who writes on it
// now (a service that must know each message's sender has each peer open its
// own connection, or asks for SCM_CREDENTIALS with every message). A TCP
// peer has its address and port; one on the loopback is a socket of this
// host, whose owner the kernel's socket table names at accept
// (kez/peer_owner.hpp): |uid| is that user, with no group and no process.
struct KEZXX_EXPORT peer_credentials {
    bool local = false;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    uint32_t address = 0;  // TCP over IPv4 (or IPv4-mapped IPv6): host byte order
    uint16_t port = 0;     // TCP: host byte order
    bool ipv6 = false;     // TCP over IPv6: the address is address6
    std::array<uint8_t, 16> address6{};
    bool owner_known = false;  // TCP on the loopback: |uid| owns the peer's socket

    // "uid 1000 gid 1000 pid 4211", "TCP 127.0.0.1:53422", "TCP [::1]:53422",
    // "TCP 127.0.0.1:53422 uid 1000" (a loopback peer whose owner is known).
    std::string text() const;
    // A TCP peer on this machine's loopback (127.0.0.0/8 or ::1): some
    // process of this machine, run by any user.
    bool is_loopback() const noexcept;
};

// Who may connect, checked on each connection before a byte of it is read.
// Rules by user judge a local peer by its credentials and a TCP peer on the
// loopback by the owner of its socket; rules by group admit local peers
// only, the socket table naming no group. A TCP peer from beyond the host
// is admitted by any(), a function that says so, or (kez::server::use_tls)
// its certificate.
class KEZXX_EXPORT admission {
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
    static admission users(std::vector<uid_t> uids) { return listed(std::move(uids), {}); }
    // Root and the members of the groups listed, by the peer's primary group.
    static admission groups(std::vector<gid_t> gids) { return listed({}, std::move(gids)); }
    // Root, the users and the groups listed.
    static admission users_and_groups(std::vector<uid_t> uids, std::vector<gid_t> gids) {
        return listed(std::move(uids), std::move(gids));
    }
    // Whatever |rule| says of the peer's credentials (TCP peers included).
    static admission when(std::function<bool(const peer_credentials &)> rule) {
        admission a(kind::function);
        a.rule_ = std::move(rule);
        return a;
    }

    bool admits(const peer_credentials &peer) const;

private:
    enum class kind : uint8_t { same_user, any, root_only, listed, function };
    explicit admission(kind k) noexcept : kind_(k) {}
    static admission listed(std::vector<uid_t> uids, std::vector<gid_t> gids) {
        admission a(kind::listed);
        a.uids_ = std::move(uids);
        a.gids_ = std::move(gids);
        return a;
    }
    kind kind_ = kind::same_user;
    std::vector<uid_t> uids_;
    std::vector<gid_t> gids_;
    std::function<bool(const peer_credentials &)> rule_;
};

// ---- Limits ---------------------------------------------------------------------

// What a server spends on its peers, at most. Servers that share listeners
// (share_listeners_of) share one set of these: the connection counts and the
// memory budget are counted across all of them, by the numbers of the server
// whose listeners were shared.
struct server_limits {
    // Connections at once, in all and of one user (a loopback TCP peer's:
    // of its socket's owner; other TCP peers': of one address). The last
    // |reserve| of |connections| (at most a quarter) are kept for root and
    // the server's own user, held by |connections| alone: whatever the
    // others hold, they can still connect. The soft RLIMIT_NOFILE is raised
    // to fit where the hard limit allows (a systemd service: LimitNOFILE=).
    size_t connections = 4096;
    size_t per_user = 256;
    size_t reserve = 16;
    // A connection on which nothing arrives this long is closed; 0: never,
    // the default (the stack's clients may hold theirs for life). A service
    // whose peers connect per request, or whose users might hold connections
    // only to hold them, sets it.
    std::chrono::milliseconds idle{0};
    // Bytes queued for a peer that does not read; past it the connection is
    // cut. Never below one frame of the largest payload.
    size_t queued_bytes = 4u << 20;
    // The bytes held for all peers, frames being read and replies queued.
    // Beyond it the server stops reading from the peers that hold bytes or
    // ask for more, and reads them again as room comes back (within
    // next_timeout()); peers that hold nothing are served on in reads of at
    // most 4 KiB. One peer at a time may finish its frame past it (a largest
    // frame more), so that held-back peers never wait on one another for
    // good. Never below two largest frames; the server's own 256 KiB read
    // buffer is not counted.
    size_t memory = 64u << 20;
    // How long queued bytes may wait for the peer to take any of them: by
    // default the library's send wait.
    std::chrono::milliseconds send_wait{peers::kSendWaitMs};
    // The frame bound, kez::frame::bound with this as its stall: a frame is
    // given up when this long passes without a byte of it arriving, or when
    // it has taken longer than this plus its size at KEZ_IPC_FRAME_MIN_RATE
    // bytes a second. By default KEZ_IPC_FRAME_STALL_MS (10 s).
    std::chrono::milliseconds frame_time{frame::kStall};
    // The largest payload taken; a length field above it cuts the connection.
    uint32_t max_payload = frame::kMaxPayload;
    // A peer that sends this many refused frames in a row (a length field of
    // 0 to 4, a wrong checksum) is cut; 0: never.
    size_t refused_in_a_row = 64;
    // How long a stopping server waits for its queued replies to go out.
    std::chrono::milliseconds drain{1000};
    // TLS handshakes under way at once (use_tls), in all and of one user or
    // address, each some 40 to 48 KiB outside |memory| for at most the
    // handshake time (128: 6 MiB). Beyond them a TLS connection is refused
    // at accept. Root and the server's own user on the loopback are exempt.
    size_t handshakes = 128;
    size_t handshakes_per_user = 16;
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
    refused_frames,  // limits::refused_in_a_row refused frames in a row
};

// A frame read whole and refused; the connection stays in step and open.
enum class frame_fault : uint8_t {
    short_payload,  // a length field of 0 to 4
    bad_checksum,   // the checksum byte does not match the payload
};

KEZXX_EXPORT const char *to_text(close_reason r) noexcept;
KEZXX_EXPORT const char *to_text(frame_fault f) noexcept;

// ---- Sessions -------------------------------------------------------------------
class server;
namespace detail {
struct server_core;
class live_session;
}  // namespace detail

// One connection of a server: its peer, the program's state for it, and the
// replies queued for it. Lives from the connection's admission until its
// close handler has run; belongs to the server's thread.
class KEZXX_EXPORT session {
public:
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // A number that no other connection of this server has had or will have.
    uint64_t id() const noexcept { return id_; }
    const peer_credentials &peer() const noexcept { return peer_; }
    kez_ipc_type type() const noexcept { return type_; }
    // The program's state for this connection.
    std::any &state() noexcept { return state_; }
    bool open() const noexcept;
    // Bytes queued for the peer and not yet taken by it.
    size_t queued() const noexcept;

    // Queues |elements| (a message's bytes, 5 to 1,049,856 of them) as one
    // frame; the server writes it as soon as the peer takes it. Never waits.
    // KEZ_ERROR_INVALID_PARM for a size a receiver refuses,
    // KEZ_ERROR_IPC_CLOSED on a closed connection; a queue past its bound
    // cuts the connection (KEZ_ERROR_NO_RESOURCES).
    result<void> send(std::span<const uint8_t> elements) noexcept;
    result<void> send(const builder &message) noexcept { return send(message.elements()); }

    // Closes the connection, after what the peer takes at once of its queue.
    void close() noexcept;

private:
    friend class detail::live_session;
    session(uint64_t id, kez_ipc_type type, const peer_credentials &peer) noexcept;
    ~session();

    uint64_t id_;
    kez_ipc_type type_;
    peer_credentials peer_;
    std::any state_;
};

// ---- The server -------------------------------------------------------------------

class KEZXX_EXPORT server {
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

    explicit server(handlers h, server_limits limits = {}, admission admit = {}) noexcept;
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // False when the server could not be set up (no epoll or event fd, no
    // memory); error() says why.
    explicit operator bool() const noexcept;
    std::error_code error() const noexcept;

    // ---- Where it listens (before run(), on the server's thread) ----

    // Listens where the connectors of |type| connect, by the endpoint
    // settings as they stand (kez::listener::open): the type's local path,
    // its socket file made with |file| (mode 0600 unless it says otherwise),
    // or TCP.
    result<void> listen(kez_ipc_type type, const char *name = nullptr,
                        socket_file file = {.mode = 0600}) noexcept;
    // Listens at the local path |path|.
    result<void> listen_at(kez_ipc_type type, std::string_view path,
                           socket_file file = {.mode = 0600}) noexcept;
    // Listens on TCP (address and port in host byte order; port 0: a free
    // one); gives the port listened on.
    result<uint16_t> listen_tcp(kez_ipc_type type, uint32_t address, uint16_t port) noexcept;
    // Serves the connections of |fd|, a listening stream socket that the
    // server owns once this succeeds (it never removes a socket file of it);
    // EINVAL, |fd| left the caller's, for anything else.
    result<void> listen_socket(int fd, kez_ipc_type type) noexcept;
    // Takes the listening sockets the service manager handed in (LISTEN_PID,
    // LISTEN_FDS, descriptors from 3 on; through sd_listen_fds where the
    // program defines KEZ_SERVER_WITH_LIBSYSTEMD and links libsystemd).
    // Gives how many: 0 when none were handed to this process. The
    // variables are removed, so that children do not take the sockets.
    result<int> listen_activated(kez_ipc_type type) noexcept {
#if defined(KEZ_SERVER_WITH_LIBSYSTEMD)
        return listen_handed_in(type, ::sd_listen_fds(1));
#else
        return listen_handed_in(type, handed_in_count());
#endif
    }
    // Listens also on every listening socket of |other|, each a duplicate:
    // for a server per thread on the same sockets. The kernel hands each new
    // connection to one of the servers.
    result<void> share_listeners_of(const server &other) noexcept;
    // The local paths listened at (empty entries for other sockets).
    std::vector<std::string> paths() const;

    // TCP connections accepted from now on speak TLS 1.3 as the service of
    // |ctx| (kez/tls.hpp): each peer shows a certificate the context's CA
    // signed and its rule admits, within the handshake time (the sweep ends
    // it at most 100 ms late), before on_open and any frame; a peer refused
    // there never reaches the handlers, and the record says why. A TCP peer
    // from beyond the loopback is admitted by its certificate alone, one on
    // the loopback also by the admission rule. Local connections are left as
    // they are. OpenSSL's state is outside limits::memory (kez/tls.hpp says
    // how much). KEZ_ERROR_INVALID_PARM for a context that is no service's.
    result<void> use_tls(tls::context ctx) noexcept;

    // ---- Running ----

    // Serves until stop(); then finishes what is in flight (queued replies,
    // for at most limits.drain), closes the connections and the listening
    // sockets, and removes the socket files it made.
    result<void> run() noexcept;

    // For an outside event loop: the descriptor to watch for input.
    int fd() const noexcept;
    // Handles what is ready, without waiting; after stop(), finishes as run()
    // does. False once the server has finished.
    bool process() noexcept;
    // How long the outside loop may wait before calling process() again.
    std::chrono::milliseconds next_timeout() const noexcept;

    // Asks the server to stop. Safe from any thread and from a signal
    // handler (one atomic store, one write).
    void stop() noexcept;
    bool stopping() const noexcept;

    // ---- Sending from outside a handler ----

    // Queues a message for connection |id| (on the server's thread).
    // KEZ_ERROR_IPC_CLOSED when that connection is gone.
    result<void> send(uint64_t id, std::span<const uint8_t> elements) noexcept;
    // The same from any thread: the bytes are copied and sent on the server's
    // thread; a connection gone by then drops them. KEZ_ERROR_NO_RESOURCES
    // when no memory is left for the copy.
    result<void> post(uint64_t id, std::span<const uint8_t> elements) noexcept;
    // Closes connection |id| (on the server's thread); false when it is gone.
    bool close(uint64_t id) noexcept;
    // Connections open now: this server's, and one user's on every server
    // that shares its limits; bytes held now for the peers of every server
    // that shares its budget, against limits::memory. Safe from any thread.
    size_t connections() const noexcept;
    size_t connections_of(uid_t uid) const noexcept;
    size_t held() const noexcept;

private:
    // The sockets handed in by the service manager (LISTEN_PID, LISTEN_FDS):
    // how many, the variables removed; and taking |count| of them from 3 on.
    static int handed_in_count() noexcept;
    result<int> listen_handed_in(kez_ipc_type type, int count) noexcept;

    std::unique_ptr<detail::server_core> core_;
};

}  // namespace kez
