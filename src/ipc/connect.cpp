// Connection management of the Linux transport: init and cleanup, open over a
// local stream socket (retried) or TCP (once), and close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/host.h"
#include "host/safe.h"
#include "ipc/ipc.h"
#include "kez.h"
#include "kez/wire/peers.hpp"
#include "log/log.h"
#include "seam.h"

namespace kez::ipc {
namespace {

// Spaces out the first-error record of the local retries: written when the
// count stands at 0, which it does at the process's first retried failure
// and after every wrap from 10000.
std::atomic<uint32_t> connect_error_count{0};
constexpr uint32_t kConnectErrorWrap = 10000;

// The bound of one frame: a send, a read, one connect call.
std::atomic<uint32_t> send_wait{kez::peers::kSendWaitMs};
// The stall of the frame bound, in milliseconds.
std::atomic<uint32_t> frame_stall_ms{KEZ_IPC_FRAME_STALL_MS};
// The bound of a whole open: its attempts, their connects and the pauses
// between them (an absent local peer takes 9 s of it).
std::atomic<uint32_t> open_wait{KEZ_IPC_OPEN_WAIT_MS};

// Sets SO_SNDTIMEO on |fd| to |ms| milliseconds, at least 1 (0 would be no
// limit at all).
void limit_wait(int fd, uint32_t ms) noexcept {
    if (ms == 0) ms = 1;
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(ms / 1000);
    wait.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    kez::host::gk_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

constexpr int kConnectAttempts = 10;
static_assert(kez::peers::kMaxPathSize <= sizeof(sockaddr_un::sun_path));

// What is logged when the local path of a pair cannot be composed: a path
// that would be too long, and a listener path with no name (the device pair
// refuses a missing name without a record). In the order of peers::kRules.
struct PathTexts {
    const char *too_long;
    const char *refused;
};
constexpr PathTexts kPathTexts[] = {
    {"Error: KEZS_KEZC listener path too long\n", "Error: SAFEC violation for KEZC_TO_KEZS_SYNC\n"},
    {"Error: KEZS_MGMT listener path too long\n", "Error: SAFEC violation for KEZM_TO_KEZS_SYNC\n"},
    {"Error: KEZD device path too long\n", nullptr},
    {"Error: KEZS_KEZC listener path too long\n",
     "Error: SAFEC violation for KEZS_TO_KEZC_ASYNC\n"},
};
static_assert(std::size(kPathTexts) == std::size(kez::peers::kRules));

void note_connect_error(uint32_t component, const char *path, const char *text) noexcept {
    uint32_t seen = connect_error_count.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = seen == 0 ? 1 : seen == kConnectErrorWrap ? 0 : seen + 1;
    } while (!connect_error_count.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    if (seen == 0)
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error connecting to %s socket, %s\n", path,
                           text);
}

// What each connect, and each pause between attempts, leaves of the open's
// bound for the work behind it (the record, the close), so that the whole
// open ends within its bound.
constexpr uint64_t kOpenMarginMs = 50;

// Milliseconds of |bound| that the next connect or pause may take.
uint64_t usable_ms(const Deadline &bound) noexcept {
    const uint64_t left = bound.left_ms();
    return left > kOpenMarginMs ? left - kOpenMarginMs : 0;
}

// Bounds the next connect on |fd| (a local one that finds the listener's
// backlog full, a TCP one whose peer does not answer) by the send wait, or
// by a little less than what |bound| leaves of the open when that is less:
// true then, when the bound is what ends the connect if it times out.
bool limit_connect(int fd, const Deadline &bound) noexcept {
    const uint64_t usable = usable_ms(bound);
    const uint32_t wait = send_wait_ms();
    if (usable >= wait) {
        limit_wait(fd, wait);
        return false;
    }
    // The kernel ends a timed wait late by up to an eighth of its length
    // (the granularity of its timer wheel: 10 s comes back after 10.17 s):
    // the connect is given that much less.
    limit_wait(fd, static_cast<uint32_t>(usable - usable / 8));
    return true;
}

// Awaits the outcome of a TCP connect that a signal interrupted (it goes on
// in the kernel), until |bound| has passed.
int await_tcp_connect(int fd, const Deadline &bound) noexcept {
    const int ready = kez::host::gk_wait_writable(fd, bound.left_ms());
    if (ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        return -1;
    }
    int err = 0;
    socklen_t err_length = sizeof err;
    if (kez::host::gk_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_length) != 0) return -1;
    if (err == 0) return 0;
    errno = err;
    return -1;
}

// Connects |fd| to |addr| within |bound|. A signal that interrupts the
// connect is no failure: a local connect, which then has made no
// connection, is made again; a TCP connect goes on after the signal, so its
// outcome is awaited. A TCP connect that runs out of time gives ETIMEDOUT.
// |cut| tells whether the bound, rather than the send wait, limited the
// last connect.
int connect_within(int fd, const sockaddr *addr, socklen_t length, const Deadline &bound,
                   bool &cut) noexcept {
    cut = limit_connect(fd, bound);
    int rc = kez::host::gk_connect(fd, addr, length);
    while (rc != 0 && errno == EINTR) {
        if (addr->sa_family != AF_UNIX) return await_tcp_connect(fd, bound);
        cut = limit_connect(fd, bound);
        rc = kez::host::gk_connect(fd, addr, length);
    }
    if (rc != 0 && errno == EINPROGRESS) errno = ETIMEDOUT;
    return rc;
}

// True when a connect that failed with |err| ran out of time.
bool timed_out(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

// Composes the local path of |type| (from the suffix and, for types 5 to 7,
// |name|) into |addr|, with the record and the status of a path that cannot
// be composed.
kez_status_t compose_local_address(uint32_t component, uint32_t type, const char *name,
                                   sockaddr_un &addr) noexcept {
    using kez::peers::path_result;
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    const path_result result = kez::peers::compose_path(type, name, addr.sun_path);
    if (result == path_result::ok) return KEZ_SUCCESS;
    if (result == path_result::invalid_type) return KEZ_ERROR_INVALID_PARM;
    const PathTexts &texts = kPathTexts[static_cast<size_t>(kez::peers::rule_for(type)->which)];
    switch (result) {
    case path_result::too_long:
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "%s", texts.too_long);
        return KEZ_ERROR_INVALID_PARM;
    case path_result::slash_in_name:
        // A device or listener name comes from outside the process: it
        // names a socket inside /var/run/ and nowhere else.
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error: IPC name for %s contains '/'\n",
                           kez_ipc_type_string(type));
        return KEZ_ERROR_INVALID_PARM;
    default:  // missing_name
        if (texts.refused == nullptr) return KEZ_ERROR_INVALID_PARM;
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "%s", texts.refused);
        return KEZ_ERROR_NO_RESOURCES;
    }
}

