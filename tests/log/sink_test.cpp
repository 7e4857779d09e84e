// The log sink against the real "/kezdbgQ" queue, read back with mq_receive.
// Every case runs in a private IPC namespace, creates the queue smaller than
// the sink asks for (an existing queue opens whatever its size), and checks
// what the sink posted byte for byte.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kez_test.h"
#include "log_queue.h"

namespace {

constexpr const char kQueue[] = "/kezdbgQ";
constexpr uint32_t kD = KEZ_DBG_COMP_KEZD;
constexpr uint32_t kCont = KEZ_DBG_CONT;

void set_process_flags(uint32_t flags) {
    kez_clear_debug_level(~0u);
    kez_set_debug_level(flags);
}

// The level line the sink writes for |text| under |tag|.
std::string line(const std::string &tag, const std::string &text) {
    return tag + " " + program_invocation_short_name + ": [" + std::to_string(::getpid()) + "] " +
           text + "\n";
}

// Splits a record into its timestamp's date text and what follows the
// timestamp; nothing when it does not start with a well-formed timestamp
// (microseconds unpadded, then Z).
struct Stamped {
    std::string date;
    std::string rest;
};
std::optional<Stamped> split_stamp(const std::string &record) {
    static const std::regex stamp(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.(0|[1-9]\d{0,5})Z)");
    std::smatch m;
    if (!std::regex_search(record, m, stamp)) return std::nullopt;
    return Stamped{m[1].str(), record.substr(static_cast<size_t>(m.length(0)))};
}

// Each record's text after its timestamp; an unstamped record is marked so.
std::vector<std::string> unstamped(const std::vector<std::string> &records) {
    std::vector<std::string> out;
    for (const std::string &r : records) {
        auto s = split_stamp(r);
        out.push_back(s ? s->rest : "unstamped: " + r);
    }
    return out;
}

// The sink's own notice of |n| records lost, after its timestamp.
std::string loss_notice(unsigned long n) {
    return line("[WARN]",
                "****** Records lost since the last one posted: " + std::to_string(n) + " ******");
}

// Writes a message-queue limit of this IPC namespace (it is private here).
void set_mqueue_limit(const char *name, long value) {
    std::ofstream f(std::string("/proc/sys/fs/mqueue/") + name);
    f << value;
    f.close();
    ASSERT_TRUE(f) << "cannot set fs.mqueue." << name;
}

// Standard output sent to a memory file while it lives.
// What the process writes to one of its standard streams while it lives.
class StreamCapture {
public:
    StreamCapture(FILE *stream, int fd) : stream_(stream), fd_(fd) {
        std::fflush(stream_);
        file_ = ::memfd_create("capture", 0);
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    ~StreamCapture() { take(); }
    std::string take() {
        if (file_ == -1) return text_;
        std::fflush(stream_);
        ::dup2(saved_, fd_);
        ::close(saved_);
        ::lseek(file_, 0, SEEK_SET);
        char buf[512];
        ssize_t n;
        while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
        ::close(file_);
        file_ = -1;
        return text_;
    }

private:
    FILE *stream_;
    int fd_;
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};
struct StdoutCapture : StreamCapture {
    StdoutCapture() : StreamCapture(stdout, STDOUT_FILENO) {}
};
struct StderrCapture : StreamCapture {
    StderrCapture() : StreamCapture(stderr, STDERR_FILENO) {}
};

// The arguments of every queue open the sink made.
struct OpenCall {
    std::string name;
    int oflag;
    mode_t mode;
    long mq_flags, mq_maxmsg, mq_msgsize;
};
std::vector<OpenCall> opens;
void record_open(const char *name, int oflag, mode_t mode, struct mq_attr *attr) {
    opens.push_back({name, oflag, mode, attr ? attr->mq_flags : -1, attr ? attr->mq_maxmsg : -1,
                     attr ? attr->mq_msgsize : -1});
}

class LogSink : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        kez::seam::reset_log();
        set_process_flags(0);
        opens.clear();
        kez::seam::on_mq_open(&record_open);
    }
    void TearDown() override {
        kez::seam::on_mq_open(nullptr);
        kez::seam::reset_log();
        remove_queue();
        set_process_flags(0);
    }

    // Creates "/kezdbgQ" for |maxmsg| messages of 320 bytes and opens it for
    // reading.
    void make_queue(long maxmsg = 10) {
        reader_ = kez::test::make_log_queue(maxmsg);
        ASSERT_NE(reader_, -1) << std::strerror(errno);
    }
    void remove_queue() {
        kez::test::drop_log_queue(reader_);
        reader_ = -1;
    }

    // Every message waiting on the queue, oldest first.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        char buf[320];
        ssize_t n;
        while ((n = ::mq_receive(reader_, buf, sizeof buf, nullptr)) >= 0)
            out.emplace_back(buf, static_cast<size_t>(n));
        EXPECT_EQ(EAGAIN, errno);
        return out;
    }

    mqd_t reader_ = -1;
};

