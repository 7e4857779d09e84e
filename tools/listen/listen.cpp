// `kez listen`: a listener of any IPC type, printing what it receives.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "elements.h"
#include "listener.h"
#include "options.h"
#include "tls_options.h"
#include "tool.h"

namespace kez::tool {

const char kListenUsage[] =
    R"(usage: kez listen TYPE [NAME] [--tcp PORT] [--sockid ID] [--reply HEX | --echo]
                  [--count N] [--wait MS] [--allow-uid UID]... [--allow-gid GID]...
                  [--tls-cert FILE --tls-key FILE --tls-ca FILE [--tls-peer NAME]...]

Listens where the connector of IPC type TYPE (its number or its name, below)
connects: the type's local socket under /var/run (NAME: the device of types
5 and 6, the listener's name of type 7), or TCP on the pair's address and
PORT (0: any free one). Serves many connections at once and prints each
message it receives with its peer (user, group and process of a local
peer; address and port of a TCP one), decoded as kez decode prints it,
until Ctrl-C. A refused frame, and why each connection ended, are said in
words.

Over a local socket only root and this process's user may connect (the
socket file is made 0600) unless --allow-uid or --allow-gid names others
(the file is then made 0666 and each peer is checked by its credentials).
Over TCP the same holds for a peer on the loopback, judged by the user that
owns its socket (the kernel's socket table names no group: --allow-gid
admits no TCP peer). A peer from beyond the host is refused, unless TLS is
on (--tls-cert, --tls-key, --tls-ca) and the CA signed its certificate
(one that carries a --tls-peer name, when any is given): TLS 1.3, the
handshake done within 10 s, before a frame is read; at most 128 handshakes
under way, 16 of one user or address, a connection beyond them refused.

  --tcp PORT        listen on TCP PORT instead of the local socket
  --sockid ID       the local socket's name ends in ID instead of "id"
                    (types 1 to 6; as set_sock_id sets it)
  --reply HEX       answer every message with these elements (hex text)
  --echo            answer every message with the message itself
  --count N         stop after N connections have ended
  --wait MS         stop when no connection or message comes for MS ms
  --allow-uid UID   admit the peers of user UID as well (local or loopback TCP)
  --allow-gid GID   admit the local peers whose group is GID as well
)" KEZ_TOOL_TLS_USAGE("admit only a client certificate that carries NAME") R"(
A peer that stops reading its replies is cut once 4 MiB are queued for it
or nothing moves for 10 s; the others are served meanwhile.

The listing never holds the connections up: it is written by a thread of
its own from a queue of at most 1 MiB, and a line that finds the queue full
is dropped and counted (a line says how many, once output moves again).
Each message shows at most 32 elements and 1 KiB of their values. When the
standard output is closed, kez listen stops as on Ctrl-C, removing its
socket file, and exits with status 1.

IPC types:
)" KEZ_TOOL_TYPE_LINES;

namespace {

// What the listing shows of each message: its first elements, and the first
// bytes of their values in all.
constexpr size_t kShownElements = 32;
constexpr size_t kShownBytes = 1024;

volatile std::sig_atomic_t stop_requested = 0;
extern "C" void on_stop(int) { stop_requested = 1; }

// The listing's way out: lines queued in memory (at most kQueueBytes) and
// written to standard output by a thread of its own, so that a reader that
// falls behind, or stops reading, never holds up the server's loop. A line
// that does not fit is dropped and counted; the count is written before the
// next line that goes out. A write that fails (the reader is gone: EPIPE,
// with SIGPIPE ignored) closes the output and asks the listening to stop.
class Output {
public:
    static constexpr size_t kQueueBytes = 1 << 20;
    // How long the end of the listening waits for the queue to go out.
    static constexpr std::chrono::milliseconds kDrain{1000};

    // Made once and never destroyed: a reader that takes nothing leaves the
    // writer blocked in a write, and it ends with the process.
    static Output &of_stdout() {
        static Output *out = new Output(STDOUT_FILENO);
        return *out;
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void say(std::string line) {
        line += '\n';
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return;
        if (queued_ + line.size() > kQueueBytes) {
            ++dropped_;
            return;
        }
        queued_ += line.size();
        lines_.push_back(std::move(line));
        wake_.notify_one();
    }
    // True once the output is closed (the reader went away).
    bool closed() const { return closed_flag_.load(std::memory_order_relaxed); }
    size_t dropped() {
        std::lock_guard<std::mutex> hold(lock_);
        return dropped_total_;
    }

    // Writes what is queued, for at most kDrain, and stops the writer.
    void finish() {
        std::unique_lock<std::mutex> hold(lock_);
        ending_ = true;
        wake_.notify_one();
        if (!idle_.wait_for(hold, kDrain, [this] { return done_; })) return;
        hold.unlock();
        if (writer_.joinable()) writer_.join();
    }

private:
    explicit Output(int fd) : fd_(fd), writer_([this] { write_lines(); }) {}

    void write_lines() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [this] { return ending_ || !lines_.empty() || dropped_ > 0; });
            if (closed_ || (ending_ && lines_.empty() && dropped_ == 0)) break;
            std::string line;
            if (dropped_ > 0) {
                line = "kez listen: " + std::to_string(dropped_) +
                       (dropped_ == 1 ? " line" : " lines") +
                       " dropped: the standard output was not read in time\n";
                dropped_total_ += dropped_;
                dropped_ = 0;
            } else {
                line = std::move(lines_.front());
                lines_.pop_front();
                queued_ -= line.size();
            }
            hold.unlock();
            const bool written = write_all(fd_, line);
            hold.lock();
            if (!written) {
                closed_ = true;
                closed_flag_.store(true, std::memory_order_relaxed);
                lines_.clear();
                queued_ = 0;
                break;
            }
        }
        done_ = true;
        idle_.notify_all();
    }

    int fd_;
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::string> lines_;
    size_t queued_ = 0;
    size_t dropped_ = 0;        // dropped since the last count went out
    size_t dropped_total_ = 0;  // dropped in all, counts written
    bool ending_ = false, closed_ = false, done_ = false;
    std::atomic<bool> closed_flag_{false};
    std::thread writer_;
};

