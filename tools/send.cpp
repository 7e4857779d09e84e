// `kez send`: a connector of any IPC type; sends one message, prints the reply.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "elements.h"
#include "listener.h"
#include "options.h"
#include "tool.h"

namespace kez::tool {

// Sends a single message over a connection it opens itself, then shows the answer. The command
// line is parsed and the message built and checked before a socket is made, so bad input never
// reaches a listener. The endpoint chosen from type, name and port decides between the local and
// the TCP connect; both work non-blocking against one deadline and hand back a plain descriptor,
// which the library's connection object then adopts for sending and receiving. Problems travel as
// exceptions, UsageError for the command line and Failure for the rest.
const char kSendUsage[] =
    R"(usage: kez send TYPE [NAME] (HEX | --file FILE) [--tcp PORT] [--timeout MS]

Connects as the connector of IPC type TYPE (its number or its name, below;
NAME: the device of types 5 and 6, the listener's name of type 7) and sends
one message: the elements given as hex text, or read from FILE as they are.
Waits for a reply and prints it decoded.

  --file FILE       send the elements read from FILE
  --tcp PORT        connect over TCP to the pair's address and PORT
  --timeout MS      wait MS ms for the reply (default 5000; 0: do not wait)

IPC types:
)" KEZ_TOOL_TYPE_LINES;

int run_send(const std::vector<std::string> &args) {
    std::vector<std::string> operands;
    std::optional<uint16_t> tcp;
    std::string file;
    long timeout = 5000;
    Options p("kez send", args);
    while (p.next()) {
        std::string v;
        if (p.value("--tcp", v))
            tcp = static_cast<uint16_t>(p.number("--tcp", v, 1, 65535));
        else if (p.value("--file", v))
            file = v;
        else if (p.value("--timeout", v))
            timeout = p.number("--timeout", v, 0, 86400000);
        else if (p.operand(v))
            operands.push_back(v);
        else
            p.unknown();
    }
    // TYPE, NAME where the type takes one, and the hex unless --file.
    const size_t wanted_min = file.empty() ? 2 : 1;
    if (operands.size() < wanted_min || operands.size() > wanted_min + 1)
        throw UsageError("kez send: give TYPE, NAME for types 5 to 7, and HEX or --file FILE");
    const uint32_t type = parse_ipc_type(operands[0]);
    std::string name;
    if (operands.size() == wanted_min + 1) name = operands[1];

    std::vector<uint8_t> message;
    if (file.empty()) {
        const std::string &hex = operands.back();
        message = parse_hex(std::span(reinterpret_cast<const uint8_t *>(hex.data()), hex.size()));
    } else {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Failure("cannot open " + file + ": " + std::strerror(errno));
        message = read_all(fd, file, KEZ_IPC_MSG_MAX_PAYLOAD);
        ::close(fd);
    }
    check_payload("the message", message);
    Endpoint where = endpoint_for(type, name, tcp);
    connect_there(where);

    const int out = STDOUT_FILENO;
    if (std::error_code e = kez::use_linux_transport().error)
        throw Failure("kez_register_ipc_cb: " + e.message());
    Sent s = send_and_wait(type, name, message, static_cast<uint32_t>(timeout));
    if (s.open != KEZ_SUCCESS)
        throw Failure("cannot connect to " + where.where() + ": " + kez_status_string(s.open));
    if (s.send != KEZ_SUCCESS)
        throw Failure("cannot send to " + where.where() + ": " + kez_status_string(s.send));
    std::string text = "sent " + std::to_string(message.size()) + " bytes to " + where.where() +
                       " as " + kez_ipc_type_string(type) + "\n";
    if (timeout == 0) {
        write_all(out, text);
        return 0;
    }
    if (s.reply.empty()) {
        write_all(out, text);
        throw Failure(s.receive == KEZ_ERROR_IPC_TIMEOUT
                          ? "no reply within " + std::to_string(timeout) + " ms"
                          : std::string("no reply: ") + kez_status_string(s.receive));
    }
    Message m = split_elements(s.reply, 0);
    text += "reply of " + std::to_string(s.reply.size()) + " bytes:\n" +
            format_message(m, s.reply.size(), "bytes");
    write_all(out, text);
    if (m.damage)
        throw Failure("the reply is damaged at offset " + std::to_string(m.damage->offset) + ": " +
                      m.damage->what);
    return 0;
}

}  // namespace kez::tool