TEST_F(LogSink, OpensTheQueueWithItsOwnArguments) {
    make_queue();
    // The process word is 0: nothing passes, and the queue is not opened.
    EXPECT_EQ(0, kez_platform_debug(kD | KEZ_DBG_BIT_ERR, "not wanted\n"));
    EXPECT_TRUE(opens.empty());
    EXPECT_EQ(-1, cli_mq);

    // A passing call opens it: first as its creator, which finds it there,
    // then as it is, without creating it.
    set_process_flags(KEZD_DBG_INFO_ALL);
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_ERR, "wanted\n"));
    ASSERT_EQ(2u, opens.size());
    EXPECT_EQ(O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, opens[0].oflag);
    EXPECT_EQ("/kezdbgQ", opens[1].name);
    EXPECT_EQ(O_WRONLY | O_NONBLOCK, opens[1].oflag);
    for (const OpenCall &open : opens) {
        EXPECT_EQ(0622u, open.mode);
        EXPECT_EQ(2048, open.mq_flags);
        EXPECT_EQ(2000, open.mq_maxmsg);
        EXPECT_EQ(320, open.mq_msgsize);
    }
    EXPECT_NE(-1, cli_mq);

    // It stays open between calls.
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_ERR, "wanted again\n"));
    EXPECT_EQ(2u, opens.size());
    EXPECT_EQ(2u, drain().size());
}

TEST_F(LogSink, OpenFailureIsReportedOnceOnStderrAndKeepsThePendingLine) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "ab"));
    EXPECT_TRUE(drain().empty());

    // The queue goes away while the sink holds it closed: no queue of 2000
    // messages can be created here, so the next open fails.
    ::mq_close(cli_mq);
    cli_mq = -1;
    remove_queue();
    set_mqueue_limit("msg_max", 10);
    mq_attr attr{O_NONBLOCK, 2000, 320, 0, {}};
    ASSERT_EQ(-1, ::mq_open(kQueue, O_WRONLY | O_CREAT | O_NONBLOCK, 0777, &attr));
    const std::string expected =
        std::string("Unable to open message queue: /kezdbgQ. Err: ") + std::strerror(errno) + "\n";

    // The failure is reported once for the run of failures, on standard
    // error; standard output, which may be the caller's data, stays clean.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        StdoutCapture out;
        StderrCapture err;
        EXPECT_EQ(0, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "cd"));
        EXPECT_EQ(attempt == 1 ? expected : "", err.take()) << "attempt " << attempt;
        EXPECT_EQ("", out.take());
        EXPECT_EQ(-1, cli_mq);
    }
    EXPECT_EQ(4u, opens.size());  // every passing call tries again
    // A call that the filter drops neither tries nor prints.
    {
        StdoutCapture out;
        StderrCapture err;
        EXPECT_EQ(0, kez_platform_debug(kD | KEZ_DBG_BIT_ALL, "filtered\n"));
        EXPECT_EQ("", out.take() + err.take());
        EXPECT_EQ(4u, opens.size());
    }

    // Once the queue is back, the notice of the two pieces that were lost,
    // then the pending line (without them) go out first.
    make_queue();
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "next\n"));
    EXPECT_EQ((std::vector<std::string>{loss_notice(2), "unstamped: " + line("[INFO]", "ab"),
                                        line("[INFO]", "next")}),
              unstamped(drain()));
}

TEST_F(LogSink, RecordCarriesLocalTimeLevelProgramAndProcess) {
    // A fixed zone five hours east of UTC, so local time is told apart from UTC.
    ::setenv("TZ", "KZT-5", 1);
    ::tzset();
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();

    // Read from the sink's own clock: time() reads a coarser one, which may
    // still show the last second just after gettimeofday has entered the next.
    auto now = [] {
        timeval tv{};
        ::gettimeofday(&tv, nullptr);
        return tv.tv_sec;
    };
    const time_t before = now();
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "hello %d %s\n", 42, "world"));
    ::usleep(10);
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "hello %d %s\n", 42, "world"));
    const time_t after = now();

    auto got = drain();
    ASSERT_EQ(2u, got.size()) << "equal texts in different microseconds are different records";
    for (auto &record : got) {
        auto stamped = split_stamp(record);
        ASSERT_TRUE(stamped) << record;
        EXPECT_EQ(line("[INFO]", "hello 42 world"), stamped->rest);
        bool seen = false;
        for (time_t t = before; t <= after; ++t) {
            time_t shifted = t + 5 * 3600;
            tm utc{};
            ::gmtime_r(&shifted, &utc);
            char date[32];
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
            seen = seen || stamped->date == date;
        }
        EXPECT_TRUE(seen) << stamped->date << " is not local time of the call";
    }
    EXPECT_EQ(0, repeat_count);
}

