// The Wireshark dissector, tools/wireshark/kez.lua, run by the real tshark:
// over a capture of the library's client talking to a raw peer on the
// loopback of the test's own network namespace, and over damaged traffic
// made from hex with text2pcap. tshark prints the dissector's fields, and
// every one is compared with what was sent.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "kez/wire/peers.hpp"
#include "kez_test.h"
#include "peer.h"
#include "run_tool.h"

namespace {

using peer::Bytes;
using namespace std::chrono_literals;

// What tshark shows of one packet that holds frames: each field's values in
// the order they appear, joined by '|'.
using Fields = std::map<std::string, std::string>;

const std::vector<std::string> kFields = {
    "frame.number",     "tcp.srcport",         "tcp.dstport",  "kez.len",
    "kez.len_ok",       "kez.len_refused",     "kez.unframed", "kez.elements",
    "kez.tag",          "kez.value_len",       "kez.uint",     "kez.data",
    "kez.text",         "kez.element_overrun", "kez.checksum", "kez.checksum_computed",
    "kez.checksum_ok",  "kez.checksum_bad",    "kez.cut_off",  "kez.after_refused",
    "_ws.col.Protocol", "_ws.col.Info"};

// A scratch directory for the case, removed with it. tshark gets it as its
// home, so no personal preference or plugin of the user running the tests
// changes what it shows.
class Scratch {
public:
    Scratch() {
        std::string pattern = kez::test::temp_path("kez-wireshark") + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// Every packet of |capture| that holds a frame, as tshark with the
// dissector shows it.
std::vector<Fields> dissect(const Scratch &scratch, const std::string &capture,
                            const std::vector<std::string> &options = {}) {
    std::vector<std::string> args = {"-n", "-r", capture, "-X",
                                     std::string("lua_script:") + KEZ_DISSECTOR_PATH};
    args.insert(args.end(), options.begin(), options.end());
    for (const char *a : {"-Y", "kez", "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|"})
        args.emplace_back(a);
    for (const std::string &f : kFields) {
        args.emplace_back("-e");
        args.push_back(f);
    }
    const std::string home = scratch.dir();
    auto r = kez::test::run_program(KEZ_TSHARK_PATH, args, "", [home] {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    });
    EXPECT_EQ(0, r.exit_status) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Lua:")) << r.err;  // a script that did not load
    std::vector<Fields> packets;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        Fields p;
        std::istringstream values(line);
        std::string value;
        for (const std::string &f : kFields) {
            std::getline(values, value, '\t');
            p[f] = value;
        }
        packets.push_back(p);
    }
    return packets;
}

// The fields of |actual| are as |expected| gives them; a field of the
// dissector's that |expected| does not name is empty.
void expect_fields(const Fields &expected, const Fields &actual) {
    const std::vector<std::string> ignored = {"frame.number", "tcp.srcport", "tcp.dstport",
                                              "_ws.col.Protocol"};
    for (const std::string &f : kFields) {
        auto want = expected.find(f);
        if (want != expected.end()) {
            EXPECT_EQ(want->second, actual.at(f)) << "field " << f;
        } else if (std::find(ignored.begin(), ignored.end(), f) == ignored.end()) {
            EXPECT_EQ("", actual.at(f)) << "field " << f;
        }
    }
}

// Each case has tshark and text2pcap, and a scratch directory.
class Wireshark : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *program : {KEZ_TSHARK_PATH, KEZ_TEXT2PCAP_PATH, KEZ_DUMPCAP_PATH})
            ASSERT_EQ(0, ::access(program, X_OK))
                << program
                << " not found: scripts/install-deps installs tshark, with dumpcap "
                   "and text2pcap";
        ASSERT_FALSE(scratch.dir().empty());
    }
    Scratch scratch;
};

// ---------------------------------------------------------------------------
// Reference rendering of elements and frames, written from the element and
// frame layout, for the expected fields.

Bytes be(uint64_t v, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// The big-endian number that |b| holds.
uint64_t number_of(const Bytes &b) {
    uint64_t v = 0;
    for (uint8_t c : b) v = v << 8 | c;
    return v;
}

struct Element {
    uint32_t tag;
    Bytes value;
    bool number() const {
        return value.size() == 1 || value.size() == 2 || value.size() == 4 || value.size() == 8;
    }
};

Bytes payload_of(const std::vector<Element> &elements) {
    Bytes out;
    for (const Element &e : elements) {
        Bytes head = be(e.tag, 4), len = be(e.value.size(), 4);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), e.value.begin(), e.value.end());
    }
    return out;
}

