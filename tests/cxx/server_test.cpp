// kez::server against real clients: kez::connection and C-interface clients,
// raw peers that write frames of their own (wire.h), and children that turn
// into other users before they connect; over a local socket and TCP. Who is
// admitted, the limits, peers that never read or trickle, refused frames,
// activation through a socket handed in as descriptor 3, stop under load,
// the outside-loop form and a server per thread on one listening socket.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <kez.hpp>
#include <kez/server.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cxx_fixture.h"
#include "kez_test.h"
#include "peer.h"

using namespace std::chrono_literals;
using peer::Bytes;

namespace {

constexpr const char *kPath = "/var/run/kezs_client_listener_id";

// A message of |n| bytes: one byte-string element of n - 8 bytes.
Bytes message_of(size_t n, unsigned seed = 1) {
    Bytes m = peer::pattern(n, seed);
    const auto len = static_cast<uint32_t>(n - 8);
    const uint8_t head[8] = {
        0, 0, 0, 1, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    std::copy(head, head + 8, m.begin());
    return m;
}

// Connects a plain socket to the server's local path or TCP port.
int connect_raw(uint16_t tcp_port = 0) {
    return tcp_port != 0 ? peer::connect_tcp(tcp_port) : peer::connect_unix(kPath);
}
using peer::read_frame;

// True when the server has closed |fd|: the end of input within 5 s.
bool closed_by_server(int fd) {
    for (Bytes b; !(b = peer::read_bytes(fd, 4096, 5000)).empty();) {
    }
    uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A server that echoes every message, on a thread of its own, with what
// happened to its connections recorded.
class Echo {
public:
    explicit Echo(kez::server_limits limits = {}, kez::admission admit = kez::admission::any())
        : server_(handlers(), limits, std::move(admit)) {}
    ~Echo() { stop(); }

    kez::server &server() { return server_; }
    void start() {
        ASSERT_TRUE(server_) << server_.error().message();
        thread_ = std::thread([this] { ASSERT_FALSE(server_.run().error); });
    }
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Waits up to 5 s until |n| connections have ended.
    bool wait_closes(size_t n) {
        for (int i = 0; i < 500 && closes() < n; ++i) std::this_thread::sleep_for(10ms);
        return closes() >= n;
    }
    size_t closes() {
        std::lock_guard<std::mutex> hold(lock_);
        return reasons_.size();
    }
    std::vector<kez::close_reason> reasons() {
        std::lock_guard<std::mutex> hold(lock_);
        return reasons_;
    }
    std::vector<kez::frame_fault> faults() {
        std::lock_guard<std::mutex> hold(lock_);
        return faults_;
    }
    std::vector<kez::peer_credentials> peers() {
        std::lock_guard<std::mutex> hold(lock_);
        return peers_;
    }
    std::atomic<long> messages{0};

private:
    kez::server::handlers handlers() {
        kez::server::handlers h;
        h.on_message = [this](kez::session &s, std::span<const uint8_t> m) {
            ++messages;
            (void)s.send(m);  // a peer past its queue's bound is cut here
        };
        h.on_open = [this](kez::session &s) {
            std::lock_guard<std::mutex> hold(lock_);
            peers_.push_back(s.peer());
        };
        h.on_close = [this](kez::session &, kez::close_reason why) {
            std::lock_guard<std::mutex> hold(lock_);
            reasons_.push_back(why);
        };
        h.on_refused = [this](kez::session &, kez::frame_fault f) {
            std::lock_guard<std::mutex> hold(lock_);
            faults_.push_back(f);
        };
        return h;
    }

    kez::server server_;
    std::thread thread_;
    std::mutex lock_;
    std::vector<kez::close_reason> reasons_;
    std::vector<kez::frame_fault> faults_;
    std::vector<kez::peer_credentials> peers_;
};

class Server : public ipc_test::CxxTransport {
protected:
    // The echo server listening at the type 1 path and on TCP; the port.
    uint16_t listen_both(Echo &echo) {
        EXPECT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
        auto port = echo.server().listen_tcp(KEZC_TO_KEZS_SYNC, 0x7F000001u, 0);
        EXPECT_FALSE(port.error);
        set_kez_ipc_kezc_port(port.value);
        return port.value;
    }
};

TEST_F(Server, ServesManyClientsAtOnceLocalAndTcp) {
    Echo echo;
    const uint16_t port = listen_both(echo);
    echo.start();
    // 16 clients on kez::connection, half of them over TCP, each with 20
    // requests in flight before it reads a reply: none waits for another.
    constexpr int kClients = 16, kRequests = 20;
    std::vector<kez::connection> clients;
    for (int c = 0; c < kClients; ++c) {
        set_kezc_ipc_protocol(c % 2 ? KEZ_IPC_PROTO_TCP : KEZ_IPC_PROTO_LOCAL);
        auto opened = kez::connection::open(KEZC_TO_KEZS_SYNC);
        ASSERT_FALSE(opened.error) << opened.error.message();
        clients.push_back(std::move(opened.value));
    }
    for (int r = 0; r < kRequests; ++r)
        for (int c = 0; c < kClients; ++c)
            ASSERT_FALSE(clients[c].send(message_of(16 + r * 97 + c, c)).error);
    for (int r = 0; r < kRequests; ++r)
        for (int c = 0; c < kClients; ++c) {
            auto got = clients[c].receive(5s);
            ASSERT_FALSE(got.error) << got.error.message();
            const Bytes want = message_of(16 + r * 97 + c, c);
            ASSERT_EQ(Bytes(got.value.bytes().begin(), got.value.bytes().end()), want);
        }
    EXPECT_EQ(echo.messages, kClients * kRequests);
    EXPECT_EQ(echo.peers().size(), size_t{kClients});
    clients.clear();
    EXPECT_TRUE(echo.wait_closes(kClients));
    for (kez::close_reason why : echo.reasons()) EXPECT_EQ(why, kez::close_reason::peer_closed);
    // The credentials: the kernel's for the local peers, the address for TCP.
    int local = 0;
    for (const kez::peer_credentials &p : echo.peers()) {
        if (p.local) {
            ++local;
            EXPECT_EQ(p.uid, ::getuid());
            EXPECT_EQ(p.pid, ::getpid());
        } else {
            EXPECT_EQ(p.address, 0x7F000001u);
            EXPECT_NE(p.port, port);
        }
    }
    EXPECT_EQ(local, kClients / 2);
}

// Frames as a raw peer writes them, one case a row: what the server hands
// the program, what it refuses, and whether the connection survives.
TEST_F(Server, ReadsFramesByTheReadersRules) {
    const Bytes good = message_of(40);
    struct Case {
        const char *name;
        Bytes stream;
        bool byte_by_byte;
        long messages;                         // echoed back
        std::vector<kez::frame_fault> faults;  // refused, read whole
        bool cut;                              // the connection is cut
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Case cases[] = {
        {"three frames in one write",
         cat({peer::frame(good), peer::frame(good), peer::frame(good)}),
         false,
         3,
         {},
         false},
        {"a frame a byte at a time", peer::frame(good), true, 1, {}, false},
        {"the smallest and the largest payload",
         cat({peer::frame(message_of(8)), peer::frame(message_of(KEZ_IPC_MSG_MAX_PAYLOAD))}),
         false,
         2,
         {},
         false},
        {"lengths 0 and 4, read whole, then a good frame",
         cat({peer::frame({}), peer::frame({1, 2, 3, 4}), peer::frame(good)}),
         false,
         1,
         {kez::frame_fault::short_payload, kez::frame_fault::short_payload},
         false},
        {"a wrong checksum, then a good frame",
         cat({peer::frame(good, 1), peer::frame(good)}),
         false,
         1,
         {kez::frame_fault::bad_checksum},
         false},
        {"a length above the largest",
         cat({peer::frame(good), {0x00, 0x10, 0x05, 0x01, 7, 7}}),
         false,
         1,
         {},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Echo echo;
        ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
        echo.start();
        const int bystander = connect_raw();
        const int fd = connect_raw();
        ASSERT_GE(fd, 0);
        if (c.byte_by_byte) {
            for (uint8_t b : c.stream) {
                ASSERT_TRUE(peer::write_bytes(fd, {b}));
                std::this_thread::sleep_for(1ms);
            }
        } else {
            ASSERT_TRUE(peer::write_bytes(fd, c.stream));
        }
        for (long m = 0; m < c.messages; ++m) EXPECT_FALSE(read_frame(fd).empty()) << m;
        if (c.cut) {
            EXPECT_TRUE(closed_by_server(fd));
            ASSERT_TRUE(echo.wait_closes(1));
            EXPECT_EQ(echo.reasons()[0], kez::close_reason::refused_length);
        } else {
            // Still in step: one more frame comes back.
            ASSERT_TRUE(peer::write_bytes(fd, peer::frame(good)));
            EXPECT_EQ(read_frame(fd), good);
        }
        EXPECT_EQ(echo.faults(), c.faults);
        // Only that connection went.
        ASSERT_TRUE(peer::write_bytes(bystander, peer::frame(good)));
        EXPECT_EQ(read_frame(bystander), good);
        ::close(fd);
        ::close(bystander);
    }
}

TEST_F(Server, NamesTheRefusalInARecord) {
    Echo echo;
    ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
    echo.start();
    const int fd = connect_raw();
    ASSERT_TRUE(peer::write_bytes(fd, peer::frame(message_of(20), 1)));
    ASSERT_TRUE(peer::write_bytes(fd, {0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(closed_by_server(fd));
    ASSERT_TRUE(echo.wait_closes(1));
    echo.stop();
    const std::string who = "uid 0 gid 0 pid " + std::to_string(::getpid());
    std::vector<kez::test::LogCall> want = {
        ipc_test::err("kez server: " + who + ": frame refused: wrong checksum\n"),
        ipc_test::err("kez server: " + who +
                      ": connection cut: refused length: the frame is too long\n")};
    EXPECT_EQ(log.calls(), want);
    ::close(fd);
}

// Peers that hold a connection without playing their part: the limit that
// ends each, and that the others are served meanwhile.
TEST_F(Server, CutsPeersThatStallTrickleOrNeverRead) {
    struct Case {
        const char *name;
        kez::server_limits limits;
        kez::close_reason reason;
        bool timed;  // a time limit, not a size
    };
    kez::server_limits trickle, never_reads, slow_reader, idle;
    trickle.frame_time = 300ms;
    never_reads.queued_bytes = 2u << 20;  // the least it takes: a frame of the largest and more
    slow_reader.send_wait = 300ms;
    idle.idle = 300ms;
    const Case cases[] = {
        {"trickles a frame, a byte each 50 ms", trickle, kez::close_reason::cut_frame, true},
        {"pipelines and never reads: the queue's bound", never_reads, kez::close_reason::queue_full,
         false},
        {"pipelines 2 MiB and never reads: the send wait", slow_reader,
         kez::close_reason::send_wait, true},
        {"sends nothing", idle, kez::close_reason::idle, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Echo echo(c.limits);
        ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
        echo.start();
        const int fd = connect_raw();
        ASSERT_GE(fd, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const auto t0 = std::chrono::steady_clock::now();
        std::atomic<bool> done{false};
        std::thread bad([&] {
            if (c.reason == kez::close_reason::cut_frame) {
                const Bytes f = peer::frame(message_of(64));
                for (size_t i = 0; i < f.size() && !done; ++i) {
                    if (!peer::write_bytes(fd, {f[i]})) return;
                    std::this_thread::sleep_for(50ms);
                }
            } else if (c.reason != kez::close_reason::idle) {
                const Bytes f = peer::frame(message_of(256 * 1024));
                const int frames = c.reason == kez::close_reason::send_wait ? 8 : 1 << 20;
                for (int i = 0; i < frames && !done && peer::write_bytes(fd, f); ++i) {
                }
            }
        });
        // Another client is served all along.
        const int other = connect_raw();
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(peer::write_bytes(other, peer::frame(message_of(30))));
            EXPECT_FALSE(read_frame(other).empty());
        }
        EXPECT_TRUE(echo.wait_closes(1));
        done = true;
        ::shutdown(fd, SHUT_RDWR);
        bad.join();
        ASSERT_FALSE(echo.reasons().empty());
        EXPECT_EQ(echo.reasons()[0], c.reason);
        if (c.timed) {
            EXPECT_GE(since(t0), 250ms);
        }
        ::close(fd);
        ::close(other);
    }
}

// ---- Who connects: children that become other users ----

// Runs |body| in a child that has become |uid| and |gid|; its exit status.
template <typename Body>
int as_user(uid_t uid, gid_t gid, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(90);
        _exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// In a child of |uid| and |gid|: connect (TCP when a port is given), send a
// message, and exit 0 when its echo came back, 1 when the server closed the
// connection, 2 when the connect itself failed.
int exchange_as(uid_t uid, gid_t gid, uint16_t tcp_port = 0) {
    return as_user(uid, gid, [tcp_port] {
        const int fd = connect_raw(tcp_port);
        if (fd < 0) return 2;
        const Bytes m = message_of(24);
        if (!peer::write_bytes(fd, peer::frame(m))) return 1;
        return read_frame(fd) == m ? 0 : 1;
    });
}

TEST_F(Server, AdmitsByTheRule) {
    REQUIRE_USERS({0, 1000, 1001, 1002, 1003}, {0, 1000, 1002, 2000});
    struct Peer {
        const char *name;
        uid_t uid;
        gid_t gid;
        bool tcp;
    };
    const Peer peers[] = {{"root", 0, 0, false},
                          {"uid 1000", 1000, 1000, false},
                          {"uid 1001 in group 2000", 1001, 2000, false},
                          // Loopback TCP peers, judged by the owner of their
                          // socket; the table names no group. Other users
                          // than the local peers', whose refusals would be
                          // said together with theirs within the second.
                          {"TCP uid 1002", 1002, 1002, true},
                          {"TCP uid 1003 in group 2000", 1003, 2000, true}};
    struct Rule {
        const char *name;
        kez::admission admit;
        std::vector<bool> admitted;  // per peer above
    };
    const Rule rules[] = {
        {"the default: root and the server's user",
         kez::admission{},
         {true, false, false, false, false}},
        {"any", kez::admission::any(), {true, true, true, true, true}},
        {"root only", kez::admission::root_only(), {true, false, false, false, false}},
        {"users 1000 and 1002",
         kez::admission::users({1000, 1002}),
         {true, true, false, true, false}},
        {"group 2000", kez::admission::groups({2000}), {true, false, true, false, false}},
        {"a function: odd uids and TCP",
         kez::admission::when(
             [](const kez::peer_credentials &p) { return !p.local || p.uid % 2 == 1; }),
         {false, false, true, true, true}},
    };
    for (const Rule &r : rules) {
        Echo echo({}, r.admit);
        ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC, nullptr, {.mode = 0666}).error);
        auto port = echo.server().listen_tcp(KEZC_TO_KEZS_SYNC, 0x7F000001u, 0);
        echo.start();
        for (size_t i = 0; i < std::size(peers); ++i) {
            SCOPED_TRACE(std::string(r.name) + ", " + peers[i].name);
            const Peer &p = peers[i];
            EXPECT_EQ(exchange_as(p.uid, p.gid, p.tcp ? port.value : 0), r.admitted[i] ? 0 : 1);
        }
        echo.stop();
        // Each refusal named the peer.
        size_t refusals = 0;
        for (const std::string &t : log.texts())
            refusals += t.find(": refused: ") != std::string::npos;
        EXPECT_EQ(refusals, size_t(std::count(r.admitted.begin(), r.admitted.end(), false)));
        log.clear();
    }
}

TEST_F(Server, MakesTheSocketFileWithTheModeAndOwnerGiven) {
    REQUIRE_USERS({1000}, {1000, 2000});
    const mode_t old = ::umask(0);  // would leave 0777
    {
        Echo echo({}, kez::admission::any());
        ASSERT_FALSE(
            echo.server().listen(KEZC_TO_KEZS_SYNC, nullptr, {.mode = 0660, .group = 2000}).error);
        struct stat st {};
        ASSERT_EQ(::lstat(kPath, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, 2000u);
        echo.start();
        // The mode is the first fence: a user outside the group cannot
        // connect at all; one in it can.
        EXPECT_EQ(exchange_as(1000, 1000), 2);
        EXPECT_EQ(exchange_as(1000, 2000), 0);
        // A live socket file is not taken over by a second server.
        kez::server second({});
        EXPECT_EQ(second.listen(KEZC_TO_KEZS_SYNC).error, std::errc::address_in_use);
    }
    ::umask(old);
    // The default mode, 0600, and the file removed at the stop.
    EXPECT_NE(::access(kPath, F_OK), 0);
    {
        Echo echo;
        ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
        struct stat st {};
        ASSERT_EQ(::lstat(kPath, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_NE(::access(kPath, F_OK), 0);
}

// A child of |uid| that connects, exchanges one message and keeps its
// connection until |hold|'s writing end is closed; it exits 0 when the
// exchange went, 1 when not, 90 when it could not become |uid|.
namespace {
pid_t holder_as(uid_t uid, const int (&hold)[2]) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(hold[1]);
        if (::setuid(uid) != 0) _exit(90);
        const int fd = connect_raw();
        const Bytes m = message_of(24);
        const bool ok = fd >= 0 && peer::write_bytes(fd, peer::frame(m)) && read_frame(fd) == m;
        char c;
        (void)!::read(hold[0], &c, 1);
        _exit(ok ? 0 : 1);
    }
    return child;
}
}  // namespace

TEST_F(Server, HoldsTheConnectionLimitsInAllAndPerUser) {
    REQUIRE_USERS({1000, 1001}, {1000, 1001});
    kez::server_limits limits;
    limits.connections = 3;
    limits.per_user = 2;
    Echo echo(limits, kez::admission::any());
    ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC, nullptr, {.mode = 0666}).error);
    echo.start();
    // Two of uid 1000 are held open by children waiting on a pipe.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    std::vector<pid_t> holders;
    for (int i = 0; i < 2; ++i) holders.push_back(holder_as(1000, hold));
    for (int i = 0; i < 500 && echo.peers().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(exchange_as(1000, 1000), 1) << "a third of the same user";
    EXPECT_EQ(exchange_as(1001, 1001), 0) << "another user";
    ASSERT_TRUE(echo.wait_closes(1)) << "its connection ended";
    // The third connection is held by this process: the limit in all.
    const int third = connect_raw();
    ASSERT_TRUE(peer::write_bytes(third, peer::frame(message_of(24))));
    EXPECT_FALSE(read_frame(third).empty());
    EXPECT_EQ(exchange_as(1001, 1001), 1) << "past the limit in all";
    ::close(hold[1]);
    for (pid_t p : holders) {
        int status = 0;
        ::waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::close(hold[0]);
    ::close(third);
    bool named = false;
    for (const std::string &t : log.texts())
        named |= t.find("uid 1000 gid 1000 pid") != std::string::npos &&
                 t.find("refused: the peer's connection limit is reached") != std::string::npos;
    EXPECT_TRUE(named);
}

// ---- Starting, stopping, running in another loop or on several threads ----

TEST_F(Server, TakesItsSocketFromTheServiceManager) {
    // The socket as a socket unit hands it in: listening, at descriptor 3.
    const int made = peer::listen_unix(kPath);
    ASSERT_GE(made, 0);
    const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);  // whatever the runner left there
    if (made != 3) {  // where the runner left 3 free, the socket is there already
        ASSERT_EQ(::dup2(made, 3), 3);
        ::close(made);
    }
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    {
        Echo echo;
        auto taken = echo.server().listen_activated(KEZC_TO_KEZS_SYNC);
        ASSERT_FALSE(taken.error) << taken.error.message();
        EXPECT_EQ(taken.value, 1);
        EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr) << "left for children to take";
        echo.start();
        auto client = kez::connection::open(KEZC_TO_KEZS_SYNC);
        ASSERT_FALSE(client.error);
        ASSERT_FALSE(client.value.send(message_of(50)).error);
        EXPECT_FALSE(client.value.receive(5s).error);
    }
    // The service manager's socket file stays where it is.
    EXPECT_EQ(::access(kPath, F_OK), 0);
    // Nothing for a process the variables do not name.
    ::setenv("LISTEN_PID", "1", 1);
    ::setenv("LISTEN_FDS", "1", 1);
    kez::server other({});
    auto none = other.listen_activated(KEZC_TO_KEZS_SYNC);
    EXPECT_FALSE(none.error);
    EXPECT_EQ(none.value, 0);
    if (saved >= 0) {
        ::dup2(saved, 3);
        ::close(saved);
    } else {
        ::close(3);
    }
}

kez::server *signalled = nullptr;
extern "C" void stop_on_signal(int) { signalled->stop(); }

TEST_F(Server, StopsUnderLoadFromASignalAndFinishesWhatIsInFlight) {
    Echo echo;
    const uint16_t port = listen_both(echo);
    (void)port;
    echo.start();
    signalled = &echo.server();
    struct sigaction sa {};
    sa.sa_handler = stop_on_signal;
    ::sigaction(SIGUSR1, &sa, nullptr);
    // 16 clients send and read as fast as they can.
    std::atomic<bool> go{true};
    std::atomic<long> exchanged{0}, broken{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c)
        clients.emplace_back([&, c] {
            const int fd = connect_raw(c % 2 ? port : 0);
            const Bytes m = message_of(100 + c);
            while (go && peer::write_bytes(fd, peer::frame(m))) {
                const Bytes got = read_frame(fd);
                if (got.empty()) break;  // the server stopped
                if (got != m) ++broken;
                ++exchanged;
            }
            ::close(fd);
        });
    // The signal comes once the clients have exchanged a few hundred
    // messages: a fixed pause is too short where they start slowly (an
    // emulator translating their code, a loaded machine).
    for (int i = 0; i < 2000 && exchanged < 16 * 20; ++i) std::this_thread::sleep_for(10ms);
    ::kill(::getpid(), SIGUSR1);
    echo.stop();  // joins run(), which returned by itself
    go = false;
    for (std::thread &t : clients) t.join();
    EXPECT_GE(exchanged, 16 * 20);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(echo.server().connections(), 0u);
    EXPECT_NE(::access(kPath, F_OK), 0) << "the socket file is removed";
    ::signal(SIGUSR1, SIG_DFL);
}

TEST_F(Server, RepliesQueuedBeforeTheStopStillGoOut) {
    // The handler queues a reply of the largest size and stops the server at
    // once: the peer gets the whole reply, then the end of the connection.
    kez::server *self = nullptr;
    kez::server s({.on_message = [&](kez::session &peer, std::span<const uint8_t>) {
        EXPECT_FALSE(peer.send(message_of(KEZ_IPC_MSG_MAX_PAYLOAD)).error);
        self->stop();
    }});
    self = &s;
    ASSERT_FALSE(s.listen(KEZC_TO_KEZS_SYNC).error);
    const int fd = connect_raw();
    ASSERT_TRUE(peer::write_bytes(fd, peer::frame(message_of(20))));
    std::thread run([&] { EXPECT_FALSE(s.run().error); });
    EXPECT_EQ(read_frame(fd), message_of(KEZ_IPC_MSG_MAX_PAYLOAD));
    EXPECT_TRUE(closed_by_server(fd));
    run.join();
    ::close(fd);
}

TEST_F(Server, RunsInsideAnOutsideLoop) {
    // The program's own poll loop, with a descriptor of its own beside the
    // server's; the server's work happens in process().
    std::vector<uint64_t> later;
    kez::server s({.on_message = [&](kez::session &peer, std::span<const uint8_t> m) {
        // Replies computed elsewhere: kept, answered from the loop.
        later.push_back(peer.id());
        EXPECT_EQ(m.size(), 30u);
    }});
    ASSERT_FALSE(s.listen(KEZC_TO_KEZS_SYNC).error);
    int own[2];
    ASSERT_EQ(::pipe(own), 0);
    const int a = connect_raw(), b = connect_raw();
    ASSERT_TRUE(peer::write_bytes(a, peer::frame(message_of(30))));
    ASSERT_TRUE(peer::write_bytes(b, peer::frame(message_of(30))));
    bool own_seen = false;
    (void)!::write(own[1], "x", 1);
    for (int turn = 0; turn < 200 && (later.size() < 2 || !own_seen); ++turn) {
        pollfd p[2] = {{s.fd(), POLLIN, 0}, {own[0], POLLIN, 0}};
        ASSERT_GE(::poll(p, 2, static_cast<int>(s.next_timeout().count())), 0);
        if (p[1].revents) {
            char c;
            (void)!::read(own[0], &c, 1);
            own_seen = true;
        }
        if (p[0].revents) {
            EXPECT_TRUE(s.process());
        }
    }
    ASSERT_EQ(later.size(), 2u);
    EXPECT_TRUE(own_seen);
    for (uint64_t id : later) EXPECT_FALSE(s.send(id, message_of(12)).error);
    for (int turn = 0; turn < 10; ++turn) s.process();
    EXPECT_EQ(read_frame(a), message_of(12));
    EXPECT_EQ(read_frame(b), message_of(12));
    ::close(b);
    s.stop();
    EXPECT_FALSE(s.process()) << "finished";
    EXPECT_TRUE(closed_by_server(a));
    ::close(a);
    ::close(own[0]);
    ::close(own[1]);
}

TEST_F(Server, PostsRepliesFromOtherThreads) {
    // A pool of workers computes the replies; they post them back.
    std::mutex lock;
    std::vector<std::thread> workers;
    kez::server *self = nullptr;
    kez::server s({.on_message = [&](kez::session &peer, std::span<const uint8_t> m) {
        Bytes copy(m.begin(), m.end());
        std::lock_guard<std::mutex> hold(lock);
        workers.emplace_back([&, id = peer.id(), copy] {
            std::this_thread::sleep_for(5ms);
            EXPECT_FALSE(self->post(id, copy).error);
        });
    }});
    self = &s;
    ASSERT_FALSE(s.listen(KEZC_TO_KEZS_SYNC).error);
    std::thread run([&] { EXPECT_FALSE(s.run().error); });
    const int fd = connect_raw();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(peer::write_bytes(fd, peer::frame(message_of(9 + i))));
    std::multiset<size_t> sizes;
    // The bound is generous: under a checker, 20 threads take a while.
    for (int i = 0; i < 20; ++i) sizes.insert(read_frame(fd, 60000).size());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sizes.count(size_t(9 + i)), 1u);
    s.stop();
    run.join();
    for (std::thread &t : workers) t.join();
    EXPECT_FALSE(s.post(1, message_of(9)).error) << "dropped quietly once the server is gone";
    ::close(fd);
}

TEST_F(Server, AServerPerThreadSharesOneListeningSocket) {
    Echo first, second;
    ASSERT_FALSE(first.server().listen(KEZC_TO_KEZS_SYNC).error);
    ASSERT_FALSE(second.server().share_listeners_of(first.server()).error);
    first.start();
    second.start();
    std::vector<int> fds;
    for (int c = 0; c < 32; ++c) {
        fds.push_back(connect_raw());
        ASSERT_TRUE(peer::write_bytes(fds.back(), peer::frame(message_of(20))));
    }
    for (int fd : fds) EXPECT_EQ(read_frame(fd), message_of(20));
    EXPECT_EQ(first.messages + second.messages, 32);
    for (int fd : fds) ::close(fd);
    second.stop();
    first.stop();
}

TEST_F(Server, AFrameWithoutMemoryEndsOnlyItsConnection) {
    Echo echo;
    ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
    echo.start();
    const int fd = connect_raw(), other = connect_raw();
    ASSERT_TRUE(peer::write_bytes(other, peer::frame(message_of(20))));
    ASSERT_EQ(read_frame(other), message_of(20));
    // The block for a large frame cannot be had.
    heap.fail(1, true);
    (void)peer::write_bytes(fd, peer::frame(message_of(512 * 1024)));  // cut part of the way
    EXPECT_TRUE(closed_by_server(fd));
    heap.fail(0);
    ASSERT_TRUE(echo.wait_closes(1));
    EXPECT_EQ(echo.reasons()[0], kez::close_reason::no_memory);
    ASSERT_TRUE(peer::write_bytes(other, peer::frame(message_of(20))));
    EXPECT_EQ(read_frame(other), message_of(20));
    ::close(fd);
    ::close(other);
}

}  // namespace

namespace {

TEST_F(Server, AReplyWithoutMemoryEndsOnlyItsConnection) {
    // The first message of each connection is answered with the heap
    // failing: with replies of 1 MiB that the peer does not read, the
    // block for what its socket cannot take (the reply's queue) cannot be
    // had. A reply the socket takes at once needs no block.
    std::vector<std::error_code> sent;
    std::vector<kez::close_reason> ends;
    const Bytes large = message_of(1 << 20);
    kez::server s(
        {.on_message =
             [&](kez::session &peer, std::span<const uint8_t> m) {
                 const bool first = sent.empty();
                 if (!first) {
                     sent.push_back(peer.send(m).error);
                     return;
                 }
                 kez::seam::fail_alloc(1, true);
                 std::error_code e;
                 for (int i = 0; i < 8 && !e; ++i) e = peer.send(large).error;
                 sent.push_back(e);
                 kez::seam::fail_alloc(0);
             },
         .on_close = [&](kez::session &, kez::close_reason why) { ends.push_back(why); }});
    ASSERT_FALSE(s.listen(KEZC_TO_KEZS_SYNC).error);
    const int fd = connect_raw(), other = connect_raw();
    ASSERT_TRUE(peer::write_bytes(fd, peer::frame(message_of(20))));
    for (int i = 0; i < 50 && ends.empty(); ++i) {
        (void)s.process();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], kez::status{KEZ_ERROR_NO_RESOURCES});
    ASSERT_EQ(ends, std::vector{kez::close_reason::no_memory});
    EXPECT_TRUE(closed_by_server(fd));
    // The other connection is answered.
    ASSERT_TRUE(peer::write_bytes(other, peer::frame(message_of(20))));
    for (int i = 0; i < 50 && sent.size() < 2; ++i) {
        (void)s.process();
        std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < 5; ++i) (void)s.process();
    EXPECT_EQ(read_frame(other), message_of(20));
    ::close(fd);
    ::close(other);
}

}  // namespace

// ---- What peers can make the server spend ----

namespace {

using namespace std::chrono_literals;

// Waits up to |bound| for |ready|.
template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds bound = 5s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Writes what |fd| takes of |bytes| from |*done| on without blocking.
void write_some(int fd, const Bytes &bytes, size_t *done) {
    while (*done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + *done, bytes.size() - *done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;
        *done += static_cast<size_t>(n);
    }
}

// The bytes held for peers: peers that send large frames and never read
// their replies hold the budget, and past it are no longer read; a peer that
// sends small messages is served all along; once the holders go, every byte
// comes back. And a length field alone takes no block of its size.
TEST_F(Server, HoldsOneMemoryBudgetForAllItsPeers) {
    kez::server_limits limits;
    limits.memory = 4u << 20;
    limits.send_wait = 60s;  // the holders stay until they go
    Echo echo(limits);
    ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
    echo.start();
    kez::server &s = echo.server();

    // A length field of 1 MiB and 10 bytes: the block is what came and
    // room for the next read, not the frame.
    const Bytes large = peer::frame(message_of(1 << 20));
    const int early = connect_raw();
    ASSERT_TRUE(peer::write_bytes(early, Bytes(large.begin(), large.begin() + 14)));
    ASSERT_TRUE(eventually([&] { return s.held() > 0; }));
    EXPECT_LE(s.held(), 128u * 1024);
    ::close(early);
    ASSERT_TRUE(eventually([&] { return s.held() == 0; }));

    // Twelve holders, each writing four frames of 1 MiB, never reading.
    constexpr int kHolders = 12;
    Bytes all;
    for (int i = 0; i < 4; ++i) all.insert(all.end(), large.begin(), large.end());
    std::vector<int> holders;
    std::vector<size_t> written(kHolders, 0);
    for (int i = 0; i < kHolders; ++i) holders.push_back(connect_raw());
    const int small = connect_raw();
    size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    int served = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < kHolders; ++i) write_some(holders[i], all, &written[i]);
        most = std::max(most, s.held());
        // The small client is answered meanwhile.
        const Bytes m = message_of(64, served);
        ASSERT_TRUE(peer::write_bytes(small, peer::frame(m)));
        ASSERT_EQ(read_frame(small, 2000), m) << "the small client waited, " << served << " served";
        ++served;
    }
    // The budget held the holders back: they wrote far less than they had,
    // and what the server holds stayed near its budget (a reply or a read
    // past it a peer, before that peer is held back).
    size_t total = 0;
    for (size_t w : written) total += w;
    EXPECT_LT(total, all.size() * kHolders);
    EXPECT_LE(most, limits.memory + 2 * kez::frame::kMaxFrame) << most;
    EXPECT_GT(served, 10);
    // The holders whose frames were taken have replies waiting; the others
    // were held back inside their first frame. Once all go, nothing is held.
    size_t replied = 0;
    for (int fd : holders) replied += !peer::read_bytes(fd, 4096, 100).empty();
    EXPECT_GT(replied, 0u);
    EXPECT_LT(replied, size_t{kHolders});
    for (int fd : holders) ::close(fd);
    ::close(small);
    EXPECT_TRUE(eventually([&] { return s.held() == 0; })) << s.held();
}

// Blocks kept while a connection is busy with large frames go back once it
// is quiet for a sweep: idle connections hold nothing.
TEST_F(Server, IdleConnectionsHoldNoBlock) {
    Echo echo;
    ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
    echo.start();
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        fds.push_back(connect_raw());
        const Bytes m = message_of(512 * 1024, i);
        for (int r = 0; r < 3; ++r) {
            ASSERT_TRUE(peer::write_bytes(fds.back(), peer::frame(m)));
            ASSERT_EQ(read_frame(fds.back()), m);
        }
    }
    EXPECT_TRUE(eventually([&] { return echo.server().held() == 0; }, 2s))
        << echo.server().held() << " bytes held by 4 idle connections";
    EXPECT_EQ(echo.server().connections(), 4u);
    for (int fd : fds) ::close(fd);
}

// A reply that the peer takes at once goes from the caller's bytes: no
// block of the heap for it.
TEST_F(Server, WritesAReplyFromTheCallersBytes) {
    long taken = -1;
    kez::server s({.on_message = [&](kez::session &peer, std::span<const uint8_t> m) {
        kez::seam::reset_alloc_calls();
        (void)peer.send(m);
        taken = kez::seam::alloc_calls();
    }});
    ASSERT_FALSE(s.listen(KEZC_TO_KEZS_SYNC).error);
    const int fd = connect_raw();
    const Bytes m = message_of(64 * 1024);
    ASSERT_TRUE(peer::write_bytes(fd, peer::frame(m)));
    for (int i = 0; i < 200 && taken < 0; ++i) {
        (void)s.process();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(read_frame(fd), m);
    ::close(fd);
}

// The frame time is the frame bound: a frame that keeps coming is taken
// however long it takes in all; one that stops for the stall is cut.
TEST_F(Server, TheFrameTimeIsTheFrameBound) {
    struct Case {
        const char *name;
        std::chrono::milliseconds pause;  // between pieces of 64 KiB
        bool cut;
    };
    const Case cases[] = {
        {"16 pieces 100 ms apart: 1.5 s in all, moving all along", 100ms, false},
        {"a piece, then nothing for 600 ms", 600ms, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kez::server_limits limits;
        limits.frame_time = 300ms;
        Echo echo(limits);
        ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
        echo.start();
        const int fd = connect_raw();
        const Bytes m = message_of((1 << 20) - 64);
        const Bytes f = peer::frame(m);
        bool whole = true;
        for (size_t at = 0; at < f.size() && whole; at += 64 * 1024) {
            const size_t n = std::min<size_t>(64 * 1024, f.size() - at);
            whole = peer::write_bytes(fd, Bytes(f.begin() + at, f.begin() + at + n));
            if (at + n < f.size()) std::this_thread::sleep_for(c.pause);
            if (echo.closes() > 0) break;
        }
        if (c.cut) {
            EXPECT_TRUE(echo.wait_closes(1));
            ASSERT_FALSE(echo.reasons().empty());
            EXPECT_EQ(echo.reasons()[0], kez::close_reason::cut_frame);
        } else {
            EXPECT_EQ(read_frame(fd), m);
            EXPECT_EQ(echo.closes(), 0u);
        }
        ::close(fd);
    }
}

// Refused frames are said once a second for the connection, with a count,
// and a peer that sends nothing else is cut after the stated number of them
// in a row.
TEST_F(Server, SaysRefusedFramesOnceASecondAndCutsAPeerThatSendsOnlyThem) {
    struct Case {
        const char *name;
        size_t in_a_row;  // limits::refused_in_a_row
        std::vector<std::string> records;
        bool cut;
    };
    const std::string who = "kez server: uid 0 gid 0 pid " + std::to_string(::getpid()) + ": ";
    const Case cases[] = {
        {"never cut: one record, then one that counts the rest",
         0,
         {who + "frame refused: length below 5\n",
          who + "1,999 frames refused in the last second: length below 5\n"},
         false},
        {"cut after 64 in a row",
         64,
         {who + "frame refused: length below 5\n",
          who + "connection cut: 64 refused frames in a row\n",
          who + "63 frames refused in the last second: length below 5\n"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        kez::server_limits limits;
        limits.refused_in_a_row = c.in_a_row;
        Echo echo(limits);
        ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
        echo.start();
        const int fd = connect_raw();
        Bytes zeros;
        for (int i = 0; i < 2000; ++i) {
            const Bytes f = peer::frame({});
            zeros.insert(zeros.end(), f.begin(), f.end());
        }
        (void)peer::write_bytes(fd, zeros);
        if (c.cut) {
            EXPECT_TRUE(closed_by_server(fd));
            ASSERT_TRUE(echo.wait_closes(1));
            EXPECT_EQ(echo.reasons()[0], kez::close_reason::refused_frames);
        } else {
            // Still in step, once the second is over.
            std::this_thread::sleep_for(1200ms);
            const Bytes m = message_of(30);
            ASSERT_TRUE(peer::write_bytes(fd, peer::frame(m)));
            EXPECT_EQ(read_frame(fd), m);
        }
        echo.stop();
        EXPECT_EQ(log.texts(), c.records);
        ::close(fd);
    }
}

// Refused connections, the same: 40 peers of one user refused in a burst
// make one record at once and one that counts the rest.
TEST_F(Server, SaysRefusedConnectionsOnceASecondForAUser) {
    Echo echo({}, kez::admission::when([](const kez::peer_credentials &) { return false; }));
    ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC).error);
    echo.start();
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_raw();
        EXPECT_TRUE(closed_by_server(fd));
        ::close(fd);
    }
    std::this_thread::sleep_for(1200ms);
    echo.stop();
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
    EXPECT_NE(texts[0].find(": refused: not admitted"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find(": 39 connections refused in the last second: not admitted"),
              std::string::npos)
        << texts[1];
}

// The last connections of the limit in all are kept for root and the
// server's own user: the others cannot take them, and those two are held by
// that limit alone, not by the one per user.
TEST_F(Server, KeepsAReserveForRootAndItsOwnUser) {
    REQUIRE_USERS({0, 1000, 1001, 1002, 1003}, {0, 1003});
    kez::server_limits limits;
    limits.connections = 8;  // a reserve of 2 (a quarter at most)
    limits.per_user = 2;
    Echo echo(limits, kez::admission::any());
    ASSERT_FALSE(echo.server().listen(KEZC_TO_KEZS_SYNC, nullptr, {.mode = 0666}).error);
    echo.start();
    // Three users of two connections each hold six: all but the reserve.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    std::vector<pid_t> holders;
    for (uid_t uid : {1000u, 1001u, 1002u})
        for (int i = 0; i < 2; ++i) holders.push_back(holder_as(uid, hold));
    ASSERT_TRUE(eventually([&] { return echo.server().connections() == 6; }));
    EXPECT_EQ(exchange_as(1003, 1003), 1) << "another user: the rest is the reserve";
    // Root takes the reserve, beyond the limit per user.
    std::vector<int> mine;
    for (int i = 0; i < 2; ++i) {
        mine.push_back(connect_raw());
        ASSERT_TRUE(peer::write_bytes(mine.back(), peer::frame(message_of(24))));
        EXPECT_FALSE(read_frame(mine.back()).empty()) << "root, connection " << i + 1;
    }
    EXPECT_EQ(exchange_as(0, 0), 1) << "past the limit in all, root too";
    ::close(hold[1]);
    for (pid_t p : holders) {
        int status = 0;
        ::waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::close(hold[0]);
    for (int fd : mine) ::close(fd);
}

// The soft descriptor limit is raised to fit the connections.
TEST_F(Server, RaisesTheDescriptorLimitToFitItsConnections) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 2100)
        GTEST_SKIP() << "the hard limit is " << before.rlim_max;
    rlimit low = before;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    kez::server_limits limits;
    limits.connections = 2000;
    {
        kez::server s({}, limits);
        rlimit now{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_GE(now.rlim_cur, 2000u);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// Servers that share listeners share one set of limits: one user's
// connections are counted across all of them.
TEST_F(Server, ServersThatShareListenersShareTheirLimits) {
    REQUIRE_USERS({1000}, {0});
    kez::server_limits limits;
    limits.per_user = 3;
    Echo first(limits, kez::admission::any());
    ASSERT_FALSE(first.server().listen(KEZC_TO_KEZS_SYNC, nullptr, {.mode = 0666}).error);
    Echo second(limits, kez::admission::any());
    ASSERT_FALSE(second.server().share_listeners_of(first.server()).error);
    first.start();
    second.start();
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t child = holder_as(1000, hold);
        children.push_back(child);
        std::this_thread::sleep_for(20ms);
    }
    // The refused ones never become connections: wait for the admitted.
    ASSERT_TRUE(eventually(
        [&] { return first.server().connections() + second.server().connections() >= 3; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.server().connections() + second.server().connections(), 3u);
    EXPECT_EQ(first.server().connections_of(1000), 3u);
    ::close(hold[1]);
    int admitted = 0;
    for (pid_t p : children) {
        int status = 0;
        ::waitpid(p, &status, 0);
        admitted += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(admitted, 3);
    ::close(hold[0]);
}

// A TCP peer over IPv6 is described by its address; an IPv4 peer of a
// dual-stack socket by its IPv4 address; neither is taken for a local one.
TEST_F(Server, DescribesIpv6PeersByAddress) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int zero = 0, one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
        GTEST_SKIP() << "no IPv6 here: " << std::strerror(errno);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const uint16_t port = ntohs(addr.sin6_port);
    Echo echo({}, kez::admission::any());
    ASSERT_FALSE(echo.server().listen_socket(fd, KEZC_TO_KEZS_SYNC).error);
    echo.start();

    const int six = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    ASSERT_EQ(::connect(six, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const int four = peer::connect_tcp(port);
    ASSERT_GE(four, 0);
    for (int c : {six, four}) {
        ASSERT_TRUE(peer::write_bytes(c, peer::frame(message_of(24))));
        EXPECT_FALSE(read_frame(c).empty());
    }
    const std::vector<kez::peer_credentials> peers = echo.peers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_FALSE(peers[0].local);
    EXPECT_TRUE(peers[0].ipv6);
    EXPECT_EQ(peers[0].text().rfind("TCP [::1]:", 0), 0u) << peers[0].text();
    EXPECT_TRUE(peers[0].is_loopback());
    EXPECT_FALSE(peers[1].local);
    EXPECT_FALSE(peers[1].ipv6);
    EXPECT_EQ(peers[1].address, 0x7F000001u);
    EXPECT_EQ(peers[1].text().rfind("TCP 127.0.0.1:", 0), 0u) << peers[1].text();
    ::close(six);
    ::close(four);
}

}  // namespace
