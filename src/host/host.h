// Internal interface to the host: descriptor and socket I/O, the message
// queue, the clock, the lock-wait hooks, the heap and the text of an errno.
// Never exported; every symbol lives in kez::host. Each entry passes through
// the test seam of src/seam.h, so that tests reach every failure of the host.
//
// The prefixes name the host service each entry stands in for: gk_ the
// descriptor, socket and clock services, ubel_ the message queues, wex_ the
// lock-wait diagnostics.
#pragma once

#include <mqueue.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kez::host {

// Descriptor operations, each with the contract of the POSIX call of the
// same name. gk_write sends with MSG_NOSIGNAL on sockets, so a peer that has
// gone yields EPIPE instead of killing the process.
ssize_t gk_read(int fd, void *buf, size_t count) noexcept;
// As gk_read, but never waits: EAGAIN when no byte is there yet
// (MSG_DONTWAIT on sockets; a poll that does not wait before the read on any
// other descriptor).
ssize_t gk_read_now(int fd, void *buf, size_t count) noexcept;
ssize_t gk_write(int fd, const void *buf, size_t count) noexcept;
// As gk_write, but a socket whose buffer has no room gives EAGAIN at once
// instead of waiting for room (MSG_DONTWAIT).
ssize_t gk_write_now(int fd, const void *buf, size_t count) noexcept;
int gk_close(int fd) noexcept;
// Opens an existing |path| with |flags| (no O_CREAT, so no mode), with the
// contract of open.
int gk_open(const char *path, int flags) noexcept;

// Socket operations, each with the contract of the POSIX call of the same
// name.
int gk_socket(int domain, int type, int protocol) noexcept;
int gk_connect(int fd, const sockaddr *addr, socklen_t length) noexcept;
int gk_setsockopt(int fd, int level, int name, const void *value, socklen_t length) noexcept;
int gk_getsockopt(int fd, int level, int name, void *value, socklen_t *length) noexcept;
int gk_poll(pollfd *fds, nfds_t count, int timeout_ms) noexcept;
int gk_shutdown(int fd, int how) noexcept;

// Waits until |fd| is readable or |timeout_ms| has passed, for any descriptor
// number (poll underneath, never an fd_set). Returns >0 when readable
// (including a closed peer), 0 on time-out, <0 with errno set on failure; a
// descriptor that is not open fails with EBADF. EINTR waits again for what is
// left of the time-out.
int gk_wait_readable(int fd, uint64_t timeout_ms) noexcept;
// The same wait for room to write on |fd|.
int gk_wait_writable(int fd, uint64_t timeout_ms) noexcept;

// Sleeps |microseconds| whole: a signal that interrupts the sleep does not
// end it, the sleep goes on until the time is up.
void gk_pause(uint64_t microseconds) noexcept;

// Monotonic time in microseconds, for bounds on how long an operation lasts.
uint64_t gk_now_us() noexcept;
// The time of day, as gettimeofday gives it: the stamps of log records.
timeval gk_time_of_day() noexcept;

// The host's descriptor-control entry: called as (fd, FIONREAD, &count).
using ioctl_fn = int (*)(int fd, unsigned long request, int32_t *count) noexcept;
ioctl_fn gk_ioctl() noexcept;

// Message queues: the contracts of mq_open (with O_CREAT and attributes),
// mq_send and mq_close.
mqd_t ubel_mq_open(const char *name, int oflag, mode_t mode, struct mq_attr *attr) noexcept;
int ubel_mq_send(mqd_t queue, const char *bytes, size_t length, unsigned priority) noexcept;
int ubel_mq_close(mqd_t queue) noexcept;

// Lock-wait diagnostics around a waiting lock; no effect the library observes.
void wex_set_mutex_block(void *mutex, const char *function, int line) noexcept;
void wex_unset_mutex_block() noexcept;

// The text of an errno value as strerror gives it, held by value and taken
// without shared state (strerror_r, in either its GNU or its POSIX form).
// Used as a temporary inside the call that logs it:
//     kez_platform_debug(flags, "... %s\n", ErrnoText(err).c_str());
class ErrnoText {
public:
    explicit ErrnoText(int err) noexcept;
    ErrnoText(const ErrnoText &) = delete;
    ErrnoText &operator=(const ErrnoText &) = delete;
    const char *c_str() const noexcept { return text_; }

private:
    char buf_[128];
    const char *text_;
};

// The library's own heap blocks. zalloc takes a zero-filled block (calloc);
// release frees one. Both pass through the test seam.
void *zalloc(size_t size) noexcept;
void release(void *block) noexcept;

}  // namespace kez::host
