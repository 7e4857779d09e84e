// The loopback TCP peer's owner, from the kernel's socket table: one
// SOCK_DIAG_BY_FAMILY request for the exact socket (not a dump), whose
// answer carries the uid and inode of the peer's end.
#include "kez/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "peer_owner_text.h"

namespace kez::peer_owner {

namespace {

// One end of a TCP connection, as the table names it.
struct EndPoint {
    int family = AF_UNSPEC;    // AF_INET or AF_INET6
    uint8_t address[16] = {};  // network byte order; IPv4 in the first 4
    uint16_t port = 0;         // network byte order
};

bool loopback_v4(const uint8_t *a) noexcept { return a[0] == 127; }

bool loopback(const EndPoint &e) noexcept {
    if (e.family == AF_INET) return loopback_v4(e.address);
    static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return e.family == AF_INET6 && std::memcmp(e.address, one, 16) == 0;
}

// An address of the socket, IPv4 mapped into IPv6 taken as IPv4: the peer of
// a dual-stack listener's connection from 127.0.0.1 is an IPv4 socket.
bool end_of(const sockaddr_storage &s, EndPoint &e) noexcept {
    if (s.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(s);
        e.family = AF_INET;
        std::memcpy(e.address, &in.sin_addr, 4);
        e.port = in.sin_port;
        return true;
    }
    if (s.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(s);
        e.port = in6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            e.family = AF_INET;
            std::memcpy(e.address, in6.sin6_addr.s6_addr + 12, 4);
        } else {
            e.family = AF_INET6;
            std::memcpy(e.address, in6.sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

// The two ends of the connected TCP socket |fd|; false for anything else.
bool ends_of(int fd, EndPoint &local, EndPoint &peer) noexcept {
    int protocol = 0;
    socklen_t len = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP)
        return false;
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &la) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&b), &lb) != 0)
        return false;
    return end_of(a, local) && end_of(b, peer) && local.family == peer.family;
}

int ms_until(std::chrono::steady_clock::time_point end) noexcept {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 query;
};

std::atomic<uint32_t> next_sequence{1};

// The answer's socket is the one asked for: the peer's end, facing ours.
bool is_the_peer(const inet_diag_msg &m, const EndPoint &local, const EndPoint &peer) noexcept {
    const size_t n = peer.family == AF_INET ? 4 : 16;
    return m.idiag_family == peer.family && m.id.idiag_sport == peer.port &&
           m.id.idiag_dport == local.port && std::memcmp(m.id.idiag_src, peer.address, n) == 0 &&
           std::memcmp(m.id.idiag_dst, local.address, n) == 0;
}

// A socket in one of these states, held open by a process, has the owner
// the table says. Time-wait and request entries, and sockets no process
// holds any more, carry no owner (the table reports 0 for them).
bool owned_and_connected(const inet_diag_msg &m) noexcept {
    if (m.idiag_inode == 0) return false;
    switch (m.idiag_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:  // the peer shut its sending side down, and holds on
    case TCP_FIN_WAIT2: return true;
    default: return false;
    }
}

// ---- The table as text, where no netlink query can be made ----------------------

// A kernel without socket diagnostics, or an emulator that passes no such
// netlink socket, still shows the table in /proc/net/tcp and tcp6: one line
// a socket, "sl: LOCAL REMOTE st ... uid timeout inode", each address's
// 32-bit words in hexadecimal as the kernel holds them (so in the kernel's
// byte order), each port in hexadecimal as a number. The order is learnt
// from the line of our own end, found by its inode.
constexpr size_t kMaxTableBytes = 16u << 20;  // read at most this much of the table

void hex_words(const uint8_t *a, size_t n, bool swap, char *out) noexcept {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (size_t w = 0; w < n / 4; ++w)
        for (size_t i = 0; i < 4; ++i) {
            const uint8_t b = a[w * 4 + (swap ? 3 - i : i)];
            *out++ = hex[b >> 4];
            *out++ = hex[b & 15];
        }
    *out = '\0';
}

// "ADDRESS:PORT" of |e| as the table writes it, the words' bytes as they lie
// in memory (|swap| false) or reversed.
void table_text(const EndPoint &e, bool swap, char (&out)[48]) noexcept {
    hex_words(e.address, e.family == AF_INET ? 4 : 16, swap, out);
    std::snprintf(out + std::strlen(out), 8, ":%04X", unsigned{ntohs(e.port)});
}

