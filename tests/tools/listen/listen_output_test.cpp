// What `kez listen` does with its standard output: a reader that falls
// behind never holds up the connections (the lines that do not fit are
// dropped and counted), a closed output stops it cleanly with its socket
// file removed, and a large message's listing is capped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kez_test.h"
#include "peer.h"
#include "run_tool.h"

namespace {

using namespace std::chrono_literals;
using kez::test::RunningTool;
using peer::Bytes;

constexpr const char *kPath = "/var/run/kezs_client_listener_id";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A message of one byte-string element of |n| bytes.
Bytes message_of(size_t n) {
    Bytes m = peer::pattern(n + 8, 3);
    const auto len = static_cast<uint32_t>(n);
    const uint8_t head[8] = {
        0, 0, 0, 7, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    std::copy(head, head + 8, m.begin());
    return m;
}

// Waits up to 5 s for the listener's socket file.
bool socket_made() {
    for (int i = 0; i < 500; ++i) {
        if (::access(kPath, F_OK) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class ListenOutput : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_ISOLATION(); }
};

// 400 messages of 4 KiB echoed while the listing is not read at all: every
// echo comes back at once (a blocking write of the listing would stall the
// server's loop once the pipe is full), and once the listing is read, a line
// counts the lines that did not fit.
TEST_F(ListenOutput, AReaderThatFallsBehindNeverHoldsUpTheConnections) {
    RunningTool listener({"listen", "1", "--echo"});
    ASSERT_TRUE(has(listener.read_line(), "listening at")) << "no first line";
    const int fd = peer::connect_unix(kPath);
    ASSERT_GE(fd, 0);
    const Bytes m = message_of(4096);
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(peer::write_bytes(fd, peer::frame(m))) << i;
        ASSERT_EQ(peer::read_frame(fd, 2000), m) << "echo " << i << " did not come back in 2 s";
    }
    ::close(fd);
    std::string dropped;
    for (std::string line; !(line = listener.read_line()).empty();) {
        if (has(line, "lines dropped: the standard output was not read in time")) {
            dropped = line;
            break;
        }
    }
    EXPECT_TRUE(has(dropped, "kez listen: ")) << dropped;
    listener.stop(SIGTERM);
}

// The reader of the listing goes away: the next line fails with EPIPE
// (SIGPIPE ignored), the listener stops as on Ctrl-C, says why on its
// standard error, exits 1 and leaves no socket file behind.
TEST_F(ListenOutput, AClosedOutputStopsItCleanly) {
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execl(KEZ_TOOL_PATH, KEZ_TOOL_PATH, "listen", "1", "--echo", nullptr);
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ASSERT_TRUE(socket_made());
    Bytes first = peer::read_bytes(out[0], 12, 5000);
    EXPECT_EQ(std::string(first.begin(), first.end()), "listening at");
    ::close(out[0]);  // nobody reads the listing any more
    const int fd = peer::connect_unix(kPath);
    ASSERT_GE(fd, 0);
    const Bytes m = message_of(100);
    ASSERT_TRUE(peer::write_bytes(fd, peer::frame(m)));
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(10ms);
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "kez listen went on with its output closed";
    }
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const Bytes said = peer::read_bytes(err[0], 4096, 1000);
    EXPECT_TRUE(has(std::string(said.begin(), said.end()), "the standard output was closed"));
    EXPECT_NE(::access(kPath, F_OK), 0) << "the socket file was left behind";
    ::close(err[0]);
    ::close(fd);
}

// A message of 64 KiB is listed by its first 1 KiB of values and a line
// that counts the rest, not by 4,000 lines of hex.
TEST_F(ListenOutput, CapsEachMessagesListing) {
    RunningTool listener({"listen", "1", "--count", "1"});
    ASSERT_TRUE(has(listener.read_line(), "listening at"));
    const int fd = peer::connect_unix(kPath);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(peer::write_bytes(fd, peer::frame(message_of(64 * 1024))));
    ::close(fd);
    std::vector<std::string> lines;
    for (std::string line; !(line = listener.read_line()).empty();) lines.push_back(line);
    std::string all;
    for (const std::string &l : lines) all += l + "\n";
    EXPECT_TRUE(has(all, "length 65536")) << all.substr(0, 400);
    EXPECT_TRUE(has(all, "(not shown: 0 more elements, 64512 bytes of values)"))
        << all.substr(0, 400);
    EXPECT_LT(lines.size(), 100u);
}

}  // namespace
