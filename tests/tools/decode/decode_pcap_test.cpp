// `kez decode --stream CAPTURE` of captures written here byte by byte, as
// dumpcap writes them (pcap and pcapng, IPv4 and IPv6), with segments lost,
// out of order or sent twice.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kez_test.h"
#include "run_tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets the tests pin chosen parts of an output and leave the rest of the listing free.
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Big-endian writers serve the frames and the IP and TCP headers. Bits above the low 16 are
// dropped.
void be16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void be32(Bytes &b, uint32_t v) {
    be16(b, v >> 16);
    be16(b, v & 0xFFFF);
}
// Little-endian writers serve the headers of the capture files. Shifting instead of copying memory
// gives the same bytes on any host.
void le16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(Bytes &b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}

// A frame of one element: tag |tag|, a 4-byte number |value|.
Bytes frame_of(uint32_t tag, uint32_t value) {
    // The result is 17 bytes: a 4-byte length that counts only the payload, 12 bytes of payload
    // and a checksum byte.
    Bytes payload;
    be32(payload, tag);
    be32(payload, 4);
    be32(payload, value);
    Bytes f;
    be32(f, static_cast<uint32_t>(payload.size()));
    uint8_t sum = 0;
    for (uint8_t c : payload) sum = static_cast<uint8_t>(sum + c);
    f.insert(f.end(), payload.begin(), payload.end());
    // The checksum is the complement of the payload's byte sum modulo 256. For tag 0x101 and value
    // 1 the bytes add up to 1 + 1 + 4 + 1 = 7, so the byte is 0xF8.
    f.push_back(static_cast<uint8_t>(~sum));
    return f;
}

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;
// These are the sequence numbers of each side's first data byte; the SYN itself carries one less,
// because it uses up a sequence number.
constexpr uint32_t kClientIsn = 1000, kServerIsn = 5000;

// One TCP segment in an IP packet from the connector (port 49152) to the
// listener (port 7000), or back.
struct Segment {
    bool from_connector;
    uint8_t flags;
    uint32_t seq;  // relative to the sender's first data byte
    Bytes data;
};

// Builds the TCP part first, since both IP headers need its length.
Bytes ip_packet(const Segment &s, bool v6) {
    Bytes tcp;
    be16(tcp, s.from_connector ? 49152 : 7000);
    be16(tcp, s.from_connector ? 7000 : 49152);
    const uint32_t isn = s.from_connector ? kClientIsn : kServerIsn;
    // The connector's SYN goes out as 999 and its data starts at 1000, so a segment with seq 17
    // carries 1017. For a SYN the seq member is ignored.
    be32(tcp, (s.flags & kSyn) ? isn - 1 : isn + s.seq);
    be32(tcp, 0);
    // The header length stands in the upper four bits, in 32-bit words: 5 words are 20 bytes, a
    // header without options.
    tcp.push_back(5 << 4);
    tcp.push_back(s.flags);
    be16(tcp, 65535);
    be32(tcp, 0);  // checksum and urgent pointer: not looked at
    tcp.insert(tcp.end(), s.data.begin(), s.data.end());
    Bytes ip;
    if (v6) {
        be32(ip, 0x60000000);
        // IPv6 counts only what follows its fixed header, whereas the IPv4 total length below
        // includes its own 20 bytes.
        be16(ip, static_cast<uint32_t>(tcp.size()));
        ip.push_back(6);
        ip.push_back(64);
        for (int side = 0; side < 2; ++side) {  // ::1 and ::2
            // The first round writes the source and the second the destination. For a packet from
            // the listener the comparison turns around, so ::2 comes first.
            const bool connector = (side == 0) == s.from_connector;
            for (int i = 0; i < 15; ++i) ip.push_back(0);
            ip.push_back(connector ? 1 : 2);
        }
    } else {
        ip = {0x45, 0};
        be16(ip, static_cast<uint32_t>(20 + tcp.size()));
        be32(ip, 0x00004000);  // don't fragment
        // Time to live, protocol 6 for TCP and a header checksum left at zero. The protocol lands
        // at index 9 of the packet, which the UDP test at the end relies on.
        ip.insert(ip.end(), {64, 6, 0, 0});
        be32(ip, s.from_connector ? 0x7F000001 : 0x7F000002);
        be32(ip, s.from_connector ? 0x7F000002 : 0x7F000001);
    }
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    return ip;
}

