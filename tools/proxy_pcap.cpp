// `kez proxy --pcap`: the capture file. Classic pcap with raw IPv4 packets:
// each proxied connection is laid out as a TCP stream (handshake, data, its
// end) between two fixed loopback addresses, so that tshark and Wireshark
// reassemble it and the dissector decodes it at the type's default port,
// local-socket connections as well as TCP ones.
#include <sys/time.h>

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
