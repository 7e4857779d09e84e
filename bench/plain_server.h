// The plain epoll echo server that the server rows are measured against,
// written as a C programmer writes one: one thread, one epoll set,
// non-blocking sockets, a read buffer per connection that starts at 16 KiB
// and grows to fit the largest frame seen, frames cut from each read with
// their checksums checked, the echoes gathered and written at once, what the
// peer does not take queued (at most kQueueMax a connection, past which it
// is cut) and written on EPOLLOUT. No limits, no admission, no records.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kez.h"

namespace kez::bench::plain {

// Echoes length-prefixed, checksummed frames over stream sockets. A listener from listen_unix or
// listen_tcp goes to Server::run, which blocks in the epoll loop of serve until the stop
// descriptor turns readable. For each ready connection, serve_conn reads into the input buffer and
// appends the echoes to the output buffer, and write_out sends them and turns EPOLLOUT on or off.
// Both return false when the connection is over; serve then closes the descriptor at once but
// deletes the Conn only after the whole batch of events.
constexpr size_t kStartBuffer = 16 * 1024;
constexpr size_t kQueueMax = 4u << 20;
constexpr uint32_t kMaxPayload = KEZ_IPC_MSG_MAX_PAYLOAD;

// Bytes 0 to have of in are received but not yet cut into frames. Bytes out_at to out_len of out
// still wait to be sent. watching_out mirrors whether EPOLLOUT is set in the epoll set.
struct Conn {
    int fd = -1;
    unsigned char *in = nullptr;
    size_t in_cap = 0, have = 0;
    unsigned char *out = nullptr;
    size_t out_cap = 0, out_at = 0, out_len = 0;
    bool watching_out = false;
};

inline uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The inverted low byte of the sum: bytes 1, 2, 3 add up to 6 and give 0xF9, and an empty payload
// gives 0xFF.
inline unsigned char sum(const unsigned char *p, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; i++) s += p[i];
    return static_cast<unsigned char>(~s);
}

// Doubles the capacity until it holds need: from 16384, a need of 65541 ends at 131072. When
// realloc fails, the old buffer and capacity stay as they were, so the caller still owns and frees
// them.
inline bool grow(unsigned char **buf, size_t *cap, size_t need) {
    if (*cap >= need) return true;
    size_t want = *cap ? *cap : kStartBuffer;
    while (want < need) want *= 2;
    auto *p = static_cast<unsigned char *>(std::realloc(*buf, want));
    if (!p) return false;
    *buf = p;
    *cap = want;
    return true;
}

inline int listen_unix(const char *path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    ::unlink(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4096) != 0)
        return -1;
    return fd;
}

inline int listen_tcp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Bound to loopback, so only this machine can connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4096) != 0)
        return -1;
    return fd;
}

class Server {
public:
    // Serves |listener| (which it closes) until a byte, or the end, comes
    // on |stop|.
    static void run(int listener, int stop) {
        Server s;
        s.serve(listener, stop);
        ::close(listener);
    }

private:
    int ep_ = -1;

    void close_conn(Conn *c) {
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
        ::close(c->fd);
        std::free(c->in);
        std::free(c->out);
        delete c;
    }

