// TLS sessions of kez::tls against real peers: openssl s_client as the
// client of a kez::tls service, openssl s_server as the service of a
// kez::tls client, and kez::tls on both ends of a loopback connection where
// the case needs to write what no well-behaved peer would.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <kez.hpp>
#include <kez/tls.hpp>
#include <kez/wire/frame.hpp>
#include <sstream>
#include <thread>

#include "kez_test.h"
#include "peer.h"
#include "tls_peers.h"

namespace {

using kez::test::Bytes;
using kez::test::LogTap;
using namespace std::chrono_literals;
using tls_test::cert;
using tls_test::client_settings;
using tls_test::contains;
using tls_test::key;
using tls_test::make;
using tls_test::Pair;
using tls_test::Program;
using tls_test::s_client;
using tls_test::service_settings;
using tls_test::status_of;

// The text must lie whole inside one captured record; a match that would run from one record into
// the next does not count.
bool any_record_has(const LogTap &tap, const std::string &text) {
    for (const std::string &t : tap.texts())
        if (t.find(text) != std::string::npos) return true;
    return false;
}

// Joins the records in order with nothing between them. The tests use it only as the message of a
// failed expectation, never for matching.
std::string records(const LogTap &tap) {
    std::string all;
    for (const std::string &t : tap.texts()) all += t;
    return all;
}

class Tls : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a test that starts may take it
    // that certs() names a directory of certificates.
    void SetUp() override {
        REQUIRE_ISOLATION();
        ASSERT_FALSE(tls_test::certs().empty()) << "make-certs failed";
    }
};

// ---- A kez::tls service, openssl s_client as its client ----------------------

// The service's end of one connection: the handshake, then one frame echoed.
struct EchoService {
    // The service runs in its own thread and serves one connection. A test connects to port, which
    // is known as soon as the constructor returns, and joins the thread before it looks at the
    // outcome.
    kez::tls::context ctx;
    int listener = -1;
    uint16_t port = 0;
    // The thread writes handshake and why without a lock, so they may be read only after thread
    // has been joined. Until a handshake has been tried they hold 0 and an empty string.
    kez_status_t handshake = 0;
    std::string why;
    std::thread thread;

    // The listener and its port exist before the thread starts, so a client may connect at once,
    // even before the thread reaches its accept. The lambda captures this; the thread member makes
    // the object impossible to copy, so the pointer stays good until the destructor has joined.
    explicit EchoService(kez::tls::context c) : ctx(std::move(c)) {
        listener = peer::listen_tcp(&port);
        thread = std::thread([this] {
            const int fd = peer::accept_one(listener, 10000);
            // No connection came: the thread ends with handshake and why as they were, and the
            // join in the destructor can return.
            if (fd < 0) return;
            auto ch = kez::tls::channel::start(ctx, fd, "127.0.0.1 peer");
            if (!ch) {
                ::close(fd);
                return;
            }
            // The result is stored before the frame exchange, so a failure to receive or to echo a
            // frame does not change the status a test sees.
            handshake = status_of(ch->handshake().error);
            why = ch->why();
            // A frame is read and echoed only after a handshake that succeeded. The refusal tests
            // build on this: an echo at the client would mean that the service had let the peer
            // in.
            if (handshake == KEZ_SUCCESS) {
                auto m = ch->receive_frame(5s);
                if (m) (void)ch->send_frame(m->bytes());
            }
            // The session is closed while its descriptor is still open; the other way round, its
            // last bytes could go to a descriptor number that had been given to something else.
            ch->close();
            ::close(fd);
        });
    }
    // Tests that read handshake have joined already, and a second join would be an error, hence
    // the check. The listener is closed after the join because the thread may still be accepting
    // on it.
    ~EchoService() {
        if (thread.joinable()) thread.join();
        ::close(listener);
    }
};

TEST_F(Tls, AClientWithTheCertificateGetsItsFrameEchoed) {
    EchoService service(make(kez::tls::role::service,
                             service_settings(kez::tls::peer_rule::names({"kez-client"}))));
    // The certificate and its key are both given, since this service's rule admits only the name
    // kez-client and needs a certificate to look at.
    Program client(s_client(service.port, {"-cert", cert("client"), "-key", key("client")}));
    ASSERT_TRUE(client.started());
    const Bytes payload = peer::pattern(300);
    const Bytes sent = kez::test::frame(payload);
    ASSERT_TRUE(client.write(sent));
    // Reading stops once as many bytes have come as were sent: 4 of length, 300 of payload and 1
    // of checksum, 305 in all. Comparing the whole output then also shows that nothing stands
    // before the echo.
    const Bytes got = client.read_until([&](const Bytes &b) { return b.size() >= sent.size(); });
    EXPECT_EQ(got, sent);
    // The end of its input lets the client finish by itself, so that its exit status can be
    // checked. The join after it makes handshake and why ready to read.
    client.close_input();
    EXPECT_EQ(client.wait(), 0);
    service.thread.join();
    EXPECT_STATUS(KEZ_SUCCESS, service.handshake) << service.why;
}

