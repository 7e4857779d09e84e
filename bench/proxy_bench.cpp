// What `kez proxy` adds to a round trip over a local socket: a request
// written and its echo read back with blocking writes and reads, straight to
// an echo peer and through a proxy in front of the same peer, in the same
// run. Runs only inside tests/ns-run's private namespaces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kez.h"
#include "wire.h"

namespace {

using kez::bench::fail;
using kez::bench::load_be32;
using kez::bench::read_all;
using kez::bench::store_be32;
using kez::bench::write_all;

constexpr const char *kEchoPath = "/var/run/kez-bench-echo";
constexpr const char *kProxyPath = "/var/run/kezs_client_listener_id";  // type 1

sockaddr_un address_of(const char *path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    return a;
}

// The echo peer: each connection's frames written back whole, one
// connection at a time, until stopped.
int echo_fd = -1;
std::atomic<bool> stopping{false};
std::thread echo_thread;

void echo() {
    std::vector<uint8_t> frame(4 + KEZ_IPC_MSG_MAX_PAYLOAD + 1);
    while (!stopping) {
        pollfd p{echo_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(echo_fd, nullptr, nullptr);
        if (c < 0) continue;
        while (read_all(c, frame.data(), 4)) {
            const uint32_t n = load_be32(frame.data());
            if (n > KEZ_IPC_MSG_MAX_PAYLOAD || !read_all(c, frame.data() + 4, n + 1) ||
                !write_all(c, frame.data(), n + 5))
                break;
        }
        ::close(c);
    }
}

int connect_to(const char *path) {
    const sockaddr_un a = address_of(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// range(0): 0 straight to the peer, 1 through the proxy; range(1): the
// payload's size.
void proxy_roundtrip(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(1));
    const int fd = connect_to(state.range(0) == 0 ? kEchoPath : kProxyPath);
    if (fd < 0) {
        fail(state, "connect failed");
        return;
    }
    std::vector<uint8_t> frame(size + 5), reply(size + 5);
    store_be32(frame.data(), static_cast<uint32_t>(size));
    for (size_t i = 0; i < size; ++i) frame[4 + i] = static_cast<uint8_t>(i * 29 + 5);
    frame[size + 4] = kez::test::checksum(frame.data() + 4, size);
    bool ok = true;
    kez::bench::IterationTimes times(state);
    for (auto _ : state) {
        times.start();
        ok = write_all(fd, frame.data(), frame.size()) &&
             read_all(fd, reply.data(), reply.size()) && reply == frame;
        times.stop();
        if (!ok) break;
    }
    times.report(state);
    ::close(fd);
    if (!ok) fail(state, "the round trip failed or its reply differs");
}
BENCHMARK(proxy_roundtrip)
    ->ArgsProduct({{0, 1}, {100, 64 << 10}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

pid_t proxy = -1;

bool start() {
    const sockaddr_un a = address_of(kEchoPath);
    echo_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (echo_fd < 0 || ::bind(echo_fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(echo_fd, 8) != 0) {
        std::perror("proxy benchmark: the echo peer");
        return false;
    }
    echo_thread = std::thread(echo);
    proxy = ::fork();
    if (proxy == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execl(KEZ_TOOL_PATH, "kez", "proxy", "1", "--to", kEchoPath, nullptr);
        ::_exit(127);
    }
    // The proxy listens within a few milliseconds; 5 s bounds the wait.
    for (int i = 0; i < 500; ++i) {
        const int fd = connect_to(kProxyPath);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "proxy benchmark: kez proxy did not listen at %s\n", kProxyPath);
    return false;
}

void stop() {
    if (proxy > 0) {
        ::kill(proxy, SIGTERM);
        ::waitpid(proxy, nullptr, 0);
    }
    stopping = true;
    if (echo_thread.joinable()) echo_thread.join();
    if (echo_fd >= 0) ::close(echo_fd);
    ::unlink(kEchoPath);
}

}  // namespace

int main(int argc, char **argv) {
    return kez::bench::run_main(argc, argv, {.isolated = true, .set_up = start, .tear_down = stop});
}
