// `kez proxy` between the C example client and the C example service, over a
// local socket and over TCP: each fault rule, and what each side's library
// calls report through it.
#include "proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

Seen exchange(bool tcp, const std::vector<std::string> &rules,
              const std::vector<std::string> &options = {}) {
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
    args.insert(args.end(), options.begin(), options.end());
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
// The proxy closes the service's connection before its (last) reply: the
// reply's send fails and ends the connection, or, when the close lands after
// it, the next receive finds the connection closed.
const char kGone[] = "client done: KEZ_ERROR_";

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
    // The client ends after the first reply, so the second may meet its
    // connection closed.
    {"request_twice",
     {"twice,from=connector"},
     "frame 1 from connector: sent twice",
     nullptr,
     2,
     kGone,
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
     kGone,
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
     kGone,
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

// A command line the proxy refuses names what is wrong, before it listens.
TEST(ProxyUsage, RefusesWhatItCannotDo) {
    struct Case {
        std::vector<std::string> args;  // after "proxy 1"
        const char *says;
    };
    const Case cases[] = {
        {{}, "give the real listener: --to PATH or --to-port PORT"},
        {{"--to", "/x", "--to-port", "7100"}, "give the real listener"},
        {{"--to", "/x", "--fault", "bogus"}, "no fault 'bogus'"},
        {{"--to", "/x", "--fault", "cut"}, "cut needs a value"},
        {{"--to", "/x", "--fault", "flip=3"}, "flip takes no value"},
        {{"--to", "/x", "--fault", "stall=5"}, "stall takes B/T"},
        {{"--to", "/x", "--fault", "length=100"}, "a length field a receiver refuses"},
        {{"--to", "/x", "--fault", "delay=61s"}, "at most 60s"},
        {{"--to", "/x", "--fault", "pause=1s,side=middle"}, "a side is connector or listener"},
        {{"--to", "/x", "--fault", "flip,frame=0"}, "frame takes a whole number from 1"},
        {{"--to", "/x", "--fault", "flip,random=2"}, "random takes a chance"},
        {{"--to", "/x", "--fault", "flip,reset"}, "reset goes with cut or close"},
        {{"--to", "/x", "--fault", "drop,side=listener"}, "side= goes with pause or close"},
        {{"--to", "/x", "--fault", "drop,when=3"}, "no key 'when'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"proxy", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = kez::test::run_tool(args);
        EXPECT_EQ(2, r.exit_status) << c.says;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
}

// True when |form| is a term of one of the manual's lists: the words of a
// line that is not indented (what the tab-indented lines below describe),
// split at ", ", without their markup ("*stall=*_B_*/*_T_" reads
// "stall=B/T").
bool manual_term(const std::string &man, const std::string &form) {
    std::istringstream lines(man);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '\t') continue;
        std::erase_if(line, [](char c) { return c == '*' || c == '_'; });
        for (size_t at = 0;;) {
            const size_t comma = line.find(", ", at);
            if (line.substr(at, comma - at) == form) return true;
            if (comma == std::string::npos) break;
            at = comma + 2;
        }
    }
    return false;
}

// The one list of the rules' words reaches `kez help proxy`, the completion
// (through --list-faults) and the manual page, where each is a term of the
// list of rule words: a word added to the list and left out of any of them
// fails here.
TEST(ProxyUsage, TheHelpTheCompletionAndTheManualNameEveryRuleWord) {
    const std::string help = kez::test::run_tool({"help", "proxy"}).out;
    std::ifstream man_file(KEZ_MAN_SOURCE_PATH);
    const std::string man((std::istreambuf_iterator<char>(man_file)), {});
    ASSERT_FALSE(man.empty()) << KEZ_MAN_SOURCE_PATH;
    auto complete = [](const std::string &word) {
        const std::string script =
            ". \"$1\"; COMP_WORDS=(\"$2\" proxy 1 --fault \"$3\"); COMP_CWORD=4; _kez; "
            "printf '%s\\n' \"${COMPREPLY[@]}\"";
        return kez::test::run_program(KEZ_BASH_PATH, {"--norc", "--noprofile", "-c", script, "sh",
                                                      KEZ_COMPLETION_PATH, KEZ_TOOL_PATH, word})
            .out;
    };
    const std::string faults = complete(""), picks = complete("flip,");
    for (const kez::tool::proxy::RuleWord &w : kez::tool::proxy::kRuleWords) {
        SCOPED_TRACE(w.form);
        EXPECT_TRUE(has(help, "\n  " + std::string(w.form) + " ")) << help;
        EXPECT_TRUE(manual_term(man, w.form)) << "not a term of the manual page's list";
        const std::string offered = w.kind == kez::tool::proxy::RuleWord::fault ? faults : picks;
        const std::string prefix = w.kind == kez::tool::proxy::RuleWord::fault ? "" : "flip,";
        EXPECT_TRUE(has("\n" + offered, "\n" + prefix + w.name)) << offered;
    }
}

// The guide to traffic (docs/traffic.md) names every word of a rule as it is
// written, in its paragraph on the rules.
TEST(ProxyUsage, TheTrafficGuideNamesEveryRuleWord) {
    std::ifstream guide_file(KEZ_TRAFFIC_GUIDE_PATH);
    const std::string guide((std::istreambuf_iterator<char>(guide_file)), {});
    ASSERT_FALSE(guide.empty()) << KEZ_TRAFFIC_GUIDE_PATH;
    for (const kez::tool::proxy::RuleWord &w : kez::tool::proxy::kRuleWords)
        EXPECT_TRUE(has(guide, "`" + std::string(w.form) + "`")) << w.form;
}

// ---------------------------------------------------------------------------
// Random rule sets against the proxy itself: clients that send frames (some
// damaged, some with refused length fields) to an echo peer through it.
// Whatever the rules do, the proxy stays up, closes the other side of every
// connection that one side ends, and gives back every descriptor.

const char kEchoPath[] = "/var/run/kez-random-echo";

// Echoes every byte it reads. With |some_leave|, every third connection it
// closes itself after its second read, so that the listener's side also
// goes first.
class EchoPeer {
public:
    explicit EchoPeer(bool some_leave = false) : some_leave_(some_leave) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, kEchoPath, sizeof a.sun_path - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                        ::listen(fd_, 64) == 0;
        EXPECT_TRUE(ok) << std::strerror(errno);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~EchoPeer() {
        stop_ = true;
        acceptor_.join();
        for (std::thread &t : connections_) t.join();
        ::close(fd_);
        ::unlink(kEchoPath);
    }
    EchoPeer(const EchoPeer &) = delete;
    EchoPeer &operator=(const EchoPeer &) = delete;
    int accepted() const { return accepted_; }
    int ended() const { return ended_; }
    // What the connection that ended last was given.
    std::vector<uint8_t> last_received() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    void accept_all() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const int n = ++accepted_;
            connections_.emplace_back([this, c, n] { echo(c, some_leave_ && n % 3 == 0); });
        }
    }
    void echo(int c, bool leaves) {
        uint8_t chunk[65536];
        std::vector<uint8_t> received;
        // Once an echo fails (the proxy has closed), what the proxy wrote
        // before it closed is still read, so that it counts as received.
        bool echoing = true;
        for (int reads = 0; !stop_;) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) == 0) continue;
            const ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0) break;
            received.insert(received.end(), chunk, chunk + n);
            echoing = echoing && ::send(c, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
            if (leaves && ++reads == 2) break;
        }
        ::close(c);
        std::lock_guard lock(mutex_);
        last_ = std::move(received);
        ++ended_;
    }

    bool some_leave_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, ended_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::vector<uint8_t> last_;
};

