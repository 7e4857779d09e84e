// kez::listener: a listening socket at a local path or on TCP that accepts
// into kez::connection. The bodies are compiled into libkez++.so.1
// (src/cxx/listener.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "kez.h"
#include "kez/connection.hpp"
#include "kez/export.hpp"
#include "kez/status.hpp"

struct sockaddr_un;

namespace kez {

// What a listener makes of its socket file: the mode (permission bits, -1:
// as the process's umask leaves them) and the owner and group (-1: the
// process's own). The mode is given to the file as bind makes it (under a
// umask that leaves those bits), the owner and group set between bind and
// listen on the file bind made: before any peer can connect, and never on
// a file put in its place.
// Connecting needs write permission on the file, so the mode decides which
// local users reach the listener at all.
struct socket_file {
    int mode = -1;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

// The other end of a connection, for services: a listening socket at a local
// path or on TCP that accepts into kez::connection. At a local path it
// replaces a socket file that no one listens at any more, never a live one
// nor anything that is not a socket, and it removes on closing only the
// socket file it made. Failures of the system come as errno values in the
// generic category.
class KEZXX_EXPORT listener {
public:
    listener() noexcept = default;

    // Listens where the library's open connects for |type|, by the endpoint
    // settings as they stand now: on TCP at the pair's address and port when
    // its protocol setting has TCP and not local, otherwise at the type's
    // local path, composed by the same rules as the open's (|name|: the
    // device of types 5 and 6, the listener's name of type 7; types 1 to 4
    // take none). KEZ_ERROR_INVALID_PARM for a value that is no IPC type, a
    // missing name, a name with '/', a path that would pass 99 characters,
    // or a protocol setting that names neither protocol.
    static result<listener> open(kez_ipc_type type, const char *name = nullptr,
                                 const socket_file &file = {}) noexcept;

    // Listens at the local path |path| for connections of |type|, its socket
    // file made as |file| says.
    static result<listener> at_path(kez_ipc_type type, std::string_view path,
                                    const socket_file &file = {}) noexcept;

    // Takes over |fd|, a stream socket that listens already (one handed in by
    // the service manager, or a duplicate of another listener's socket).
    // Closing it never removes a socket file. EINVAL and |fd| left open when
    // it is no listening stream socket.
    static result<listener> adopt(int fd, kez_ipc_type type) noexcept;

    // Listens on TCP at |address| (IPv4, host byte order) and |port| (host
    // byte order; 0 takes a free one, which port() then tells).
    static result<listener> tcp(kez_ipc_type type, uint32_t address, uint16_t port) noexcept;

    ~listener();
    listener(listener &&other) noexcept;
    listener &operator=(listener &&other) noexcept;
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    explicit operator bool() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // The local path listened at; empty for TCP.
    const std::string &path() const noexcept { return path_; }
    // The TCP port listened on, in host byte order; 0 for a local path.
    uint16_t port() const noexcept;

    // The next connection, waiting at most |timeout| for one;
    // KEZ_ERROR_IPC_TIMEOUT when none came.
    template <typename Rep, typename Period>
    result<connection> accept(std::chrono::duration<Rep, Period> timeout) noexcept {
        return accept_ms(detail::to_ms(timeout));
    }

    // Stops listening in this process but keeps the socket file for close()
    // to remove: for a service that leaves the accepting to a child process
    // it forked, and removes the path once the child is done.
    void close_socket() noexcept;

    // Stops listening and removes the socket file, if it is still the one
    // this listener made.
    void close() noexcept;

    kez_ipc_type type() const noexcept { return type_; }

private:
    // accept() with its time-out in whole milliseconds.
    result<connection> accept_ms(uint32_t ms) noexcept;
    // The socket file's mode, owner and group, on the file this listener
    // bound (checked by device and inode, so a file put in its place is
    // never changed).
    std::error_code set_up_file(const socket_file &file) const noexcept;
    // Makes way at |addr| for a new listener: nothing there is fine; a socket
    // that refuses a connection is a dead listener's and is removed; a live
    // listener's socket gives EADDRINUSE and anything else EEXIST.
    static std::error_code clear_stale(const sockaddr_un &addr) noexcept;

    int fd_ = -1;
    kez_ipc_type type_ = KEZC_TO_KEZS_SYNC;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace kez
