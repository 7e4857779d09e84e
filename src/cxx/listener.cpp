// kez::listener's bodies: the listening socket, its socket file and the
// accepting of connections.
#include "kez/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kez/wire/peers.hpp"

namespace kez {

// Makes a listening stream socket, Unix-domain or TCP according to the type's protocol bits, and
// hands out the connections it accepts. Each way of building one fills a local listener that owns
// its descriptor, so an error return after that closes the descriptor through the destructor. A
// non-empty path_ means the object made a socket file; device_ and inode_, read right after the
// bind, identify that file and are compared before it is altered or removed. type_ is carried
// along only to be given to each accepted connection.
result<listener> listener::open(kez_ipc_type type, const char *name,
                                const socket_file &file) noexcept {
    const peers::rule *rule = peers::rule_for(type);
    if (rule == nullptr) return detail::failed<listener>(KEZ_ERROR_INVALID_PARM);
    const uint32_t protocol = peers::protocol_of(type);
    // The local bit wins when a type has both. For TCP, address and port come from the rule, and
    // name and file play no part.
    if ((protocol & KEZ_IPC_PROTO_LOCAL) == 0) {
        if ((protocol & KEZ_IPC_PROTO_TCP) == 0)
            return detail::failed<listener>(KEZ_ERROR_INVALID_PARM);
        return tcp(type, *rule->address, *rule->port);
    }
    char path[sizeof(sockaddr_un::sun_path)];
    if (peers::compose_path(type, name, path) != peers::path_result::ok)
        return detail::failed<listener>(KEZ_ERROR_INVALID_PARM);
    return at_path(type, path, file);
}

// The order matters: clear a dead file, bind, record the file's identity, set its owner and
// special bits, and only then listen. Until listen is called a connect is refused, so no client
// gets in before the file is set up.
result<listener> listener::at_path(kez_ipc_type type, std::string_view path,
                                   const socket_file &file) noexcept {
    sockaddr_un addr{};
    // The size must stay below sun_path's so that the zeroed addr still ends the path with a NUL.
    // An embedded NUL would cut the path short, and a leading one would name an abstract address
    // with no file.
    if (path.empty() || path.size() >= sizeof addr.sun_path ||
        path.find('\0') != std::string_view::npos)
        return detail::failed<listener>(KEZ_ERROR_INVALID_PARM);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());

    listener l;
    l.type_ = type;
    // bind fails on a path that exists, even when nobody listens there any more.
    if (std::error_code e = clear_stale(addr)) return {listener{}, e};
    l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd_ < 0) return {listener{}, detail::system_error(errno)};
    // The socket file is made with its permission bits, under a umask that
    // leaves exactly those: no path is followed to set them afterwards, so
    // a file put in its place in a directory that others may write to is
    // never changed. (The umask is the process's for the length of the
    // bind; a file another thread makes meanwhile is made no more open than
    // its own mode asks.)
    const mode_t old_mask =
        file.mode >= 0 ? ::umask(static_cast<mode_t>(~file.mode) & 0777) : mode_t{0};
    // For mode 0660 the umask is 0117, and the socket file's 0777 less those bits gives 0660. A
    // negative mode leaves the process's own umask in force.
    const int bound = ::bind(l.fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int bind_err = errno;
    if (file.mode >= 0) ::umask(old_mask);
    if (bound != 0) return {listener{}, detail::system_error(bind_err)};
    struct stat made {};
    if (::lstat(addr.sun_path, &made) != 0) return {listener{}, detail::system_error(errno)};
    // From here close() will remove the file, so a failure in the steps below takes it away again.
    l.path_.assign(path);
    l.device_ = made.st_dev;
    l.inode_ = made.st_ino;
    if (std::error_code e = l.set_up_file(file)) return {listener{}, e};
    if (::listen(l.fd_, SOMAXCONN) != 0) return {listener{}, detail::system_error(errno)};
    return {std::move(l), ok()};
}

// Takes over a descriptor that is already listening. On failure it stays the caller's, still open;
// on success the listener closes it, but path_ stays empty, so no socket file is removed.
result<listener> listener::adopt(int fd, kez_ipc_type type) noexcept {
    int listening = 0, kind = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0)
        return {listener{}, detail::system_error(EINVAL)};
    // getsockopt writes the length back, so it is set again before the second call.
    len = sizeof kind;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &kind, &len) != 0 || kind != SOCK_STREAM)
        return {listener{}, detail::system_error(EINVAL)};
    listener l;
    l.fd_ = fd;
    l.type_ = type;
    return {std::move(l), ok()};
}

