// TLV elements and frames as the tool reads and prints them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kez::tool {

// One element of a message: its head's offset in the input, tag, length and
// value bytes.
struct Element {
    size_t offset = 0;
    uint32_t tag = 0;
    uint32_t length = 0;
    std::span<const uint8_t> value;
};

// Where the input is damaged and how.
struct Damage {
    size_t offset = 0;
    std::string what;
};

// A message split into its elements; on damage, the elements before it.
struct Message {
    std::vector<Element> elements;
    std::optional<Damage> damage;
};

// Splits |bytes| into whole elements. |base| is the offset of bytes[0] in the
// input, so offsets name places in what the person gave.
Message split_elements(std::span<const uint8_t> bytes, size_t base);

// A frame: the length field, the payload (the message) and the checksum.
struct Frame {
    uint32_t length_field = 0;
    uint8_t checksum = 0;
    Message message;  // offsets count from the frame's first byte
    std::optional<Damage> damage;  // damage of the frame itself
};

// Checks one frame that fills |bytes| exactly, as a receiving process would,
// then splits its payload. The payload is split only when the frame is sound.
Frame split_frame(std::span<const uint8_t> bytes);

// The one's complement of the byte sum, modulo 256, of |payload|.
uint8_t frame_checksum(std::span<const uint8_t> payload);

// Bytes from hex text: pairs of hex digits, white space between the pairs.
// Throws Failure naming the character offset of the fault.
std::vector<uint8_t> parse_hex(std::span<const uint8_t> text);

// The element as printed: one line, and for a long byte-string value further
// lines of hex and text. Every line ends in a newline.
std::string format_element(const Element &element);

// The elements as printed, then, when the message is whole, a summary line
// counting |bytes| (named |unit|).
std::string format_message(const Message &message, size_t bytes, std::string_view unit);

}  // namespace kez::tool
