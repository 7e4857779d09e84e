// `kez log`: the collector of the library's log records.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "queue.h"
#include "tool.h"

namespace kez::tool {

const char kLogUsage[] = R"(usage: kez log [--once] [--level LEVEL] [--program NAME] [--output FILE]

Reads the library's log records from the message queue "/kezdbgQ" and prints
each as it arrives, one per line, until Ctrl-C. Creates the queue when it does
not exist yet.

  --once            print the records that are queued, then exit
  --level LEVEL     only records of LEVEL and the more severe ones:
                    err, warn (err and warn), info (err to info),
                    all (err to all); hb for heartbeat records only
  --program NAME    only records of the program NAME
  --output FILE     append the records to FILE instead of printing them
)";

namespace {

volatile std::sig_atomic_t stop_requested = 0;
extern "C" void on_stop_signal(int) { stop_requested = 1; }

struct LogOptions {
    bool once = false;
    RecordFilter filter;
    std::string output;  // empty: standard output
};

LogOptions parse_log_options(const std::vector<std::string> &args) {
    LogOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        auto value = [&](const char *name) -> const std::string & {
            if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
            return args[++i];
        };
        if (a == "--once") {
            o.once = true;
        } else if (a == "--level") {
            o.filter.levels = parse_level(value("--level"));
        } else if (a.rfind("--level=", 0) == 0) {
            o.filter.levels = parse_level(a.substr(8));
        } else if (a == "--program") {
            o.filter.program = value("--program");
            if (o.filter.program.empty()) throw UsageError("--program needs a name");
        } else if (a.rfind("--program=", 0) == 0) {
            o.filter.program = a.substr(10);
            if (o.filter.program.empty()) throw UsageError("--program needs a name");
        } else if (a == "--output") {
            o.output = value("--output");
            if (o.output.empty()) throw UsageError("--output needs a file name");
        } else if (a.rfind("--output=", 0) == 0) {
            o.output = a.substr(9);
            if (o.output.empty()) throw UsageError("--output needs a file name");
        } else {
            throw UsageError("kez log: unknown argument '" + a + "'");
        }
    }
    return o;
}

}  // namespace

int run_log(const std::vector<std::string> &args) {
    LogOptions options = parse_log_options(args);

    int out = STDOUT_FILENO;
    if (!options.output.empty()) {
        out = ::open(options.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (out < 0)
            throw Failure("cannot open " + options.output + " for appending: " +
                          std::strerror(errno));
    }

    // SIGINT and SIGTERM are let through only while the collector waits, so
    // that a record is never cut in the middle of its line.
    sigset_t stop_set, wait_mask;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    LogQueue queue = LogQueue::open();
    if (!queue.note().empty()) std::cerr << "kez log: " << queue.note() << std::endl;
    if (!options.once && ::isatty(STDERR_FILENO))
        std::cerr << "kez log: reading \"" << kLogQueueName << "\"; Ctrl-C ends." << std::endl;

    for (;;) {
        while (auto message = queue.receive()) {
            Record record = parse_record(*message);
            if (!options.filter.matches(record)) continue;
            std::string line = render_record(record) + "\n";
            if (!write_all(out, line)) {
                if (errno == EPIPE) return 0;  // the reader went away
                throw Failure("cannot write " +
                              (options.output.empty() ? std::string("the output")
                                                      : options.output) +
                              ": " + std::strerror(errno));
            }
        }
        if (options.once || stop_requested) break;
        pollfd p{queue.fd(), POLLIN, 0};
        int n = ::ppoll(&p, 1, nullptr, &wait_mask);
        if (n < 0 && errno != EINTR)
            throw Failure(std::string("cannot wait on the log queue: ") + std::strerror(errno));
        if (stop_requested) break;
    }
    if (out != STDOUT_FILENO) ::close(out);
    return 0;
}

}  // namespace kez::tool
