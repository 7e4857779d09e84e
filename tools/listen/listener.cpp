// The tool's listener and connector, on the C++ layer over the library's
// Linux transport.
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "elements.h"
#include "kez/wire/peers.hpp"
#include "tool.h"

namespace kez::tool {
namespace {

std::string dotted(uint32_t address) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The status of a C++ layer result as the library names it.
kez_status_t status_of(const std::error_code &error) {
    return error ? static_cast<kez_status_t>(error.value()) : kez_status_t{KEZ_SUCCESS};
}
std::string status_text(const std::error_code &error) {
    return kez_status_string(status_of(error));
}

// "message of N bytes:" and the message's elements, as kez decode lists them;
// with |elements| or |value_bytes| above 0, at most that many elements and
// value bytes in all, and a line that counts what is not shown.
std::string message_text(std::span<const uint8_t> bytes, size_t elements = 0,
                         size_t value_bytes = 0) {
    Message m = split_elements(bytes, 0);
    size_t hidden_elements = 0, hidden_bytes = 0;
    if (elements > 0 && m.elements.size() > elements) {
        for (size_t i = elements; i < m.elements.size(); ++i)
            hidden_bytes += m.elements[i].value.size();
        hidden_elements = m.elements.size() - elements;
        m.elements.resize(elements);
    }
    if (value_bytes > 0) {
        size_t left = value_bytes;
        for (Element &e : m.elements) {
            // Numbers and short values are shown whole, as one line each.
            const size_t shown =
                e.value.size() <= 16 ? e.value.size() : std::min(left, e.value.size());
            hidden_bytes += e.value.size() - shown;
            e.value = e.value.first(shown);
            left -= std::min(left, shown);
        }
    }
    std::string text = "message of " + std::to_string(bytes.size()) + " bytes:\n" +
                       indent(format_message(m, bytes.size(), "bytes"));
    if (hidden_elements > 0 || hidden_bytes > 0)
        text += "\n  (not shown: " + std::to_string(hidden_elements) + " more elements, " +
                std::to_string(hidden_bytes) + " bytes of values)";
    if (m.damage)
        text += "\n  damaged at offset " + std::to_string(m.damage->offset) + ": " + m.damage->what;
    return text;
}

using Clock = std::chrono::steady_clock;
bool waited_out(int wait_ms, Clock::time_point since) {
    return wait_ms > 0 && Clock::now() - since > std::chrono::milliseconds(wait_ms);
}

}  // namespace

std::string Endpoint::where() const {
    return tcp ? "TCP " + dotted(address) + ":" + std::to_string(port) : path;
}

uint32_t parse_ipc_type(const std::string &word) {
    const std::optional<uint32_t> number = parse_u32(word);
    for (const peers::type &t : peers::kTypes)
        if (number ? *number == t.value : same_name(word, t.name)) return t.value;
    throw UsageError("'" + word + "' is no IPC type: its number or its name (kez help listen)");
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
        throw UsageError(
            std::string(kez_ipc_type_string(type)) + " needs a NAME (" +
            (rule->which == peers::pair::device ? "the device" : "the listener's name") + ")");
    char path[108];
    switch (peers::compose_path(type, named ? name.c_str() : nullptr, path)) {
    case peers::path_result::ok: break;
    case peers::path_result::slash_in_name: throw UsageError("a NAME holds no '/': '" + name + "'");
    default: throw UsageError("the socket path of '" + name + "' is longer than 99 characters");
    }
    e.path = path;
    return e;
}

void use_sockid(const std::string &id) {
    if (id.empty() || id.size() > 19 || id.find('/') != std::string::npos)
        throw UsageError("--sockid takes 1 to 19 characters without a '/', not '" + id + "'");
    set_sock_id(id.c_str());
}

const char kWithoutRoot[] =
    "the local sockets live at fixed paths under /var/run, which only root may "
    "use: without root, try the stack in private namespaces, where this user has "
    "a /var/run of its own (make demo, or tests/ns-run COMMAND from the source "
    "tree), or over TCP (--tcp PORT at both ends)";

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

Listener Listener::open(const Endpoint &endpoint, std::string *refused, int mode) {
    const auto type = static_cast<kez_ipc_type>(endpoint.type);
    auto opened = endpoint.tcp ? kez::listener::tcp(type, endpoint.address, endpoint.port)
                               : kez::listener::at_path(type, endpoint.path, {.mode = mode});
    if (const std::error_code &error = opened.error) {
        if (endpoint.tcp)
            throw Failure("cannot listen on " + endpoint.where() + ": " + error.message());
        // A live listener's socket, or a file that is no socket.
        if (error == std::errc::address_in_use)
            throw Failure(endpoint.path + " is in use: another process listens there");
        if (error == std::errc::file_exists)
            throw Failure(endpoint.path + " exists already and is no socket: it is left alone");
        const std::string hint =
            error == std::errc::permission_denied ? std::string("; ") + kWithoutRoot : "";
        if (refused == nullptr)
            throw Failure("cannot listen at " + endpoint.path + ": " + error.message() + hint);
        *refused = endpoint.path + ": " + error.message();
        return {};
    }
    Listener l;
    l.socket_ = std::move(opened.value);
    l.endpoint_ = endpoint;
    if (endpoint.tcp) l.endpoint_.port = l.socket_.port();
    return l;
}

kez::connection Listener::accept(int timeout_ms) {
    auto accepted = socket_.accept(std::chrono::milliseconds(timeout_ms));
    const std::error_code &error = accepted.error;
    if (!error) return std::move(accepted.value);
    if (error == kez::status{KEZ_ERROR_IPC_TIMEOUT}) return {};
    if (error == kez::status{KEZ_ERROR_NO_RESOURCES}) throw Failure("no memory for a connection");
    throw Failure("accept: " + error.message());
}

long serve(Listener &listener, long connections, int wait_ms, const ServeHooks &hooks) {
    auto stopped = [&] { return hooks.stop && hooks.stop(); };
    long accepted = 0, whole = 0;
    auto idle_since = Clock::now();
    while ((connections == 0 || accepted < connections) && !stopped()) {
        kez::connection connection = listener.accept(100);
        if (!connection) {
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
            pollfd p{connection.fd(), POLLIN, 0};
            if (connection.context()->msg_queue == nullptr && ::poll(&p, 1, 100) <= 0) {
                if (!waited_out(wait_ms, idle_since)) continue;
                hooks.say(name + ": no message within " + std::to_string(wait_ms) + " ms");
                ok = false;
                break;
            }
            auto received = connection.receive(std::chrono::milliseconds(0));
            kez::message &message = received.value;
            if (message.empty()) {
                hooks.say(name + " closed: " + status_text(received.error));
                break;
            }
            idle_since = Clock::now();
            const std::span<const uint8_t> bytes = message.bytes();
            hooks.say(message_text(bytes));
            std::optional<std::vector<uint8_t>> reply;
            if (hooks.reply) reply = hooks.reply(bytes);
            message.reset();
            if (reply) {
                const std::error_code sent = connection.send(*reply).error;
                hooks.say("reply of " + std::to_string(reply->size()) +
                          " bytes: " + status_text(sent));
                if (sent) ok = false;
            }
        }
        if (ok) ++whole;
        idle_since = Clock::now();
    }
    return whole;
}

namespace {

// One connection of serve_many: its name in the listing, and whether every
// reply to it went out.
struct Served {
    std::string name;
    bool whole = true;
};
Served &served(kez::session &s) { return std::any_cast<Served &>(s.state()); }

// Ends that leave a connection served whole: its peer left, or the frame it
// sent was refused (the peer's fault, not the listener's).
bool served_whole(kez::close_reason why) {
    using enum kez::close_reason;
    return why == peer_closed || why == cut_frame || why == refused_length || why == stopped;
}

// What serve_many counts and prints, as the server's handlers.
struct ManyServe {
    const ServeHooks &hooks;
    long limit;  // connections to serve; 0: no limit
    kez::server *server = nullptr;
    long accepted = 0, ended = 0, whole = 0;
    Clock::time_point active = Clock::now();

