// `kez log`: the collector reads records that were posted to the real queue,
// by the library's own sink or as raw messages of other senders.
#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kez_test.h"
#include "log_queue.h"
#include "run_tool.h"

namespace {

using kez::test::run_tool;

constexpr const char *kQueue = "/kezdbgQ";

// A message as a sender posts it, with the line `kez log` prints for it.
struct Posted {
    std::string message;
    std::string line;
};

const std::string kNotice = ".....\n\n****** Above message is repeated 2 times ******\n\n";

// The layout of older senders: the notice at byte 60, behind the record's
// terminator and what a longer earlier record left there.
std::string notice_at_60(const std::string &record) {
    std::string bytes = record + '\0';
    bytes += std::string(60 - bytes.size(), 'x');
    return bytes + kNotice;
}

const std::vector<Posted> &records() {
    static const std::vector<Posted> all = {
        // 0-4: each level; microseconds shown as six digits, no zone letter.
        {"2026-12-22 17:21:37.5Z[ERR] alpha: [100] cannot open\n",
         "2026-12-22 17:21:37.000005 [ERR] alpha: [100] cannot open"},
        {"2026-12-22 17:21:37.123456Z[WARN] alpha: [100] slow peer\n",
         "2026-12-22 17:21:37.123456 [WARN] alpha: [100] slow peer"},
        {"2026-12-22 17:21:38.2090Z[INFO] beta: [200] connected\n",
         "2026-12-22 17:21:38.002090 [INFO] beta: [200] connected"},
        {"2026-12-22 17:21:38.8Z[ALL] alpha: [100] Sending 40 bytes\n",
         "2026-12-22 17:21:38.000008 [ALL] alpha: [100] Sending 40 bytes"},
        {"2026-12-22 17:21:39.9Z[HB] beta: [200] alive\n",
         "2026-12-22 17:21:39.000009 [HB] beta: [200] alive"},
        // 5: a partial-line record carries no timestamp.
        {"[INFO] beta: [200] abcd\n", "[INFO] beta: [200] abcd"},
        // 6: a record of the library levels.
        {"2026-12-22 17:21:40.1Z[LIB] gamma: [300] library record\n",
         "2026-12-22 17:21:40.000001 [LIB] gamma: [300] library record"},
        // 7: a repeat notice in the layout the library posts: a short record's
        // text, the notice right behind it.
        {"2026-12-22 17:21:41.2Z[ERR] alpha: [100] again\n" + kNotice,
         "2026-12-22 17:21:41.000002 [ERR] alpha: [100] again..... ****** Above message is "
         "repeated 2 times ******"},
        // 8: the same in the older layout.
        {notice_at_60("2026-12-22 17:21:41.2Z[ERR] alpha: [100] again\n"),
         "2026-12-22 17:21:41.000002 [ERR] alpha: [100] again..... ****** Above message is "
         "repeated 2 times ******"},
        // 9: a notice of a long record: its first 60 characters.
        {"2026-12-22 17:21:41.3Z[WARN] beta: [200] a long record that" + kNotice,
         "2026-12-22 17:21:41.000003 [WARN] beta: [200] a long record that..... ****** Above "
         "message is repeated 2 times ******"},
        // 10-16: malformed messages are shown escaped and marked, never
        // dropped, never let through to the terminal.
        {"2026-12-22 17:21:42.3Z[ERR] alpha: [100] bad \x1b[2J name\nsecond line\n\n",
         "2026-12-22 17:21:42.000003 [malformed: non-text bytes] [ERR] alpha: [100] bad "
         "\\x1b[2J name\\nsecond line"},
        {"2026-12-22 17:21:43.4Z[WARN] alpha: [100] caf\xc3\xa9 \xff \xc2\x9b[2J \xf5\x9b\x80 "
         "\x9b[1m \xe2\x80\xae!\n",
         "2026-12-22 17:21:43.000004 [malformed: non-text bytes] [WARN] alpha: [100] caf\xc3\xa9 "
         "\\xff \\xc2\\x9b[2J \\xf5\\x9b\\x80 \\x9b[1m \\xe2\\x80\\xae!"},
        {"2026-12-22 17:21:40.1Z", "2026-12-22 17:21:40.000001 [malformed: no level line] "},
        {"2026-12-22 17:21:44.5Z[DBG] alpha: [100] unknown tag\n",
         "2026-12-22 17:21:44.000005 [malformed: no level line] [DBG] alpha: [100] unknown tag"},
        {"2026-13-22 7:21:44.5Z[ERR] alpha: [100] bad stamp\n",
         "[malformed: no timestamp] 2026-13-22 7:21:44.5Z[ERR] alpha: [100] bad stamp"},
        {"hello\x07\n", "[malformed: no timestamp] hello\\x07"},
        {std::string(320, 'y'),
         "[malformed: 320 bytes, longer than any record] " + std::string(320, 'y')},
    };
    return all;
}

// The queue as a process of the library would find it: created small, since
// the system allows no more (a few dozen messages at most in tests), with
// the mode |mode|, as the library gives it whatever the umask.
mqd_t make_queue(long maxmsg = 10, long msgsize = 320, mode_t mode = 0622) {
    mqd_t q = kez::test::make_log_queue(maxmsg, O_WRONLY, msgsize);
    EXPECT_NE(q, static_cast<mqd_t>(-1)) << std::strerror(errno);
    EXPECT_EQ(fchmod(q, mode), 0) << std::strerror(errno);
    return q;
}

void post(mqd_t q, const std::string &message) {
    ASSERT_EQ(mq_send(q, message.data(), message.size(), 0), 0) << std::strerror(errno);
}

// What `kez log --once ARGS` prints for |messages| posted on an empty queue.
kez::test::ToolResult collect(mqd_t q, const std::vector<std::string> &messages,
                              std::vector<std::string> args,
                              const std::function<void()> &in_child = {}) {
    for (const std::string &m : messages) post(q, m);
    args.insert(args.begin(), {"log", "--once"});
    return run_tool(args, "", in_child);
}

std::string lines(const std::vector<size_t> &which) {
    std::string out;
    for (size_t i : which) out += records()[i].line + "\n";
    return out;
}

// The first |n| records' messages, from |from|.
std::vector<std::string> messages(size_t from, size_t n) {
    std::vector<std::string> m;
    for (size_t i = from; i < from + n && i < records().size(); ++i)
        m.push_back(records()[i].message);
    return m;
}

// Only what kez log says about the lines it read, not about the queue's size
// nor its closing summary.
std::string without_capacity_note(const std::string &err) {
    std::string out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find("holds at most") == std::string::npos &&
            line.find("was full") == std::string::npos && line.find(" read, ") == std::string::npos)
            out += line + "\n";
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

TEST_F(LogTest, ShowsEveryMessageOnALineOfItsOwn) {
    mqd_t q = make_queue();
    // Ten at a time: the queue holds no more.
    for (size_t from = 0; from < records().size(); from += 8) {
        SCOPED_TRACE(from);
        auto r = collect(q, messages(from, 8), {});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        std::vector<size_t> which;
        for (size_t i = from; i < from + 8 && i < records().size(); ++i) which.push_back(i);
        EXPECT_EQ(r.out, lines(which));
        EXPECT_EQ(without_capacity_note(r.err), "");
    }
    // --once took them off the queue.
    mq_attr attr{};
    mq_getattr(q, &attr);
    EXPECT_EQ(attr.mq_curmsgs, 0);
    mq_close(q);
}

// The records of every case below, through the library's real sink: each
// reaches the queue exactly as processes of the library post it.
void post_through_the_sink() {
    const uint32_t saved = kez_debug_flags;
    kez_debug_flags = KEZD_DBG_INFO_ALL | KEZ_DBG_LIB_ERR;
    const uint32_t info_piece = KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_INFO | KEZ_DBG_CONT;
    // A short record three times (partial lines carry no timestamp, so they
    // are equal): posted, posted again once the next differs, then the notice.
    for (int i = 0; i < 3; ++i) kez_platform_debug(info_piece, "same again\n");
    // The same with a record of 60 characters and more.
    for (int i = 0; i < 3; ++i)
        kez_platform_debug(info_piece, "a record long enough to be cut at sixty characters\n");
    kez_platform_debug(KEZ_DBG_COMP_KEZD | KEZ_DBG_LIB_ERR, "library level %d\n", 2);
    kez_platform_debug(info_piece, "ab");
    kez_platform_debug(KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_ERR | KEZ_DBG_CONT, "cd");
    kez_platform_debug(KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_ERR | KEZ_DBG_CONT, "\n");
    // A stamp of fewer than 100000 microseconds: "%d" leaves it unpadded.
    timeval now{};
    do gettimeofday(&now, nullptr);
    while (now.tv_usec > 50000);
    kez_platform_debug(KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_WARN, "early in the second\n");
    kez_debug_flags = saved;
}

TEST_F(LogTest, ReadsWhatTheLibrarysSinkPosts) {
    mqd_t q = make_queue();  // room for the nine messages below
    post_through_the_sink();
    auto r = run_tool({"log", "--once", "-o", "json"});
    EXPECT_EQ(r.exit_status, 0) << r.err;

    // The fields that vary from run to run are checked for their shape, then
    // left out.
    const std::regex received(R"("received":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d")");
    const std::regex early_time(R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.0\d{5}")");
    std::string out = std::regex_replace(r.out, received, R"("received":R)");
    out = std::regex_replace(out, early_time, R"("time":T)");

    const std::string who = std::string("\"program\":\"") + program_invocation_short_name +
                            "\",\"pid\":" + std::to_string(getpid());
    auto json = [&](const char *time, const char *level, const std::string &text, int repeated,
                    bool partial) {
        return std::string("{\"time\":") + time + ",\"received\":R,\"level\":\"" + level + "\"," +
               who + ",\"text\":\"" + text + "\",\"repeated\":" + std::to_string(repeated) +
               ",\"lost\":0,\"partial\":" + (partial ? "true" : "false") + ",\"malformed\":null}\n";
    };
    const std::string longer = "a record long enough to be cut at sixty characters";
    // The notice holds the record's first 60 characters: level line included.
    const std::string cut =
        longer.substr(0, 60 - (std::string("[INFO] ") + program_invocation_short_name + ": [" +
                               std::to_string(getpid()) + "] ")
                                  .size());
    const std::string expected =
        json("null", "INFO", "same again", 0, true) + json("null", "INFO", "same again", 0, true) +
        json("null", "INFO", "same again", 2, false) + json("null", "INFO", longer, 0, true) +
        json("null", "INFO", longer, 0, true) + json("null", "INFO", cut, 2, false) +
        json("T", "LIB", "library level 2", 0, false) + json("null", "INFO", "abcd", 0, true) +
        json("T", "WARN", "early in the second", 0, false);
    // The LIB record's stamp may fall anywhere in its second.
    EXPECT_EQ(std::regex_replace(out, std::regex(R"("time":"[^"]*")"), R"("time":T)"), expected)
        << r.out;
    // And the early one, shown with its leading zero.
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_TRUE(std::regex_search(last, early_time)) << last;
    mq_close(q);
}

TEST_F(LogTest, EveryOptionTakesItsRecords) {
    // 0 ERR alpha 100, 1 WARN alpha 100, 2 INFO beta 200, 3 ALL alpha 100,
    // 4 HB beta 200, 5 partial INFO beta 200, 6 LIB gamma 300, 7 notice ERR
    // alpha 100.
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})";
    struct Row {
        std::vector<std::string> options;
        std::string out;  // lines, or a pattern when |pattern|
        bool pattern = false;
        std::function<void()> in_child = {};
    };
    const Row rows[] = {
        {{}, lines({0, 1, 2, 3, 4, 5, 6, 7})},
        {{"-o", "short"}, lines({0, 1, 2, 3, 4, 5, 6, 7})},
        {{"--level", "err"}, lines({0, 7})},
        {{"--level", "warn"}, lines({0, 1, 7})},
        {{"--level", "info"}, lines({0, 1, 2, 5, 7})},
        {{"--level", "all"}, lines({0, 1, 2, 3, 5, 7})},
        {{"--level", "hb"}, lines({4})},
        {{"--level", "lib"}, lines({6})},
        // As records show levels, and as journalctl names syslog's.
        {{"--level", "ERR"}, lines({0, 7})},
        {{"--level", "warning"}, lines({0, 1, 7})},
        {{"--level", "3"}, lines({0, 7})},
        {{"--level", "Notice"}, lines({0, 1, 2, 5, 7})},
        {{"--level", "7"}, lines({0, 1, 2, 3, 5, 7})},
        {{"--level", "hb", "--level=err"}, lines({0, 4, 7})},
        {{"--program", "alpha"}, lines({0, 1, 3, 7})},
        {{"--program", "beta", "--program=gamma"}, lines({2, 4, 5, 6})},
        {{"--program", "beta", "--level", "info"}, lines({2, 5})},
        {{"--program", "delta"}, ""},
        {{"--pid", "300"}, lines({6})},
        {{"--pid", "200", "--pid", "300", "--level", "info"}, lines({2, 5})},
        {{"--grep", "^(slow|alive)"}, lines({1, 4})},
        {{"--grep", "abcd", "--grep", "bytes$"}, lines({3, 5})},
        {{"--grep", "record", "--program", "alpha"}, ""},
        {{"-o", "cat", "--level", "warn"},
         "cannot open\nslow peer\nagain..... ****** Above message is repeated 2 times ******\n"},
        {{"-ojson", "--pid", "200", "--level", "info"},
         "{\"time\":\"2026-12-22 17:21:38.002090\",\"received\":\"R\",\"level\":\"INFO\","
         "\"program\":\"beta\",\"pid\":200,\"text\":\"connected\",\"repeated\":0,\"lost\":0,"
         "\"partial\":false,\"malformed\":null}\n"
         "{\"time\":null,\"received\":\"R\",\"level\":\"INFO\",\"program\":\"beta\","
         "\"pid\":200,\"text\":\"abcd\",\"repeated\":0,\"lost\":0,\"partial\":true,\"malformed\":"
         "null}\n"},
        // The receipt time, in this host's zone with its offset, or in UTC.
        {{"--time", "received", "--level", "err"},
         R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+02:00 \[ERR\] alpha: \[100\] cannot open
\S+\+02:00 \[ERR\] alpha: \[100\] again\.\.\.\.\. \*{6} Above message is repeated 2 times \*{6}
)",
         true,
         [] { setenv("TZ", "EET-2", 1); }},
        {{"--time=utc", "--pid", "300"},
         R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \[LIB\] gamma: \[300\] library record
)",
         true,
         [] { setenv("TZ", "EET-2", 1); }},
        {{"--time", "sent", "--pid", "300"},
         stamp + R"( \[LIB\] gamma: \[300\] library record
)",
         true},
    };
    mqd_t q = make_queue();
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.options));
        auto r = collect(q, messages(0, 8), row.options, row.in_child);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        if (row.pattern) {
            EXPECT_TRUE(std::regex_match(r.out, std::regex(row.out))) << r.out;
        } else {
            const std::regex received(R"("received":"[^"]*")");
            EXPECT_EQ(std::regex_replace(r.out, received, R"("received":"R")"), row.out);
        }
    }
    mq_close(q);
}

