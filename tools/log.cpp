// `kez log`: the collector of the library's log records on this host.
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/uio.h>
// Forwarded records carry their sender's fields, not the collector's source line.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>

#include "options.h"
#include "queue.h"
#include "tool.h"

namespace kez::tool {

const char kLogUsage[] = R"(usage: kez log [--once] [-o short|json|cat] [--time sent|received|utc]
           [--level LEVEL]... [--program NAME]... [--pid N]...
           [--grep PATTERN]... [--output FILE] [--journal]

Collects the log records of every process of the library on this host
from the message queue "/kezdbgQ" and prints each as it arrives, until
Ctrl-C. Creates the queue when it does not exist yet. Run one collector
a host: a record goes to one reader only, so a second one warns.

  --once            print the records queued at the start, then exit
  -o, --format FORMAT
                    short: one line a record (the default); json: one
                    JSON object a line with every field; cat: the text
  --time WHICH      the time shown: sent, the sender's own stamp in its
                    local time (the default); received, when kez log
                    read it, in RFC 3339 with this host's offset; utc,
                    the same in UTC
  --level LEVEL     only records of LEVEL and the more severe ones:
                    err, warn (err and warn), info (err to info),
                    all (err to all); hb for heartbeat records only,
                    lib for the library-level records only. In any
                    case; the syslog names and numbers that journalctl
                    takes mean the nearest: emerg, alert, crit, error
                    and 0 to 3 err; warning and 4 warn; notice, 5 and
                    6 info; debug and 7 all
  --program NAME    only records of the program NAME
  --pid N           only records of the process N
  --grep PATTERN    only records whose text matches the extended
                    regular expression PATTERN
                    (a filter given more than once passes the records
                    that match one of its values)
  --output FILE     append the records to FILE instead of printing them
  --journal         send each record to the system journal instead of
                    printing it, with its priority, program and process
)";

namespace {

// A --level word as the tool names levels: its own words in any case, and
// the syslog names and numbers of journalctl's --priority for the nearest.
std::string level_word(std::string word) {
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<const char *, const char *> kSyslog[] = {
        {"emerg", "err"},   {"alert", "err"}, {"crit", "err"}, {"error", "err"},    {"0", "err"},
        {"1", "err"},       {"2", "err"},     {"3", "err"},    {"warning", "warn"}, {"4", "warn"},
        {"notice", "info"}, {"5", "info"},    {"6", "info"},   {"debug", "all"},    {"7", "all"}};
    for (const auto &[name, ours] : kSyslog)
        if (word == name) return ours;
    return word;
}

// Where libsystemd sends journal entries. It drops them without an error
// when no journal listens there, so the collector looks for it first.
constexpr const char kJournalSocket[] = "/run/systemd/journal/socket";

volatile std::sig_atomic_t stop_requested = 0;
extern "C" void on_stop_signal(int) { stop_requested = 1; }

enum class Format { short_lines, json, cat };
enum class Time { sent, received, utc };

// One --grep pattern, compiled.
class Pattern {
public:
    explicit Pattern(const std::string &text) {
        int err = ::regcomp(&re_, text.c_str(), REG_EXTENDED | REG_NOSUB);
        if (err != 0) {
            char why[256];
            ::regerror(err, &re_, why, sizeof why);
            throw UsageError("kez log: --grep '" + text + "': " + why);
        }
    }
    ~Pattern() { ::regfree(&re_); }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    // Matches the whole of |text|, NUL bytes included.
    bool matches(const std::string &text) const {
        regmatch_t span{0, static_cast<regoff_t>(text.size())};
        return ::regexec(&re_, text.c_str(), 1, &span, REG_STARTEND) == 0;
    }

private:
    regex_t re_{};
};

// Which records a collector shows: those that match one value of each
// filter given.
struct RecordFilter {
    unsigned levels = 0;  // 0: every level
    std::vector<std::string> programs;
    std::vector<long> pids;
    std::vector<std::unique_ptr<Pattern>> patterns;

