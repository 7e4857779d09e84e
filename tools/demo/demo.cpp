// `kez demo`: a KEZC client and a KEZS service exchange one request and its
// reply on this machine, while the collector reads both processes' records.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "elements.h"
#include "kez.h"
#include "listener.h"
#include "options.h"
#include "queue.h"
#include "tool.h"

namespace kez::tool {

const char kDemoUsage[] = R"(usage: kez demo [--tcp]

Runs a KEZC client and a KEZS service on this machine: the client sends a
request, the service replies. Prints each step, both messages and the log
records of both processes.

  --tcp             connect over TCP on 127.0.0.1 instead of a local socket
                    under /var/run (the default where /var/run is writable)
)";

namespace {

// The demo's own element tags; the codec gives tags no meaning.
enum : uint32_t {
    kTagVersion = 0x0001,      // request: protocol version, 1 byte
    kTagCommand = 0x0002,      // request: command number, 2 bytes
    kTagTransaction = 0x0003,  // request and reply: transaction id, 4 bytes
    kTagClientTime = 0x0004,   // request: the client's clock in ms, 8 bytes
    kTagGreeting = 0x0005,     // request: text
    kTagPadding = 0x0006,      // request: an element without a value
    kTagStatus = 0x0101,       // reply: status code, 4 bytes
    kTagCount = 0x0102,        // reply: elements the service read, 2 bytes
    kTagAnswer = 0x0103,       // reply: text
};

constexpr uint32_t kReceiveTimeoutMs = 5000;
// How long the service waits for its client; the demo as a whole gives up a
// little after the client's open has run out of retries.
constexpr int kServiceWaitMs = 20000;
constexpr auto kDemoDeadline = std::chrono::seconds(40);

// One line of the demo's output, written in one call so that the lines of
// the three processes never mix.
void say(const char *who, const std::string &text) {
    std::string line;
    size_t start = 0;
    std::string lead = std::string("[") + who + "]";
    lead.resize(12, ' ');
    do {
        size_t end = text.find('\n', start);
        std::string part = text.substr(start, end == std::string::npos ? end : end - start);
        line += (start == 0 ? lead : std::string(12, ' ')) + part + "\n";
        start = end == std::string::npos ? end : end + 1;
    } while (start != std::string::npos && start < text.size());
    write_all(STDOUT_FILENO, line);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string status_line(const std::string &step, kez_status_t status) {
    return step + ": " + kez_status_string(status);
}

// A builder buffer of |size| bytes from the memory vector (or the heap when
// none is registered), with its capacity header written.
bool new_builder(uint8_t *&buffer, uint8_t *&cursor, uint32_t size) {
    buffer = static_cast<uint8_t *>(kez_mem_vec ? kez_alloc(size) : std::calloc(1, size));
    if (!buffer) return false;
    cursor = buffer;
    put4bytes(&cursor, size);
    return true;
}

// ---------------------------------------------------------------------------
// The service: the tool's listener, for one connection, answering its request.

// The reply to a request: KEZ_SUCCESS, the request's transaction id, how many
// elements it held and a line of text, built with the library's builder.
std::optional<std::vector<uint8_t>> reply_to(std::span<const uint8_t> request) {
    Message m = split_elements(request, 0);
    uint32_t transaction = 0;
    for (const Element &e : m.elements) {
        if (e.tag == kTagTransaction && e.length == 4) {
            auto *c = const_cast<uint8_t *>(e.value.data());
            transaction = get4bytes(&c);
        }
    }
    const uint16_t count = static_cast<uint16_t>(m.elements.size());
    // A record of the service's own, beside those that the library writes.
    kez_platform_debug((kez_get_debug_level() & KEZ_DBG_COMP_MASK) | KEZ_DBG_BIT_INFO,
                       "demo service: request of %u elements, transaction %u\n", count,
                       transaction);
    uint8_t *buffer = nullptr;
    uint8_t *cursor = nullptr;
    kez_status_t st = KEZ_ERROR_NO_RESOURCES;
    if (new_builder(buffer, cursor, 64)) {
        std::string answer = format("request of %u elements received", count);
        st = put_tlv_uint32(&buffer, &cursor, kTagStatus, KEZ_SUCCESS);
        if (st == KEZ_SUCCESS) st = put_tlv_uint32(&buffer, &cursor, kTagTransaction, transaction);
        if (st == KEZ_SUCCESS) st = put_tlv_uint16(&buffer, &cursor, kTagCount, count);
        if (st == KEZ_SUCCESS)
            st = put_tlv_data(&buffer, &cursor, kTagAnswer, static_cast<uint32_t>(answer.size()),
                              answer.data());
    }
    say("service",
        status_line("reply built with put_tlv_uint32, put_tlv_uint16, put_tlv_data", st));
    std::optional<std::vector<uint8_t>> reply;
    uint32_t used = buffer ? static_cast<uint32_t>(cursor - buffer) : 0;
    if (st == KEZ_SUCCESS) reply.emplace(buffer + 4, buffer + used);
    if (buffer) kez_free_z(&buffer, &used);
    return reply;
}

int service_main(Listener &listener) {
    const char *me = "service";
    kez_set_debug_level(KEZS_DBG_ALL);
    say(me, std::string("kez_set_debug_level: debug level ") +
                kez_debug_level_string(kez_get_debug_level()));
    ServeHooks hooks;
    hooks.say = [me](const std::string &line) { say(me, line); };
    hooks.reply = reply_to;
    return serve(listener, 1, kServiceWaitMs, hooks) == 1 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The client: set-up, open, build, send, receive, decode, close.

// Reads the reply with the library's readers, printing each element.
// Returns false when the reply is not the one expected.
bool read_reply(const char *me, uint8_t *message, int32_t length, uint32_t transaction) {
    uint8_t *cursor = message;
    const uint8_t *end = message + length;
    std::string listing;
    bool status_ok = false;
    bool transaction_ok = false;
    while (cursor < end) {
        if (end - cursor < 8) {
            say(me, format("reply: %td bytes left over at offset %td, too few for an element",
                           end - cursor, cursor - message));
            return false;
        }
        Element e;
        e.offset = static_cast<size_t>(cursor - message);
        get_tl(&cursor, &e.tag, &e.length);
        if (e.length > static_cast<size_t>(end - cursor)) {
            say(me, format("reply: the element at offset %zu runs past the message", e.offset));
            return false;
        }
        uint8_t *copy = nullptr;
        uint32_t copy_len = 0;
        uint64_t number = 0;
        if (e.length == 1 || e.length == 2 || e.length == 4 || e.length == 8) {
            e.value = std::span<const uint8_t>(cursor, e.length);
            number = get_numeric_bytes(&cursor, e.length);
        } else if (e.length > 0) {
            kez_status_t st = kez_parse_tlv_data(e.length, cursor, &copy, &copy_len);
            if (st != KEZ_SUCCESS) {
                say(me, status_line("kez_parse_tlv_data", st));
                return false;
            }
            e.value = std::span<const uint8_t>(copy, copy_len);
            cursor += e.length;
        }
        listing += format_element(e);
        if (e.tag == kTagStatus && e.length == 4) status_ok = number == KEZ_SUCCESS;
        if (e.tag == kTagTransaction && e.length == 4) transaction_ok = number == transaction;
        if (copy) kez_free_z(&copy, &copy_len);
    }
    say(me,
        "reply, read with get_tl, get_numeric_bytes and kez_parse_tlv_data:\n" + indent(listing));
    if (!status_ok || !transaction_ok) {
        say(me, "the reply does not carry KEZ_SUCCESS and this request's transaction id");
        return false;
    }
    say(me, "the service answered KEZ_SUCCESS for this transaction");
    return true;
}

// Registers the library's Linux memory and IPC vectors, printing each step.
bool register_vectors(const char *me) {
    kez_status_t st = kez_register_mem_cb(kez_linux_mem_alloc, kez_linux_mem_free);
    say(me, status_line("kez_register_mem_cb (the Linux memory vector)", st));
    if (st != KEZ_SUCCESS) return false;
    st = kez_register_ipc_cb(kez_linux_ipc_init, kez_linux_ipc_cleanup, kez_linux_ipc_open,
                             kez_linux_ipc_close, kez_linux_ipc_send, kez_linux_ipc_receive);
    say(me, status_line("kez_register_ipc_cb (the Linux IPC vector)", st));
    return st == KEZ_SUCCESS;
}

// The request: one element of every kind the builder makes, its payload
// (without the capacity header) in |payload|. The buffer starts small, so the
// builder grows it on the way.
bool build_request(const char *me, uint32_t transaction, std::vector<uint8_t> &payload) {
    const std::string greeting = "hello from the kez demo client";
    const uint64_t now_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    uint8_t *buffer = nullptr;
    uint8_t *cursor = nullptr;
    kez_status_t st = KEZ_ERROR_NO_RESOURCES;
    if (new_builder(buffer, cursor, 16)) {
        st = put_tlv_uint8(&buffer, &cursor, kTagVersion, 1);
        if (st == KEZ_SUCCESS) st = put_tlv_uint16(&buffer, &cursor, kTagCommand, 0x0101);
        if (st == KEZ_SUCCESS) st = put_tlv_uint32(&buffer, &cursor, kTagTransaction, transaction);
        if (st == KEZ_SUCCESS) st = put_tlv_uint64(&buffer, &cursor, kTagClientTime, now_ms);
        if (st == KEZ_SUCCESS)
            st = put_tlv_data(&buffer, &cursor, kTagGreeting,
                              static_cast<uint32_t>(greeting.size()), greeting.data());
        if (st == KEZ_SUCCESS) st = put_tlv_data(&buffer, &cursor, kTagPadding, 0, nullptr);
    }
    uint32_t used = buffer ? static_cast<uint32_t>(cursor - buffer) : 0;
    if (st != KEZ_SUCCESS) {
        say(me, status_line("building the request", st));
        if (buffer) kez_free_z(&buffer, &used);
        return false;
    }
    uint8_t *header = buffer;
    uint32_t capacity = get4bytes(&header);
    payload.assign(buffer + 4, buffer + used);
    Message request = split_elements(payload, 0);
    say(me, status_line("request built with put_tlv_uint8/16/32/64 and put_tlv_data", st) +
                format(" (%u bytes used of a builder buffer grown to %u)\n", used, capacity) +
                indent(format_message(request, used - 4, "bytes")));
    kez_free_z(&buffer, &used);
    return true;
}

int client_main(const Endpoint &where) {
    const char *me = "client";
    kez_set_debug_level(KEZC_DBG_ALL);
    say(me, std::string("kez_set_debug_level: debug level ") +
                kez_debug_level_string(kez_get_debug_level()));
    if (!register_vectors(me)) return 1;

    connect_there(where);
    if (where.tcp)
        say(me, format("set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP), port %u", where.port));
    else
        say(me,
            std::string("set_sock_id(\"") + get_sock_id() + "\"): the service is at " + where.path);

    const uint32_t transaction = static_cast<uint32_t>(::getpid());
    std::vector<uint8_t> request;
    if (!build_request(me, transaction, request)) return 1;
    kez_platform_debug((kez_get_debug_level() & KEZ_DBG_COMP_MASK) | KEZ_DBG_BIT_INFO,
                       "demo client: sending transaction %u\n", transaction);

    // The tool's connector: open, send, receive and close through the vector.
    Sent sent = send_and_wait(KEZC_TO_KEZS_SYNC, "kez demo", request, kReceiveTimeoutMs);
    kez_zeroize_buffer(request.data(), static_cast<uint32_t>(request.size()));
    say(me,
        status_line(std::string("kez_ipc_open (") + kez_ipc_type_string(KEZC_TO_KEZS_SYNC) + ")",
                    sent.open));
    if (sent.open != KEZ_SUCCESS) return 1;
    say(me, status_line("kez_ipc_send", sent.send));
    int rc = 1;
    if (sent.send == KEZ_SUCCESS) {
        say(me, status_line(format("kez_ipc_receive (time-out %u ms)", kReceiveTimeoutMs),
                            sent.receive) +
                    format(", a message of %zu bytes", sent.reply.size()));
        if (sent.receive == KEZ_SUCCESS && !sent.reply.empty() &&
            read_reply(me, sent.reply.data(), static_cast<int32_t>(sent.reply.size()), transaction))
            rc = 0;
    }
    say(me, status_line("kez_ipc_close", sent.close));
    return sent.close == KEZ_SUCCESS ? rc : 1;
}

// ---------------------------------------------------------------------------
// The demo: collector, service and client.

// The signals that stop the demo: Ctrl-C, a polite kill, a closed terminal.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_interrupt(int) { interrupted = 1; }

// A process the demo started; one that still runs when the demo leaves is
// stopped and reaped.
struct Child {
    const char *name;
    const char *program;  // the program its log records name
    pid_t pid = -1;
    int status = 0;
    bool running = false;

    Child(const char *n, const char *p) : name(n), program(p) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(); }
    void stop() {
        if (!running) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        running = false;
    }
};

// Starts |body| in a process of its own, whose log records carry |name| as
// their program.
void start(Child &child, const std::function<int()> &body) {
    const pid_t demo = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // A process of the demo ends with it, however the demo ends (even by
        // SIGKILL, which leaves the demo no time to stop it).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != demo) ::_exit(1);
        for (int sig : kStopSignals) ::signal(sig, SIG_DFL);
        program_invocation_short_name = const_cast<char *>(child.program);
        ::prctl(PR_SET_NAME, child.program);
        int rc = 1;
        try {
            rc = body();
        } catch (const std::exception &e) {
            say("demo", e.what());
        }
        ::_exit(rc);
    }
    if (pid < 0) throw Failure(std::string("cannot start a process: ") + std::strerror(errno));
    child.pid = pid;
    child.running = true;
}

// The demo takes every record from the log queue while it runs: beside a
// collector it would take that collector's records, so it runs only where
// none reads the queue (on a host without one, or in private namespaces).
void refuse_beside_a_collector() {
    long pid = running_collector();
    if (pid < 0) return;
    std::string who = pid > 0 ? " (pid " + std::to_string(pid) + ")" : "";
    throw Failure(std::string("a collector") + who + " reads the log queue \"" + kLogQueueName +
                  "\" of this host, and the demo would take its records. Run the demo in "
                  "private namespaces, as `make demo` does (tests/ns-run kez demo), or stop "
                  "the collector first.");
}

void announce(const LogQueue &queue) {
    if (!queue.note().empty()) {
        say("collector", queue.note());
        return;
    }
    say("collector", std::string(queue.created() ? "created" : "opened") + " the log queue \"" +
                         kLogQueueName + "\"" +
                         format(" (room for %ld messages of %ld bytes)", queue.max_messages(),
                                queue.message_size()));
}

// The service's listener, where a KEZC client looks for it: the tool's own
// listener, on a suffix of this demo's; over TCP on any free port of the
// pair's address when asked or when the local path cannot be had.
Listener listen_for_the_client(bool tcp) {
    set_sock_id(("demo" + std::to_string(::getpid())).c_str());
    if (!tcp) {
        std::string refused;
        Listener listener =
            Listener::open(endpoint_for(KEZC_TO_KEZS_SYNC, "", std::nullopt), &refused);
        if (listener.is_open()) return listener;
        say("demo", "cannot listen at " + refused + "; using TCP on 127.0.0.1 instead");
    }
    return Listener::open(endpoint_for(KEZC_TO_KEZS_SYNC, "", uint16_t{0}));
}

// The records of the demo's processes, shown as `kez log` shows them, and a
// count of the others'.
struct Collected {
    std::vector<std::string> lines;
    size_t others = 0;

