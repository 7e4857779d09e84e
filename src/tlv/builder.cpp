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

constexpr int64_t kStep = 256;
// Capacities, used counts and requests are signed 32-bit counts: a buffer
// stays below 2^31 bytes.
constexpr int64_t kLimit = int64_t{1} << 31;

// The source of a value to be copied into the buffer, so that growth can
// follow it when it lies in the block that growth replaces.
struct Source {
    const uint8_t *data;
    uint32_t length;
};

// Grows the block: a zero-filled block of the next multiple of 256 above
// |used| + |needed|, the used bytes copied over, the old block wiped over its
// used bytes and released, the new capacity in the header, the cursor moved.
// A source within the old block's used bytes is moved along with them; one
// that begins elsewhere in the old block would vanish with it and is refused.
// An empty value has no source to follow.
[[gnu::noinline, gnu::cold]] kez_status_t grow(uint8_t **buffer, uint8_t **cursor, int64_t used,
                                               int64_t capacity, int64_t needed,
                                               Source *source) noexcept {
    uint8_t *old = *buffer;
    const auto at = reinterpret_cast<uintptr_t>(old);
    int64_t offset = -1;  // of the source within the old block, -1: outside it
    if (source != nullptr && source->data != nullptr && source->length != 0) {
        const auto src = reinterpret_cast<uintptr_t>(source->data);
        const int64_t extent = capacity > used ? capacity : used;
        if (src >= at && src - at < static_cast<uint64_t>(extent)) {
            offset = static_cast<int64_t>(src - at);
            if (offset + source->length > used) return KEZ_ERROR_INVALID_PARM;
        }
    }

    const int64_t size = (used + needed + kStep) / kStep * kStep;
    auto *block = static_cast<uint8_t *>(kez::host::zalloc(static_cast<size_t>(size)));
    if (block == nullptr) return KEZ_ERROR_NO_RESOURCES;
    kez::host::memcpy_s(block, static_cast<size_t>(used), old, static_cast<size_t>(used));
    kez_free_z_presl(buffer, static_cast<uint32_t>(used));

    *buffer = block;
    uint8_t *header = block;
    put_be(&header, static_cast<uint32_t>(size));
    *cursor = block + used;
    if (offset >= 0) source->data = block + offset;
    return KEZ_SUCCESS;
}

// The used count of a sound builder: the cursor stands behind the header and
// a request of |needed| keeps used + needed + 256 below 2^31. -1 otherwise.
inline int64_t sound_used(const uint8_t *block, const uint8_t *cursor, int64_t needed) noexcept {
    if (block == nullptr) return -1;
    const int64_t used = reinterpret_cast<intptr_t>(cursor) - reinterpret_cast<intptr_t>(block);
    if (used < 4 || used + needed + kStep >= kLimit) return -1;
    return used;
}

// The capacity header, read as a signed 32-bit count.
inline int64_t capacity_of(const uint8_t *block) noexcept {
    uint8_t *header = const_cast<uint8_t *>(block);
    return static_cast<int32_t>(get_be<uint32_t>(&header));
}

// Makes room for |needed| more bytes at the cursor. Refuses, with nothing
// changed, a null buffer pointer, a cursor that does not stand behind the
// header, and a request that would take the buffer to 2^31 bytes or beyond.
inline kez_status_t ensure_tlv_space(uint8_t **buffer, uint8_t **cursor, int64_t needed,
                                     Source *source = nullptr) noexcept {
    const int64_t used = sound_used(*buffer, *cursor, needed);
    if (used < 0) return KEZ_ERROR_INVALID_PARM;
    const int64_t capacity = capacity_of(*buffer);
    if (capacity - used >= needed) [[likely]]
        return KEZ_SUCCESS;
    return grow(buffer, cursor, used, capacity, needed, source);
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
    kez_status_t status = ensure_tlv_space(buffer, cursor, 8 + sizeof(T));
    if (status != KEZ_SUCCESS) return status;
    write_number(cursor, tag, value);
    return KEZ_SUCCESS;
}

// A number append that fits is written in place with no call; everything
// else is handed to put_number_slow as a tail call, so the common path
// saves no registers.
template <typename T>
inline kez_status_t put_number(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                               T value) noexcept {
    if (buffer == nullptr || cursor == nullptr) return KEZ_ERROR_INVALID_PARM;
    constexpr int64_t needed = 8 + sizeof(T);
    const uint8_t *block = *buffer;
    const int64_t used = sound_used(block, *cursor, needed);
    if (used >= 0 && capacity_of(block) - used >= needed) [[likely]] {
        write_number(cursor, tag, value);
        return KEZ_SUCCESS;
    }
    return put_number_slow(buffer, cursor, tag, value);
}

}  // namespace

extern "C" {

kez_status_t put_tlv_data(uint8_t **buffer, uint8_t **cursor, uint32_t tag, uint32_t length,
                          const void *data) noexcept {
    if (buffer == nullptr || cursor == nullptr) return KEZ_ERROR_INVALID_PARM;
    // 64-bit sum: a length whose element does not fit in 32 bits falls to
    // the 2^31 limit in ensure_tlv_space.
    Source source{static_cast<const uint8_t *>(data), length};
    kez_status_t status = ensure_tlv_space(buffer, cursor, int64_t{length} + 8, &source);
    if (status != KEZ_SUCCESS) return status;
    uint8_t *value = *cursor;
    put_tl(&value, tag, length);
    *cursor = value;
    if (length == 0) return KEZ_SUCCESS;
    if (source.data == nullptr) return KEZ_ERROR_INVALID_PARM;

    // Refuse a source that shares a byte with this element, head included,
    // unless it begins exactly where the value goes.
    const auto v = reinterpret_cast<uintptr_t>(value);
    const auto d = reinterpret_cast<uintptr_t>(source.data);
    if ((d < v && v - d < uint64_t{length} + 8) || (v < d && d - v < length))
        return KEZ_ERROR_INVALID_PARM;

    // Every bound that memcpy_s would check holds here: the value lies in the
    // block with room for it, the source is not null and does not overlap it,
    // and the length is below 2^31. The plain copy spares the element a call.
    // A source that is the value's own bytes is already in place.
    if (source.data != value) kez::tlv::copy_value(value, source.data, length);
    *cursor = value + length;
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