// The status of a failed local connect: a missing or refusing listener is
// the closed status, anything else the lack of resources.
kez_status_t local_failure(int err) noexcept {
    return err == ENOENT || err == ECONNREFUSED ? KEZ_ERROR_IPC_CLOSED : KEZ_ERROR_NO_RESOURCES;
}

// Connects |fd| to the local |addr|, up to kConnectAttempts times a second
// apart, all within |bound|. The status is that of the last retried
// failure, or of the attempt that the bound ended, which has a record of
// its own: the connect's error, as a TCP connect reports it, with the path.
kez_status_t connect_with_retries(uint32_t component, uint32_t type, int fd,
                                  const sockaddr_un &addr, const Deadline &bound) noexcept {
    kez_status_t pending = KEZ_ERROR_IPC_CLOSED;
    for (int attempt = 1;; ++attempt) {
        bool cut = false;
        if (connect_within(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, bound,
                           cut) == 0) {
            kez_platform_debug(component | KEZ_DBG_BIT_ALL, "Opened %s local socket on fd=%d\n",
                               kez_ipc_type_string(type), fd);
            return KEZ_SUCCESS;
        }
        const int err = errno;
        if (attempt == kConnectAttempts) return pending;
        if ((cut && timed_out(err)) || usable_ms(bound) == 0) {
            kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error %s connecting to %s\n",
                               kez::host::ErrnoText(err).c_str(), addr.sun_path);
            return local_failure(err);
        }
        const kez::host::ErrnoText text(err);
        note_connect_error(component, addr.sun_path, text.c_str());
        pending = local_failure(err);
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "Error connecting to %s socket %s Retrying %d\n", addr.sun_path,
                           text.c_str(), attempt);
        // A whole second, signals or not, unless the bound ends it first.
        const uint64_t usable = usable_ms(bound);
        kez::host::gk_pause(usable < 1000 ? usable * 1000 : 1000000);
    }
}

