// `kez demo`: the whole exchange between a client and a service, run for real
// inside this test's namespaces.
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kez_test.h"
#include "log_queue.h"
#include "peer.h"
#include "run_tool.h"

namespace {

using kez::test::run_tool;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A line of |text| that holds every one of |parts|.
bool has_line(const std::string &text, std::initializer_list<std::string> parts) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        bool all = true;
        for (const std::string &p : parts) all = all && has(line, p);
        if (all) return true;
        start = end + 1;
    }
    return false;
}

int listener_sockets_left() {
    int n = 0;
    if (DIR *d = opendir("/var/run")) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, "kezs_client_listener_", 21) == 0) ++n;
        closedir(d);
    }
    return n;
}

// What every successful run prints: each step with its status, both
// messages, and records of both processes as the collector read them.
void expect_exchange(const kez::test::ToolResult &r) {
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    const std::string &o = r.out;
    EXPECT_TRUE(has_line(o, {"[client]", "debug level KEZC_DBG_ALL"})) << o;
    EXPECT_TRUE(has_line(o, {"[service]", "debug level KEZS_DBG_ALL"})) << o;
    EXPECT_TRUE(has_line(o, {"[client]", "kez_register_mem_cb", "KEZ_SUCCESS"})) << o;
    EXPECT_TRUE(has_line(o, {"[client]", "kez_register_ipc_cb", "KEZ_SUCCESS"})) << o;
    EXPECT_TRUE(has_line(o, {"[client]", "kez_ipc_open (sync KEZC to KEZS): KEZ_SUCCESS"})) << o;
    EXPECT_TRUE(has_line(o, {"[client]", "kez_ipc_send: KEZ_SUCCESS"})) << o;
    EXPECT_TRUE(has_line(o, {"[service]", "connection 1 accepted"})) << o;
    EXPECT_TRUE(has_line(o, {"[service]", "message of 93 bytes:"})) << o;
    EXPECT_TRUE(has_line(o, {"[service]", "reply of 72 bytes: KEZ_SUCCESS"})) << o;
    EXPECT_TRUE(has_line(o, {"[service]", "connection 1 closed: KEZ_ERROR_IPC_CLOSED"})) << o;
    EXPECT_TRUE(has_line(o, {"[client]", "kez_ipc_receive (time-out 5000 ms): KEZ_SUCCESS"})) << o;
    EXPECT_TRUE(has_line(o, {"[client]", "kez_ipc_close: KEZ_SUCCESS"})) << o;
    // The request as the service received it, and the reply.
    EXPECT_TRUE(has(o, "6 elements in 93 bytes")) << o;
    EXPECT_TRUE(has_line(o, {"offset 0 ", "tag 0x00000001", "length 1", "number 1 (0x01)"})) << o;
    EXPECT_TRUE(has(o, "|hello from the k|")) << o;
    EXPECT_TRUE(has_line(o, {"offset 0 ", "tag 0x00000101", "length 4", "number 1 (0x00000001)"}))
        << o;
    EXPECT_TRUE(has(o, "the service answered KEZ_SUCCESS for this transaction")) << o;
    // Records from the queue, of both processes, as kez log shows them.
    EXPECT_TRUE(has_line(o, {"[ALL] demo-client: [", "Sending 93 bytes on ipc_ctx"})) << o;
    EXPECT_TRUE(has_line(o, {"[ALL] demo-client: [", "Received 77 bytes sync KEZC to KEZS"})) << o;
    EXPECT_TRUE(has_line(o, {"[INFO] demo-service: [", "demo service: request of 6 elements"}))
        << o;
    EXPECT_TRUE(has_line(o, {"[ALL] demo-service: [", "Received 98 bytes sync KEZC to KEZS"})) << o;
    EXPECT_TRUE(has_line(o, {"[ALL] demo-service: [", "Sending 72 bytes on ipc_ctx"})) << o;
    EXPECT_TRUE(has_line(o, {"[demo]", "the exchange is complete"})) << o;
    // Cleaned up: no listener socket left behind, and no process: one the
    // demo left running would now be this test's child (it is the
    // subreaper), so there must be no child left at all.
    EXPECT_EQ(listener_sockets_left(), 0);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a process of the demo is left";
    EXPECT_EQ(errno, ECHILD);
}

class DemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        mq_unlink("/kezdbgQ");
        // Processes orphaned by the demo come to this test, which can see them.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    }
    void TearDown() override { mq_unlink("/kezdbgQ"); }
};

TEST_F(DemoTest, ExchangesOverALocalSocketAndRemovesTheQueueItCreated) {
    auto r = run_tool({"demo"});
    expect_exchange(r);
    EXPECT_TRUE(has_line(r.out, {"[demo]", "listening at /var/run/kezs_client_listener_demo"}))
        << r.out;
    EXPECT_TRUE(has(r.out, "Opened sync KEZC to KEZS local socket on fd=")) << r.out;
    EXPECT_EQ(mq_open("/kezdbgQ", O_RDONLY), static_cast<mqd_t>(-1));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DemoTest, ExchangesOverTcpWhenAsked) {
    auto r = run_tool({"demo", "--tcp"});
    expect_exchange(r);
    EXPECT_TRUE(has_line(r.out, {"[demo]", "listening at TCP 127.0.0.1:"})) << r.out;
    EXPECT_TRUE(has_line(r.out, {"[client]", "set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP)"})) << r.out;
    EXPECT_TRUE(has(r.out, "Opened sync KEZC to KEZS socket on 127.0.0.1:")) << r.out;
}

