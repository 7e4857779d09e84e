// The tool's one listener and one connector: where an IPC type's connector
// connects, a socket listening there, the connections it accepts, and the
// connector's side of one exchange. `kez listen`, `kez send` and `kez demo`
// are built on these.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kez.hpp"
#include "kez/server.hpp"

namespace kez::tool {

// Where the connector of an IPC type connects.
struct Endpoint {
    uint32_t type = 0;
    bool tcp = false;
    uint32_t address = 0;  // IPv4, host byte order (TCP)
    uint16_t port = 0;     // host byte order (TCP); 0 asks a listener for any free port
    std::string path;      // the local socket's path (not TCP)
    std::string where() const;
};

// The IPC types as the usage texts of `kez listen` and `kez send` list them,
// one a line ("  1 KEZC_TO_KEZS_SYNC (sync KEZC to KEZS)"), from the list of
// kez.h; the shell completion reads the names there.
#define KEZ_TOOL_TYPE_LINE_(name, value, pair, text) "  " #value " " #name " (" text ")\n"
#define KEZ_TOOL_TYPE_LINES KEZ_IPC_TYPE_MAP(KEZ_TOOL_TYPE_LINE_)

// The IPC type that |word| names: its number or its name (KEZC_TO_KEZS_SYNC,
// in any case). Throws UsageError otherwise.
uint32_t parse_ipc_type(const std::string &word);

// The endpoint of |type| by this process's endpoint settings, with |name|
// (the device of types 5 and 6, the listener's name of type 7). With
// |tcp_port|, TCP on the pair's address and that port. Throws UsageError
// when |name| is missing, not allowed or makes the path too long, and for TCP
// with type 7.
Endpoint endpoint_for(uint32_t type, const std::string &name, std::optional<uint16_t> tcp_port);

// Makes the local sockets of types 1 to 6 end in |id| instead of "id" in
// this process (--sockid), for the listener and for the connector. Throws
// UsageError when |id| is empty, longer than 19 characters or holds a '/'.
void use_sockid(const std::string &id);

// What a user without root can do where a local socket under /var/run
// refuses it (EACCES), for the messages that say so.
extern const char kWithoutRoot[];

// Makes |endpoint|'s connector use it in this process: the pair's protocol,
// and over TCP its address and port.
void connect_there(const Endpoint &endpoint);

// A kez::listener at an endpoint, with the endpoint as bound. It removes its
// local socket's path when it goes.
class Listener {
public:
    // Binds and listens at |endpoint|. A socket file there that nothing
    // listens on any more (left by a killed listener) is replaced; one in use
    // is not. Throws Failure saying why it cannot listen there; |refused|, when
    // given, receives that text instead for a local path that cannot be bound
    // (the Listener is then closed).
    // A local socket file is made with |mode| (0600: the process's own user
    // and root alone may connect).
    static Listener open(const Endpoint &endpoint, std::string *refused = nullptr, int mode = 0600);

    bool is_open() const { return static_cast<bool>(socket_); }
    int fd() const { return socket_.fd(); }
    // The endpoint as bound: over TCP with the port that was given out.
    const Endpoint &endpoint() const { return endpoint_; }
    // Closes the listening socket in this process; the path is still removed
    // when the Listener goes.
    void close_socket() { socket_.close_socket(); }

    // Waits up to |timeout_ms| for a connection; an empty one when none came.
    // Throws Failure when accepting fails.
    kez::connection accept(int timeout_ms);

private:
    kez::listener socket_;
    Endpoint endpoint_;
};

// Printing sinks of serve(): |say| gets each line of what happened.
struct ServeHooks {
    std::function<void(const std::string &)> say;
    // The reply to a message, or nothing for none.
    std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)> reply;
    // Checked between waits; true ends serving.
    std::function<bool()> stop;
    // Who serve_many() admits; unset: root and this process's user, over a
    // local socket by their credentials, over TCP from the loopback by the
    // owner of their socket.
    std::optional<kez::admission> admit;
    // TLS for serve_many()'s TCP connections (kez::server::use_tls).
    std::optional<kez::tls::context> tls;
    // What serve_many() shows of each message: at most this many elements
    // and value bytes in all (0: no cap); the rest is counted on a line.
    size_t shown_elements = 0;
    size_t shown_bytes = 0;
};

// Accepts connections on |listener| one at a time, each until its peer goes,
// prints each message's elements and sends the replies that |hooks| give.
// Ends after |connections| connections (0: until stopped) or, when
// |wait_ms| is above 0, when no connection or message comes in that long.
// Returns the number of connections served whole (every reply sent).
long serve(Listener &listener, long connections, int wait_ms, const ServeHooks &hooks);

// The same on kez::server: many connections at once, each message shown
// with its peer's credentials, refused frames and the reason each
// connection ended said in words. Ends after |connections| connections have
// ended (0: until stopped) or when nothing comes for |wait_ms| (0: never).
// Returns the number of connections served whole.
long serve_many(Listener &listener, long connections, int wait_ms, const ServeHooks &hooks);

// The connector's side of one exchange, through the registered IPC vector:
// open, send, a reply waited for, close.
struct Sent {
    kez_status_t open = KEZ_ERROR_UNSPECIFIED;
    kez_status_t send = KEZ_ERROR_UNSPECIFIED;
    kez_status_t receive = KEZ_ERROR_UNSPECIFIED;  // left so when not waited for
    kez_status_t close = KEZ_ERROR_UNSPECIFIED;
    std::vector<uint8_t> reply;
};
// Opens a connection of |type| (with |name|) by the endpoint settings, sends
// |elements| as one message and, with |timeout_ms| above 0, waits that long
// for a reply. The IPC vector must be registered.
Sent send_and_wait(uint32_t type, const std::string &name, std::span<const uint8_t> elements,
                   uint32_t timeout_ms);

// Every line of |text| led by two spaces, without a final newline.
std::string indent(const std::string &text);

// Throws Failure naming |what| unless |payload| is a message that a receiver
// takes: whole elements, 5 to KEZ_IPC_MSG_MAX_PAYLOAD bytes.
void check_payload(const std::string &what, std::span<const uint8_t> payload);

}  // namespace kez::tool
