// kez::server's bodies: the loop over one epoll set, admission by the peer's
// credentials, the frames cut from batched reads, the replies queued for
// peers that read slowly, and the limits.
// clang-format off
#include "visible.h"  // first: see there
// clang-format on

#include "kez/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

#include "kez/log.hpp"
#include "kez/peer_owner.hpp"
#include "kez/tls.hpp"
#include "kez/wire/bytes.hpp"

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
    case close_reason::refused_frames: return "too many refused frames in a row";
    }
    return "?";
}
const char *to_text(frame_fault f) noexcept {
    return f == frame_fault::bad_checksum ? "wrong checksum" : "refused length: below 5 bytes";
}

namespace detail {
namespace {

using clock = std::chrono::steady_clock;

// ---- What all servers that share listeners count together -------------------------

// The budget and the connection counts of a group of servers (one, or all
// that share listeners), and the notes of refused connections. The counts
// take the lock on admission and on each connection's end; the budget is
// an atomic count taken on every block's growth and release.
struct SharedCounts {
    explicit SharedCounts(const server_limits &l) noexcept
        : connections_max(l.connections),
          per_user_max(l.per_user),
          reserve(std::min(l.reserve, l.connections / 4)),
          memory(l.memory),
          handshakes_max(l.handshakes),
          handshakes_per_user_max(l.handshakes_per_user) {}

    const size_t connections_max, per_user_max, reserve, memory;
    const size_t handshakes_max, handshakes_per_user_max;

    std::mutex lock;
    size_t connections = 0;
    std::unordered_map<uint64_t, size_t> per_user;
    // TLS handshakes under way, in all and by user or address.
    size_t handshakes = 0;
    std::unordered_map<uint64_t, size_t> handshakes_of;
    std::atomic<size_t> held{0};

    // A refusal said at once, and the refusals of the same kind from the
    // same peer counted until a second has passed.
    struct Note {
        clock::time_point since{};
        size_t count = 0;
        std::string who;
    };
    std::unordered_map<uint64_t, Note> refused;

    // The one connection that may finish its frame past the budget, so that
    // connections held back inside their frames never wait on one another
    // for good: one frame at a time goes through, and its bytes come back.
    std::atomic<const void *> overdraft{nullptr};
    bool may_overdraw(const void *who) noexcept {
        const void *none = nullptr;
        return overdraft.compare_exchange_strong(none, who) || none == who;
    }
    void settle(const void *who) noexcept {
        const void *mine = who;
        overdraft.compare_exchange_strong(mine, nullptr);
    }

