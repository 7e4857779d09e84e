// kez listen and kez send inside TLS: openssl s_client as a client of
// `kez listen --tls-...`, refused without the certificate, with another
// one or in plain TCP; `kez send --tls-...` exchanging with it, and refusing
// a service of another name.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../../tls/tls_peers.h"
#include "kez_test.h"
#include "peer.h"
#include "run_tool.h"

namespace {

using kez::test::Bytes;
using kez::test::run_tool;
using kez::test::RunningTool;
using tls_test::cert;
using tls_test::contains;
using tls_test::key;
using tls_test::s_client;
using namespace std::chrono_literals;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The same "ca" certificate goes to both ends, so each can verify the other. |who| names the
// certificate and key files, which is not the name checked in the handshake: "service" is matched
// as kez-service and "client" as kez-client.
std::vector<std::string> tls_options(const std::string &who) {
    return {"--tls-cert", cert(who), "--tls-key", key(who), "--tls-ca", cert("ca")};
}

// `kez listen 1 --tcp 0 --echo` inside TLS, admitting the certificate of
// kez-client; the port it listens on.
struct TlsListener {
    // Declared before |port| because the tool must be running before the constructor's body reads
    // the port from its output.
    RunningTool tool;
    // Stays 0 when the first line is not the expected one, so a test must assert that it is not 0
    // before connecting.
    uint16_t port = 0;
    TlsListener() : tool(args()) {
        const std::string line = tool.read_line();
        const size_t colon = line.rfind(':', line.find(" for "));
        if (has(line, "listening at TCP") && colon != std::string::npos)
            port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
    }
    // Static because it runs in the initializer of |tool|, before the object is complete. With
    // --tcp 0 the system picks a free port, which only the printed line tells.
    static std::vector<std::string> args() {
        std::vector<std::string> a = {"listen", "1",          "--tcp",     "0",
                                      "--echo", "--tls-peer", "kez-client"};
        for (const std::string &o : tls_options("service")) a.push_back(o);
        return a;
    }
    // What the listener printed until now and up to |until|.
    std::string lines_until(const std::string &until) {
        std::string seen;
        // An empty line ends the wait too, so |until| may be absent from the result and the caller
        // has to check for it.
        for (std::string line; !(line = tool.read_line()).empty();) {
            seen += line + "\n";
            if (has(line, until)) break;
        }
        return seen;
    }
};

class ToolTls : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        ASSERT_FALSE(tls_test::certs().empty());
        // A build for a target without OpenSSL has no TLS, and says so.
        auto probe = kez::tls::context::make(kez::tls::role::service, tls_test::service_settings());
        // Only this one error skips the test. With any other error from make() the test goes on
        // and fails where TLS is needed, so a broken setup is not taken for a build without TLS.
        if (probe.error == kez::status{KEZ_ERROR_UNSUPPORTED_COMMAND})
            GTEST_SKIP() << "this build of the library has no TLS (no OpenSSL for its target)";
    }
};

TEST_F(ToolTls, ListenEchoesTheFrameOfAClientWithTheCertificate) {
    TlsListener l;
    ASSERT_NE(l.port, 0);
    tls_test::Program client(s_client(l.port, {"-cert", cert("client"), "-key", key("client")}));
    // Three big-endian 32-bit words, 1, 4 and 42. The listener prints the last one as "number 42".
    const Bytes payload = {0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 42};
    const Bytes sent = kez::test::frame(payload);
    ASSERT_TRUE(client.write(sent));
    // The wait ends at sent.size() bytes or more, but the comparison is exact: extra bytes behind
    // the echo fail the test as well.
    EXPECT_EQ(client.read_until([&](const Bytes &b) { return b.size() >= sent.size(); }), sent);
    // Reading stops at the line with the number, so the "accepted" line checked below must have
    // been printed before it.
    const std::string seen = l.lines_until("number 42");
    EXPECT_TRUE(has(seen, "connection 1 accepted from TCP 127.0.0.1:")) << seen;
    EXPECT_TRUE(has(seen, "number 42")) << seen;
}

TEST_F(ToolTls, ListenRefusesAClientWithoutTheCertificateOrWithoutTls) {
    TlsListener l;
    ASSERT_NE(l.port, 0);
    const Bytes sent = kez::test::frame({0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 42});
    const std::vector<std::vector<std::string>> refused = {
        {},                                                  // no certificate
        {"-cert", cert("rogue"), "-key", key("rogue")},      // another CA's
        {"-cert", cert("client2"), "-key", key("client2")},  // not kez-client
        {"-cert", cert("expired"), "-key", key("expired")},
    };
    for (const auto &options : refused) {
        // options[1] is the certificate's path, which tells the failing case apart; the empty list
        // has no such element.
        SCOPED_TRACE(options.empty() ? "no certificate" : options[1]);
        tls_test::Program client(s_client(l.port, options));
        // A successful write does not show that the client was admitted: in TLS 1.3 a client can
        // finish its side of the handshake before the server has judged its certificate. The
        // missing echo is what shows the refusal.
        ASSERT_TRUE(client.write(sent));
        EXPECT_FALSE(contains(client.read_all(3s), sent));
    }
    const int plain = peer::connect_tcp(l.port);
    ASSERT_TRUE(peer::write_bytes(plain, sent));
    // Looks for the frame rather than for silence, since a TLS server may answer plain bytes with
    // an alert before it closes.
    EXPECT_FALSE(contains(peer::read_bytes(plain, 4096, 2000), sent));
    ::close(plain);
    // None was ever a connection for the listener.
    auto r = l.tool.stop(SIGTERM);
    // Checked once the tool has ended, when no late "accepted" line can still follow.
    EXPECT_FALSE(has(r.out, "accepted")) << r.out;
}

