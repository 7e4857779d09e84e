#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "kez_test.h"

namespace {
using namespace kez::host;
using clock_type = std::chrono::steady_clock;

struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd)); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

TEST(HostIo, ReadWriteAndPendingCount) {
    SocketPair sp;
    ASSERT_EQ(5, gk_write(sp.fd[0], "hello", 5));
    int32_t pending = 0;
    EXPECT_EQ(0, gk_ioctl()(sp.fd[1], FIONREAD, &pending));
    EXPECT_EQ(5, pending);
    char buf[8] = {};
    EXPECT_EQ(5, gk_read(sp.fd[1], buf, sizeof buf));
    EXPECT_STREQ("hello", buf);
    EXPECT_LT(gk_ioctl()(-1, FIONREAD, &pending), 0);
}

TEST(HostIo, WriteToAGonePeerFailsWithoutSignal) {
    SocketPair sp;
    ::close(sp.fd[1]);
    sp.fd[1] = -1;
    // No SIGPIPE handler is installed: a raised signal would kill the test.
    errno = 0;
    EXPECT_LT(gk_write(sp.fd[0], "x", 1), 0);
    EXPECT_EQ(EPIPE, errno);
}

TEST(HostWait, TimeoutReadyClosedAndBadDescriptor) {
    SocketPair sp;
    auto t0 = clock_type::now();
    EXPECT_EQ(0, gk_wait_readable(sp.fd[1], 50));
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(50));
    EXPECT_EQ(0, gk_wait_readable(sp.fd[1], 0));

    ASSERT_EQ(1, gk_write(sp.fd[0], "x", 1));
    EXPECT_GT(gk_wait_readable(sp.fd[1], 1000), 0);

    SocketPair closed;
    ::close(closed.fd[0]);
    closed.fd[0] = -1;
    EXPECT_GT(gk_wait_readable(closed.fd[1], 1000), 0);  // end of input is readable

    int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    errno = 0;
    EXPECT_LT(gk_wait_readable(fd, 10), 0);
    EXPECT_EQ(EBADF, errno);
}

TEST(HostWait, DescriptorsAbove1024) {
    REQUIRE_DESCRIPTOR(2000);
    SocketPair sp;
    int high = ::fcntl(sp.fd[1], F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(high, 2000);
    EXPECT_EQ(0, gk_wait_readable(high, 10));
    ASSERT_EQ(1, gk_write(sp.fd[0], "x", 1));
    EXPECT_GT(gk_wait_readable(high, 1000), 0);
    ::close(high);
}

void on_alarm(int) {}

TEST(HostWait, ASignalDoesNotCutTheWaitShort) {
    SocketPair sp;
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: poll returns EINTR
    struct sigaction old {};
    ASSERT_EQ(0, ::sigaction(SIGALRM, &sa, &old));
    pthread_t self = pthread_self();
    std::thread poker([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(self, SIGALRM);
    });
    auto t0 = clock_type::now();
    EXPECT_EQ(0, gk_wait_readable(sp.fd[1], 150));
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(150));
    poker.join();
    ::sigaction(SIGALRM, &old, nullptr);
}

// On the virtual clock a wait for a descriptor that is not ready returns its
// time-out at once; a signal that comes meanwhile is no failure either.
TEST(HostWait, SignalsAreNoFailureOnTheVirtualClock) {
    SocketPair sp;
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(0, ::sigaction(SIGALRM, &sa, &old));
    std::atomic<bool> done{false};
    pthread_t self = pthread_self();
    std::thread storm([&] {
        while (!done) {
            pthread_kill(self, SIGALRM);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    kez::seam::use_virtual_clock(true);
    int failures = 0;
    for (int i = 0; i < 200000; ++i) failures += gk_wait_readable(sp.fd[1], 0) < 0 ? 1 : 0;
    kez::seam::use_virtual_clock(false);
    done = true;
    storm.join();
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(0, failures);
}

std::atomic<int> alarms{0};
void count_alarm(int) { ++alarms; }

// Signals in a row, each sent once the one before was handled, cut no pause
// short: the pause lasts its whole length.
TEST(HostPause, SignalsDoNotCutThePauseShort) {
    struct sigaction sa {};
    sa.sa_handler = count_alarm;  // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(0, ::sigaction(SIGALRM, &sa, &old));
    std::atomic<bool> done{false};
    pthread_t self = pthread_self();
    // Signals all through the pause: each one sent once the last was taken,
    // until the pause is over (a loaded machine may start the pause late).
    alarms = 0;
    std::thread storm([&] {
        while (!done) {
            const int seen = alarms;
            pthread_kill(self, SIGALRM);
            while (alarms == seen && !done) std::this_thread::yield();
        }
    });
    auto t0 = clock_type::now();
    gk_pause(200000);
    const auto took = clock_type::now() - t0;
    done = true;
    storm.join();
    EXPECT_GT(alarms, 0);
    EXPECT_GE(took, std::chrono::microseconds(200000));
    ::sigaction(SIGALRM, &old, nullptr);
}

TEST(HeapSeam, FailsTheNthAllocationAndObservesReleases) {
    kez::test::HeapSeam heap;
    heap.fail(2);
    void *a = zalloc(8);
    void *b = zalloc(8);
    void *c = zalloc(8);
    EXPECT_NE(nullptr, a);
    EXPECT_EQ(nullptr, b);
    EXPECT_NE(nullptr, c);
    EXPECT_EQ(3, kez::seam::alloc_calls());

    static void *seen = nullptr;
    kez::seam::on_release([](void *p) { seen = p; });
    release(a);
    EXPECT_EQ(a, seen);
    release(c);

    heap.fail(1, true);
    EXPECT_EQ(nullptr, zalloc(1));
    EXPECT_EQ(nullptr, zalloc(1));
    heap.fail(0);
    void *d = zalloc(4);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, std::memcmp(d, "\0\0\0\0", 4));  // zero-filled
    release(d);
}

}  // namespace
