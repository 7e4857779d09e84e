// kez::server against real clients: kez::connection and C-interface clients,
// raw peers that write frames of their own (wire.h), and children that turn
// into other users before they connect; over a local socket and TCP. Who is
// admitted, the limits, peers that never read or trickle, refused frames,
// activation through a socket handed in as descriptor 3, stop under load,
// the outside-loop form and a server per thread on one listening socket.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
    REQUIRE_USERS({0, 1000, 1001}, {0, 1000, 2000});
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
                          // socket; the table names no group.
                          {"TCP uid 1000", 1000, 1000, true},
                          {"TCP uid 1001 in group 2000", 1001, 2000, true}};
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
        {"users 1000", kez::admission::users({1000}), {true, true, false, true, false}},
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
    for (int i = 0; i < 2; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(hold[1]);
            if (::setuid(1000) != 0) _exit(90);
            const int fd = connect_raw();
            const Bytes m = message_of(24);
            const bool ok = fd >= 0 && peer::write_bytes(fd, peer::frame(m)) && read_frame(fd) == m;
            char c;
            (void)!::read(hold[0], &c, 1);
            _exit(ok ? 0 : 1);
        }
        holders.push_back(child);
    }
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
    std::this_thread::sleep_for(300ms);
    ::kill(::getpid(), SIGUSR1);
    echo.stop();  // joins run(), which returned by itself
    go = false;
    for (std::thread &t : clients) t.join();
    EXPECT_GT(exchanged, 100);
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
    // failing: the block for the reply's queue cannot be had.
    std::vector<std::error_code> sent;
    std::vector<kez::close_reason> ends;
    kez::server s(
        {.on_message =
             [&](kez::session &peer, std::span<const uint8_t> m) {
                 const bool first = sent.empty();
                 if (first) kez::seam::fail_alloc(1, true);
                 sent.push_back(peer.send(m).error);
                 if (first) kez::seam::fail_alloc(0);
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
    EXPECT_TRUE(peer::read_frame(fd, 100).empty());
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
