// Codec internals: the big-endian field moves behind the exported primitives,
// inline so that the builder, readers and framing pay no call for them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kez.h"

namespace kez::tlv {

// |value| with its bytes in the order of a big-endian field: reversed on a
// little-endian host, unchanged on a big-endian one.
template <typename T>
inline T to_be(T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (sizeof(T) == 1 || std::endian::native == std::endian::big) {
        return value;
    } else if constexpr (sizeof(T) == 2) {
        return __builtin_bswap16(value);
    } else if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(value);
    } else {
        static_assert(sizeof(T) == 8);
        return __builtin_bswap64(value);
    }
}

// Writes |value| most significant byte first at *cursor and advances it. The
// field needs no alignment: the bytes go through a byte copy, which the
// compiler turns into one store.
template <typename T>
inline void put_be(uint8_t **cursor, T value) noexcept {
    const T wire = to_be(value);
    std::memcpy(*cursor, &wire, sizeof(T));
    *cursor += sizeof(T);
}

// Reads an unsigned big-endian field at *cursor and advances it.
template <typename T>
inline T get_be(uint8_t **cursor) noexcept {
    T wire;
    std::memcpy(&wire, *cursor, sizeof(T));
    *cursor += sizeof(T);
    return to_be(wire);
}

// Writes the head of an element (tag, then length) at *cursor and advances it.
inline void put_tl(uint8_t **cursor, uint32_t tag, uint32_t length) noexcept {
    put_be(cursor, tag);
    put_be(cursor, length);
}

// Copies |n| bytes between blocks that do not overlap. A value of up to 64
// bytes, the common element, is moved inline with at most four fixed-size
// moves, the last of which may overlap the one before it; longer ones go to
// memcpy. Spares a short value the call into the C library.
inline void copy_value(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
    if (n > 64) {
        std::memcpy(dst, src, n);
    } else if (n >= 16) {
        std::memcpy(dst, src, 16);
        if (n > 32) {
            std::memcpy(dst + 16, src + 16, 16);
            if (n > 48) std::memcpy(dst + 32, src + 32, 16);
        }
        std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

}  // namespace kez::tlv
