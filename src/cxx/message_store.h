// The store a frame reader of the C++ layer places a payload in: a block of
// the library's heap of the payload's size and one byte for the checksum,
// which becomes the message handed out, so that the payload is copied once,
// from the socket into it. Dropped, it is wiped and released.
#pragma once

#include <cstdint>
#include <utility>

#include "kez.h"
#include "kez/message.hpp"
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
    // The payload of the whole frame just read, handed over: its checksum
    // byte becomes the NUL that ends it. Empty before a whole frame.
    message hand_out() noexcept {
        if (block == nullptr) return {};
        const uint32_t payload = size - frame::kChecksum;
        block[payload] = 0;
        size = 0;
        return message::adopt(std::exchange(block, nullptr), payload);
    }
};

}  // namespace kez::detail