TEST_F(LogSink, StampWritesMicrosecondsUnpadded) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    struct Case {
        time_t sec;
        long usec;
        const char *expected;
    };
    const Case cases[] = {
        {0, 5, "1970-01-01 00:00:00.5Z"},
        {0, 123456, "1970-01-01 00:00:00.123456Z"},
        {0, 0, "1970-01-01 00:00:00.0Z"},
        {1798000000, 100000, "2026-12-23 04:26:40.100000Z"},
        {1798000000, 999999, "2026-12-23 04:26:40.999999Z"},
        {1798000001, 10, "2026-12-23 04:26:41.10Z"},
    };
    for (const auto &c : cases) {
        char out[kez::log::kStampRoom];
        std::memset(out, 'X', sizeof out);
        timeval tv{c.sec, c.usec};
        size_t n = kez::log::format_stamp(out, tv);
        EXPECT_EQ(std::string(c.expected), std::string(out, n)) << c.sec << "." << c.usec;
        EXPECT_EQ('\0', out[n]);
    }
}

TEST_F(LogSink, LevelLineFollowsTheFirstLevelBit) {
    // Every level bit and every library level bit except verbose is on.
    set_process_flags(kD | 0x1F | 0xF000);
    make_queue();
    struct Case {
        uint32_t level;
        const char *tag;
    };
    const Case cases[] = {
        {KEZ_DBG_BIT_ALL, "[ALL]"},
        {KEZ_DBG_BIT_INFO, "[INFO]"},
        {KEZ_DBG_BIT_WARN, "[WARN]"},
        {KEZ_DBG_BIT_ERR, "[ERR]"},
        {KEZ_DBG_BIT_HB, "[HB]"},
        {KEZ_DBG_BIT_ALL | KEZ_DBG_BIT_INFO | KEZ_DBG_BIT_ERR, "[ALL]"},
        {KEZ_DBG_BIT_WARN | KEZ_DBG_BIT_ERR, "[WARN]"},
        {KEZ_DBG_BIT_ERR | KEZ_DBG_BIT_HB, "[ERR]"},
        {KEZ_DBG_LIB_ERR | KEZ_DBG_BIT_INFO, "[INFO]"},
        // Calls that pass only through a library level.
        {KEZ_DBG_LIB_DFLT, "[LIB]"},
        {KEZ_DBG_LIB_INFO, "[LIB]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(1, kez_platform_debug(kD | c.level, "text %u\n", c.level));
        EXPECT_EQ(1, kez_platform_debug(kD | kCont | c.level, "piece %u\n", c.level));
        auto got = drain();
        ASSERT_EQ(2u, got.size());
        auto stamped = split_stamp(got[0]);
        ASSERT_TRUE(stamped) << got[0];
        EXPECT_EQ(line(c.tag, "text " + std::to_string(c.level)), stamped->rest);
        // A partial line has no timestamp.
        EXPECT_EQ(line(c.tag, "piece " + std::to_string(c.level)), got[1]);
    }
}

TEST_F(LogSink, FilterMatchesComponentLevelAndAll) {
    make_queue();
    struct Case {
        uint32_t process, call;
        int passes;
    };
    const Case cases[] = {
        {0, 0x10000001, 0},
        {0, 0xFFFFFFFF, 0},
        {0x10000007, 0x10000001, 1},
        {0x10000007, 0x10000004, 1},
        {0x10000007, 0x10000008, 0},  // ALL asked for, not on
        {0x10000007, 0x10000009, 0},  // ALL asked for, even with a shared bit
        {0x10000007, 0x20000001, 0},  // another component
        {0x10000007, 0x10000010, 0},  // HB is not part of 0x7
        {0x10000007, 0x00000001, 0},  // no component field
        {0x10000007, 0x10000000, 0},  // no level bit
        {0x1000000F, 0x10000008, 1},
        {0x1000000F, 0x10000009, 1},
        {0x3000000F, 0x20000001, 1},
        {0x3000000F, 0x10000008, 1},
        {0x30000001, 0xF0000001, 1},
        {0x10000010, 0x10000010, 1},
        {0x10000010, 0x10000001, 0},
        {0x10001007, 0x10001000, 1},  // a shared library level
        {0x10000007, 0x10001000, 0},
        {0x10010007, 0x10010000, 0},  // verbose lies outside the level
                                      // mask
        {0x80000001, 0x80000001, 1},
        {0x40000007, 0x80000007, 0},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "process 0x" << c.process << " call 0x" << c.call);
        set_process_flags(c.process);
        EXPECT_EQ(c.passes, kez_platform_debug(c.call, "row %d\n", ++row));
        EXPECT_EQ(static_cast<size_t>(c.passes), drain().size());
    }
}

