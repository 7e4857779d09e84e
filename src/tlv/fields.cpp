// Big-endian field primitives: each moves one field through a byte cursor,
// as one unaligned copy of its bytes in big-endian order, with no checks or
// locks. get_numeric_bytes alone checks its length, and logs one that is no
// field width.
#include <cstdint>

#include "kez.h"
#include "log/log.h"
#include "tlv/tlv.h"

extern "C" {

void putbyte(uint8_t **cursor, uint8_t value) noexcept { kez::tlv::put_be(cursor, value); }
uint8_t getbyte(uint8_t **cursor) noexcept { return kez::tlv::get_be<uint8_t>(cursor); }
void put2bytes(uint8_t **cursor, uint16_t value) noexcept { kez::tlv::put_be(cursor, value); }
uint16_t get2bytes(uint8_t **cursor) noexcept { return kez::tlv::get_be<uint16_t>(cursor); }
void put4bytes(uint8_t **cursor, uint32_t value) noexcept { kez::tlv::put_be(cursor, value); }
uint32_t get4bytes(uint8_t **cursor) noexcept { return kez::tlv::get_be<uint32_t>(cursor); }
void put8bytes(uint8_t **cursor, uint64_t value) noexcept { kez::tlv::put_be(cursor, value); }
uint64_t get8bytes(uint8_t **cursor) noexcept { return kez::tlv::get_be<uint64_t>(cursor); }

uint64_t get_numeric_bytes(uint8_t **cursor, uint32_t length) noexcept {
    switch (length) {
    case 8: return kez::tlv::get_be<uint64_t>(cursor);
    case 4: return kez::tlv::get_be<uint32_t>(cursor);
    case 2: return kez::tlv::get_be<uint16_t>(cursor);
    case 1: return kez::tlv::get_be<uint8_t>(cursor);
    default:
        kez_platform_debug(kez::log::record_flags(KEZ_DBG_BIT_ERR), "Invalid TLV length %d\n",
                           static_cast<int>(length));
        return UINT64_MAX;
    }
}

uint32_t be_to_le_uint32(uint32_t value) noexcept { return __builtin_bswap32(value); }

}  // extern "C"