// Each peer the service must refuse, with the reason its record gives.
struct Refusal {
    const char *name;
    // A value that starts with "@" is a file in the certificates' directory and gets its path when
    // the test runs, so the table itself does not need certs(). "@rogue.pem" becomes certs() +
    // "/rogue.pem".
    std::vector<std::string> client_options;  // beside the CA and the name
    // Left as {} in the cases that are to fail before a rule matters, such as a missing or an
    // expired certificate.
    kez::tls::peer_rule rule;
    kez_status_t status;
    // Looked for as a part of the channel's why() and, right after "refused: ", of the record. It
    // may stop early: the text of the rule's case ends at "SHA-256 ", so the fingerprint that
    // follows is not fixed here.
    const char *why;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct. It must stay in the same namespace as Refusal.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class TlsRefusal : public Tls, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TlsRefusal, IsRefusedInTheHandshakeWithItsReason) {
    const Refusal &r = GetParam();
    // Made before the service, so that it is in place before the service's thread can write a
    // record. The refusal is recorded by that thread, not by this one.
    LogTap tap;
    EchoService service(make(kez::tls::role::service, service_settings(r.rule)));
    // A copy, because GetParam() gives a const reference and the "@" values are replaced in place.
    std::vector<std::string> options = r.client_options;
    for (std::string &o : options)
        if (o.rfind("@", 0) == 0) o = tls_test::certs() + "/" + o.substr(1);
    Program client(s_client(service.port, options));
    ASSERT_TRUE(client.started());
    // Whatever the client sends after its handshake is never echoed.
    ASSERT_TRUE(client.write(kez::test::frame(peer::pattern(40))));
    // From here on handshake and why are settled. The service has also closed its descriptor, so
    // the client's output can come to an end.
    service.thread.join();
    EXPECT_STATUS(r.status, service.handshake);
    EXPECT_NE(service.why.find(r.why), std::string::npos) << service.why;
    EXPECT_TRUE(any_record_has(tap, std::string("kez tls: 127.0.0.1 peer refused: ") + r.why))
        << records(tap);
    // The client may print text of its own, so the check is that the frame is nowhere in the
    // output, not that the output is empty.
    const Bytes got = client.read_all(3s);
    EXPECT_FALSE(contains(got, kez::test::frame(peer::pattern(40))));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TlsRefusal,
    ::testing::Values(
        Refusal{"NoCertificate", {}, {}, KEZ_ERROR_NO_PERMISSION, "no client certificate"},
        Refusal{"SignedByAnotherCa",
                {"-cert", "@rogue.pem", "-key", "@rogue.key"},
                {},
                KEZ_ERROR_NO_PERMISSION,
                "certificate refused: unable to get local issuer certificate"},
        Refusal{"Expired",
                {"-cert", "@expired.pem", "-key", "@expired.key"},
                {},
                KEZ_ERROR_NO_PERMISSION,
                "certificate refused: certificate has expired"},
        Refusal{"NotAdmittedByTheRule",
                {"-cert", "@client2.pem", "-key", "@client2.key"},
                kez::tls::peer_rule::names({"kez-client"}),
                KEZ_ERROR_NO_PERMISSION,
                "certificate not admitted: CN=kez-client-2,O=kez test SHA-256 "},
        Refusal{"OnlyTls12",
                {"-cert", "@client.pem", "-key", "@client.key", "-tls1_2"},
                {},
                KEZ_ERROR_SSL_CRYPTO_FAILURE,
                "the peer does not speak TLS 1.3"}),
    [](const auto &info) { return std::string(info.param.name); });

// A peer that speaks the plain wire, as a C client over TCP does.
TEST_F(Tls, APlainConnectionIsRefused) {
    LogTap tap;
    EchoService service(make(kez::tls::role::service, service_settings()));
    const int fd = peer::connect_tcp(service.port);
    ASSERT_GE(fd, 0);
    // The frame starts with its length in four bytes, 00 00 00 40 for 64, while a TLS handshake
    // record starts with 0x16. The service can therefore tell from the first byte that this is not
    // TLS.
    const Bytes sent = kez::test::frame(peer::pattern(64));
    ASSERT_TRUE(peer::write_bytes(fd, sent));
    service.thread.join();
    EXPECT_STATUS(KEZ_ERROR_SSL_CRYPTO_FAILURE, service.handshake);
    EXPECT_TRUE(any_record_has(tap, "refused: not TLS")) << records(tap);
    EXPECT_FALSE(contains(peer::read_bytes(fd, 4096, 500), sent));
    ::close(fd);
}

// ---- A kez::tls client, openssl s_server as its service ----------------------