    bool over() const noexcept { return held.load(std::memory_order_relaxed) >= memory; }
    bool fits(size_t more) const noexcept {
        return held.load(std::memory_order_relaxed) + more <= memory;
    }
    void charge(size_t n) noexcept { held.fetch_add(n, std::memory_order_relaxed); }
    void credit(size_t n) noexcept { held.fetch_sub(n, std::memory_order_relaxed); }
};

// "12,345": a count as the records write it.
std::string grouped(size_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

uint32_t component() noexcept { return kez_get_debug_level() & KEZ_DBG_COMP_MASK; }
void note(const std::string &who, const std::string &what) {
    (void)kez::debug(component() | KEZ_DBG_BIT_ERR, "kez server: %s: %s\n", who.c_str(),
                     what.c_str());
}

// The process's soft descriptor limit raised, once, to fit |connections|
// and the server's own descriptors, as far as the hard limit allows.
void fit_descriptors(size_t connections) noexcept {
    static std::mutex once;
    std::lock_guard<std::mutex> hold(once);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    const rlim_t want = static_cast<rlim_t>(connections) + 64;
    if (files.rlim_cur >= want || files.rlim_cur == RLIM_INFINITY) return;
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? want : std::min(want, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// ---- Blocks --------------------------------------------------------------------------

// A block of the library's heap holding |size| bytes of a connection (a
// partial frame, or replies the peer has yet to take) from |begin|, its
// capacity charged to the budget; wiped before it is moved, reused or
// released.
class HeldBlock {
public:
    HeldBlock() noexcept = default;
    ~HeldBlock() { assert_empty_budget(); }
    HeldBlock(const HeldBlock &) = delete;
    HeldBlock &operator=(const HeldBlock &) = delete;

    uint8_t *data() const noexcept { return block_ + begin_; }
    size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return begin_ == end_; }
    size_t capacity() const noexcept { return capacity_; }
    uint8_t *tail() const noexcept { return block_ + end_; }
    size_t room() const noexcept { return capacity_ - end_; }
    void grew(size_t n) noexcept { end_ += n; }
    // Takes |n| bytes off the front; what they held is wiped.
    void consume(size_t n) noexcept {
        kez_zeroize_buffer(block_ + begin_, static_cast<uint32_t>(n));
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    // Room for |n| more bytes behind those held, in a block of at least
    // |capacity| bytes: the bytes moved to the front, or into a larger
    // block charged to |counts|. False when no memory is left.
    bool reserve(size_t n, size_t capacity, SharedCounts &counts) noexcept {
        if (room() >= n) return true;
        const size_t held = size();
        if (begin_ > 0 && capacity_ - held >= n) {
            std::memmove(block_, block_ + begin_, held);
            kez_zeroize_buffer(block_ + held, static_cast<uint32_t>(end_ - held));
            begin_ = 0;
            end_ = held;
            return true;
        }
        const size_t want = std::max(held + n, capacity);
        auto *bigger = static_cast<uint8_t *>(kez_linux_mem_alloc(want));
        if (bigger == nullptr) return false;
        if (held > 0) std::memcpy(bigger, block_ + begin_, held);
        release(counts);
        counts.charge(want);
        block_ = bigger;
        capacity_ = want;
        end_ = held;
        return true;
    }
    // Wipes what the block held and gives it back; its bytes leave the
    // budget.
    size_t release(SharedCounts &counts) noexcept {
        const size_t freed = capacity_;
        if (block_ != nullptr) {
            kez_zeroize_buffer(block_, static_cast<uint32_t>(end_));
            kez_linux_mem_free(block_);
            counts.credit(capacity_);
        }
        block_ = nullptr;
        capacity_ = begin_ = end_ = 0;
        return freed;
    }

private:
    void assert_empty_budget() noexcept {
        // Released by the session's end; a block left here would leave its
        // bytes charged, so it is freed plainly.
        if (block_ != nullptr) {
            kez_zeroize_buffer(block_, static_cast<uint32_t>(end_));
            kez_linux_mem_free(block_);
        }
    }
    uint8_t *block_ = nullptr;
    size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// What a run of bytes holds at its front, by the receivers' rules.
enum class Cut : uint8_t { partial, message, short_payload, bad_checksum, too_long };
struct FrameAt {
    Cut kind = Cut::partial;
    size_t bytes = 0;  // the frame's bytes in all, once its length field is whole
};
FrameAt cut_front(const uint8_t *p, size_t n, uint32_t max_payload) noexcept {
    if (n < frame::kLengthField) return {};
    const uint32_t length = bytes::load_be<uint32_t>(p);
    if (length > max_payload) return {Cut::too_long, 0};
    const size_t whole = size_t{length} + frame::kOverhead;
    if (n < whole) return {Cut::partial, whole};
    if (!frame::accepted(length)) return {Cut::short_payload, whole};
    const uint8_t *payload = p + frame::kLengthField;
    if (frame::checksum(payload, length) != payload[length]) return {Cut::bad_checksum, whole};
    return {Cut::message, whole};
}

}  // namespace

// ---- Sessions -------------------------------------------------------------------

// A session as the server holds it: the socket, the bytes in and out, the
// clocks of its limits.
class live_session final : public session {
public:
    live_session(server_core &owner, int fd, uint64_t id, kez_ipc_type type,
                 const peer_credentials &peer) noexcept
        : session(id, type, peer), owner_(owner), fd_(fd) {}

    // The bytes this connection holds: its blocks' capacities.
    size_t held() const noexcept { return in_.capacity() + out_.capacity(); }

    server_core &owner_;
    int fd_;
    HeldBlock in_;                       // a partial frame, or none
    HeldBlock out_;                      // what the peer has yet to take of the replies
    std::unique_ptr<tls::channel> tls_;  // the session of a TCP peer, with TLS
    bool handshaking_ = false;           // on_open waits for the handshake
    bool shake_counted_ = false;         // holds one of the handshakes under way
    bool closing_ = false;
    bool writing_ = false;    // watching for room to write
    bool flushing_ = false;   // on the server's list of sessions to write out
    bool paused_ = false;     // not read from until the budget has room
    size_t send_buffer_ = 0;  // the socket's send buffer, once asked
    clock::time_point last_input_ = clock::now();
    std::optional<frame::bound> frame_clock_;  // the frame being read
    clock::time_point blocked_since_{};        // queued bytes that did not move
    // Refused frames: in a row, and counted for the record of each kind.
    size_t refused_in_a_row_ = 0;
    struct Refusals {
        clock::time_point since{};
        size_t count = 0;
    } refusals_[2];
};

namespace {
live_session &live(session &s) noexcept { return static_cast<live_session &>(s); }
const live_session &live(const session &s) noexcept { return static_cast<const live_session &>(s); }
}  // namespace

// ---- The server's state ---------------------------------------------------------------

struct server_core {
    static constexpr uint64_t kWakeTag = 1;
    static constexpr std::chrono::milliseconds kSweep{100};
    // The server's read buffer: every connection's input is read into it,
    // and the messages it holds whole are handed out where they lie; only a
    // frame that a read leaves partial goes into a block of its connection.
    static constexpr size_t kReadBuffer = 256 * 1024;
    // A read while the budget is spent: what a peer that holds nothing may
    // still bring in at a time.
    static constexpr size_t kSmallRead = 4 * 1024;
    // Reads of a TLS session made for one readiness event, beyond the first:
    // 16 records of at most 16 KiB.
    static constexpr int kTlsBurst = 16;
    // A partial frame's block grows as its bytes come: to what has come and
    // as much again, at least this much more, never past the frame.
    static constexpr size_t kGrowth = 64 * 1024;
    // The heap is trimmed once this much has been given back since the last
    // time, so that a burst's blocks return to the system.
    static constexpr size_t kTrimAfter = 8u << 20;
    // Replies up to this size never change a socket's send buffer.
    static constexpr size_t kSmallReply = 64 * 1024;

    struct Posted {
        uint64_t id;
        uint8_t *bytes;
        uint32_t size;
    };

    server_core(server::handlers h, server_limits limits, admission admit) noexcept
        : handlers_(std::move(h)), limits_(limits), admit_(std::move(admit)) {
        limits_.queued_bytes = std::max(limits_.queued_bytes, frame::kMaxFrame);
        limits_.max_payload = std::min(limits_.max_payload, frame::kMaxPayload);
        limits_.memory = std::max(limits_.memory, 2 * frame::kMaxFrame);
        shared_ = std::shared_ptr<SharedCounts>(new (std::nothrow) SharedCounts(limits_));
        read_buffer_ = static_cast<uint8_t *>(kez_linux_mem_alloc(kReadBuffer));
        if (!shared_ || read_buffer_ == nullptr) {
            error_ = ENOMEM;
            return;
        }
        fit_descriptors(limits_.connections);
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
        flush_notes(clock::time_point::max());
        for (Posted &p : posted_) kez_free_z(&p.bytes, &p.size);
        if (read_buffer_ != nullptr) {
            kez_zeroize_buffer(read_buffer_, kReadBuffer);
            kez_linux_mem_free(read_buffer_);
        }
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
        std::lock_guard<std::mutex> hold(shared_->lock);
        const auto it = shared_->per_user.find(key);
        return it == shared_->per_user.end() ? 0 : it->second;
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
    // Watches |s| for input unless it is held back, and for room to write
    // while it has queued bytes.
    void rewatch(live_session &s) noexcept {
        epoll_event e{};
        e.events = EPOLLRDHUP | (s.paused_ ? 0u : EPOLLIN) | (s.writing_ ? EPOLLOUT : 0u);
        e.data.ptr = &s;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd_, &e);
    }
    void set_writing(live_session &s, bool writing) noexcept {
        if (s.writing_ == writing) return;
        s.writing_ = writing;
        rewatch(s);
    }
    void pause(live_session &s) noexcept {
        if (s.paused_) return;
        s.paused_ = true;
        paused_sessions_.push_back(&s);
        rewatch(s);
    }
    // Reads again from held-back connections while the budget has room, the
    // ones holding least first.
    void resume() noexcept {
        if (paused_sessions_.empty()) return;
        std::erase_if(paused_sessions_, [](live_session *s) { return s->closing_; });
        std::sort(paused_sessions_.begin(), paused_sessions_.end(),
                  [](live_session *a, live_session *b) { return a->held() < b->held(); });
        size_t n = 0;
        for (; n < paused_sessions_.size() && shared_->fits(kGrowth); ++n) {
            paused_sessions_[n]->paused_ = false;
            rewatch(*paused_sessions_[n]);
        }
        paused_sessions_.erase(paused_sessions_.begin(),
                               paused_sessions_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void released(size_t bytes) noexcept { given_back_ += bytes; }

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
        now_ = clock::now();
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
        if (s->closing_) return;
        if (s->paused_) {
            // Held back: only its end is taken now.
            if ((e.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
                end(*s, s->in_.empty() ? close_reason::peer_closed : close_reason::cut_frame);
            return;
        }
        if ((e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) read_in(*s);
        // A TLS session reads one record at a time: it reads on while the
        // socket has bytes (a burst at most), and while bytes it decrypted
        // already wait in it, which no readiness event would announce.
        for (int burst = 0;
             burst < kTlsBurst && !s->closing_ && !s->paused_ && s->tls_ && !s->tls_->starved();
             ++burst)
            read_in(*s);
        while (!s->closing_ && !s->paused_ && s->tls_ && s->tls_->pending()) read_in(*s);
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

    // The peer of |fd|: a local peer by its credentials, a TCP one by its
    // address; nothing for a family the server cannot describe.
    static std::optional<peer_credentials> credentials_of(int fd) noexcept {
        peer_credentials p;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            addr.ss_family = AF_UNSPEC;
        switch (addr.ss_family) {
        case AF_INET: {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
            p.address = ntohl(in->sin_addr.s_addr);
            p.port = ntohs(in->sin_port);
            look_up_owner(fd, p);
            return p;
        }
        case AF_INET6: {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
            p.port = ntohs(in6->sin6_port);
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
                p.address = bytes::load_be<uint32_t>(in6->sin6_addr.s6_addr + 12);
            } else {
                p.ipv6 = true;
                std::memcpy(p.address6.data(), in6->sin6_addr.s6_addr, 16);
            }
            look_up_owner(fd, p);
            return p;
        }
        case AF_UNIX: {
            ucred cred{};
            len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
            p.local = true;
            p.uid = cred.uid;
            p.gid = cred.gid;
            p.pid = cred.pid;
            return p;
        }
        default: return std::nullopt;
        }
    }
    // A TCP peer of this host: the owner of its socket, before a byte is read.
    static void look_up_owner(int fd, peer_credentials &p) noexcept {
        if (!peer_owner::on_loopback(fd)) return;
        if (const auto owner = peer_owner::owner_of(fd); !owner.error) {
            p.uid = *owner;
            p.owner_known = true;
        }
    }
    // Local and loopback peers are counted by user, other TCP peers by
    // address (IPv6 ones by a hash of theirs).
    static uint64_t user_key(const peer_credentials &p) noexcept {
        if (p.local || p.owner_known) return uint64_t{p.uid};
        if (!p.ipv6) return (uint64_t{1} << 32) | p.address;
        uint64_t h = 1469598103934665603ull;
        for (uint8_t b : p.address6) h = (h ^ b) * 1099511628211ull;
        return (uint64_t{2} << 32) ^ (h & ~(uint64_t{3} << 32));
    }
    // Root and the server's own user: the reserve is theirs, and no per-user
    // limit holds them.
    static bool privileged(const peer_credentials &p) noexcept {
        return (p.local || p.owner_known) && (p.uid == 0 || p.uid == ::geteuid());
    }

    // Why a connection is refused at accept. Its number keys the refusals
    // said once a second, in the low kRefusalBits beside the peer's key.
    enum Refusal : unsigned {
        kAdmitted = 0,  // no refusal: what the counts answer when there is room
        kNotAdmitted,
        kBeyondTheHost,
        kServerFull,
        kPeerFull,
        kNoMemory,
        kCannotWatch,
        kOwnerUnknown,
        kServerHandshakes,
        kPeerHandshakes,
        kUnknownFamily,
    };
    static constexpr unsigned kRefusalBits = 4;
    static_assert(kUnknownFamily < (1u << kRefusalBits));

    // A refused connection, said once a second for its user or address and
    // reason.
    void refuse(int fd, const peer_credentials *peer, Refusal why) noexcept {
        ::close(fd);
        const char *what = refusal_text(why);
        const std::string who = peer != nullptr ? peer->text() : std::string("a peer");
        const uint64_t key = ((peer != nullptr ? user_key(*peer) : 0) << kRefusalBits) ^ why;
        const auto now = clock::now();
        std::lock_guard<std::mutex> hold(shared_->lock);
        auto &n = shared_->refused[key];
        if (n.since == clock::time_point{} || now - n.since >= std::chrono::seconds(1)) {
            if (n.count > 0) say_refused(n, what, "connections");
            n.since = now;
            n.count = 0;
            n.who = who;
            note(who, std::string("refused: ") + what);
            return;
        }
        ++n.count;
    }
    static void say_refused(const SharedCounts::Note &n, const char *what, const char *things) {
        note(n.who, grouped(n.count) + " " + things + " refused in the last second: " + what);
    }
    static const char *refusal_text(unsigned why) noexcept {
        switch (why) {
        case kNotAdmitted: return "not admitted";
        case kBeyondTheHost:
            return "not admitted (a TCP peer from beyond the host has no credentials)";
        case kOwnerUnknown: return "the owner of the loopback peer's socket is unknown";
        case kServerFull: return "the server's connection limit is reached";
        case kPeerFull: return "the peer's connection limit is reached";
        case kNoMemory: return "no memory for the connection";
        case kCannotWatch: return "cannot watch the connection";
        case kServerHandshakes: return "the server's TLS handshakes under way are at their bound";
        case kPeerHandshakes: return "the peer's TLS handshakes under way are at their bound";
        default: return "a peer of an address family the server cannot describe";
        }
    }
    // The counted refusals whose second is over (all of them at |until| =
    // max), each said in one record.
    void flush_notes(clock::time_point now) noexcept {
        if (!shared_) return;
        std::lock_guard<std::mutex> hold(shared_->lock);
        for (auto it = shared_->refused.begin(); it != shared_->refused.end();) {
            auto &n = it->second;
            if (now != clock::time_point::max() && now - n.since < std::chrono::seconds(1)) {
                ++it;
                continue;
            }
            if (n.count > 0)
                say_refused(n, refusal_text(it->first & ((1u << kRefusalBits) - 1)), "connections");
            it = shared_->refused.erase(it);
        }
    }

    void admit(int fd, kez_ipc_type type) noexcept {
        const std::optional<peer_credentials> peer = credentials_of(fd);
        if (!peer) return refuse(fd, nullptr, kUnknownFamily);
        const bool loopback = !peer->local && peer_owner::on_loopback(fd);
        // With TLS, a peer from beyond the host is the certificate's to admit.
        const bool by_certificate = tls_ && !peer->local && !loopback;
        if (!by_certificate && !admit_.admits(*peer)) {
            const Refusal why = peer->local         ? kNotAdmitted
                                : !loopback         ? kBeyondTheHost
                                : peer->owner_known ? kNotAdmitted
                                                    : kOwnerUnknown;
            return refuse(fd, &*peer, why);
        }
        if (const Refusal why = count_in(*peer); why != kAdmitted) return refuse(fd, &*peer, why);
        // A TLS peer beyond the handshakes' bound is refused now rather than
        // left unread in the listening socket's backlog: a backlog held up
        // by peers that never finish would stall every connector behind
        // them, root's and the local ones' included, with no record; a
        // refusal is said, and its peer learns at once that it may retry.
        const bool shakes = tls_ && !peer->local;
        if (shakes) {
            if (const Refusal why = count_handshake_in(*peer); why != kAdmitted) {
                uncount(*peer);
                return refuse(fd, &*peer, why);
            }
        }
        auto *s = new (std::nothrow) live_session(*this, fd, ++last_id_, type, *peer);
        if (s == nullptr) {
            if (shakes) uncount_handshake(*peer);
            uncount(*peer);
            return refuse(fd, &*peer, kNoMemory);
        }
        s->shake_counted_ = shakes;
        if (!peer->local) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.ptr = s;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
            s->fd_ = -1;
            delete s;
            if (shakes) uncount_handshake(*peer);
            uncount(*peer);
            return refuse(fd, &*peer, kCannotWatch);
        }
        live_.push_back(s);
        open_.fetch_add(1, std::memory_order_relaxed);
        by_id_[s->id()] = s;
        if (tls_ && !peer->local) {
            s->handshaking_ = true;
            auto ch = tls::channel::start(tls_, fd, peer->text());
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
        case tls::channel::progress::want_read: return set_writing(s, false);
        case tls::channel::progress::want_write: return set_writing(s, true);
        case tls::channel::progress::done: break;
        default: return end(s, close_reason::tls_refused);
        }
        s.handshaking_ = false;
        handshake_over(s);
        set_writing(s, false);
        s.last_input_ = now_;
        if (handlers_.on_open) handlers_.on_open(s);
        if (!s.closing_) read_in(s);
    }
    // Counts |peer|'s connection in, or says why it cannot be (the limit in
    // all, or the peer's own).
    Refusal count_in(const peer_credentials &peer) noexcept {
        std::lock_guard<std::mutex> hold(shared_->lock);
        SharedCounts &c = *shared_;
        const bool first = privileged(peer);
        if (c.connections >= (first ? c.connections_max : c.connections_max - c.reserve))
            return kServerFull;
        const uint64_t key = user_key(peer);
        const auto it = c.per_user.find(key);
        if (!first && it != c.per_user.end() && it->second >= c.per_user_max) return kPeerFull;
        ++c.connections;
        ++c.per_user[key];
        return kAdmitted;
    }
    // Counts a TLS handshake of |peer| in, or says why it cannot be (the
    // bound in all, or the peer's own).
    Refusal count_handshake_in(const peer_credentials &peer) noexcept {
        std::lock_guard<std::mutex> hold(shared_->lock);
        SharedCounts &c = *shared_;
        const bool first = privileged(peer);
        if (!first && c.handshakes >= c.handshakes_max) return kServerHandshakes;
        const uint64_t key = user_key(peer);
        const auto it = c.handshakes_of.find(key);
        if (!first && it != c.handshakes_of.end() && it->second >= c.handshakes_per_user_max)
            return kPeerHandshakes;
        ++c.handshakes;
        ++c.handshakes_of[key];
        return kAdmitted;
    }
    void uncount_handshake(const peer_credentials &peer) noexcept {
        std::lock_guard<std::mutex> hold(shared_->lock);
        count_out(shared_->handshakes, shared_->handshakes_of, user_key(peer));
    }
    // |s|'s handshake no longer under way: done, refused or cut.
    void handshake_over(live_session &s) noexcept {
        if (!s.shake_counted_) return;
        s.shake_counted_ = false;
        uncount_handshake(s.peer());
    }
    void uncount(const peer_credentials &peer) noexcept {
        std::lock_guard<std::mutex> hold(shared_->lock);
        count_out(shared_->connections, shared_->per_user, user_key(peer));
    }
    // One fewer in |total| and in |key|'s count (the lock held).
    static void count_out(size_t &total, std::unordered_map<uint64_t, size_t> &of,
                          uint64_t key) noexcept {
        --total;
        if (--of[key] == 0) of.erase(key);
    }

    // ---- Reading ----

    // One read of |s|: into its partial frame's block where it has one, into
    // the server's read buffer otherwise; then every frame held whole.
    void read_in(live_session &s) noexcept {
        const bool into_block = !s.in_.empty() || s.in_.capacity() > 0;
        uint8_t *at = read_buffer_;
        size_t room = shared_->over() ? kSmallRead : kReadBuffer;
        if (into_block) {
            if (s.in_.room() == 0 && !grow_input(s)) return;
            at = s.in_.tail();
            room = s.in_.room();
        }
        const ssize_t n = tls::receive_some(s.tls_.get(), s.fd_, at, room);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return record_clock(s);
            return end(s, close_reason::failed, errno);
        }
        if (n == 0)
            return end(s, s.in_.empty() ? close_reason::peer_closed : close_reason::cut_frame);
        const auto now = now_;
        s.last_input_ = now;
        if (s.frame_clock_) s.frame_clock_->moved(now);
        if (into_block) {
            s.in_.grew(static_cast<size_t>(n));
            const size_t used = take_frames(s, s.in_.data(), s.in_.size());
            if (s.closing_) return;
            s.in_.consume(used);
            if (used > 0) {
                s.frame_clock_.reset();
                shared_->settle(&s);
            }
            if (s.in_.empty() && shared_->over()) released(s.in_.release(*shared_));
        } else {
            const size_t got = static_cast<size_t>(n);
            const size_t used = take_frames(s, read_buffer_, got);
            if (!s.closing_ && used < got && !keep_partial(s, read_buffer_ + used, got - used))
                end(s, close_reason::no_memory);
            kez_zeroize_buffer(read_buffer_, static_cast<uint32_t>(got));
            if (s.closing_) return;
        }
        if (s.in_.empty()) {
            s.frame_clock_.reset();
            return;
        }
        if (!s.frame_clock_) s.frame_clock_.emplace(now, limits_.frame_time);
        if (s.in_.size() >= frame::kLengthField)
            s.frame_clock_->sized(size_t{bytes::load_be<uint32_t>(s.in_.data())} +
                                  frame::kOverhead);
    }

    // A TLS record begun between frames is owed whole within the frame
    // stall, as a frame is: a peer that stops inside one would otherwise
    // hold its session's read buffer (some 17 KiB of OpenSSL's) for good.
    void record_clock(live_session &s) noexcept {
        if (!s.tls_ || !s.in_.empty()) return;
        if (!s.tls_->inside_record()) {
            s.frame_clock_.reset();
            return;
        }
        if (!s.frame_clock_) s.frame_clock_.emplace(now_, limits_.frame_time);
    }

    // The capacity a partial frame's block grows to: what it holds and as
    // much again, at least kGrowth more, never past the frame (its length
    // field whole) nor the largest frame.
    size_t next_capacity(const live_session &s, size_t held) const noexcept {
        size_t frame_bytes = frame::kMaxFrame;
        if (held >= frame::kLengthField) {
            const uint8_t *p = s.in_.empty() ? nullptr : s.in_.data();
            if (p != nullptr) frame_bytes = size_t{bytes::load_be<uint32_t>(p)} + frame::kOverhead;
        }
        return std::min(std::max(held * 2, held + kGrowth), std::max(frame_bytes, held));
    }

    // More room in |s|'s block for the rest of its frame; false (the
    // connection held back, or ended) when there is none to be had.
    bool grow_input(live_session &s) noexcept {
        const size_t held = s.in_.size();
        const size_t want = next_capacity(s, held);
        if (!shared_->fits(want - s.in_.capacity()) && !shared_->may_overdraw(&s)) {
            pause(s);
            return false;
        }
        if (!s.in_.reserve(want - held, want, *shared_)) {
            end(s, close_reason::no_memory);
            return false;
        }
        return true;
    }

    // The start of a frame that a read into the server's buffer left
    // partial, moved into a block of its connection: as large as the bytes
    // and the next read need, not as the length field says. Past the budget
    // the connection is held back.
    bool keep_partial(live_session &s, const uint8_t *p, size_t n) noexcept {
        size_t want = std::min(n + kGrowth, frame::kMaxFrame);
        if (n >= frame::kLengthField)
            want = std::min(want, size_t{bytes::load_be<uint32_t>(p)} + frame::kOverhead);
        if (!shared_->fits(want)) want = n;
        if (!s.in_.reserve(n, want, *shared_)) return false;
        std::memcpy(s.in_.tail(), p, n);
        s.in_.grew(n);
        if (shared_->over()) pause(s);
        return true;
    }

    // Hands out every frame held whole at |p| (|n| bytes); the bytes taken.
    size_t take_frames(live_session &s, const uint8_t *p, size_t n) noexcept {
        size_t used = 0;
        while (!s.closing_) {
            const FrameAt f = cut_front(p + used, n - used, limits_.max_payload);
            if (f.kind == Cut::partial) break;
            if (f.kind == Cut::too_long) {
                end(s, close_reason::refused_length);
                break;
            }
            if (f.kind == Cut::message) {
                s.refused_in_a_row_ = 0;
                if (handlers_.on_message)
                    handlers_.on_message(
                        s, {p + used + frame::kLengthField, f.bytes - frame::kOverhead});
            } else {
                refused(s, f.kind == Cut::bad_checksum ? frame_fault::bad_checksum
                                                       : frame_fault::short_payload);
            }
            used += f.bytes;
        }
        return used;
    }

    // A refused frame: said once a second for the connection, with a count;
    // the connection cut after limits_.refused_in_a_row of them in a row.
    void refused(live_session &s, frame_fault f) noexcept {
        const auto now = clock::now();
        auto &r = s.refusals_[static_cast<size_t>(f)];
        if (r.since == clock::time_point{} || now - r.since >= std::chrono::seconds(1)) {
            say_frames(s, f);
            r.since = now;
            note(s.peer().text(),
                 std::string("frame refused: ") +
                     (f == frame_fault::bad_checksum ? "wrong checksum" : "length below 5"));
        } else {
            ++r.count;
        }
        if (handlers_.on_refused) handlers_.on_refused(s, f);
        if (limits_.refused_in_a_row > 0 && ++s.refused_in_a_row_ >= limits_.refused_in_a_row &&
            !s.closing_)
            end(s, close_reason::refused_frames);
    }
    static void say_frames(live_session &s, frame_fault f) {
        auto &r = s.refusals_[static_cast<size_t>(f)];
        if (r.count == 0) return;
        note(s.peer().text(),
             grouped(r.count) + " frames refused in the last second: " +
                 (f == frame_fault::bad_checksum ? "wrong checksum" : "length below 5"));
        r.count = 0;
    }

    // ---- Writing ----

    // A reply: written at once from the caller's bytes where nothing is
    // queued before it and the peer takes it; what it does not take is
    // copied into the queue.
    result<void> queue(live_session &s, std::span<const uint8_t> elements) noexcept {
        if (!frame::sendable(elements.size(), component()))
            return detail::done(KEZ_ERROR_INVALID_PARM);
        if (!s.open()) return detail::done(KEZ_ERROR_IPC_CLOSED);
        // The frame as the one writer lays it out: the length field and the
        // checksum its own, the payload the caller's.
        frame::writer w(elements, now_, limits_.send_wait);
        const size_t whole = w.length();
        fit_send_buffer(s, whole);
        iovec parts[3];
        // Inside TLS every reply goes through the queue, written by the session.
        if (s.out_.empty() && !s.tls_) {
            msghdr m{};
            m.msg_iov = parts;
            m.msg_iovlen = static_cast<size_t>(w.rest(parts));
            const ssize_t n = ::sendmsg(s.fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                end(s, close_reason::failed, errno);
                return {};
            }
            if (n > 0) w.wrote(static_cast<size_t>(n), now_);
            if (w.done()) return {};
        }
        const size_t sent = w.written();
        const size_t rest = whole - sent;
        if (s.out_.size() + rest > limits_.queued_bytes) {
            end(s, close_reason::queue_full);
            return detail::done(KEZ_ERROR_NO_RESOURCES);
        }
        if (!s.out_.reserve(rest, s.out_.size() + rest, *shared_)) {
            end(s, close_reason::no_memory);
            return detail::done(KEZ_ERROR_NO_RESOURCES);
        }
        // What the peer did not take, copied into the queue.
        uint8_t *at = s.out_.tail();
        const int count = w.rest(parts);
        for (int i = 0; i < count; ++i) {
            std::memcpy(at, parts[i].iov_base, parts[i].iov_len);
            at += parts[i].iov_len;
        }
        s.out_.grew(rest);
        if (sent > 0 || s.blocked_since_ == clock::time_point{}) s.blocked_since_ = clock::now();
        if (shared_->over() && shared_->overdraft.load() != &s) pause(s);
        if (sent > 0) {
            set_writing(s, true);
        } else if (!s.flushing_) {
            s.flushing_ = true;
            pending_.push_back(&s);
        }
        return {};
    }

    // The socket's send buffer made room for a frame of |whole| bytes once
    // replies that large are sent, so that one goes in one write where the
    // peer keeps up: sized by the largest reply, not up front for every
    // connection, since what a peer that never reads leaves in it is memory
    // of the system's that no budget of the server's counts.
    static void fit_send_buffer(live_session &s, size_t whole) noexcept {
        if (whole <= kSmallReply || whole <= s.send_buffer_) return;
        if (s.send_buffer_ == 0) {
            int now = 0;
            socklen_t len = sizeof now;
            if (::getsockopt(s.fd_, SOL_SOCKET, SO_SNDBUF, &now, &len) == 0 && now > 0)
                s.send_buffer_ = static_cast<size_t>(now);
            if (whole <= s.send_buffer_) return;
        }
        const int want = static_cast<int>(std::min(whole, frame::kMaxFrame));
        if (::setsockopt(s.fd_, SOL_SOCKET, SO_SNDBUF, &want, sizeof want) == 0)
            s.send_buffer_ = static_cast<size_t>(want);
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
            released(s.out_.release(*shared_));
            resume();
        } else if (s.blocked_since_ == clock::time_point{}) {
            s.blocked_since_ = clock::now();
        }
        set_writing(s, !s.out_.empty());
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
        std::vector<Posted> batch;
        {
            std::lock_guard<std::mutex> hold(posted_lock_);
            batch.swap(posted_);
        }
        for (Posted &p : batch) {
            if (live_session *s = find(p.id)) (void)queue(*s, {p.bytes, p.size});
            kez_free_z(&p.bytes, &p.size);
        }
    }

    // ---- Time limits, ends ----

    void sweep() noexcept {
        const auto now = clock::now();
        if (now < next_sweep_) return;
        const auto last = next_sweep_ - kSweep;
        next_sweep_ = now + kSweep;
        if (!stopping()) resume_accepting();
        for (live_session *s : live_) {
            if (s->closing_) continue;
            for (frame_fault f : {frame_fault::short_payload, frame_fault::bad_checksum})
                if (now - s->refusals_[static_cast<size_t>(f)].since >= std::chrono::seconds(1))
                    say_frames(*s, f);
            if (s->handshaking_) {
                if (now >= s->tls_->handshake_deadline()) {
                    (void)s->tls_->handshake_step();  // refused, with the time-out's record
                    end(*s, close_reason::tls_refused);
                }
            } else if (s->frame_clock_ && s->frame_clock_->expired(now))
                end(*s, close_reason::cut_frame);
            else if (s->blocked_since_ != clock::time_point{} &&
                     now - s->blocked_since_ > limits_.send_wait)
                end(*s, close_reason::send_wait);
            else if (limits_.idle.count() > 0 && s->out_.empty() &&
                     now - s->last_input_ > limits_.idle)
                end(*s, close_reason::idle);
            else if (s->in_.empty() && s->in_.capacity() > 0 && s->last_input_ < last)
                // A block kept while its connection was busy, given back
                // once it has been quiet for a sweep.
                released(s->in_.release(*shared_));
        }
        flush_notes(now);
        resume();
        trim();
    }

    // Gives the heap's free pages back to the system once a burst's worth
    // of blocks has been released since the last time.
    void trim() noexcept {
        if (given_back_ < kTrimAfter) return;
        given_back_ = 0;
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
    }

    // Ends a session now: its descriptor closed, its close handler called;
    // the session itself is freed once the events in hand are done.
    void end(live_session &s, close_reason why, int err = 0) noexcept {
        if (s.closing_) return;
        s.closing_ = true;
        if (why != close_reason::peer_closed && why != close_reason::closed &&
            why != close_reason::tls_refused && why != close_reason::stopped) {
            std::string text =
                why == close_reason::refused_frames
                    ? std::to_string(limits_.refused_in_a_row) + " refused frames in a row"
                    : to_text(why);
            if (err != 0) text += " (errno " + std::to_string(err) + ")";
            note(s.peer().text(), "connection cut: " + text);
        }
        for (frame_fault f : {frame_fault::short_payload, frame_fault::bad_checksum})
            say_frames(s, f);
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
        open_.fetch_sub(1, std::memory_order_relaxed);
        handshake_over(s);
        uncount(s.peer());
        shared_->settle(&s);
        released(s.in_.release(*shared_) + s.out_.release(*shared_));
        // A connection that was never opened (its handshake failed) is not
        // closed either, for the handlers.
        if (handlers_.on_close && !s.handshaking_) handlers_.on_close(s, why);
        dead_ = true;
    }

    void bury() noexcept {
        if (!dead_) return;
        dead_ = false;
        std::erase_if(paused_sessions_, [](live_session *s) { return s->closing_; });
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
            return std::any_of(live_.begin(), live_.end(),
                               [](live_session *s) { return !s->closing_ && !s->out_.empty(); });
        };
        while (queued() && clock::now() < deadline) {
            epoll_event events[64];
            const int n = ::epoll_wait(epoll_, events, 64, 10);
            now_ = clock::now();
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
    std::shared_ptr<SharedCounts> shared_;
    uint8_t *read_buffer_ = nullptr;
    int epoll_ = -1;
    int wake_ = -1;
    int error_ = 0;
    std::atomic<bool> stop_{false};
    bool finished_ = false;
    bool dead_ = false;
    uint64_t last_id_ = 0;
    size_t given_back_ = 0;
    std::atomic<size_t> open_{0};  // connections open, for any thread to read
    std::vector<std::unique_ptr<listener>> listeners_;
    std::vector<size_t> paused_;  // listeners not watched until the next sweep
    std::vector<live_session *> live_;
    std::vector<live_session *> paused_sessions_;  // held back by the budget
    std::unordered_map<uint64_t, live_session *> by_id_;
    std::vector<live_session *> pending_;
    std::mutex posted_lock_;
    std::vector<Posted> posted_;
    clock::time_point next_sweep_{};
    // The time of the events in hand: read once a turn of the loop.
    clock::time_point now_ = clock::now();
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
result<void> server::use_tls(tls::context ctx) noexcept {
    if (!core_) return {error()};
    if (!ctx || ctx.which() != tls::role::service) return detail::done(KEZ_ERROR_INVALID_PARM);
    core_->tls_ = std::move(ctx);
    return {};
}

result<void> server::listen_socket(int fd, kez_ipc_type type) noexcept {
    if (!core_) return {error()};
    return core_->take(listener::adopt(fd, type));
}

int server::handed_in_count() noexcept {
    // Read once, as a service starts, before it runs threads of its own.
    // NOLINTBEGIN(concurrency-mt-unsafe)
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
    // NOLINTEND(concurrency-mt-unsafe)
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
    // One set of limits and one budget for every server on these sockets.
    if (core_->live_.empty()) core_->shared_ = other.core_->shared_;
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
    return !core_ || core_->finished_ ? std::chrono::milliseconds(0) : detail::server_core::kSweep;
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
    detail::server_core::Posted p;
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

size_t server::held() const noexcept {
    return core_ && core_->shared_ ? core_->shared_->held.load(std::memory_order_relaxed) : 0;
}
size_t server::connections() const noexcept {
    return core_ ? core_->open_.load(std::memory_order_relaxed) : 0;
}
size_t server::connections_of(uid_t uid) const noexcept {
    return core_ && core_->shared_ ? core_->connections_of_key(uid) : 0;
}

}  // namespace kez
