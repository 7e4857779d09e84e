// The bitmask: one zero-filled heap block. Byte 0 holds the highest valid bit
// number H (0 to 255); bit n lives in byte 1 + n / 8 at the bit of value
// 1 << (n % 8). Valid bit numbers are 0 to H; no operation reaches the bits
// of the last byte above H. Bits are only ever set, never cleared.
#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "kez.h"

namespace {

constexpr uint32_t kHighestAllowed = 255;

constexpr size_t block_size(uint32_t highest) noexcept { return highest / 8 + 2; }

}  // namespace

extern "C" {

kez_status_t kez_init_bitmask(uint8_t **bitmask, uint32_t highest) noexcept {
    if (bitmask == nullptr) return KEZ_ERROR_INVALID_PARM;
    *bitmask = nullptr;
    if (highest > kHighestAllowed) return KEZ_ERROR_INVALID_PARM;
    auto *block = static_cast<uint8_t *>(kez::host::zalloc(block_size(highest)));
    if (block == nullptr) return KEZ_ERROR_NO_RESOURCES;
    block[0] = static_cast<uint8_t>(highest);
    *bitmask = block;
    return KEZ_SUCCESS;
}

kez_status_t kez_set_bitmask(uint8_t *bitmask, uint32_t bit) noexcept {
    if (bitmask == nullptr || bit > bitmask[0]) return KEZ_ERROR_INVALID_PARM;
    bitmask[1 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return KEZ_SUCCESS;
}

int kez_check_bitmask(const uint8_t *bitmask, uint32_t bit) noexcept {
    if (bitmask == nullptr || bit > bitmask[0]) return 0;
    return (bitmask[1 + bit / 8] >> (bit % 8)) & 1;
}

void kez_free_bitmask(uint8_t *bitmask) noexcept { kez::host::release(bitmask); }

}  // extern "C"
