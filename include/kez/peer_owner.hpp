// kez::peer_owner: the user that owns the other end of a TCP connection that
// comes from this host's loopback.
//
// A TCP peer sends no credentials, but one on 127.0.0.0/8 or ::1 is a socket
// of this host (of this network namespace), and the kernel's socket table
// says which user created it: the NETLINK_SOCK_DIAG query for one TCP socket
// by its addresses and ports, the peer's own end of the connection. A service
// asks it at accept, before it reads a byte, and admits the peer by that uid
// as it admits a local peer by its credentials.
//
// Where no such netlink socket can be made (a kernel built without socket
// diagnostics, or a user-mode emulator that passes none), the same table is
// read as text from /proc/net/tcp or tcp6, at most 16 MiB of it and within
// the same bound.
//
// The answer is trusted only for a socket that a process still holds open
// (the table has an inode for it) and that is connected: a peer that has
// closed its socket, whose end the kernel keeps as a time-wait or orphaned
// entry without an owner (reported as uid 0), is a failed lookup, never root.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "kez/export.hpp"
#include "kez/status.hpp"

namespace kez::peer_owner {

// The longest one lookup waits for the kernel's answer; it comes within
// microseconds, and a lookup without one by then fails (KEZ_ERROR_IPC_TIMEOUT).
inline constexpr std::chrono::milliseconds kLookupTime{1000};

// True when the connected socket |fd| is a TCP connection whose peer address
// is on the loopback: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
KEZXX_EXPORT bool on_loopback(int fd) noexcept;

// The uid that created the peer's socket of the connected TCP socket |fd|,
// whose peer is on the loopback. Fails, and the caller refuses the peer:
//   KEZ_ERROR_INVALID_PARM      |fd| is no connected TCP socket, or its peer
//                               is not on the loopback;
//   KEZ_ERROR_NOT_FOUND         the table holds no open, connected socket at
//                               the peer's end (it has closed, or lives in
//                               another network namespace);
//   KEZ_ERROR_IPC_TIMEOUT       no answer within |bound|;
//   KEZ_ERROR_PLATFORM_FAILURE  the query could not be made or its answer
//                               was malformed.
KEZXX_EXPORT result<uid_t> owner_of(int fd, std::chrono::milliseconds bound = kLookupTime) noexcept;

}  // namespace kez::peer_owner