struct OpensslServer {
    // Must be declared before p: members are initialised in the order of their declaration, and
    // argv(), called to initialise p, reads port.
    uint16_t port = peer::closed_tcp_port();
    Program p;
    explicit OpensslServer(const std::string &who, std::vector<std::string> extra = {})
        : p(argv(who, std::move(extra))) {}
    std::vector<std::string> argv(const std::string &who, std::vector<std::string> extra) {
        // With -Verify the server demands a certificate from the client, and with -naccept 1 it
        // ends after one connection. Each connection in a test therefore needs an OpensslServer of
        // its own.
        std::vector<std::string> a = {"openssl", "s_server", "-accept", std::to_string(port),
                                      "-cert",   cert(who),  "-key",    key(who),
                                      "-CAfile", cert("ca"), "-Verify", "2",
                                      "-tls1_3", "-naccept", "1"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Readiness is read from the server's output and not tried with a connection, because a trial
    // connection would use up the single one that -naccept 1 allows.
    bool ready() {
        return contains(p.read_until([](const Bytes &b) { return contains(b, "ACCEPT"); }),
                        "ACCEPT");
    }
};

// The client's end: connected, handshake made.
struct ClientEnd {
    int fd = -1;
    kez::tls::channel ch;
    kez_status_t handshake = 0;
    // After a connection that fails, or a channel that cannot be started, the constructor returns
    // early and leaves ch empty; the destructor copes with both.
    ClientEnd(const kez::tls::context &ctx, uint16_t port) {
        fd = peer::connect_tcp(port);
        if (fd < 0) return;
        auto c = kez::tls::channel::start(ctx, fd, "127.0.0.1:" + std::to_string(port));
        if (!c) return;
        ch = std::move(c.value);
        handshake = status_of(ch.handshake().error);
    }
    // The session ends before its descriptor is closed, in the same order as in EchoService.
    ~ClientEnd() {
        ch.close();
        if (fd >= 0) ::close(fd);
    }
};

TEST_F(Tls, AClientSendsItsFrameToTheServiceItExpects) {
    OpensslServer server("service");
    ASSERT_TRUE(server.ready());
    ClientEnd c(make(kez::tls::role::client, client_settings()), server.port);
    // Fatal, because the lines below use the peer's certificate and send a frame, which makes
    // sense only in an established session.
    ASSERT_STATUS(KEZ_SUCCESS, c.handshake) << c.ch.why();
    EXPECT_EQ(c.ch.peer_certificate().common_name, "kez-service");
    const Bytes payload(64, 'k');
    ASSERT_FALSE(c.ch.send_frame(payload).error);
    // s_server prints the data it receives among lines about the session, so the frame is searched
    // for in its output rather than compared with it.
    EXPECT_TRUE(contains(
        server.p.read_until([&](const Bytes &b) { return contains(b, kez::test::frame(payload)); }),
        kez::test::frame(payload)));
}

struct WrongService {
    const char *name;
    // The certificate that the openssl server shows, while peer_name is the name the client
    // insists on. One case differs from a good pair in the signer, two in the name, and one in
    // what the certificate is for.
    const char *service_cert;
    const char *peer_name;
    const char *why;
};

void PrintTo(const WrongService &w, std::ostream *os) { *os << w.name; }

class TlsWrongService : public Tls, public ::testing::WithParamInterface<WrongService> {};

TEST_P(TlsWrongService, IsRefusedByTheClient) {
    const WrongService &w = GetParam();
    LogTap tap;
    OpensslServer server(w.service_cert);
    ASSERT_TRUE(server.ready());
    ClientEnd c(make(kez::tls::role::client, client_settings("client", w.peer_name)), server.port);
    EXPECT_STATUS(KEZ_ERROR_NO_PERMISSION, c.handshake);
    EXPECT_NE(c.ch.why().find(w.why), std::string::npos) << c.ch.why();
    EXPECT_TRUE(any_record_has(
        tap, "kez tls: service 127.0.0.1:" + std::to_string(server.port) + " refused: " + w.why))
        << records(tap);
    // A default std::error_code means success, so this asks for some error, whichever it is: a
    // channel whose handshake was refused must not carry frames.
    EXPECT_FALSE(c.ch.send_frame(Bytes(64, 'k')).error == std::error_code{});
}

INSTANTIATE_TEST_SUITE_P(
    Services, TlsWrongService,
    ::testing::Values(WrongService{"SignedByAnotherCa", "rogue-service", "kez-service",
                                   "certificate refused: unable to get local issuer certificate"},
                      WrongService{"AnotherName", "service", "kez-elsewhere",
                                   "certificate refused: hostname mismatch (wanted kez-elsewhere)"},
                      WrongService{"AnotherAddress", "service", "127.0.0.2",
                                   "certificate refused: IP address mismatch (wanted 127.0.0.2)"},
                      // A client certificate of the right CA is no service's.
                      WrongService{"AClientsCertificate", "client", "kez-client",
                                   "certificate refused: unsuitable certificate purpose"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tls, TheServicesAddressIsANameTooAndItsSubjectIsNot) {
    // Both rounds connect in the same way and differ only in the name asked for. That both succeed
    // shows that the name is checked against the certificate and not against the address that was
    // dialled.
    for (const char *name : {"127.0.0.1", "::1"}) {
        OpensslServer server("service");
        ASSERT_TRUE(server.ready());
        ClientEnd c(make(kez::tls::role::client, client_settings("client", name)), server.port);
        EXPECT_STATUS(KEZ_SUCCESS, c.handshake) << name << ": " << c.ch.why();
    }
    // "O=kez test" is in the subject, never in the names.
    OpensslServer server("service");
    ASSERT_TRUE(server.ready());
    ClientEnd c(make(kez::tls::role::client, client_settings("client", "kez test")), server.port);
    EXPECT_STATUS(KEZ_ERROR_NO_PERMISSION, c.handshake);
}

// ---- Both ends kez::tls ------------------------------------------------------

TEST_F(Tls, FramesOfEverySizeCrossBothWays) {
    Pair p;
    ASSERT_TRUE(p.up()) << p.service_why;
    // A TLS record carries at most 16384 bytes of plaintext, so the third size needs more than one
    // record and the reader has to join the pieces. The last is the largest payload a frame may
    // have.
    for (size_t size :
         {size_t{5}, size_t{64}, size_t{16384 + 7}, size_t{kez::frame::kMaxPayload}}) {
        SCOPED_TRACE(size);
        // The size is also the seed of the pattern, so that bytes left over from an earlier round
        // would not pass for those of this one.
        const Bytes payload = peer::pattern(size, static_cast<unsigned>(size));
        // Sent from a second thread because a large frame can fill the socket's buffers, and then
        // the send waits until the other end reads. In one thread, the send and the receive after
        // it would wait for each other.
        auto sent = std::async(std::launch::async, [&] { return p.client.send_frame(payload); });
        auto got = p.service.receive_frame(10s);
        ASSERT_FALSE(sent.get().error);
        ASSERT_FALSE(got.error) << got.error.message();
        EXPECT_EQ(Bytes(got->bytes().begin(), got->bytes().end()), payload);
        // The lambda refers to got, which outlives the future declared after it. A future from
        // std::async waits in its destructor, so this holds even when an assertion leaves the loop
        // body early.
        auto back =
            std::async(std::launch::async, [&] { return p.service.send_frame(got->bytes()); });
        auto echo = p.client.receive_frame(10s);
        ASSERT_FALSE(back.get().error);
        ASSERT_FALSE(echo.error);
        EXPECT_EQ(Bytes(echo->bytes().begin(), echo->bytes().end()), payload);
    }
}

// Frames the reader refuses inside the session, by the rules of plain TCP:
// whole ones refused keep the stream in step, a length above the largest ends it.
TEST_F(Tls, TheFrameRulesHoldInsideTheSession) {
    Pair p;
    ASSERT_TRUE(p.up());
    LogTap tap;
    const Bytes good = peer::pattern(20);
    Bytes wire = kez::test::frame(peer::pattern(30), 1);  // wrong checksum
    // Length 2 in four bytes, the payload "ab" and one checksum byte. The length is below what the
    // reader accepts, but all 7 bytes are there, so it can drop the frame and find the next one.
    const Bytes short_frame = {0, 0, 0, 2, 'a', 'b', 0};
    wire.insert(wire.end(), short_frame.begin(), short_frame.end());
    const Bytes g = kez::test::frame(good);
    wire.insert(wire.end(), g.begin(), g.end());
    // All three in one record: the second and third are in the session's
    // buffer, never on the socket, when the first is read.
    ASSERT_TRUE(p.raw(p.client, wire));
    auto first = p.service.receive_frame(5s);
    EXPECT_STATUS(KEZ_ERROR_IPC_BAD_MSG, status_of(first.error));
    // A time of 0 ms demands that the frame come from what is already decrypted. A reader that
    // waited on the socket first would time out here, since nothing more arrives there.
    auto second = p.service.receive_frame(0ms);
    EXPECT_STATUS(KEZ_ERROR_IPC_BAD_MSG, status_of(second.error));
    auto third = p.service.receive_frame(0ms);
    // This good frame proves that the two refused before it were taken from the stream exactly;
    // one byte too many or too few would spoil the length read here.
    ASSERT_FALSE(third.error) << third.error.message();
    EXPECT_EQ(Bytes(third->bytes().begin(), third->bytes().end()), good);
    EXPECT_TRUE(any_record_has(tap, "Invalid KEZ Message checksum.")) << records(tap);
    EXPECT_TRUE(any_record_has(tap, "Invalid KEZ_IPC_MSG_LEN_FIELD:2")) << records(tap);

    // The length 0x00100501 is 1,048,576 + 1,281. Only three payload bytes follow, so the refusal
    // has to come from the length alone, without waiting for the rest.
    ASSERT_TRUE(p.raw(p.client, {0x00, 0x10, 0x05, 0x01, 1, 2, 3}));  // 1,049,857
    auto too_long = p.service.receive_frame(5s);
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, status_of(too_long.error));
    EXPECT_TRUE(any_record_has(tap, "Invalid KEZ_IPC_MSG_LEN_FIELD:1049857")) << records(tap);
    // The end is lasting: with no way to find the next frame after a length that cannot be
    // believed, the channel goes on reporting that it is closed.
    auto after = p.service.receive_frame(0ms);
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, status_of(after.error));
}

// A peer that stops inside a TLS record: the channel says nothing waits in
// it, so that a service's loop over pending() returns to its poll.
TEST_F(Tls, ARecordCutShortIsNothingPending) {
    Pair p;
    ASSERT_TRUE(p.up());
    // The head of an application-data record of 100 bytes, and 10 of them.
    Bytes cut = {0x17, 0x03, 0x03, 0x00, 0x64};
    // 15 bytes are the 5 of the record's header and 10 of its body, out of the 100 that 0x0064
    // announces.
    cut.resize(15, 0xab);
    // Written to the descriptor directly, past the client's session, which would only send whole
    // and properly sealed records.
    ASSERT_TRUE(peer::write_bytes(p.client_fd, cut));
    // Gives the bytes time to arrive. Without it the read might find an empty socket and return
    // want_read without having met the cut record.
    std::this_thread::sleep_for(50ms);
    uint8_t buffer[64];
    size_t got = 0;
    // A record is authenticated as a whole, so none of its bytes can be handed out until all of it
    // has come. The bytes held so far are not data a caller could read.
    EXPECT_EQ(p.service.read(buffer, sizeof buffer, got), kez::tls::channel::progress::want_read);
    // If this were true, a loop that reads while pending() holds would spin without getting
    // anything until the peer sent the rest.
    EXPECT_FALSE(p.service.pending());
}

TEST_F(Tls, AReceiveWaitsItsTimeOutAndACutFrameItsBound) {
    Pair p;
    ASSERT_TRUE(p.up());
    auto start = std::chrono::steady_clock::now();
    auto none = p.service.receive_frame(200ms);
    EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, status_of(none.error));
    // Ten milliseconds less than the time asked for leaves room for rounding in the timers, yet a
    // receive that returned at once would still fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    // The client sends half a frame and closes its session.
    const Bytes f = kez::test::frame(peer::pattern(100));
    // The length field promises 100 bytes of payload, but only 50 bytes of the frame are sent, of
    // which 4 are the length itself. The reader is left in the middle of a frame.
    ASSERT_TRUE(p.raw(p.client, Bytes(f.begin(), f.begin() + 50)));
    p.client.close();
    ::shutdown(p.client_fd, SHUT_WR);
    // The expected status is the one for a closed connection, not the timeout seen above: the end
    // of the session tells the reader that the missing bytes will not come.
    auto cut = p.service.receive_frame(5s);
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, status_of(cut.error));
}

