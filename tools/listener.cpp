// The tool's listener and connector over the library's Linux transport.
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elements.h"
#include "kez/peers.hpp"
#include "tool.h"

namespace kez::tool {
namespace {

constexpr const char *kTypeNames[] = {"KEZC_TO_KEZS_SYNC",  "KEZC_TO_KEZS_ASYNC",
                                      "KEZM_TO_KEZS_SYNC",  "KEZM_TO_KEZS_ASYNC",
                                      "KEZS_TO_KEZD_SYNC",  "KEZS_TO_KEZD_ASYNC",
                                      "KEZS_TO_KEZC_ASYNC"};

// How long a send on an accepted connection waits for room, as an opened
// connection's send does, so that a peer that stops reading cannot hold the
// listener.
constexpr long kSendWaitMs = 10000;

// Opens the tool's listening sockets, serves what connects to them and sends single messages,
// turning library statuses into text or exceptions. An Endpoint from endpoint_for goes to
// Listener::open; then serve takes connections one after another, or serve_many takes many at once
// through the handlers of a kez::server. Both report through ServeHooks and return how many
// connections were served whole. On the connecting side, connect_there must run before
// send_and_wait, because it writes the settings that the library's open reads.
std::string dotted(uint32_t address) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// True when |addr| names a socket file that nothing listens on any more.
bool stale_socket(const sockaddr_un &addr) {
    struct stat st {};
    if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool refused = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
                   errno == ECONNREFUSED;
    ::close(probe);
    return refused;
}

using Clock = std::chrono::steady_clock;
bool waited_out(int wait_ms, Clock::time_point since) {
    // A limit of 0 or less never runs out, which is how callers ask for an endless wait.
    return wait_ms > 0 && Clock::now() - since > std::chrono::milliseconds(wait_ms);
}

}  // namespace

std::string Endpoint::where() const {
    return tcp ? "TCP " + dotted(address) + ":" + std::to_string(port) : path;
}

uint32_t parse_ipc_type(const std::string &word) {
    if (word.size() == 1 && word[0] >= '1' && word[0] <= '7')
        return static_cast<uint32_t>(word[0] - '0');
    std::string upper = word;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (uint32_t t = 1; t <= 7; ++t)
        if (upper == kTypeNames[t - 1]) return t;
    throw UsageError("'" + word + "' is no IPC type: 1 to 7, or a name such as KEZC_TO_KEZS_SYNC");
}

Endpoint endpoint_for(uint32_t type, const std::string &name, std::optional<uint16_t> tcp_port) {
    const peers::rule *rule = peers::rule_for(type);
    if (rule == nullptr) throw UsageError("IPC type " + std::to_string(type) + " is invalid");
    const bool named = rule->which == peers::pair::device || rule->which == peers::pair::server;
    Endpoint e;
    e.type = type;
    if (tcp_port) {
        if (rule->port == nullptr)
            throw UsageError(std::string(kez_ipc_type_string(type)) +
                             " connects over a local socket only, never over TCP");
        e.tcp = true;
        e.address = *rule->address;
        e.port = *tcp_port;
        return e;
    }
    if (named && name.empty())
        throw UsageError(std::string(kez_ipc_type_string(type)) + " needs a NAME (" +
                         (rule->which == peers::pair::device ? "the device" : "the listener's name") +
                         ")");
    char path[108];
    switch (peers::compose_path(type, named ? name.c_str() : nullptr, path)) {
    case peers::path_result::ok: break;
    case peers::path_result::slash_in_name: throw UsageError("a NAME holds no '/': '" + name + "'");
    default: throw UsageError("the socket path of '" + name + "' is longer than 99 characters");
    }
    e.path = path;
    return e;
}

// Changes settings shared by the whole process, so later opens of the same pair are affected too.
// The endpoint's type must be one that rule_for knows, as endpoint_for makes sure, since the rule
// is dereferenced unchecked.
void connect_there(const Endpoint &e) {
    // The settings of the type's pair, written where the library's open reads
    // them; the server pair has none, being always local.
    const peers::rule &rule = *peers::rule_for(e.type);
    if (rule.protocol == nullptr) return;
    *rule.protocol = e.tcp ? KEZ_IPC_PROTO_TCP : KEZ_IPC_PROTO_LOCAL;
    if (e.tcp) {
        *rule.address = e.address;
        *rule.port = e.port;
    }
}

Listener Listener::open(const Endpoint &endpoint, std::string *refused) {
    Listener l;
    l.endpoint_ = endpoint;
    l.fd_ = ::socket(endpoint.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd_ < 0) throw Failure(std::string("cannot create a socket: ") + std::strerror(errno));
    if (endpoint.tcp) {
        int on = 1;
        ::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(endpoint.address);
        addr.sin_port = htons(endpoint.port);
        socklen_t len = sizeof addr;
        if (::bind(l.fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(l.fd_, 8) != 0 ||
            ::getsockname(l.fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw Failure("cannot listen on " + endpoint.where() + ": " + std::strerror(errno));
        l.endpoint_.port = ntohs(addr.sin_port);
        return l;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, endpoint.path.c_str(), endpoint.path.size() + 1);
    auto bind_path = [&] { return ::bind(l.fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr); };
    int bound = bind_path();
    if (bound != 0 && errno == EADDRINUSE && stale_socket(addr)) {
        // Left by a listener that was killed: nothing answers there.
        ::unlink(endpoint.path.c_str());
        bound = bind_path();
    }
    if (bound != 0) {
        int err = errno;
        if (err == EADDRINUSE)
            throw Failure(endpoint.path + " exists already and is in use, or is no socket: "
                                          "another process holds it");
        if (refused == nullptr)
            throw Failure("cannot listen at " + endpoint.path + ": " + std::strerror(err));
        *refused = endpoint.path + ": " + std::strerror(err);
        l.reset();
        return l;
    }
    l.owns_path_ = true;
    if (::listen(l.fd_, 8) != 0)
        throw Failure("cannot listen at " + endpoint.path + ": " + std::strerror(errno));
    return l;
}

Listener::Listener(Listener &&other) noexcept
    : fd_(other.fd_), endpoint_(std::move(other.endpoint_)), owns_path_(other.owns_path_) {
    other.fd_ = -1;
    other.owns_path_ = false;
}

Listener &Listener::operator=(Listener &&other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        endpoint_ = std::move(other.endpoint_);
        owns_path_ = other.owns_path_;
        other.fd_ = -1;
        other.owns_path_ = false;
    }
    return *this;
}

Listener::~Listener() { reset(); }

void Listener::reset() {
    close_socket();
    if (owns_path_) ::unlink(endpoint_.path.c_str());
    owns_path_ = false;
}

void Listener::close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

kez_ipc_ctx *Listener::accept(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) throw Failure(std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) return nullptr;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) return nullptr;
        throw Failure(std::string("accept: ") + std::strerror(errno));
    }
    timeval wait{kSendWaitMs / 1000, kSendWaitMs % 1000 * 1000};
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // The accepted socket in a context of its own: zero-filled from calloc,
    // so that the transport's close frees it.
    auto *ctx = static_cast<kez_ipc_ctx *>(std::calloc(1, sizeof(kez_ipc_ctx)));
    if (ctx == nullptr) {
        ::close(conn);
        throw Failure("no memory for a connection");
    }
    ctx->fd = conn;
    ctx->ipc_type = endpoint_.type;
    return ctx;
}

