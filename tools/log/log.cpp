// `kez log`: the collector of the library's log records on this host.
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "journal.h"
#include "options.h"
#include "queue.h"
#include "tool.h"

namespace kez::tool {

const char kLogUsage[] =
    R"(usage: kez log [--once [--force]] [-o short|json|cat] [--time sent|received|utc]
           [--level LEVEL]... [--program NAME]... [--pid N]...
           [--grep PATTERN]... [--output FILE] [--journal]

Collects the log records of every process of the library on this host
from the message queue "/kezdbgQ" and prints each as it arrives, until
Ctrl-C. Creates the queue when it does not exist yet (mode 0622: every
user posts, its owner reads). Run one collector a host: a record goes to
one reader only, so a second one warns. On exit and on SIGUSR1 it sums
up on standard error what it read and what the senders lost. Output is
written in batches, at the latest 5 ms after a record was read.

  --once            print the records queued at the start, then exit;
                    refused while another collector runs
  --force           --once beside another collector all the same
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
  --output FILE     append the records to FILE instead of printing them;
                    SIGHUP reopens it (after a rotation)
  --journal         send each record to the system journal instead of
                    printing it, with its priority, program and process;
                    a send waits at most 1000 ms, and while the journal
                    takes none, kez log holds at most 128 records read
                    and the others stay in the queue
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

// The signals the collector handles between records: SIGINT and SIGTERM
// end it, SIGHUP reopens the --output file, SIGUSR1 asks for the summary.
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reopen_requested = 0;
volatile std::sig_atomic_t summary_requested = 0;
extern "C" void on_signal(int sig) {
    if (sig == SIGHUP)
        reopen_requested = 1;
    else if (sig == SIGUSR1)
        summary_requested = 1;
    else
        stop_requested = 1;
}

// Printed output is written in batches: when the queue is momentarily
// empty, when this much is pending, and when the oldest pending line has
// waited this long.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr long kBatchNs = 5'000'000;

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
// filter given. A sender's notice of records it lost passes every --level.
struct RecordFilter {
    unsigned levels = 0;  // 0: every level
    std::vector<std::string> programs;
    std::vector<long> pids;
    std::vector<std::unique_ptr<Pattern>> patterns;

