// The kez tool: the library's log collector, a message decoder and a demo.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

#include "tool.h"

namespace kez::tool {

// Takes a `kez` command line from argv to one subcommand and turns the outcome into an exit
// status. main takes off the first word, answers version and help requests itself and looks other
// words up in a constant table, whose row supplies both the function to run and the text for help.
// Errors travel up as exceptions: a UsageError ends in status 2, another std::exception in status
// 1, and otherwise the subcommand's own return value is the status. The two descriptor helpers sit
// outside the unnamed namespace, so other sources of the tool can call them, as the proxy's output
// does.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A pipe or socket may take part of the text: if 4 of 10 bytes go out, the next round
        // offers the remaining 6.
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
        // Tested before the append, so the result never grows past the limit, while exactly the
        // limit is accepted: with a limit of 100 and 60 bytes held, a chunk of 40 passes and one
        // of 41 throws.
        if (data.size() + static_cast<size_t>(n) > limit)
            throw Failure(what + " holds more than " + std::to_string(limit) +
                          " bytes: no message is that large");
        data.insert(data.end(), chunk, chunk + n);
    }
}

namespace {

constexpr const char *kUsage = R"(usage: kez COMMAND [OPTIONS]

  kez log [--once] [--level LEVEL] [--program NAME] [--output FILE]
      Reads the library's log records from the message queue "/kezdbgQ" and
      prints each as it arrives, one per line, until Ctrl-C. Creates the queue
      when it does not exist yet.
        --once            print the records that are queued, then exit
        --level LEVEL     only records of LEVEL and the more severe ones:
                          err, warn (err and warn), info (err to info),
                          all (err to all); hb for heartbeat records only
        --program NAME    only records of the program NAME
        --output FILE     append the records to FILE instead of printing them

  kez decode [--frame] [--hex] [FILE]
      Prints every element (tag, length, value) of a message read from FILE
      or standard input. Bad input gives the offset and what is wrong.
        --frame           the input is a whole frame: length field, payload
                          and checksum, checked as a receiver checks them
        --hex             the input is hex text (white space between bytes)

  kez demo [--tcp]
      Runs a KEZC client and a KEZS service on this machine: the client
      sends a request, the service replies. Prints each step, both messages
      and the log records of both processes.
        --tcp             connect over TCP on 127.0.0.1 instead of a local
                          socket under /var/run (the default where /var/run
                          is writable)

  kez help
      Prints this text.
)";

}  // namespace
}  // namespace kez::tool

int main(int argc, char **argv) {
    using namespace kez::tool;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::string command = args.front();
    args.erase(args.begin());
    try {
        if (command == "log") return run_log(args);
        if (command == "decode") return run_decode(args);
        if (command == "demo") return run_demo(args);
        if (command == "listen") return run_listen(args);
        if (command == "send") return run_send(args);
        if (command == "help" || command == "--help" || command == "-h") {
            std::cout << kUsage << "\n" << kListenUsage << "\n" << kSendUsage;
            return 0;
        }
        throw UsageError("unknown command '" + command + "'");
    } catch (const UsageError &e) {
        std::cerr << "kez: " << e.what() << "\n(kez help lists the commands and options)\n";
        return 2;
    } catch (const Failure &e) {
        std::cerr << "kez " << command << ": " << e.what() << std::endl;
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "kez " << command << ": " << e.what() << std::endl;
        return 1;
    }
}
