// kez::server's bodies: the loop over one epoll set, admission by the peer's
// credentials, the frames cut from batched reads, the replies queued for
// peers that read slowly, and the limits.
#include "visible.h"

#include "kez/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kez/bytes.hpp"
#include "kez/log.hpp"
#include "kez/peer_owner.hpp"
#include "kez/tls.hpp"

namespace kez {

// ---- Who connects -------------------------------------------------------------

std::string peer_credentials::text() const {
    if (local)
        return "uid " + std::to_string(uid) + " gid " + std::to_string(gid) + " pid " +
               std::to_string(pid);
    char dotted[INET6_ADDRSTRLEN] = "";
    const std::string owner = owner_known ? " uid " + std::to_string(uid) : "";
    if (ipv6) {
        ::inet_ntop(AF_INET6, address6.data(), dotted, sizeof dotted);
        return std::string("TCP [") + dotted + "]:" + std::to_string(port) + owner;
    }
    in_addr a{htonl(address)};
    ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    return std::string("TCP ") + dotted + ":" + std::to_string(port) + owner;
}

bool peer_credentials::is_loopback() const noexcept {
    if (local) return false;
    if (!ipv6) return (address >> 24) == 127;
    static constexpr std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address6 == one;
}

bool admission::admits(const peer_credentials &peer) const {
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

const char *to_text(close_reason r) noexcept {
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
const char *to_text(frame_fault f) noexcept {
    return f == frame_fault::bad_checksum ? "wrong checksum" : "refused length: below 5 bytes";
}

namespace detail {
namespace {

// ---- Frames in and out ----------------------------------------------------------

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

}  // namespace

// ---- Sessions -------------------------------------------------------------------

// A session as the server holds it: the socket, the bytes in and out, the
// clocks of its limits.
class live_session final : public session {
public:
    using clock = std::chrono::steady_clock;

    live_session(server_core &owner, int fd, uint64_t id, kez_ipc_type type,
                 const peer_credentials &peer) noexcept
        : session(id, type, peer), owner_(owner), fd_(fd) {}

    server_core &owner_;
    int fd_;
    frame_input in_;
    byte_run out_;
    std::unique_ptr<tls::channel> tls_;  // the session of a TCP peer, with TLS
    bool handshaking_ = false;           // on_open waits for the handshake
    bool closing_ = false;
    bool writing_ = false;   // watching for room to write
    bool flushing_ = false;  // on the server's list of sessions to write out
    clock::time_point last_input_ = clock::now();
    clock::time_point frame_since_{};    // first byte of the partial frame
    clock::time_point blocked_since_{};  // queued bytes that did not move
};

namespace {
live_session &live(session &s) noexcept { return static_cast<live_session &>(s); }
const live_session &live(const session &s) noexcept {
    return static_cast<const live_session &>(s);
}
}  // namespace

// ---- The server's state ---------------------------------------------------------------

struct server_core {
    using clock = std::chrono::steady_clock;
    static constexpr uint64_t kWakeTag = 1;
    static constexpr std::chrono::milliseconds kSweep{100};
    static constexpr size_t kReadChunk = 16 * 1024;
    // Reads of a TLS session made for one readiness event, beyond the first:
    // 16 records of at most 16 KiB.
    static constexpr int kTlsBurst = 16;

    struct posted {
        uint64_t id;
        uint8_t *bytes;
        uint32_t size;
    };

    server_core(server::handlers h, server_limits limits, admission admit) noexcept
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
    ~server_core() {
        close_all(close_reason::stopped);
        for (posted &p : posted_) kez_free_z(&p.bytes, &p.size);
        if (wake_ >= 0) ::close(wake_);
        if (epoll_ >= 0) ::close(epoll_);
    }
    server_core(const server_core &) = delete;
    server_core &operator=(const server_core &) = delete;

    std::error_code error() const noexcept {
        return error_ == 0 ? ok() : detail::system_error(error_);
    }
    bool stopping() const noexcept { return stop_.load(std::memory_order_acquire); }
    void stop() noexcept {
        stop_.store(true, std::memory_order_release);
        wake();
    }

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
    void rewatch(live_session &s, bool writing) noexcept {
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

    live_session *find(uint64_t id) const noexcept {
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
        auto *s = static_cast<live_session *>(e.data.ptr);
        if (s->closing_) return;
        if (s->handshaking_) return shake(*s);
        if ((e.events & EPOLLOUT) != 0) write_out(*s);
        if (!s->closing_ && (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            read_in(*s);
        // A TLS session reads one record at a time: it reads on while the
        // socket has bytes (a burst at most), and while bytes it decrypted
        // already wait in it, which no readiness event would announce.
        for (int burst = 0; burst < kTlsBurst && !s->closing_ && s->tls_ && !s->tls_->starved();
             ++burst)
            read_in(*s);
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
        if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
            if (addr.ss_family == AF_INET) {
                const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
                p.address = ntohl(in->sin_addr.s_addr);
                p.port = ntohs(in->sin_port);
            } else {
                const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
                p.port = ntohs(in6->sin6_port);
                if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
                    uint32_t v4;
                    std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
                    p.address = ntohl(v4);
                } else {
                    p.ipv6 = true;
                    std::memcpy(p.address6.data(), in6->sin6_addr.s6_addr, 16);
                }
            }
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
        auto *s = new (std::nothrow) live_session(*this, fd, ++last_id_, type, peer);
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
        by_id_[s->id()] = s;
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
    void shake(live_session &s) noexcept {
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

    void read_in(live_session &s) noexcept {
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

    void take_frames(live_session &s) noexcept {
        using what = frame_input::what;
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

    void refused(live_session &s, frame_fault f) noexcept {
        note(s.peer(), f == frame_fault::bad_checksum ? "frame refused: wrong checksum"
                                                      : "frame refused: length below 5");
        if (handlers_.on_refused) handlers_.on_refused(s, f);
    }

    // ---- Writing ----

    result<void> queue(live_session &s, std::span<const uint8_t> elements) noexcept {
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
    void write_out(live_session &s) noexcept {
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
            live_session *s = pending_[i];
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
            if (live_session *s = find(p.id)) (void)queue(*s, {p.bytes, p.size});
            kez_free_z(&p.bytes, &p.size);
        }
    }

    // ---- Time limits, ends ----

    void sweep() noexcept {
        const auto now = clock::now();
        if (now < next_sweep_) return;
        next_sweep_ = now + kSweep;
        if (!stopping()) resume_accepting();
        for (live_session *s : live_) {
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
    void end(live_session &s, close_reason why, int err = 0) noexcept {
        if (s.closing_) return;
        s.closing_ = true;
        if (why != close_reason::peer_closed && why != close_reason::closed &&
            why != close_reason::tls_refused && why != close_reason::stopped) {
            std::string text = to_text(why);
            if (err != 0) text += " (errno " + std::to_string(err) + ")";
            note(s.peer(), ("connection cut: " + text).c_str());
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
        by_id_.erase(s.id());
        if (--per_user_[user_key(s.peer())] == 0) per_user_.erase(user_key(s.peer()));
        // A connection that was never opened (its handshake failed) is not
        // closed either, for the handlers.
        if (handlers_.on_close && !s.handshaking_) handlers_.on_close(s, why);
        dead_ = true;
    }

    void bury() noexcept {
        if (!dead_) return;
        dead_ = false;
        std::erase_if(live_, [](live_session *s) {
            if (!s->closing_) return false;
            delete s;
            return true;
        });
    }

    void close_all(close_reason why) noexcept {
        for (live_session *s : live_) end(*s, why);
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
            return std::any_of(live_.begin(), live_.end(), [](live_session *s) {
                return !s->closing_ && !s->out_.empty();
            });
        };
        while (queued() && clock::now() < deadline) {
            epoll_event events[64];
            const int n = ::epoll_wait(epoll_, events, 64, 10);
            for (int i = 0; i < n; ++i)
                if (events[i].data.u64 != kWakeTag && (events[i].data.u64 & 1) == 0 &&
                    (events[i].events & EPOLLOUT) != 0)
                    write_out(*static_cast<live_session *>(events[i].data.ptr));
            bury();
        }
        close_all(close_reason::stopped);
        finished_ = true;
    }

    server::handlers handlers_;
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
    std::vector<live_session *> live_;
    std::unordered_map<uint64_t, live_session *> by_id_;
    std::unordered_map<uint64_t, size_t> per_user_;
    std::vector<live_session *> pending_;
    std::mutex posted_lock_;
    std::vector<posted> posted_;
    clock::time_point next_sweep_{};
};

}  // namespace detail

// ---- Sessions -------------------------------------------------------------------

session::session(uint64_t id, kez_ipc_type type, const peer_credentials &peer) noexcept
    : id_(id), type_(type), peer_(peer) {}
session::~session() = default;

bool session::open() const noexcept {
    const auto &s = detail::live(*this);
    return s.fd_ >= 0 && !s.closing_;
}
size_t session::queued() const noexcept { return detail::live(*this).out_.size(); }

result<void> session::send(std::span<const uint8_t> elements) noexcept {
    auto &s = detail::live(*this);
    return s.owner_.queue(s, elements);
}

void session::close() noexcept {
    auto &s = detail::live(*this);
    if (open()) s.owner_.end(s, close_reason::closed);
}

// ---- The server -------------------------------------------------------------------

server::server(handlers h, server_limits limits, admission admit) noexcept
    : core_(new (std::nothrow) detail::server_core(std::move(h), limits, std::move(admit))) {}
server::~server() = default;

server::operator bool() const noexcept { return core_ && core_->error_ == 0; }
std::error_code server::error() const noexcept {
    return core_ ? core_->error() : detail::system_error(ENOMEM);
}

result<void> server::listen(kez_ipc_type type, const char *name, socket_file file) noexcept {
    if (!core_) return {error()};
    return core_->take(listener::open(type, name, file));
}
result<void> server::listen_at(kez_ipc_type type, std::string_view path,
                               socket_file file) noexcept {
    if (!core_) return {error()};
    return core_->take(listener::at_path(type, path, file));
}
result<uint16_t> server::listen_tcp(kez_ipc_type type, uint32_t address, uint16_t port) noexcept {
    if (!core_) return {0, error()};
    auto l = listener::tcp(type, address, port);
    const uint16_t bound = l.value.port();
    if (auto r = core_->take(std::move(l)); !r) return {0, r.error};
    return {bound, ok()};
}
result<void> server::listen_socket(int fd, kez_ipc_type type) noexcept {
    if (!core_) return {error()};
    return core_->take(listener::adopt(fd, type));
}

int server::handed_in_count() noexcept {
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
}
result<int> server::listen_handed_in(kez_ipc_type type, int count) noexcept {
    if (count < 0) return {0, detail::system_error(-count)};
    for (int i = 0; i < count; ++i) {
        const int fd = 3 + i;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (auto r = listen_socket(fd, type); !r) return {i, r.error};
    }
    return {count, ok()};
}

result<void> server::share_listeners_of(const server &other) noexcept {
    if (!core_ || !other.core_) return {error()};
    for (const auto &l : other.core_->listeners_) {
        const int copy = ::fcntl(l->fd(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return {detail::system_error(errno)};
        if (auto r = listen_socket(copy, l->type()); !r) {
            ::close(copy);
            return r;
        }
    }
    return {};
}

result<void> server::use_tls(tls::context ctx) noexcept {
    if (!core_) return {error()};
    if (!ctx || ctx.which() != tls::role::service) return detail::done(KEZ_ERROR_INVALID_PARM);
    core_->tls_ = std::move(ctx);
    return {};
}

std::vector<std::string> server::paths() const {
    std::vector<std::string> out;
    if (core_)
        for (const auto &l : core_->listeners_) out.push_back(l->path());
    return out;
}

result<void> server::run() noexcept {
    if (!core_) return {error()};
    while (!core_->stopping()) {
        if (auto r = core_->wait_and_process(next_timeout()); !r) return r;
    }
    core_->finish();
    return {};
}

int server::fd() const noexcept { return core_ ? core_->epoll_ : -1; }

bool server::process() noexcept {
    if (!core_ || core_->finished_) return false;
    (void)core_->wait_and_process(std::chrono::milliseconds(0));
    if (core_->stopping()) core_->finish();
    return !core_->finished_;
}

std::chrono::milliseconds server::next_timeout() const noexcept {
    return !core_ || core_->finished_ ? std::chrono::milliseconds(0)
                                      : detail::server_core::kSweep;
}

void server::stop() noexcept {
    if (core_) core_->stop();
}
bool server::stopping() const noexcept { return !core_ || core_->stopping(); }

result<void> server::send(uint64_t id, std::span<const uint8_t> elements) noexcept {
    detail::live_session *s = core_ ? core_->find(id) : nullptr;
    if (s == nullptr) return detail::done(KEZ_ERROR_IPC_CLOSED);
    return s->send(elements);
}

result<void> server::post(uint64_t id, std::span<const uint8_t> elements) noexcept {
    if (elements.size() > frame::kMaxPayload ||
        !frame::accepted(static_cast<uint32_t>(elements.size())))
        return detail::done(KEZ_ERROR_INVALID_PARM);
    if (!core_) return detail::done(KEZ_ERROR_NO_RESOURCES);
    detail::server_core::posted p;
    p.id = id;
    p.bytes = static_cast<uint8_t *>(kez_linux_mem_alloc(elements.size()));
    if (p.bytes == nullptr) return detail::done(KEZ_ERROR_NO_RESOURCES);
    std::memcpy(p.bytes, elements.data(), elements.size());
    p.size = static_cast<uint32_t>(elements.size());
    {
        std::lock_guard<std::mutex> hold(core_->posted_lock_);
        core_->posted_.push_back(p);
    }
    core_->wake();
    return {};
}

bool server::close(uint64_t id) noexcept {
    detail::live_session *s = core_ ? core_->find(id) : nullptr;
    if (s == nullptr) return false;
    s->close();
    return true;
}

size_t server::connections() const noexcept { return core_ ? core_->live_.size() : 0; }
size_t server::connections_of(uid_t uid) const noexcept {
    return core_ ? core_->connections_of_key(uid) : 0;
}

}  // namespace kez