std::string random_rule(std::mt19937 &rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto ms = [&] { return std::to_string(1 + pick(100)) + "ms"; };
    std::string rule;
    switch (pick(10)) {
    case 0: rule = "cut=" + std::to_string(1 + pick(40)) + (pick(2) ? ",reset" : ""); break;
    case 1: rule = "stall=" + std::to_string(1 + pick(40)) + "/" + ms(); break;
    case 2: rule = "flip"; break;
    case 3: rule = pick(2) ? "length" : "length=" + std::to_string(pick(5)); break;
    case 4: rule = "delay=" + ms(); break;
    case 5: rule = "drop"; break;
    case 6: rule = "twice"; break;
    case 7: rule = "pause=" + ms() + (pick(2) ? ",side=listener" : ""); break;
    case 8:
        rule =
            std::string("close") + (pick(2) ? ",side=connector" : "") + (pick(2) ? ",reset" : "");
        break;
    default: rule = "flip,random=0.5"; break;
    }
    switch (pick(3)) {
    case 0: rule += ",frame=" + std::to_string(1 + pick(4)); break;
    case 1: rule += ",every=" + std::to_string(1 + pick(3)); break;
    default: rule += ",random=0.3"; break;
    }
    if (pick(3) == 0) rule += pick(2) ? ",from=connector" : ",from=listener";
    return rule;
}

