// `kez log`: the collector reads records that were posted to the real queue.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kez_test.h"
#include "log_queue.h"
#include "run_tool.h"

namespace {

using kez::test::run_tool;

constexpr const char *kQueue = "/kezdbgQ";

// Records as the library's sink posts them (the record's characters, no
// terminator), with the line the collector prints for each.
struct Posted {
    std::string message;
    std::string line;
};

std::string repeat_notice() {
    // A stored record shorter than 60 characters: the notice at byte 60
    // follows its terminator and what an older, longer record left behind.
    std::string record = "2026-12-22 17:21:41.2Z[ERR] alpha: [100] again\n";
    std::string bytes = record + '\0';
    bytes += std::string(60 - bytes.size(), 'x');
    return bytes + ".....\n\n****** Above message is repeated 2 times ******\n\n";
}

const std::vector<Posted> &records() {
    static const std::vector<Posted> all = {
        {"2026-12-22 17:21:37.5Z[ERR] alpha: [100] cannot open\n",
         "2026-12-22 17:21:37.5Z[ERR] alpha: [100] cannot open"},
        {"2026-12-22 17:21:37.123456Z[WARN] alpha: [100] slow peer\n",
         "2026-12-22 17:21:37.123456Z[WARN] alpha: [100] slow peer"},
        {"2026-12-22 17:21:38.7Z[INFO] beta: [200] connected\n",
         "2026-12-22 17:21:38.7Z[INFO] beta: [200] connected"},
        {"2026-12-22 17:21:38.8Z[ALL] alpha: [100] Sending 40 bytes\n",
         "2026-12-22 17:21:38.8Z[ALL] alpha: [100] Sending 40 bytes"},
        {"2026-12-22 17:21:39.9Z[HB] beta: [200] alive\n",
         "2026-12-22 17:21:39.9Z[HB] beta: [200] alive"},
        // A partial-line record carries no timestamp.
        {"[INFO] beta: [200] abcd\n", "[INFO] beta: [200] abcd"},
        // A record whose flags matched no level: the timestamp alone.
        {"2026-12-22 17:21:40.1Z", "2026-12-22 17:21:40.1Z"},
        {repeat_notice(),
         "2026-12-22 17:21:41.2Z[ERR] alpha: [100] again..... ****** Above message is repeated "
         "2 times ******"},
        // Control characters must neither break the line nor reach a terminal.
        {"2026-12-22 17:21:42.3Z[ERR] alpha: [100] bad \x1b[2J name\nsecond line\n\n",
         "2026-12-22 17:21:42.3Z[ERR] alpha: [100] bad \\x1b[2J name\\nsecond line"},
        // UTF-8 text passes; a stray byte and a C1 control (a terminal's
        // one-byte escape) are shown escaped.
        {"2026-12-22 17:21:43.4Z[WARN] alpha: [100] caf\xc3\xa9 \xff \xc2\x9b[2J\n",
         "2026-12-22 17:21:43.4Z[WARN] alpha: [100] caf\xc3\xa9 \\xff \\xc2\\x9b[2J"},
    };
    return all;
}

// The queue as a process of the library would find it: created small, since
// the system allows no more (a few dozen messages at most in tests).
mqd_t make_queue() {
    mqd_t q = kez::test::make_log_queue(10, O_WRONLY);
    EXPECT_NE(q, static_cast<mqd_t>(-1)) << std::strerror(errno);
    return q;
}

void post(mqd_t q, const std::string &message) {
    ASSERT_EQ(mq_send(q, message.data(), message.size(), 0), 0) << std::strerror(errno);
}

void post_all(mqd_t q) {
    for (const Posted &p : records()) post(q, p.message);
}

std::string lines(const std::vector<size_t> &which) {
    std::string out;
    for (size_t i : which) out += records()[i].line + "\n";
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        mq_unlink(kQueue);
    }
    void TearDown() override { mq_unlink(kQueue); }
};