long serve(Listener &listener, long connections, int wait_ms, const ServeHooks &hooks) {
    auto stopped = [&] { return hooks.stop && hooks.stop(); };
    long accepted = 0, whole = 0;
    auto idle_since = Clock::now();
    while ((connections == 0 || accepted < connections) && !stopped()) {
        kez_ipc_ctx *ctx = listener.accept(100);
        if (ctx == nullptr) {
            if (!waited_out(wait_ms, idle_since)) continue;
            hooks.say("no connection within " + std::to_string(wait_ms) + " ms");
            break;
        }
        const std::string name = "connection " + std::to_string(++accepted);
        hooks.say(name + " accepted");
        bool ok = true;
        idle_since = Clock::now();
        while (!stopped()) {
            // The wait is the listener's own, so that the library logs only
            // what arrives, not every turn of the wait.
            pollfd p{ctx->fd, POLLIN, 0};
            if (ctx->msg_queue == nullptr && ::poll(&p, 1, 100) <= 0) {
                if (!waited_out(wait_ms, idle_since)) continue;
                hooks.say(name + ": no message within " + std::to_string(wait_ms) + " ms");
                ok = false;
                break;
            }
            uint8_t *msg = nullptr;
            int32_t len = 0;
            kez_status_t st = kez_linux_ipc_receive(ctx, 0, &msg, &len);
            if (len <= 0) {
                hooks.say(name + " closed: " + kez_status_string(st));
                break;
            }
            idle_since = Clock::now();
            std::span<const uint8_t> bytes(msg, static_cast<size_t>(len));
            Message m = split_elements(bytes, 0);
            std::string text = "message of " + std::to_string(len) + " bytes:\n" +
                               indent(format_message(m, bytes.size(), "bytes"));
            if (m.damage)
                text += "\n  damaged at offset " + std::to_string(m.damage->offset) + ": " +
                        m.damage->what;
            hooks.say(text);
            std::optional<std::vector<uint8_t>> reply;
            if (hooks.reply) reply = hooks.reply(bytes);
            uint32_t n = static_cast<uint32_t>(len);
            kez_free_z(&msg, &n);
            if (reply) {
                std::vector<uint8_t> buffer = builder_of(*reply);
                st = kez_linux_ipc_send(ctx, buffer.data(), static_cast<uint32_t>(buffer.size()));
                hooks.say("reply of " + std::to_string(reply->size()) + " bytes: " +
                          kez_status_string(st));
                if (st != KEZ_SUCCESS) ok = false;
            }
        }
        kez_linux_ipc_close(&ctx);
        if (ok) ++whole;
        idle_since = Clock::now();
    }
    return whole;
}

