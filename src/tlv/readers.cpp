// The TLV readers: element heads, whole number elements, and copies of
// byte-string values. They are not told where the message ends; the caller
// checks that each head and value lies within it before reading.
#include <cstdint>

#include "host/host.h"
#include "kez.h"
#include "log/log.h"
#include "tlv/tlv.h"

namespace {

using kez::tlv::get_be;

// Reads one number element of sizeof(T) bytes. A null address, or a cursor
// that holds no pointer, reads nothing. A length other than the width leaves
// the tag set and the cursor at the value, which is not consumed.
template <typename T>
inline kez_status_t get_number(uint8_t **cursor, uint32_t *tag, T *value) noexcept {
    if (cursor == nullptr || *cursor == nullptr || tag == nullptr || value == nullptr)
        return KEZ_ERROR_INVALID_PARM;
    uint8_t *at = *cursor;
    *tag = get_be<uint32_t>(&at);
    const uint32_t length = get_be<uint32_t>(&at);
    *cursor = at;
    if (length != sizeof(T)) return KEZ_ERROR_INVALID_PARM;
    *value = get_be<T>(&at);
    *cursor = at;
    return KEZ_SUCCESS;
}

}  // namespace

extern "C" {

kez_status_t get_tl(uint8_t **cursor, uint32_t *tag, uint32_t *length) noexcept {
    if (cursor == nullptr || *cursor == nullptr || tag == nullptr || length == nullptr)
        return KEZ_ERROR_INVALID_PARM;
    uint8_t *at = *cursor;
    *tag = get_be<uint32_t>(&at);
    *length = get_be<uint32_t>(&at);
    *cursor = at;
    return KEZ_SUCCESS;
}

kez_status_t get_tlv_uint8(uint8_t **cursor, uint32_t *tag, uint8_t *value) noexcept {
    return get_number(cursor, tag, value);
}

kez_status_t get_tlv_uint16(uint8_t **cursor, uint32_t *tag, uint16_t *value) noexcept {
    return get_number(cursor, tag, value);
}

kez_status_t get_tlv_uint32(uint8_t **cursor, uint32_t *tag, uint32_t *value) noexcept {
    return get_number(cursor, tag, value);
}

kez_status_t get_tlv_uint64(uint8_t **cursor, uint32_t *tag, uint64_t *value) noexcept {
    return get_number(cursor, tag, value);
}

kez_status_t kez_parse_tlv_data(uint32_t length, const uint8_t *source, uint8_t **dest,
                                uint32_t *out_length) noexcept {
    if (out_length == nullptr) return KEZ_ERROR_INVALID_PARM;
    const bool held = dest != nullptr && *dest != nullptr;
    if (length == 0) {
        // An empty value takes no block and is never a duplicate. A copy the
        // destination already holds keeps its length: a length of 0 beside
        // it would have its release free it unwiped.
        kez_platform_debug(kez::log::record_flags(KEZ_DBG_BIT_INFO), "Zero len tlv\n");
        if (!held) *out_length = 0;
        return KEZ_SUCCESS;
    }
    // A destination that already holds a copy is a duplicate: its pointer
    // and its length stay as they are, so that its release still wipes it.
    if (held) {
        kez_platform_debug(kez::log::record_flags(KEZ_DBG_BIT_ERR), "Duplicate TLV Data. Len:%d\n",
                           static_cast<int>(length));
        return KEZ_ERROR_TLV_DATA;
    }
    if (dest == nullptr || source == nullptr) return KEZ_ERROR_INVALID_PARM;
    auto *copy = static_cast<uint8_t *>(kez::host::zalloc(length));
    *dest = copy;
    if (copy == nullptr) return KEZ_ERROR_NO_RESOURCES;
    // The bounds that memcpy_s would check hold: the block is new, of
    // exactly |length| bytes, and the source is not null.
    kez::tlv::copy_value(copy, source, length);
    *out_length = length;
    return KEZ_SUCCESS;
}

}  // extern "C"
