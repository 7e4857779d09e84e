// Codec internals: the big-endian field moves behind the exported primitives,
// inline so that the builder, readers and framing pay no call for them. The
// byte moves themselves are kez/wire/bytes.hpp's, which the C++ layer shares.
#pragma once

#include <cstdint>

#include "kez.h"
#include "kez/wire/bytes.hpp"

namespace kez::tlv {

using kez::bytes::copy_value;

// Writes |value| most significant byte first at *cursor and advances it.
template <typename T>
inline void put_be(uint8_t **cursor, T value) noexcept {
    kez::bytes::store_be(*cursor, value);
    *cursor += sizeof(T);
}

// Reads an unsigned big-endian field at *cursor and advances it.
template <typename T>
inline T get_be(uint8_t **cursor) noexcept {
    const T value = kez::bytes::load_be<T>(*cursor);
    *cursor += sizeof(T);
    return value;
}

// Writes the head of an element (tag, then length) at *cursor and advances it.
inline void put_tl(uint8_t **cursor, uint32_t tag, uint32_t length) noexcept {
    put_be(cursor, tag);
    put_be(cursor, length);
}

}  // namespace kez::tlv