    bool matches(const Record &r) const {
        auto has = [](const auto &values, const auto &v) {
            return values.empty() || std::find(values.begin(), values.end(), v) != values.end();
        };
        if (levels != 0 && r.lost == 0 && (levels & level_bit(r)) == 0) return false;
        if (!has(programs, r.program) || !has(pids, r.pid)) return false;
        return patterns.empty() || std::any_of(patterns.begin(), patterns.end(),
                                               [&](const auto &p) { return p->matches(r.text); });
    }
};

struct LogOptions {
    bool once = false;
    bool force = false;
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
        } else if (p.flag("--force")) {
            o.force = true;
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

long monotonic_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000L + t.tv_nsec;
}

// Standard output as the collector's output: closed, or open for reading
// only, it would lose every record taken.
void check_standard_output() {
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return;
    throw Failure(std::string("standard output is ") +
                  (flags < 0 ? "closed" : "open for reading only") +
                  ": the records would be lost, so kez log leaves them in the queue. Give it an "
                  "output, --output FILE or --journal.");
}

// Where printed records go, standard output or the --output file, in
// batches: the lines gather in |pending| and are written in one call.
class Output {
public:
    explicit Output(std::string path) : path_(std::move(path)) {
        if (path_.empty())
            check_standard_output();
        else
            fd_ = open_file();
        pending_.reserve(kBatchBytes * 2);
    }
    ~Output() {
        if (fd_ != STDOUT_FILENO) ::close(fd_);
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    std::string &pending() { return pending_; }
    // After a line was added: writes the batch once it is large or old.
    // False when the output takes no more (see flush).
    bool added() {
        if (pending_.size() >= kBatchBytes) return flush();
        long now = monotonic_ns();
        if (since_ < 0) since_ = now;
        return now - since_ < kBatchNs || flush();
    }
    // Writes what is pending. False when the reader went away, or a stop
    // came while the output did not take it; throws Failure on an error.
    // Once a stop is asked for, it writes only what the output takes
    // without waiting.
    bool flush() {
        std::string_view rest = pending_;
        while (!rest.empty()) {
            pollfd p{fd_, POLLOUT, 0};
            if (stop_requested && ::poll(&p, 1, 0) != 1) return false;
            // PIPE_BUF bytes go into a pipe that polls writable without a wait.
            size_t size = stop_requested ? std::min<size_t>(rest.size(), PIPE_BUF) : rest.size();
            ssize_t n = ::write(fd_, rest.data(), size);
            if (n < 0 && errno == EINTR && !stop_requested) continue;
            if (n < 0 && (errno == EPIPE || errno == EINTR)) return false;
            if (n <= 0)
                throw Failure("cannot write " + (path_.empty() ? "standard output" : path_) + ": " +
                              std::strerror(n < 0 ? errno : EIO));
            rest.remove_prefix(static_cast<size_t>(n));
        }
        pending_.clear();
        since_ = -1;
        return true;
    }
    // Opens the --output file anew (after a rotation moved it away); keeps
    // the one it had when that fails.
    void reopen() {
        if (path_.empty() || !flush()) return;
        try {
            int fd = open_file();
            ::close(fd_);
            fd_ = fd;
        } catch (const Failure &e) {
            say(std::string(e.what()) + "; goes on writing to the file it had open.");
        }
    }

private:
    int open_file() const {
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            throw Failure("cannot open " + path_ + " for appending: " + std::strerror(errno));
        return fd;
    }

    std::string path_;
    int fd_ = STDOUT_FILENO;
    std::string pending_;
    long since_ = -1;  // when the oldest pending line was added
};

// |a| + |b|, held at the largest count instead of wrapping: a sender's
// notice claims whatever count it likes.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A count as the summary shows it: the largest one as "at least" it.
std::string count_text(uint64_t n) {
    return n == UINT64_MAX ? "at least " + std::to_string(n) : std::to_string(n);
}

// The senders the summary names by their losses, each sender as its record
// claims it ("program [pid]", which any local user may write as it likes):
// the kLossSenders senders with the most losses, the rest summed as others.
// A sender's name is cut to kLossSenderName bytes, so that the summary line
// stays under kSummaryMax bytes whatever the senders claim.
class LossTable {
public:
    static constexpr size_t kLossSenders = 32;
    static constexpr size_t kLossSenderName = 64;

    void add(const Record &r) {
        std::string who = printable(r.program);
        if (who.size() > kLossSenderName) {
            size_t cut = kLossSenderName;  // not inside a character
            while (cut > 0 && (static_cast<unsigned char>(who[cut]) & 0xC0) == 0x80) --cut;
            who.resize(cut);
            who += "...";
        }
        who += " [" + std::to_string(r.pid) + "]";
        auto it = by_.find(who);
        if (it != by_.end()) {
            it->second = saturating_add(it->second, r.lost);
            return;
        }
        if (by_.size() < kLossSenders) {
            by_.emplace(std::move(who), r.lost);
            return;
        }
        // Full: the sender with the fewest losses joins the others, unless
        // the new one has fewer still.
        auto least = std::min_element(by_.begin(), by_.end(), [](const auto &a, const auto &b) {
            return a.second < b.second;
        });
        if (least->second >= r.lost) {
            others_ = saturating_add(others_, r.lost);
            return;
        }
        others_ = saturating_add(others_, least->second);
        by_.erase(least);
        by_.emplace(std::move(who), r.lost);
    }

    // "b [2] 5, a [1] 3, others 9", the most first; empty when none lost any.
    std::string text() const {
        std::vector<std::pair<std::string, uint64_t>> most(by_.begin(), by_.end());
        std::stable_sort(most.begin(), most.end(),
                         [](const auto &a, const auto &b) { return a.second > b.second; });
        std::string s;
        for (const auto &[who, n] : most) s += (s.empty() ? "" : ", ") + who + " " + count_text(n);
        if (others_ != 0) s += ", others " + count_text(others_);
        return s;
    }

private:
    std::map<std::string, uint64_t> by_;
    uint64_t others_ = 0;
};

// The longest the summary line gets: its counts, and each sender named with
// its name cut, its pid and its count.
inline constexpr size_t kSummaryMax =
    512 + LossTable::kLossSenders * (LossTable::kLossSenderName + 64);

// What the collector read, for its summary.
struct Tally {
    uint64_t read = 0, malformed = 0, repeats = 0, lost = 0, full = 0;
    LossTable lost_by;