// A peer that connects and says nothing, or one that sends its hello a byte at
// a time, has its handshake refused at the handshake's time, not later.
TEST_F(Tls, TheHandshakeEndsAtItsTime) {
    auto s = service_settings();
    // Short, so the test is quick, and it returns in the record's text below as "within 300 ms";
    // the two must be changed together.
    s.handshake_time = 300ms;
    auto ctx = make(kez::tls::role::service, s);
    uint16_t port = 0;
    const int listener = peer::listen_tcp(&port);
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "a byte at a time" : "silent");
        LogTap tap;
        const int fd = peer::connect_tcp(port);
        // Connecting and accepting in one thread works because the kernel completes the connection
        // in the listener's queue before accept is called.
        const int accepted = peer::accept_one(listener);
        std::atomic<bool> stop{false};
        std::thread slow([&] {
            // The start of a TLS record of a client hello, a byte every 20 ms.
            const uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01,
                                     0x00, 0x01, 0xfc, 0x03, 0x03};
            // In the silent round the condition is false at once and nothing is sent. Otherwise up
            // to 200 bytes go out over some 4 s, past the 3 s allowed below. Each gap is far
            // shorter than 300 ms, so a timer restarted by each byte would not fire in time. The
            // record's header announces 0x0200 = 512 bytes, so it is never complete.
            for (size_t i = 0; trickle && !stop && i < 200; ++i) {
                (void)!::send(fd, &hello[i % sizeof hello], 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(20ms);
            }
        });
        auto ch = kez::tls::channel::start(ctx, accepted, "slow peer");
        ASSERT_FALSE(ch.error);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, status_of(ch->handshake().error));
        const auto took = std::chrono::steady_clock::now() - start;
        // Stops the trickle early. The join must come before fd is closed, since the thread sends
        // on that descriptor.
        stop = true;
        slow.join();
        // The lower bound shows that the handshake was given its time and not refused at once; the
        // upper one is wide, for a loaded machine, but shorter than the whole trickle.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 3s);
        EXPECT_TRUE(any_record_has(tap,
                                   "kez tls: slow peer refused: the handshake was not done "
                                   "within 300 ms"))
            << records(tap);
        ::close(fd);
        ::close(accepted);
    }
    ::close(listener);
}