TEST_F(ToolTls, SendExchangesWithListenInsideTls) {
    TlsListener l;
    ASSERT_NE(l.port, 0);
    // The order matters: elements 4 and 5 are --tls-peer and its value, which the second run below
    // erases by position. Options put in front of them would shift what is erased.
    std::vector<std::string> send = {"send",       "1",          "--tcp", std::to_string(l.port),
                                     "--tls-peer", "kez-service"};
    for (const std::string &o : tls_options("client")) send.push_back(o);
    send.push_back("00000001 00000004 0000002a");
    auto s = run_tool(send);
    EXPECT_EQ(s.exit_status, 0) << s.out << s.err;
    // The echo returns the three 4-byte words that were sent, hence 12 bytes.
    EXPECT_TRUE(has(s.out, "reply of 12 bytes")) << s.out;
    EXPECT_TRUE(has(s.out, "number 42")) << s.out;

    // By default the service must carry the address connected to: it does.
    send.erase(send.begin() + 4, send.begin() + 6);
    s = run_tool(send);
    EXPECT_EQ(s.exit_status, 0) << s.out << s.err;

    // A service that is not the one named is refused, saying why.
    std::vector<std::string> wrong = {
        "send", "1", "--tcp", std::to_string(l.port), "--tls-peer", "kez-elsewhere"};
    // The certificate, key and CA are the ones that worked above, so the name alone can cause the
    // refusal.
    for (const std::string &o : tls_options("client")) wrong.push_back(o);
    wrong.push_back("00000001 00000004 0000002a");
    s = run_tool(wrong);
    // Status 1 is a failure met while running; wrong usage of the options gives 2, as the next
    // test checks.
    EXPECT_EQ(s.exit_status, 1) << s.out << s.err;
    EXPECT_TRUE(has(s.err, "failed: certificate refused: hostname mismatch (wanted kez-elsewhere)"))
        << s.err;
}