// Connects to the local path of |type|, retrying. |fd| receives the socket
// once it exists, also when the connect fails, so that the caller can close it.
kez_status_t connect_local(uint32_t component, uint32_t type, const char *name, int &fd,
                           const Deadline &bound) noexcept {
    sockaddr_un addr;
    const kez_status_t composed = compose_local_address(component, type, name, addr);
    if (composed != KEZ_SUCCESS) return composed;
    fd = kez::host::gk_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error on socket creation\n");
        return KEZ_ERROR_NO_RESOURCES;
    }
    // A listener that does not accept, with its backlog full, holds a local
    // connect like a peer that does not read holds a send: the attempt fails
    // after the send wait instead of blocking for good, and the retries go on
    // while the bound allows.
    return connect_with_retries(component, type, fd, addr, bound);
}

// Connects once over TCP to the address and port of |type|'s peer pair,
// within |bound|.
kez_status_t connect_tcp(uint32_t component, uint32_t type, int &fd,
                         const Deadline &bound) noexcept {
    // Only types 1 to 6, whose pairs have TCP settings, are opened over TCP.
    const kez::peers::rule &pair = *kez::peers::rule_for(type);
    const uint32_t address = *pair.address;
    const uint16_t port = *pair.port;

    fd = kez::host::gk_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error on socket creation\n");
        return KEZ_ERROR_NO_RESOURCES;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    bool cut = false;
    const int rc =
        connect_within(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, bound, cut);
    const int err = errno;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
    if (rc != 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error %s connecting to %s:%d\n",
                           kez::host::ErrnoText(err).c_str(), dotted, int{port});
        return KEZ_ERROR_NO_RESOURCES;
    }
    kez_platform_debug(component | KEZ_DBG_BIT_ALL, "Opened %s socket on %s:%d fd=%d\n",
                       kez_ipc_type_string(type), dotted, int{port}, fd);
    return KEZ_SUCCESS;
}

}  // namespace

uint32_t send_wait_ms() noexcept { return send_wait.load(std::memory_order_relaxed); }

std::chrono::milliseconds frame_stall() noexcept {
    return std::chrono::milliseconds(frame_stall_ms.load(std::memory_order_relaxed));
}

// Bounds how long a write on |fd| waits for room in the socket buffer, for
// writers of the connected socket other than send, which bounds itself.
void limit_send_wait(int fd) noexcept { limit_wait(fd, send_wait_ms()); }

}  // namespace kez::ipc

namespace kez::seam {

uint32_t send_wait_ms() noexcept { return kez::ipc::send_wait_ms(); }
void set_send_wait_ms(uint32_t ms) noexcept {
    kez::ipc::send_wait.store(ms, std::memory_order_relaxed);
}
void set_frame_stall_ms(uint32_t ms) noexcept {
    kez::ipc::frame_stall_ms.store(ms, std::memory_order_relaxed);
}
void set_open_wait_ms(uint32_t ms) noexcept {
    kez::ipc::open_wait.store(ms, std::memory_order_relaxed);
}
uint32_t connect_errors() noexcept {
    return kez::ipc::connect_error_count.load(std::memory_order_relaxed);
}
void set_connect_errors(uint32_t value) noexcept {
    kez::ipc::connect_error_count.store(value, std::memory_order_relaxed);
}

}  // namespace kez::seam