// A frame of |size| payload bytes; |kind| 1 breaks its checksum, 2 gives it a
// length field above the largest payload.
std::vector<uint8_t> random_frame(std::mt19937 &rng, size_t size, int kind) {
    std::vector<uint8_t> f(size + 5);
    const uint32_t length = kind == 2 ? KEZ_IPC_MSG_MAX_PAYLOAD + 1 : static_cast<uint32_t>(size);
    for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + (f[4 + i] = rng() & 0xFF));
    f[size + 4] = static_cast<uint8_t>(~sum + (kind == 1 ? 1 : 0));
    return f;
}

// One connector: a few frames, whatever comes back read, then its end. When
// the proxy closes first, that is seen within the bound that the proxy
// states; when the connector goes, the listener's side must follow.
void random_client(uint32_t seed) {
    std::mt19937 rng(seed);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, "/var/run/kezs_client_listener_id", sizeof a.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a)) << std::strerror(errno);
    bool gone = false;
    const int frames = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < frames && !gone; ++i) {
        const int kind = rng() % 8 == 0 ? 1 + static_cast<int>(rng() % 2) : 0;
        const auto f = random_frame(rng, 5 + rng() % 3000, kind);
        if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) break;
        uint8_t chunk[65536];
        for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 200) > 0;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                gone = true;
                break;
            }
        }
    }
    ::close(fd);
}

