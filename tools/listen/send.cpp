// `kez send`: a connector of any IPC type; sends one message, prints the reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "elements.h"
#include "listener.h"
#include "options.h"
#include "tls_options.h"
#include "tool.h"

namespace kez::tool {

const char kSendUsage[] =
    R"(usage: kez send TYPE [NAME] (HEX | --file FILE) [--tcp PORT] [--sockid ID] [--timeout MS]
                [--tls-cert FILE --tls-key FILE --tls-ca FILE [--tls-peer NAME]]

Connects as the connector of IPC type TYPE (its number or its name, below;
NAME: the device of types 5 and 6, the listener's name of type 7) and sends
one message: the elements given as hex text, or read from FILE as they are.
Waits for a reply and prints it decoded.

  --file FILE       send the elements read from FILE
  --tcp PORT        connect over TCP to the pair's address and PORT
  --sockid ID       the local socket's name ends in ID instead of "id"
                    (types 1 to 6; as set_sock_id sets it)
  --timeout MS      wait MS ms for the connection and MS ms for the reply
                    (default 5000; 0: connect within 5000 ms, wait for no reply)
)" KEZ_TOOL_TLS_USAGE("the service's name in its certificate (DNS or IP)") R"(
With --tls-cert, --tls-key and --tls-ca (and --tcp), the message goes inside
TLS 1.3: the service must show a certificate of the CA that carries the
--tls-peer name (by default the address connected to), and the handshake is
done within 10 s after the connect, or the send fails saying why.

A socket file that is absent or that nothing listens on, and a TCP port that
refuses, fail at once; a listener that does not accept in time fails when
the time-out has passed. The status that the library's open gives in each
case is named beside the reason.

IPC types:
)" KEZ_TOOL_TYPE_LINES;

namespace {

using Clock = std::chrono::steady_clock;

// Why a connect failed, in words, with the status the library's open gives
// for the same failure.
[[noreturn]] void refuse(const Endpoint &where, int err, kez_status_t status) {
    throw Failure("cannot connect to " + where.where() + ": " + std::strerror(err) + " (" +
                  kez_status_string(status) + ")");
}

// A local socket connected to |where| before |deadline|: a listener whose
// backlog is full is tried again every 10 ms; no socket file, or nothing
// listening on it, fails at once.
int connect_local(const Endpoint &where, Clock::time_point deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, where.path.c_str(), where.path.size() + 1);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) refuse(where, errno, KEZ_ERROR_PLATFORM_FAILURE);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        const int err = errno;
        ::close(fd);
        // As the library's open has it: no listener is a closed connection;
        // a socket file whose mode refuses this user, like any other
        // failure, leaves it without a connection after its retries.
        if (err == EACCES || err == EPERM)
            throw Failure("cannot connect to " + where.where() + ": " + std::strerror(err) +
                          ": the socket file's mode does not let this user connect (the "
                          "library's open tries for about 9 s, then returns " +
                          kez_status_string(KEZ_ERROR_NO_RESOURCES) + "); " + kWithoutRoot);
        if (err != EAGAIN)
            refuse(where, err,
                   err == ENOENT || err == ECONNREFUSED ? KEZ_ERROR_IPC_CLOSED
                                                        : KEZ_ERROR_NO_RESOURCES);
        if (Clock::now() >= deadline) refuse(where, ETIMEDOUT, KEZ_ERROR_IPC_CLOSED);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A TCP socket connected to |where| before |deadline|.
int connect_tcp(const Endpoint &where, Clock::time_point deadline) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(where.address);
    addr.sin_port = htons(where.port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) refuse(where, errno, KEZ_ERROR_PLATFORM_FAILURE);
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLOUT, 0};
            socklen_t len = sizeof err;
            if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) == 0)
                err = ETIMEDOUT;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    if (err != 0) {
        ::close(fd);
        refuse(where, err, err == ETIMEDOUT ? KEZ_ERROR_IPC_TIMEOUT : KEZ_ERROR_NO_RESOURCES);
    }
    return fd;
}

// The connector's connection to |where| within |wait_ms|, as a context of the
// library's Linux transport (its send and receive are the library's own),
// blocking again and with the library's send wait, as its open makes them.
kez::connection connect_within(const Endpoint &where, long wait_ms,
                               const kez::tls::context *tls = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    int fd = where.tcp ? connect_tcp(where, deadline) : connect_local(where, deadline);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval send_wait{KEZ_IPC_SEND_WAIT_MS / 1000, KEZ_IPC_SEND_WAIT_MS % 1000 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
    if (tls != nullptr) {
        std::string why;
        auto secured =
            kez::connection::adopt(fd, static_cast<kez_ipc_type>(where.type), *tls, &why);
        if (secured.error)
            throw Failure("TLS with " + where.where() +
                          " failed: " + (why.empty() ? secured.error.message() : why) + " (" +
                          secured.error.message() + ")");
        return std::move(secured.value);
    }
    auto adopted = kez::connection::adopt(fd, static_cast<kez_ipc_type>(where.type));
    if (adopted.error) refuse(where, ENOMEM, KEZ_ERROR_NO_RESOURCES);
    return std::move(adopted.value);
}

}  // namespace