// The peer has gone: a write fails with a status, and the process gets no
// SIGPIPE (which would end it: the default disposition stands here).
TEST_F(Tls, WritingToAPeerThatHasGoneRaisesNoSignal) {
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
    Pair p;
    ASSERT_TRUE(p.up());
    ::close(p.service_fd);
    // The number is free for the next descriptor opened, so p must not keep it as its own.
    p.service_fd = -1;
    const Bytes big(kez::frame::kMaxPayload, 'x');
    kez_status_t st = KEZ_SUCCESS;
    // The first frames may still succeed, as the kernel takes data before it learns that the peer
    // has gone. The loop stops at the first failure, and after 8 frames at the latest.
    for (int i = 0; i < 8 && st == KEZ_SUCCESS; ++i) st = status_of(p.client.send_frame(big).error);
    EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE, st);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(Tls, TheKeyLogIsWrittenOnlyWhereAskedAndOnlyForItsOwner) {
    const std::string log = tls_test::certs() + "/keys.log";
    {
        // The inner block ends both sessions before the log is examined. Only the client's
        // settings name a log, so what is found in the file comes from that side.
        auto c = client_settings();
        c.key_log = log;
        Pair p(service_settings(), c);
        ASSERT_TRUE(p.up());
    }
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The mask drops the bits for the file's type and leaves the permissions: read and write for
    // the owner, nothing for the rest.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // One secret of the handshake and one of the application data, so logging goes on through the
    // whole handshake. The space at the end makes each match a complete label.
    EXPECT_NE(text.str().find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos);
    EXPECT_NE(text.str().find("SERVER_TRAFFIC_SECRET_0 "), std::string::npos);

    // One that others may read is never written to.
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    LogTap tap;
    auto c = client_settings();
    c.key_log = log;
    // The refusal comes when the context is made, before there is a connection or a secret to
    // write.
    auto refused = kez::tls::context::make(kez::tls::role::client, c);
    EXPECT_STATUS(KEZ_ERROR_NO_PERMISSION, status_of(refused.error));
    EXPECT_TRUE(any_record_has(tap, "(mode 0644) is not a file of this user")) << records(tap);
    // A link planted where the log goes is not followed.
    const std::string link = tls_test::certs() + "/keys-link.log";
    ASSERT_EQ(::symlink(log.c_str(), link.c_str()), 0);
    c.key_log = link;
    // The link's target has mode 0644 at this point and would be refused with
    // KEZ_ERROR_NO_PERMISSION, as above. The other status shows that opening stopped at the link
    // itself.
    EXPECT_STATUS(KEZ_ERROR_FILE_OPEN_FAILURE,
                  status_of(kez::tls::context::make(kez::tls::role::client, c).error));
}

