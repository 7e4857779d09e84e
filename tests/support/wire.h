// Frames as the peers of the stack write them, spelled out here without the
// library's code: a big-endian 32-bit payload length, the payload, and a
// checksum byte, the one's complement of the byte sum of the payload.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kez::test {

using Bytes = std::vector<uint8_t>;

inline uint8_t checksum(const uint8_t *payload, size_t size) {
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
    return static_cast<uint8_t>(~sum);
}

inline uint8_t checksum(const Bytes &payload) { return checksum(payload.data(), payload.size()); }

// The frame of |payload|, with |checksum_offset| added to its checksum to
// spoil it.
inline Bytes frame(const Bytes &payload, int checksum_offset = 0) {
    const auto n = static_cast<uint32_t>(payload.size());
    Bytes out(4 + payload.size());
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    out.push_back(static_cast<uint8_t>(checksum(payload) + checksum_offset));
    return out;
}

}  // namespace kez::test
