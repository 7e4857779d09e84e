/*
 * Checks the one-byte frame checksum against worked values, then compares frame_checksum with
 * frame_checksum_portable over many lengths and start offsets.
 */
#include <vector>

#include "ipc/ipc.h"
#include "kez_test.h"
#include "peer.h"

namespace {

using kez::ipc::frame_checksum;
using kez::ipc::frame_checksum_portable;

TEST(FrameChecksum, KnownValues) {
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    // 0x61 + 0x62 + 0x63 = 0x126; the low byte 0x26 inverted is 0xD9. An empty or null input sums
    // to 0, which gives 0xFF.
    EXPECT_EQ(0xD9, frame_checksum(abc, 3));
    EXPECT_EQ(0xFF, frame_checksum(nullptr, 0));
    EXPECT_EQ(0xFF, frame_checksum(nullptr, 100));
    EXPECT_EQ(0xFF, frame_checksum(abc, 0));
    // 1 MiB of 0xFF sums to a multiple of 256.
    std::vector<uint8_t> ones(1 << 20, 0xFF);
    EXPECT_EQ(0xFF, frame_checksum(ones.data(), static_cast<uint32_t>(ones.size())));
    ones.push_back(0x01);
    EXPECT_EQ(0xFE, frame_checksum(ones.data(), static_cast<uint32_t>(ones.size())));
}

TEST(FrameChecksum, VectorAndPortableFormsAgreeOnEveryLengthAndAlignment) {
    // The extra 64 bytes cover the furthest read, 15 + 4096 + 48 = 4159.
    const auto data = peer::pattern(4096 + 64, 3);
    for (uint32_t offset = 0; offset < 16; ++offset)
        for (uint32_t length = 0; length <= 300; ++length)
            ASSERT_EQ(frame_checksum_portable(data.data() + offset, length),
                      frame_checksum(data.data() + offset, length))
                << "offset " << offset << " length " << length;
    for (uint32_t length : {1023u, 1024u, 1025u, 4095u, 4096u, 4096u + 48}) {
        for (uint32_t offset : {0u, 1u, 7u, 15u}) {
            ASSERT_EQ(frame_checksum_portable(data.data() + offset, length),
                      frame_checksum(data.data() + offset, length))
                << "offset " << offset << " length " << length;
        }
    }
    // Three extra bytes let the largest payload start at an odd offset.
    const auto big = peer::pattern(KEZ_IPC_MSG_MAX_PAYLOAD + 3, 11);
    EXPECT_EQ(frame_checksum_portable(big.data() + 3, KEZ_IPC_MSG_MAX_PAYLOAD),
              frame_checksum(big.data() + 3, KEZ_IPC_MSG_MAX_PAYLOAD));
}

}  // namespace