// Ctrl-C, SIGTERM and SIGHUP end the listening; no SA_RESTART, so that a
// wait ends at once.
void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    // A closed output is a failed write (EPIPE), which stops the listening.
    ::signal(SIGPIPE, SIG_IGN);
}

// Who --allow-uid and --allow-gid admit beside root and this user; nothing
// when neither was given.
std::optional<kez::admission> admission_of(const std::vector<uid_t> &uids,
                                           const std::vector<gid_t> &gids) {
    if (uids.empty() && gids.empty()) return std::nullopt;
    std::vector<uid_t> users = uids;
    users.push_back(::geteuid());
    return kez::admission::users_and_groups(std::move(users), gids);
}

// The command line of `kez listen`.
struct ListenArgs {
    std::vector<std::string> operands;  // TYPE and NAME
    std::optional<uint16_t> tcp;
    std::optional<std::vector<uint8_t>> reply;
    bool echo = false;
    long count = 0;
    long wait_ms = 0;
    std::string sockid;
    std::vector<uid_t> uids;
    std::vector<gid_t> gids;
    TlsOptions tls;
};

ListenArgs parse_listen_args(const std::vector<std::string> &args) {
    ListenArgs a;
    Options p("kez listen", args);
    while (p.next()) {
        std::string v;
        if (p.value("--tcp", v)) {
            a.tcp = static_cast<uint16_t>(p.number("--tcp", v, 0, 65535));
        } else if (p.value("--reply", v)) {
            a.reply = parse_hex(std::span(reinterpret_cast<const uint8_t *>(v.data()), v.size()));
        } else if (p.flag("--echo")) {
            a.echo = true;
        } else if (p.value("--sockid", v)) {
            a.sockid = v;
        } else if (p.value("--count", v)) {
            a.count = p.number("--count", v, 1, 1000000);
        } else if (p.value("--wait", v)) {
            a.wait_ms = p.number("--wait", v, 1, 86400000);
        } else if (p.value("--allow-uid", v)) {
            a.uids.push_back(static_cast<uid_t>(p.number("--allow-uid", v, 0, 4294967294)));
        } else if (p.value("--allow-gid", v)) {
            a.gids.push_back(static_cast<gid_t>(p.number("--allow-gid", v, 0, 4294967294)));
        } else if (take_tls_option(p, a.tls)) {
            continue;
        } else if (p.operand(v)) {
            a.operands.push_back(v);
        } else {
            p.unknown();
        }
    }
    if (a.operands.empty() || a.operands.size() > 2)
        throw UsageError("kez listen: give TYPE and, for types 5 to 7, NAME");
    if (a.echo && a.reply) throw UsageError("kez listen: --reply or --echo, not both");
    if (a.reply) check_payload("the --reply message", *a.reply);
    return a;
}

// What the listener does with each connection: admits by |admit|, prints on
// standard output, stops on a stop signal, answers as the command line says.
ServeHooks listen_hooks(const ListenArgs &a, std::optional<kez::admission> admit, Output &out) {
    ServeHooks hooks;
    hooks.admit = std::move(admit);
    hooks.say = [&out](const std::string &line) { out.say(line); };
    hooks.stop = [&out] { return stop_requested != 0 || out.closed(); };
    hooks.shown_bytes = kShownBytes;
    hooks.shown_elements = kShownElements;
    if (a.echo)
        hooks.reply = [](std::span<const uint8_t> m) {
            return std::optional(std::vector<uint8_t>(m.begin(), m.end()));
        };
    else if (a.reply)
        hooks.reply = [reply = a.reply](std::span<const uint8_t>) { return reply; };
    return hooks;
}

}  // namespace

int run_listen(const std::vector<std::string> &args) {
    const ListenArgs a = parse_listen_args(args);
    const uint32_t type = parse_ipc_type(a.operands[0]);
    if (!a.sockid.empty()) use_sockid(a.sockid);
    Endpoint where = endpoint_for(type, a.operands.size() > 1 ? a.operands[1] : "", a.tcp);
    std::optional<kez::admission> admit = admission_of(a.uids, a.gids);
    if (a.tls.given() && !where.tcp)
        throw UsageError("kez listen: TLS is for TCP: give --tcp PORT");

    catch_stop_signals();

    const bool admits_others = admit.has_value();
    Listener listener = Listener::open(where, nullptr, admits_others ? 0666 : 0600);
    Output &out = Output::of_stdout();
    ServeHooks hooks = listen_hooks(a, std::move(admit), out);
    if (a.tls.given()) hooks.tls = tls_context("kez listen", a.tls, kez::tls::role::service);
    hooks.say(std::string("listening at ") + listener.endpoint().where() + " for " +
              kez_ipc_type_string(type));
    long served = serve_many(listener, a.count, static_cast<int>(a.wait_ms), hooks);
    out.finish();
    if (out.closed()) {
        write_all(STDERR_FILENO, "kez listen: the standard output was closed: stopped\n");
        return 1;
    }
    // A stop by signal, or every connection asked for served whole.
    return stop_requested || a.count == 0 || served == a.count ? 0 : 1;
}

}  // namespace kez::tool