std::string joined(const std::vector<std::string> &parts, const std::string &between) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? between : "") + parts[i];
    return out;
}

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string hex(uint64_t v, int digits) {
    char s[24];
    std::snprintf(s, sizeof s, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return s;
}

std::string plain_hex(const Bytes &b) {
    std::string out;
    char s[4];
    for (uint8_t c : b) {
        std::snprintf(s, sizeof s, "%02x", c);
        out += s;
    }
    return out;
}

// The fields of whole, sound frames, one after another in one packet.
Fields frames_fields(const std::vector<std::vector<Element>> &frames) {
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> info;
    for (const auto &elements : frames) {
        const Bytes payload = payload_of(elements);
        values["kez.len"].push_back(std::to_string(payload.size()));
        values["kez.len_ok"].push_back("1");
        values["kez.elements"].push_back(std::to_string(elements.size()));
        values["kez.checksum"].push_back(hex(peer::checksum(payload), 2));
        values["kez.checksum_computed"].push_back(hex(peer::checksum(payload), 2));
        values["kez.checksum_ok"].push_back("1");
        std::string summary =
            std::to_string(elements.size()) + (elements.size() == 1 ? " element" : " elements");
        for (size_t i = 0; i < elements.size(); ++i) {
            const Element &e = elements[i];
            values["kez.tag"].push_back(hex(e.tag, 8));
            values["kez.value_len"].push_back(std::to_string(e.value.size()));
            if (e.number()) {
                values["kez.uint"].push_back(std::to_string(number_of(e.value)));
            } else if (!e.value.empty()) {
                values["kez.data"].push_back(plain_hex(e.value));
                std::string text;
                for (uint8_t c : e.value) text += c >= 0x20 && c < 0x7F ? char(c) : '.';
                values["kez.text"].push_back(text);
            }
            summary += (i == 0 ? ": " : " ") + hex(e.tag, 8);
        }
        info.push_back(summary);
    }
    values["_ws.col.Protocol"] = {"KEZ"};
    values["_ws.col.Info"] = {joined(info, "; ")};
    Fields f;
    for (const auto &[name, list] : values) f[name] = joined(list, "|");
    return f;
}

// ---------------------------------------------------------------------------
// A real exchange: the library's client on each of the three pairs, over
// TCP to the default ports, and a raw peer that answers each request.

struct Pair {
    uint32_t type;
    uint16_t port;
    std::vector<Element> request;
    std::vector<std::vector<Element>> replies;  // written by the peer in one write
};

std::vector<Pair> exchange_pairs() {
    const std::vector<Element> client_request = {
        {0x01, be(1, 1)},
        {0x02, be(258, 2)},
        {0x03, be(0xDEADBEEF, 4)},
        {0x04, be(0x0123456789ABCDEFull, 8)},
        {0x05, text_bytes("hello, kez")},
        {0x06, {}},
        {0xFFFFFFFF, {0x00, 0x01, 0x02, 0xFF, 0x41}},
    };
    return {
        // Two replies in one segment.
        {KEZC_TO_KEZS_SYNC,
         7000,
         client_request,
         {{{0x0101, be(KEZ_SUCCESS, 4)}, {0x0103, text_bytes("first reply")}},
          {{0x0103, text_bytes("second reply, same segment")}}}},
        // Frames over several segments each way (the loopback's segments
        // hold about 64 KiB).
        {KEZM_TO_KEZS_SYNC,
         7001,
         {{0x10, peer::pattern(100000, 3)}, {0x11, be(7, 2)}},
         {{{0x20, peer::pattern(150000, 5)}}}},
        {KEZS_TO_KEZD_SYNC, 7002, {{0x30, text_bytes("device request")}}, {{{0x31, be(0, 8)}}}},
    };
}

// The peer, in a process of its own: on each listener in turn accepts one
// connection, reads one frame, checks its checksum, writes the replies in
// one write and waits for the client to close.
[[noreturn]] void serve(const std::vector<Pair> &pairs, const std::vector<int> &listeners) {
    for (size_t i = 0; i < pairs.size(); ++i) {
        int fd = peer::accept_one(listeners[i]);
        if (fd < 0) _exit(10 + static_cast<int>(i));
        Bytes head = peer::read_bytes(fd, 4);
        if (head.size() != 4) _exit(20 + static_cast<int>(i));
        size_t p = size_t{head[0]} << 24 | size_t{head[1]} << 16 | size_t{head[2]} << 8 | head[3];
        Bytes rest = peer::read_bytes(fd, p + 1);
        if (rest.size() != p + 1) _exit(30 + static_cast<int>(i));
        if (rest.back() != peer::checksum(Bytes(rest.begin(), rest.end() - 1)))
            _exit(40 + static_cast<int>(i));
        Bytes out;
        for (const auto &reply : pairs[i].replies) {
            Bytes frame = peer::frame(payload_of(reply));
            out.insert(out.end(), frame.begin(), frame.end());
        }
        if (!peer::write_bytes(fd, out)) _exit(50 + static_cast<int>(i));
        if (!peer::read_bytes(fd, 1).empty()) _exit(60 + static_cast<int>(i));
        ::close(fd);
    }
    _exit(0);
}

// The client: the library's open, builder, send, receive and close.
void run_client(const Pair &pair) {
    kez_ipc_ctx *ctx = nullptr;
    ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(pair.type, "dev0", &ctx));
    uint8_t *buffer = static_cast<uint8_t *>(std::calloc(1, 256));
    ASSERT_NE(nullptr, buffer);
    uint8_t *cursor = buffer;
    put4bytes(&cursor, 256);
    for (const Element &e : pair.request) {
        const uint64_t v = number_of(e.value);
        kez_status_t put;
        switch (e.value.size()) {
        case 1: put = put_tlv_uint8(&buffer, &cursor, e.tag, uint8_t(v)); break;
        case 2: put = put_tlv_uint16(&buffer, &cursor, e.tag, uint16_t(v)); break;
        case 4: put = put_tlv_uint32(&buffer, &cursor, e.tag, uint32_t(v)); break;
        case 8: put = put_tlv_uint64(&buffer, &cursor, e.tag, v); break;
        default:
            put = put_tlv_data(&buffer, &cursor, e.tag, uint32_t(e.value.size()), e.value.data());
        }
        ASSERT_STATUS(KEZ_SUCCESS, put);
    }
    const auto used = static_cast<uint32_t>(cursor - buffer);
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_send(ctx, buffer, used));
    kez_free_z_presl(&buffer, used);
    for (const auto &reply : pair.replies) {
        uint8_t *message = nullptr;
        int32_t length = 0;
        EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_receive(ctx, 10000, &message, &length));
        EXPECT_EQ(payload_of(reply), Bytes(message, message + length));
        kez_free_z_presl(&message, static_cast<uint32_t>(length));
    }
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx));
}