    void count(const Record &r) {
        ++read;
        if (!r.malformed.empty()) ++malformed;
        repeats = saturating_add(repeats, static_cast<uint64_t>(r.repeated));
        if (r.lost == 0) return;
        lost = saturating_add(lost, r.lost);
        lost_by.add(r);
    }

    std::string summary() const {
        std::string s = plural(read, "record", "records") + " read, " + std::to_string(malformed) +
                        " malformed, " + plural(repeats, "repeat", "repeats") + " folded, " +
                        count_text(lost) + " lost by their senders";
        const std::string by = lost_by.text();
        if (!by.empty()) s += " (" + by + ")";
        s += ", the queue found full " + plural(full, "time", "times") + ".";
        if (s.size() > kSummaryMax) s.resize(kSummaryMax);  // the table keeps it below
        return s;
    }
};

// Reads the queue and delivers each record that passes the filters.
class Collector {
public:
    Collector(const LogOptions &o, LogQueue &queue, Output *out, Journal *journal,
              const sigset_t &stop_set, const sigset_t &run_mask)
        : o_(o),
          queue_(queue),
          out_(out),
          journal_(journal),
          stop_set_(stop_set),
          run_mask_(run_mask),
          left_(o.once ? queue.queued() : -1) {}
    ~Collector() {
        if (journal_ != nullptr) journal_->finish(true);
    }
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;

    // Collects until a stop, the end of --once, or an output that takes no
    // more; the exit status.
    int run() {
        if (journal_ != nullptr) journal_->start(queue_, o_.once);
        for (;;) {
            check_full();
            bool more = drain() && (out_ == nullptr || out_->flush());
            if (!more || o_.once || stop_requested || !wait(queue_.fd())) break;
        }
        if (out_ != nullptr && !out_->flush())
            say("the output took no more: records read from the queue were not written.");
        const size_t undelivered = journal_ != nullptr ? journal_->finish(stop_requested != 0) : 0;
        if (undelivered != 0)
            say("stopped while the system journal took no records: " +
                plural(undelivered, "record", "records") + " read from the queue " +
                (undelivered == 1 ? "was" : "were") + " not delivered, " +
                std::to_string(std::max(queue_.queued(), 0L)) + " wait in the queue.");
        say(tally_.summary());
        return undelivered != 0 ? 1 : 0;
    }

private:
    // Says when the queue is full: its senders lose what they post meanwhile.
    void check_full() {
        if (queue_.max_messages() <= 0 || queue_.queued() < queue_.max_messages()) return;
        if (tally_.full++ == 0)
            say(std::string("the log queue \"") + kLogQueueName + "\" was full (" +
                std::to_string(queue_.max_messages()) +
                " messages): the library's processes lost the records they posted meanwhile.");
    }

    void handle_signals() {
        if (reopen_requested) {
            reopen_requested = 0;
            if (out_ != nullptr) out_->reopen();
        }
        if (summary_requested) {
            summary_requested = 0;
            say(tally_.summary());
        }
    }

    // Every record queued now; false to stop.
    bool drain() {
        std::string_view message;
        while (left_ != 0) {
            handle_signals();
            if (stop_requested) return false;
            if (!queue_.next(message)) return hand_over(true);
            if (left_ > 0) --left_;
            parse_record(message, record_);
            tally_.count(record_);
            if (o_.filter.matches(record_) && !deliver()) return false;
        }
        return hand_over(true);
    }

    // The record in hand to the output; false when it takes no more.
    bool deliver() {
        if (journal_ != nullptr) return to_journal();
        std::string &line = out_->pending();
        if (o_.format == Format::cat) {
            append_text(line, record_);
        } else if (o_.format == Format::json || o_.time != Time::sent) {
            timeval received{};
            ::gettimeofday(&received, nullptr);
            time_.clear();
            append_rfc3339(time_, received, o_.time == Time::utc);
            if (o_.format == Format::json)
                append_json(line, record_, time_);
            else
                append_short(line, record_, time_);
        } else {
            time_.clear();
            append_sender_time(time_, record_);
            append_short(line, record_, time_);
        }
        line += '\n';
        return out_->added();
    }

    // The record in hand to the journal's sending thread; false when it
    // gave up, or a stop came while it had no room for more.
    bool to_journal() {
        if (journal_->gave_up()) return false;
        journal_->add(record_);
        return hand_over(false);
    }

