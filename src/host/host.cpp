#include "host/host.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace kez::host {
namespace {

std::atomic<long> fail_at{0};        // zalloc call number that fails; 0: none
std::atomic<bool> fail_sticky{false};
std::atomic<long> calls{0};
std::atomic<seam::release_observer> release_watch{nullptr};
std::atomic<seam::mq_open_observer> mq_open_watch{nullptr};
std::atomic<seam::lock_wait_observer> lock_set_watch{nullptr};
std::atomic<void (*)()> lock_unset_watch{nullptr};

int fionread(int fd, unsigned long request, int32_t *count) noexcept {
    int n = 0;
    int rc = ::ioctl(fd, request, &n);
    if (rc >= 0 && count != nullptr) *count = n;
    return rc;
}

}  // namespace

ssize_t gk_read(int fd, void *buf, size_t count) noexcept { return ::read(fd, buf, count); }

ssize_t gk_write(int fd, const void *buf, size_t count) noexcept {
    ssize_t n = ::send(fd, buf, count, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buf, count);
    return n;
}

int gk_close(int fd) noexcept { return ::close(fd); }

int gk_wait_readable(int fd, uint64_t timeout_ms) noexcept {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    uint64_t left = timeout_ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int slice = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        int rc = ::poll(&p, 1, slice);
        if (rc > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return rc;
        }
        if (rc < 0 && errno != EINTR) return rc;
        auto now = clock::now();
        if (now >= deadline) return 0;
        left = static_cast<uint64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
}

void gk_pause(uint64_t microseconds) noexcept {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(microseconds / 1000000);
    until.tv_nsec += static_cast<long>(microseconds % 1000000 * 1000);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

ioctl_fn gk_ioctl() noexcept { return &fionread; }

mqd_t ubel_mq_open(const char *name, int oflag, mode_t mode, struct mq_attr *attr) noexcept {
    if (auto watch = mq_open_watch.load(std::memory_order_acquire)) watch(name, oflag, mode, attr);
    return ::mq_open(name, oflag, mode, attr);
}

void wex_set_mutex_block(void *mutex, const char *function, int line) noexcept {
    if (auto watch = lock_set_watch.load(std::memory_order_acquire)) watch(mutex, function, line);
}

void wex_unset_mutex_block() noexcept {
    if (auto watch = lock_unset_watch.load(std::memory_order_acquire)) watch();
}

void *zalloc(size_t size) noexcept {
    long n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    long at = fail_at.load(std::memory_order_relaxed);
    if (at != 0 && (n == at || (n > at && fail_sticky.load(std::memory_order_relaxed)))) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::calloc(1, size == 0 ? 1 : size);
}

void release(void *block) noexcept {
    if (block == nullptr) return;
    if (auto watch = release_watch.load(std::memory_order_acquire)) watch(block);
    std::free(block);
}

namespace seam {

void fail_alloc(long n, bool sticky) noexcept {
    fail_sticky.store(sticky, std::memory_order_relaxed);
    fail_at.store(n == 0 ? 0 : calls.load(std::memory_order_relaxed) + n,
                  std::memory_order_relaxed);
}

long alloc_calls() noexcept { return calls.load(std::memory_order_relaxed); }

void reset_alloc_calls() noexcept {
    calls.store(0, std::memory_order_relaxed);
    fail_at.store(0, std::memory_order_relaxed);
}

void on_release(release_observer observer) noexcept {
    release_watch.store(observer, std::memory_order_release);
}

void on_mq_open(mq_open_observer observer) noexcept {
    mq_open_watch.store(observer, std::memory_order_release);
}

void on_lock_wait(lock_wait_observer set, void (*unset)()) noexcept {
    lock_set_watch.store(set, std::memory_order_release);
    lock_unset_watch.store(unset, std::memory_order_release);
}

}  // namespace seam
}  // namespace kez::host
