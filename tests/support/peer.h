// The far end of the connections under test (the transport and fault tests),
// written with plain socket calls so that it shares no code with the
// transport: listeners, raw bytes in and out, and frames built by wire.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fds.h"
#include "kez_test.h"
#include "wire.h"

namespace peer {

using kez::test::Bytes;
using kez::test::checksum;
using kez::test::frame;
using kez::test::open_fds;

// A Unix-domain stream socket bound at |path| (whatever was there removed
// first), not listening: connects to it are refused. -1 on failure.
inline int bind_unix(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening Unix-domain stream socket bound at |path|; -1 on failure.
inline int listen_unix(const std::string &path, int backlog = 8) {
    int fd = bind_unix(path);
    if (fd >= 0 && ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening TCP socket on 127.0.0.1 at |port| (0: a free one); -1 on
// failure.
inline int listen_tcp_at(uint16_t port, int backlog = 8) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening TCP socket on 127.0.0.1 at a free port, stored at |port|.
inline int listen_tcp(uint16_t *port) {
    int fd = listen_tcp_at(0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (fd >= 0) *port = ntohs(addr.sin_port);
    return fd;
}

// A loopback port where nothing listens.
inline uint16_t closed_tcp_port() {
    uint16_t port = 0;
    ::close(listen_tcp(&port));
    return port;
}

// Accepts one connection within |timeout_ms|; -1 when none came.
inline int accept_one(int listener, int timeout_ms = 5000) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    return ::accept(listener, nullptr, nullptr);
}

inline bool write_bytes(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // No SIGPIPE when the library's end has gone: send on sockets.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to |count| bytes, stopping early at the end of input or when
// nothing arrives for |timeout_ms|.
inline Bytes read_bytes(int fd, size_t count, int timeout_ms = 5000) {
    Bytes out(count);
    size_t done = 0;
    while (done < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) break;
        ssize_t n = ::read(fd, out.data() + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

// A stream socket connected to the listener at |path|; -1 when none listens
// there or the connect is refused (errno says why).
inline int connect_unix(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A TCP socket connected to 127.0.0.1 at |port|; -1 on failure.
inline int connect_tcp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The payload of the next frame on |fd|, checked against its checksum;
// empty when no whole frame with a matching checksum came within
// |timeout_ms| of each read.
inline Bytes read_frame(int fd, int timeout_ms = 5000) {
    const Bytes head = read_bytes(fd, 4, timeout_ms);
    if (head.size() != 4) return {};
    const uint32_t n = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 |
                       uint32_t{head[3]};
    Bytes rest = read_bytes(fd, size_t{n} + 1, timeout_ms);
    if (rest.size() != size_t{n} + 1) return {};
    const uint8_t sum = rest.back();
    rest.pop_back();
    return sum == checksum(rest) ? rest : Bytes{};
}

// True when nothing is waiting to be read on |fd| right now.
inline bool nothing_waiting(int fd) {
    uint8_t byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// |n| bytes of a repeatable pattern.
inline Bytes pattern(size_t n, unsigned seed = 7) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed * 17) ^ (i >> 7));
    return out;
}

// Connection attempts (SYNs sent) of this network namespace so far: the
// "ActiveOpens" counter of /proc/net/snmp; -1 when it cannot be read. Every
// test case has a namespace of its own, so only its own connects count.
inline long tcp_active_opens() {
    FILE *f = std::fopen("/proc/net/snmp", "r");
    if (f == nullptr) return -1;
    char names[1024], values[1024];
    long found = -1;
    while (found < 0 && std::fgets(names, sizeof names, f) &&
           std::fgets(values, sizeof values, f)) {
        if (std::strncmp(names, "Tcp:", 4) != 0 || std::strncmp(values, "Tcp:", 4) != 0) continue;
        char *name_save = nullptr, *value_save = nullptr;
        char *name = strtok_r(names, " \n", &name_save);
        char *value = strtok_r(values, " \n", &value_save);
        for (; name && value; name = strtok_r(nullptr, " \n", &name_save),
                              value = strtok_r(nullptr, " \n", &value_save))
            if (std::strcmp(name, "ActiveOpens") == 0) found = std::atol(value);
    }
    std::fclose(f);
    return found;
}

}  // namespace peer
