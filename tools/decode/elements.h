// TLV elements and frames as the tool reads and prints them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kez.h"
#include "kez/wire/frame.hpp"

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

// The largest frame a receiver accepts: length field, payload, checksum.
inline constexpr size_t kMaxFrame = kez::frame::kMaxFrame;

// A frame: the length field, the payload (the message) and the checksum.
struct Frame {
    uint32_t length_field = 0;
    uint8_t checksum = 0;
    uint8_t payload_checksum = 0;  // the checksum the payload should carry
    bool whole = false;            // the input holds exactly the bytes the length field gives
    Message message;               // offsets count from the input's first byte
    std::optional<Damage> damage;  // damage of the frame itself
};

// Checks one frame that fills |bytes| exactly, as a receiving process would,
// then splits its payload. The payload is split only when the frame is sound.
// |base| is the offset of bytes[0] in the input.
Frame split_frame(std::span<const uint8_t> bytes, size_t base = 0);

// The number of sound frames that fill |bytes| back to back, each with a
// sound message; 0 when they do not.
size_t count_sound_frames(std::span<const uint8_t> bytes);

// The one's complement of the byte sum, modulo 256, of |payload|.
uint8_t frame_checksum(std::span<const uint8_t> payload);

// Bytes from hex text, bare or as the dump tools print it (see Input).
// Throws Failure naming the line and column of the fault.
std::vector<uint8_t> parse_hex(std::span<const uint8_t> text);

// A big-endian 32-bit field.
uint32_t be32(const uint8_t *p);

// Names of tags, from a dictionary the person gives.
using TagNames = std::map<uint32_t, std::string>;

// The element as printed: one line, and for a long byte-string value further
// lines of hex and text. Every line ends in a newline. The tag's name from
// |names|, when it has one, stands beside the tag.
std::string format_element(const Element &element, const TagNames *names = nullptr);
// The same appended to |out|.
void append_element(std::string &out, const Element &element, const TagNames *names = nullptr);

// The element as one JSON object: offset, tag, its name when |names| has one,
// length, the value as a number (lengths 1, 2, 4, 8), as hex, and as text when
// every byte is printable.
std::string element_json(const Element &element, const TagNames *names = nullptr);

// |text| as a JSON string, quotes included.
std::string json_string(std::string_view text);

// The elements as printed, then, when the message is whole, a summary line
// counting |bytes| (named |unit|).
std::string format_message(const Message &message, size_t bytes, std::string_view unit,
                           const TagNames *names = nullptr);

// The summary line of a whole message: "3 elements in 40 bytes\n".
std::string message_summary(size_t elements, size_t bytes, std::string_view unit);

}  // namespace kez::tool