TEST_F(LogSink, OneTrailingNewlineIsTheRecordsOwn) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    struct Case {
        const char *text;
        const char *shown;  // the text part of the record, before its newline
    };
    const Case cases[] = {
        {"abc\n", "abc"}, {"abc", "abc"}, {"abc\n\n", "abc\n"},
        {"", ""},         {"\n", ""},     {"a\nb", "a\nb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "%s", c.text));
        EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "%s\n", c.text));
        auto got = drain();
        ASSERT_EQ(2u, got.size());
        auto stamped = split_stamp(got[0]);
        ASSERT_TRUE(stamped) << got[0];
        EXPECT_EQ(line("[INFO]", c.shown), stamped->rest);
        // As a partial line, the piece's one newline ends the line.
        EXPECT_EQ(line("[INFO]", std::string(c.text)), got[1]);
        ::usleep(5);  // the next record, if equal, falls in another microsecond
    }
}

TEST_F(LogSink, RecordIsCutAt319Characters) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    const std::string text(1000, 'x');
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "%s\n", text.c_str()));
    auto got = drain();
    ASSERT_EQ(1u, got.size());
    ASSERT_EQ(319u, got[0].size());
    auto stamped = split_stamp(got[0]);
    ASSERT_TRUE(stamped) << got[0];
    EXPECT_EQ(line("[INFO]", text).substr(0, stamped->rest.size()), stamped->rest);
    EXPECT_EQ('x', got[0].back());  // the level line's newline is cut off too
    EXPECT_EQ(got[0].substr(0, 318), std::string(last_message));

    // A 319-character record is kept as its first 318: an equal record that
    // follows is posted again, not counted as a repeat.
    const std::string expected = line("[INFO]", text).substr(0, 319);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "%s\n", text.c_str()));
    got = drain();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(expected, got[0]);
    EXPECT_EQ(expected, got[1]);
    EXPECT_EQ(0, repeat_count);
}

TEST_F(LogSink, PartialLineJoinsUnderTheFirstPiecesFlags) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "a%c", 'b'));
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_ERR, "cd"));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_ERR, "\n"));
    auto got = drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(line("[INFO]", "abcd"), got[0]);

    // The next piece starts a line of its own, with its own flags.
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_ERR, "ef\n"));
    got = drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(line("[ERR]", "ef"), got[0]);
}

TEST_F(LogSink, PendingPartialLineIsFlushedByTheNextOtherCall) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    struct Case {
        const char *what;
        uint32_t flags;
        int result;
        bool own_record;
    };
    const Case cases[] = {
        {"a call without a component", KEZ_DBG_BIT_ERR, 0, false},
        {"a call of another component", KEZ_DBG_COMP_KEZS | KEZ_DBG_BIT_ERR, 0, false},
        {"a level the process lacks", kD | KEZ_DBG_BIT_ALL, 0, false},
        {"a passing whole line", kD | KEZ_DBG_BIT_ERR, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "pending: %s", c.what));
        EXPECT_EQ(c.result, kez_platform_debug(c.flags, "other\n"));
        auto got = drain();
        ASSERT_EQ(c.own_record ? 2u : 1u, got.size());
        EXPECT_EQ(line("[INFO]", std::string("pending: ") + c.what), got[0]);
        if (c.own_record) {
            auto stamped = split_stamp(got[1]);
            ASSERT_TRUE(stamped) << got[1];
            EXPECT_EQ(line("[ERR]", "other"), stamped->rest);
        }
    }
}

TEST_F(LogSink, FullPartialLineIsPostedWithATruncationRecord) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    struct Case {
        std::vector<std::string> pieces;
        bool truncated;
    };
    const Case cases[] = {
        {{std::string(1022, 'a'), "\n"}, false},
        {{std::string(1022, 'a'), "xy"}, true},  // 1,023 characters: full; the y is lost
        {{std::string(1023, 'a')}, true},
        {{std::string(1100, 'a')}, true},
        {{std::string(500, 'a'), std::string(500, 'b'), std::string(100, 'c')}, true},
        {{std::string(1000, 'a'), std::string(22, 'b'), "\n"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.pieces.size() << " pieces, first of " << c.pieces[0].size());
        std::string joined;
        for (auto &p : c.pieces) {
            EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "%s", p.c_str()));
            joined += p;
        }
        if (joined.back() == '\n') joined.pop_back();
        auto got = drain();
        ASSERT_EQ(c.truncated ? 2u : 1u, got.size());
        EXPECT_EQ(line("[INFO]", joined).substr(0, 319), got[0]);
        if (c.truncated) {
            EXPECT_EQ(line("[INFO]", "<Possible debug output truncation>"), got[1]);
            EXPECT_EQ(got[1], std::string(last_message));
        }
        // Nothing is left pending: the next piece starts a new line.
        EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_ERR, "z\n"));
        got = drain();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(line("[ERR]", "z"), got[0]);
    }
}