    void reply(kez::session &s, std::span<const uint8_t> message) {
        const auto reply = hooks.reply(message);
        if (!reply) return;
        const std::error_code sent = s.send(*reply).error;
        hooks.say("reply of " + std::to_string(reply->size()) + " bytes: " + status_text(sent));
        if (!sent) return;
        served(s).whole = false;  // served on, each later reply would fail as well
        s.close();
    }
    kez::server::handlers handlers() {
        kez::server::handlers h;
        h.on_open = [this](kez::session &s) {
            s.state() = Served{"connection " + std::to_string(++accepted)};
            active = Clock::now();
            hooks.say(served(s).name + " accepted from " + s.peer().text());
        };
        h.on_message = [this](kez::session &s, std::span<const uint8_t> m) {
            active = Clock::now();
            hooks.say(served(s).name + " (" + s.peer().text() +
                      "): " + message_text(m, hooks.shown_elements, hooks.shown_bytes));
            if (hooks.reply) reply(s, m);
        };
        h.on_refused = [this](kez::session &s, kez::frame_fault f) {
            hooks.say(served(s).name + ": frame refused: " + kez::to_text(f));
        };
        h.on_close = [this](kez::session &s, kez::close_reason why) {
            active = Clock::now();
            hooks.say(served(s).name + " closed: " + kez::to_text(why));
            if (served(s).whole && served_whole(why)) ++whole;
            if (limit > 0 && ++ended >= limit) server->stop();
        };
        return h;
    }
};

}  // namespace

long serve_many(Listener &listener, long connections, int wait_ms, const ServeHooks &hooks) {
    ManyServe state{hooks, connections};
    kez::server_limits limits;
    limits.drain = std::chrono::milliseconds(100);  // a stop is at once
    const Endpoint &where = listener.endpoint();
    kez::admission admit = hooks.admit ? *hooks.admit : kez::admission{};
    kez::server server(state.handlers(), limits, std::move(admit));
    state.server = &server;
    if (hooks.tls && where.tcp) (void)server.use_tls(*hooks.tls);
    // The listener keeps its own socket, and removes its path when it goes.
    const int copy = ::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0);
    if (auto r = server.listen_socket(copy, static_cast<kez_ipc_type>(where.type)); !r) {
        if (copy >= 0) ::close(copy);
        throw Failure("cannot serve at " + where.where() + ": " + r.error.message());
    }
    while (server.process()) {
        if (hooks.stop && hooks.stop()) {
            server.stop();
        } else if (waited_out(wait_ms, state.active)) {
            hooks.say("no connection or message within " + std::to_string(wait_ms) + " ms");
            server.stop();
        } else {
            pollfd p{server.fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(server.next_timeout().count()));
        }
    }
    return state.whole;
}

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