    void drain(LogQueue &queue, const Child &service, const Child &client) {
        while (auto message = queue.receive()) {
            Record r = parse_record(*message);
            if (r.pid == service.pid || r.pid == client.pid)
                lines.push_back(render_short(r, sender_time(r)));
            else
                ++others;
        }
    }
    std::string report() const {
        std::string log =
            format("%zu record%s of the client and the service, read from \"%s\":", lines.size(),
                   lines.size() == 1 ? "" : "s", kLogQueueName);
        for (const std::string &line : lines) log += "\n  " + line;
        if (others)
            log += format("\n(%zu record%s of other processes left out)", others,
                          others == 1 ? "" : "s");
        return log;
    }
};

// Collects both processes' records while they run (the queue may hold only
// a few messages, and the library's processes never wait for room), until
// both have ended, Ctrl-C or the demo's deadline. True when the deadline
// stopped them.
bool collect(LogQueue &queue, Child &service, Child &client, Collected &collected) {
    const auto deadline = std::chrono::steady_clock::now() + kDemoDeadline;
    bool timed_out = false;
    while (service.running || client.running) {
        pollfd p{queue.fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        collected.drain(queue, service, client);
        for (Child *c : {&service, &client}) {
            if (c->running && ::waitpid(c->pid, &c->status, WNOHANG) == c->pid) c->running = false;
        }
        if (interrupted || std::chrono::steady_clock::now() > deadline) {
            timed_out = !interrupted;
            service.stop();
            client.stop();
        }
    }
    collected.drain(queue, service, client);
    return timed_out;
}

// How the demo ends: 0 when both processes succeeded in time.
int verdict(const Child &service, const Child &client, bool timed_out) {
    if (interrupted) {
        say("demo", "interrupted: the client and the service were stopped");
        return 130;
    }
    bool ok = !timed_out;
    for (const Child *c : {&service, &client}) {
        bool good = WIFEXITED(c->status) && WEXITSTATUS(c->status) == 0;
        if (!good) {
            ok = false;
            say("demo",
                std::string("the ") + c->name + " failed" +
                    (WIFSIGNALED(c->status) ? format(" (signal %d)", WTERMSIG(c->status))
                                            : format(" (exit status %d)", WEXITSTATUS(c->status))));
        }
    }
    if (timed_out) say("demo", "the exchange did not finish in time; its processes were stopped");
    say("demo", ok ? "the exchange is complete" : "the exchange failed");
    return ok ? 0 : 1;
}

// The queue this demo created goes when the demo does, however it ends,
// set-up failures included; but not while a collector reads it.
struct QueueGuard {
    LogQueue &queue;
    explicit QueueGuard(LogQueue &q) : queue(q) {}
    QueueGuard(const QueueGuard &) = delete;
    QueueGuard &operator=(const QueueGuard &) = delete;
    ~QueueGuard() {
        if (queue.created() && !unlink_unless_collected())
            say("collector", std::string("left the log queue \"") + kLogQueueName +
                                 "\" in place: a kez log is reading it");
    }
};

}  // namespace

int run_demo(const std::vector<std::string> &args) {
    bool tcp = false;
    Options p("kez demo", args);
    while (p.next()) {
        if (p.flag("--tcp"))
            tcp = true;
        else
            p.unknown();
    }
    refuse_beside_a_collector();
    ::signal(SIGPIPE, SIG_IGN);

    // The collector first, so that the queue exists before anyone logs.
    say("demo",
        "a KEZC client sends one request to a KEZS service and reads its reply; the "
        "name in brackets says which process printed a line");
    LogQueue queue = LogQueue::open();
    announce(queue);
    QueueGuard queue_guard{queue};
    Listener listener = listen_for_the_client(tcp);

    // Ctrl-C stops the demo's processes; the demo itself still cleans up.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);

    Child service{"service", "demo-service"};
    start(service, [&] { return service_main(listener); });
    say("demo", format("started the service (pid %d), listening at ", service.pid) +
                    listener.endpoint().where());
    listener.close_socket();
    Child client{"client", "demo-client"};
    start(client, [&] { return client_main(listener.endpoint()); });
    say("demo", format("started the client (pid %d)", client.pid));

    Collected collected;
    bool timed_out = collect(queue, service, client, collected);
    say("collector", collected.report());
    return verdict(service, client, timed_out);
}

}  // namespace kez::tool
