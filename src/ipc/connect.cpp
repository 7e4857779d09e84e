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

#include "host/host.h"
#include "host/safe.h"
#include "ipc/ipc.h"
#include "kez.h"
#include "log/log.h"

namespace kez::ipc {
namespace {

// Spaces out the first-error record of the local retries: written when the
// count stands at 0, which it does at the process's first retried failure
// and after every wrap from 10000.
std::atomic<uint32_t> connect_error_count{0};
constexpr uint32_t connect_error_wrap = 10000;

// A send to a peer that does not read fails after this long without room.
std::atomic<uint32_t> send_wait{10000};

constexpr int connect_attempts = 10;
// A local path and its terminator never take more than this many bytes.
constexpr size_t max_path_size = 100;
static_assert(max_path_size <= sizeof(sockaddr_un::sun_path));

// How the local path of an IPC type is formed and what is logged when it
// cannot be.
struct LocalPath {
    const char *prefix;
    size_t prefix_length;
    const char *too_long;
    const char *refused;  // composition refused; null where it cannot be
};

template <size_t N>
constexpr LocalPath path_form(const char (&prefix)[N], const char *too_long,
                              const char *refused) {
    return {prefix, N - 1, too_long, refused};
}

constexpr LocalPath client_path =
    path_form("/var/run/kezs_client_listener_", "Error: KEZS_KEZC listener path too long\n",
              "Error: SAFEC violation for KEZC_TO_KEZS_SYNC\n");
constexpr LocalPath mgmt_path =
    path_form("/var/run/kezs_mgmt_listener_", "Error: KEZS_MGMT listener path too long\n",
              "Error: SAFEC violation for KEZM_TO_KEZS_SYNC\n");
constexpr LocalPath device_path =
    path_form("/var/run/kezd_listener_", "Error: KEZD device path too long\n", nullptr);
constexpr LocalPath server_path =
    path_form("/var/run/kezc_server_listener_", "Error: KEZS_KEZC listener path too long\n",
              "Error: SAFEC violation for KEZS_TO_KEZC_ASYNC\n");

void note_connect_error(uint32_t component, const char *path, const char *text) noexcept {
    uint32_t seen = connect_error_count.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = seen == 0 ? 1 : seen == connect_error_wrap ? 0 : seen + 1;
    } while (!connect_error_count.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    if (seen == 0)
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error connecting to %s socket, %s\n",
                           path, text);
}

// Connects |fd| to |addr|. A signal that interrupts the connect is no
// failure: a local connect, which then has made no connection, is made
// again; a TCP connect goes on after the signal, so its outcome is awaited.
int connect_through_signals(int fd, const sockaddr *addr, socklen_t length) noexcept {
    int rc = ::connect(fd, addr, length);
    while (rc != 0 && errno == EINTR) {
        if (addr->sa_family == AF_UNIX) {
            rc = ::connect(fd, addr, length);
            continue;
        }
        pollfd done{fd, POLLOUT, 0};
        // A poll that fails other than by a signal ends the loop with its errno.
        if (::poll(&done, 1, -1) < 0) continue;
        int err = 0;
        socklen_t err_length = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_length) != 0) return -1;
        if (err == 0) return 0;
        errno = err;
        return -1;
    }
    return rc;
}