    bool matches(const Record &r) const {
        auto has = [](const auto &values, const auto &v) {
            return values.empty() || std::find(values.begin(), values.end(), v) != values.end();
        };
        if (levels != 0 && (levels & level_bit(r)) == 0) return false;
        if (!has(programs, r.program) || !has(pids, r.pid)) return false;
        return patterns.empty() || std::any_of(patterns.begin(), patterns.end(),
                                               [&](const auto &p) { return p->matches(r.text); });
    }
};

struct LogOptions {
    bool once = false;
    bool journal = false;
    Format format = Format::short_lines;
    Time time = Time::sent;
    RecordFilter filter;
    std::string output;  // empty: standard output
};

LogOptions parse_log_options(const std::vector<std::string> &args) {
    LogOptions o;
    Options p("kez log", args);
    while (p.next()) {
        std::string v;
        if (p.flag("--once")) {
            o.once = true;
        } else if (p.flag("--journal")) {
            o.journal = true;
        } else if (p.value("-o", v) || p.value("--format", v)) {
            o.format = p.choice<Format>(
                "-o", v,
                {{"short", Format::short_lines}, {"json", Format::json}, {"cat", Format::cat}});
        } else if (p.value("--time", v)) {
            o.time = p.choice<Time>(
                "--time", v,
                {{"sent", Time::sent}, {"received", Time::received}, {"utc", Time::utc}});
        } else if (p.value("--level", v)) {
            // A level lets the more severe ones through too; hb and lib stand alone.
            constexpr unsigned kErr = kLevelErr, kWarn = kErr | kLevelWarn,
                               kInfo = kWarn | kLevelInfo;
            o.filter.levels |= p.choice<unsigned>("--level", level_word(v),
                                                  {{"err", kErr},
                                                   {"warn", kWarn},
                                                   {"info", kInfo},
                                                   {"all", kInfo | kLevelAll},
                                                   {"hb", kLevelHb},
                                                   {"lib", kLevelLib}});
        } else if (p.value("--program", v)) {
            o.filter.programs.push_back(v);
        } else if (p.value("--pid", v)) {
            o.filter.pids.push_back(p.number("--pid", v, 1, 2147483647L));
        } else if (p.value("--grep", v)) {
            o.filter.patterns.push_back(std::make_unique<Pattern>(v));
        } else if (p.value("--output", v)) {
            o.output = v;
        } else {
            p.unknown();
        }
    }
    return o;
}

void say(const std::string &text) { std::cerr << "kez log: " << text << std::endl; }

// The record's priority in the journal: syslog's err, warning, info and debug.
int journal_priority(const Record &r) {
    switch (level_bit(r)) {
    case kLevelErr: return 3;
    case kLevelWarn: return 4;
    case kLevelInfo: return 6;
    case kLevelNone: return 5;  // not the library's: worth a look
    default: return 7;          // ALL, HB and the library levels
    }
}

// Sends |r| to the system journal through libsystemd; 0 or a negative errno.
int send_to_journal(const Record &r) {
    std::vector<std::string> fields = {"MESSAGE=" + render_text(r),
                                       "PRIORITY=" + std::to_string(journal_priority(r))};
    if (!r.program.empty()) fields.push_back("SYSLOG_IDENTIFIER=" + r.program);
    if (r.pid > 0) fields.push_back("SYSLOG_PID=" + std::to_string(r.pid));
    if (!r.level.empty()) fields.push_back("KEZ_LEVEL=" + r.level);
    if (r.repeated != 0) fields.push_back("KEZ_REPEATED=" + std::to_string(r.repeated));
    if (!r.timestamp.empty()) fields.push_back("KEZ_SENT=" + sender_time(r));
    if (r.partial) fields.push_back("KEZ_PARTIAL=1");
    if (!r.malformed.empty()) fields.push_back("KEZ_MALFORMED=" + r.malformed);
    std::vector<iovec> iov;
    for (std::string &f : fields) iov.push_back({f.data(), f.size()});
    return ::sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

// Writes |line| whole, unless a stop is asked for while the output does not
// take it: a reader that stalls must not keep the collector from ending.
bool write_line(int fd, std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR && !stop_requested) continue;
        if (n <= 0) return false;
        line.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string format_record(const LogOptions &o, const Record &r, const timeval &received) {
    switch (o.format) {
    case Format::json: return render_json(r, rfc3339(received, o.time == Time::utc));
    case Format::cat: return render_text(r);
    case Format::short_lines: break;
    }
    std::string time =
        o.time == Time::sent ? sender_time(r) : rfc3339(received, o.time == Time::utc);
    return render_short(r, time);
}

void warn_of_other_collector(const CollectorLock &lock) {
    if (lock.held() || lock.holder() < 0) return;
    std::string who = lock.holder() > 0 ? "(pid " + std::to_string(lock.holder()) + ") " : "";
    std::string stop = lock.holder() > 0
                           ? "kill " + std::to_string(lock.holder())
                           : std::string("the process that holds ") + kCollectorLockPath;
    say("another collector " + who + "is reading \"" + kLogQueueName +
        "\": each record goes to one of the two only, so both miss records. Stop it (" + stop +
        ") and keep one collector on this host.");
}

}  // namespace

int run_log(const std::vector<std::string> &args) {
    LogOptions options = parse_log_options(args);

    int out = options.journal ? -1 : STDOUT_FILENO;
    if (!options.output.empty()) {
        out = ::open(options.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (out < 0)
            throw Failure("cannot open " + options.output +
                          " for appending: " + std::strerror(errno));
    }

    // SIGINT and SIGTERM end the collector after the record in hand. They
    // stay blocked only from the test for a stop to the wait for the queue,
    // which lets them in again, so that neither can slip in between.
    sigset_t stop_set, run_mask;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &stop_set, nullptr);
    ::sigprocmask(SIG_SETMASK, nullptr, &run_mask);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;  // no SA_RESTART: a blocked write gives up
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    CollectorLock lock = CollectorLock::take();
    warn_of_other_collector(lock);
    LogQueue queue = LogQueue::open();
    if (!queue.note().empty()) say(queue.note());
    for (const std::string &fault : queue.faults()) say(fault);
    if (options.journal && ::access(kJournalSocket, F_OK) != 0)
        say(std::string("no system journal runs here (") + kJournalSocket +
            " is absent): the records sent to it are lost.");
    if (!options.once && !options.journal && ::isatty(STDERR_FILENO))
        say(std::string("reading \"") + kLogQueueName + "\"; Ctrl-C ends.");
    // Started by a service manager (the collector's unit is Type=notify), it
    // is ready once the queue stands, so that the stack's processes started
    // after it find the queue. Elsewhere this does nothing.
    ::sd_notify(0, "READY=1");

    // --once reads what was queued at its start, not what keeps arriving.
    long left = options.once ? queue.queued() : -1;
    bool full_said = false;
    bool reader_gone = false;
    int journal_error = 0;
    for (;;) {
        if (!full_said && queue.max_messages() > 0 && queue.queued() >= queue.max_messages()) {
            full_said = true;
            say(std::string("the log queue \"") + kLogQueueName + "\" was full (" +
                std::to_string(queue.max_messages()) +
                " messages): the library's processes lost the records they posted meanwhile.");
        }
        while (!stop_requested && left != 0) {
            std::optional<std::string> message = queue.receive();
            if (!message) break;
            if (left > 0) --left;
            timeval received{};
            ::gettimeofday(&received, nullptr);
            Record record = parse_record(*message);
            if (!options.filter.matches(record)) continue;
            if (options.journal) {
                int err = send_to_journal(record);
                if (err != 0 && err != journal_error)
                    say(std::string("cannot send to the system journal: ") + std::strerror(-err) +
                        "; records are lost until it takes them again.");
                else if (err == 0 && journal_error != 0)
                    say("the system journal takes records again.");
                journal_error = err;
            }
            if (out < 0) continue;
            if (!write_line(out, format_record(options, record, received) + "\n")) {
                reader_gone = errno == EPIPE;
                if (reader_gone || stop_requested) break;
                throw Failure(
                    "cannot write " +
                    (options.output.empty() ? std::string("the output") : options.output) + ": " +
                    std::strerror(errno));
            }
        }
        if (options.once || stop_requested || reader_gone) break;
        ::sigprocmask(SIG_BLOCK, &stop_set, nullptr);
        if (!stop_requested) {
            pollfd p{queue.fd(), POLLIN, 0};
            int n = ::ppoll(&p, 1, nullptr, &run_mask);
            if (n < 0 && errno != EINTR)
                throw Failure(std::string("cannot wait on the log queue: ") + std::strerror(errno));
        }
        ::sigprocmask(SIG_SETMASK, &run_mask, nullptr);
        if (stop_requested) break;
    }
    if (out >= 0 && out != STDOUT_FILENO) ::close(out);
    return 0;
}

}  // namespace kez::tool
