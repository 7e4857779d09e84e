// The kez tool: the library's log collector, a message decoder and a demo.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>

#include "kez.h"
#include "tool.h"

namespace kez::tool {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::vector<uint8_t> read_all(int fd, const std::string &what, size_t limit) {
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("cannot read " + what + ": " + std::strerror(errno));
        if (n == 0) return data;
        if (data.size() + static_cast<size_t>(n) > limit)
            throw Failure(what + " holds more than " + std::to_string(limit) +
                          " bytes: no message is that large");
        data.insert(data.end(), chunk, chunk + n);
    }
}

namespace {

struct Command {
    const char *name;
    const char *summary;  // its line in `kez help`
    int (*run)(const std::vector<std::string> &args);
    const char *(*usage)();
};

constexpr Command kCommands[] = {
    {"log", "print the library's log records as they arrive", run_log, [] { return kLogUsage; }},
    {"decode", "print the elements of a message or a frame", run_decode,
     [] { return kDecodeUsage; }},
    {"demo", "a client and a service exchange one message here", run_demo,
     [] { return kDemoUsage; }},
    {"listen", "listen where an IPC type's connector connects; print, reply", run_listen,
     [] { return kListenUsage; }},
    {"send", "connect as an IPC type's connector, send, print the reply", run_send,
     [] { return kSendUsage; }},
    {"proxy", "forward an IPC type's connections, record them, inject faults", run_proxy,
     proxy_usage},
    {"status", "name a status code, or list them all", run_status, [] { return kStatusUsage; }},
    {"level", "say what a debug flag word turns on", run_level, [] { return kLevelUsage; }},
};

// Where the summaries start in `kez help`, past the names' two blanks: at
// 10, or two blanks past a longer name, so that no name runs into its
// summary.
constexpr size_t summary_column() {
    size_t column = 10;
    for (const Command &c : kCommands)
        column = std::max(column, std::string_view(c.name).size() + 2);
    return column;
}

const Command *find_command(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string overview() {
    std::string text =
        "usage: kez COMMAND [OPTIONS]\n"
        "       kez help [COMMAND]\n"
        "       kez --version\n"
        "\n"
        "The tool of libkez: the collector of the library's log records and\n"
        "helpers for its messages.\n"
        "\n"
        "Commands:\n";
    auto line = [&text](std::string name, const char *summary) {
        name.resize(summary_column(), ' ');
        text += "  " + name + summary + "\n";
    };
    for (const Command &c : kCommands) line(c.name, c.summary);
    line("help", "print this text, or the usage of COMMAND");
    text +=
        "\n"
        "`kez help COMMAND` or `kez COMMAND --help` prints the options of COMMAND;\n"
        "the manual page kez(1) has them all, with the exit statuses and examples.\n";
    return text;
}

// `kez COMMAND --help`: the option stands anywhere before a "--", or alone
// as -h.
bool asks_for_help(const std::vector<std::string> &args) {
    if (args.size() == 1 && args.front() == "-h") return true;
    for (const std::string &a : args) {
        if (a == "--") return false;
        if (a == "--help") return true;
    }
    return false;
}

int help(const std::vector<std::string> &args) {
    if (args.size() > 1) throw UsageError("help takes one command name at most");
    if (args.empty() || args.front() == "help" || args.front() == "--help") {
        std::cout << overview();
        return 0;
    }
    const Command *c = find_command(args.front());
    if (c == nullptr) throw UsageError("unknown command '" + args.front() + "'");
    std::cout << c->usage();
    return 0;
}

}  // namespace
}  // namespace kez::tool

int main(int argc, char **argv) {
    using namespace kez::tool;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << overview();
        return 2;
    }
    std::string command = args.front();
    args.erase(args.begin());
    try {
        if (command == "--version" || command == "-V") {
            std::cout << "kez " << KEZ_VERSION_MAJOR << '.' << KEZ_VERSION_MINOR << '.'
                      << KEZ_VERSION_PATCH << '\n';
            return 0;
        }
        if (command == "help" || command == "--help" || command == "-h") return help(args);
        const Command *c = find_command(command);
        if (c == nullptr) throw UsageError("unknown command '" + command + "'");
        if (asks_for_help(args)) {
            std::cout << c->usage();
            return 0;
        }
        return c->run(args);
    } catch (const UsageError &e) {
        // A command's refusals name the command already ("kez log: ...").
        const std::string what = e.what();
        const bool known = find_command(command) != nullptr;
        const std::string lead = what.rfind("kez ", 0) == 0 ? ""
                                 : known                    ? "kez " + command + ": "
                                                            : "kez: ";
        std::cerr << lead << what << "\n("
                  << (known ? "kez help " + command + " shows its usage"
                            : std::string("kez help lists the commands and options"))
                  << ")\n";
        return 2;
    } catch (const std::exception &e) {  // Failure, and what the system throws
        std::cerr << "kez " << command << ": " << e.what() << std::endl;
        return 1;
    }
}