TEST_F(LogSink, RepeatsAreCountedAndReportedBeforeTheNextRecord) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    auto notice = [](int count) {
        return ".....\n\n****** Above message is repeated " + std::to_string(count) +
               " times ******\n\n";
    };
    struct Case {
        const char *what;
        std::string before;  // a different record just before, or nothing
        std::string text;
        int copies;
    };
    const Case cases[] = {
        {"short record", "", "same", 3},
        {"short record after a long one", std::string(200, 'L'), "same", 2},
        {"long record", "", std::string(80, 'r'), 3},
        {"long record after a longer one", std::string(250, 'L'), std::string(100, 'r'), 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expected;
        if (!c.before.empty()) {
            kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "%s\n", c.before.c_str());
            expected.push_back(line("[INFO]", c.before));
        }
        // Partial lines carry no timestamp, so equal texts give equal records.
        for (int i = 0; i < c.copies; ++i)
            EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "%s\n", c.text.c_str()));
        const std::string record = line("[INFO]", c.text);
        expected.push_back(record);
        EXPECT_EQ(c.copies - 1, repeat_count);

        EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "different\n"));
        expected.push_back(record);
        expected.push_back(record.substr(0, 60) + notice(c.copies - 1));
        expected.push_back(line("[INFO]", "different"));
        EXPECT_EQ(expected, drain());
        EXPECT_EQ(0, repeat_count);
        EXPECT_EQ(line("[INFO]", "different"), std::string(last_message));
        // The next case starts from a record of its own.
        kez_platform_debug(kD | kCont | KEZ_DBG_BIT_ERR, "reset\n");
        drain();
    }
}

TEST_F(LogSink, FailedPostClosesTheQueueAndTheNextCallReopensIt) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue(2);
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "r1\n"));
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "r2\n"));
    EXPECT_EQ(2u, opens.size());  // the creator's open that found it, then the open
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "r3\n"));  // the queue is full
    EXPECT_EQ(-1, cli_mq);
    // The lost record still counts as the last one.
    auto stored = split_stamp(last_message);
    ASSERT_TRUE(stored) << last_message;
    EXPECT_EQ(line("[INFO]", "r3"), stored->rest);

    EXPECT_EQ((std::vector<std::string>{line("[INFO]", "r1"), line("[INFO]", "r2")}),
              unstamped(drain()));
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "r4\n"));
    EXPECT_EQ(4u, opens.size());
    EXPECT_NE(-1, cli_mq);
    // The lost record is counted, and said before the next one.
    EXPECT_EQ((std::vector<std::string>{loss_notice(1), line("[INFO]", "r4")}), unstamped(drain()));
}

// Every record the queue refuses is counted; the next post is preceded by
// the sink's notice of how many this process lost, and the count starts
// again from there.
TEST_F(LogSink, LostRecordsAreCountedAndSaidBeforeTheNextPost) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue(3);
    for (int i = 0; i < 3 + 7; ++i)
        EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "fill %d\n", i));
    EXPECT_EQ(3u, drain().size());
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "after\n"));
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "and on\n"));
    EXPECT_EQ((std::vector<std::string>{loss_notice(7), line("[INFO]", "after"),
                                        line("[INFO]", "and on")}),
              unstamped(drain()));

    // Room for the notice alone: the record behind it is lost in turn, and
    // said with the next post.
    mqd_t other = ::mq_open(kQueue, O_WRONLY | O_NONBLOCK);
    ASSERT_NE(other, -1) << std::strerror(errno);
    auto other_posts = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(0, ::mq_send(other, "another sender", 14, 0));
    };
    other_posts(3);
    kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "lost\n");
    EXPECT_EQ(3u, drain().size());
    other_posts(2);
    ::mq_close(other);
    kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "lost behind the notice\n");
    EXPECT_EQ((std::vector<std::string>{"unstamped: another sender", "unstamped: another sender",
                                        loss_notice(1)}),
              unstamped(drain()));
    kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "posted\n");
    EXPECT_EQ((std::vector<std::string>{loss_notice(1), line("[INFO]", "posted")}),
              unstamped(drain()));
}

TEST_F(LogSink, PostsAfterAFailedOneInTheSameCallAreSkipped) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue(1);
    const std::string same = line("[INFO]", "same");
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "same\n"));  // fills the queue
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "same\n"));
    EXPECT_EQ(1, repeat_count);
    // The re-post of the repeated record fails: the notice and the new record
    // are not posted, and the repeat state moves on as if they had been.
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "new\n"));
    EXPECT_EQ(-1, cli_mq);
    EXPECT_EQ(0, repeat_count);
    EXPECT_EQ(line("[INFO]", "new"), std::string(last_message));
    EXPECT_EQ(std::vector<std::string>{same}, drain());

    // The three messages not posted (the repeated record, its notice, the
    // new record) are counted as lost, and said in the queue's one slot.
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "after\n"));
    EXPECT_EQ(std::vector<std::string>{loss_notice(3)}, unstamped(drain()));
}