TEST_F(LogTest, RefusesWrongOptions) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{"--level", "loud"}, "kez log: --level takes err, warn, info, all, hb, lib, not 'loud'"},
        {{"--program"}, "kez log: --program needs a value"},
        {{"--pid", "12x"}, "kez log: --pid takes a number from 1 to 2147483647, not '12x'"},
        {{"--grep", "(unclosed"}, "kez log: --grep '(unclosed': "},
        {{"-o", "xml"}, "kez log: -o takes short, json, cat, not 'xml'"},
        {{"--time", "now"}, "kez log: --time takes sent, received, utc, not 'now'"},
        {{"--follow"}, "kez log: unknown option '--follow'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        std::vector<std::string> args = {"log"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        auto r = run_tool(args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
}

TEST_F(LogTest, OutputAppendsToAFile) {
    std::string path = kez::test::temp_path("kez_log_output.txt");
    {
        std::ofstream f(path);
        f << "earlier\n";
    }
    mqd_t q = make_queue();
    auto r = collect(q, {records()[0].message, records()[2].message}, {"--output", path});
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

// The fields of one datagram of the journal's native protocol: "NAME=value\n",
// or "NAME\n", a 64-bit little-endian length, the value and "\n".
std::map<std::string, std::string> journal_fields(const std::string &d) {
    std::map<std::string, std::string> fields;
    for (size_t at = 0; at < d.size();) {
        size_t nl = d.find('\n', at);
        if (nl == std::string::npos) break;
        size_t eq = d.find('=', at);
        if (eq != std::string::npos && eq < nl) {
            fields[d.substr(at, eq - at)] = d.substr(eq + 1, nl - eq - 1);
            at = nl + 1;
            continue;
        }
        uint64_t len = 0;
        if (nl + 9 > d.size()) break;
        for (int i = 7; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(d[nl + 1 + i]);
        fields[d.substr(at, nl - at)] = d.substr(nl + 9, len);
        at = nl + 9 + len + 1;
    }
    return fields;
}

// Under a service manager the collector says it is ready once the queue
// stands, so that the stack started after it finds the queue.
TEST_F(LogTest, TellsItsServiceManagerOnceTheQueueStands) {
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/var/run/kez-test-notify");
    ::unlink(addr.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    mq_unlink(kQueue);
    ::setenv("NOTIFY_SOCKET", addr.sun_path, 1);
    kez::test::RunningTool tool({"log"});
    ::unsetenv("NOTIFY_SOCKET");
    pollfd p{sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "no readiness came";
    char buf[256];
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("READY=1"), std::string::npos);
    mqd_t q = mq_open(kQueue, O_RDONLY | O_NONBLOCK);
    EXPECT_NE(q, static_cast<mqd_t>(-1)) << "ready before the queue stands";
    if (q != static_cast<mqd_t>(-1)) mq_close(q);
    tool.stop(SIGTERM);
    close(sock);
    mq_unlink(kQueue);
}

// A fake journal's socket in this namespace's own /run; |backlog| datagrams
// fit in it unread.
int bind_journal(int backlog = 10) {
    EXPECT_EQ(system("mkdir -p /run/systemd/journal"), 0);
    std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << backlog;
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
    ::unlink(addr.sun_path);
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    return sock;
}

std::vector<std::map<std::string, std::string>> journal_received(int sock) {
    std::vector<std::map<std::string, std::string>> got;
    char buf[4096];
    for (ssize_t n; (n = recv(sock, buf, sizeof buf, 0)) > 0;)
        got.push_back(journal_fields(std::string(buf, static_cast<size_t>(n))));
    return got;
}

TEST_F(LogTest, JournalGetsEveryRecordWithItsFields) {
    int sock = bind_journal();
    mqd_t q = make_queue();
    auto r = collect(q,
                     {records()[0].message, records()[1].message, records()[2].message,
                      records()[3].message, records()[4].message, records()[6].message,
                      records()[7].message, records()[5].message, records()[10].message},
                     {"--journal"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");  // sent, not printed
    auto got = journal_received(sock);

    using Fields = std::map<std::string, std::string>;
    const std::vector<Fields> expected = {
        {{"MESSAGE", "cannot open"},
         {"PRIORITY", "3"},
         {"SYSLOG_IDENTIFIER", "kez/alpha"},
         {"KEZ_PROGRAM", "alpha"},
         {"KEZ_PID", "100"},
         {"KEZ_LEVEL", "ERR"},
         {"KEZ_SENT", "2026-12-22 17:21:37.000005"}},
        {{"MESSAGE", "slow peer"},
         {"PRIORITY", "4"},
         {"SYSLOG_IDENTIFIER", "kez/alpha"},
         {"KEZ_PROGRAM", "alpha"},
         {"KEZ_PID", "100"},
         {"KEZ_LEVEL", "WARN"},
         {"KEZ_SENT", "2026-12-22 17:21:37.123456"}},
        {{"MESSAGE", "connected"},
         {"PRIORITY", "6"},
         {"SYSLOG_IDENTIFIER", "kez/beta"},
         {"KEZ_PROGRAM", "beta"},
         {"KEZ_PID", "200"},
         {"KEZ_LEVEL", "INFO"},
         {"KEZ_SENT", "2026-12-22 17:21:38.002090"}},
        {{"MESSAGE", "Sending 40 bytes"},
         {"PRIORITY", "7"},
         {"SYSLOG_IDENTIFIER", "kez/alpha"},
         {"KEZ_PROGRAM", "alpha"},
         {"KEZ_PID", "100"},
         {"KEZ_LEVEL", "ALL"},
         {"KEZ_SENT", "2026-12-22 17:21:38.000008"}},
        {{"MESSAGE", "alive"},
         {"PRIORITY", "7"},
         {"SYSLOG_IDENTIFIER", "kez/beta"},
         {"KEZ_PROGRAM", "beta"},
         {"KEZ_PID", "200"},
         {"KEZ_LEVEL", "HB"},
         {"KEZ_SENT", "2026-12-22 17:21:39.000009"}},
        {{"MESSAGE", "library record"},
         {"PRIORITY", "7"},
         {"SYSLOG_IDENTIFIER", "kez/gamma"},
         {"KEZ_PROGRAM", "gamma"},
         {"KEZ_PID", "300"},
         {"KEZ_LEVEL", "LIB"},
         {"KEZ_SENT", "2026-12-22 17:21:40.000001"}},
        {{"MESSAGE", "again..... ****** Above message is repeated 2 times ******"},
         {"PRIORITY", "3"},
         {"SYSLOG_IDENTIFIER", "kez/alpha"},
         {"KEZ_PROGRAM", "alpha"},
         {"KEZ_PID", "100"},
         {"KEZ_LEVEL", "ERR"},
         {"KEZ_REPEATED", "2"},
         {"KEZ_SENT", "2026-12-22 17:21:41.000002"}},
        {{"MESSAGE", "abcd"},
         {"PRIORITY", "6"},
         {"SYSLOG_IDENTIFIER", "kez/beta"},
         {"KEZ_PROGRAM", "beta"},
         {"KEZ_PID", "200"},
         {"KEZ_LEVEL", "INFO"},
         {"KEZ_PARTIAL", "1"}},
        {{"MESSAGE", "[malformed: non-text bytes] bad \\x1b[2J name\\nsecond line"},
         {"PRIORITY", "3"},
         {"SYSLOG_IDENTIFIER", "kez/alpha"},
         {"KEZ_PROGRAM", "alpha"},
         {"KEZ_PID", "100"},
         {"KEZ_LEVEL", "ERR"},
         {"KEZ_SENT", "2026-12-22 17:21:42.000003"},
         {"KEZ_MALFORMED", "non-text bytes"}},
    };
    EXPECT_EQ(got, expected);

    // A journal that refuses, and none at all: kez log says why and leaves
    // the records in the queue for a collector that can deliver them.
    close(sock);
    for (const char *why : {"Connection refused", "No such file or directory"}) {
        SCOPED_TRACE(why);
        auto gone = collect(q, messages(0, 3), {"--journal"});
        EXPECT_EQ(gone.exit_status, 1) << gone.err;
        EXPECT_EQ(gone.err, std::string("kez log: no system journal takes records here "
                                        "(/run/systemd/journal/socket: ") +
                                why +
                                "): kez log leaves the records in the queue. Start "
                                "systemd-journald, or collect without --journal.\n");
        mq_attr attr{};
        mq_getattr(q, &attr);
        EXPECT_EQ(attr.mq_curmsgs, 3);
        unlink("/run/systemd/journal/socket");
        collect(q, {}, {});  // the queue emptied for the next round
    }
    mq_close(q);
}

// Every field taken from a record reaches the journal as the other formats
// show it: control characters in the program escaped, the record malformed.
TEST_F(LogTest, JournalFieldsAreEscapedAsTheOtherFormatsShowThem) {
    int sock = bind_journal();
    mqd_t q = make_queue();
    auto r = collect(q,
                     {"2026-12-22 17:21:45.1Z[ERR] ev\x1bil\x01: [7] text\n",
                      "2026-12-22 17:21:45.2Z[ERR] two\nlines: [8] text\n"},
                     {"--journal"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    auto got = journal_received(sock);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["SYSLOG_IDENTIFIER"], "kez/ev\\x1bil\\x01");
    EXPECT_EQ(got[0]["KEZ_PROGRAM"], "ev\\x1bil\\x01");
    EXPECT_EQ(got[0]["KEZ_MALFORMED"], "non-text bytes");
    EXPECT_EQ(got[1]["SYSLOG_IDENTIFIER"], "kez/two\\nlines");
    EXPECT_EQ(got[1]["KEZ_MALFORMED"], "control characters in the program name");
    EXPECT_EQ(got[1]["MESSAGE"], "[malformed: control characters in the program name] text");
    // The same record in the short format.
    auto shown = collect(q, {"2026-12-22 17:21:45.2Z[ERR] two\nlines: [8] text\n"}, {});
    EXPECT_EQ(shown.out,
              "2026-12-22 17:21:45.000002 [malformed: control characters in the program "
              "name] [ERR] two\\nlines: [8] text\n");
    close(sock);
    mq_close(q);
}

// A journal that is bound but reads nothing: each send waits at most its
// time limit, kez log says so once, keeps what it read (at most 128 records)
// and leaves the rest in the queue; it goes on when the journal reads again,
// and Ctrl-C ends it with a plain message. Every record is accounted for, in
// order: those in the journal, then those said undelivered, then those left
// in the queue.
TEST_F(LogTest, AStalledJournalIsSaidOnceAndLeavesTheRecordsInTheQueue) {
    constexpr int kPosted = 200;
    std::ofstream("/proc/sys/fs/mqueue/msg_max") << kPosted;
    int sock = bind_journal(2);
    mqd_t q = make_queue(kPosted, 64);
    auto numbered = [](int i) {
        char text[64];
        std::snprintf(text, sizeof text, "2026-12-22 17:21:37.5Z[ERR] a: [1] n%03d\n", i);
        return std::string(text);
    };
    for (int i = 0; i < kPosted; ++i) post(q, numbered(i));
    kez::test::RunningTool tool({"log", "--journal"});
    auto said = [&] {
        std::string line;
        do line = tool.read_err_line();
        while (!line.empty() && line.find("system journal") == std::string::npos);
        return line;
    };
    const std::regex stalled(
        R"(kez log: the system journal took no record within 1000 ms: kez log keeps the (\d+) )"
        R"(records it read in hand \(at most 128\) and leaves the others in the queue \((\d+) )"
        R"(waiting\) until it takes them; the senders lose what does not fit\.)");
    const std::string first = said();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, stalled)) << first;
    const int held = std::stoi(m[1]), waiting = std::stoi(m[2]);
    EXPECT_LE(held, 128);
    EXPECT_GE(kPosted - held - waiting, 1) << "none in the journal";
    EXPECT_LE(kPosted - held - waiting, 4) << "more in the journal than it holds";
    // The journal reads one: the records in hand go on, until it is full again.
    char buf[4096];
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::vector<std::map<std::string, std::string>> received{
        journal_fields(std::string(buf, static_cast<size_t>(n)))};
    EXPECT_EQ(said(), "kez log: the system journal takes records again.");
    // Stalled once more, unsaid: Ctrl-C ends the wait with a plain message.
    usleep(300000);
    auto r = tool.stop(SIGINT);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const std::regex stopped(R"(kez log: stopped while the system journal took no records: )"
                             R"((\d+) records read from the queue were not delivered, (\d+) wait )"
                             R"(in the queue\.\n)");
    ASSERT_TRUE(std::regex_search(r.err, m, stopped)) << r.err;
    const int undelivered = std::stoi(m[1]), left = std::stoi(m[2]);
    EXPECT_EQ(r.err.find("Interrupted system call"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("took no record within", r.err.find("takes records again")),
              std::string::npos)
        << "said once: " << r.err;
    for (auto &fields : journal_received(sock)) received.push_back(fields);
    ASSERT_EQ(received.size() + undelivered + left, size_t{kPosted}) << r.err;
    for (size_t i = 0; i < received.size(); ++i)
        EXPECT_EQ(received[i]["MESSAGE"], numbered(static_cast<int>(i)).substr(35, 4));
    auto rest = collect(q, {}, {"-o", "cat"});
    EXPECT_EQ(std::count(rest.out.begin(), rest.out.end(), '\n'), left);
    EXPECT_EQ(rest.out.substr(0, 5),
              numbered(static_cast<int>(received.size()) + undelivered).substr(35));

    // --once does not wait for it: what it read is said undelivered.
    for (int i = 0; i < 8; ++i) post(q, numbered(i));
    auto once = run_tool({"log", "--once", "--journal"});
    EXPECT_EQ(once.exit_status, 1) << once.err;
    ASSERT_TRUE(std::regex_search(
        once.err, m,
        std::regex("(\\d+) records? read from the queue (was|were) not delivered, 0 "
                   "wait in the queue")))
        << once.err;
    EXPECT_EQ(journal_received(sock).size() + std::stoul(m[1]), 8u);
    close(sock);
    mq_close(q);
}

// A stop while the journal takes records: what kez log read goes to the
// journal first, and the rest stays in the queue.
TEST_F(LogTest, AStopSendsWhatWasReadToTheJournalFirst) {
    constexpr int kPosted = 100;  // their datagrams fit in the socket's buffer
    std::ofstream("/proc/sys/fs/mqueue/msg_max") << kPosted;
    int sock = bind_journal(kPosted);
    mqd_t q = make_queue(kPosted, 64);
    for (int i = 0; i < kPosted; ++i) post(q, "2026-12-22 17:21:37.5Z[ERR] a: [1] x\n");
    kez::test::RunningTool tool({"log", "--journal"});
    // Stopped once it has begun to read.
    mq_attr attr{};
    for (int i = 0; i < 100000 && mq_getattr(q, &attr) == 0 && attr.mq_curmsgs == kPosted; ++i)
        usleep(100);
    auto r = tool.stop(SIGTERM);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    mq_getattr(q, &attr);
    EXPECT_EQ(journal_received(sock).size() + static_cast<size_t>(attr.mq_curmsgs), size_t{kPosted})
        << r.err;
    close(sock);
    mq_close(q);
}

// Output that cannot take records: kez log takes none from the queue.
TEST_F(LogTest, AClosedStandardOutputTakesNoRecords) {
    mqd_t q = make_queue();
    auto r = collect(q, messages(0, 3), {}, [] { close(STDOUT_FILENO); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err,
              "kez log: standard output is closed: the records would be lost, so kez log "
              "leaves them in the queue. Give it an output, --output FILE or --journal.\n");
    mq_attr attr{};
    mq_getattr(q, &attr);
    EXPECT_EQ(attr.mq_curmsgs, 3);
    mq_close(q);
}

// logrotate moves the file and sends SIGHUP: the collector goes on in a
// new file of the same name.
TEST_F(LogTest, SighupReopensTheOutputFile) {
    const std::string path = kez::test::temp_path("kez_log_rotated.txt");
    std::remove(path.c_str());
    mqd_t q = make_queue();
    kez::test::RunningTool tool({"log", "--output", path});
    post(q, records()[0].message);
    auto content = [](const std::string &file) {
        std::ifstream f(file);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    };
    for (int i = 0; i < 500 && content(path).empty(); ++i) usleep(10000);
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    ::kill(tool.pid(), SIGHUP);
    for (int i = 0; i < 500 && ::access(path.c_str(), F_OK) != 0; ++i) usleep(10000);
    post(q, records()[1].message);
    for (int i = 0; i < 500 && content(path).empty(); ++i) usleep(10000);
    auto r = tool.stop(SIGTERM);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(content(path + ".1"), lines({0}));
    EXPECT_EQ(content(path), lines({1}));
    std::remove(path.c_str());
    std::remove((path + ".1").c_str());
    mq_close(q);
}

// The lock file is not trusted: a FIFO is refused at once, and a pid is
// named only when it is whole, above 1 and a running kez.
TEST_F(LogTest, TheLockFileIsNotTrusted) {
    const char *lock = "/var/run/kez_log.lock";
    ::unlink(lock);
    ASSERT_EQ(mkfifo(lock, 0644), 0);
    mqd_t q = make_queue();
    auto fifo = collect(q, messages(0, 1), {});
    EXPECT_EQ(fifo.exit_status, 0) << fifo.err;
    EXPECT_EQ(fifo.out, lines({0}));
    EXPECT_NE(fifo.err.find("kez log: /var/run/kez_log.lock is no regular file"), std::string::npos)
        << fifo.err;
    ::unlink(lock);

    for (const char *content : {"9223372036854775807\n", "1\n", "12abc\n", "\n"}) {
        SCOPED_TRACE(content);
        int fd = ::open(lock, O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content, std::strlen(content)),
                  static_cast<ssize_t>(std::strlen(content)));
        ASSERT_EQ(flock(fd, LOCK_EX), 0);  // held, by a process the file does not name
        auto r = collect(q, {}, {});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(
            r.err.find("kez log: another collector is reading \"/kezdbgQ\": --once would take "
                       "the records it is collecting. Stop it (the process that holds "
                       "/var/run/kez_log.lock) first, or give --force."),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("kill"), std::string::npos) << r.err;
        ::close(fd);
        ::unlink(lock);
    }
    mq_close(q);
}

// The sink counts what it could not post; its notice reaches each format
// with the count, and the collector's summary adds it up per sender.
TEST_F(LogTest, ShowsWhatTheSendersLostInEachFormat) {
    int sock = bind_journal();
    const std::string who =
        std::string(program_invocation_short_name) + " [" + std::to_string(getpid()) + "]";
    const std::string notice = "****** Records lost since the last one posted: 3 ******";
    const struct {
        std::vector<std::string> args;
        std::string shown;  // in the output, beside the next record
    } rows[] = {
        {{},
         "[WARN] " + std::string(program_invocation_short_name) + ": [" + std::to_string(getpid()) +
             "] " + notice + "\n"},
        {{"--level", "err"}, "] " + notice + "\n"},  // shown whatever the level
        {{"-o", "json"}, "\"text\":\"" + notice + "\",\"repeated\":0,\"lost\":3,"},
        {{"-o", "cat"}, notice + "\nafter\n"},
        {{"--journal"}, ""},
    };
    mqd_t q = make_queue();
    mqd_t reader = mq_open(kQueue, O_RDONLY | O_NONBLOCK);
    if (cli_mq != -1) mq_close(cli_mq);  // a queue of an earlier case in this process
    cli_mq = -1;
    const uint32_t saved = kez_debug_flags;
    kez_debug_flags = KEZD_DBG_INFO_ALL;
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        for (int i = 0; i < 10 + 3; ++i)
            kez_platform_debug(KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_ERR, "fill %d\n", i);
        char buf[320];
        while (mq_receive(reader, buf, sizeof buf, nullptr) >= 0) {
        }
        kez_platform_debug(KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_ERR, "after\n");
        auto r = collect(q, {}, row.args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.out.find(row.shown), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("kez log: 2 records read, 0 malformed, 0 repeats folded, 3 lost by "
                             "their senders (" +
                             who + " 3), the queue found full 0 times."),
                  std::string::npos)
            << r.err;
    }
    kez_debug_flags = saved;
    auto got = journal_received(sock);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["KEZ_LOST"], "3");
    EXPECT_EQ(got[0]["MESSAGE"], notice);
    EXPECT_EQ(got[0]["PRIORITY"], "4");
    EXPECT_EQ(got[1].count("KEZ_LOST"), 0u);
    close(sock);
    mq_close(reader);
    mq_close(q);
}

TEST_F(LogTest, SaysOnceWhatLosesRecords) {
    // Full: the senders lose what they post meanwhile. Capacity below the
    // library's 2000 (the most this system allows).
    mqd_t q = make_queue(4);
    auto full = collect(q, messages(0, 4), {});
    EXPECT_EQ(full.out, lines({0, 1, 2, 3}));
    for (const char *said : {"kez log: the log queue \"/kezdbgQ\" was full (4 messages): the "
                             "library's processes lost the records they posted meanwhile.\n",
                             "kez log: the log queue \"/kezdbgQ\" holds at most 4 messages, not "
                             "the library's 2000: "}) {
        size_t at = full.err.find(said);
        EXPECT_NE(at, std::string::npos) << full.err;
        EXPECT_EQ(full.err.find(said, at + 1), std::string::npos) << full.err;
    }
    // With the remedy: the collector's own budget, in its unit or its shell.
    EXPECT_NE(full.err.find("raise the collector's with LimitMSGQUEUE= in its unit "
                            "(kez-log.service sets it), or `ulimit -q` in the shell that starts "
                            "it"),
              std::string::npos)
        << full.err;
    auto not_full = collect(q, messages(0, 3), {});
    EXPECT_EQ(not_full.err.find("was full"), std::string::npos) << not_full.err;
    mq_close(q);
    mq_unlink(kQueue);

    // A queue that another user created first with 1-byte messages: every
    // record is lost, and the collector says what to do.
    q = make_queue(4, 1);
    auto small = collect(q, {"x"}, {});
    EXPECT_EQ(small.exit_status, 0) << small.err;
    EXPECT_NE(small.err.find("kez log: the log queue \"/kezdbgQ\" takes messages of at most 1 "
                             "bytes, not 320: the library's processes lose every record longer "
                             "than that"),
              std::string::npos)
        << small.err;
    EXPECT_NE(small.err.find("remove it (/dev/mqueue/kezdbgQ"), std::string::npos) << small.err;
    EXPECT_EQ(small.out, "[malformed: no timestamp] x\n");
    mq_close(q);
}

// A queue made small before the host's limit was raised, and empty: the
// collector says to remove it and restart, naming the commands. One that
// holds records is not to be removed, and the advice is left out.
TEST_F(LogTest, SaysToRemakeAnEmptyQueueSmallerThanTheHostNowAllows) {
    mqd_t q = make_queue(4);
    {
        std::ofstream limit("/proc/sys/fs/mqueue/msg_max");
        limit << 20;
    }
    auto empty = collect(q, {}, {});
    EXPECT_NE(empty.err.find("holds at most 4 messages, not the library's 2000"), std::string::npos)
        << empty.err;
    EXPECT_NE(empty.err.find("This host now allows 20 messages a queue, and nothing waits in it: "
                             "remove it and restart the collector"),
              std::string::npos)
        << empty.err;
    EXPECT_NE(empty.err.find("sudo systemctl restart kez-log.service"), std::string::npos);
    auto busy = collect(q, messages(0, 2), {});
    EXPECT_NE(busy.err.find("holds at most 4 messages"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.err.find("This host now allows"), std::string::npos) << busy.err;
    mq_close(q);
}

TEST_F(LogTest, SaysOnceWhenOtherUsersCannotPostToTheQueueOrCanReadIt) {
    const std::string owner = "its owner (uid " + std::to_string(getuid()) + ")";
    const std::string fault = "kez log: the log queue \"/kezdbgQ\" has mode ";
    const std::string readable = ": users other than " + owner +
                                 " can read the records of every process and take them from the "
                                 "collector. As its owner or root, let only the owner read it "
                                 "(chmod go-r /dev/mqueue/kezdbgQ";
    const struct {
        mode_t mode;
        std::vector<std::string> said;  // each said once; empty: nothing said
    } cases[] = {
        {0700,
         {fault + "0700: the library's processes of users other than " + owner +
          " cannot post to it, and lose every record they log. As its owner or root, "
          "let every user post to it (chmod a+w /dev/mqueue/kezdbgQ"}},
        {0600, {fault + "0600: the library's processes of users other than " + owner + " cannot"}},
        {0620,
         {fault + "0620: the library's processes of users other than " + owner +
          " or its group (gid " + std::to_string(getgid()) + ") cannot"}},
        {0777, {fault + "0777" + readable}},
        {0626, {fault + "0626" + readable}},
        {0644, {fault + "0644" + readable, fault + "0644: the library's processes of users"}},
        {0622, {}},
        {0722, {}},  // the owner's own bits are its business
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        mqd_t q = make_queue(10, 320, c.mode);
        auto r = collect(q, messages(0, 2), {});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, lines({0, 1}));
        size_t faults = 0;
        for (size_t at = r.err.find(fault); at != std::string::npos; at = r.err.find(fault, at + 1))
            ++faults;
        EXPECT_EQ(faults, c.said.size()) << r.err;
        for (const std::string &said : c.said)
            EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        mq_close(q);
        mq_unlink(kQueue);
    }
}

// `kez log` following the queue, stopped once the queue stands: a collector
// that creates it (--once opens only a queue that exists).
kez::test::ToolResult create_by_collector() {
    kez::test::RunningTool tool({"log", "--output", "/dev/null"});
    for (int i = 0; i < 1000; ++i, usleep(10000)) {
        mqd_t q = mq_open(kQueue, O_RDONLY | O_NONBLOCK);
        if (q == static_cast<mqd_t>(-1)) continue;
        mq_close(q);
        break;
    }
    return tool.stop(SIGINT);
}

TEST_F(LogTest, CreatesTheQueueAsLargeAsTheSystemAllowsAndSaysSoOnce) {
    auto r = create_by_collector();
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
        EXPECT_EQ(r.err.find("holds at most"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("fs.mqueue.msg_max is " + std::to_string(msg_max)), std::string::npos)
            << r.err;
    }

    // Permission bits 0622, whatever the umask, as the library creates it:
    // seen through the queue file system, mounted in this test's namespace.
    char dir[] = "/tmp/kez-mqueue-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(mount("kez-mqueue", dir, "mqueue", 0, nullptr), 0) << std::strerror(errno);
    struct stat st {};
    EXPECT_EQ(stat((std::string(dir) + "/kezdbgQ").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0622u);
    umount(dir);
    rmdir(dir);

    // The queue exists now: a second collector opens it and says only what
    // its size loses.
    auto again = run_tool({"log", "--once"}, "", [] { umask(077); });
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(without_capacity_note(again.err), "");
}

TEST_F(LogTest, SaysWhyAndWhatToDoWhenTheQueueCannotBeOpened) {
    // No message-queue budget left for this user: not even one message fits.
    // (A collector that can create the queue all the same follows it: the
    // alarm ends it.)
    auto r = run_tool({"log", "--output", "/dev/null"}, "", [] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_MSGQUEUE, &none);
        alarm(10);
    });
    if (r.exit_status != 1) GTEST_SKIP() << "this process may exceed RLIMIT_MSGQUEUE";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("kez log: cannot create the log queue \"/kezdbgQ\": not even a queue "
                         "of one 320-byte message fits"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("RLIMIT_MSGQUEUE"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(LogTest, FollowsTheQueueUntilInterruptedAndWarnsASecondCollector) {
    mqd_t q = make_queue();
    post(q, records()[0].message);
    kez::test::RunningTool tool({"log", "--level", "info"});
    EXPECT_EQ(tool.read_line(), records()[0].line);
    // Records posted while it waits arrive as they come; filtered ones never.
    post(q, records()[3].message);
    post(q, records()[2].message);
    EXPECT_EQ(tool.read_line(), records()[2].line);
    // SIGUSR1: the summary so far, and it goes on.
    ::kill(tool.pid(), SIGUSR1);
    std::string said;
    do said = tool.read_err_line();
    while (!said.empty() && said.find(" read, ") == std::string::npos);
    EXPECT_EQ(said,
              "kez log: 3 records read, 0 malformed, 0 repeats folded, 0 lost by their "
              "senders, the queue found full 0 times.");

    // One collector a host: a second one is told which, and how to stop it;
    // --once, which would take the first one's records, refuses unless forced.
    const std::string pid = std::to_string(tool.pid());
    const std::string other =
        "kez log: another collector (pid " + pid + ") is reading \"/kezdbgQ\"";
    post(q, records()[1].message);
    auto refused = run_tool({"log", "--once"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.err.find(other +
                               ": --once would take the records it is collecting. Stop it "
                               "(kill " +
                               pid + ") first, or give --force."),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(tool.read_line(), records()[1].line) << "the record was left to the collector";
    auto second = run_tool({"log", "--once", "--force"});
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_NE(second.err.find(other + ": each record goes to one of the two only"),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("(kill " + pid + ")"), std::string::npos) << second.err;

    auto r = tool.stop(SIGINT);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("another collector"), std::string::npos) << r.err;
    // Its summary, on the way out.
    EXPECT_NE(r.err.find("kez log: 4 records read, 0 malformed, 0 repeats folded, 0 lost by their "
                         "senders, the queue found full 0 times."),
              std::string::npos)
        << r.err;
    // Its lock went with it.
    auto third = run_tool({"log", "--once"});
    EXPECT_EQ(third.err.find("another collector"), std::string::npos) << third.err;
    mq_close(q);
}

TEST_F(LogTest, EndsUnderAFloodOfPosts) {
    mqd_t q = make_queue();
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string &m = records()[2].message;
        while (flooding) {
            if (mq_send(q, m.data(), m.size(), 0) != 0) std::this_thread::yield();
        }
    });
    // --once reads what was queued at its start (at most the queue's 10),
    // not what keeps arriving.
    auto once = run_tool({"log", "--once", "-o", "cat"});
    EXPECT_EQ(once.exit_status, 0) << once.err;
    EXPECT_LE(std::count(once.out.begin(), once.out.end(), '\n'), 10) << once.out;
    // A follower stops at a signal, even while its reader takes nothing
    // (nothing reads the tool's output until it ended).
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        kez::test::RunningTool tool({"log"});
        // Its signals are set up before it takes the collector's lock, where
        // it writes its pid: a slow machine (an emulator) may take a while.
        const std::string pid = std::to_string(tool.pid()) + "\n";
        for (int i = 0; i < 1000; ++i, usleep(10000)) {
            std::ifstream lock("/var/run/kez_log.lock");
            if (std::string(std::istreambuf_iterator<char>(lock), {}) == pid) break;
        }
        usleep(200000);
        auto r = tool.stop(sig);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }
    flooding = false;
    flood.join();
    mq_close(q);
}

// Runs |body| in a child that has become |uid| (and its group); its exit
// status, or 90 when the switch was refused (a namespace of one uid).
int as_user(uid_t uid, const std::function<int()> &body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// A user other than root posts a record that claims another program's name
// and pid: the journal's own fields mark it as the stack's, through the
// collector, and keep what it claims apart.
TEST_F(LogTest, AForgedIdentityReachesTheJournalMarkedAsTheStacks) {
    int sock = bind_journal();
    mqd_t q = make_queue();
    const int posted = as_user(65534, [] {
        mqd_t w = mq_open(kQueue, O_WRONLY | O_NONBLOCK);
        const std::string forged =
            "2026-12-22 17:21:37.5Z[ERR] sshd: [1] Accepted password for root from 10.0.0.1\n";
        return w != static_cast<mqd_t>(-1) && mq_send(w, forged.data(), forged.size(), 0) == 0 ? 0
                                                                                               : 1;
    });
    if (posted == 90) GTEST_SKIP() << "this namespace maps one uid only";
    ASSERT_EQ(posted, 0);
    auto r = collect(q, {}, {"--journal"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    auto got = journal_received(sock);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["SYSLOG_IDENTIFIER"], "kez/sshd");
    EXPECT_EQ(got[0].count("SYSLOG_PID"), 0u) << "the journal takes its own _PID, the collector's";
    EXPECT_EQ(got[0]["KEZ_PROGRAM"], "sshd");
    EXPECT_EQ(got[0]["KEZ_PID"], "1");
    EXPECT_EQ(got[0]["PRIORITY"], "3");
    close(sock);
    mq_close(q);
}

// The queue's owner reads every record: the collector refuses a queue that
// a user other than root and its own made, and reads those of root and of
// its own user.
TEST_F(LogTest, RefusesAQueueThatAnotherUserOwns) {
    REQUIRE_RUNNABLE_BY(4321, 4321, KEZ_TOOL_PATH);
    const struct {
        uid_t owner, collector;
        int status;
        const char *said;
    } rows[] = {
        {4321, 0, 1,
         "kez log: the log queue \"/kezdbgQ\" belongs to uid 4321, neither root nor the user "
         "this collector runs as (uid 0 (root)): that user can read every record"},
        {4321, 4321, 0, ""},
        {0, 0, 0, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.owner) + " " + std::to_string(row.collector));
        mqd_t q = make_queue();
        post(q, records()[0].message);
        if (fchown(q, row.owner, row.owner) != 0) {
            const int err = errno;
            mq_close(q);
            if (err == EINVAL || err == EPERM) GTEST_SKIP() << "this namespace maps one uid only";
            FAIL() << std::strerror(err);
        }
        auto r = run_tool({"log", "--once"}, "", [&] {
            if (row.collector != 0 && (setgroups(0, nullptr) != 0 || setgid(row.collector) != 0 ||
                                       setuid(row.collector) != 0))
                _exit(90);
        });
        if (r.exit_status == 90) GTEST_SKIP() << "this namespace maps one uid only";
        EXPECT_EQ(r.exit_status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, row.status == 0 ? records()[0].line + "\n" : "");
        if (row.status != 0) {
            EXPECT_NE(r.err.find("sudo rm /dev/mqueue/kezdbgQ"), std::string::npos);
        }
        mq_attr attr{};
        mq_getattr(q, &attr);
        EXPECT_EQ(attr.mq_curmsgs, row.status == 0 ? 0 : 1) << "a refused queue is not read";
        mq_close(q);
        mq_unlink(kQueue);
    }
}

// --once looks at a queue that exists; it never makes one, which would be
// its user's, at the size its user may have, for a later collector.
TEST_F(LogTest, OnceCreatesNoQueue) {
    auto r = run_tool({"log", "--once"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("kez log: there is no log queue \"/kezdbgQ\" on this host"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    mqd_t q = mq_open(kQueue, O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(q, static_cast<mqd_t>(-1)) << "--once created the queue";
    if (q != static_cast<mqd_t>(-1)) mq_close(q);
}

// The collector's memory of the senders' losses: a user who posts loss
// notices under 300,000 names, and counts that would wrap, leaves it with a
// bounded table, a bounded summary and saturated counts.
TEST_F(LogTest, ForgedLossNoticesKeepItsMemoryAndSummaryBounded) {
    mqd_t q = make_queue();
    // A sanitizer's allocator keeps what is freed a while: without that, what
    // the collector holds is what it keeps.
    const char *saved = std::getenv("ASAN_OPTIONS");
    const std::string options = saved != nullptr ? saved : "";
    ::setenv("ASAN_OPTIONS",
             (options + (options.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    kez::test::RunningTool tool({"log", "--output", "/dev/null"});
    if (saved != nullptr)
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    auto rss_kib = [&] {
        std::ifstream status("/proc/" + std::to_string(tool.pid()) + "/status");
        long kib = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) kib = std::stol(line.substr(6));
        return kib;
    };
    for (int i = 0; i < 500 && rss_kib() == 0; ++i) usleep(10000);
    usleep(100000);
    const long before = rss_kib();
    constexpr int kNames = 300000;
    const int posted = as_user(65534, [] {
        mqd_t w = mq_open(kQueue, O_WRONLY);  // waits for room: the collector reads on
        if (w == static_cast<mqd_t>(-1)) return 1;
        char m[320];
        for (int i = 0; i < kNames; ++i) {
            const int n = std::snprintf(m, sizeof m,
                                        "2026-12-22 17:21:37.5Z[WARN] forged%07d: [%d] ****** "
                                        "Records lost since the last one posted: %d ******\n",
                                        i, 100 + i % 1000, 1 + i % 7);
            if (mq_send(w, m, static_cast<size_t>(n), 0) != 0) return 1;
        }
        // Three that claim more than a count holds in all.
        for (int i = 0; i < 3; ++i) {
            const int n = std::snprintf(m, sizeof m,
                                        "2026-12-22 17:21:37.5Z[WARN] huge: [7] ****** Records "
                                        "lost since the last one posted: 9999999999999999999 "
                                        "******\n");
            if (mq_send(w, m, static_cast<size_t>(n), 0) != 0) return 1;
        }
        // One past 32 bits, which a 32-bit target counts as 64-bit ones do.
        const int n = std::snprintf(m, sizeof m,
                                    "2026-12-22 17:21:37.5Z[WARN] wide: [8] ****** Records "
                                    "lost since the last one posted: 4294967301 ******\n");
        return mq_send(w, m, static_cast<size_t>(n), 0) != 0 ? 1 : 0;
    });
    if (posted == 90) GTEST_SKIP() << "this namespace maps one uid only";
    ASSERT_EQ(posted, 0);
    for (int i = 0; i < 1000; ++i, usleep(10000)) {
        mq_attr attr{};
        if (mq_getattr(q, &attr) == 0 && attr.mq_curmsgs == 0) break;
    }
    const long after = rss_kib();
    auto r = tool.stop(SIGINT);
    EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 2000);
    // The peak grew by less than 8 MiB (it grew by 150 MB with a table
    // entry for each name). Under ThreadSanitizer the shadow of every page
    // the collector touches counts in its footprint too (18 MiB seen): 32 MiB
    // there still tells a bounded table from one that keeps every name.
#if defined(__SANITIZE_THREAD__)
    constexpr long kGrowthKib = 32 * 1024;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    constexpr long kGrowthKib = 32 * 1024;
#else
    constexpr long kGrowthKib = 8 * 1024;
#endif
#else
    constexpr long kGrowthKib = 8 * 1024;
#endif
    EXPECT_LT(after - before, kGrowthKib) << before << " KiB, then " << after << " KiB";
    std::string summary;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);)
        if (line.find(" read, ") != std::string::npos) summary = line;
    EXPECT_LT(summary.size(), 16u * 1024) << summary.substr(0, 2000);
    EXPECT_NE(summary.find("300004 records read"), std::string::npos) << summary.substr(0, 500);
    EXPECT_NE(summary.find("at least 18446744073709551615 lost by their senders ("),
              std::string::npos)
        << summary.substr(0, 500);
    EXPECT_NE(summary.find("huge [7] at least 18446744073709551615"), std::string::npos)
        << summary.substr(0, 500);
    EXPECT_NE(summary.find("wide [8] 4294967301, "), std::string::npos) << summary.substr(0, 500);
    EXPECT_NE(summary.find(", others "), std::string::npos) << summary.substr(0, 500);
    mq_close(q);
}

}  // namespace
