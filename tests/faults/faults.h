// Shared pieces of the fault tests: a raw peer that speaks frames with plain
// socket calls, frame bytes spelled out by the test itself, descriptor and
// heap ledgers, and the small log queue the sink needs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kez_test.h"
#include "peer.h"

namespace kez::faults {

using peer::Bytes;

using peer::checksum;
using peer::frame;

// One TLV element with a 32-bit number value.
inline Bytes u32_element(uint32_t tag, uint32_t value) {
    Bytes e;
    for (uint32_t v : {tag, 4u, value})
        for (int i = 3; i >= 0; --i) e.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return e;
}

// Open descriptors of the process, the log queue's left out (the sink
// closes and reopens it as posts fail, which is its documented way).
inline int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    const int self = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd == self) continue;
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::strcmp(target, "/kezdbgQ") == 0) continue;
        ++n;
    }
    closedir(d);
    return n;
}

// Counts the library's heap blocks: taken (through the seam's call counter)
// and released (through its release observer), so a test sees how many of
// the blocks an operation took are still held.
class HeapLedger {
public:
    HeapLedger() {
        released_ = 0;
        kez::seam::on_release(&HeapLedger::count);
    }
    ~HeapLedger() { kez::seam::on_release(nullptr); }
    // Arms the seam: the |n|th allocation from now fails (0: none).
    void arm(long n) {
        kez::seam::reset_alloc_calls();
        released_ = 0;
        failing_ = n;
        kez::seam::fail_alloc(n);
    }
    // Whether the armed allocation was reached.
    bool hit() const { return failing_ != 0 && kez::seam::alloc_calls() >= failing_; }
    // Blocks taken since arm() and not released.
    long held() const { return kez::seam::alloc_calls() - (hit() ? 1 : 0) - released_; }
    void disarm() { kez::seam::fail_alloc(0); }

private:
    static void count(void *) { ++released_; }
    static inline std::atomic<long> released_{0};
    long failing_ = 0;
};

// Creates "/kezdbgQ" small (the full size cannot be created here) and
// returns a non-blocking descriptor to read it with.
inline mqd_t make_log_queue(long messages) {
    mq_unlink("/kezdbgQ");
    mq_attr attr{};
    attr.mq_maxmsg = messages;
    attr.mq_msgsize = 320;
    return mq_open("/kezdbgQ", O_RDONLY | O_CREAT | O_NONBLOCK, 0600, &attr);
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
