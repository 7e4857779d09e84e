// The store a frame reader of the C++ layer places a payload in: a block of
// the library's heap of the payload's size and one byte for the checksum,
// which becomes the message handed out, so that the payload is copied once,
// from the socket into it. Dropped, it is wiped and released.
#pragma once

#include <cstdint>

#include "kez.h"
#include "kez/wire/frame.hpp"

namespace kez::detail {

struct MessageStore {
    uint8_t *block = nullptr;
    uint32_t size = 0;

    uint8_t *take(uint32_t payload, const uint8_t (&)[frame::kLengthField]) noexcept {
        size = payload + frame::kChecksum;
        block = static_cast<uint8_t *>(kez_linux_mem_alloc(size));
        return block;
    }
    void drop() noexcept {
        if (block != nullptr) kez_free_z(&block, &size);
    }
};

}  // namespace kez::detail
