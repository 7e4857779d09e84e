// kez::server's admission of TCP peers: loopback peers by the user that owns
// their socket (children of other users connect), peers from beyond the
// host (an address of the namespace's loopback device that is not 127/8)
// only by TLS or admission::any(), and TLS sessions against openssl s_client
// and kez::connection.
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <kez.hpp>
#include <kez/server.hpp>
#include <thread>

#include "kez_test.h"
#include "peer.h"
#include "tls_peers.h"

namespace {

using kez::test::Bytes;
using kez::test::LogTap;
using namespace std::chrono_literals;
using tls_test::cert;
using tls_test::contains;
using tls_test::key;
using tls_test::status_of;

// An echo service on a thread: every message sent back; the peers that
// opened and closed counted.
struct EchoServer {
    kez::server server;
    uint16_t port = 0;
    std::atomic<int> opened{0}, closed{0};
    std::thread thread;

    explicit EchoServer(kez::admission admit, const char *address = "127.0.0.1",
                        kez::tls::context tls = {})
        : server(handlers(), kez::server_limits{}, std::move(admit)) {
        if (tls) {
            EXPECT_FALSE(server.use_tls(std::move(tls)).error);
        }
        in_addr a{};
        ::inet_pton(AF_INET, address, &a);
        auto l = server.listen_tcp(KEZC_TO_KEZS_SYNC, ntohl(a.s_addr), 0);
        EXPECT_FALSE(l.error) << l.error.message();
        port = l.value;
        thread = std::thread([this] { (void)server.run(); });
    }
    ~EchoServer() {
        server.stop();
        thread.join();
    }
    kez::server::handlers handlers() {
        kez::server::handlers h;
        h.on_message = [](kez::session &s, std::span<const uint8_t> m) { (void)s.send(m); };
        h.on_open = [this](kez::session &) { ++opened; };
        h.on_close = [this](kez::session &, kez::close_reason) { ++closed; };
        return h;
    }
};

// A child that becomes |uid|, connects from |from| to |to|:|port|, sends a
// frame and exits 0 when the echo came back, 1 when the connection ended
// without it.
int exchange_as(uid_t uid, uint16_t port, const char *to = "127.0.0.1",
                const char *from = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from != nullptr) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ::_exit(4);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, to, &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ::_exit(5);
        const Bytes payload = peer::pattern(40);
        if (!peer::write_bytes(fd, kez::test::frame(payload))) ::_exit(1);
        ::_exit(peer::read_frame(fd, 5000) == payload ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool any_record_has(const LogTap &tap, const std::string &text) {
    for (const std::string &t : tap.texts())
        if (t.find(text) != std::string::npos) return true;
    return false;
}
// The server closes a refused peer before it writes the record: a case
// that learns of the refusal from the peer waits for the record, within 5 s.
bool record_comes(const LogTap &tap, const std::string &text) {
    for (int i = 0; i < 500; ++i) {
        if (any_record_has(tap, text)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}
std::string records(const LogTap &tap) {
    std::string all;
    for (const std::string &t : tap.texts()) all += t;
    return all;
}

struct UidCase {
    const char *name;
    kez::admission admit;
    uid_t uid;
    bool admitted;
};
void PrintTo(const UidCase &c, std::ostream *os) { *os << c.name; }

class LoopbackPeer : public ::testing::TestWithParam<UidCase> {};

TEST_P(LoopbackPeer, IsAdmittedByTheOwnerOfItsSocket) {
    REQUIRE_ISOLATION();
    const UidCase &c = GetParam();
    if (c.uid != ::geteuid()) REQUIRE_USERS({c.uid}, {c.uid});
    LogTap tap;
    EchoServer s(c.admit);
    EXPECT_EQ(exchange_as(c.uid, s.port), c.admitted ? 0 : 1);
    if (!c.admitted) {
        EXPECT_TRUE(record_comes(tap, " uid " + std::to_string(c.uid) + ": refused: not admitted"))
            << records(tap);
        EXPECT_EQ(s.opened, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LoopbackPeer,
    ::testing::Values(UidCase{"TheAdmittedUser", kez::admission::users({4242}), 4242, true},
                      UidCase{"AnotherUser", kez::admission::users({4242}), 4243, false},
                      UidCase{"RootByTheDefault", kez::admission{}, 0, true},
                      UidCase{"NobodyByTheDefault", kez::admission{}, 65534, false},
                      UidCase{"NobodyForRootOnly", kez::admission::root_only(), 65534, false},
                      // A rule on groups cannot admit a loopback peer: the table names no group.
                      UidCase{"AGroupRule", kez::admission::groups({4242}), 4242, false},
                      UidCase{"AnyPeer", kez::admission::any(), 4243, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A loopback peer that has closed its socket by the time it is accepted has
// no owner to admit: refused, and the record says why.
TEST(LoopbackPeerGone, IsRefusedForItsUnknownOwner) {
    REQUIRE_ISOLATION();
    LogTap tap;
    kez::server::handlers h;
    std::atomic<int> opened{0};
    h.on_open = [&](kez::session &) { ++opened; };
    kez::server server(h);
    auto port = server.listen_tcp(KEZC_TO_KEZS_SYNC, 0x7F000001u, 0);
    ASSERT_FALSE(port.error);
    // Connected and gone before the server runs: it waits in the backlog.
    const int fd = peer::connect_tcp(port.value);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::thread serving([&] { (void)server.run(); });
    for (int i = 0; i < 200 && !any_record_has(tap, "refused"); ++i)
        std::this_thread::sleep_for(10ms);
    server.stop();
    serving.join();
    EXPECT_TRUE(any_record_has(tap, "refused: the owner of the loopback peer's socket is unknown"))
        << records(tap);
    EXPECT_EQ(opened, 0);
}

// A peer from beyond the host has no owner the server can know: refused but
// by TLS or admission::any().
TEST(BeyondTheHost, APeerIsRefusedUnlessAnyIsSaid) {
    REQUIRE_ISOLATION();
    ASSERT_EQ(std::system("ip addr add 192.0.2.7/32 dev lo"), 0);
    {
        LogTap tap;
        EchoServer s(kez::admission::users({0, 4242}), "192.0.2.7");
        EXPECT_EQ(exchange_as(::geteuid(), s.port, "192.0.2.7", "192.0.2.7"), 1);
        EXPECT_TRUE(record_comes(tap, "refused: not admitted (a TCP peer from beyond the host"))
            << records(tap);
    }
    EchoServer any(kez::admission::any(), "192.0.2.7");
    EXPECT_EQ(exchange_as(::geteuid(), any.port, "192.0.2.7", "192.0.2.7"), 0);
}

// ---- TLS -------------------------------------------------------------------------

kez::tls::context service_tls(kez::tls::peer_rule rule = {},
                              std::chrono::milliseconds handshake = kez::tls::kHandshakeTime) {
    auto s = tls_test::service_settings(std::move(rule));
    s.handshake_time = handshake;
    return tls_test::make(kez::tls::role::service, s);
}

std::vector<std::string> s_client(uint16_t port, const char *address,
                                  std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl",
                                     "s_client",
                                     "-quiet",
                                     "-connect",
                                     std::string(address) + ":" + std::to_string(port),
                                     "-CAfile",
                                     cert("ca"),
                                     "-verify_return_error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

TEST(ServerTls, EchoesTheFrameOfAClientWithTheCertificate) {
    REQUIRE_ISOLATION();
    EchoServer s(kez::admission{}, "127.0.0.1",
                 service_tls(kez::tls::peer_rule::names({"kez-client"})));
    tls_test::Program client(
        s_client(s.port, "127.0.0.1", {"-cert", cert("client"), "-key", key("client")}));
    const Bytes sent = kez::test::frame(peer::pattern(300));
    ASSERT_TRUE(client.write(sent));
    EXPECT_EQ(client.read_until([&](const Bytes &b) { return b.size() >= sent.size(); }), sent);
    EXPECT_EQ(s.opened, 1);
}

struct TlsRefusal {
    const char *name;
    std::vector<std::string> options;
    const char *why;
};
void PrintTo(const TlsRefusal &r, std::ostream *os) { *os << r.name; }
class ServerTlsRefusal : public ::testing::TestWithParam<TlsRefusal> {};

TEST_P(ServerTlsRefusal, NeverOpensTheConnection) {
    REQUIRE_ISOLATION();
    const TlsRefusal &r = GetParam();
    LogTap tap;
    EchoServer s(kez::admission{}, "127.0.0.1",
                 service_tls(kez::tls::peer_rule::names({"kez-client"})));
    std::vector<std::string> options;
    for (const std::string &o : r.options)
        options.push_back(o.rfind("@", 0) == 0 ? tls_test::certs() + "/" + o.substr(1) : o);
    tls_test::Program client(s_client(s.port, "127.0.0.1", options));
    const Bytes sent = kez::test::frame(peer::pattern(40));
    ASSERT_TRUE(client.write(sent));
    EXPECT_FALSE(contains(client.read_all(3s), sent));
    EXPECT_EQ(s.opened, 0);
    EXPECT_EQ(s.closed, 0);
    EXPECT_TRUE(any_record_has(tap, std::string("refused: ") + r.why)) << records(tap);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ServerTlsRefusal,
    ::testing::Values(TlsRefusal{"NoCertificate", {}, "no client certificate"},
                      TlsRefusal{"AnotherCa",
                                 {"-cert", "@rogue.pem", "-key", "@rogue.key"},
                                 "certificate refused: unable to get local issuer certificate"},
                      TlsRefusal{"NotAdmitted",
                                 {"-cert", "@client2.pem", "-key", "@client2.key"},
                                 "certificate not admitted"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ServerTls, APlainPeerAndASilentOneAreCut) {
    REQUIRE_ISOLATION();
    LogTap tap;
    EchoServer s(kez::admission{}, "127.0.0.1", service_tls({}, 300ms));
    const int plain = peer::connect_tcp(s.port);
    const Bytes sent = kez::test::frame(peer::pattern(40));
    ASSERT_TRUE(peer::write_bytes(plain, sent));
    EXPECT_FALSE(contains(peer::read_bytes(plain, 4096, 2000), sent));
    const int silent = peer::connect_tcp(s.port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer::read_bytes(silent, 1, 5000).empty());  // the end, no byte
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(any_record_has(tap, "refused: not TLS")) << records(tap);
    EXPECT_TRUE(any_record_has(tap, "refused: the handshake was not done within 300 ms"))
        << records(tap);
    EXPECT_EQ(s.opened, 0);
    ::close(plain);
    ::close(silent);
}

// With TLS, the certificate admits a peer from beyond the host that the
// uid rule could not.
TEST(ServerTls, ACertificateAdmitsAPeerFromBeyondTheHost) {
    REQUIRE_ISOLATION();
    ASSERT_EQ(std::system("ip addr add 192.0.2.7/32 dev lo"), 0);
    EchoServer s(kez::admission::root_only(), "192.0.2.7", service_tls());
    tls_test::Program client(
        s_client(s.port, "192.0.2.7", {"-cert", cert("client"), "-key", key("client")}));
    const Bytes sent = kez::test::frame(peer::pattern(64));
    ASSERT_TRUE(client.write(sent));
    EXPECT_EQ(client.read_until([&](const Bytes &b) { return b.size() >= sent.size(); }), sent);
}

// A TCP connection from |from| to |to|:|port|; -1 when it cannot be made.
int connect_from(const char *from, const char *to, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
// True when the server closed |fd| within |ms| (an end or a reset, after
// whatever it wrote last: a TLS session's close_notify).
bool closed_within(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
        uint8_t b[256];
        const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
}
// A whole handshake and one echoed frame, from |fd|.
bool exchange_inside_tls(int fd) {
    auto ctx = tls_test::make(kez::tls::role::client, tls_test::client_settings());
    auto ch = kez::tls::channel::start(ctx, fd, "case");
    if (!ch || ch->handshake().error) return false;
    const Bytes payload = peer::pattern(64);
    if (ch->send_frame(payload).error) return false;
    auto back = ch->receive_frame(5s);
    return !back.error && Bytes(back->bytes().begin(), back->bytes().end()) == payload;
}

// Handshakes under way are bounded in all and per address: peers that
// connect and say nothing hold them, one more is refused at once with the
// record, the refusals of a second are counted in one record, and a
// handshake that is over gives its place back. Root on the loopback is held
// by neither bound.
TEST(ServerTls, HandshakesUnderWayAreBoundedInAllAndPerPeer) {
    REQUIRE_ISOLATION();
    ASSERT_EQ(std::system("ip addr add 192.0.2.7/32 dev lo && ip addr add 192.0.2.8/32 dev lo"), 0);
    LogTap tap;
    kez::server::handlers h;
    h.on_message = [](kez::session &s, std::span<const uint8_t> m) { (void)s.send(m); };
    kez::server_limits limits;
    limits.handshakes = 4;
    limits.handshakes_per_user = 3;
    kez::server server(h, limits, kez::admission::any());
    ASSERT_FALSE(server.use_tls(service_tls()).error);
    auto outer = server.listen_tcp(KEZC_TO_KEZS_SYNC, 0xC0000207u, 0);  // 192.0.2.7
    auto inner = server.listen_tcp(KEZC_TO_KEZS_SYNC, 0x7F000001u, 0);
    ASSERT_FALSE(outer.error);
    ASSERT_FALSE(inner.error);
    std::thread serving([&] { (void)server.run(); });
    const char *a = "192.0.2.7", *b = "192.0.2.8";
    std::vector<int> held;
    auto hold = [&](const char *from) {
        const int fd = connect_from(from, "192.0.2.7", outer.value);
        held.push_back(fd);
        return fd;
    };

    // A handshake done is no longer under way: A's three places stay free.
    const int done = connect_from(a, "192.0.2.7", outer.value);
    EXPECT_TRUE(exchange_inside_tls(done));
    for (int i = 0; i < 3; ++i) ASSERT_GE(hold(a), 0);
    // A's fourth: its own bound.
    const int a4 = connect_from(a, "192.0.2.7", outer.value);
    EXPECT_TRUE(closed_within(a4, 3000));
    EXPECT_TRUE(record_comes(tap, "TCP 192.0.2.7:")) << records(tap);
    EXPECT_TRUE(
        record_comes(tap, "refused: the peer's TLS handshakes under way are at their bound"))
        << records(tap);
    // B's first fills the bound in all; its next five are refused, the
    // first said at once, the others counted.
    ASSERT_GE(hold(b), 0);
    std::vector<int> refused;
    for (int i = 0; i < 5; ++i) refused.push_back(connect_from(b, "192.0.2.7", outer.value));
    for (int fd : refused) EXPECT_TRUE(closed_within(fd, 3000));
    EXPECT_TRUE(
        record_comes(tap, "refused: the server's TLS handshakes under way are at their bound"))
        << records(tap);
    EXPECT_TRUE(record_comes(tap,
                             "4 connections refused in the last second: the server's TLS "
                             "handshakes under way are at their bound"))
        << records(tap);
    // Those that hold the places are left to their handshake time.
    for (int fd : held) EXPECT_FALSE(closed_within(fd, 0));
    EXPECT_FALSE(closed_within(done, 0));
    // Root on the loopback is not held.
    const int root = connect_from("127.0.0.1", "127.0.0.1", inner.value);
    EXPECT_TRUE(exchange_inside_tls(root));
    // A place given back (a silent peer gone) admits the next handshake.
    ::close(held.front());
    held.erase(held.begin());
    bool admitted = false;
    for (int i = 0; i < 50 && !admitted; ++i) {
        const int again = connect_from(b, "192.0.2.7", outer.value);
        admitted = exchange_inside_tls(again);
        ::close(again);
        if (!admitted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted);
    server.stop();
    serving.join();
    for (int fd : held) ::close(fd);
    for (int fd : refused) ::close(fd);
    for (int fd : {done, a4, root}) ::close(fd);
}

// Servers on one listening socket share the bound, as they share the other
// limits: whichever of them accepts, handshakes past it are refused.
TEST(ServerTls, ServersOnOneSocketShareTheHandshakesBound) {
    REQUIRE_ISOLATION();
    ASSERT_EQ(std::system("ip addr add 192.0.2.7/32 dev lo"), 0);
    LogTap tap;
    kez::server_limits limits;
    limits.handshakes = 2;
    kez::server first({}, limits, kez::admission::any()), second({}, {}, kez::admission::any());
    ASSERT_FALSE(first.use_tls(service_tls()).error);
    ASSERT_FALSE(second.use_tls(service_tls()).error);
    auto port = first.listen_tcp(KEZC_TO_KEZS_SYNC, 0xC0000207u, 0);
    ASSERT_FALSE(port.error);
    ASSERT_FALSE(second.share_listeners_of(first).error);
    std::thread one([&] { (void)first.run(); }), two([&] { (void)second.run(); });
    std::vector<int> peers;
    for (int i = 0; i < 6; ++i) peers.push_back(connect_from("192.0.2.7", "192.0.2.7", port.value));
    int refused = 0;
    for (int fd : peers) refused += closed_within(fd, 1000) ? 1 : 0;
    EXPECT_EQ(refused, 4);
    EXPECT_TRUE(
        record_comes(tap, "refused: the server's TLS handshakes under way are at their bound"))
        << records(tap);
    first.stop();
    second.stop();
    one.join();
    two.join();
    for (int fd : peers) ::close(fd);
}

// A peer that stops inside a TLS record between frames owes its rest within
// the frame time, as it owes a frame's: cut then, with the record; an idle
// session beside it, whose records are all whole, is left alone.
TEST(ServerTls, APeerThatStopsInsideARecordIsCutByTheFrameTime) {
    REQUIRE_ISOLATION();
    LogTap tap;
    kez::server::handlers h;
    h.on_message = [](kez::session &s, std::span<const uint8_t> m) { (void)s.send(m); };
    std::atomic<int> cut{0};
    h.on_close = [&](kez::session &, kez::close_reason r) {
        if (r == kez::close_reason::cut_frame) ++cut;
    };
    kez::server_limits limits;
    limits.frame_time = 300ms;
    kez::server server(h, limits);
    ASSERT_FALSE(server.use_tls(service_tls()).error);
    auto port = server.listen_tcp(KEZC_TO_KEZS_SYNC, 0x7F000001u, 0);
    ASSERT_FALSE(port.error);
    std::thread serving([&] { (void)server.run(); });
    const int idle = peer::connect_tcp(port.value);
    const int stops = peer::connect_tcp(port.value);
    ASSERT_TRUE(exchange_inside_tls(idle));
    ASSERT_TRUE(exchange_inside_tls(stops));
    // The header of an application-data record of 16 KiB and 100 bytes of it.
    Bytes partial = {0x17, 0x03, 0x03, 0x40, 0x00};
    partial.resize(partial.size() + 100, 0xA5);
    ASSERT_TRUE(peer::write_bytes(stops, partial));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_within(stops, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(record_comes(tap, "connection cut: cut frame")) << records(tap);
    // The close handler runs just after the record.
    for (int i = 0; i < 500 && cut == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cut, 1);
    EXPECT_FALSE(closed_within(idle, 500));
    server.stop();
    serving.join();
    ::close(idle);
    ::close(stops);
}

TEST(ServerTls, AConnectionExchangesWithTheServerAtEverySize) {
    REQUIRE_ISOLATION();
    ASSERT_FALSE(kez::use_linux_transport().error);
    EchoServer s(kez::admission{}, "127.0.0.1", service_tls());
    set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP);
    set_kez_ipc_kezc_port(s.port);
    auto c = kez::connection::open(
        KEZC_TO_KEZS_SYNC, tls_test::make(kez::tls::role::client, tls_test::client_settings()));
    ASSERT_FALSE(c.error) << c.error.message();
    for (size_t size : {size_t{5}, size_t{64}, size_t{70000}, size_t{kez::frame::kMaxPayload}}) {
        SCOPED_TRACE(size);
        const Bytes payload = peer::pattern(size, static_cast<unsigned>(size));
        ASSERT_FALSE(c->send(payload).error);
        auto back = c->receive(10s);
        ASSERT_FALSE(back.error) << back.error.message();
        EXPECT_EQ(Bytes(back->bytes().begin(), back->bytes().end()), payload);
    }
}

}  // namespace
