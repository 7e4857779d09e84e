// `kez proxy --pcap`: the capture file. Classic pcap with raw IPv4 packets:
// each proxied connection is laid out as a TCP stream (handshake, data, its
// end) between two fixed loopback addresses, so that tshark and Wireshark
// reassemble it and the dissector decodes it at the type's default port,
// local-socket connections as well as TCP ones.
#include <arpa/inet.h>
#include <sys/socket.h>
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

constexpr uint32_t kMagic = 0xA1B2C3D4;  // microsecond stamps, this host's byte order
constexpr uint32_t kLinkRawIp = 101;
constexpr uint32_t kSnapLength = 65535;
constexpr size_t kHeaders = 40;                      // IPv4 and TCP, no options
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
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t{bytes[i]} << 8 | bytes[i + 1];
    if (bytes.size() % 2) sum += uint32_t{bytes.back()} << 8;
    return sum;
}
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
    std::fflush(file_);
}

Recorder::~Recorder() {
    if (file_ != nullptr) std::fclose(file_);
}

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
    put16(&h[10], fold(add_sum(0, std::span(h).first(20))));
    uint8_t *t = &h[20];
    put16(t, up ? connector_port(connection) : port_);
    put16(t + 2, up ? port_ : connector_port(connection));
    put32(t + 4, s.seq[me]);
    put32(t + 8, (flags & kAck) ? s.seq[1 - me] : 0);
    t[12] = 5 << 4;
    t[13] = flags;
    put16(t + 14, 65535);
    // The pseudo-header: addresses, protocol, TCP length.
    uint32_t sum = add_sum(0, std::span(h).subspan(12, 8)) + 6 + 20 + data.size();
    sum = add_sum(add_sum(sum, std::span(h).subspan(20, 20)), data);
    put16(t + 16, fold(sum));
    s.seq[me] += static_cast<uint32_t>(data.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);

    timeval now{};
    ::gettimeofday(&now, nullptr);
    const auto length = static_cast<uint32_t>(kHeaders + data.size());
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
    packet(connection, s, Side::connector, kSyn, {});
    packet(connection, s, Side::listener, kSyn | kAck, {});
    packet(connection, s, Side::connector, kAck, {});
}

void Recorder::bytes(uint64_t connection, Side from, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    Stream &s = streams_[connection];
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
    if (reset) {
        packet(connection, s, by, kRst | kAck, {});
    } else {
        packet(connection, s, by, kFin | kAck, {});
        packet(connection, s, other(by), kFin | kAck, {});
        packet(connection, s, by, kAck, {});
    }
    streams_.erase(it);
    std::fflush(file_);
}

}  // namespace kez::tool::proxy