// Lock-wait hook calls seen, from any thread.
std::atomic<int> lock_sets{0};
std::atomic<int> lock_unsets{0};
std::atomic<void *> lock_mutex{nullptr};
std::atomic<int> lock_line{0};
std::string lock_function;  // written before lock_sets is raised
void on_set(void *mutex, const char *function, int line) {
    lock_mutex = mutex;
    lock_function = function;
    lock_line = line;
    ++lock_sets;
}
void on_unset() { ++lock_unsets; }

class LogSinkLock : public LogSink {
protected:
    void SetUp() override {
        LogSink::SetUp();
        lock_sets = 0;
        lock_unsets = 0;
        kez::seam::on_lock_wait(&on_set, &on_unset);
    }
    void TearDown() override {
        kez::seam::on_lock_wait(nullptr, nullptr);
        LogSink::TearDown();
    }
};

TEST_F(LogSinkLock, HooksAreCalledOnlyAroundAWaitingLock) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "uncontended\n"));
    EXPECT_EQ(0, kez_platform_debug(kD | KEZ_DBG_BIT_ALL, "filtered\n"));
    EXPECT_EQ(0, lock_sets.load());
    EXPECT_EQ(0, lock_unsets.load());
    drain();

    ASSERT_EQ(0, pthread_mutex_lock(&mutex1));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "waited\n"); });
    while (lock_sets.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(&mutex1, lock_mutex.load());
    EXPECT_EQ("kez_platform_debug", lock_function);
    EXPECT_GT(lock_line.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, lock_unsets.load());  // still waiting: this thread holds the lock
    EXPECT_EQ(-1, result.load());
    ASSERT_EQ(0, pthread_mutex_unlock(&mutex1));
    waiter.join();

    EXPECT_EQ(1, result.load());
    EXPECT_EQ(1, lock_sets.load());
    EXPECT_EQ(1, lock_unsets.load());
    auto got = drain();
    ASSERT_EQ(1u, got.size());
    auto stamped = split_stamp(got[0]);
    ASSERT_TRUE(stamped) << got[0];
    EXPECT_EQ(line("[INFO]", "waited"), stamped->rest);
}

TEST_F(LogSinkLock, CallFromTheThreadHoldingTheLockReturnsAtOnce) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    ASSERT_EQ(0, pthread_mutex_lock(&mutex1));
    EXPECT_EQ(0, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "from inside\n"));
    EXPECT_EQ(1, lock_sets.load());  // the try failed, the waiting lock refused
    EXPECT_EQ(1, lock_unsets.load());
    EXPECT_EQ(-1, cli_mq);  // nothing else was done
    EXPECT_TRUE(opens.empty());
    // The sink left the lock alone: it is still this thread's.
    EXPECT_EQ(0, pthread_mutex_unlock(&mutex1));
    EXPECT_TRUE(drain().empty());
}

TEST_F(LogSink, NoMemoryIsReportedOnStderrAndLosesOnlyTheText) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    const std::string no_memory = "KEZ SVCS: Failed to allocate memory for debug output\n";
    kez::test::HeapSeam heap;
    {
        SCOPED_TRACE("whole line, after a pending partial line");
        EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "pending"));
        heap.fail(1);
        StdoutCapture out;
        StderrCapture err;
        EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "lost\n"));
        EXPECT_EQ(no_memory, err.take());
        EXPECT_EQ("", out.take());
        // The partial line was posted before the text's block was asked for.
        EXPECT_EQ(std::vector<std::string>{line("[INFO]", "pending")}, drain());
    }
    {
        SCOPED_TRACE("first piece of a partial line, in the same run of failures");
        heap.fail(1);
        StderrCapture err;
        EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "lost"));
        EXPECT_EQ("", err.take()) << "reported once per run of failures";
        EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_ERR, "fresh\n"));
        // Both texts that found no memory are counted as lost.
        EXPECT_EQ(
            (std::vector<std::string>{loss_notice(2), "unstamped: " + line("[ERR]", "fresh")}),
            unstamped(drain()));
    }
    {
        SCOPED_TRACE("a failure after a block was had again");
        heap.fail(1);
        StderrCapture err;
        EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "lost\n"));
        EXPECT_EQ(no_memory, err.take());
    }
    {
        SCOPED_TRACE("a filtered call allocates nothing");
        heap.fail(1, true);
        StderrCapture err;
        EXPECT_EQ(0, kez_platform_debug(kD | KEZ_DBG_BIT_ALL, "filtered\n"));
        EXPECT_EQ("", err.take());
        heap.fail(0);
    }
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "works again\n"));
    EXPECT_EQ((std::vector<std::string>{loss_notice(1), line("[INFO]", "works again")}),
              unstamped(drain()));
}