// A private key that other users may read, or that anyone but its owner may
// change, is refused with the file, its mode and the fix; 0600 and 0640 (a
// group of services that share a key) are taken. The mode is the file's
// own, through any link to it: a link (always 0777) to a key of 0600 is
// taken, one to a key of 0644 refused.
TEST_F(Tls, AKeyOthersMayReadIsRefusedWithItsModeAndTheFix) {
    const std::string dir = tls_test::certs() + "/modes";
    // A directory left by an earlier run will do. errno is looked at only when mkdir has failed,
    // so an old value cannot mislead.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST, true);
    std::ifstream in(key("client"));
    std::stringstream pem;
    pem << in.rdbuf();
    // Writes the client's own key each time, so that the mode alone decides the result. The
    // temporary stream is closed before chmod, which sets the exact mode whatever the umask. The
    // check is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    auto key_with_mode = [&](const std::string &name, mode_t mode) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << pem.str();
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    struct ModeCase {
        const char *name;
        mode_t mode;
        bool admitted;
    };
    // The refused modes have a bit of 0026 set, which is write for the group or read or write for
    // others; the admitted ones have none. So 0640 & 0026 is 0, while 0660 & 0026 is 0020.
    const ModeCase cases[] = {
        {"the owner's alone", 0600, true},
        {"the owner's, read-only", 0400, true},
        {"its group's to read", 0640, true},
        {"others may read", 0644, false},
        {"others may read, the group not", 0604, false},
        {"others may write", 0602, false},
        {"the group may write", 0660, false},
        {"everyone's", 0666, false},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        char mode[8];
        // Four octal digits with the leading zero, for example "0640". The same text names the
        // file and is expected in the record.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        const std::string path = key_with_mode(std::string("key-") + mode, c.mode);
        LogTap tap;
        auto s = client_settings();
        s.key = path;
        std::string why;
        auto r = kez::tls::context::make(kez::tls::role::client, s, &why);
        if (c.admitted) {
            EXPECT_FALSE(r.error) << why;
            EXPECT_TRUE(r.value);
            continue;
        }
        EXPECT_STATUS(KEZ_ERROR_NO_PERMISSION, status_of(r.error));
        EXPECT_FALSE(r.value);
        const std::string text = "kez tls: the private key " + path + " (mode " + mode +
                                 ") may be read or changed by other users: refused; make it the "
                                 "owner's alone (chmod 600 " +
                                 path + ") or its group's to read (chmod 640 " + path + ")";
        EXPECT_TRUE(any_record_has(tap, text)) << records(tap);
        EXPECT_NE(why.find("chmod 600 " + path), std::string::npos) << why;
        // A PEM file opens with a BEGIN line, so the word in a record would mean that some of the
        // file's contents had been logged.
        EXPECT_FALSE(any_record_has(tap, "BEGIN")) << "no key bytes in a record";
    }
    // Each pair is a key file, created while the list is built, and whether a link to it should be
    // admitted.
    for (const auto &[target, admitted] : {std::pair{key_with_mode("linked-0600", 0600), true},
                                           std::pair{key_with_mode("linked-0644", 0644), false}}) {
        SCOPED_TRACE(target);
        const std::string link = target + ".link";
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        auto s = client_settings();
        s.key = link;
        EXPECT_STATUS(admitted ? kez_status_t{KEZ_SUCCESS} : kez_status_t{KEZ_ERROR_NO_PERMISSION},
                      status_of(kez::tls::context::make(kez::tls::role::client, s).error));
    }
}