    // Hands the records gathered for the journal to its sending thread (all
    // of them, or once a few have gathered), waiting while it holds as many
    // as it may: the rest stay in the queue. False as to_journal.
    bool hand_over(bool all) {
        if (journal_ == nullptr) return true;
        while (!journal_->hand_over(all)) {
            if (journal_->gave_up() || !wait(journal_->space_fd())) return false;
            handle_signals();
        }
        return true;
    }

    // Waits for |fd| (the queue, or the journal's room) with the stop
    // signals let in only there, so that none slips in between the test and
    // the wait. False on a stop.
    bool wait(int fd) {
        ::sigprocmask(SIG_BLOCK, &stop_set_, nullptr);
        if (!stop_requested && !reopen_requested && !summary_requested) {
            pollfd p{fd, POLLIN, 0};
            int n = ::ppoll(&p, 1, nullptr, &run_mask_);
            if (n < 0 && errno != EINTR)
                throw Failure(std::string("cannot wait on the log queue: ") + std::strerror(errno));
        }
        ::sigprocmask(SIG_SETMASK, &run_mask_, nullptr);
        return !stop_requested;
    }

    const LogOptions &o_;
    LogQueue &queue_;
    Output *out_;
    Journal *journal_;
    const sigset_t &stop_set_;
    const sigset_t &run_mask_;
    long left_;  // --once: the records still to read of those queued at the start
    Record record_;
    std::string time_;
    Tally tally_;
};

// Another collector reads the queue: a record goes to one of the two only.
// --once, which would take that collector's records, refuses unless forced.
void check_other_collector(const CollectorLock &lock, const LogOptions &o) {
    if (!lock.problem().empty()) say(lock.problem());
    if (lock.held() || lock.holder() < 0) return;
    std::string who = lock.holder() > 0 ? "(pid " + std::to_string(lock.holder()) + ") " : "";
    std::string stop = lock.holder() > 0
                           ? "kill " + std::to_string(lock.holder())
                           : std::string("the process that holds ") + kCollectorLockPath;
    std::string text = "another collector " + who + "is reading \"" + kLogQueueName + "\"";
    if (o.once && !o.force)
        throw Failure(text + ": --once would take the records it is collecting. Stop it (" + stop +
                      ") first, or give --force.");
    say(text + ": each record goes to one of the two only, so both miss records. Stop it (" + stop +
        ") and keep one collector on this host.");
}

// The signals of a collector: the set blocked outside the wait for the
// queue, and the mask to run with.
void set_signals(const LogOptions &o, sigset_t &stop_set, sigset_t &run_mask) {
    sigemptyset(&stop_set);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&stop_set, sig);
    // A rotation's SIGHUP reopens the file; elsewhere it ends the collector.
    if (!o.output.empty()) sigaddset(&stop_set, SIGHUP);
    ::sigprocmask(SIG_UNBLOCK, &stop_set, nullptr);
    ::sigprocmask(SIG_SETMASK, nullptr, &run_mask);
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a blocked write gives up
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&stop_set, sig) == 1) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void say(const std::string &text) {
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    std::cerr << "kez log: " << text << std::endl;
}

int run_log(const std::vector<std::string> &args) {
    LogOptions options = parse_log_options(args);
    // Where the records go is checked first, before anything takes a
    // descriptor or a record: a collector that cannot deliver takes none.
    std::optional<Journal> journal;
    std::optional<Output> out;
    if (options.journal)
        journal.emplace();
    else
        out.emplace(options.output);

    sigset_t stop_set, run_mask;
    set_signals(options, stop_set, run_mask);
    CollectorLock lock = CollectorLock::take();
    check_other_collector(lock, options);
    LogQueue queue = LogQueue::open(!options.once);
    if (!queue.note().empty()) say(queue.note());
    for (const std::string &fault : queue.faults()) say(fault);
    if (!options.once && !options.journal && ::isatty(STDERR_FILENO))
        say(std::string("reading \"") + kLogQueueName + "\"; Ctrl-C ends.");
    // Started by a service manager (the collector's unit is Type=notify), it
    // is ready once the queue stands, so that the stack's processes started
    // after it find the queue. Elsewhere this does nothing.
    ::sd_notify(0, "READY=1");

    Collector collector(options, queue, out ? &*out : nullptr, journal ? &*journal : nullptr,
                        stop_set, run_mask);
    return collector.run();
}

}  // namespace kez::tool
