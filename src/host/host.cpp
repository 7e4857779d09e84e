// The host layer: the library's own implementation of the host services it
// calls (descriptor and socket I/O, message queues, the clock, lock-wait
// hooks, the heap), and the test seam that every one of them passes through.
#include "host/host.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "seam.h"

namespace kez::host {
namespace {

// Passes host calls on to the system, with process-wide atomics that let tests make them fail,
// watch them or replace the clock. The functions in kez::seam at the end store these values and
// the wrappers load them on each call; at their initial values nothing is altered. Observers are
// stored with release and loaded with acquire, so an observer sees what was written before it was
// installed. The counters and the virtual clock use relaxed order, as they publish no other data.
std::atomic<long> fail_at{0};  // zalloc call number that fails; 0: none
std::atomic<bool> fail_sticky{false};
std::atomic<long> calls{0};
std::atomic<seam::release_observer> release_watch{nullptr};
std::atomic<seam::mq_open_observer> mq_open_watch{nullptr};
std::atomic<seam::lock_wait_observer> lock_set_watch{nullptr};
std::atomic<void (*)()> lock_unset_watch{nullptr};

// Injected failures of host calls: how many of the next calls fail, and with
// which errno.
struct Injected {
    std::atomic<int> times{0};
    std::atomic<int> err{0};
};
std::array<Injected, static_cast<size_t>(seam::Call::count_)> injections{};

// True, with errno set, when the seam makes this call of |which| fail.
bool injected_failure(seam::Call which) noexcept {
    Injected &slot = injections[static_cast<size_t>(which)];
    int left = slot.times.load(std::memory_order_relaxed);
    while (left > 0) {
        // A failed exchange reloads left, so the loop tests the fresh count again. Threads
        // therefore never spend the same failure twice or take the count below zero: with times at
        // 2, two calls fail and the third goes through.
        if (slot.times.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            errno = slot.err.load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

std::atomic<bool> virtual_clock{false};
// Moves only when a virtual wait times out or gk_pause runs, never with real time.
std::atomic<uint64_t> virtual_us{0};

bool clock_is_virtual() noexcept { return virtual_clock.load(std::memory_order_relaxed); }

int fionread(int fd, unsigned long request, int32_t *count) noexcept {
    // FIONREAD writes an int, so a local int receives it; on failure the caller's count is left as
    // it was.
    int n = 0;
    int rc = ::ioctl(fd, request, &n);
    if (rc >= 0 && count != nullptr) *count = n;
    return rc;
}

}  // namespace

ssize_t gk_read(int fd, void *buf, size_t count) noexcept { return ::read(fd, buf, count); }

ssize_t gk_read_now(int fd, void *buf, size_t count) noexcept {
    const ssize_t n = ::recv(fd, buf, count, MSG_DONTWAIT);
    // Only ENOTSOCK leads on to the poll; any other error, EAGAIN included, is the answer for a
    // socket.
    if (n >= 0 || errno != ENOTSOCK) return n;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return -1;
    // A read here could block on a pipe or terminal, so the empty case is reported the way a
    // non-blocking read would report it.
    if (ready == 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::read(fd, buf, count);
}

ssize_t gk_write(int fd, const void *buf, size_t count) noexcept {
    ssize_t n = ::send(fd, buf, count, MSG_NOSIGNAL);
    // ENOTSOCK means that send moved no bytes, so repeating the call as write cannot output
    // anything twice.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buf, count);
    return n;
}

ssize_t gk_write_now(int fd, const void *buf, size_t count) noexcept {
    ssize_t n = ::send(fd, buf, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buf, count);
    return n;
}

int gk_close(int fd) noexcept { return ::close(fd); }

int gk_open(const char *path, int flags) noexcept { return ::open(path, flags); }

int gk_socket(int domain, int type, int protocol) noexcept {
    if (injected_failure(seam::Call::socket)) return -1;
    return ::socket(domain, type, protocol);
}

int gk_connect(int fd, const sockaddr *addr, socklen_t length) noexcept {
    if (injected_failure(seam::Call::connect)) return -1;
    return ::connect(fd, addr, length);
}

int gk_setsockopt(int fd, int level, int name, const void *value, socklen_t length) noexcept {
    if (injected_failure(seam::Call::setsockopt)) return -1;
    return ::setsockopt(fd, level, name, value, length);
}

int gk_getsockopt(int fd, int level, int name, void *value, socklen_t *length) noexcept {
    return ::getsockopt(fd, level, name, value, length);
}

int gk_poll(pollfd *fds, nfds_t count, int timeout_ms) noexcept {
    if (injected_failure(seam::Call::poll)) return -1;
    return ::poll(fds, count, timeout_ms);
}

int gk_shutdown(int fd, int how) noexcept { return ::shutdown(fd, how); }

namespace {

// Waits until |fd| has one of |events| or |timeout_ms| has passed; the
// contract of gk_wait_readable.
int wait_for(int fd, short events, uint64_t timeout_ms) noexcept {
    // Under the virtual clock the descriptor is checked once without sleeping. If it is not ready,
    // the whole time-out is charged to the clock: 250 ms adds 250000 microseconds.
    if (clock_is_virtual()) {
        pollfd p{fd, events, 0};
        int rc;
        // A poll finds a pending signal even when it does not wait.
        do {
            rc = gk_poll(&p, 1, 0);
        } while (rc < 0 && errno == EINTR);
        // poll counts a closed descriptor as a ready entry with POLLNVAL set, so without this test
        // it would pass for readable or writable.
        if (rc > 0 && (p.revents & POLLNVAL)) {
            errno = EBADF;
            return -1;
        }
        if (rc == 0) virtual_us.fetch_add(timeout_ms * 1000, std::memory_order_relaxed);
        return rc;
    }
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so repeated signals cannot stretch the wait.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    uint64_t left = timeout_ms;
    for (;;) {
        pollfd p{fd, events, 0};
        // poll takes an int, so a longer wait runs in slices: 3000000000 ms waits 2147483647 ms
        // first, then what the deadline leaves.
        int slice = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        int rc = gk_poll(&p, 1, slice);
        if (rc > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return rc;
        }
        // An interrupted poll and a finished slice both go on to the deadline check below.
        if (rc < 0 && errno != EINTR) return rc;
        auto now = clock::now();
        if (now >= deadline) return 0;
        // Rounded up, because 0.4 ms rounded down would become a time-out of 0 and the loop would
        // spin until the deadline.
        left = static_cast<uint64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
}

}  // namespace

int gk_wait_readable(int fd, uint64_t timeout_ms) noexcept {
    return wait_for(fd, POLLIN, timeout_ms);
}

int gk_wait_writable(int fd, uint64_t timeout_ms) noexcept {
    return wait_for(fd, POLLOUT, timeout_ms);
}

void gk_pause(uint64_t microseconds) noexcept {
    if (clock_is_virtual()) {
        virtual_us.fetch_add(microseconds, std::memory_order_relaxed);
        return;
    }
    // The end time is absolute, so restarting after a signal needs no count of what remains.
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(microseconds / 1000000);
    until.tv_nsec += static_cast<long>(microseconds % 1000000 * 1000);
    // clock_nanosleep rejects a nanosecond field of a full second or more. 700000000 plus
    // 500000000 becomes 200000000 with one second carried.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    // This call returns the error number itself and does not set errno.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

uint64_t gk_now_us() noexcept {
    if (clock_is_virtual()) return virtual_us.load(std::memory_order_relaxed);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, so the product is computed in 64 bits.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

timeval gk_time_of_day() noexcept {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return now;
}

ioctl_fn gk_ioctl() noexcept { return &fionread; }

mqd_t ubel_mq_open(const char *name, int oflag, mode_t mode, struct mq_attr *attr) noexcept {
    // The pointer is loaded once into a local, so clearing the observer meanwhile cannot turn the
    // call into one through null. It runs before the queue is opened and sees the arguments as
    // given.
    if (auto watch = mq_open_watch.load(std::memory_order_acquire)) watch(name, oflag, mode, attr);
    return ::mq_open(name, oflag, mode, attr);
}

int ubel_mq_send(mqd_t queue, const char *bytes, size_t length, unsigned priority) noexcept {
    if (injected_failure(seam::Call::mq_send)) return -1;
    return ::mq_send(queue, bytes, length, priority);
}

int ubel_mq_close(mqd_t queue) noexcept { return ::mq_close(queue); }

void wex_set_mutex_block(void *mutex, const char *function, int line) noexcept {
    if (auto watch = lock_set_watch.load(std::memory_order_acquire)) watch(mutex, function, line);
}

void wex_unset_mutex_block() noexcept {
    if (auto watch = lock_unset_watch.load(std::memory_order_acquire)) watch();
}

namespace {
// strerror_r comes in two forms: the GNU one returns the text, the POSIX one
// fills the buffer and returns 0 or an error number.
[[maybe_unused]] const char *pick_text(int rc, const char *buf) noexcept {
    return rc == 0 ? buf : "Unknown error";
}
// The return type of strerror_r selects the overload. The GNU form may return a text of its own
// and leave the buffer untouched, so its pointer is the one to use.
[[maybe_unused]] const char *pick_text(const char *text, const char *) noexcept { return text; }
}  // namespace

ErrnoText::ErrnoText(int err) noexcept : buf_{}, text_{nullptr} {
    // text_ may point into buf_, so the text lives only as long as this object, and a memberwise
    // copy would point into the old one.
    text_ = pick_text(::strerror_r(err, buf_, sizeof buf_), buf_);
}

void *zalloc(size_t size) noexcept {
    // Calls are numbered from 1, and those made to fail are counted too.
    long n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    long at = fail_at.load(std::memory_order_relaxed);
    // With fail_at at 10, only the tenth call fails; when sticky, every later one fails as well.
    if (at != 0 && (n == at || (n > at && fail_sticky.load(std::memory_order_relaxed)))) {
        errno = ENOMEM;
        return nullptr;
    }
    // calloc may return null for size 0; asking for one byte keeps null as the sign of failure
    // alone.
    return std::calloc(1, size == 0 ? 1 : size);
}

void release(void *block) noexcept {
    if (block == nullptr) return;
    // The observer runs before the free, while the block's contents can still be read.
    if (auto watch = release_watch.load(std::memory_order_acquire)) watch(block);
    std::free(block);
}

}  // namespace kez::host

namespace kez::seam {

void fail_alloc(long n, bool sticky) noexcept {
    using namespace kez::host;
    fail_sticky.store(sticky, std::memory_order_relaxed);
    // n counts from now, while fail_at holds an absolute call number: after 7 calls, n = 3 stores
    // 10. Zero disarms the failure.
    fail_at.store(n == 0 ? 0 : calls.load(std::memory_order_relaxed) + n,
                  std::memory_order_relaxed);
}

long alloc_calls() noexcept { return kez::host::calls.load(std::memory_order_relaxed); }

void reset_alloc_calls() noexcept {
    kez::host::calls.store(0, std::memory_order_relaxed);
    // The target is an absolute number, so if it were kept it would strike at the wrong call once
    // counting restarts.
    kez::host::fail_at.store(0, std::memory_order_relaxed);
}

void on_release(release_observer observer) noexcept {
    kez::host::release_watch.store(observer, std::memory_order_release);
}

// Replaces whatever is left of an earlier setting for the same call; times = 0 disarms it.
void fail_call(Call which, int err, int times) noexcept {
    auto &slot = kez::host::injections[static_cast<size_t>(which)];
    slot.err.store(err, std::memory_order_relaxed);
    slot.times.store(times, std::memory_order_relaxed);
}

void on_mq_open(mq_open_observer observer) noexcept {
    kez::host::mq_open_watch.store(observer, std::memory_order_release);
}

void on_lock_wait(lock_wait_observer set, void (*unset)()) noexcept {
    kez::host::lock_set_watch.store(set, std::memory_order_release);
    kez::host::lock_unset_watch.store(unset, std::memory_order_release);
}

void use_virtual_clock(bool on) noexcept {
    // Only the switch changes; virtual_us keeps its value, so virtual time resumes where it
    // stopped.
    kez::host::virtual_clock.store(on, std::memory_order_relaxed);
}

uint64_t virtual_now_us() noexcept { return kez::host::virtual_us.load(std::memory_order_relaxed); }

}  // namespace kez::seam