// Sends a datagram to itself until it shows in the capture file: dumpcap
// writes packets in order, so everything before it is in the file then.
bool wait_for_capture_end(const std::string &capture) {
    const std::string marker = "kez capture complete";
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(fd);
        return false;
    }
    bool seen = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !seen && std::chrono::steady_clock::now() < deadline;) {
        ::sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&addr), len);
        std::this_thread::sleep_for(50ms);
        std::ifstream in(capture, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        seen = bytes.find(marker) != std::string::npos;
    }
    ::close(fd);
    return seen;
}

TEST_F(Wireshark, ShowsEveryFrameAndElementOfACapturedExchange) {
    REQUIRE_ISOLATION();
    const std::string capture = scratch.path("exchange.pcapng");

    kez::test::RunningTool dumpcap(KEZ_DUMPCAP_PATH, {"-i", "lo", "-w", capture});
    // dumpcap names its file once it captures.
    for (std::string line; (line = dumpcap.read_err_line()).rfind("File:", 0) != 0;)
        ASSERT_FALSE(line.empty()) << "dumpcap ended before capturing";

    const std::vector<Pair> pairs = exchange_pairs();
    std::vector<int> listeners;
    for (const Pair &pair : pairs) {
        listeners.push_back(peer::listen_tcp_at(pair.port));
        ASSERT_GE(listeners.back(), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) serve(pairs, listeners);
    for (int fd : listeners) ::close(fd);
    kezc_ipc_protocol = kezm_ipc_protocol = kezd_ipc_protocol = KEZ_IPC_PROTO_TCP;
    for (const Pair &pair : pairs) {
        SCOPED_TRACE(pair.port);
        run_client(pair);
    }
    int status = -1;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the peer's failing step: " << WEXITSTATUS(status);
    ASSERT_TRUE(wait_for_capture_end(capture));
    auto stopped = dumpcap.stop(SIGTERM);
    ASSERT_EQ(0, stopped.exit_status) << stopped.err;

    // Each request, then its replies, in the order they were sent.
    std::vector<Fields> expected;
    for (const Pair &pair : pairs) {
        Fields request = frames_fields({pair.request});
        request["tcp.dstport"] = std::to_string(pair.port);
        expected.push_back(request);
        Fields replies = frames_fields(pair.replies);
        replies["tcp.srcport"] = std::to_string(pair.port);
        expected.push_back(replies);
    }
    auto packets = dissect(scratch, capture);
    ASSERT_EQ(expected.size(), packets.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("frame-holding packet " + std::to_string(i + 1));
        expect_fields(expected[i], packets[i]);
    }
}

// ---------------------------------------------------------------------------
// Damaged and awkwardly cut traffic, made from hex with text2pcap: one TCP
// stream of |segments| from port 40000 to |port|.

std::string hexdump(const std::vector<Bytes> &segments) {
    std::string out;
    char s[32];
    for (const Bytes &seg : segments) {
        for (size_t i = 0; i < seg.size(); ++i) {
            if (i % 16 == 0) {
                std::snprintf(s, sizeof s, "%s%06zx", i ? "\n" : "", i);
                out += s;
            }
            std::snprintf(s, sizeof s, " %02x", seg[i]);
            out += s;
        }
        out += "\n";
    }
    return out;
}

std::string make_capture(const Scratch &scratch, const std::string &name,
                         const std::vector<Bytes> &segments, uint16_t port = 7000) {
    const std::string text = scratch.path(name + ".txt");
    std::string capture = scratch.path(name + ".pcap");
    std::ofstream(text) << hexdump(segments);
    auto r = kez::test::run_program(
        KEZ_TEXT2PCAP_PATH,
        {"-q", "-T", "40000," + std::to_string(port), "-4", "127.0.0.1,127.0.0.1", text, capture});
    EXPECT_EQ(0, r.exit_status) << r.err;
    return capture;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes cut(const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

TEST_F(Wireshark, FlagsWhatAReceiverRefuses) {
    const std::vector<Element> one = {{7, be(42, 4)}};
    const Bytes sound = payload_of(one);
    // The largest frame a receiver accepts, in 17 segments.
    const std::vector<Element> biggest = {{9, peer::pattern(KEZ_IPC_MSG_MAX_PAYLOAD - 8)}};
    const Bytes big = peer::frame(payload_of(biggest));
    std::vector<Bytes> big_segments;
    for (size_t at = 0; at < big.size(); at += 65000)
        big_segments.push_back(cut(big, at, std::min(big.size(), at + 65000)));
    // A sound element, then one of length 100 with 6 value bytes.
    const Bytes overrun = join({sound, be(2, 4), be(100, 4), text_bytes("only 6")});
    const std::string overrun_sum = hex(peer::checksum(overrun), 2);

    struct Case {
        const char *name;
        std::vector<Bytes> segments;
        Fields expected;
    };
    const Case cases[] = {
        {"wrong checksum",
         {peer::frame(sound, 1)},
         {{"kez.len", "12"},
          {"kez.len_ok", "1"},
          {"kez.elements", "1"},
          {"kez.tag", "0x00000007"},
          {"kez.value_len", "4"},
          {"kez.uint", "42"},
          {"kez.checksum", "0xcb"},
          {"kez.checksum_computed", "0xca"},
          {"kez.checksum_ok", "0"},
          {"kez.checksum_bad", "1"},
          {"_ws.col.Info", "1 element: 0x00000007 [wrong checksum]"}}},
        // What a sender of an empty builder buffer puts on the wire.
        {"empty payload refused",
         {{0x00, 0x00, 0x00, 0x00, 0xFF}},
         {{"kez.len", "0"},
          {"kez.len_ok", "0"},
          {"kez.len_refused", "1"},
          {"kez.elements", "0"},
          {"kez.checksum", "0xff"},
          {"kez.checksum_computed", "0xff"},
          {"kez.checksum_ok", "1"},
          {"_ws.col.Info", "0 elements [refused length 0]"}}},
        // 4 is refused, 5 accepted; neither holds a whole element head.
        {"length 4 refused",
         {peer::frame(cut(sound, 0, 4))},
         {{"kez.len", "4"},
          {"kez.len_ok", "0"},
          {"kez.len_refused", "1"},
          {"kez.elements", "0"},
          {"kez.element_overrun", "1"},
          {"kez.checksum", "0xf8"},
          {"kez.checksum_computed", "0xf8"},
          {"kez.checksum_ok", "1"},
          {"_ws.col.Info", "0 elements [refused length 4, element overruns]"}}},
        {"length 5 accepted",
         {peer::frame(cut(sound, 0, 5))},
         {{"kez.len", "5"},
          {"kez.len_ok", "1"},
          {"kez.elements", "0"},
          {"kez.element_overrun", "1"},
          {"kez.checksum", "0xf8"},
          {"kez.checksum_computed", "0xf8"},
          {"kez.checksum_ok", "1"},
          {"_ws.col.Info", "0 elements [element overruns]"}}},
        // Above the largest length a receiver takes, the frame's end is not
        // trusted: the rest of the segment is shown unframed.
        {"length 1,049,857 refused",
         {join({be(KEZ_IPC_MSG_MAX_PAYLOAD + 1, 4), {0xAA, 0xBB, 0xCC}})},
         {{"kez.len", "1049857"},
          {"kez.len_ok", "0"},
          {"kez.len_refused", "1"},
          {"kez.unframed", "aabbcc"},
          {"_ws.col.Info", "refused length 1049857"}}},
        {"length 1,049,856 accepted", big_segments,
         [&] {
             Fields f = frames_fields({biggest});
             f["frame.number"] = std::to_string(big_segments.size());
             return f;
         }()},
        {"element overruns the payload",
         {peer::frame(overrun)},
         {{"kez.len", "26"},
          {"kez.len_ok", "1"},
          {"kez.elements", "1"},
          {"kez.tag", "0x00000007|0x00000002"},
          {"kez.value_len", "4|100"},
          {"kez.uint", "42"},
          {"kez.data", "6f6e6c792036"},
          {"kez.element_overrun", "1"},
          {"kez.checksum", overrun_sum},
          {"kez.checksum_computed", overrun_sum},
          {"kez.checksum_ok", "1"},
          {"_ws.col.Info", "1 element: 0x00000007 [element overruns]"}}},
        {"element head cut by the payload's end",
         {peer::frame(join({sound, {0x00, 0x00, 0x01}}))},
         {{"kez.len", "15"},
          {"kez.len_ok", "1"},
          {"kez.elements", "1"},
          {"kez.tag", "0x00000007"},
          {"kez.value_len", "4"},
          {"kez.uint", "42"},
          {"kez.element_overrun", "1"},
          {"kez.checksum", "0xc9"},
          {"kez.checksum_computed", "0xc9"},
          {"kez.checksum_ok", "1"},
          {"_ws.col.Info", "1 element: 0x00000007 [element overruns]"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto packets = dissect(scratch, make_capture(scratch, "damaged", c.segments));
        ASSERT_EQ(1u, packets.size());
        Fields expected = c.expected;
        expected.emplace("frame.number", "1");
        expect_fields(expected, packets[0]);
    }
}

// What no frame can show: a frame that the capture ends inside (marked in a
// second pass, once the first has seen the end), and the bytes of a
// direction after a length field above the largest payload.
TEST_F(Wireshark, MarksWhatNoFrameCanShow) {
    struct Case {
        const char *name;
        std::vector<Bytes> segments;
        std::vector<Fields> shown;  // the packets that show KEZ, in order
    };
    const Bytes head_2000 = be(2000, 4), hundred = peer::pattern(100, 1);
    const Bytes sound = peer::frame(payload_of({{7, be(42, 4)}}));
    const std::string cut_info = "frame cut off by the end of the capture";
    const Case cases[] = {
        {"length field of 2000, 100 bytes, the end",
         {join({head_2000, hundred})},
         {{{"frame.number", "1"},
           {"kez.len", "2000"},
           {"kez.cut_off", "1"},
           {"_ws.col.Info", cut_info}}}},
        {"a sound frame, then one cut off in two segments",
         {join({sound, head_2000}), hundred},
         {[&] {
             Fields f = frames_fields({{{7, be(42, 4)}}});
             f["frame.number"] = "1";
             f["kez.len"] = "12|2000";
             f["kez.cut_off"] = "1";
             f["_ws.col.Info"] = cut_info;
             return f;
         }()}},
        {"a length field cut by the end",
         {{0x00, 0x00}},
         {{{"frame.number", "1"}, {"kez.cut_off", "1"}, {"_ws.col.Info", cut_info}}}},
        {"bytes after a length field above the limit",
         {join({be(KEZ_IPC_MSG_MAX_PAYLOAD + 1, 4), {0xAA, 0xBB}}), sound},
         {{{"frame.number", "1"},
           {"kez.len", "1049857"},
           {"kez.len_ok", "0"},
           {"kez.len_refused", "1"},
           {"kez.unframed", "aabb"},
           {"_ws.col.Info", "refused length 1049857"}},
          {{"frame.number", "2"},
           {"kez.unframed", plain_hex(sound)},
           {"kez.after_refused", "1"},
           {"_ws.col.Info", "unframed after a refused length"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto packets = dissect(scratch, make_capture(scratch, "unshown", c.segments), {"-2"});
        ASSERT_EQ(c.shown.size(), packets.size());
        for (size_t i = 0; i < packets.size(); ++i) expect_fields(c.shown[i], packets[i]);
    }
}

TEST_F(Wireshark, ReassemblesFramesWhereverTheSegmentsCutThem) {
    const std::vector<Element> a = {{1, be(258, 2)}, {2, text_bytes("split in three")}};
    const std::vector<Element> b = {{3, be(9, 1)}};
    const Bytes fa = peer::frame(payload_of(a)), fb = peer::frame(payload_of(b));

    struct Case {
        const char *name;
        std::vector<Bytes> segments;
        // For each packet that completes frames: its number and its frames.
        std::vector<std::pair<int, std::vector<std::vector<Element>>>> shown;
    };
    const Case cases[] = {
        // Cut inside the length field and inside the second element.
        {"a frame over three segments",
         {cut(fa, 0, 2), cut(fa, 2, 20), cut(fa, 20, fa.size())},
         {{3, {a}}}},
        {"two frames in one segment", {join({fa, fb})}, {{1, {a, b}}}},
        {"a frame and the start of the next",
         {join({fa, cut(fb, 0, 6)}), cut(fb, 6, fb.size())},
         {{1, {a}}, {2, {b}}}},
        {"the end of a frame and a whole next one",
         {cut(fa, 0, 10), join({cut(fa, 10, fa.size()), fb})},
         {{2, {a, b}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto packets = dissect(scratch, make_capture(scratch, "cut", c.segments));
        ASSERT_EQ(c.shown.size(), packets.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            Fields expected = frames_fields(c.shown[i].second);
            expected["frame.number"] = std::to_string(c.shown[i].first);
            expect_fields(expected, packets[i]);
        }
    }
}

// The default ports are preferences, the library's own defaults; any other
// port is decoded on request.
TEST_F(Wireshark, DecodesThePortsItIsGiven) {
    const std::vector<Element> one = {{7, be(42, 4)}};
    const Bytes frame = peer::frame(payload_of(one));
    struct Case {
        uint16_t port;
        std::vector<std::string> options;
        bool shown;
    };
    // The library's default port of every pair that may use TCP.
    std::vector<Case> cases;
    for (const kez::peers::rule &rule : kez::peers::kRules)
        if (rule.port != nullptr) cases.push_back({*rule.port, {}, true});
    ASSERT_FALSE(cases.empty());
    cases.insert(cases.end(),
                 {
                     {9000, {}, false},
                     {9000, {"-d", "tcp.port==9000,kez"}, true},
                     {7100, {"-o", "kez.client_port:7100"}, true},
                     {7000, {"-o", "kez.client_port:7100"}, false},
                     {7001, {"-o", "kez.mgmt_port:7101", "-o", "kez.device_port:7102"}, false},
                     {7102, {"-o", "kez.mgmt_port:7101", "-o", "kez.device_port:7102"}, true},
                 });
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + (c.options.empty() ? "" : " " + c.options[1]));
        auto packets = dissect(scratch, make_capture(scratch, "port", {frame}, c.port), c.options);
        ASSERT_EQ(c.shown ? 1u : 0u, packets.size());
        if (c.shown) expect_fields(frames_fields({one}), packets[0]);
    }
}

}  // namespace
