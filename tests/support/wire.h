// Frames as the peers of the stack write them, spelled out here without the
// library's code: a big-endian 32-bit payload length, the payload, and a
// checksum byte, the one's complement of the byte sum of the payload.
#pragma once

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
    Bytes out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(static_cast<uint8_t>(checksum(payload) + checksum_offset));
    return out;
}

}  // namespace kez::test
