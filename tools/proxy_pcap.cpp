// `kez proxy --pcap`: the capture file. Classic pcap with raw IPv4 packets:
// each proxied connection is laid out as a TCP stream (handshake, data, its
// end) between two fixed loopback addresses, so that tshark and Wireshark
// reassemble it and the dissector decodes it at the type's default port,
// local-socket connections as well as TCP ones.
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "proxy.h"
#include "tool.h"

namespace kez::tool::proxy {
namespace {

// Writes proxied traffic as made-up TCP packets, and turns a capture back into byte streams.
// Recorder's opened(), bytes() and closed() take mutex_ and build packets through packet(), which
// advances the two sequence numbers that streams_ keeps for a connection. A connection has to be
// opened before its bytes, so that the numbers start from the handshake; closed() drops them. For
// reading, capture_streams() walks the records, ip_offset() finds the IPv4 header, and
// add_packet() appends new payload to one stream per direction, with a Flow to tell what was
// already taken.
constexpr uint32_t kMagic = 0xA1B2C3D4;  // microsecond stamps, this host's byte order
constexpr uint32_t kLinkRawIp = 101;
constexpr uint32_t kSnapLength = 65535;
constexpr size_t kHeaders = 40;                      // IPv4 and TCP, no options
// 65535 - 40 = 65495, so headers and data together still fit the 16-bit total length of IPv4.
constexpr size_t kSegment = kSnapLength - kHeaders;  // data bytes a packet at most
constexpr uint32_t kConnectorAddress = 0x7F000001;   // 127.0.0.1
constexpr uint32_t kListenerAddress = 0x7F000002;    // 127.0.0.2
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

// The Internet checksum of |bytes|, continuing from |sum|.
uint32_t add_sum(uint32_t sum, std::span<const uint8_t> bytes) {
    // Bytes pair up from the start of the span and a last odd byte counts as a high half, so only
    // the final span of a chained sum may have an odd length.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t{bytes[i]} << 8 | bytes[i + 1];
    if (bytes.size() % 2) sum += uint32_t{bytes.back()} << 8;
    return sum;
}
// Adds the carries back in until none is left, then inverts: 0x1FFFF becomes 0x10000, then 1, and
// the result is 0xFFFE.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The connector's port of connection |n|: from 49152 upward, wrapping.
uint16_t connector_port(uint64_t n) { return static_cast<uint16_t>(49152 + (n - 1) % 16384); }

}  // namespace

Recorder::Recorder(const std::string &path, uint16_t port) : port_(port) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr)
        throw Failure("cannot write the capture " + path + ": " + std::strerror(errno));
    uint32_t head[6] = {kMagic, 2 | 4u << 16, 0, 0, kSnapLength, kLinkRawIp};
    std::fwrite(head, sizeof head, 1, file_);
    // Flushed at once, so that another process can open the file before the first connection ends.
    std::fflush(file_);
}

Recorder::~Recorder() {
    if (file_ != nullptr) std::fclose(file_);
}

// The caller holds mutex_, since a packet goes out in several writes that must stay together, and
// passes at most kSegment bytes.
void Recorder::packet(uint64_t connection, Stream &s, Side from, uint8_t flags,
                      std::span<const uint8_t> data) {
    std::array<uint8_t, kHeaders> h{};
    const bool up = from == Side::connector;
    const int me = up ? 0 : 1;
    const uint32_t src = up ? kConnectorAddress : kListenerAddress;
    const uint32_t dst = up ? kListenerAddress : kConnectorAddress;
    h[0] = 0x45;
    put16(&h[2], static_cast<uint32_t>(kHeaders + data.size()));
    h[6] = 0x40;  // don't fragment
    h[8] = 64;
    h[9] = 6;  // TCP
    put32(&h[12], src);
    put32(&h[16], dst);
    // Summed while the checksum field is still zero and after the other header fields are set; a
    // field changed later would make it wrong.
    put16(&h[10], fold(add_sum(0, std::span(h).first(20))));
    uint8_t *t = &h[20];
    put16(t, up ? connector_port(connection) : port_);
    put16(t + 2, up ? port_ : connector_port(connection));
    put32(t + 4, s.seq[me]);
    // With kAck set, a packet confirms everything recorded from the other side so far.
    put32(t + 8, (flags & kAck) ? s.seq[1 - me] : 0);
    t[12] = 5 << 4;
    t[13] = flags;
    put16(t + 14, 65535);
    // The pseudo-header: addresses, protocol, TCP length.
    uint32_t sum = add_sum(0, std::span(h).subspan(12, 8)) + 6 + 20 + data.size();
    sum = add_sum(add_sum(sum, std::span(h).subspan(20, 20)), data);
    put16(t + 16, fold(sum));
    // SYN and FIN take up one sequence number, as a data byte does: after the SYN at 0x10000000
    // the connector's data starts at 0x10000001.
    s.seq[me] += static_cast<uint32_t>(data.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);

    timeval now{};
    ::gettimeofday(&now, nullptr);
    const auto length = static_cast<uint32_t>(kHeaders + data.size());
    // Seconds, microseconds, bytes stored and bytes on the wire; the last two agree because
    // nothing is cut short.
    const uint32_t record[4] = {static_cast<uint32_t>(now.tv_sec),
                                static_cast<uint32_t>(now.tv_usec), length, length};
    std::fwrite(record, sizeof record, 1, file_);
    std::fwrite(h.data(), h.size(), 1, file_);
    if (!data.empty()) std::fwrite(data.data(), data.size(), 1, file_);
}