void check_payload(const std::string &what, std::span<const uint8_t> payload) {
    if (payload.size() < 5 || payload.size() > KEZ_IPC_MSG_MAX_PAYLOAD)
        throw Failure(what + " is " + std::to_string(payload.size()) +
                      " bytes; a receiver takes 5 to " + std::to_string(KEZ_IPC_MSG_MAX_PAYLOAD));
    Message m = split_elements(payload, 0);
    if (m.damage)
        throw Failure(what + " is damaged at offset " + std::to_string(m.damage->offset) + ": " +
                      m.damage->what);
}

Sent send_and_wait(uint32_t type, const std::string &name, std::span<const uint8_t> elements,
                   uint32_t timeout_ms) {
    Sent s;
    auto opened = kez::connection::open(static_cast<kez_ipc_type>(type),
                                        name.empty() ? nullptr : name.c_str());
    s.open = status_of(opened.error);
    if (opened.error) return s;
    kez::connection &connection = opened.value;
    s.send = status_of(connection.send(elements).error);
    if (s.send == KEZ_SUCCESS && timeout_ms > 0) {
        const auto reply = connection.receive(std::chrono::milliseconds(timeout_ms));
        s.receive = status_of(reply.error);
        s.reply.assign(reply.value.bytes().begin(), reply.value.bytes().end());
    }
    s.close = status_of(connection.close().error);
    return s;
}

}  // namespace kez::tool
