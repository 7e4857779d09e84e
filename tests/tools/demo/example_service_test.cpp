// The C example service (examples/service.c) against clients that misbehave:
// one that queues requests and never reads its replies must not hold the
// one-at-a-time service past one send wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kez_test.h"
#include "peer.h"
#include "run_tool.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using kez::test::Bytes;

constexpr const char *kListener = "/var/run/kezs_client_listener_id";

// The example service, its standard output in a file; stopped and waited
// for at the end.
class Service {
public:
    explicit Service(const std::string &out) : out_(out) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execl("/bin/sh", "sh", "-c", "exec " KEZ_EXAMPLE_SERVICE, nullptr);
            ::_exit(127);
        }
    }
    ~Service() { stop(); }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // True once the service listens, within |ms|.
    bool listening(int ms) const {
        for (int i = 0; i < ms / 10; ++i) {
            const int fd = peer::connect_unix(kListener);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Stops the service and gives what it printed.
    std::string stop() {
        if (pid_ > 0) {
            // A service caught in its client's sends may not see the signal
            // for long: it gets 2 s, then SIGKILL.
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        std::ifstream in(out_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string out_;
    pid_t pid_ = -1;
};

// A request of one element, as a frame.
Bytes request(uint32_t value) {
    return kez::test::frame({0, 0, 0, 1, 0, 0, 0, 4, static_cast<uint8_t>(value >> 24),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value)});
}

// A client queues 30,000 requests and never reads a reply: the service's
// replies fill the socket, and its first send that fails ends that client's
// connection (after one send wait), so the next client is served. Serving
// on after a failed reply would cost a send wait per queued request.
TEST(ExampleService, EndsAClientThatNeverReadsAtItsFirstFailedSend) {
    const std::string out = kez::test::temp_path("example-service.out");
    Service service(out);
    ASSERT_TRUE(service.listening(5000)) << "the example service did not listen";

    const int flood = peer::connect_unix(kListener);
    ASSERT_GE(flood, 0);
    Bytes requests;
    for (uint32_t i = 0; i < 30000; ++i) {
        const Bytes one = request(i);
        requests.insert(requests.end(), one.begin(), one.end());
    }
    // The writer stops when the service closes the connection (the send
    // fails) or, should it never, after the test's own bound.
    const timeval writer_bound{KEZ_IPC_SEND_WAIT_MS / 1000 * 3, 0};
    ::setsockopt(flood, SOL_SOCKET, SO_SNDTIMEO, &writer_bound, sizeof writer_bound);
    std::thread writer([&] { peer::write_bytes(flood, requests); });

    // The next client: connected while the first is served, its request
    // answered once the service has moved on.
    const auto start = Clock::now();
    const int next = peer::connect_unix(kListener);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(peer::write_bytes(next, request(7)));
    const int bound_ms = static_cast<int>(KEZ_IPC_SEND_WAIT_MS) + 5000;
    const Bytes reply = peer::read_frame(next, bound_ms);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ::close(next);
    ::shutdown(flood, SHUT_RDWR);
    writer.join();
    ::close(flood);
    const std::string printed = service.stop();

    EXPECT_FALSE(reply.empty()) << "the next client got no reply within " << bound_ms
                                << " ms; the service printed:\n"
                                << printed.substr(printed.size() > 2000 ? printed.size() - 2000
                                                                        : 0);
    EXPECT_LT(took, bound_ms);
    // One failed reply, then the connection ended; the next client's reply
    // went out.
    size_t failed = 0;
    for (size_t at = printed.find("reply: KEZ_ERROR"); at != std::string::npos;
         at = printed.find("reply: KEZ_ERROR", at + 1))
        ++failed;
    EXPECT_EQ(1u, failed) << printed.substr(printed.size() > 2000 ? printed.size() - 2000 : 0);
    const size_t at = printed.find("reply: KEZ_ERROR");
    ASSERT_NE(std::string::npos, at);
    const size_t line_end = printed.find('\n', at);
    EXPECT_EQ(line_end + 1, printed.find("client done: ", at)) << printed.substr(at, 200);
}

}  // namespace