TEST_F(LogSink, NullFormatIsIgnored) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "pending"));
    // A null format on purpose, through a pointer that carries no format
    // check for the compiler to apply.
    int (*const debug)(uint32_t, const char *, ...) = kez_platform_debug;
    const char *volatile none = nullptr;
    EXPECT_EQ(0, debug(kD | KEZ_DBG_BIT_INFO, none));
    EXPECT_EQ(0, debug(kD | kCont | KEZ_DBG_BIT_INFO, none));
    EXPECT_TRUE(drain().empty());
    // The pending line is untouched and ends as usual.
    EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "\n"));
    EXPECT_EQ(std::vector<std::string>{line("[INFO]", "pending")}, drain());
}

// A child made by the clone system call itself, as fork() makes it, with
// none of the C library's fork handlers. s390x takes the stack before the
// flags.
pid_t raw_clone() {
#if defined(__s390__)
    return static_cast<pid_t>(::syscall(SYS_clone, 0, SIGCHLD, 0, 0, 0));
#else
    return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

// A child records its own process id, whichever way it was made: also by
// the routes that skip the fork handlers.
TEST_F(LogSink, ChildAfterForkRecordsItsOwnProcessId) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    const struct {
        const char *name;
        pid_t (*make)();
    } routes[] = {
        {"fork", [] { return ::fork(); }},
        {"_Fork", [] { return ::_Fork(); }},
        {"clone", [] { return raw_clone(); }},
    };
    for (const auto &route : routes) {
        SCOPED_TRACE(route.name);
        EXPECT_EQ(1, kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "parent %s\n", route.name));
        const pid_t child = route.make();
        ASSERT_NE(-1, child);
        if (child == 0) {
            kez_platform_debug(kD | kCont | KEZ_DBG_BIT_INFO, "child\n");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        auto got = drain();
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(line("[INFO]", std::string("parent ") + route.name), got[0]);
        EXPECT_EQ(std::string("[INFO] ") + program_invocation_short_name + ": [" +
                      std::to_string(child) + "] child\n",
                  got[1]);
    }
}

// A child forked while other threads are inside the sink starts with the
// lock free: its first record goes out instead of hanging.
TEST_F(LogSink, ChildForkedWhileOtherThreadsLogDoesNotHang) {
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue();
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            for (long i = 0; !stop; ++i) kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "busy %ld\n", i);
        });
    std::vector<pid_t> children;
    for (int i = 0; i < 20; ++i) {
        const pid_t child = ::fork();
        ASSERT_NE(-1, child);
        if (child == 0)
            ::_exit(kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "child %d\n", i) == 1 ? 0 : 1);
        children.push_back(child);
    }
    stop = true;
    for (auto &t : loggers) t.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (pid_t child : children) {
        int status = -1;
        while (::waitpid(child, &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (status == -1) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "child " << child << " hung in its first record";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}

// A queue that the sink itself creates gets its mode, 0622, whatever the
// umask: the processes of every user can post to it, and only its owner
// reads the records. (The host's limits refuse the full size here: the
// test lowers it at the open.)
TEST_F(LogSink, QueueItCreatesTakesEveryUsersPostsAndOnlyItsOwnerReadsIt) {
    kez::seam::on_mq_open(
        [](const char *, int, mode_t, struct mq_attr *attr) { attr->mq_maxmsg = 4; });
    ::mq_unlink(kQueue);
    const mode_t saved = ::umask(022);
    set_process_flags(KEZD_DBG_INFO_ALL);
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "first\n"));
    ::umask(saved);
    struct stat st {};
    const int fd = ::open("/dev/mqueue/kezdbgQ", O_RDONLY);
    if (fd < 0) {
        // No mqueue file system to look through: the descriptor tells.
        ASSERT_EQ(0, ::fstat(cli_mq, &st));
    } else {
        ASSERT_EQ(0, ::fstat(fd, &st));
        ::close(fd);
    }
    EXPECT_EQ(0622u, st.st_mode & 07777);
    ::mq_unlink(kQueue);
}

// A queue that goes between the sink's exclusive create, which finds it, and
// its plain open is created again exclusively, with its mode: never under
// the umask.
TEST_F(LogSink, QueueThatGoesBetweenTheOpensIsCreatedWithItsMode) {
    make_queue();
    kez::seam::on_mq_open([](const char *name, int oflag, mode_t mode, struct mq_attr *attr) {
        record_open(name, oflag, mode, attr);
        attr->mq_maxmsg = 4;
        if (opens.size() == 2) ::mq_unlink(kQueue);  // just before the plain open
    });
    const mode_t saved = ::umask(077);
    set_process_flags(KEZD_DBG_INFO_ALL);
    EXPECT_EQ(1, kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "first\n"));
    ::umask(saved);
    ASSERT_EQ(3u, opens.size());
    EXPECT_EQ(O_WRONLY | O_NONBLOCK, opens[1].oflag);
    EXPECT_EQ(O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, opens[2].oflag);
    struct stat st {};
    ASSERT_NE(-1, cli_mq);
    ASSERT_EQ(0, ::fstat(cli_mq, &st));
    EXPECT_EQ(0622u, st.st_mode & 07777);
    ::mq_unlink(kQueue);
}

