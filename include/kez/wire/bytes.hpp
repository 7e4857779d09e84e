// The byte moves of the wire format: unsigned fields in big-endian order at
// any alignment, and the copy of a short value. Shared by the library's
// codec and the C++ layer, so that both write exactly the same bytes the
// same way. Header-only and inline: it adds no symbol to any program.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kez/cxx20.hpp"

namespace kez::bytes {

// The unsigned widths of number fields: 1, 2, 4 and 8 bytes; bool is none.
template <typename T>
concept width = std::unsigned_integral<T> && !std::same_as<T, bool> &&
                (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// |value| with its bytes in the order of a big-endian field: reversed on a
// little-endian host, unchanged on a big-endian one.
template <std::unsigned_integral T>
inline T to_be(T value) noexcept {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 1 || std::endian::native == std::endian::big)
        return value;
    else if constexpr (sizeof(T) == 2)
        return __builtin_bswap16(value);
    else if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(value);
    else
        return __builtin_bswap64(value);
}

// Writes |value| most significant byte first at |at|. The field needs no
// alignment: the bytes go through a byte copy, which the compiler turns into
// one store.
template <std::unsigned_integral T>
inline void store_be(uint8_t *at, T value) noexcept {
    const T wire = to_be(value);
    // Callers write only where their room says they may, and the room of a
    // builder without a block is 0; the analyzer cannot tell that the room
    // between two null pointers is none.
    // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
    std::memcpy(at, &wire, sizeof(T));
}

// Reads an unsigned big-endian field at |at|.
template <std::unsigned_integral T>
inline T load_be(const uint8_t *at) noexcept {
    T wire;
    std::memcpy(&wire, at, sizeof(T));
    return to_be(wire);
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

}  // namespace kez::bytes