TEST_F(ToolTls, TlsOptionsNeedTcpAndAllThreeFiles) {
    // --tcp is missing here, and so are the key and the CA; the message about TCP is the one
    // expected.
    auto r = run_tool({"send", "1", "--tls-cert", cert("client"), "00000001 00000004 0000002a"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(has(r.err, "TLS is for TCP")) << r.err;
    r = run_tool({"listen", "1", "--tcp", "0", "--tls-cert", cert("service")});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(has(r.err, "TLS needs --tls-cert, --tls-key and --tls-ca")) << r.err;
    // All three options are given, so the usage check passes. The file named as the certificate
    // holds only a key, which shows when it is loaded: status 1, not 2.
    r = run_tool({"listen", "1", "--tcp", "0", "--tls-cert", key("service"), "--tls-key",
                  key("service"), "--tls-ca", cert("ca")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(has(r.err, "no certificate in")) << r.err;
}

// A key file that others may read stops kez listen, kez send and kez proxy
// before they listen or connect, with the file, its mode and the fix.
TEST_F(ToolTls, AKeyOthersMayReadIsRefusedByEveryCommand) {
    // A copy is opened up, so the key the other tests share keeps its mode.
    const std::string open_key = tls_test::certs() + "/tool-open.key";
    ASSERT_EQ(std::system(("cp " + key("service") + " " + open_key).c_str()), 0);
    // Set explicitly, because the mode cp leaves depends on the source file and the umask.
    ASSERT_EQ(::chmod(open_key.c_str(), 0644), 0);
    const std::vector<std::string> tls = {"--tls-cert", cert("service"), "--tls-key",
                                          open_key,     "--tls-ca",      cert("ca")};
    const std::vector<std::vector<std::string>> commands = {
        {"listen", "1", "--tcp", "0", "--echo"},
        {"send", "1", "--tcp", "7000", "00000001 00000004 0000002a"},
        {"proxy", "1", "--tcp", "0", "--to-port", "7000", "--tls-listen"},
    };
    // Copied by value, since the TLS options are inserted into it.
    for (std::vector<std::string> c : commands) {
        SCOPED_TRACE(c.front());
        // Each command's first four words are its name, "1", --tcp and a port. The options go
        // right behind them, which keeps the record of `kez send` last.
        c.insert(c.begin() + 4, tls.begin(), tls.end());
        const auto r = run_tool(c);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.err, "the private key " + open_key + " (mode 0644) may be read"))
            << r.err;
        EXPECT_TRUE(has(r.err, "chmod 600 " + open_key)) << r.err;
    }
}
}  // namespace

namespace {

// The lines of |tool| until one holds |last|.
std::string lines_until(RunningTool &tool, const std::string &last) {
    std::string seen;
    // As in TlsListener, the matching line is included and an empty line ends the wait.
    for (std::string line; !(line = tool.read_line()).empty();) {
        seen += line + "\n";
        if (has(line, last)) break;
    }
    return seen;
}

// The C example client and service, neither changed, through two proxies:
// one beside the client, speaking TLS to the other, beside the service.
TEST_F(ToolTls, TwoProxiesPutTheCExamplesBehindTls) {
    RunningTool service(KEZ_EXAMPLE_SERVICE, {"--count", "1"});
    // Waits for the service to report before its path is renamed, and keeps the line for the check
    // at the end.
    std::string seen_service = service.read_line() + "\n";
    // The service stays reachable under the new name, which only the proxy's --to uses.
    ASSERT_EQ(0, std::rename("/var/run/kezs_client_listener_id", "/var/run/kez-tls-service"));
    // The path of a request is: client, plain TCP 7000, first proxy, TLS 7443, second proxy,
    // service. Each proxy's --tls-peer names the other one's certificate.
    std::vector<std::string> near_service = {
        "proxy",        "1",          "--count",   "1",
        "--tcp",        "7443",       "--to",      "/var/run/kez-tls-service",
        "--tls-listen", "--tls-peer", "kez-client"};
    for (const std::string &o : tls_options("service")) near_service.push_back(o);
    RunningTool service_end(near_service);
    // The proxy beside the service must be listening before the other one forwards to 7443.
    ASSERT_TRUE(has(service_end.read_line(), "proxy at TCP 127.0.0.1:7443"));
    std::vector<std::string> near_client = {"proxy",    "1",          "--count",    "1",
                                            "--tcp",    "7000",       "--to-port",  "7443",
                                            "--tls-to", "--tls-peer", "kez-service"};
    for (const std::string &o : tls_options("client")) near_client.push_back(o);
    RunningTool client_end(near_client);
    ASSERT_TRUE(has(client_end.read_line(), "proxy at TCP 127.0.0.1:7000"));

    auto client = kez::test::run_program(KEZ_EXAMPLE_CLIENT, {"7000"});
    EXPECT_EQ(client.exit_status, 0) << client.out << client.err;
    EXPECT_TRUE(has(client.out, "tag 258: 2")) << client.out;  // the service counted 2 elements
    const std::string near = lines_until(client_end, "connection 1 closed");
    EXPECT_TRUE(has(near,
                    "connection 1 accepted, forwarded to TCP 127.0.0.1:7443 (TLS to the "
                    "listener)"))
        << near;
    const std::string far = lines_until(service_end, "connection 1 closed");
    EXPECT_TRUE(has(far, "(TLS from the connector)")) << far;
    EXPECT_TRUE(has(far, "1 frame from the connector, 1 from the listener")) << far;
    seen_service += lines_until(service, "client done:");
    EXPECT_TRUE(has(seen_service, "request of ")) << seen_service;
}

// The proxy beside the service refuses a connector without the certificate,
// and says so; the service never sees it.
TEST_F(ToolTls, TheProxyRefusesAConnectorWithoutTheCertificate) {
    // No --tls-peer is given, so the refusal below rests on the CA alone. This test starts no
    // service behind the proxy.
    std::vector<std::string> near_service = {
        "proxy", "1", "--tcp", "7443", "--to", "/var/run/kez-tls-service", "--tls-listen"};
    for (const std::string &o : tls_options("service")) near_service.push_back(o);
    RunningTool service_end(near_service);
    ASSERT_TRUE(has(service_end.read_line(), "proxy at TCP 127.0.0.1:7443"));
    tls_test::Program client(s_client(7443, {"-cert", cert("rogue"), "-key", key("rogue")}));
    ASSERT_TRUE(client.write(kez::test::frame(peer::pattern(20))));
    const std::string line = service_end.read_line();
    EXPECT_TRUE(has(line,
                    "connection 1: TLS with the connector refused: certificate refused: "
                    "unable to get local issuer certificate"))
        << line;
    const int plain = peer::connect_tcp(7443);
    ASSERT_TRUE(peer::write_bytes(plain, kez::test::frame(peer::pattern(20))));
    // The number 2 shows that refused connections are counted too, and that the proxy went on
    // after the first refusal.
    EXPECT_TRUE(
        has(service_end.read_line(), "connection 2: TLS with the connector refused: not TLS"));
    ::close(plain);
    // The three files are complete and only --tcp is missing, so the usage error must be about
    // TCP.
    auto r = run_tool({"proxy", "1", "--to-port", "7443", "--tls-listen", "--tls-cert",
                       cert("service"), "--tls-key", key("service"), "--tls-ca", cert("ca")});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(has(r.err, "--tls-listen is for TCP")) << r.err;
}

}  // namespace
