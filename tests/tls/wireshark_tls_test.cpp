// The Wireshark dissector (tools/wireshark/kez.lua) reads frames inside TLS:
// a capture of a kez::tls session on the loopback of the case's own network
// namespace, the session keys from the client's key log, and tshark decoding
// the port as TLS and what TLS carries as frames. The frames' fields are
// compared with what was sent.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "kez_test.h"
#include "tls_peers.h"

namespace {

using kez::test::Bytes;
using namespace std::chrono_literals;

// Builds one element by hand: the tag and the value's size as four bytes each, highest byte first,
// then the value. The size leaves out the eight bytes of head, so tag 0x11 with "hello" gives 00
// 00 00 11 00 00 00 05 and five letters, 13 bytes in all.
Bytes element(uint32_t tag, const Bytes &value) {
    Bytes out;
    for (uint32_t v : {tag, static_cast<uint32_t>(value.size())})
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Reads the whole file afresh on each call, since the capture grows between calls. A file that
// cannot be opened reads as empty, so a capture not yet created counts as not holding the marker.
bool file_holds(const std::string &path, const std::string &text) {
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

// Sends datagrams to the loopback until one shows in the capture file: every
// packet before it has been written there.
bool capture_caught_up(const std::string &capture, const std::string &marker) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool seen = false;
    // Sending again on every round matters at the start: a datagram sent before dumpcap listens is
    // never captured. With 25 ms a round, the wait gives up after about 5 seconds.
    for (int i = 0; i < 200 && !seen; ++i) {
        ::sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(25ms);
        seen = file_holds(capture, marker);
    }
    ::close(fd);
    return seen;
}

TEST(WiresharkTls, DecodesFramesInsideTlsWithTheSessionKeys) {
    REQUIRE_ISOLATION();
    for (const char *p : {KEZ_TSHARK_PATH, KEZ_DUMPCAP_PATH})
        ASSERT_EQ(::access(p, X_OK), 0) << p << " not found: scripts/install-deps installs tshark";
    // An empty path would put the capture and the key log in the root directory.
    ASSERT_FALSE(tls_test::certs().empty());
    const std::string dir = tls_test::certs();
    const std::string capture = dir + "/tls.pcapng", keys = dir + "/tls-keys.log";

    tls_test::Program dumpcap({KEZ_DUMPCAP_PATH, "-q", "-i", "lo", "-w", capture});
    ASSERT_TRUE(dumpcap.started());
    // The capture must run before the session begins, because tshark needs the handshake to match
    // the logged keys to the connection.
    ASSERT_TRUE(capture_caught_up(capture, "kez capture started")) << "dumpcap did not capture";

    auto client = tls_test::client_settings();
    client.key_log = keys;
    tls_test::Pair p(tls_test::service_settings(), client);
    ASSERT_TRUE(p.up()) << p.service_why;
    const Bytes request = element(0x11, {'h', 'e', 'l', 'l', 'o'});
    Bytes reply = element(0x22, {0, 0, 0, 42});
    // A TLS record carries at most 16384 bytes of plaintext, so this value cannot fit in one.
    const Bytes more = element(0x33, Bytes(20000, 'z'));  // a frame over two records
    reply.insert(reply.end(), more.begin(), more.end());
    ASSERT_FALSE(p.client.send_frame(request).error);
    auto got = p.service.receive_frame(5s);
    ASSERT_FALSE(got.error);
    // Sent from a second thread so that the client can read meanwhile; a send this large may block
    // until its peer drains the socket.
    auto sent = std::async(std::launch::async, [&] { return p.service.send_frame(reply); });
    auto back = p.client.receive_frame(5s);
    ASSERT_FALSE(sent.get().error);
    ASSERT_FALSE(back.error);
    p.client.close();
    p.service.close();
    // Sent after both ends have closed, so the session's packets precede it in the file. The text
    // differs from the first marker, which is already there and would match at once.
    ASSERT_TRUE(capture_caught_up(capture, "kez capture complete"));
    EXPECT_EQ(dumpcap.stop(SIGTERM), 0);

    const std::string port = std::to_string(p.port);
    // Serves as tshark's configuration home, keeping the user's own preferences out of the
    // decoding.
    const std::string home = dir;
    // The two -d rules chain: TCP on this port is decoded as TLS, and its decrypted content as
    // kez. With occurrence=a, a field that repeats in a packet prints all its values, joined by
    // the aggregator.
    tls_test::Program tshark({KEZ_TSHARK_PATH,
                              "-n",
                              "-r",
                              capture,
                              "-X",
                              std::string("lua_script:") + KEZ_DISSECTOR_PATH,
                              "-o",
                              "tls.keylog_file:" + keys,
                              "-d",
                              "tcp.port==" + port + ",tls",
                              "-d",
                              "tls.port==" + port + ",kez",
                              "-Y",
                              "kez",
                              "-T",
                              "fields",
                              "-E",
                              "occurrence=a",
                              "-E",
                              "aggregator=|",
                              "-e",
                              "kez.len",
                              "-e",
                              "kez.tag",
                              "-e",
                              "kez.value_len",
                              "-e",
                              "kez.checksum_ok"},
                             [home] {
                                 ::setenv("HOME", home.c_str(), 1);
                                 ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
                             });
    const Bytes out = tshark.read_all(60s);
    EXPECT_EQ(tshark.wait(60s), 0);
    const std::string text(out.begin(), out.end());
    // The request: 8 + 5 = 13 bytes, one tag, a value of 5 and a good checksum, separated by tabs.
    EXPECT_NE(text.find("13\t0x00000011\t5\t1"), std::string::npos) << text;
    // The reply: (8 + 4) + (8 + 20000) = 20020 bytes. Both elements on one line show that the
    // frame was put together from its records.
    EXPECT_NE(text.find("20020\t0x00000022|0x00000033\t4|20000\t1"), std::string::npos) << text;

    // Without the keys nothing inside is shown.
    tls_test::Program blind(
        {KEZ_TSHARK_PATH, "-n", "-r", capture, "-X",
         std::string("lua_script:") + KEZ_DISSECTOR_PATH, "-d", "tcp.port==" + port + ",tls", "-d",
         "tls.port==" + port + ",kez", "-Y", "kez", "-T", "fields", "-e", "kez.len"},
        [home] { ::setenv("HOME", home.c_str(), 1); });
    const Bytes none = blind.read_all(60s);
    // A zero exit status tells an empty result from a tshark that failed to run.
    EXPECT_EQ(blind.wait(60s), 0);
    EXPECT_TRUE(none.empty()) << std::string(none.begin(), none.end());
}

}  // namespace