// Puts two spaces before each line and drops the last newline: "a\nb\n" becomes "  a\n  b", and an
// empty text stays empty.
std::string indent(const std::string &text) {
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out += "  " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

long parse_number(const std::string &command, const std::string &option, const std::string &text,
                  long min, long max) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max || !std::isdigit(
            static_cast<unsigned char>(text[0])))
        throw UsageError(command + ": " + option + " takes a number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", not '" + text + "'");
    return v;
}

void check_payload(const std::string &what, std::span<const uint8_t> payload) {
    // The size is tested before the elements are split, so a payload of the wrong length is
    // reported as such and not as damage.
    if (payload.size() < 5 || payload.size() > KEZ_IPC_MSG_MAX_PAYLOAD)
        throw Failure(what + " is " + std::to_string(payload.size()) +
                      " bytes; a receiver takes 5 to " + std::to_string(KEZ_IPC_MSG_MAX_PAYLOAD));
    Message m = split_elements(payload, 0);
    if (m.damage)
        throw Failure(what + " is damaged at offset " + std::to_string(m.damage->offset) + ": " +
                      m.damage->what);
}

std::vector<uint8_t> builder_of(std::span<const uint8_t> payload) {
    std::vector<uint8_t> buffer(4 + payload.size());
    uint8_t *cursor = buffer.data();
    put4bytes(&cursor, static_cast<uint32_t>(buffer.size()));
    std::copy(payload.begin(), payload.end(), buffer.begin() + 4);
    return buffer;
}

Sent send_and_wait(uint32_t type, const std::string &name, const uint8_t *buffer, uint32_t used,
                   uint32_t timeout_ms) {
    Sent s;
    kez_ipc_ctx *ctx = nullptr;
    s.open = kez_ipc_open(type, name.empty() ? nullptr : name.c_str(), &ctx);
    if (s.open != KEZ_SUCCESS) return s;
    s.send = kez_ipc_send(ctx, buffer, used);
    if (s.send == KEZ_SUCCESS && timeout_ms > 0) {
        uint8_t *msg = nullptr;
        int32_t len = 0;
        s.receive = kez_ipc_receive(ctx, timeout_ms, &msg, &len);
        if (len > 0) {
            s.reply.assign(msg, msg + len);
            uint32_t n = static_cast<uint32_t>(len);
            kez_free_z(&msg, &n);
        }
    }
    s.close = kez_ipc_close(&ctx);
    return s;
}

}  // namespace kez::tool
