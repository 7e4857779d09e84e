// `kez log`: the collector of the library's log records.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "options.h"
#include "queue.h"
#include "tool.h"

namespace kez::tool {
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
    Options p("kez log", args);
    while (p.next()) {
        std::string v;
        if (p.flag("--once")) o.once = true;
        else if (p.value("--level", v)) o.filter.levels = parse_level(v);
        else if (p.value("--program", v)) o.filter.program = v;
        else if (p.value("--output", v)) o.output = v;
        else p.unknown();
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
