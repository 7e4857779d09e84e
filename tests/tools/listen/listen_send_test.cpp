// `kez listen` and `kez send` against each other, over every kind of local
// path and over TCP, and their refusals.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kez_test.h"
#include "peer.h"
#include "run_tool.h"

namespace {

using kez::test::run_tool;
using kez::test::RunningTool;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A request of two elements: tag 1 the number 42, tag 2 the bytes "hello".
const std::string kRequest = "00000001 00000004 0000002a 00000002 00000005 68656c6c6f";
// A reply of one element: tag 0x101 the number 1.
const std::string kReply =
    "00000101000000040000000"
    "1";

struct Exchange {
    const char *name;
    std::vector<std::string> listen;  // after "listen"
    std::vector<std::string> send;    // after "send", before the request
    const char *where;                // what both name as the endpoint
    const char *reply_line;           // a line of send's reply listing, or null
};

void PrintTo(const Exchange &x, std::ostream *os) { *os << x.name; }

class ListenSend : public ::testing::TestWithParam<Exchange> {
protected:
    void SetUp() override { REQUIRE_ISOLATION(); }
};

TEST_P(ListenSend, ExchangeOneMessage) {
    const Exchange &x = GetParam();
    std::vector<std::string> listen = {"listen"};
    listen.insert(listen.end(), x.listen.begin(), x.listen.end());
    listen.insert(listen.end(), {"--count", "1"});
    RunningTool listener(listen);
    std::string first = listener.read_line();
    ASSERT_TRUE(has(first, std::string("listening at ") + x.where)) << first;

    std::vector<std::string> send = {"send"};
    send.insert(send.end(), x.send.begin(), x.send.end());
    send.push_back(kRequest);
    if (!x.reply_line) send.insert(send.end(), {"--timeout", "0"});
    auto s = run_tool(send);
    EXPECT_EQ(s.exit_status, 0) << s.out << s.err;
    EXPECT_TRUE(has(s.out, std::string("sent 25 bytes to ") + x.where)) << s.out;
    if (x.reply_line) {
        EXPECT_TRUE(has(s.out, "reply of ")) << s.out;
        EXPECT_TRUE(has(s.out, x.reply_line)) << s.out;
    } else {
        EXPECT_FALSE(has(s.out, "reply of")) << s.out;
    }

    // The listener printed the request decoded, then saw the sender go.
    std::string seen = first + "\n";
    for (std::string line; !(line = listener.read_line()).empty();) {
        seen += line + "\n";
        if (has(line, "connection 1 closed")) break;
    }
    auto l = listener.stop(SIGTERM);
    EXPECT_EQ(l.exit_status, 0) << seen << l.out << l.err;
    EXPECT_TRUE(has(seen, "connection 1 accepted")) << seen;
    EXPECT_TRUE(has(seen, "message of 25 bytes:")) << seen;
    EXPECT_TRUE(has(seen, "tag 0x00000001  length 4     number 42 (0x0000002a)")) << seen;
    EXPECT_TRUE(has(seen, "|hello|")) << seen;
    EXPECT_TRUE(has(seen, "2 elements in 25 bytes")) << seen;
    EXPECT_EQ(has(seen, "reply of"), x.reply_line != nullptr) << seen;
    EXPECT_TRUE(has(seen, "connection 1 closed: the peer closed the connection")) << seen;
    // Standard output holds the listings alone, whatever the library says.
    EXPECT_FALSE(has(seen + s.out, "message queue")) << seen << s.out;
    EXPECT_NE(access("/var/run/kezs_client_listener_id", F_OK), 0) << "socket left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ListenSend,
    ::testing::Values(Exchange{"ClientLocalEcho",
                               {"1", "--echo"},
                               {"1"},
                               "/var/run/kezs_client_listener_id",
                               "tag 0x00000002  length 5     bytes 68 65 6c 6c 6f"},
                      Exchange{"ClientTcpReply",
                               {"KEZC_TO_KEZS_ASYNC", "--tcp", "7000", "--reply", kReply},
                               {"2", "--tcp", "7000"},
                               "TCP 127.0.0.1:7000",
                               "tag 0x00000101  length 4     number 1 (0x00000001)"},
                      Exchange{"MgmtLocalNoReply",
                               {"3"},
                               {"kezm_to_kezs_sync"},
                               "/var/run/kezs_mgmt_listener_id",
                               nullptr},
                      Exchange{"DeviceLocalReply",
                               {"5", "hsm0", "--reply", kReply},
                               {"6", "hsm0"},
                               "/var/run/kezd_listener_hsm0_id",
                               "number 1 (0x00000001)"},
                      Exchange{"DeviceTcpEcho",
                               {"6", "hsm0", "--tcp", "7002", "--echo"},
                               {"5", "hsm0", "--tcp", "7002"},
                               "TCP 127.0.0.1:7002",
                               "|hello|"},
                      Exchange{"ServerToClientLocal",
                               {"7", "app1", "--echo"},
                               {"7", "app1"},
                               "/var/run/kezc_server_listener_app1",
                               "number 42"}),
    [](const auto &info) { return std::string(info.param.name); });

struct Refusal {
    const char *name;
    std::vector<std::string> args;
    int exit_status;
    std::string message;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class ListenSendRefuses : public ::testing::TestWithParam<Refusal> {
protected:
    void SetUp() override { REQUIRE_ISOLATION(); }
};

TEST_P(ListenSendRefuses, WithAClearMessage) {
    const Refusal &r = GetParam();
    auto t = run_tool(r.args);
    EXPECT_EQ(t.exit_status, r.exit_status) << t.out << t.err;
    EXPECT_TRUE(has(t.err, r.message)) << t.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ListenSendRefuses,
    ::testing::Values(
        Refusal{"NoListenerOnTcp",
                {"send", "1", "--tcp", "7000", kRequest},
                1,
                "kez send: cannot connect to TCP 127.0.0.1:7000: Connection refused "
                "(KEZ_ERROR_NO_RESOURCES)"},
        Refusal{"NoSocketFile",
                {"send", "1", kRequest},
                1,
                "kez send: cannot connect to /var/run/kezs_client_listener_id: No such file or "
                "directory (KEZ_ERROR_IPC_CLOSED)"},
        Refusal{"DamagedElements",
                {"send", "1", "0000000100000009aabb"},
                1,
                "kez send: the message is damaged at offset 8: truncated value"},
        Refusal{"TooShort", {"send", "1", "0000"}, 1, "a receiver takes 5 to 1049856"},
        Refusal{"NotHex", {"send", "1", "00zz"}, 1, "is not a hex digit"},
        Refusal{"DeviceWithoutName", {"send", "5", kRequest}, 2, "needs a NAME (the device)"},
        Refusal{"NameWithSlash", {"listen", "7", "../x"}, 2, "a NAME holds no '/'"},
        Refusal{"NameTooLong", {"listen", "7", std::string(70, 'n')}, 2, "longer than 99"},
        Refusal{"ServerTypeOverTcp",
                {"listen", "7", "app", "--tcp", "7000"},
                2,
                "connects over a local socket only"},
        Refusal{"UnknownType",
                {"listen", std::to_string(kez::test::kPastTheLastType)},
                2,
                "'" + std::to_string(kez::test::kPastTheLastType) + "' is no IPC type"},
        Refusal{"EchoAndReply", {"listen", "1", "--echo", "--reply", kReply}, 2, "not both"},
        Refusal{"BadPort", {"listen", "1", "--tcp", "70000"}, 2, "from 0 to 65535"},
        Refusal{"SockidWithSlash",
                {"listen", "1", "--sockid", "a/b"},
                2,
                "--sockid takes 1 to 19 characters without a '/', not 'a/b'"},
        Refusal{"SockidTooLong",
                {"send", "1", "--sockid", std::string(20, 's'), kRequest},
                2,
                "--sockid takes 1 to 19 characters"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListenSend, ReadsTheMessageFromAFileAndBoundsIt) {
    REQUIRE_ISOLATION();
    const std::string big = kez::test::temp_path("big.msg");
    {
        std::ofstream f(big, std::ios::binary);
        f << std::string(KEZ_IPC_MSG_MAX_PAYLOAD + 1, '\0');
    }
    auto t = run_tool({"send", "1", "--file", big});
    EXPECT_EQ(t.exit_status, 1);
    EXPECT_TRUE(has(t.err, "no message is that large")) << t.err;
    unlink(big.c_str());

    RunningTool listener({"listen", "1", "--echo", "--count", "1"});
    ASSERT_TRUE(has(listener.read_line(), "listening at"));
    const std::string small = kez::test::temp_path("small.msg");
    {
        std::ofstream f(small, std::ios::binary);
        f << std::string(
            "\0\0\0\x07\0\0\0\x03"
            "abc",
            11);
    }
    auto s = run_tool({"send", "1", "--file", small});
    unlink(small.c_str());
    EXPECT_EQ(s.exit_status, 0) << s.err;
    EXPECT_TRUE(has(s.out, "tag 0x00000007  length 3     bytes 61 62 63  |abc|")) << s.out;
}

TEST(ListenSend, ListenerInUseIsNotTakenOver) {
    REQUIRE_ISOLATION();
    RunningTool first({"listen", "1"});
    ASSERT_TRUE(has(first.read_line(), "listening at /var/run/kezs_client_listener_id"));
    auto second = run_tool({"listen", "1", "--count", "1"});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_TRUE(has(second.err, "in use")) << second.err;
    // The first one still answers.
    EXPECT_EQ(run_tool({"send", "1", kRequest, "--timeout", "0"}).exit_status, 0);
}

TEST(ListenSend, SendWithoutAReplyFailsAfterItsTimeout) {
    REQUIRE_ISOLATION();
    RunningTool listener({"listen", "1"});
    ASSERT_TRUE(has(listener.read_line(), "listening at"));
    auto s = run_tool({"send", "1", kRequest, "--timeout", "200"});
    EXPECT_EQ(s.exit_status, 1);
    EXPECT_TRUE(has(s.out, "sent 25 bytes")) << s.out;
    EXPECT_TRUE(has(s.err, "kez send: no reply within 200 ms")) << s.err;
}

// ---- Many peers, who they are, and why each connection ended ----

constexpr const char *kClientPath = "/var/run/kezs_client_listener_id";

// |n| bytes of message: one element of n - 8 bytes.
peer::Bytes message_of(size_t n) {
    peer::Bytes m(n, 'm');
    const auto len = static_cast<uint32_t>(n - 8);
    const uint8_t head[8] = {
        0, 0, 0, 2, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    std::copy(head, head + 8, m.begin());
    return m;
}

// The listener's lines until one holds |until| (or its output ends).
std::string lines_until(RunningTool &tool, const std::string &until) {
    std::string seen;
    for (std::string line; !(line = tool.read_line()).empty();) {
        seen += line + "\n";
        if (has(line, until)) break;
    }
    return seen;
}

TEST(ListenServes, ManyPeersAtOnceEachNamedBesideItsMessages) {
    REQUIRE_ISOLATION();
    RunningTool listener({"listen", "1", "--echo"});
    ASSERT_TRUE(has(listener.read_line(), "listening at"));
    // Three connections open at once; the last one speaks first.
    int fds[3];
    for (int &fd : fds) ASSERT_GE(fd = peer::connect_unix(kClientPath), 0);
    for (int i = 2; i >= 0; --i) {
        ASSERT_TRUE(peer::write_bytes(fds[i], peer::frame(message_of(20 + i))));
        EXPECT_EQ(peer::read_frame(fds[i]), message_of(20 + i)) << i;
    }
    const std::string me = "(uid 0 gid 0 pid " + std::to_string(getpid()) + "): message of ";
    std::string seen = lines_until(listener, "connection 1 " + me.substr(0, me.size() - 12));
    seen += lines_until(listener, "reply of 20 bytes");
    EXPECT_TRUE(has(seen, "connection 3 " + me + "22 bytes:")) << seen;
    EXPECT_TRUE(has(seen, "connection 1 " + me + "20 bytes:")) << seen;
    EXPECT_TRUE(has(seen, "connection 2 accepted from uid 0 gid 0 pid")) << seen;
    for (int fd : fds) close(fd);
    listener.stop(SIGTERM);
}

TEST(ListenServes, SaysWhyAFrameWasRefused) {
    REQUIRE_ISOLATION();
    struct Case {
        const char *name;
        peer::Bytes bytes;
        bool closes;  // the peer then closes its end
        const char *line;
    };
    peer::Bytes cut = peer::frame(message_of(40));
    cut.resize(20);
    const Case cases[] = {
        {"wrong checksum", peer::frame(message_of(12), 1), false,
         "connection 1: frame refused: wrong checksum"},
        {"length 0", peer::frame({}), false,
         "connection 1: frame refused: refused length: below 5 bytes"},
        {"length above the largest",
         {0x7F, 0xFF, 0xFF, 0xFF},
         false,
         "connection 1 closed: refused length: the frame is too long"},
        {"cut frame", cut, true, "connection 1 closed: cut frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunningTool listener({"listen", "1"});
        ASSERT_TRUE(has(listener.read_line(), "listening at"));
        const int fd = peer::connect_unix(kClientPath);
        ASSERT_TRUE(peer::write_bytes(fd, c.bytes));
        if (c.closes) close(fd);
        const std::string seen = lines_until(listener, c.line);
        EXPECT_TRUE(has(seen, c.line)) << seen;
        if (!c.closes) close(fd);
        listener.stop(SIGTERM);
    }
}

TEST(ListenServes, StopsAtOnceWhileAPeerDoesNotRead) {
    REQUIRE_ISOLATION();
    // Its listing goes nowhere, so that only the peer holds it up.
    RunningTool listener(
        "/bin/sh", {"-c", std::string("exec ") + KEZ_TOOL_PATH + " listen 1 --echo >/dev/null"});
    // Its socket file stands a moment before it listens: connect until it does.
    int fd = -1;
    for (int i = 0; i < 500 && (fd = peer::connect_unix(kClientPath)) < 0; ++i) usleep(10000);
    ASSERT_GE(fd, 0);
    // 800 KiB of requests whose echoes the peer never reads: more than the
    // socket buffers hold, so that the listener keeps echoes queued, and
    // written well within the listener's 10 s send wait on a slow machine.
    const peer::Bytes big = peer::frame(message_of(100 * 1024));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(peer::write_bytes(fd, big));
    usleep(200000);
    const auto t0 = std::chrono::steady_clock::now();
    auto l = listener.stop(SIGINT);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(l.exit_status, 0) << l.err;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the stop waited for the peer";
    close(fd);
}

// In a child that has become |uid|: connect, exchange one message; 0 when
// its echo came back, 1 when the listener closed the connection, 2 when the
// connect failed.
int exchange_as(uid_t uid, uint16_t tcp_port = 0) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
        const int fd =
            tcp_port != 0 ? peer::connect_tcp(tcp_port) : peer::connect_unix(kClientPath);
        if (fd < 0) _exit(2);
        _exit(peer::write_bytes(fd, peer::frame(message_of(16))) &&
                      peer::read_frame(fd) == message_of(16)
                  ? 0
                  : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(ListenServes, AdmitsOnlyTheUsersItIsTold) {
    REQUIRE_ISOLATION();
    REQUIRE_USERS({1000, 1001}, {1000, 1001});
    {
        RunningTool listener({"listen", "1", "--echo"});
        ASSERT_TRUE(has(listener.read_line(), "listening at"));
        EXPECT_EQ(exchange_as(1000), 2) << "the socket file is 0600";
        listener.stop(SIGTERM);
    }
    RunningTool listener({"listen", "1", "--echo", "--allow-uid", "1000"});
    ASSERT_TRUE(has(listener.read_line(), "listening at"));
    EXPECT_EQ(exchange_as(1000), 0);
    EXPECT_EQ(exchange_as(1001), 1);
    listener.stop(SIGTERM);
    // Over TCP, a loopback peer by the user that owns its socket.
    RunningTool tcp({"listen", "1", "--tcp", "0", "--echo", "--allow-uid", "1000"});
    const std::string line = tcp.read_line();
    const size_t colon = line.rfind(':', line.find(" for "));
    ASSERT_NE(colon, std::string::npos) << line;
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
    EXPECT_EQ(exchange_as(1000, port), 0);
    EXPECT_EQ(exchange_as(1001, port), 1);
    tcp.stop(SIGTERM);
}

}  // namespace

namespace {

// A socket file that nothing listens on any more, and a listener whose
// backlog is full and that never accepts: kez send fails at once for the
// first and when its time-out has passed for the second, and Ctrl-C ends its
// wait at once.
TEST(ListenSend, SendsConnectIsBoundedByItsTimeout) {
    REQUIRE_ISOLATION();
    const std::string path = "/var/run/kezs_client_listener_id";
    int stale = peer::bind_unix(path);
    ASSERT_GE(stale, 0);
    close(stale);
    auto t = run_tool({"send", "1", kRequest, "--timeout", "60000"});
    EXPECT_EQ(t.exit_status, 1);
    EXPECT_TRUE(has(t.err, "Connection refused (KEZ_ERROR_IPC_CLOSED)")) << t.err;
    unlink(path.c_str());

    int full = peer::listen_unix(path, 0);
    ASSERT_GE(full, 0);
    int queued = peer::connect_unix(path);
    ASSERT_GE(queued, 0);
    const auto start = std::chrono::steady_clock::now();
    t = run_tool({"send", "1", kRequest, "--timeout", "300"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(t.exit_status, 1);
    EXPECT_TRUE(has(t.err, "Connection timed out")) << t.err;
    EXPECT_GE(took, std::chrono::milliseconds(300));

    RunningTool waiting({"send", "1", kRequest, "--timeout", "60000"});
    usleep(200 * 1000);
    auto stopped = waiting.stop(SIGINT);
    EXPECT_EQ(stopped.signal, SIGINT);
    close(queued);
    close(full);
    unlink(path.c_str());
}

// Where a listener cannot bind, it says which of the two stands there.
TEST(ListenSend, SaysWhetherItsPathIsInUseOrNoSocket) {
    REQUIRE_ISOLATION();
    const std::string path = "/var/run/kezs_client_listener_id";
    int live = peer::listen_unix(path);
    ASSERT_GE(live, 0);
    auto t = run_tool({"listen", "1", "--count", "1"});
    EXPECT_EQ(t.exit_status, 1);
    EXPECT_TRUE(has(t.err, path + " is in use: another process listens there")) << t.err;
    close(live);
    unlink(path.c_str());

    { std::ofstream(path) << "a file"; }
    t = run_tool({"listen", "1", "--count", "1"});
    EXPECT_EQ(t.exit_status, 1);
    EXPECT_TRUE(has(t.err, path + " exists already and is no socket")) << t.err;
    std::ifstream kept(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "a file");
    unlink(path.c_str());
}

// --sockid ID: the listener and the connector meet at the socket whose
// name ends in ID, not at the default one.
TEST(ListenSend, SockidMovesTheLocalSocket) {
    REQUIRE_ISOLATION();
    RunningTool listener({"listen", "1", "--sockid", "alt", "--echo", "--count", "1"});
    EXPECT_EQ("listening at /var/run/kezs_client_listener_alt for sync KEZC to KEZS",
              listener.read_line());
    auto missed = run_tool({"send", "1", kRequest});
    EXPECT_EQ(1, missed.exit_status);
    EXPECT_TRUE(has(missed.err, "/var/run/kezs_client_listener_id: No such file")) << missed.err;
    auto t = run_tool({"send", "1", "--sockid", "alt", kRequest});
    EXPECT_EQ(0, t.exit_status) << t.err;
    EXPECT_TRUE(has(t.out, "sent 25 bytes to /var/run/kezs_client_listener_alt")) << t.out;
    EXPECT_EQ(0, listener.stop(SIGTERM).exit_status);
}

// A user without root meets the fixed paths under /var/run: each end says
// what the library does and how to try the stack without root.
TEST(ListenSend, WithoutRootTheMessagesSayHowToTry) {
    REQUIRE_ISOLATION();
    REQUIRE_RUNNABLE_BY(1000, 1000, KEZ_TOOL_PATH);
    auto as_1000 = [] {
        if (setgroups(0, nullptr) != 0 || setgid(1000) != 0 || setuid(1000) != 0) _exit(90);
    };
    auto bind = run_tool({"listen", "1"}, "", as_1000);
    if (bind.exit_status == 90) GTEST_SKIP() << "this namespace maps one uid only";
    EXPECT_EQ(1, bind.exit_status);
    EXPECT_TRUE(has(bind.err,
                    "cannot listen at /var/run/kezs_client_listener_id: Permission "
                    "denied; the local sockets live at fixed paths under /var/run"))
        << bind.err;
    EXPECT_TRUE(has(bind.err, "make demo, or tests/ns-run COMMAND")) << bind.err;

    RunningTool listener({"listen", "1", "--echo"});  // root's, made 0600
    ASSERT_TRUE(has(listener.read_line(), "listening at"));
    auto send = run_tool({"send", "1", kRequest}, "", as_1000);
    EXPECT_EQ(1, send.exit_status);
    EXPECT_TRUE(has(send.err,
                    "cannot connect to /var/run/kezs_client_listener_id: Permission "
                    "denied: the socket file's mode does not let this user connect (the "
                    "library's open tries for about 9 s, then returns "
                    "KEZ_ERROR_NO_RESOURCES)"))
        << send.err;
    EXPECT_FALSE(has(send.err, "KEZ_ERROR_IPC_CLOSED")) << send.err;
    EXPECT_TRUE(has(send.err, "over TCP (--tcp PORT at both ends)")) << send.err;
    listener.stop(SIGTERM);
}

}  // namespace
