// The TLV builder: appends elements to a heap buffer whose first four bytes
// hold its capacity, growing it in 256-byte steps as it fills.
//
// The append path is kept inline and straight: it reads the header, compares,
// and writes with the inline field moves of tlv.h. Only growth calls out.
#include <cstdint>
#include <cstring>

#include "host/host.h"
#include "host/safe.h"
#include "kez.h"
#include "tlv/tlv.h"

namespace {

using kez::tlv::get_be;
using kez::tlv::put_be;
using kez::tlv::put_tl;

constexpr int64_t kGrowthStep = 256;
// Capacities, used counts and requests are signed 32-bit counts: a buffer
// stays below 2^31 bytes.
constexpr int64_t kSizeLimit = int64_t{1} << 31;

// Grows the block: a zero-filled block of the next multiple of 256 above
// |used| + |needed|, the used bytes copied over, the new capacity in the
// header, the cursor moved. A request that would take the buffer to 2^31
// bytes or beyond is refused with nothing changed. The old block is wiped
// over its used bytes and released, unless |keep_old| takes it: then the
// caller releases it, once it has copied a value that may lie in it.
[[gnu::noinline, gnu::cold]] kez_status_t grow(uint8_t **buffer, uint8_t **cursor, int64_t used,
                                               int64_t needed,
                                               uint8_t **keep_old = nullptr) noexcept {
    if (used + needed + kGrowthStep >= kSizeLimit) return KEZ_ERROR_INVALID_PARM;
    const int64_t size = (used + needed + kGrowthStep) / kGrowthStep * kGrowthStep;
    auto *block = static_cast<uint8_t *>(kez::host::zalloc(static_cast<size_t>(size)));
    if (block == nullptr) return KEZ_ERROR_NO_RESOURCES;
    kez::host::memcpy_s(block, static_cast<size_t>(used), *buffer, static_cast<size_t>(used));
    if (keep_old != nullptr)
        *keep_old = *buffer;
    else
        kez_free_z_presl(buffer, static_cast<uint32_t>(used));

    *buffer = block;
    uint8_t *header = block;
    put_be(&header, static_cast<uint32_t>(size));
    *cursor = block + used;
    return KEZ_SUCCESS;
}

// The used count of a builder whose cursor stands behind the header; -1
// for a null block or a cursor that does not.
inline int64_t used_of(const uint8_t *block, const uint8_t *cursor) noexcept {
    if (block == nullptr) return -1;
    const int64_t used = reinterpret_cast<intptr_t>(cursor) - reinterpret_cast<intptr_t>(block);
    return used < 4 ? -1 : used;
}

// The capacity header, read as a signed 32-bit count.
inline int64_t capacity_of(const uint8_t *block) noexcept {
    uint8_t *header = const_cast<uint8_t *>(block);
    return static_cast<int32_t>(get_be<uint32_t>(&header));
}

// True when |needed| more bytes fit at the cursor of a block of |used| bytes.
inline bool fits(const uint8_t *block, int64_t used, int64_t needed) noexcept {
    return capacity_of(block) - used >= needed;
}

template <typename T>
inline void write_number(uint8_t **cursor, uint32_t tag, T value) noexcept {
    // A local cursor: the stores through it cannot alias the caller's.
    uint8_t *at = *cursor;
    put_tl(&at, tag, sizeof(T));
    put_be(&at, value);
    *cursor = at;
}

// A number append that does not fit in place: grown first, or refused.
template <typename T>
[[gnu::noinline, gnu::cold]] kez_status_t put_number_slow(uint8_t **buffer, uint8_t **cursor,
                                                          uint32_t tag, T value) noexcept {
    const int64_t used = used_of(*buffer, *cursor);
    if (used < 0) return KEZ_ERROR_INVALID_PARM;
    constexpr int64_t needed = 8 + sizeof(T);
    if (!fits(*buffer, used, needed)) {
        kez_status_t status = grow(buffer, cursor, used, needed);
        if (status != KEZ_SUCCESS) return status;
    }
    write_number(cursor, tag, value);
    return KEZ_SUCCESS;
}

// A number append that fits is written in place with no call; everything
// else is handed to put_number_slow.
template <typename T>
inline kez_status_t put_number(uint8_t **buffer, uint8_t **cursor, uint32_t tag, T value) noexcept {
    if (buffer == nullptr || cursor == nullptr) return KEZ_ERROR_INVALID_PARM;
    constexpr int64_t needed = 8 + sizeof(T);
    const uint8_t *block = *buffer;
    const int64_t used = used_of(block, *cursor);
    if (used >= 0 && fits(block, used, needed)) [[likely]] {
        write_number(cursor, tag, value);
        return KEZ_SUCCESS;
    }
    return put_number_slow(buffer, cursor, tag, value);
}

}  // namespace

extern "C" {

kez_status_t put_tlv_data(uint8_t **buffer, uint8_t **cursor, uint32_t tag, uint32_t length,
                          const void *data) noexcept {
    // Every check comes before anything is written: a refused append leaves
    // the buffer, the cursor and the contents as they were.
    if (buffer == nullptr || cursor == nullptr) return KEZ_ERROR_INVALID_PARM;
    const int64_t used = used_of(*buffer, *cursor);
    if (used < 0) return KEZ_ERROR_INVALID_PARM;
    const auto *source = static_cast<const uint8_t *>(data);
    if (length != 0 && source == nullptr) return KEZ_ERROR_INVALID_PARM;
    const int64_t needed = int64_t{length} + 8;

    if (fits(*buffer, used, needed)) [[likely]] {
        uint8_t *value = *cursor + 8;
        // Refuse a source that shares a byte with this element, head
        // included, unless it begins exactly where the value goes (it is
        // then already in place).
        const auto v = reinterpret_cast<uintptr_t>(value);
        const auto d = reinterpret_cast<uintptr_t>(source);
        if (length != 0 && ((d < v && v - d < uint64_t{length} + 8) || (v < d && d - v < length)))
            return KEZ_ERROR_INVALID_PARM;
        put_tl(cursor, tag, length);
        // Every bound that memcpy_s would check holds here: the value lies in
        // the block with room for it, the source is not null and does not
        // overlap it, and the length is below 2^31. The plain copy spares the
        // element a call.
        if (length != 0 && source != value) kez::tlv::copy_value(value, source, length);
        *cursor = value + length;
        return KEZ_SUCCESS;
    }

    // Growth: the value is copied into the new block before the old one is
    // wiped and released, so a source anywhere in the old block is read
    // while it is still there.
    uint8_t *old = nullptr;
    const kez_status_t status = grow(buffer, cursor, used, needed, &old);
    if (status != KEZ_SUCCESS) return status;
    put_tl(cursor, tag, length);
    if (length != 0) kez::tlv::copy_value(*cursor, source, length);
    *cursor += length;
    kez_free_z_presl(&old, static_cast<uint32_t>(used));
    return KEZ_SUCCESS;
}

kez_status_t put_tlv_uint8(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                           uint8_t value) noexcept {
    return put_number(buffer, cursor, tag, value);
}

kez_status_t put_tlv_uint16(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                            uint16_t value) noexcept {
    return put_number(buffer, cursor, tag, value);
}

kez_status_t put_tlv_uint32(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                            uint32_t value) noexcept {
    return put_number(buffer, cursor, tag, value);
}

kez_status_t put_tlv_uint64(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                            uint64_t value) noexcept {
    return put_number(buffer, cursor, tag, value);
}

}  // extern "C"