TEST_F(DemoTest, FallsBackToTcpWhenVarRunIsNotWritable) {
    ASSERT_EQ(mount(nullptr, "/var/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    auto r = run_tool({"demo"});
    expect_exchange(r);
    EXPECT_TRUE(has_line(r.out, {"cannot listen at /var/run/kezs_client_listener_demo",
                                 "using TCP on 127.0.0.1 instead"}))
        << r.out;
    EXPECT_TRUE(has(r.out, "Opened sync KEZC to KEZS socket on 127.0.0.1:")) << r.out;
}

TEST_F(DemoTest, LeavesAQueueThatExistedAndOthersRecordsAlone) {
    mqd_t q = kez::test::make_log_queue(10, O_RDWR);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << std::strerror(errno);
    const std::string other = "2026-12-22 17:21:37.5Z[ERR] other: [1] not the demo's\n";
    ASSERT_EQ(mq_send(q, other.data(), other.size(), 0), 0);

    auto r = run_tool({"demo"});
    expect_exchange(r);
    EXPECT_TRUE(has_line(r.out, {"[collector]", "opened the log queue \"/kezdbgQ\""})) << r.out;
    EXPECT_TRUE(has(r.out, "(1 record of other processes left out)")) << r.out;
    EXPECT_FALSE(has(r.out, "not the demo's")) << r.out;
    // Still there for the collector of this machine.
    mq_attr attr{};
    EXPECT_EQ(mq_getattr(q, &attr), 0);
    mq_close(q);
    mqd_t again = mq_open("/kezdbgQ", O_RDONLY);
    EXPECT_NE(again, static_cast<mqd_t>(-1));
    if (again != static_cast<mqd_t>(-1)) mq_close(again);
}

TEST_F(DemoTest, ReplacesAStaleListenerSocketOfItsProcessId) {
    // The socket a killed demo of the same process id left: bound, never
    // removed, nothing listening. Made in the tool's process before it starts.
    auto r = run_tool({"demo"}, "", [] {
        int fd = peer::bind_unix("/var/run/kezs_client_listener_demo" + std::to_string(getpid()));
        if (fd < 0) _exit(99);
        close(fd);
    });
    expect_exchange(r);
    EXPECT_TRUE(has_line(r.out, {"[demo]", "listening at /var/run/kezs_client_listener_demo"}))
        << r.out;
}

bool queue_exists() {
    mqd_t q = mq_open("/kezdbgQ", O_RDONLY);
    if (q == static_cast<mqd_t>(-1)) return false;
    mq_close(q);
    return true;
}

// A collector of the host, as the demo sees one: the lock a running kez log
// holds while it reads the queue, and a queue with one record of its own.
class DemoBesideACollector : public DemoTest {
protected:
    void SetUp() override {
        DemoTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lock_ = open("/var/run/kez_log.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock_, 0) << std::strerror(errno);
        ASSERT_EQ(flock(lock_, LOCK_EX), 0) << std::strerror(errno);
        queue_ = kez::test::make_log_queue(10, O_RDWR);
        ASSERT_NE(queue_, static_cast<mqd_t>(-1)) << std::strerror(errno);
        const std::string record = "2026-12-22 17:21:37.5Z[ERR] other: [1] the collector's\n";
        ASSERT_EQ(mq_send(queue_, record.data(), record.size(), 0), 0);
    }
    void TearDown() override {
        // The collector's record is still waiting for it.
        if (queue_ != static_cast<mqd_t>(-1)) {
            mq_attr attr{};
            EXPECT_EQ(mq_getattr(queue_, &attr), 0);
            EXPECT_EQ(attr.mq_curmsgs, 1);
            mq_close(queue_);
        }
        if (lock_ >= 0) close(lock_);
        DemoTest::TearDown();
    }
    int lock_ = -1;
    mqd_t queue_ = static_cast<mqd_t>(-1);
};

TEST_F(DemoBesideACollector, RefusesToRunBesideACollectorOfItsHost) {
    auto r = run_tool({"demo"});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "reads the log queue \"/kezdbgQ\" of this host")) << r.err;
    EXPECT_TRUE(has(r.err, "make demo")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listener_sockets_left(), 0);
}

// The way `make demo` runs it: in private namespaces of its own, beside the
// host's collector, whose queue, records and /var/run it never touches.
TEST_F(DemoBesideACollector, InItsOwnNamespacesLeavesTheHostsCollectorAlone) {
    auto r = kez::test::run_program(KEZ_NS_RUN_PATH, {KEZ_TOOL_PATH, "demo"});
    expect_exchange(r);
    EXPECT_FALSE(has(r.out, "other processes left out")) << r.out;
    DIR *d = opendir("/var/run");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    // (unshare's mount library may keep its own table in /var/run/mount.)
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "kez", 3) == 0) names.emplace_back(e->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"kez_log.lock"});
}

TEST_F(DemoTest, RemovesTheQueueItCreatedWhenItsListenerFails) {
    // Another process listens where the demo would: the tool's own process,
    // before it starts, on the path of its process id.
    auto r = run_tool({"demo"}, "", [] {
        if (peer::listen_unix("/var/run/kezs_client_listener_demo" + std::to_string(getpid()), 1) <
            0)
            _exit(99);
    });
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "is in use")) << r.err;
    EXPECT_TRUE(has_line(r.out, {"[collector]", "created the log queue"})) << r.out;
    EXPECT_FALSE(queue_exists());
}

TEST_F(DemoTest, RefusesUnknownArguments) {
    auto r = run_tool({"demo", "--udp"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(has(r.err, "kez demo: unknown option '--udp'")) << r.err;
}

}  // namespace