// Settings that cannot make a context, each with its status and record.
TEST_F(Tls, SettingsThatCannotWorkAreRefusedWithTheirReason) {
    const std::string dir = tls_test::certs();
    // A key under a pass phrase: refused, never asked for on the terminal.
    ASSERT_EQ(std::system(("openssl pkey -in " + key("client") +
                           " -aes256 -passout pass:secret -out " + dir + "/locked.key")
                              .c_str()),
              0);
    struct Bad {
        const char *name;
        kez::tls::role role;
        std::string certificate, key, ca, peer_name;
        kez_status_t status;
        // A part of the expected record, enough to tell this reason from the others; several cases
        // share the status KEZ_ERROR_UNSUPPORTED_CERT and differ only here.
        const char *record;
    };
    // Each case has one setting wrong and the others good, so the status and the record can be put
    // down to that setting. A new case should keep to this.
    const Bad cases[] = {
        {"no such file", kez::tls::role::service, dir + "/absent.pem", key("service"), cert("ca"),
         "", KEZ_ERROR_FILE_OPEN_FAILURE, "cannot read"},
        {"a key where the certificate goes", kez::tls::role::service, key("service"),
         key("service"), cert("ca"), "", KEZ_ERROR_UNSUPPORTED_CERT, "no certificate in"},
        {"another certificate's key", kez::tls::role::service, cert("service"), key("client"),
         cert("ca"), "", KEZ_ERROR_UNSUPPORTED_CERT, "is not the key of"},
        {"a key under a pass phrase", kez::tls::role::client, cert("client"), dir + "/locked.key",
         cert("ca"), "kez-service", KEZ_ERROR_UNSUPPORTED_CERT, "no usable private key"},
        {"no CA", kez::tls::role::service, cert("service"), key("service"), key("ca"), "",
         KEZ_ERROR_UNSUPPORTED_CERT, "no CA certificate in"},
        {"a client without the service's name", kez::tls::role::client, cert("client"),
         key("client"), cert("ca"), "", KEZ_ERROR_INVALID_PARM, "a client needs the name"},
        {"no CA given", kez::tls::role::service, cert("service"), key("service"), "", "",
         KEZ_ERROR_INVALID_PARM, "are all needed"},
    };
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.name);
        LogTap tap;
        kez::tls::settings s;
        s.certificate = b.certificate;
        s.key = b.key;
        s.ca = b.ca;
        s.peer_name = b.peer_name;
        auto r = kez::tls::context::make(b.role, s);
        EXPECT_STATUS(b.status, status_of(r.error));
        // A refused context must also be empty, so a caller that overlooks the error does not get
        // something half made.
        EXPECT_FALSE(r.value);
        EXPECT_TRUE(any_record_has(tap, b.record)) << records(tap);
        EXPECT_FALSE(any_record_has(tap, "BEGIN")) << "no key bytes in a record";
    }
}

// The rules, on the certificate a real handshake showed the service.
TEST_F(Tls, TheRulesSeeTheClientsCertificateAsOpensslDoes) {
    Pair p;
    ASSERT_TRUE(p.up());
    const kez::tls::certificate &c = p.service.peer_certificate();
    EXPECT_EQ(c.common_name, "kez-client");
    EXPECT_EQ(c.subject, "CN=kez-client,O=kez test");
    EXPECT_EQ(c.names, std::vector<std::string>{"kez-client"});
    // openssl's own fingerprint of the file.
    Program fp({"openssl", "x509", "-in", cert("client"), "-noout", "-fingerprint", "-sha256"});
    const Bytes out = fp.read_all();
    const std::string line(out.begin(), out.end());
    // Takes what follows the "=" in openssl's line. A SHA-256 fingerprint has 32 bytes, printed as
    // 64 hex digits with 31 colons between them, which makes 95 characters.
    const std::string want = line.substr(line.find('=') + 1, 95);
    EXPECT_EQ(c.fingerprint(), want);
    // The same fingerprint as 64 lower-case digits without colons. The cast to unsigned char is
    // there because tolower is undefined for negative values.
    std::string lower_plain;
    for (char ch : want)
        if (ch != ':')
            lower_plain += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    using kez::tls::peer_rule;
    // Names must match whole but in any case: neither "kez" nor "kez-client-2" admits
    // "kez-client", while "KEZ-CLIENT" does. A subject must have its parts in the same order. A
    // fingerprint cut to 90 characters, 30 of the 32 bytes, admits nobody, and neither does an
    // empty function.
    const struct {
        const char *name;
        peer_rule rule;
        bool admits;
    } rules[] = {
        {"any", peer_rule::any_signed(), true},
        {"its name", peer_rule::names({"kez-client"}), true},
        {"its name in capitals", peer_rule::names({"KEZ-CLIENT"}), true},
        {"another name", peer_rule::names({"kez-client-2", "kez"}), false},
        {"its subject", peer_rule::subjects({"CN=kez-client,O=kez test"}), true},
        {"a subject in another order", peer_rule::subjects({"O=kez test,CN=kez-client"}), false},
        {"its fingerprint", peer_rule::fingerprints({want}), true},
        {"its fingerprint, lower case, no colons", peer_rule::fingerprints({lower_plain}), true},
        {"its fingerprint cut short", peer_rule::fingerprints({want.substr(0, 90)}), false},
        {"no fingerprint at all", peer_rule::fingerprints({"zz"}), false},
        {"a function", peer_rule::when([](const kez::tls::certificate &x) {
             return x.common_name == "kez-client";
         }),
         true},
        {"an empty function", peer_rule::when({}), false},
    };
    for (const auto &r : rules) EXPECT_EQ(r.rule.admits(c), r.admits) << r.name;
}

}  // namespace

// ---- kez::connection over TLS ------------------------------------------------

namespace {

// Opens a connection of type 1 over TCP to |port| as |ctx|'s client.
kez::result<kez::connection> open_tls(uint16_t port, const kez::tls::context &ctx) {
    // open() is given no address: the protocol and the port reach it through these two settings,
    // so both must be set before it. They stay set after this function returns, and a test that
    // needs another protocol sets its own.
    set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP);
    set_kez_ipc_kezc_port(port);
    return kez::connection::open(KEZC_TO_KEZS_SYNC, ctx);
}