TEST_F(LogSink, ConcurrentRecordsArriveWholeAndInEachThreadsOrder) {
    set_mqueue_limit("msg_max", 32);
    set_process_flags(KEZD_DBG_INFO_ALL);
    make_queue(32);
    constexpr int kThreads = 16;
    constexpr int kRecords = 300;

    std::atomic<int> running{kThreads};
    std::vector<std::string> received;
    std::thread collector([&] {
        char buf[320];
        for (;;) {
            bool done = running.load() == 0;
            // The reader is non-blocking: poll it, with short pauses when empty.
            ssize_t n = ::mq_receive(reader_, buf, sizeof buf, nullptr);
            if (n >= 0) {
                received.emplace_back(buf, static_cast<size_t>(n));
                continue;
            }
            if (done) break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int r = 0; r < kRecords; ++r)
                kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "thread %02d record %04d %s\n", t, r,
                                   std::string(static_cast<size_t>(t * 10), 'a' + t).c_str());
            --running;
        });
    for (auto &w : writers) w.join();
    collector.join();
    // One more record says what was lost since the last post, if anything.
    kez_platform_debug(kD | KEZ_DBG_BIT_INFO, "final\n");
    for (const std::string &r : drain()) received.push_back(r);
    ASSERT_EQ(line("[INFO]", "final"), unstamped({received.back()})[0]);
    received.pop_back();

    ASSERT_FALSE(received.empty());
    static const std::regex text(R"(thread (\d\d) record (\d\d\d\d) ([a-z]*))");
    static const std::regex notice(
        R"(\[WARN\] .*: \[\d+\] \*{6} Records lost since the last one posted: (\d+) \*{6}\n)");
    std::map<int, int> last;
    long posted = 0, lost = 0;
    for (const auto &record : received) {
        auto stamped = split_stamp(record);
        ASSERT_TRUE(stamped) << record;
        std::smatch m;
        if (std::regex_match(stamped->rest, m, notice)) {
            lost += std::stol(m[1].str());
            continue;
        }
        ++posted;
        const std::string head = line("[INFO]", "");
        ASSERT_EQ(head.substr(0, head.size() - 1), stamped->rest.substr(0, head.size() - 1))
            << record;
        std::string body = stamped->rest.substr(head.size() - 1);
        ASSERT_FALSE(body.empty());
        ASSERT_EQ('\n', body.back()) << record;
        body.pop_back();
        ASSERT_TRUE(std::regex_match(body, m, text)) << record;
        int t = std::stoi(m[1].str());
        int r = std::stoi(m[2].str());
        EXPECT_EQ(std::string(static_cast<size_t>(t * 10), static_cast<char>('a' + t)), m[3].str())
            << record;
        auto it = last.find(t);
        if (it != last.end()) {
            EXPECT_GT(r, it->second) << "thread " << t << " out of order";
        }
        last[t] = r;
    }
    // Every record was either received or counted as lost by the sink.
    EXPECT_EQ(kThreads * kRecords, posted + lost) << posted << " received, " << lost << " lost";
}

// The suite's own queue helper: the byte budget that every queue of the user
// draws on may be spent for a moment by another run; the helper waits for it
// (within its bound) instead of failing the case. The budget is spent here by
// lowering this process's limit below one queue, and given back from another
// thread a moment later.
TEST(TestLogQueue, CreateWaitsOutASpentByteBudget) {
    REQUIRE_ISOLATION();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_MSGQUEUE, &saved), 0);
    rlimit spent = saved;
    spent.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_MSGQUEUE, &spent), 0);
    ::mq_unlink(kQueue);
    mq_attr attr{};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 320;
    const mqd_t refused = ::mq_open(kQueue, O_RDONLY | O_CREAT, 0600, &attr);
    const int why = errno;
    EXPECT_EQ(refused, static_cast<mqd_t>(-1));
    EXPECT_EQ(why, EMFILE) << "the lowered limit does not refuse the queue";
    std::thread give_back([&saved] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::setrlimit(RLIMIT_MSGQUEUE, &saved);
    });
    const mqd_t q = kez::test::make_log_queue(4);
    const int error = errno;
    give_back.join();
    EXPECT_NE(q, static_cast<mqd_t>(-1)) << std::strerror(error);
    kez::test::drop_log_queue(q);
}

}  // namespace