TEST_F(LogTest, OncePrintsEveryQueuedRecordOnALineOfItsOwn) {
    mqd_t q = make_queue();
    post_all(q);
    auto r = run_tool({"log", "--once"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, lines({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(r.err, "");  // the queue existed: nothing to say
    // --once took them off the queue.
    mq_attr attr{};
    mq_getattr(q, &attr);
    EXPECT_EQ(attr.mq_curmsgs, 0);
    mq_close(q);
}

TEST_F(LogTest, FiltersByLevelAndProgram) {
    struct Row {
        std::vector<std::string> options;
        std::vector<size_t> shown;
    };
    const Row rows[] = {
        {{"--level", "err"}, {0, 7, 8}},
        {{"--level", "warn"}, {0, 1, 7, 8, 9}},
        {{"--level", "info"}, {0, 1, 2, 5, 7, 8, 9}},
        {{"--level", "all"}, {0, 1, 2, 3, 5, 7, 8, 9}},
        {{"--level", "hb"}, {4}},
        {{"--program", "alpha"}, {0, 1, 3, 7, 8, 9}},
        {{"--program", "beta", "--level", "info"}, {2, 5}},
        {{"--level=err", "--program=alpha"}, {0, 7, 8}},
        {{"--program", "gamma"}, {}},
    };
    mqd_t q = make_queue();
    for (const Row &row : rows) {
        std::string shown;
        for (const std::string &o : row.options) shown += o + " ";
        SCOPED_TRACE(shown);
        post_all(q);
        std::vector<std::string> args = {"log", "--once"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        auto r = run_tool(args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, lines(row.shown));
    }
    mq_close(q);
}

TEST_F(LogTest, OutputAppendsToAFile) {
    std::string path = kez::test::temp_path("kez_log_output.txt");
    {
        std::ofstream f(path);
        f << "earlier\n";
    }
    mqd_t q = make_queue();
    post(q, records()[0].message);
    post(q, records()[2].message);
    auto r = run_tool({"log", "--once", "--output", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::ifstream f(path);
    std::stringstream content;
    content << f.rdbuf();
    EXPECT_EQ(content.str(), "earlier\n" + lines({0, 2}));
    std::remove(path.c_str());
    mq_close(q);

    auto bad = run_tool({"log", "--once", "--output", "/nonexistent/dir/log"});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_NE(bad.err.find("cannot open /nonexistent/dir/log for appending"), std::string::npos)
        << bad.err;
}

TEST_F(LogTest, CreatesTheQueueAsLargeAsTheSystemAllowsAndSaysSoOnce) {
    auto r = run_tool({"log", "--once"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    mqd_t q = mq_open(kQueue, O_RDONLY);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << "the collector did not create the queue";
    mq_attr attr{};
    ASSERT_EQ(mq_getattr(q, &attr), 0);
    mq_close(q);
    EXPECT_EQ(attr.mq_msgsize, 320);
    long msg_max = 0;
    std::ifstream("/proc/sys/fs/mqueue/msg_max") >> msg_max;
    if (msg_max >= 2000) {
        EXPECT_EQ(attr.mq_maxmsg, 2000);
    } else {
        // The system refuses 2,000 messages: as many as it allows, said once.
        EXPECT_EQ(attr.mq_maxmsg, msg_max);
        const std::string note = "created the log queue \"/kezdbgQ\" with room for " +
                                 std::to_string(msg_max) + " messages of 320 bytes";
        size_t at = r.err.find(note);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("fs.mqueue.msg_max is " + std::to_string(msg_max)),
                  std::string::npos)
            << r.err;
    }

    // Permission bits 0777, whatever the umask, as the library creates it:
    // seen through the queue file system, mounted in this test's namespace.
    char dir[] = "/tmp/kez-mqueue-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(mount("kez-mqueue", dir, "mqueue", 0, nullptr), 0) << std::strerror(errno);
    struct stat st {};
    EXPECT_EQ(stat((std::string(dir) + "/kezdbgQ").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    umount(dir);
    rmdir(dir);

    // The queue exists now: a second collector opens it and says nothing.
    auto again = run_tool({"log", "--once"}, "", [] { umask(077); });
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.err, "");
}

TEST_F(LogTest, SaysWhyAndWhatToDoWhenTheQueueCannotBeOpened) {
    // No message-queue budget left for this user: not even one message fits.
    auto r = run_tool({"log", "--once"}, "", [] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_MSGQUEUE, &none);
    });
    if (r.exit_status == 0) GTEST_SKIP() << "this process may exceed RLIMIT_MSGQUEUE";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("kez log: cannot create the log queue \"/kezdbgQ\": not even a queue "
                         "of one 320-byte message fits"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("RLIMIT_MSGQUEUE"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(LogTest, FollowsTheQueueUntilInterrupted) {
    mqd_t q = make_queue();
    post(q, records()[0].message);
    kez::test::RunningTool tool({"log", "--level", "info"});
    EXPECT_EQ(tool.read_line(), records()[0].line);
    // Records posted while it waits arrive as they come; filtered ones never.
    post(q, records()[3].message);
    post(q, records()[2].message);
    EXPECT_EQ(tool.read_line(), records()[2].line);
    auto r = tool.stop(SIGINT);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    mq_close(q);
}

TEST_F(LogTest, ReadsWhatTheLibrarysSinkPosts) {
    mqd_t q = make_queue();
    uint32_t saved = kez_get_debug_level();
    kez_set_debug_level(KEZD_DBG_INFO_ALL);
    EXPECT_EQ(kez_platform_debug(KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_ERR, "sink record %d\n", 7), 1);
    EXPECT_EQ(kez_platform_debug(KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_INFO, "second\n"), 1);
    kez_clear_debug_level(0xFFFFFFFFu);
    kez_set_debug_level(saved);

    auto r = run_tool({"log", "--once", "--program", program_invocation_short_name,
                       "--level", "err"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string tail = std::string("Z[ERR] ") + program_invocation_short_name + ": [" +
                             std::to_string(getpid()) + "] sink record 7\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    // One line: the timestamp, then the level line; the INFO record was
    // filtered out (and taken off the queue).
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.substr(4, 1), "-") << r.out;
    mq_attr attr{};
    mq_getattr(q, &attr);
    EXPECT_EQ(attr.mq_curmsgs, 0);
    mq_close(q);
}

TEST_F(LogTest, RefusesUnknownOptions) {
    auto level = run_tool({"log", "--level", "loud"});
    EXPECT_EQ(level.exit_status, 2);
    EXPECT_NE(level.err.find("unknown level 'loud': use err, warn, info, all or hb"),
              std::string::npos)
        << level.err;
    auto missing = run_tool({"log", "--program"});
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.err.find("--program needs a value"), std::string::npos);
    auto other = run_tool({"log", "--follow"});
    EXPECT_EQ(other.exit_status, 2);
}

}  // namespace