// Reading a capture back, for `kez decode --stream`.
namespace kez::tool::proxy {
namespace {

constexpr uint32_t kPcapngSection = 0x0A0D0D0A;
constexpr uint32_t kPcapngByteOrder = 0x1A2B3C4D;
constexpr uint32_t kPcapngInterface = 1, kPcapngSimple = 3, kPcapngEnhanced = 6;
constexpr uint32_t kLinkIpv4 = 228, kLinkIpv6 = 229;

// The capture's bytes, read in the byte order of its writer.
struct Reader {
    std::span<const uint8_t> bytes;
    bool swapped = false;
    uint32_t u32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return swapped ? __builtin_bswap32(v) : v;
    }
    uint16_t u16(size_t at) const {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return swapped ? __builtin_bswap16(v) : v;
    }
};

uint32_t be32_at(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint16_t be16_at(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Where the IP header of a packet of |link| type begins; nothing when the
// packet carries no IP (the header's version says which).
std::optional<size_t> ip_offset(uint32_t link, std::span<const uint8_t> p) {
    auto by_type = [&](size_t type_at, size_t header) -> std::optional<size_t> {
        if (p.size() < header) return std::nullopt;
        const uint16_t type = be16_at(p, type_at);
        return type == 0x0800 || type == 0x86DD ? std::optional<size_t>(header) : std::nullopt;
    };
    switch (link) {
    case kLinkRawIp:
    case kLinkIpv4:
    case kLinkIpv6: return 0;
    case 0: return p.size() >= 4 ? std::optional<size_t>(4) : std::nullopt;  // BSD loopback
    case 1: return by_type(12, 14);                                          // Ethernet
    case 113: return by_type(14, 16);                                        // Linux cooked
    case 276: return by_type(0, 20);                                         // Linux cooked v2
    default: return std::nullopt;
    }
}

std::string address_text(std::span<const uint8_t> address, uint16_t port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.size() == 4) {
        ::inet_ntop(AF_INET, address.data(), text, sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    std::string out = "[";
    out += text;
    out += "]:";
    out += std::to_string(port);
    return out;
}

// The TCP segment of an IP packet, and its two ends' addresses.
struct Segment {
    std::span<const uint8_t> source, destination;  // 4 or 16 bytes
    std::span<const uint8_t> tcp;
};

// IPv4 or IPv6; nothing when |ip| is no whole TCP segment's head (or a
// fragment, whose parts are not put together).
std::optional<Segment> tcp_of(std::span<const uint8_t> ip) {
    if (ip.empty()) return std::nullopt;
    if ((ip[0] >> 4) == 4) {
        if (ip.size() < 20 || ip[9] != 6) return std::nullopt;
        if ((be16_at(ip, 6) & 0x3FFF) != 0) return std::nullopt;  // a fragment
        const size_t ihl = size_t{ip[0] & 0x0Fu} * 4;
        const size_t total = std::min<size_t>(be16_at(ip, 2), ip.size());
        if (ihl < 20 || total < ihl + 20) return std::nullopt;
        return Segment{ip.subspan(12, 4), ip.subspan(16, 4), ip.subspan(ihl, total - ihl)};
    }
    if ((ip[0] >> 4) != 6 || ip.size() < 40) return std::nullopt;
    const size_t total = std::min<size_t>(40 + size_t{be16_at(ip, 4)}, ip.size());
    uint8_t next = ip[6];
    size_t at = 40;
    // Hop-by-hop, routing and destination options headers lead to TCP.
    while (next == 0 || next == 43 || next == 60) {
        if (at + 8 > total) return std::nullopt;
        next = ip[at];
        at += (size_t{ip[at + 1]} + 1) * 8;
    }
    if (next != 6 || at + 20 > total) return std::nullopt;
    return Segment{ip.subspan(8, 16), ip.subspan(24, 16), ip.subspan(at, total - at)};
}

// One direction while the capture is read: its segments as they came.
struct Flow {
    size_t index = 0;  // in the result
    bool syn = false;
    uint32_t base = 0;  // with syn: the sequence number of the first byte
    std::optional<uint32_t> fin;
    struct Part {
        uint32_t seq;
        std::span<const uint8_t> data;
        timeval time;
    };
    std::vector<Part> parts;
};

struct Streams {
    std::map<std::string, Flow> flows;
    std::map<std::string, uint64_t> connections;  // by both ends, in a fixed order
    std::vector<CapturedStream> out;

    // Adds the TCP segment of the IP packet |ip|, captured at |time|.
    void add(std::span<const uint8_t> ip, const timeval &time) {
        const std::optional<Segment> s = tcp_of(ip);
        if (!s) return;
        const auto tcp = s->tcp;
        const size_t doff = static_cast<size_t>(tcp[12] >> 4) * 4;
        if (doff < 20 || doff > tcp.size()) return;
        const std::string from = address_text(s->source, be16_at(tcp, 0));
        const std::string to = address_text(s->destination, be16_at(tcp, 2));
        const std::string name = from + " to " + to;
        Flow blank;
        blank.index = out.size();
        auto [it, fresh] = flows.try_emplace(name, std::move(blank));
        const uint8_t flags = tcp[13];
        if (fresh) {
            const std::string pair = from < to ? from + " " + to : to + " " + from;
            auto [c, first] = connections.try_emplace(pair, connections.size() + 1);
            CapturedStream stream;
            stream.name = name;
            stream.source = from;
            stream.destination = to;
            stream.connection = c->second;
            // The connector sends the first SYN; without a handshake in the
            // capture, the side seen first is taken for it.
            const bool syn = (flags & kSyn) && !(flags & kAck);
            const bool syn_ack = (flags & kSyn) && (flags & kAck);
            if (first) {
                stream.side = syn_ack ? Side::listener : Side::connector;
            } else {
                for (CapturedStream &o : out) {
                    if (o.connection != stream.connection) continue;
                    if (syn) o.side = Side::listener;
                    if (syn_ack) o.side = Side::connector;
                    stream.side = other(o.side);
                }
            }
            out.push_back(std::move(stream));
        }
        Flow &flow = it->second;
        const uint32_t seq = be32_at(tcp, 4);
        auto data = tcp.subspan(doff);
        if (flags & kSyn) {
            flow.syn = true;
            flow.base = seq + 1;
            data = {};  // a SYN's data is not taken (nor sent by the stack)
        }
        const uint32_t start = (flags & kSyn) ? seq + 1 : seq;
        if (flags & kFin) flow.fin = start + static_cast<uint32_t>(data.size());
        if (!data.empty()) flow.parts.push_back({start, data, time});
    }

    // Each direction's segments put in their place.
    std::vector<CapturedStream> finish() {
        for (auto &[name, flow] : flows) {
            CapturedStream &s = out[flow.index];
            if (flow.parts.empty() && !flow.fin) continue;
            // Without a SYN the earliest byte seen is the first.
            uint32_t base = flow.syn             ? flow.base
                            : flow.parts.empty() ? *flow.fin
                                                 : flow.parts[0].seq;
            if (!flow.syn)
                for (const Flow::Part &p : flow.parts)
                    if (static_cast<int32_t>(p.seq - base) < 0) base = p.seq;
            auto offset = [&](uint32_t seq) { return uint64_t{static_cast<uint32_t>(seq - base)}; };
            std::stable_sort(flow.parts.begin(), flow.parts.end(),
                             [&](const Flow::Part &a, const Flow::Part &b) {
                                 return offset(a.seq) < offset(b.seq);
                             });
            uint64_t next = 0;
            for (const Flow::Part &p : flow.parts) {
                const uint64_t at = offset(p.seq), end = at + p.data.size();
                if (end <= next && !s.pieces.empty()) continue;  // taken already
                const uint64_t skip = next > at ? next - at : 0;
                if (s.pieces.empty() || at > next) s.pieces.push_back({std::max(at, next), {}});
                auto &bytes = s.pieces.back().bytes;
                bytes.insert(bytes.end(), p.data.begin() + static_cast<ptrdiff_t>(skip),
                             p.data.end());
                s.times.push_back({at + skip, p.time});
                next = end;
            }
            if (flow.fin) s.end = offset(*flow.fin);
        }
        return std::move(out);
    }
};

timeval stamp(uint64_t units, uint64_t per_second) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(units / per_second);
    t.tv_usec = static_cast<suseconds_t>(units % per_second * 1000000 / per_second);
    return t;
}

void read_pcap(const Reader &r, Streams &streams) {
    const uint32_t magic = r.u32(0);
    const uint64_t per_second = magic == 0xA1B23C4D ? 1000000000 : 1000000;
    const uint32_t link = r.u32(20);
    const auto capture = r.bytes;
    size_t at = 24;
    while (at + 16 <= capture.size()) {
        const size_t length = r.u32(at + 8);
        if (length > capture.size() - at - 16)
            throw Failure("the capture ends inside the packet at byte " + std::to_string(at));
        const auto packet = capture.subspan(at + 16, length);
        const timeval time = stamp(uint64_t{r.u32(at)} * per_second + r.u32(at + 4), per_second);
        if (const auto ip = ip_offset(link, packet)) streams.add(packet.subspan(*ip), time);
        at += 16 + length;
    }
}

// pcapng: sections, each with its byte order and its interfaces (link type
// and time resolution); packets in enhanced and simple blocks.
void read_pcapng(std::span<const uint8_t> capture, Streams &streams) {
    struct Interface {
        uint32_t link;
        uint64_t per_second;
    };
    std::vector<Interface> interfaces;
    Reader r{capture};
    size_t at = 0;
    while (at + 12 <= capture.size()) {
        uint32_t type = r.u32(at);
        if (type == kPcapngSection) {
            uint32_t order;
            std::memcpy(&order, capture.data() + at + 8, 4);
            if (order != kPcapngByteOrder && order != __builtin_bswap32(kPcapngByteOrder))
                throw Failure("the pcapng section at byte " + std::to_string(at) +
                              " has no byte-order mark");
            r.swapped = order != kPcapngByteOrder;
            interfaces.clear();
        }
        const size_t length = r.u32(at + 4);
        if (length < 12 || length % 4 != 0 || length > capture.size() - at)
            throw Failure("the capture ends inside the block at byte " + std::to_string(at) +
                          " (or its length " + std::to_string(length) + " is wrong)");
        const auto body = capture.subspan(at + 8, length - 12);
        if (type == kPcapngInterface && body.size() >= 8) {
            Interface i{r.u16(at + 8), 1000000};
            // Its options: if_tsresol (9) gives the time's units.
            for (size_t o = 8; o + 4 <= body.size();) {
                const uint16_t code = r.u16(at + 8 + o), size = r.u16(at + 8 + o + 2);
                if (code == 0 || o + 4 + size > body.size()) break;
                if (code == 9 && size >= 1) {
                    const uint8_t v = body[o + 4];
                    const unsigned exponent = v & 0x7F;
                    if (exponent < 19) {
                        i.per_second = 1;
                        for (unsigned k = 0; k < exponent; ++k) i.per_second *= (v & 0x80) ? 2 : 10;
                    }
                }
                o += 4 + (size + 3u) / 4 * 4;
            }
            interfaces.push_back(i);
        } else if (type == kPcapngEnhanced && body.size() >= 20) {
            const uint32_t id = r.u32(at + 8);
            const size_t captured = r.u32(at + 20);
            if (id >= interfaces.size())
                throw Failure("the packet block at byte " + std::to_string(at) +
                              " names interface " + std::to_string(id) +
                              ", which is not described");
            if (captured > body.size() - 20)
                throw Failure("the packet block at byte " + std::to_string(at) +
                              " holds fewer bytes than it says");
            const auto packet = body.subspan(20, captured);
            const Interface &i = interfaces[id];
            const timeval time =
                stamp(uint64_t{r.u32(at + 12)} << 32 | r.u32(at + 16), i.per_second);
            if (const auto ip = ip_offset(i.link, packet)) streams.add(packet.subspan(*ip), time);
        } else if (type == kPcapngSimple && body.size() >= 4 && !interfaces.empty()) {
            const size_t captured = std::min<size_t>(r.u32(at + 8), body.size() - 4);
            const auto packet = body.subspan(4, captured);
            if (const auto ip = ip_offset(interfaces[0].link, packet))
                streams.add(packet.subspan(*ip), {});
        }
        at += length;
    }
}

}  // namespace

uint64_t CapturedStream::present() const {
    uint64_t n = 0;
    for (const Piece &p : pieces) n += p.bytes.size();
    return n;
}

timeval CapturedStream::time_at(uint64_t offset) const {
    auto it = std::upper_bound(times.begin(), times.end(), offset,
                               [](uint64_t o, const auto &t) { return o < t.first; });
    return it == times.begin() ? timeval{} : std::prev(it)->second;
}

bool is_capture(int fd) {
    uint8_t magic[4];
    if (::pread(fd, magic, sizeof magic, 0) != sizeof magic) return false;
    uint32_t v;
    std::memcpy(&v, magic, 4);
    for (uint32_t m : {kMagic, 0xA1B23C4Du, kPcapngSection})
        if (v == m || v == __builtin_bswap32(m)) return true;
    return false;
}

std::vector<CapturedStream> capture_streams(std::span<const uint8_t> capture) {
    Streams streams;
    if (capture.size() >= 4 && be32_at(capture, 0) == kPcapngSection) {
        read_pcapng(capture, streams);
        return streams.finish();
    }
    Reader r{capture};
    if (capture.size() < 24) throw Failure("the capture ends inside its file header");
    const uint32_t magic = r.u32(0);
    r.swapped = magic != kMagic && magic != 0xA1B23C4D;
    read_pcap(r, streams);
    return streams.finish();
}

}  // namespace kez::tool::proxy