    bool write_out(Conn *c) {
        while (c->out_at < c->out_len) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // would by default end the process.
            ssize_t w = ::send(c->fd, c->out + c->out_at, c->out_len - c->out_at, MSG_NOSIGNAL);
            if (w > 0) {
                c->out_at += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) break;
            return false;
        }
        // The offsets go back to 0 only once everything is sent. Until then out_len also counts
        // bytes already sent, and new echoes are appended behind them.
        if (c->out_at == c->out_len) c->out_at = c->out_len = 0;
        const bool want = c->out_len > 0;
        // The epoll set is changed only when the need changes. Left on with nothing to send,
        // level-triggered EPOLLOUT would wake the loop continually.
        if (want != c->watching_out) {
            epoll_event e{};
            e.events = EPOLLIN | (want ? EPOLLOUT : 0u);
            e.data.ptr = c;
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &e);
            c->watching_out = want;
        }
        return true;
    }

    // Reads once what is there (epoll, level-triggered, tells of the rest)
    // and echoes every whole frame; false when the connection is over.
    bool serve_conn(Conn *c) {
        {
            // On the first call both are 0, so this allocates the starting buffer. Without free
            // room recv would be asked for 0 bytes, and its 0 would read as the peer's end.
            if (c->have == c->in_cap && !grow(&c->in, &c->in_cap, c->in_cap + 1)) return false;
            ssize_t n = ::recv(c->fd, c->in + c->have, c->in_cap - c->have, 0);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            c->have += static_cast<size_t>(n);
            size_t at = 0;
            while (c->have - at >= 4) {
                uint32_t len = be32(c->in + at);
                // Checked before the length is used, so a header can never ask for room beyond the
                // largest payload and its 5 bytes of framing.
                if (len > kMaxPayload) return false;
                // A frame is 4 bytes of big-endian length, the payload and 1 checksum byte: a
                // length of 100 makes 105 bytes.
                if (c->have - at < len + 5) {
                    // Growing is needed only when the partial frame already starts the buffer.
                    // Otherwise the memmove below frees room first, and a later read grows the
                    // buffer if the frame still does not fit.
                    if (at == 0 && !grow(&c->in, &c->in_cap, len + 5)) return false;
                    break;
                }
                // A frame with a wrong checksum is skipped without an echo, and the connection
                // stays open.
                if (sum(c->in + at + 4, len) == c->in[at + 4 + len]) {
                    if (c->out_len + len + 5 > kQueueMax) return false;
                    if (!grow(&c->out, &c->out_cap, c->out_len + len + 5)) return false;
                    std::memcpy(c->out + c->out_len, c->in + at, len + 5);
                    c->out_len += len + 5;
                }
                at += len + 5;
            }
            std::memmove(c->in, c->in + at, c->have - at);
            c->have -= at;
            // While EPOLLOUT is being watched the socket was last found full, so new echoes only
            // join the queue and serve calls write_out when there is room.
            if (c->out_len > 0 && !c->watching_out && !write_out(c)) return false;
            return true;
        }
    }

    void serve(int listener, int stop) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = nullptr;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, listener, &e);
        // Only the address matters: it differs from the listener's null and from every Conn
        // pointer, so data.ptr tells the three kinds of event apart.
        int stop_tag = 0;
        e.data.ptr = &stop_tag;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, stop, &e);
        std::vector<Conn *> all;
        for (bool on = true; on;) {
            epoll_event ready[64];
            int n = ::epoll_wait(ep_, ready, 64, -1);
            for (int i = 0; i < n; i++) {
                if (ready[i].data.ptr == &stop_tag) {
                    on = false;
                    break;
                }
                if (ready[i].data.ptr == nullptr) {
                    // Accepts until the non-blocking listener has nothing more, so one wakeup
                    // takes in the whole backlog.
                    for (;;) {
                        int fd =
                            ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (fd < 0) break;
                        int one = 1;
                        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        auto *c = new Conn;
                        c->fd = fd;
                        e.events = EPOLLIN;
                        e.data.ptr = c;
                        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
                        all.push_back(c);
                    }
                    continue;
                }
                auto *c = static_cast<Conn *>(ready[i].data.ptr);
                if (c->fd < 0) continue;
                bool alive = true;
                if (ready[i].events & EPOLLOUT) alive = write_out(c);
                // Hang-ups and errors go through serve_conn too, where recv reports the end or the
                // error after any data still waiting.
                if (alive && (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                    alive = serve_conn(c);
                if (!alive) {
                    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
                    ::close(c->fd);
                    // Marks the Conn as closed for the sweep after this batch, which deletes it.
                    c->fd = -1;
                    std::free(c->in);
                    std::free(c->out);
                    c->in = c->out = nullptr;
                }
            }
            // Connections closed in this round are freed once its events
            // are done.
            std::erase_if(all, [](Conn *c) {
                if (c->fd >= 0) return false;
                delete c;
                return true;
            });
        }
        for (Conn *c : all)
            if (c->fd >= 0)
                close_conn(c);
            else
                delete c;
        ::close(ep_);
    }
};

}  // namespace kez::bench::plain
