// Codec internals: the big-endian field moves behind the exported primitives,
// inline so that the builder, readers and framing pay no call for them.
#pragma once

#include <cstdint>
#include <type_traits>

#include "kez.h"

namespace kez::tlv {

// Writes |value| most significant byte first at *cursor and advances it.
template <typename T>
inline void put_be(uint8_t **cursor, T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    uint8_t *p = *cursor;
    for (unsigned i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
    *cursor = p + sizeof(T);
}

// Reads an unsigned big-endian field at *cursor and advances it.
template <typename T>
inline T get_be(uint8_t **cursor) noexcept {
    static_assert(std::is_unsigned_v<T>);
    const uint8_t *p = *cursor;
    T value = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | p[i]);
    *cursor += sizeof(T);
    return value;
}

// Writes the head of an element (tag, then length); KEZ_ERROR_INVALID_PARM
// for a null cursor address, with nothing written.
inline kez_status_t put_tl(uint8_t **cursor, uint32_t tag, uint32_t length) noexcept {
    if (cursor == nullptr) return KEZ_ERROR_INVALID_PARM;
    put_be(cursor, tag);
    put_be(cursor, length);
    return KEZ_SUCCESS;
}

}  // namespace kez::tlv
