// `kez proxy`: a frame-aware recorder and fault injector between an IPC
// type's connector and its real listener.
#include "proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "kez/wire/peers.hpp"
#include "options.h"
#include "tls_options.h"
#include "tool.h"

namespace kez::tool {

const char kProxyUsageStart[] =
    R"(usage: kez proxy TYPE [NAME] (--to PATH | --to-port PORT) [--tcp PORT]
                 [--pcap FILE] [--fault RULE]... [--seed N] [--frames] [--count N]
                 [--max-links N]
                 [(--tls-listen | --tls-to) --tls-cert FILE --tls-key FILE --tls-ca FILE
                  [--tls-peer NAME]...]

Listens where the connector of IPC type TYPE connects (as kez listen does:
the type's local socket, or TCP PORT with --tcp) and forwards each
connection to the real listener, started elsewhere: the local socket PATH, or
TCP PORT on the pair's address. Frames go on as they come, piece by piece;
each is checked as a receiver checks it, and a frame no receiver accepts is
said. Runs until Ctrl-C.

  --to PATH         the real listener's local socket
  --to-port PORT    the real listener's TCP port
  --tcp PORT        listen on TCP PORT instead of the local socket
  --pcap FILE       record every connection in a capture for tshark and
                    Wireshark: a TCP stream from 127.0.0.1 to 127.0.0.2 at the
                    type's default port (7000 for types 1, 2 and 7, 7001,
                    7002), each piece at the time it was delivered
  --fault RULE      apply RULE (repeatable; every rule that picks a frame acts)
  --seed N          the seed of random=P rules (default: from the clock,
                    printed at the start)
  --frames          a line for every frame
  --count N         stop after N connections have ended
  --list-faults     print the words of a RULE, one a line ("fault cut=",
                    "pick frame="), and exit
  --max-links N     forward at most N connections at once (default 64, at
                    most 4096); one beyond them is accepted and closed, and
                    said
  --tls-listen      the connectors speak TLS 1.3 to the proxy (with --tcp),
                    each showing a certificate of the CA (one that carries a
                    --tls-peer name, when any is given)
  --tls-to          the proxy speaks TLS 1.3 to the real listener (with
                    --to-port), which must show a certificate of the CA that
                    carries the --tls-peer name (default: its address)
)" KEZ_TOOL_TLS_USAGE("a name the other end's certificate must carry") R"(
Inside TLS the frames, the rules and the recording are as over plain TCP:
a C client and service are put behind TLS by two proxies, one on each host,
without a change to either. A TLS handshake is done within 10 s, or the
connection is closed and a line says why.

A RULE is a fault, then what picks the frames, joined by commas:
)";

const char kProxyUsageEnd[] =
    R"(Times: 250ms or 2s, at most 60s. Each fault applied is printed with its
connection and frame, for example "flip,frame=2,from=listener".

Bounds: reaching the real listener waits up to 5 s (the connector is then
closed); when a side goes, what the other is owed is written for up to 5 s
more, then both are closed. Every other wait is a rule's own time.
Each connection is a thread and two descriptors (with TLS, its handshake on
that thread, and some 29 KiB of session state), and holds at most 256 KiB
for a side that does not read (beyond one frame being checked and its copy
for twice, and 64 KiB read at once), then reads no more from the other.
The socket toward the listener is made before a connection is accepted:
out of descriptors (EMFILE, ENFILE) or memory, the proxy stops accepting
for 100 ms at a time, says so once, and goes on forwarding.
)";

const char *proxy_usage() {
    static const std::string text = kProxyUsageStart + proxy::rule_word_lines() + kProxyUsageEnd;
    return text.c_str();
}