// Address and port are in host byte order: 0x7F000001 is 127.0.0.1. With port 0 the kernel picks
// one, which port() then reports.
result<listener> listener::tcp(kez_ipc_type type, uint32_t address, uint16_t port) noexcept {
    listener l;
    l.type_ = type;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd_ < 0) return {listener{}, detail::system_error(errno)};
    // Lets the bind succeed while old connections on the port are still in time-wait.
    int one = 1;
    ::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    if (::bind(l.fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(l.fd_, SOMAXCONN) != 0)
        return {listener{}, detail::system_error(errno)};
    return {std::move(l), ok()};
}

listener::~listener() { close(); }

listener::listener(listener &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      type_(other.type_),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_) {
    // A moved-from string may keep its text, and other's destructor would then unlink the file
    // that now belongs to this object.
    other.path_.clear();
}

listener &listener::operator=(listener &&other) noexcept {
    if (this != &other) {
        // The current socket and its file go first; overwriting the members would leak both.
        close();
        fd_ = std::exchange(other.fd_, -1);
        type_ = other.type_;
        path_ = std::move(other.path_);
        other.path_.clear();
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

// Asks the kernel, so the answer is the port really bound; 0 for a closed listener or a Unix
// socket.
uint16_t listener::port() const noexcept {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return 0;
    return ntohs(addr.sin_port);
}

result<connection> listener::accept_ms(uint32_t ms) noexcept {
    if (fd_ < 0) return detail::failed<connection>(KEZ_ERROR_INVALID_PARM);
    // Fixed once, so that interrupted polls and lost connections do not lengthen the whole wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = detail::to_ms(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // poll takes an int and reads a negative one as no timeout: 3000000000 ms would turn
        // negative if cast, so it is capped at 2147483647.
        const int n = ::poll(&p, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {connection{}, detail::system_error(errno)};
        if (n == 0) return detail::failed<connection>(KEZ_ERROR_IPC_TIMEOUT);
        // An accepted socket does not inherit close-on-exec from the listening one.
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The connection went before it was taken: wait on.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return {connection{}, detail::system_error(errno)};
        }
        // As on the connections the transport opens, a send to a peer
        // that stops reading fails after a while instead of blocking.
        const timeval wait{peers::kSendWaitMs / 1000, peers::kSendWaitMs % 1000 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        return connection::adopt(fd, type_);
    }
}

// Leaves path_ and the file in place. Setting fd_ to -1 makes a second call harmless.
void listener::close_socket() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void listener::close() noexcept {
    if (!path_.empty()) {
        struct stat now {};
        // A file that has since replaced ours has another identity and is left alone.
        if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_ &&
            S_ISSOCK(now.st_mode))
            ::unlink(path_.c_str());
        path_.clear();
    }
    close_socket();
}

std::error_code listener::set_up_file(const socket_file &file) const noexcept {
    struct stat now {};
    if (::lstat(path_.c_str(), &now) != 0) return detail::system_error(errno);
    if (now.st_dev != device_ || now.st_ino != inode_) return detail::system_error(EEXIST);
    // The bits a umask cannot give (set-id, sticky) are the only ones set on
    // the path, after the check above.
    if (file.mode >= 0 && (file.mode & 07000) != 0 &&
        ::chmod(path_.c_str(), static_cast<mode_t>(file.mode) & 07777) != 0)
        return detail::system_error(errno);
    // An id of -1 leaves that one unchanged, so owner -1 with group 100 changes the group only.
    // lchown does not follow a symbolic link.
    if ((file.owner != static_cast<uid_t>(-1) || file.group != static_cast<gid_t>(-1)) &&
        ::lchown(path_.c_str(), file.owner, file.group) != 0)
        return detail::system_error(errno);
    return {};
}

// Success means the path is free to bind: either nothing was there, or a socket file whose connect
// was refused has been removed. Anything that is not a socket is kept and reported as EEXIST.
std::error_code listener::clear_stale(const sockaddr_un &addr) noexcept {
    struct stat there {};
    if (::lstat(addr.sun_path, &there) != 0)
        return errno == ENOENT ? std::error_code{} : detail::system_error(errno);
    if (!S_ISSOCK(there.st_mode)) return detail::system_error(EEXIST);
    // Non-blocking, so that a listener with a full backlog gives EAGAIN at once instead of holding
    // up the probe.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return detail::system_error(errno);
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = rc == 0 ? 0 : errno;
    ::close(probe);
    // Connected, or a listener whose backlog is full: someone listens.
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return detail::system_error(EADDRINUSE);
    // Only a refusal shows that nobody listens. After another error, such as EACCES, the file
    // stays and the error is returned.
    if (err != ECONNREFUSED) return detail::system_error(err);
    // ENOENT means someone else removed the file first, which leaves the path just as free.
    if (::unlink(addr.sun_path) != 0 && errno != ENOENT) return detail::system_error(errno);
    return {};
}

}  // namespace kez
