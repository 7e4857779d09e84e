// Internal interface to the host: descriptor I/O, the message-queue open, the
// lock-wait hooks, and the heap with its failure-injection seam. Never
// exported; every symbol lives in kez::host.
#pragma once

#include <mqueue.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kez::host {

// Descriptor operations, each with the contract of the POSIX call of the
// same name. gk_write sends with MSG_NOSIGNAL on sockets, so a peer that has
// gone yields EPIPE instead of killing the process.
ssize_t gk_read(int fd, void *buf, size_t count) noexcept;
ssize_t gk_write(int fd, const void *buf, size_t count) noexcept;
int gk_close(int fd) noexcept;

// Waits until |fd| is readable or |timeout_ms| has passed, for any descriptor
// number (poll underneath, never an fd_set). Returns >0 when readable
// (including a closed peer), 0 on time-out, <0 with errno set on failure; a
// descriptor that is not open fails with EBADF. EINTR waits again for what is
// left of the time-out.
int gk_wait_readable(int fd, uint64_t timeout_ms) noexcept;

// Sleeps |microseconds| whole: a signal that interrupts the sleep does not
// end it, the sleep goes on until the time is up.
void gk_pause(uint64_t microseconds) noexcept;

// The host's descriptor-control entry: called as (fd, FIONREAD, &count).
using ioctl_fn = int (*)(int fd, unsigned long request, int32_t *count) noexcept;
ioctl_fn gk_ioctl() noexcept;

// Opens a message queue; the contract of mq_open with O_CREAT and attributes.
mqd_t ubel_mq_open(const char *name, int oflag, mode_t mode, struct mq_attr *attr) noexcept;

// Lock-wait diagnostics around a waiting lock; no effect the library observes.
void wex_set_mutex_block(void *mutex, const char *function, int line) noexcept;
void wex_unset_mutex_block() noexcept;

// The text of |err| as strerror gives it, written into |buf| without shared
// state (strerror_r, in either its GNU or its POSIX form).
inline constexpr size_t error_text_size = 128;
inline const char *pick_error_text(int rc, const char *buf) noexcept {
    return rc == 0 ? buf : "Unknown error";
}
inline const char *pick_error_text(const char *text, const char *) noexcept { return text; }
template <size_t N>
inline const char *error_text(int err, char (&buf)[N]) noexcept {
    buf[0] = '\0';
    return pick_error_text(::strerror_r(err, buf, N), buf);
}

// The library's own heap blocks. zalloc takes a zero-filled block (calloc);
// release frees one. Both pass through the test seam below.
void *zalloc(size_t size) noexcept;
void release(void *block) noexcept;

// Failure-injection and observation seam for tests. Not exported.
namespace seam {
// Makes the |n|th call of zalloc from now on fail (1 = the next one); with
// |sticky| every call from that one on fails. 0 turns failure off.
void fail_alloc(long n, bool sticky = false) noexcept;
// Number of zalloc calls since the counter was last reset.
long alloc_calls() noexcept;
void reset_alloc_calls() noexcept;
// Called with each block just before release frees it (null: none).
using release_observer = void (*)(void *block);
void on_release(release_observer observer) noexcept;
// Called with the arguments of every ubel_mq_open before it opens (null: none).
using mq_open_observer = void (*)(const char *name, int oflag, mode_t mode,
                                  const struct mq_attr *attr);
void on_mq_open(mq_open_observer observer) noexcept;
// Called with the arguments of wex_set_mutex_block / wex_unset_mutex_block.
using lock_wait_observer = void (*)(void *mutex, const char *function, int line);
void on_lock_wait(lock_wait_observer set, void (*unset)()) noexcept;
}  // namespace seam

}  // namespace kez::host
