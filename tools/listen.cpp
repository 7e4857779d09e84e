// `kez listen`: a listener of any IPC type, printing what it receives.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "elements.h"
#include "listener.h"
#include "options.h"
#include "tool.h"

namespace kez::tool {

const char kListenUsage[] =
    R"(usage: kez listen TYPE [NAME] [--tcp PORT] [--reply HEX | --echo] [--count N] [--wait MS]

Listens where the connector of IPC type TYPE (its number or its name, below)
connects: the type's local socket under /var/run (NAME: the device of types
5 and 6, the listener's name of type 7), or TCP on the pair's address and
PORT (0: any free one). Prints each message it receives, decoded as kez
decode prints it, until Ctrl-C.

  --tcp PORT        listen on TCP PORT instead of the local socket
  --reply HEX       answer every message with these elements (hex text)
  --echo            answer every message with the message itself
  --count N         stop after N connections
  --wait MS         stop when no connection or message comes for MS ms

IPC types:
)" KEZ_TOOL_TYPE_LINES;

namespace {

// A volatile sig_atomic_t is what a handler may portably write. The handler does nothing else,
// since printing or allocating inside it could interrupt the same work half done.
volatile std::sig_atomic_t stop_requested = 0;
extern "C" void on_stop(int) { stop_requested = 1; }

}  // namespace

int run_listen(const std::vector<std::string> &args) {
    std::vector<std::string> operands;
    std::optional<uint16_t> tcp;
    std::optional<std::vector<uint8_t>> reply;
    bool echo = false;
    long count = 0;
    long wait_ms = 0;
    Options p("kez listen", args);
    while (p.next()) {
        std::string v;
        if (p.value("--tcp", v)) {
            tcp = static_cast<uint16_t>(p.number("--tcp", v, 0, 65535));
        } else if (p.value("--reply", v)) {
            reply = parse_hex(std::span(reinterpret_cast<const uint8_t *>(v.data()), v.size()));
        } else if (p.flag("--echo")) {
            echo = true;
        } else if (p.value("--count", v)) {
            count = p.number("--count", v, 1, 1000000);
        } else if (p.value("--wait", v)) {
            wait_ms = p.number("--wait", v, 1, 86400000);
        } else if (p.operand(v)) {
            operands.push_back(v);
        } else {
            p.unknown();
        }
    }
    if (operands.empty() || operands.size() > 2)
        throw UsageError("kez listen: give TYPE and, for types 5 to 7, NAME");
    if (echo && reply) throw UsageError("kez listen: --reply or --echo, not both");
    if (reply) check_payload("the --reply message", *reply);
    const uint32_t type = parse_ipc_type(operands[0]);
    Endpoint where = endpoint_for(type, operands.size() > 1 ? operands[1] : "", tcp);

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

    const int out = STDOUT_FILENO;
    Listener listener = Listener::open(where);
    ServeHooks hooks;
    hooks.say = [out](const std::string &line) { write_all(out, line + "\n"); };
    hooks.stop = [] { return stop_requested != 0; };
    if (echo)
        hooks.reply = [](std::span<const uint8_t> m) {
            return std::optional(std::vector<uint8_t>(m.begin(), m.end()));
        };
    else if (reply)
        hooks.reply = [&](std::span<const uint8_t>) { return reply; };
    hooks.say(std::string("listening at ") + listener.endpoint().where() + " for " +
              kez_ipc_type_string(type));
    long served = serve(listener, count, static_cast<int>(wait_ms), hooks);
    // A stop by signal, or every connection asked for served whole.
    return stop_requested || count == 0 || served == count ? 0 : 1;
}

}  // namespace kez::tool