TEST_F(Tls, AConnectionExchangesInsideTlsWithItsService) {
    ASSERT_FALSE(kez::use_linux_transport().error);
    EchoService service(make(kez::tls::role::service, service_settings()));
    auto c = open_tls(service.port, make(kez::tls::role::client, client_settings()));
    ASSERT_FALSE(c.error) << c.error.message();
    // Shows that the connection really runs inside TLS; without this check an exchange over plain
    // TCP could not be told apart here.
    ASSERT_NE(c->tls_session(), nullptr);
    EXPECT_EQ(c->tls_session()->peer_certificate().common_name, "kez-service");
    kez::builder request;
    (void)request.put(0x11u, uint32_t{7});
    ASSERT_FALSE(c->send(request).error);
    auto reply = c->receive(5s);
    ASSERT_FALSE(reply.error) << reply.error.message();
    // The service echoes the payload as it received it, so the reply must equal the request's
    // elements byte for byte.
    EXPECT_EQ(Bytes(reply->bytes().begin(), reply->bytes().end()),
              Bytes(request.elements().begin(), request.elements().end()));
    // After the join the service has closed its session and its descriptor, so the receive below
    // meets the end of the connection and need not wait for it.
    service.thread.join();
    EXPECT_STATUS(KEZ_SUCCESS, service.handshake);
    // The service has closed: the next receive says so, as over plain TCP.
    LogTap tap;
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, status_of(c->receive(2s).error));
    EXPECT_TRUE(any_record_has(tap, "KEZS closed the socket without responding")) << records(tap);
}

// openssl s_server stands in for a service that is not the one expected.
TEST_F(Tls, AConnectionRefusesAServiceOfAnotherNameOrCa) {
    ASSERT_FALSE(kez::use_linux_transport().error);
    // The first pair has the right name under the wrong CA, the second the right CA under another
    // name. Either fault alone must be enough to refuse.
    for (const auto &[who, name] :
         {std::pair{"rogue-service", "kez-service"}, std::pair{"service", "kez-elsewhere"}}) {
        SCOPED_TRACE(who + std::string(" as ") + name);
        OpensslServer server(who);
        ASSERT_TRUE(server.ready());
        LogTap tap;
        auto c =
            open_tls(server.port, make(kez::tls::role::client, client_settings("client", name)));
        EXPECT_STATUS(KEZ_ERROR_NO_PERMISSION, status_of(c.error));
        EXPECT_FALSE(c.value);
        EXPECT_TRUE(any_record_has(tap, "refused: certificate refused: ")) << records(tap);
    }
    // The same kind of server with the expected name and CA is accepted, which shows that the
    // refusals above are due to the certificate and not to the setup.
    OpensslServer server("service");
    ASSERT_TRUE(server.ready());
    auto c = open_tls(server.port, make(kez::tls::role::client, client_settings()));
    ASSERT_FALSE(c.error) << c.error.message();
    kez::builder request;
    (void)request.put(0x11u, uint32_t{7});
    ASSERT_FALSE(c->send(request).error);
    // s_server shows the bytes as they travelled inside TLS, so the elements are wrapped in a
    // frame here before they are searched for.
    const Bytes want =
        kez::test::frame(Bytes(request.elements().begin(), request.elements().end()));
    EXPECT_TRUE(
        contains(server.p.read_until([&](const Bytes &b) { return contains(b, want); }), want));
}

// TLS is for TCP: a pair that connects over its local socket, or a context
// that is a service's, opens nothing.
TEST_F(Tls, AConnectionOverALocalSocketOrWithAServiceContextIsRefused) {
    ASSERT_FALSE(kez::use_linux_transport().error);
    LogTap tap;
    // Both protocols are allowed, and the local socket is then the one chosen, as the record
    // checked below says. The TLS context must not be dropped silently for it.
    set_kezc_ipc_protocol(KEZ_IPC_PROTO_LOCAL | KEZ_IPC_PROTO_TCP);
    auto local =
        kez::connection::open(KEZC_TO_KEZS_SYNC, make(kez::tls::role::client, client_settings()));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, status_of(local.error));
    EXPECT_TRUE(any_record_has(tap, "connects over a local socket, not TCP")) << records(tap);
    // Nothing listens on this port, so KEZ_ERROR_INVALID_PARM and not a failure to connect shows
    // that the role of the context is checked first.
    auto service =
        open_tls(peer::closed_tcp_port(), make(kez::tls::role::service, service_settings()));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, status_of(service.error));
}

// The service's refusal of the client's certificate comes after the
// client's handshake in TLS 1.3: the first receive reports it.
TEST_F(Tls, AConnectionLearnsThatTheServiceRefusedItsCertificate) {
    ASSERT_FALSE(kez::use_linux_transport().error);
    // The certificate used below is signed by the right CA and carries the name kez-client-2, so
    // it is this rule that refuses it and not the check of the signature.
    EchoService service(make(kez::tls::role::service,
                             service_settings(kez::tls::peer_rule::names({"kez-client"}))));
    LogTap tap;
    auto c = open_tls(service.port, make(kez::tls::role::client, client_settings("client2")));
    // Whether open() already fails depends on how soon the refusal arrives, so both outcomes are
    // allowed. For the same reason the result of the send is ignored, and only the receive has a
    // fixed status.
    if (!c.error) {
        kez::builder request;
        (void)request.put(0x11u, uint32_t{7});
        (void)c->send(request);
        EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, status_of(c->receive(5s).error));
    }
    service.thread.join();
    EXPECT_STATUS(KEZ_ERROR_NO_PERMISSION, service.handshake);
    // The service's alert, or the reset of a socket closed with the
    // client's frame unread, which may come first and take the alert away.
    EXPECT_TRUE(any_record_has(tap, "service 127.0.0.1:" + std::to_string(service.port) +
                                        " refused: the peer sent the alert") ||
                any_record_has(tap, "refused: the socket failed: Connection reset by peer"))
        << records(tap);
}

}  // namespace