// Composes the local path of |type| (from the suffix and, for types 5 to 7,
// |name|) and connects to it, retrying. |fd| receives the socket once it
// exists, also when the connect fails, so that the caller can close it.
kez_status_t connect_local(uint32_t component, uint32_t type, const char *name,
                           int &fd) noexcept {
    using namespace kez::host;
    if (kez_ipc_validate_type(type) == 0) return KEZ_ERROR_INVALID_PARM;
    const bool device = type == KEZS_TO_KEZD_SYNC || type == KEZS_TO_KEZD_ASYNC;
    if (device && name == nullptr) return KEZ_ERROR_INVALID_PARM;

    const LocalPath &form = type <= KEZC_TO_KEZS_ASYNC   ? client_path
                            : type <= KEZM_TO_KEZS_ASYNC ? mgmt_path
                            : device                     ? device_path
                                                         : server_path;
    // The suffix lives in a 20-byte array that callers may write through
    // get_sock_id: it is never measured beyond it.
    const size_t suffix_length = strnlen_s(sockid, sizeof sockid);
    const size_t name_length = strnlen_s(name, max_path_size);
    size_t size = form.prefix_length + 1;
    if (type <= KEZM_TO_KEZS_ASYNC)
        size += suffix_length;
    else if (device)
        size += name_length + 1 + suffix_length;
    else
        size += name_length;
    if (size > max_path_size) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "%s", form.too_long);
        return KEZ_ERROR_INVALID_PARM;
    }
    // A device or listener name comes from outside the process: it names a
    // socket inside /var/run/ and nowhere else.
    if (type > KEZM_TO_KEZS_ASYNC && name != nullptr &&
        std::memchr(name, '/', name_length) != nullptr) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error: IPC name for %s contains '/'\n",
                           kez_ipc_type_string(type));
        return KEZ_ERROR_INVALID_PARM;
    }

    // The path is composed in place in the zero-filled address; it ends
    // before byte 99 of the path field, which stays 0.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    char *path = addr.sun_path;
    if (device) {
        std::snprintf(path, size, "%s%.*s_%.*s", form.prefix, static_cast<int>(name_length), name,
                      static_cast<int>(suffix_length), sockid);
    } else {
        const char *tail = type <= KEZM_TO_KEZS_ASYNC ? sockid : name;
        const size_t tail_length = type <= KEZM_TO_KEZS_ASYNC ? suffix_length : name_length;
        strncpy_s(path, size, form.prefix, size - 1);
        if (strncat_s(path, size, tail, tail_length) != 0) {
            kez_platform_debug(component | KEZ_DBG_BIT_ERR, "%s", form.refused);
            return KEZ_ERROR_NO_RESOURCES;
        }
        path[size - 1] = '\0';
    }

    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error on socket creation\n");
        return KEZ_ERROR_NO_RESOURCES;
    }
    // A listener that does not accept, with its backlog full, holds a local
    // connect like a peer that does not read holds a send: the attempt fails
    // after the send wait instead of blocking for good, and the retries go on.
    limit_send_wait(fd);

    kez_status_t pending = KEZ_ERROR_IPC_CLOSED;
    for (int attempt = 1;; ++attempt) {
        if (connect_through_signals(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) ==
            0) {
            kez_platform_debug(component | KEZ_DBG_BIT_ALL, "Opened %s local socket on fd=%d\n",
                               kez_ipc_type_string(type), fd);
            return KEZ_SUCCESS;
        }
        const int err = errno;
        if (attempt == connect_attempts) return pending;
        char buf[kez::host::error_text_size];
        const char *text = kez::host::error_text(err, buf);
        note_connect_error(component, path, text);
        pending = err == ENOENT || err == ECONNREFUSED ? KEZ_ERROR_IPC_CLOSED
                                                       : KEZ_ERROR_NO_RESOURCES;
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "Error connecting to %s socket %s Retrying %d\n", path, text, attempt);
        kez::host::gk_pause(1000000);  // a whole second, signals or not
    }
}

// Connects once over TCP to the address and port of |type|'s peer pair.
kez_status_t connect_tcp(uint32_t component, uint32_t type, int &fd) noexcept {
    uint32_t address;
    uint16_t port;
    if (type <= KEZC_TO_KEZS_ASYNC) {
        address = kez_ipc_kezc_addr;
        port = kez_ipc_kezc_port;
    } else if (type <= KEZM_TO_KEZS_ASYNC) {
        address = kez_ipc_kezm_addr;
        port = kez_ipc_kezm_port;
    } else {
        address = kez_ipc_kezd_addr;
        port = kez_ipc_kezd_port;
    }

    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error on socket creation\n");
        return KEZ_ERROR_NO_RESOURCES;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    const int rc =
        connect_through_signals(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
    if (rc != 0) {
        char buf[kez::host::error_text_size];
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Error %s connecting to %s:%d\n",
                           kez::host::error_text(err, buf), dotted, int{port});
        return KEZ_ERROR_NO_RESOURCES;
    }
    kez_platform_debug(component | KEZ_DBG_BIT_ALL, "Opened %s socket on %s:%d fd=%d\n",
                       kez_ipc_type_string(type), dotted, int{port}, fd);
    return KEZ_SUCCESS;
}

}  // namespace

uint32_t send_wait_ms() noexcept { return send_wait.load(std::memory_order_relaxed); }
void set_send_wait_ms(uint32_t ms) noexcept { send_wait.store(ms, std::memory_order_relaxed); }

// Bounds how long a write on |fd| waits for room in the socket buffer. On a
// TCP socket it is set once the connection stands, so it does not shorten
// the connect; a local socket has it before its connect.
void limit_send_wait(int fd) noexcept {
    const uint32_t ms = send_wait_ms();
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(ms / 1000);
    wait.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

uint32_t connect_errors() noexcept { return connect_error_count.load(std::memory_order_relaxed); }
void set_connect_errors(uint32_t value) noexcept {
    connect_error_count.store(value, std::memory_order_relaxed);
}

}  // namespace kez::ipc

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

    // Type 7, and any type outside 1 to 6, has no protocol setting: local.
    uint32_t protocol = KEZ_IPC_PROTO_LOCAL;
    switch (type) {
        case KEZC_TO_KEZS_SYNC:
        case KEZC_TO_KEZS_ASYNC: protocol = kezc_ipc_protocol; break;
        case KEZM_TO_KEZS_SYNC:
        case KEZM_TO_KEZS_ASYNC: protocol = kezm_ipc_protocol; break;
        case KEZS_TO_KEZD_SYNC:
        case KEZS_TO_KEZD_ASYNC: protocol = kezd_ipc_protocol; break;
        default: break;
    }

    int fd = -1;
    kez_status_t status;
    if (protocol & KEZ_IPC_PROTO_LOCAL) {
        status = kez::ipc::connect_local(component, type, name, fd);
    } else if (protocol & KEZ_IPC_PROTO_TCP) {
        status = kez::ipc::connect_tcp(component, type, fd);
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