// A classic pcap of raw IP packets, one a second from 1767225600.
Bytes pcap(const std::vector<Segment> &segments, bool v6) {
    Bytes b;
    // The 24-byte file header. Version 2.4 is two 16-bit fields written as one word: the low half,
    // 2, comes out first. Link type 101 means the packets start directly with their IP header.
    for (uint32_t v : {0xA1B2C3D4u, 2u | 4u << 16, 0u, 0u, 65535u, 101u}) le32(b, v);
    uint32_t second = 1767225600;
    for (const Segment &s : segments) {
        const Bytes p = ip_packet(s, v6);
        // Each record header takes 16 bytes: seconds, microseconds, then the captured and the
        // original length, equal because no packet is cut short.
        for (uint32_t v :
             {second++, 5u, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size())})
            le32(b, v);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// The same as pcapng: a section header, one Ethernet interface with its
// time in nanoseconds (if_tsresol 9), an enhanced packet block a packet.
Bytes pcapng(const std::vector<Segment> &segments, bool v6) {
    Bytes b;
    // Pads the body to a multiple of four and writes the total length on both sides of it,
    // counting the 12 bytes of type and lengths too. An IPv4 packet with one frame is 71 bytes,
    // its body 20 + 71 = 91, padded to 92, so the block's length is 104.
    auto block = [&](uint32_t type, const Bytes &body) {
        Bytes padded = body;
        while (padded.size() % 4 != 0) padded.push_back(0);
        le32(b, type);
        le32(b, static_cast<uint32_t>(padded.size() + 12));
        b.insert(b.end(), padded.begin(), padded.end());
        le32(b, static_cast<uint32_t>(padded.size() + 12));
    };
    Bytes shb;
    le32(shb, 0x1A2B3C4D);
    le16(shb, 1);
    le16(shb, 0);
    // All 64 bits set mean that the section's length is not given.
    le32(shb, 0xFFFFFFFF);
    le32(shb, 0xFFFFFFFF);
    block(0x0A0D0D0A, shb);
    Bytes idb;
    le16(idb, 1);  // Ethernet
    le16(idb, 0);
    le32(idb, 262144);
    le16(idb, 9);  // if_tsresol: 10^-9
    le16(idb, 1);
    idb.insert(idb.end(), {9, 0, 0, 0});
    le32(idb, 0);  // opt_endofopt
    block(1, idb);
    // 5000 nanoseconds are the 5 microseconds that pcap() writes, so both formats give a packet
    // the same time.
    uint64_t ns = 1767225600ull * 1000000000ull + 5000;
    for (const Segment &s : segments) {
        Bytes packet(12, 0);  // the MAC addresses
        be16(packet, v6 ? 0x86DD : 0x0800);
        const Bytes ip = ip_packet(s, v6);
        packet.insert(packet.end(), ip.begin(), ip.end());
        Bytes epb;
        le32(epb, 0);
        // The upper half of the 64-bit time goes first, though each half is little-endian in
        // itself.
        le32(epb, static_cast<uint32_t>(ns >> 32));
        le32(epb, static_cast<uint32_t>(ns));
        // The length without the padding that block() adds, so a reader can tell packet bytes from
        // filler.
        le32(epb, static_cast<uint32_t>(packet.size()));
        le32(epb, static_cast<uint32_t>(packet.size()));
        epb.insert(epb.end(), packet.begin(), packet.end());
        block(6, epb);
        ns += 1000000000ull;
    }
    return b;
}

const Bytes kF1 = frame_of(0x101, 1), kF2 = frame_of(0x102, 2), kF3 = frame_of(0x103, 3);
const Bytes kReply = frame_of(0x201, 7);

// The handshake, three request frames in three segments (in the order
// |order| gives, with |lost| left out), and one reply.
std::vector<Segment> exchange(std::vector<int> order, int lost = -1) {
    const Bytes *frames[] = {&kF1, &kF2, &kF3};
    // The handshake takes the first three packets, and so the first three seconds of the capture;
    // the first request follows at second 3.
    std::vector<Segment> s = {
        {true, kSyn, 0, {}}, {false, kSyn | kAck, 0, {}}, {true, kAck, 0, {}}};
    // The sequence number comes from the frame's index and not from its place in the order, so
    // frame 2 starts at 34 even when it is sent first. An index may appear twice to send a segment
    // again, and the default of -1 matches none.
    for (int i : order)
        if (i != lost)
            s.push_back({true, kPsh | kAck, static_cast<uint32_t>(i * kF1.size()), *frames[i]});
    s.push_back({false, kPsh | kAck, 0, kReply});
    return s;
}

std::string write_capture(const Bytes &bytes, const char *ext) {
    std::string path = kez::test::temp_path("kez-decode-capture") + ext;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Removing it is left to the caller.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

struct CaptureCase {
    const char *name;
    Bytes capture;
    int status;
    std::vector<std::string> out;  // lines on standard output, each found
    std::string err;               // found on standard error ("" for none at all)
};

std::vector<CaptureCase> cases() {
    const std::string up = "127.0.0.1:49152 to 127.0.0.2:7000";
    const std::string up6 = "[::1]:49152 to [::2]:7000";
    // Three frames of 17 bytes make the 51, with offsets 0, 17 and 34. Each string is searched for
    // by itself, so the order of this list is not checked.
    const std::vector<std::string> all = {up + ", 51 bytes:",
                                          "frame at offset 0: length field 12",
                                          "tag 0x00000101",
                                          "frame at offset 17: length field 12",
                                          "tag 0x00000102",
                                          "frame at offset 34: length field 12",
                                          "tag 0x00000103",
                                          "3 frames in 51 bytes",
                                          "127.0.0.2:7000 to 127.0.0.1:49152, 17 bytes:",
                                          "tag 0x00000201"};
    std::vector<std::string> all6;
    for (std::string line : all) {
        // Replaces one occurrence of each address, which is enough because no line above holds the
        // same address twice.
        for (auto [from, to] :
             {std::pair<std::string, std::string>{"127.0.0.1", "[::1]"}, {"127.0.0.2", "[::2]"}})
            if (size_t at = line.find(from); at != std::string::npos)
                line.replace(at, from.size(), to);
        all6.push_back(line);
    }
    // Reordered or repeated segments must give the same listing as the plain exchange. With index
    // 1 lost, 34 of the 51 bytes remain and the gap is at offset 17; the frame after it is still
    // decoded and counted apart, as 1 frame in 17 bytes. With index 0 lost the gap is at offset 0:
    // the handshake puts the start of the data at 1000, while the earliest data segment carries
    // 1017.
    return {
        {"in_order", pcap(exchange({0, 1, 2}), false), 0, all, ""},
        {"out_of_order", pcap(exchange({2, 0, 1}), false), 0, all, ""},
        {"sent_twice", pcap(exchange({0, 1, 1, 0, 2}), false), 0, all, ""},
        {"ipv6", pcap(exchange({0, 1, 2}), true), 0, all6, ""},
        {"pcapng", pcapng(exchange({0, 2, 1}), false), 0, all, ""},
        {"pcapng_ipv6", pcapng(exchange({0, 1, 2}), true), 0, all6, ""},
        {"lost_segment",
         pcap(exchange({0, 1, 2}, 1), false),
         1,
         {up + ", 34 bytes (17 more missing from the capture):", "tag 0x00000101", "tag 0x00000103",
          "1 frame in 17 bytes"},
         "kez decode: 17 bytes missing at offset 17 in connection 1, from connector (" + up +
             "): the capture lost them"},
        {"lost_first_segment",
         pcapng(exchange({0, 1, 2}, 0), true),
         1,
         {up6 + ", 34 bytes (17 more missing from the capture):", "tag 0x00000102"},
         "kez decode: 17 bytes missing at offset 0 in connection 1, from connector (" + up6 +
             "): the capture lost them"},
    };
}

class DecodePcap : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(DecodePcap, PutsTheBytesInPlaceAndSaysWhatIsMissing) {
    const CaptureCase &c = GetParam();
    const std::string path = write_capture(c.capture, ".cap");
    auto r = kez::test::run_tool({"decode", "--stream", path});
    // Removed before the checks, so a failing case leaves no file behind.
    std::remove(path.c_str());
    EXPECT_EQ(c.status, r.exit_status) << r.out << r.err;
    for (const std::string &line : c.out) EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    if (c.err.empty())
        EXPECT_EQ("", r.err);
    else
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
}

// The name becomes part of the test's name, so each has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Captures, DecodePcap, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Each JSON document of a capture says where its frame came from: the
// connection, the side, the two addresses and when its first byte was
// captured.
TEST(DecodePcapJson, EachFrameNamesItsConnectionSideAddressesAndTime) {
    const std::string path = write_capture(pcapng(exchange({0, 1, 2}), false), ".pcapng");
    auto r = kez::test::run_tool({"decode", "--stream", "-o", "json", path});
    std::remove(path.c_str());
    EXPECT_EQ(0, r.exit_status) << r.err;
    // Packets 0 to 2 are the handshake, so the first frame was captured 3 seconds after the start,
    // and the 5000 nanoseconds show as .000005. The third frame, at offset 34, follows at second
    // 5.
    EXPECT_TRUE(has(r.out,
                    "{\"connection\":1,\"side\":\"connector\",\"source\":\"127.0.0.1:49152\","
                    "\"destination\":\"127.0.0.2:7000\",\"time\":\"2026-01-01T00:00:03."
                    "000005Z\",\"offset\":0,"))
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "{\"connection\":1,\"side\":\"connector\",\"source\":\"127.0.0.1:49152\","
                    "\"destination\":\"127.0.0.2:7000\",\"time\":\"2026-01-01T00:00:05."
                    "000005Z\",\"offset\":34,"))
        << r.out;
    // The reply is the seventh packet, hence second 6. Its offset is 0 because each direction
    // counts its own bytes.
    EXPECT_TRUE(has(r.out,
                    "{\"connection\":1,\"side\":\"listener\",\"source\":\"127.0.0.2:7000\","
                    "\"destination\":\"127.0.0.1:49152\",\"time\":\"2026-01-01T00:00:06."
                    "000005Z\",\"offset\":0,"))
        << r.out;
}

// A capture without TCP says so, rather than printing nothing.
TEST(DecodePcapJson, ACaptureWithoutTcpSaysSo) {
    Bytes udp = pcap({{true, 0, 0, {1, 2, 3}}}, false);
    // The file header takes 24 bytes and the record header 16, and the protocol is byte 9 of the
    // IPv4 header.
    udp[24 + 16 + 9] = 17;  // the packet's protocol: UDP
    const std::string path = write_capture(udp, ".pcap");
    auto r = kez::test::run_tool({"decode", "--stream", path});
    std::remove(path.c_str());
    EXPECT_EQ(1, r.exit_status);
    EXPECT_TRUE(has(r.err, "holds no TCP segment over IPv4 or IPv6")) << r.err;
}

}  // namespace