void Recorder::opened(uint64_t connection) {
    std::lock_guard lock(mutex_);
    Stream &s = streams_[connection];
    s.seq[0] = 0x10000000;
    s.seq[1] = 0x20000000;
    // The order matters, as each answer acknowledges the packet before it: the listener confirms
    // 0x10000001, then the connector 0x20000001.
    packet(connection, s, Side::connector, kSyn, {});
    packet(connection, s, Side::listener, kSyn | kAck, {});
    packet(connection, s, Side::connector, kAck, {});
}

void Recorder::bytes(uint64_t connection, Side from, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    Stream &s = streams_[connection];
    // Splits what one packet cannot hold: 65536 bytes become packets of 65495 and 41. Empty data
    // writes nothing.
    while (!data.empty()) {
        const size_t n = std::min(data.size(), kSegment);
        packet(connection, s, from, kPsh | kAck, data.first(n));
        data = data.subspan(n);
    }
}

void Recorder::closed(uint64_t connection, Side by, bool reset) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(connection);
    if (it == streams_.end()) return;
    Stream &s = it->second;
    // A reset is a single packet without an answer. An orderly end has both FINs and then an ACK
    // that confirms the second one.
    if (reset) {
        packet(connection, s, by, kRst | kAck, {});
    } else {
        packet(connection, s, by, kFin | kAck, {});
        packet(connection, s, other(by), kFin | kAck, {});
        packet(connection, s, by, kAck, {});
    }
    // |s| refers into this entry, so it goes only after the last packet.
    streams_.erase(it);
    std::fflush(file_);
}

}  // namespace kez::tool::proxy

