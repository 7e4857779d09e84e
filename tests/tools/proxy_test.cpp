// `kez proxy` between the C example client and the C example service, over a
// local socket and over TCP: each fault rule, and what each side's library
// calls report through it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kez_test.h"
#include "run_tool.h"

namespace {

using kez::test::RunningTool;
using Clock = std::chrono::steady_clock;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Lines of |tool| up to and including the first that holds |last| (or the
// end of its output).
std::string lines_until(RunningTool &tool, const std::string &last) {
    std::string seen;
    for (std::string line; !(line = tool.read_line()).empty();) {
        seen += line + "\n";
        if (has(line, last)) break;
    }
    return seen;
}

const char kRealListener[] = "/var/run/kez-real-service";

// The example service behind the proxy, the proxy with |rules|, and one run
// of the example client through it.
struct Seen {
    std::string client, service, proxy;
    int client_status = -1;
    Clock::duration took{};
};

Seen exchange(bool tcp, const std::vector<std::string> &rules) {
    Seen run;
    RunningTool service(KEZ_EXAMPLE_SERVICE,
                        tcp ? std::vector<std::string>{"--tcp", "7100", "--count", "1"}
                            : std::vector<std::string>{"--count", "1"});
    run.service = service.read_line() + "\n";
    // The service binds the client's path; moved aside, it stays reachable
    // there for the proxy, which takes the client's path over.
    if (!tcp) {
        EXPECT_EQ(0, std::rename("/var/run/kezs_client_listener_id", kRealListener));
    }
    std::vector<std::string> args = {"proxy", "1", "--count", "1"};
    if (tcp)
        args.insert(args.end(), {"--tcp", "7000", "--to-port", "7100"});
    else
        args.insert(args.end(), {"--to", kRealListener});
    for (const std::string &r : rules) args.insert(args.end(), {"--fault", r});
    RunningTool proxy(args);
    run.proxy = proxy.read_line() + "\n";
    const auto start = Clock::now();
    auto client = kez::test::run_program(
        KEZ_EXAMPLE_CLIENT, tcp ? std::vector<std::string>{"7000"} : std::vector<std::string>{});
    run.took = Clock::now() - start;
    run.client = client.out + client.err;
    run.client_status = client.exit_status;
    run.proxy += lines_until(proxy, "connection 1 closed");
    run.service += lines_until(service, "client done:");
    auto p = proxy.stop(SIGTERM);
    EXPECT_EQ(0, p.exit_status) << run.proxy << p.out << p.err;
    service.stop(SIGTERM);
    return run;
}

// A fault rule and what each side sees through it. The service answers every
// request it receives and reports the end of its client; the client prints
// the reply's elements, or the status of its failing call.
struct Fault {
    const char *name;
    std::vector<std::string> rules;
    const char *proxy_says;    // a line the proxy prints, or null
    const char *client_says;   // null: the exchange succeeds
    size_t requests;           // requests the service received
    const char *service_says;  // its last line
    int at_least_ms;           // the client's run takes this long at least
};

const char kClosed[] = "exchange: KEZ_ERROR_IPC_CLOSED";
const char kDone[] = "client done: KEZ_ERROR_IPC_CLOSED";

const Fault kFaults[] = {
    {"plain", {}, nullptr, nullptr, 1, kDone, 0},
    {"flip_request",
     {"flip,from=connector"},
     "frame 1 from connector: checksum flipped",
     kClosed,
     0,
     kDone,
     0},
    {"flip_reply",
     {"flip,from=listener"},
     "frame 1 from listener: checksum flipped",
     kClosed,
     1,
     kDone,
     0},
    {"refused_length_request",
     {"length,from=connector"},
     "frame 1 from connector: length field sent as 1049857",
     kClosed,
     0,
     kDone,
     0},
    {"short_length_reply",
     {"length=3,from=listener"},
     "frame 1 from listener: length field sent as 3",
     kClosed,
     1,
     kDone,
     0},
    {"cut_request",
     {"cut=10,frame=1,from=connector"},
     "frame 1 from connector: cut after 10 bytes",
     kClosed,
     0,
     kDone,
     0},
    {"cut_reply_by_reset",
     {"cut=12,from=listener,reset"},
     "frame 1 from listener: cut after 12 bytes, by a reset",
     kClosed,
     1,
     kDone,
     0},
    // Within the time a receiver waits inside a frame.
    {"stall_request",
     {"stall=6/50ms,from=connector"},
     "frame 1 from connector: stalled after 6 bytes for 50 ms",
     nullptr,
     1,
     kDone,
     50},
    {"delay_reply",
     {"delay=300ms,from=listener"},
     "frame 1 from listener: delayed 300 ms",
     nullptr,
     1,
     kDone,
     300},
    // The client waits 5 s for its reply.
    {"drop_request",
     {"drop,from=connector"},
     "frame 1 from connector: dropped",
     "exchange: KEZ_ERROR_IPC_TIMEOUT",
     0,
     kDone,
     5000},
    {"drop_reply",
     {"drop,from=listener"},
     "frame 1 from listener: dropped",
     "exchange: KEZ_ERROR_IPC_TIMEOUT",
     1,
     kDone,
     5000},
    {"request_twice",
     {"twice,from=connector"},
     "frame 1 from connector: sent twice",
     nullptr,
     2,
     kDone,
     0},
    {"reply_twice",
     {"twice,every=1,from=listener"},
     "frame 1 from listener: sent twice",
     nullptr,
     1,
     kDone,
     0},
    {"listener_unread",
     {"pause=300ms,from=connector,side=listener"},
     "frame 1 from connector: no reading from the listener for 300 ms",
     nullptr,
     1,
     kDone,
     300},
    {"close_listener_after_request",
     {"close,frame=1,from=connector"},
     "frame 1 from connector: then the listener closed",
     kClosed,
     1,
     kDone,
     0},
    {"close_listener_after_reply",
     {"close,from=listener,side=listener"},
     "frame 1 from listener: then the listener closed",
     nullptr,
     1,
     kDone,
     0},
    {"reset_connector_after_request",
     {"close,from=connector,side=connector,reset"},
     "frame 1 from connector: then the connector closed, by a reset",
     kClosed,
     1,
     kDone,
     0},
    // Two rules on one frame, both applied.
    {"delay_and_flip_reply",
     {"delay=100ms,from=listener", "flip,from=listener"},
     "frame 1 from listener: delayed 100 ms, checksum flipped",
     kClosed,
     1,
     kDone,
     100},
};

struct Case {
    Fault fault;
    bool tcp;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.fault.name << (c.tcp ? " tcp" : ""); }

class Proxy : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { REQUIRE_ISOLATION(); }
};

TEST_P(Proxy, EachSideReportsTheFault) {
    const Fault &f = GetParam().fault;
    const Seen run = exchange(GetParam().tcp, f.rules);
    const std::string all = run.proxy + run.service + run.client;
    if (f.proxy_says) {
        EXPECT_TRUE(has(run.proxy, std::string("connection 1: ") + f.proxy_says)) << all;
    }
    EXPECT_TRUE(has(run.proxy, "connection 1 closed")) << all;
    if (f.client_says) {
        EXPECT_EQ(1, run.client_status) << all;
        EXPECT_TRUE(has(run.client, f.client_says)) << all;
    } else {
        EXPECT_EQ(0, run.client_status) << all;
        EXPECT_TRUE(has(run.client, "tag 257: 1\ntag 258: 2\n")) << all;
    }
    EXPECT_EQ(f.requests, count_of(run.service, "request of 25 bytes:")) << all;
    EXPECT_TRUE(has(run.service, f.service_says)) << all;
    EXPECT_GE(run.took, std::chrono::milliseconds(f.at_least_ms)) << all;
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (bool tcp : {false, true})
        for (const Fault &f : kFaults) out.push_back({f, tcp});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, Proxy, ::testing::ValuesIn(cases()), [](const auto &info) {
    return std::string(info.param.fault.name) + (info.param.tcp ? "_tcp" : "_local");
});

}  // namespace
