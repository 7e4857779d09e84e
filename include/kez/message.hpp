// kez::message: an owned heap block of message bytes (a received message,
// or a copy made by the readers), wiped when it goes.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "kez.h"
#include "kez/status.hpp"

namespace kez {

// Owns a heap block of message bytes: a received message, or a copy made by
// the readers. The bytes are wiped when it goes (kez_free_z).
class message {
public:
    message() noexcept = default;
    // Takes over |data|, a block of the library's heap of |size| bytes.
    static message adopt(uint8_t *data, uint32_t size) noexcept {
        message m;
        m.data_ = data;
        m.size_ = data == nullptr ? 0 : size;
        return m;
    }
    // A copy of |bytes| in a block of its own, taken by the library's reader
    // (kez_parse_tlv_data); an empty span gives an empty message.
    static result<message> copy_of(std::span<const uint8_t> bytes) noexcept {
        if (bytes.size() > std::numeric_limits<uint32_t>::max())
            return detail::failed<message>(KEZ_ERROR_INVALID_PARM);
        message m;
        uint32_t size = 0;
        const kez_status_t st =
            kez_parse_tlv_data(static_cast<uint32_t>(bytes.size()), bytes.data(), &m.data_, &size);
        m.size_ = size;
        return {std::move(m), to_error(st)};
    }

    ~message() { reset(); }
    message(message &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    message &operator=(message &&other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    message(const message &) = delete;
    message &operator=(const message &) = delete;

    const uint8_t *data() const noexcept { return data_; }
    uint32_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const uint8_t> bytes() const noexcept { return {data_, size_}; }
    operator std::span<const uint8_t>() const noexcept { return bytes(); }

    // Wipes and releases the bytes now.
    void reset() noexcept {
        if (data_ != nullptr) kez_free_z(&data_, &size_);
        size_ = 0;
    }
    // Hands the block to the caller, who releases it with kez_free_z.
    uint8_t *release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    uint8_t *data_ = nullptr;
    uint32_t size_ = 0;
};

}  // namespace kez