// Reading a capture back, for `kez decode --stream`.
namespace kez::tool::proxy {
namespace {

// Reads the capture's own header words, which are in the byte order of the host that wrote them.
// u32() does not check the range: the caller makes sure that four bytes are there.
struct Reader {
    std::span<const uint8_t> bytes;
    bool swapped = false;
    uint32_t u32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return swapped ? __builtin_bswap32(v) : v;
    }
};

// Packet headers are big-endian whatever the capture's byte order, so they do not go through
// Reader.
uint32_t be32_at(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint16_t be16_at(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Where the IPv4 header of a packet of |link| type begins; nothing when the
// packet carries no IPv4.
std::optional<size_t> ip_offset(uint32_t link, std::span<const uint8_t> p) {
    // Where a type field is read, the size is tested first to stay inside the packet. A raw packet
    // is passed on untested, as add_packet() checks the length itself.
    switch (link) {
    case kLinkRawIp: return 0;
    case 0: return p.size() >= 4 ? std::optional<size_t>(4) : std::nullopt;  // BSD loopback
    case 1:
        return p.size() >= 14 && be16_at(p, 12) == 0x0800 ? std::optional<size_t>(14)
                                                          : std::nullopt;
    case 113:
        return p.size() >= 16 && be16_at(p, 14) == 0x0800 ? std::optional<size_t>(16)
                                                          : std::nullopt;
    case 276:
        return p.size() >= 20 && be16_at(p, 0) == 0x0800 ? std::optional<size_t>(20) : std::nullopt;
    default: return std::nullopt;
    }
}

std::string endpoint_text(std::span<const uint8_t> ip, size_t at, uint16_t port) {
    return std::to_string(ip[at]) + "." + std::to_string(ip[at + 1]) + "." +
           std::to_string(ip[at + 2]) + "." + std::to_string(ip[at + 3]) + ":" +
           std::to_string(port);
}

// Holds an index, not a reference, because the result vector may move its elements as it grows.
// |next| counts only once |started| is set.
struct Flow {
    size_t index;  // in the result
    bool started = false;
    uint32_t next = 0;  // the sequence number of the next new byte
};

// Adds the TCP payload of the IPv4 packet |ip| to its direction's stream.
void add_packet(std::span<const uint8_t> ip, std::map<std::string, Flow> &flows,
                std::vector<CapturedStream> &out) {
    if (ip.size() < 20 || (ip[0] >> 4) != 4 || ip[9] != 6) return;
    const size_t ihl = size_t{ip[0] & 0x0Fu} * 4;
    // The smaller of the stated and the captured length leaves out padding behind the packet and
    // stops at the end of a shortened one.
    const size_t total = std::min<size_t>(be16_at(ip, 2), ip.size());
    if (ihl < 20 || total < ihl + 20) return;
    const auto tcp = ip.subspan(ihl, total - ihl);
    const size_t doff = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (doff < 20 || doff > tcp.size()) return;
    const std::string name =
        endpoint_text(ip, 12, be16_at(tcp, 0)) + " to " + endpoint_text(ip, 16, be16_at(tcp, 2));
    // The name gives the endpoints in order of travel, so the two directions of a connection
    // become separate streams.
    auto [it, fresh] = flows.try_emplace(name, Flow{out.size()});
    if (fresh) out.push_back({name, {}});
    Flow &flow = it->second;
    uint32_t seq = be32_at(tcp, 4);
    auto data = tcp.subspan(doff);
    // A SYN starts the numbering afresh, also when a later connection reuses the same ports; its
    // bytes then follow in the same stream.
    if (tcp[13] & kSyn) {
        flow = Flow{flow.index, true, seq + 1};
        return;
    }
    // Without a SYN, as when the capture began in mid-connection, the first packet seen sets the
    // start.
    if (!flow.started) flow = Flow{flow.index, true, seq};
    const uint32_t end = seq + static_cast<uint32_t>(data.size());
    // The signed difference stays right when sequence numbers wrap. With next at 1100, a packet of
    // 150 bytes at 1000 has 100 already taken; 50 are added and next becomes 1150.
    const auto behind = static_cast<int32_t>(flow.next - seq);  // bytes already taken
    if (behind > 0) data = data.subspan(std::min(data.size(), static_cast<size_t>(behind)));
    std::vector<uint8_t> &bytes = out[flow.index].bytes;
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (static_cast<int32_t>(end - flow.next) > 0) flow.next = end;
}

}  // namespace

// pread() leaves the file position alone, so the caller can still read from the start. A pipe has
// no positions and counts as no capture.
bool is_capture(int fd) {
    uint8_t magic[4];
    if (::pread(fd, magic, sizeof magic, 0) != sizeof magic) return false;
    uint32_t v;
    std::memcpy(&v, magic, 4);
    for (uint32_t m : {kMagic, 0xA1B23C4Du})
        if (v == m || v == __builtin_bswap32(m)) return true;
    return false;
}

std::vector<CapturedStream> capture_streams(std::span<const uint8_t> capture) {
    Reader r{capture};
    if (capture.size() < 24) throw Failure("the capture ends inside its file header");
    const uint32_t magic = r.u32(0);
    // A magic that is neither of the two is taken as swapped, so the caller must already know, as
    // from is_capture(), that this is a capture.
    r.swapped = magic != kMagic && magic != 0xA1B23C4D;
    const uint32_t link = r.u32(20);
    std::map<std::string, Flow> flows;
    std::vector<CapturedStream> out;
    size_t at = 24;
    while (at + 16 <= capture.size()) {
        const size_t length = r.u32(at + 8);
        // The loop condition keeps this subtraction from going below zero. A tail shorter than a
        // record header ends the loop quietly, while a packet cut short throws.
        if (length > capture.size() - at - 16)
            throw Failure("the capture ends inside the packet at byte " + std::to_string(at));
        const auto packet = capture.subspan(at + 16, length);
        if (const auto ip = ip_offset(link, packet)) add_packet(packet.subspan(*ip), flows, out);
        at += 16 + length;
    }
    return out;
}

}  // namespace kez::tool::proxy