namespace {

struct SendOptions {
    std::vector<std::string> operands;
    std::optional<uint16_t> tcp;
    std::string file;
    std::string sockid;
    long timeout = 5000;
    TlsOptions tls;
};

SendOptions parse_send_options(const std::vector<std::string> &args) {
    SendOptions o;
    Options p("kez send", args);
    while (p.next()) {
        std::string v;
        if (p.value("--tcp", v))
            o.tcp = static_cast<uint16_t>(p.number("--tcp", v, 1, 65535));
        else if (p.value("--file", v))
            o.file = v;
        else if (p.value("--sockid", v))
            o.sockid = v;
        else if (p.value("--timeout", v))
            o.timeout = p.number("--timeout", v, 0, 86400000);
        else if (take_tls_option(p, o.tls))
            continue;
        else if (p.operand(v))
            o.operands.push_back(v);
        else
            p.unknown();
    }
    // TYPE, NAME where the type takes one, and the hex unless --file.
    const size_t wanted_min = o.file.empty() ? 2 : 1;
    if (o.operands.size() < wanted_min || o.operands.size() > wanted_min + 1)
        throw UsageError("kez send: give TYPE, NAME for types 5 to 7, and HEX or --file FILE");
    if (o.tls.given() && !o.tcp) throw UsageError("kez send: TLS is for TCP: give --tcp PORT");
    return o;
}

// The message to send: the hex operand, or the bytes of --file.
std::vector<uint8_t> message_to_send(const SendOptions &o) {
    std::vector<uint8_t> message;
    if (o.file.empty()) {
        const std::string &hex = o.operands.back();
        message = parse_hex(std::span(reinterpret_cast<const uint8_t *>(hex.data()), hex.size()));
    } else {
        int fd = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Failure("cannot open " + o.file + ": " + std::strerror(errno));
        message = read_all(fd, o.file, KEZ_IPC_MSG_MAX_PAYLOAD);
        ::close(fd);
    }
    check_payload("the message", message);
    return message;
}

// Prints |reply| decoded after |text|; fails when none came or it is damaged.
void print_reply(std::string text, const result<message> &reply, long timeout) {
    const std::span<const uint8_t> bytes = reply.value.bytes();
    if (bytes.empty()) {
        write_all(STDOUT_FILENO, text);
        throw Failure(reply.error == kez::status{KEZ_ERROR_IPC_TIMEOUT}
                          ? "no reply within " + std::to_string(timeout) + " ms"
                          : "no reply: " + reply.error.message());
    }
    Message m = split_elements(bytes, 0);
    text += "reply of " + std::to_string(bytes.size()) + " bytes:\n" +
            format_message(m, bytes.size(), "bytes");
    write_all(STDOUT_FILENO, text);
    if (m.damage)
        throw Failure("the reply is damaged at offset " + std::to_string(m.damage->offset) + ": " +
                      m.damage->what);
}

}  // namespace

int run_send(const std::vector<std::string> &args) {
    const SendOptions o = parse_send_options(args);
    const uint32_t type = parse_ipc_type(o.operands[0]);
    const size_t wanted_min = o.file.empty() ? 2 : 1;
    const std::string name = o.operands.size() == wanted_min + 1 ? o.operands[1] : "";
    std::vector<uint8_t> message = message_to_send(o);
    if (!o.sockid.empty()) use_sockid(o.sockid);
    Endpoint where = endpoint_for(type, name, o.tcp);
    connect_there(where);
    if (std::error_code e = kez::use_linux_transport().error)
        throw Failure("kez_register_ipc_cb: " + e.message());

    std::optional<kez::tls::context> tls;
    if (o.tls.given()) {
        in_addr a{htonl(where.address)};
        char dotted[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        tls = tls_context("kez send", o.tls, kez::tls::role::client, dotted);
    }
    kez::connection connection =
        connect_within(where, o.timeout > 0 ? o.timeout : 5000, tls ? &*tls : nullptr);
    if (std::error_code e = connection.send(message).error)
        throw Failure("cannot send to " + where.where() + ": " + e.message());
    std::string text = "sent " + std::to_string(message.size()) + " bytes to " + where.where() +
                       " as " + kez_ipc_type_string(type) + "\n";
    if (o.timeout == 0) {
        write_all(STDOUT_FILENO, text);
        return 0;
    }
    print_reply(std::move(text), connection.receive(std::chrono::milliseconds(o.timeout)),
                o.timeout);
    return 0;
}

}  // namespace kez::tool