result<uid_t> owner_from_text(int fd, const EndPoint &local, const EndPoint &peer,
                              std::chrono::steady_clock::time_point end) noexcept {
    struct stat own {};
    if (::fstat(fd, &own) != 0) return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
    FILE *table = std::fopen(peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (table == nullptr) return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
    struct Closer {
        FILE *f;
        ~Closer() { std::fclose(f); }
    } hold{table};
    char mine[2][48], theirs[2][48], ours[2][48];
    for (int swap = 0; swap < 2; ++swap) {
        table_text(local, swap != 0, mine[swap]);
        table_text(peer, swap != 0, theirs[swap]);
        std::strcpy(ours[swap], mine[swap]);
    }
    // The candidates for the peer's line, in either order, until our own
    // line says which order holds.
    int order = -1;
    struct Found {
        bool seen = false;
        unsigned state = 0;
        unsigned long uid = 0, inode = 0;
    } candidate[2];
    char line[512];
    size_t read = 0;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        read += std::strlen(line);
        if (read > kMaxTableBytes || std::chrono::steady_clock::now() >= end)
            return kez::detail::failed<uid_t>(KEZ_ERROR_IPC_TIMEOUT);
        char from[64], to[64];
        unsigned state = 0;
        unsigned long uid = 0, inode = 0;
        if (std::sscanf(line, " %*u: %63s %63s %x %*s %*s %*s %lu %*u %lu", from, to, &state, &uid,
                        &inode) != 5)
            continue;
        for (int swap = 0; swap < 2; ++swap) {
            if (inode == own.st_ino && std::strcmp(from, ours[swap]) == 0 &&
                std::strcmp(to, theirs[swap]) == 0)
                order = swap;
            if (std::strcmp(from, theirs[swap]) == 0 && std::strcmp(to, mine[swap]) == 0)
                candidate[swap] = {true, state, uid, inode};
        }
    }
    // Our end of a dual-stack listener's connection from IPv4 is in the other
    // table: the order is then the one in which the peer's line was found,
    // when it was found in one only.
    if (order < 0 && candidate[0].seen != candidate[1].seen) order = candidate[0].seen ? 0 : 1;
    if (order < 0) return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
    const Found &f = candidate[order];
    if (!f.seen) return kez::detail::failed<uid_t>(KEZ_ERROR_NOT_FOUND);
    inet_diag_msg m{};
    m.idiag_state = static_cast<uint8_t>(f.state);
    m.idiag_inode = static_cast<uint32_t>(f.inode);
    if (!owned_and_connected(m)) return kez::detail::failed<uid_t>(KEZ_ERROR_NOT_FOUND);
    return {static_cast<uid_t>(f.uid), ok()};
}

// Asks the kernel, on |nl|, for the TCP socket whose ends are |peer| and
// |local|: the peer's socket, whose own end is the source and ours the
// destination.
bool ask(int nl, const EndPoint &local, const EndPoint &peer, uint32_t seq) noexcept {
    Request r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = NLM_F_REQUEST;
    r.header.nlmsg_seq = seq;
    r.query.sdiag_family = static_cast<uint8_t>(peer.family);
    r.query.sdiag_protocol = IPPROTO_TCP;
    r.query.idiag_states = ~0u;
    r.query.id.idiag_sport = peer.port;
    r.query.id.idiag_dport = local.port;
    std::memcpy(r.query.id.idiag_src, peer.address, sizeof r.query.id.idiag_src);
    std::memcpy(r.query.id.idiag_dst, local.address, sizeof r.query.id.idiag_dst);
    r.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(nl, &r, sizeof r, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof r);
}

// What one datagram of the kernel's, |got| bytes, says to the query |seq|:
// the owner or why there is none; nothing when none of its messages answers
// it (the answer is still to come). Each message's length is checked
// against what is left.
std::optional<result<uid_t>> judge_answer(const uint8_t *buffer, size_t got, uint32_t seq,
                                          const EndPoint &local, const EndPoint &peer) noexcept {
    for (size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
        nlmsghdr h;
        std::memcpy(&h, buffer + at, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > got - at)
            return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
        const uint8_t *body = buffer + at + NLMSG_HDRLEN;
        const size_t body_length = h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN);
        at += NLMSG_ALIGN(h.nlmsg_len);
        if (h.nlmsg_seq != seq) continue;
        if (h.nlmsg_type == NLMSG_ERROR) {
            if (body_length < sizeof(nlmsgerr))
                return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
            nlmsgerr e;
            std::memcpy(&e, body, sizeof e);
            return kez::detail::failed<uid_t>(e.error == -ENOENT ? KEZ_ERROR_NOT_FOUND
                                                                 : KEZ_ERROR_PLATFORM_FAILURE);
        }
        if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || body_length < sizeof(inet_diag_msg))
            return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
        inet_diag_msg m;
        std::memcpy(&m, body, sizeof m);
        if (!is_the_peer(m, local, peer))
            return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
        if (!owned_and_connected(m)) return kez::detail::failed<uid_t>(KEZ_ERROR_NOT_FOUND);
        return result<uid_t>{static_cast<uid_t>(m.idiag_uid), ok()};
    }
    return std::nullopt;
}

}  // namespace

namespace detail {
result<uid_t> owner_from_table_text(int fd, std::chrono::milliseconds bound) noexcept {
    EndPoint local, peer;
    if (!ends_of(fd, local, peer) || !loopback(peer))
        return kez::detail::failed<uid_t>(KEZ_ERROR_INVALID_PARM);
    return owner_from_text(fd, local, peer, std::chrono::steady_clock::now() + bound);
}
}  // namespace detail

bool on_loopback(int fd) noexcept {
    EndPoint local, peer;
    return ends_of(fd, local, peer) && loopback(peer);
}

result<uid_t> owner_of(int fd, std::chrono::milliseconds bound) noexcept {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + bound;
    EndPoint local, peer;
    if (!ends_of(fd, local, peer) || !loopback(peer))
        return kez::detail::failed<uid_t>(KEZ_ERROR_INVALID_PARM);

    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0 && (errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT || errno == EPFNOSUPPORT))
        return owner_from_text(fd, local, peer, end);
    if (nl < 0) return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } hold{nl};

    const uint32_t seq = next_sequence.fetch_add(1, std::memory_order_relaxed);
    if (!ask(nl, local, peer, seq)) return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
    // The answer: one message of the socket, or an error (ENOENT: none).
    alignas(nlmsghdr) uint8_t buffer[8192];
    for (;;) {
        pollfd p{nl, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms_until(end));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
        if (ready == 0) return kez::detail::failed<uid_t>(KEZ_ERROR_IPC_TIMEOUT);
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(nl, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return kez::detail::failed<uid_t>(KEZ_ERROR_PLATFORM_FAILURE);
        if (from.nl_pid != 0) continue;  // only the kernel answers
        if (auto said = judge_answer(buffer, static_cast<size_t>(n), seq, local, peer))
            return *said;
    }
}

}  // namespace kez::peer_owner