extern "C" {

kez_status_t kez_linux_ipc_init(uint32_t type, const char *name, kez_ipc_ctx **ctx) noexcept {
    const uint32_t component = kez::log::component();
    if (ctx != nullptr) *ctx = nullptr;
    kez_platform_debug(component | KEZ_DBG_BIT_ALL, "kez_ipc_init %s for %s\n",
                       kez_ipc_type_string(type), name != nullptr ? name : "undefined ipc_name");
    return KEZ_SUCCESS;
}

kez_status_t kez_linux_ipc_cleanup(kez_ipc_ctx **ctx) noexcept {
    kez_platform_debug(kez::log::record_flags(KEZ_DBG_BIT_ALL), "kez_ipc_cleanup for %p\n",
                       static_cast<void *>(ctx));
    if (ctx != nullptr) *ctx = nullptr;
    return KEZ_SUCCESS;
}

kez_status_t kez_linux_ipc_open(uint32_t type, const char *name, kez_ipc_ctx **out) noexcept {
    const uint32_t component = kez::log::component();
    if (out == nullptr) return KEZ_ERROR_INVALID_PARM;
    auto *ctx = static_cast<kez_ipc_ctx *>(kez::host::zalloc(sizeof(kez_ipc_ctx)));
    if (ctx == nullptr) return KEZ_ERROR_NO_RESOURCES;
    ctx->msg_queue = nullptr;
    ctx->ipc_type = type;

    // Type 7, and any value that is no IPC type, has no protocol setting: local.
    const uint32_t protocol = kez::peers::protocol_of(type);

    int fd = -1;
    kez_status_t status;
    const kez::ipc::Deadline bound(kez::ipc::open_wait.load(std::memory_order_relaxed));
    if (protocol & KEZ_IPC_PROTO_LOCAL) {
        status = kez::ipc::connect_local(component, type, name, fd, bound);
    } else if (protocol & KEZ_IPC_PROTO_TCP) {
        status = kez::ipc::connect_tcp(component, type, fd, bound);
    } else {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "IPC open invalid protocol 0x%x\n",
                           protocol);
        status = KEZ_ERROR_INVALID_PARM;
    }
    if (status != KEZ_SUCCESS) {
        // Whatever descriptor number the socket got, 0 included.
        if (fd >= 0) kez::host::gk_close(fd);
        kez::host::release(ctx);
        return status;
    }
    kez::ipc::limit_send_wait(fd);
    ctx->fd = fd;
    *out = ctx;
    return KEZ_SUCCESS;
}

kez_status_t kez_linux_ipc_close(kez_ipc_ctx **ctx) noexcept {
    if (ctx == nullptr || *ctx == nullptr) return KEZ_ERROR_INVALID_PARM;
    kez_ipc_ctx *c = *ctx;
    // A frame that a receive left half-read goes with its context.
    kez::ipc::forget_frame(c);
    // Queued messages hold message bytes: they are wiped before they go.
    for (kez_ipc_msg *node = c->msg_queue; node != nullptr;) {
        kez_ipc_msg *next = node->next;
        uint32_t size = node->size > 0 ? static_cast<uint32_t>(node->size) : 0;
        kez_free_z(&node->data, &size);
        kez::host::release(node);
        node = next;
    }
    c->msg_queue = nullptr;
    kez::host::gk_close(c->fd);
    kez::host::release(c);
    *ctx = nullptr;
    return KEZ_SUCCESS;
}

}  // extern "C"
