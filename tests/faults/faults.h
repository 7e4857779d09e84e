// Shared pieces of the fault tests: a raw peer that speaks frames with plain
// socket calls, and frame bytes spelled out by the test itself; the
// descriptor and heap ledgers and the small log queue come from
// tests/support.
#pragma once

#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kez_test.h"
#include "log_queue.h"
#include "peer.h"

namespace kez::faults {

using peer::Bytes;

using kez::test::HeapLedger;
using kez::test::make_log_queue;
using kez::test::open_fds;
using peer::checksum;
using peer::frame;

// One TLV element with a 32-bit number value.
inline Bytes u32_element(uint32_t tag, uint32_t value) {
    Bytes e;
    for (uint32_t v : {tag, 4u, value})
        for (int i = 3; i >= 0; --i) e.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return e;
}

// Writes all of |bytes| to |fd| with plain socket calls.
inline bool write_all(int fd, const Bytes &bytes) { return peer::write_bytes(fd, bytes); }

// Reads exactly |n| bytes; false at the end of input or on failure.
inline bool read_exact(int fd, uint8_t *out, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t got = ::recv(fd, out + off, n - off, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        off += static_cast<size_t>(got);
    }
    return true;
}

// Reads one frame as a peer does: its payload, or false.
inline bool read_frame(int fd, Bytes *payload) {
    uint8_t len[4];
    if (!read_exact(fd, len, 4)) return false;
    uint32_t n = uint32_t{len[0]} << 24 | uint32_t{len[1]} << 16 | uint32_t{len[2]} << 8 | len[3];
    payload->resize(n);
    uint8_t sum = 0;
    if (!read_exact(fd, payload->data(), n) || !read_exact(fd, &sum, 1)) return false;
    return sum == checksum(*payload);
}

// A listening socket that closes itself (and removes its path, if any).
class Listener {
public:
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Accepts one connection; -1 on failure.
    int accept() const { return ::accept(fd_, nullptr, nullptr); }

protected:
    Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

private:
    int fd_;
    std::string path_;
};

// The listener of the KEZS client connections (types 1 and 2), at its
// fixed path under /var/run with the current suffix.
class LocalListener : public Listener {
public:
    LocalListener() : LocalListener(std::string("/var/run/kezs_client_listener_") + sockid) {}

private:
    explicit LocalListener(const std::string &path)
        : Listener(peer::listen_unix(path, 128), path) {}
};

// The TCP listener of the KEZS client connections on loopback.
class TcpListener : public Listener {
public:
    explicit TcpListener(uint16_t port) : Listener(peer::listen_tcp_at(port, 128), "") {}
};

// Bytes waiting to be read on |fd|.
inline int pending(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace kez::faults