int open_fds_of(pid_t pid) {
    int n = 0;
    std::error_code ignored;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// Waits up to |ms| for |done|.
template <typename Done>
bool within(int ms, Done done) {
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Every fault of the list goes through the proxy in a case of
// EachSideReportsTheFault, which shows what each side's library makes of it,
// and among the random rule sets: a fault added to the list without them
// fails here.
TEST(ProxyRandomRules, EveryFaultHasItsCaseAndIsDrawn) {
    auto fault_of = [](const std::string &rule) {
        return rule.substr(0, rule.find_first_of(",="));
    };
    std::set<std::string> shown, drawn;
    for (const Fault &f : kFaults)
        for (const std::string &rule : f.rules) shown.insert(fault_of(rule));
    std::mt19937 rng(1);
    for (int i = 0; i < 1000; ++i) drawn.insert(fault_of(random_rule(rng)));
    for (const kez::tool::proxy::RuleWord &w : kez::tool::proxy::kRuleWords) {
        if (w.kind != kez::tool::proxy::RuleWord::fault) continue;
        EXPECT_TRUE(shown.count(w.name) == 1) << w.name << ": no case in kFaults";
        EXPECT_TRUE(drawn.count(w.name) == 1) << w.name << ": random_rule never draws it";
    }
}

TEST(ProxyRandomRules, StaysUpClosesBothSidesAndKeepsNoDescriptor) {
    REQUIRE_ISOLATION();
    constexpr int kSets = 8, kClients = 6;  // bounded: a few seconds in all
    std::mt19937 rng(29);
    EchoPeer peer(true);
    for (int set = 0; set < kSets; ++set) {
        std::vector<std::string> args = {"proxy",   "1",      "--to",
                                         kEchoPath, "--seed", std::to_string(set)};
        std::string rules;
        for (int r = 0, n = 1 + static_cast<int>(rng() % 4); r < n; ++r) {
            args.insert(args.end(), {"--fault", random_rule(rng)});
            rules += " " + args.back();
        }
        SCOPED_TRACE("rule set " + std::to_string(set) + ":" + rules);
        RunningTool proxy(args);
        ASSERT_TRUE(has(proxy.read_line(), "proxy at"));
        const int fds = open_fds_of(proxy.pid());
        const int before = peer.accepted();
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back(random_client, static_cast<uint32_t>(rng()));
        for (std::thread &t : clients) t.join();
        // Every connection reached the peer and ended on both sides.
        EXPECT_TRUE(within(6000,
                           [&] {
                               return peer.accepted() - before == kClients &&
                                      peer.ended() == peer.accepted();
                           }))
            << peer.accepted() - before << " reached the peer, " << peer.accepted() - peer.ended()
            << " still open";
        EXPECT_TRUE(within(6000, [&] { return open_fds_of(proxy.pid()) == fds; }))
            << open_fds_of(proxy.pid()) << " descriptors, " << fds << " before";
        ASSERT_EQ(0, ::kill(proxy.pid(), 0)) << "the proxy has gone";
        auto stopped = proxy.stop(SIGTERM);
        EXPECT_EQ(0, stopped.exit_status) << stopped.out << stopped.err;
        EXPECT_EQ(kClients, static_cast<int>(count_of(stopped.out, " closed "))) << stopped.out;
    }
}

// What a receiver refuses, said for each direction with its frame's number,
// while the bytes go on unchanged; after a length field above the limit the
// rest goes on unframed.
TEST(ProxyChecks, SaysWhatNoReceiverAccepts) {
    REQUIRE_ISOLATION();
    EchoPeer peer;
    RunningTool proxy({"proxy", "1", "--to", kEchoPath, "--frames", "--count", "1"});
    ASSERT_TRUE(has(proxy.read_line(), "proxy at"));
    std::mt19937 rng(7);
    std::vector<uint8_t> sent;
    auto add = [&](const std::vector<uint8_t> &b) { sent.insert(sent.end(), b.begin(), b.end()); };
    add(random_frame(rng, 12, 0));
    add(random_frame(rng, 20, 1));                          // checksum one off
    add({0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0xF9});  // length 3, read past
    add(random_frame(rng, 7, 0));
    add(random_frame(rng, 9, 2));  // length field 1049857: the rest unframed
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, "/var/run/kezs_client_listener_id", sizeof a.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(static_cast<ssize_t>(sent.size()), ::send(fd, sent.data(), sent.size(), 0));
    std::vector<uint8_t> back(sent.size());
    size_t got = 0;
    for (pollfd p{fd, POLLIN, 0}; got < back.size() && ::poll(&p, 1, 5000) > 0;) {
        const ssize_t n = ::read(fd, back.data() + got, back.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(sent, back);
    ::close(fd);
    const std::string seen = lines_until(proxy, "connection 1 closed");
    for (const char *from : {"connector", "listener"}) {
        const std::string frame = std::string("connection 1: frame ");
        const std::string by = std::string(" from ") + from + ": ";
        EXPECT_TRUE(has(seen, frame + "1" + by + "12 bytes")) << seen;
        EXPECT_TRUE(has(seen, frame + "2" + by + "wrong checksum")) << seen;
        EXPECT_TRUE(has(seen, frame + "3" + by + "length field 3 is below 5")) << seen;
        EXPECT_TRUE(has(seen, frame + "4" + by + "7 bytes")) << seen;
        EXPECT_TRUE(has(seen, frame + "5" + by + "length field 1049857 is above 1049856")) << seen;
    }
    EXPECT_EQ(2u, count_of(seen, "wrong checksum")) << seen;
    EXPECT_TRUE(has(seen, "5 frames from the connector, 5 from the listener")) << seen;
}

// Each rule on the second of three frames written in one piece: what the
// listener is given is the stream as the rule makes it.
TEST(ProxyChecks, EachRuleChangesOnlyTheFrameItPicks) {
    REQUIRE_ISOLATION();
    std::mt19937 rng(11);
    const auto f1 = random_frame(rng, 12, 0), f2 = random_frame(rng, 20, 0),
               f3 = random_frame(rng, 7, 0);
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto f2_flipped = f2, f2_length = f2;
    f2_flipped.back() ^= 0xFF;
    std::fill(f2_length.begin(), f2_length.begin() + 4, 0);
    struct Case {
        const char *rule;
        std::vector<uint8_t> back;
    };
    const Case cases[] = {
        {"flip,frame=2,from=connector", join({f1, f2_flipped, f3})},
        {"length=0,frame=2,from=connector", join({f1, f2_length, f3})},
        {"cut=6,frame=2,from=connector", join({f1, {f2.begin(), f2.begin() + 6}})},
        {"drop,frame=2,from=connector", join({f1, f3})},
        {"twice,frame=2,from=connector", join({f1, f2, f2, f3})},
        {"stall=3/50ms,frame=2,from=connector", join({f1, f2, f3})},
        {"delay=50ms,every=2", join({f1, f2, f3})},
    };
    EchoPeer peer;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        RunningTool proxy({"proxy", "1", "--to", kEchoPath, "--fault", c.rule, "--count", "1"});
        ASSERT_TRUE(has(proxy.read_line(), "proxy at"));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, "/var/run/kezs_client_listener_id", sizeof a.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
        const auto sent = join({f1, f2, f3});
        const int ended = peer.ended();
        ASSERT_EQ(static_cast<ssize_t>(sent.size()), ::send(fd, sent.data(), sent.size(), 0));
        // Past the rule's times, the connector goes; the listener's side follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
        ASSERT_TRUE(within(6000, [&] { return peer.ended() > ended; }));
        EXPECT_EQ(c.back, peer.last_received());
        const std::string seen = lines_until(proxy, "connection 1 closed");
        EXPECT_TRUE(has(seen, "connection 1: frame 2 from ")) << seen;
        EXPECT_FALSE(has(seen, "connection 1: frame 1 from connector: ")) << seen;
    }
}

// ---------------------------------------------------------------------------
// The proxy's budgets: descriptors, links, and what --frames says.

// A connection to the proxy at the type-1 path; -1 when it failed.
int connect_proxy() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, "/var/run/kezs_client_listener_id", sizeof a.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// One frame through the proxy to the echo peer and back on |fd| within |ms|.
bool echoed(int fd, int ms = 5000) {
    const std::vector<uint8_t> f = {0, 0, 0, 5, 1, 2, 3, 4, 5, static_cast<uint8_t>(~15)};
    if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size()))
        return false;
    std::vector<uint8_t> back(f.size());
    size_t got = 0;
    for (pollfd p{fd, POLLIN, 0}; got < back.size() && ::poll(&p, 1, ms) > 0;) {
        const ssize_t n = ::read(fd, back.data() + got, back.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return back == f;
}

// Under `ulimit -n 64`, 100 connections run it out of descriptors: it
// pauses accepting, says so once, keeps forwarding the links it has, and
// serves a client once they are gone.
TEST(ProxyBudgets, OutOfDescriptorsItPausesAcceptingAndServesOn) {
    REQUIRE_ISOLATION();
    EchoPeer peer;
    RunningTool proxy("/bin/sh", {"-c", std::string("ulimit -n 64 && exec ") + KEZ_TOOL_PATH +
                                            " proxy 1 --to " + kEchoPath});
    ASSERT_TRUE(has(proxy.read_line(), "proxy at"));
    // The proxy's lines are read without a bound of their own: past 20 s it
    // is ended, and what it had not said fails the case.
    std::atomic<bool> over{false};
    const pid_t pid = proxy.pid();
    ASSERT_GT(pid, 0);
    std::thread watchdog([&over, pid] {
        for (int i = 0; i < 2000 && !over; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!over) ::kill(pid, SIGKILL);
    });
    struct Over {
        std::atomic<bool> &over;
        std::thread &watchdog;
        ~Over() {
            over = true;
            watchdog.join();
        }
    } ending{over, watchdog};
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
        const int fd = connect_proxy();
        ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
        fds.push_back(fd);
    }
    std::string seen = lines_until(proxy, "accepting paused");
    EXPECT_TRUE(has(seen, "accepting paused: Too many open files")) << seen;
    // The first connections were accepted and are forwarded all the while.
    EXPECT_TRUE(echoed(fds.front()));
    ASSERT_EQ(0, ::kill(proxy.pid(), 0)) << "the proxy has gone";
    for (int fd : fds) ::close(fd);
    // Tried again every 100 ms meanwhile, the pause was said once.
    seen = lines_until(proxy, "accepting again");
    EXPECT_TRUE(has(seen, "accepting again")) << seen;
    EXPECT_FALSE(has(seen, "accepting paused")) << seen;
    const int late = connect_proxy();
    ASSERT_GE(late, 0);
    EXPECT_TRUE(within(10000, [&] { return echoed(late); })) << "no client served after them";
    ::close(late);
    over = true;  // the watchdog leaves the process alone from here
    auto stopped = proxy.stop(SIGTERM);
    EXPECT_EQ(0, stopped.exit_status) << stopped.out << stopped.err;
}

// A thread that cannot be started (RLIMIT_NPROC of an otherwise unused uid:
// the proxy's thread and two links) closes that connection and says so; the
// proxy serves on, and a stop joins every link.
TEST(ProxyBudgets, AThreadThatCannotStartClosesItsConnection) {
    REQUIRE_ISOLATION();
    EchoPeer peer;
    ASSERT_EQ(0, ::chmod(kEchoPath, 0777));
    RunningTool proxy("/usr/bin/prlimit",
                      {"--nproc=3", "setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                       KEZ_TOOL_PATH, "proxy", "1", "--tcp", "7000", "--to", kEchoPath});
    const std::string banner = proxy.read_line();
    if (!has(banner, "proxy at")) GTEST_SKIP() << "no uid 54321 here: " << banner;
    auto tcp = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? fd : -1;
    };
    // The links that fit (a sanitizer's own thread may take a place), then
    // one that finds no thread.
    std::vector<int> served;
    int refused = -1;
    for (int i = 0; i < 4 && refused < 0; ++i) {
        const int fd = tcp();
        ASSERT_GE(fd, 0);
        if (echoed(fd, 1000))
            served.push_back(fd);
        else
            refused = fd;
    }
    ASSERT_GE(refused, 0) << "every connection got its thread";
    ASSERT_FALSE(served.empty()) << "no connection got a thread";
    uint8_t byte;
    pollfd p{refused, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    EXPECT_EQ(0, ::read(refused, &byte, 1)) << "the connection without a thread was not closed";
    const std::string seen = lines_until(proxy, "no thread for it");
    EXPECT_TRUE(
        has(seen, "connection " + std::to_string(served.size() + 1) + ": no thread for it ("))
        << seen;
    EXPECT_TRUE(echoed(served.front())) << "the links that run were not served on";
    ::close(refused);
    auto stopped = proxy.stop(SIGTERM);
    EXPECT_EQ(0, stopped.exit_status) << stopped.out << stopped.err;
    EXPECT_EQ(0, stopped.signal);
    for (int fd : served) ::close(fd);
}

// At the cap of links, a connection is accepted and closed at once, and
// said; once a link ends, the next is forwarded.
TEST(ProxyBudgets, TheCapOnLinksRefusesAndSaysSo) {
    REQUIRE_ISOLATION();
    EchoPeer peer;
    RunningTool proxy({"proxy", "1", "--to", kEchoPath, "--max-links", "2"});
    ASSERT_TRUE(has(proxy.read_line(), "proxy at"));
    const int a = connect_proxy(), b = connect_proxy();
    ASSERT_TRUE(echoed(a) && echoed(b));
    const int c = connect_proxy();
    ASSERT_GE(c, 0);
    uint8_t byte;
    pollfd p{c, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    EXPECT_EQ(0, ::read(c, &byte, 1)) << "the third connection was not closed";
    const std::string seen = lines_until(proxy, "a connection refused");
    EXPECT_TRUE(has(seen, "a connection refused: 2 links run, the cap (--max-links)")) << seen;
    ::close(c);
    ::close(a);
    const std::string again = lines_until(proxy, "below the cap");
    EXPECT_TRUE(has(again, "below the cap of 2 links again; 1 connection was refused")) << again;
    const int d = connect_proxy();
    EXPECT_TRUE(echoed(d));
    ::close(d);
    ::close(b);
    EXPECT_EQ(0, proxy.stop(SIGTERM).exit_status);
    // Values out of its range are refused.
    for (const char *n : {"0", "4097", "x"}) {
        auto r = kez::test::run_tool({"proxy", "1", "--to", kEchoPath, "--max-links", n});
        EXPECT_EQ(2, r.exit_status) << n;
    }
}

// With --frames, a dropped frame gets one line, which says it was not
// forwarded.
TEST(ProxyBudgets, FramesSaysADroppedFrameOnce) {
    REQUIRE_ISOLATION();
    EchoPeer peer;
    RunningTool proxy({"proxy", "1", "--to", kEchoPath, "--frames", "--fault",
                       "drop,frame=1,from=connector", "--count", "1"});
    ASSERT_TRUE(has(proxy.read_line(), "proxy at"));
    const int fd = connect_proxy();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(echoed(fd, 300)) << "the dropped frame came back";
    EXPECT_TRUE(echoed(fd)) << "the second frame was not forwarded";
    ::close(fd);
    const std::string seen = lines_until(proxy, "connection 1 closed");
    EXPECT_EQ(1u, count_of(seen, "frame 1 from connector")) << seen;
    EXPECT_TRUE(has(seen, "frame 1 from connector: 5 bytes, not forwarded: dropped")) << seen;
    EXPECT_TRUE(has(seen, "frame 2 from connector: 5 bytes\n")) << seen;
}

// ---------------------------------------------------------------------------
// The capture of an exchange through the proxy, read back by the real tshark
// with the dissector and by kez decode --stream.

// What tshark shows of each packet that holds KEZ, in two passes: the fields
// below, tab-separated, values of one field joined by '|'.
std::vector<std::string> dissected(const std::string &capture) {
    char home[] = "/tmp/kez-proxy-tshark-XXXXXX";
    EXPECT_NE(nullptr, ::mkdtemp(home));
    std::vector<std::string> args = {
        "-n", "-2", "-r", capture, "-X", std::string("lua_script:") + KEZ_DISSECTOR_PATH};
    for (const char *a : {"-Y", "kez", "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|"})
        args.emplace_back(a);
    for (const char *f : {"tcp.srcport", "tcp.dstport", "kez.len", "kez.tag", "kez.uint",
                          "kez.data", "kez.checksum_ok", "kez.cut_off"})
        args.insert(args.end(), {"-e", f});
    const std::string dir = home;
    auto r = kez::test::run_program(KEZ_TSHARK_PATH, args, "",
                                    [dir] { ::setenv("HOME", dir.c_str(), 1); });
    EXPECT_EQ(0, r.exit_status) << r.err;
    EXPECT_FALSE(has(r.err, "Lua:")) << r.err;
    std::filesystem::remove_all(dir);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Recorded {
    const char *name;
    std::vector<std::string> rules;
    std::vector<std::string> packets;  // as dissected() shows them
    std::vector<std::string> decoded;  // lines kez decode --stream prints
    int decode_status;
};

const std::string kRequestShown = "49152\t7000\t25\t0x00000001|0x00000002\t42\t68656c6c6f\t";
const std::string kReplyShown = "7000\t49152\t24\t0x00000101|0x00000102\t1|2\t\t";

const Recorded kRecorded[] = {
    {"plain",
     {},
     {kRequestShown + "1\t", kReplyShown + "1\t"},
     {"127.0.0.1:49152 to 127.0.0.2:7000, 30 bytes:", "tag 0x00000002  length 5",
      "1 frame in 30 bytes", "127.0.0.2:7000 to 127.0.0.1:49152, 29 bytes:",
      "tag 0x00000102  length 4     number 2", "1 frame in 29 bytes"},
     0},
    {"flipped_reply",
     {"flip,from=listener"},
     {kRequestShown + "1\t", kReplyShown + "0\t"},
     {"127.0.0.2:7000 to 127.0.0.1:49152, 29 bytes:", "(wrong: the payload's is 0xef)"},
     1},
    // The receiver was given 10 bytes of a frame of 30, then the end.
    {"cut_request",
     {"cut=10,from=connector"},
     {"49152\t7000\t25\t\t\t\t\t1"},
     {"127.0.0.1:49152 to 127.0.0.2:7000, 10 bytes:"},
     1},
};

struct CaptureCase {
    Recorded recorded;
    bool tcp;
};

void PrintTo(const CaptureCase &c, std::ostream *os) {
    *os << c.recorded.name << (c.tcp ? " tcp" : "");
}

class ProxyCapture : public ::testing::TestWithParam<CaptureCase> {
protected:
    void SetUp() override { REQUIRE_ISOLATION(); }
};

TEST_P(ProxyCapture, ShowsWhatEachSideWasGiven) {
    const Recorded &c = GetParam().recorded;
    const std::string capture = kez::test::temp_path("kez-proxy") + ".pcap";
    const Seen run = exchange(GetParam().tcp, c.rules, {"--pcap", capture});
    const std::string all = run.proxy + run.service + run.client;
    EXPECT_EQ(c.packets, dissected(capture)) << all;
    auto decoded = kez::test::run_tool({"decode", "--stream", capture});
    EXPECT_EQ(c.decode_status, decoded.exit_status) << decoded.out << decoded.err;
    for (const std::string &line : c.decoded) EXPECT_TRUE(has(decoded.out, line)) << decoded.out;
    std::remove(capture.c_str());
}

std::vector<CaptureCase> capture_cases() {
    std::vector<CaptureCase> out;
    for (bool tcp : {false, true})
        for (const Recorded &r : kRecorded) out.push_back({r, tcp});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Recorded, ProxyCapture, ::testing::ValuesIn(capture_cases()),
                         [](const auto &info) {
                             return std::string(info.param.recorded.name) +
                                    (info.param.tcp ? "_tcp" : "_local");
                         });

}  // namespace
