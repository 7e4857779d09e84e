// `kez proxy`: a frame-aware recorder and fault injector between an IPC
// type's connector and its real listener.
#include "proxy.h"
#include "tls_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <random>
#include <thread>

#include "kez/peers.hpp"
#include "options.h"
#include "tool.h"

namespace kez::tool {

const char kProxyUsage[] =
    R"(usage: kez proxy TYPE [NAME] (--to PATH | --to-port PORT) [--tcp PORT]
                 [--pcap FILE] [--fault RULE]... [--seed N] [--frames] [--count N]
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
  cut=B             the frame's first B bytes, then both sides closed
  stall=B/T         the first B bytes, then nothing for T, then the rest
  flip              the checksum byte inverted
  length[=L]        the length field sent as L, a refused one (default
                    1049857; 0 to 4, or above 1049856)
  delay=T           the frame held back for T
  drop              the frame not sent
  twice             the frame sent twice
  pause=T           no reading from a side for T after the frame (side=:
                    default the frame's sender)
  close             after the frame, a side closed (side=: default the
                    frame's receiver), then the other
  frame=N | every=N | random=P
                    the Nth frame, every Nth, or each with chance P (the
                    frames of each direction counted from 1 on each
                    connection); default every frame
  from=connector | from=listener
                    frames of that side only; default both
  side=connector | side=listener
                    the side that pause or close acts on
  reset             (cut, close) reset instead of closing (TCP)
Times: 250ms or 2s, at most 60s. Each fault applied is printed with its
connection and frame, for example "flip,frame=2,from=listener".

Bounds: reaching the real listener waits up to 5 s (the connector is then
closed); when a side goes, what the other is owed is written for up to 5 s
more, then both are closed. Every other wait is a rule's own time.
)";

namespace {

// Globals because a signal handler receives nothing but the signal number. The descriptor is -1
// outside the serving period, which tells the handler to write nothing.
std::atomic<int> stop_fd{-1};
std::atomic<bool> stop_requested{false};
extern "C" void on_proxy_stop(int) {
    // Set before the write, so whoever wakes on the descriptor already finds the flag true.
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
        else if (p.value("--count", v))
            c.count = p.number("--count", v, 1, 1000000);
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
    if (c.operands.empty() || c.operands.size() > 2)
        throw UsageError("kez proxy: give TYPE and, for types 5 to 7, NAME");
    if (c.to.empty() == !c.to_port)
        throw UsageError("kez proxy: give the real listener: --to PATH or --to-port PORT");
    if (c.tls_listen && c.tls_to)
        throw UsageError("kez proxy: TLS on one side: --tls-listen or --tls-to");
    if (c.tls.given() && !c.tls_listen && !c.tls_to)
        throw UsageError("kez proxy: say which side speaks TLS: --tls-listen or --tls-to");
    if (c.tls_listen && !c.tcp) throw UsageError("kez proxy: --tls-listen is for TCP: give --tcp PORT");
    if (c.tls_to && !c.to_port) throw UsageError("kez proxy: --tls-to is for TCP: give --to-port PORT");
    return c;
}

// The real listener: a local path, or TCP on the pair's address.
Endpoint target_of(const Command &c, uint32_t type) {
    if (c.to_port) return endpoint_for(type, "", c.to_port);
    Endpoint e;
    e.type = type;
    e.path = c.to;
    // A Linux local socket address has 108 bytes for the path, which leaves 107 beside the
    // terminating null.
    if (e.path.size() > 107) throw UsageError("kez proxy: --to: the path is too long");
    return e;
}

// The port a capture shows the listener at: the pair's default one.
uint16_t capture_port(uint32_t type) {
    const peers::rule *rule = peers::rule_for(type);
    return rule != nullptr && rule->port != nullptr ? *rule->port : uint16_t{7000};
}

// Kept in a std::list because each thread holds a reference to its own element, and list elements
// stay in place while others are added or removed.
struct Running {
    std::thread thread;
    std::atomic<bool> done{false};
};

// Accepts connections and runs each in its own thread until stopped or
// |count| connections have ended.
void serve_links(Listener &listener, const proxy::Settings &settings, long count) {
    std::list<Running> running;
    uint64_t accepted = 0;
    long ended = 0;
    while (!stop_requested && (count == 0 || ended < count)) {
        running.remove_if([&](Running &r) {
            if (!r.done) return false;
            // A finished thread must still be joined before its element goes: destroying a
            // joinable std::thread terminates the process.
            r.thread.join();
            ++ended;
            return true;
        });
        // Enough connections have been taken, so no more are accepted and the loop just waits for
        // them to end. With a count of 2 and one ended, it looks again every 10 ms until the
        // second is done.
        if (count != 0 && accepted >= static_cast<uint64_t>(count)) {
            std::this_thread::sleep_for(proxy::Millis(10));
            continue;
        }
        kez::connection connection = listener.accept(100);
        if (!connection) continue;
        // run_link closes the descriptor it is given, so it gets a duplicate that does not depend
        // on the connection object, which is emptied right after.
        const int fd = ::dup(connection.fd());
        connection = kez::connection{};
        if (fd < 0) continue;
        Running &r = running.emplace_back();
        // The number is incremented here, in the accepting thread, and captured by value: links
        // are numbered from 1, and a connection whose dup failed uses up no number.
        r.thread = std::thread([&settings, &r, fd, id = ++accepted] {
            proxy::run_link(id, fd, settings);
            r.done = true;
        });
    }
    if (stop_requested) {
        // Repeating the handler's write does no harm: an eventfd adds the values up and stays
        // readable while the sum is not zero.
        const uint64_t one = 1;
        (void)!::write(settings.stop_fd, &one, sizeof one);
    }
    // The threads still refer to the settings and to elements of this list, so neither may go
    // before they end.
    for (Running &r : running) r.thread.join();
}

}  // namespace

int run_proxy(const std::vector<std::string> &args) {
    Command c = parse(args);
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
    proxy::say(banner);
    serve_links(listener, c.settings, c.count);
    stop_fd = -1;
    ::close(c.settings.stop_fd);
    return 0;
}

namespace proxy {

// The lock is held over the whole write_all, which may need several writes, so lines from
// different link threads do not mix.
void say(const std::string &line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    write_all(STDOUT_FILENO, line + "\n");
}

}  // namespace proxy
}  // namespace kez::tool