namespace {

std::atomic<int> stop_fd{-1};
std::atomic<bool> stop_requested{false};
extern "C" void on_proxy_stop(int) {
    stop_requested = true;
    const uint64_t one = 1;
    const int fd = stop_fd.load();
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

struct Command {
    std::vector<std::string> operands;
    std::optional<uint16_t> tcp, to_port;
    std::string to, pcap;
    long count = 0;
    size_t max_links = proxy::kMaxLinks;
    bool list_faults = false;
    std::optional<uint64_t> seed;
    proxy::Settings settings;
    bool tls_listen = false, tls_to = false;
    TlsOptions tls;
};

Command parse(const std::vector<std::string> &args) {
    Command c;
    Options p("kez proxy", args);
    while (p.next()) {
        std::string v;
        if (p.value("--tcp", v))
            c.tcp = static_cast<uint16_t>(p.number("--tcp", v, 0, 65535));
        else if (p.value("--to-port", v))
            c.to_port = static_cast<uint16_t>(p.number("--to-port", v, 1, 65535));
        else if (p.value("--to", v))
            c.to = v;
        else if (p.value("--pcap", v))
            c.pcap = v;
        else if (p.value("--fault", v))
            c.settings.rules.push_back(proxy::parse_rule(v));
        else if (p.value("--seed", v))
            c.seed = static_cast<uint64_t>(p.number("--seed", v, 0, 0x7FFFFFFF));
        else if (p.flag("--frames"))
            c.settings.frames = true;
        else if (p.flag("--list-faults"))
            c.list_faults = true;
        else if (p.value("--count", v))
            c.count = p.number("--count", v, 1, 1000000);
        else if (p.value("--max-links", v))
            c.max_links = static_cast<size_t>(p.number("--max-links", v, 1, 4096));
        else if (p.flag("--tls-listen"))
            c.tls_listen = true;
        else if (p.flag("--tls-to"))
            c.tls_to = true;
        else if (take_tls_option(p, c.tls))
            continue;
        else if (p.operand(v))
            c.operands.push_back(v);
        else
            p.unknown();
    }
    if (c.list_faults) return c;
    if (c.operands.empty() || c.operands.size() > 2)
        throw UsageError("kez proxy: give TYPE and, for types 5 to 7, NAME");
    if (c.to.empty() == !c.to_port)
        throw UsageError("kez proxy: give the real listener: --to PATH or --to-port PORT");
    if (c.tls_listen && c.tls_to)
        throw UsageError("kez proxy: TLS on one side: --tls-listen or --tls-to");
    if (c.tls.given() && !c.tls_listen && !c.tls_to)
        throw UsageError("kez proxy: say which side speaks TLS: --tls-listen or --tls-to");
    if (c.tls_listen && !c.tcp)
        throw UsageError("kez proxy: --tls-listen is for TCP: give --tcp PORT");
    if (c.tls_to && !c.to_port)
        throw UsageError("kez proxy: --tls-to is for TCP: give --to-port PORT");
    return c;
}

// The real listener: a local path, or TCP on the pair's address.
Endpoint target_of(const Command &c, uint32_t type) {
    if (c.to_port) return endpoint_for(type, "", c.to_port);
    Endpoint e;
    e.type = type;
    e.path = c.to;
    if (e.path.size() > 107) throw UsageError("kez proxy: --to: the path is too long");
    return e;
}

// The port a capture shows the listener at: the pair's default one.
uint16_t capture_port(uint32_t type) {
    const peers::rule *rule = peers::rule_for(type);
    return rule != nullptr && rule->port != nullptr ? *rule->port : uint16_t{7000};
}

struct Running {
    std::thread thread;
    std::atomic<bool> done{false};
};

// The links that run, each in a thread of its own. Whatever ends the
// serving, an error included, the links are told to stop and every thread
// is joined before this goes: none is left joinable.
class Links {
public:
    explicit Links(const proxy::Settings &settings) : settings_(settings) {}
    ~Links() {
        if (!running_.empty()) {
            const uint64_t one = 1;
            (void)!::write(settings_.stop_fd, &one, sizeof one);
        }
        for (Running &r : running_) r.thread.join();
    }
    Links(const Links &) = delete;
    Links &operator=(const Links &) = delete;

    // Joins the links that ended; how many did.
    long reap() {
        long ended = 0;
        running_.remove_if([&](Running &r) {
            if (!r.done) return false;
            r.thread.join();
            ++ended;
            return true;
        });
        return ended;
    }
    size_t size() const { return running_.size(); }

    // Runs connection |id| on the descriptor |fd|, through |to| to the
    // listener, in a thread of its own; false, with both closed, when no
    // thread can be had.
    bool start(uint64_t id, int fd, int to) {
        Running &r = running_.emplace_back();
        try {
            r.thread = std::thread([this, &r, fd, to, id] {
                proxy::run_link(id, fd, to, settings_);
                r.done = true;
            });
            return true;
        } catch (const std::system_error &e) {
            running_.pop_back();
            ::close(fd);
            ::close(to);
            proxy::say("connection " + std::to_string(id) + ": no thread for it (" + e.what() +
                       "); closed");
            return false;
        }
    }

private:
    const proxy::Settings &settings_;
    std::list<Running> running_;
};

// Waits up to |ms| for a connection on |fd| or the proxy's stop; the
// accepted descriptor, -1 with errno when none came or accepting failed
// (EAGAIN: nothing within the time).
int accept_within(int fd, int stop, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(p, 2, ms);
    if (n <= 0 || p[1].revents != 0 || p[0].revents == 0) {
        errno = n < 0 ? errno : EAGAIN;
        return -1;
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Accepts connections and runs each in its own thread until stopped or
// |count| connections have ended. At |max_links| links a connection is
// accepted and closed at once. Out of descriptors or memory, accepting
// pauses for kAcceptPause while the links go on, and starts again by
// itself; each of the two is said once until it is over. |banner| is said
// once the proxy is ready.
void serve_links(const Listener &listener, const proxy::Settings &settings, long count,
                 size_t max_links, const std::string &banner) {
    Links links(settings);
    uint64_t accepted = 0;
    long ended = 0;
    int paused_for = 0;    // the errno accepting paused for, 0 when it takes connections
    uint64_t refused = 0;  // connections the cap refused since it was said
    // The socket toward the listener of the next connection, made before it
    // is accepted: out of descriptors, accepting pauses rather than taking
    // connections that could not be forwarded.
    struct Spare {
        int fd = -1;
        ~Spare() {
            if (fd >= 0) ::close(fd);
        }
    } spare;
    // The first is there before the proxy says it runs: what it holds from
    // then on is what it holds between connections.
    spare.fd = proxy::target_socket(settings.target);
    proxy::say(banner);
    // Out of descriptors or memory: no accepting for a moment, said once.
    auto pause = [&](int err) {
        if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM)
            throw Failure(std::string("accept: ") + std::strerror(err));
        if (paused_for == 0)
            proxy::say(std::string("accepting paused: ") + std::strerror(err) + " with " +
                       plural(links.size(), "link", "links") +
                       " running, which go on; tried again every " +
                       std::to_string(proxy::kAcceptPause.count()) + " ms");
        paused_for = err;
        pollfd p{settings.stop_fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(proxy::kAcceptPause.count()));
    };
    while (!stop_requested && (count == 0 || ended < count)) {
        ended += links.reap();
        if (refused != 0 && links.size() < max_links) {
            proxy::say("below the cap of " + std::to_string(max_links) + " links again; " +
                       plural(refused, "connection was", "connections were") + " refused");
            refused = 0;
        }
        if (count != 0 && accepted >= static_cast<uint64_t>(count)) {
            std::this_thread::sleep_for(proxy::Millis(10));
            continue;
        }
        if (spare.fd < 0 && (spare.fd = proxy::target_socket(settings.target)) < 0) {
            pause(errno);
            continue;
        }
        const int fd = accept_within(listener.fd(), settings.stop_fd, 100);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
            pause(err);
            continue;
        }
        if (paused_for != 0) {
            proxy::say("accepting again");
            paused_for = 0;
        }
        if (links.size() >= max_links) {
            ::close(fd);
            if (refused++ == 0)
                proxy::say("a connection refused: " + std::to_string(max_links) +
                           " links run, the cap (--max-links); refusing until one ends");
            continue;
        }
        if (!links.start(++accepted, fd, std::exchange(spare.fd, -1))) ++ended;
    }
    if (stop_requested) {
        const uint64_t one = 1;
        (void)!::write(settings.stop_fd, &one, sizeof one);
    }
}

}  // namespace

int run_proxy(const std::vector<std::string> &args) {
    Command c = parse(args);
    if (c.list_faults) {
        std::string words;
        for (const proxy::RuleWord &w : proxy::kRuleWords) {
            const std::string_view form = w.form;
            const bool value = form.find('=') != std::string_view::npos &&
                               form.find('[') == std::string_view::npos;
            words += std::string(w.kind == proxy::RuleWord::fault ? "fault " : "pick ") + w.name +
                     (value ? "=" : "") + "\n";
        }
        write_all(STDOUT_FILENO, words);
        return 0;
    }
    const uint32_t type = parse_ipc_type(c.operands[0]);
    const Endpoint where = endpoint_for(type, c.operands.size() > 1 ? c.operands[1] : "", c.tcp);
    c.settings.target = target_of(c, type);
    c.settings.seed = c.seed.value_or(std::random_device{}() & 0x7FFFFFFF);
    if (c.tls_listen)
        c.settings.tls_listen = tls_context("kez proxy", c.tls, kez::tls::role::service);
    if (c.tls_to) {
        in_addr a{htonl(c.settings.target.address)};
        char dotted[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        c.settings.tls_to = tls_context("kez proxy", c.tls, kez::tls::role::client, dotted);
    }
    std::unique_ptr<proxy::Recorder> recorder;
    if (!c.pcap.empty()) recorder = std::make_unique<proxy::Recorder>(c.pcap, capture_port(type));
    c.settings.recorder = recorder.get();

    c.settings.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c.settings.stop_fd < 0) throw Failure("no eventfd for the proxy's stop");
    stop_fd = c.settings.stop_fd;
    struct sigaction sa {};
    sa.sa_handler = on_proxy_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Listener listener = Listener::open(where);
    std::string banner = "proxy at " + listener.endpoint().where() + " for " +
                         kez_ipc_type_string(type) + ", forwarding to " + c.settings.target.where();
    if (!c.settings.rules.empty())
        banner += "; " + std::to_string(c.settings.rules.size()) +
                  (c.settings.rules.size() == 1 ? " fault rule" : " fault rules") + ", seed " +
                  std::to_string(c.settings.seed);
    serve_links(listener, c.settings, c.count, c.max_links, banner);
    stop_fd = -1;
    ::close(c.settings.stop_fd);
    return 0;
}

namespace proxy {

void say(const std::string &line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    write_all(STDOUT_FILENO, line + "\n");
}

}  // namespace proxy
}  // namespace kez::tool
