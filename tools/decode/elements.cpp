// Reading and printing TLV elements and frames.
#include "elements.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kez.h"
#include "kez/wire/frame.hpp"
#include "tool.h"

namespace kez::tool {
namespace {

// Splits bytes into elements and frames and formats them as text or JSON. split_frame checks the
// extent first, then the checksum, and only then hands the payload to split_elements; each stops
// at the first damage and records its offset and a description instead of throwing. Offsets
// include the base that the caller passes, so they refer to the caller's whole input. Element
// values are views into the bytes that were split, which must therefore outlive the Message or
// Frame. The formatting below writes through small put_ helpers that do not check for room, so
// each caller sizes its buffer.
std::string hex32(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

// A number value of 1, 2, 4 or 8 bytes, most significant byte first.
uint64_t number_value(const Element &e) {
    // The field primitives take the address of a non-const pointer, hence the cast and a local
    // cursor; the view in the element stays where it is.
    auto *cursor = const_cast<uint8_t *>(e.value.data());
    switch (e.length) {
    case 1: return getbyte(&cursor);
    case 2: return get2bytes(&cursor);
    case 4: return get4bytes(&cursor);
    // Takes 8 bytes for whatever length is left, so callers must have made sure that the length is
    // 1, 2, 4 or 8.
    default: return get8bytes(&cursor);
    }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Each byte's two hex digits and its character in the text column, made
// once: the listing of a long value is a table lookup per byte.
struct ByteTable {
    char hex[256][2];
    char text[256];
    constexpr ByteTable() : hex(), text() {
        for (int b = 0; b < 256; ++b) {
            // Byte 0x4b gives '4' from its high half and 'b' from its low half. There is no
            // terminating zero, so the pairs are copied by size.
            hex[b][0] = kHexDigits[b >> 4];
            hex[b][1] = kHexDigits[b & 15];
            text[b] = b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
        }
    }
};
constexpr ByteTable kBytes;

// Hex digits of the bytes, |gap| between them (0: none), at |p|; the end.
char *put_hex(char *p, std::span<const uint8_t> bytes, bool gap) {
    // Writes 2 characters per byte, or 3 per byte less one with gaps: 16 bytes take 47. The caller
    // must have that much room at p.
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (gap && i != 0) *p++ = ' ';
        std::memcpy(p, kBytes.hex[bytes[i]], 2);
        p += 2;
    }
    return p;
}

char *put_text(char *p, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) *p++ = kBytes.text[b];
    return p;
}

// |v| in hex with at least |width| digits.
char *put_hex_number(char *p, uint64_t v, int width) {
    char digits[16];
    int n = 0;
    // Digits come out lowest first and are then copied in reverse: 0x1a0 with width 6 becomes
    // "0001a0". The loop runs at least once, so zero gives a digit, and 16 places hold any 64-bit
    // number; the width must not exceed 16.
    do {
        digits[n++] = kHexDigits[v & 15];
        v >>= 4;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    while (n != 0) *p++ = digits[--n];
    return p;
}

// A long value's rows: "    000010  xx xx ... xx  |text|", 16 bytes a row.
void append_rows(std::string &out, std::span<const uint8_t> value) {
    char line[96];
    for (size_t i = 0; i < value.size(); i += 16) {
        auto row = value.subspan(i, std::min<size_t>(16, value.size() - i));
        char *p = line;
        std::memcpy(p, "    ", 4);
        p = put_hex_number(p + 4, i, 6);
        std::memcpy(p, "  ", 2);
        char *hex = p + 2;
        // 47 columns are what 16 bytes take with gaps. Blanking them first keeps the text column
        // in line on a short last row: of 20 bytes, the second row holds 4, which fill 11 columns.
        std::memset(hex, ' ', 47);
        put_hex(hex, row, true);
        p = hex + 47;
        std::memcpy(p, "  |", 3);
        p = put_text(p + 3, row);
        std::memcpy(p, "|\n", 2);
        out.append(line, static_cast<size_t>(p + 2 - line));
    }
}

// A short value: "bytes xx xx  |text|".
void append_short_bytes(std::string &out, std::span<const uint8_t> value) {
    // The caller passes at most 16 bytes, which take 6 + 47 + 3 + 16 + 2 = 74 characters.
    char line[96];
    char *p = line;
    std::memcpy(p, "bytes ", 6);
    p = put_hex(p + 6, value, true);
    std::memcpy(p, "  |", 3);
    p = put_text(p + 3, value);
    std::memcpy(p, "|\n", 2);
    out.append(line, static_cast<size_t>(p + 2 - line));
}

bool printable(std::span<const uint8_t> bytes) {
    // True for no bytes at all, so a caller that may have an empty value has to test for that
    // itself.
    for (uint8_t c : bytes)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

std::string tag_name(uint32_t tag, const TagNames *names) {
    // An empty result means no name; the callers then leave the name out.
    if (names == nullptr) return {};
    auto it = names->find(tag);
    return it == names->end() ? std::string() : it->second;
}

}  // namespace

// A big-endian field read through the library's own field primitives.
uint32_t be32(const uint8_t *p) {
    // Reads 4 bytes without knowing where the data ends, so the caller must have checked that they
    // are there.
    auto *cursor = const_cast<uint8_t *>(p);
    return get4bytes(&cursor);
}

Message split_elements(std::span<const uint8_t> bytes, size_t base) {
    Message m;
    size_t at = 0;
    // Each turn uses up one head and its value: a tag, length 4 and four value bytes move on by
    // 12. Empty input gives no elements and no damage, and elements found before damage stay in
    // the result.
    while (at < bytes.size()) {
        size_t left = bytes.size() - at;
        if (left < 8) {
            m.damage = Damage{base + at,
                              "truncated element head: an element starts with 8 bytes "
                              "of tag and length, but only " +
                                  plural(left, "byte is", "bytes are") + " left"};
            return m;
        }
        Element e;
        e.offset = base + at;
        e.tag = be32(bytes.data() + at);
        e.length = be32(bytes.data() + at + 4);
        left -= 8;
        // Compared with what is left after the head, so a length near 4 GiB is caught here before
        // the view of the value is made.
        if (e.length > left) {
            m.damage = Damage{base + at + 8,
                              "truncated value: the element at offset " +
                                  std::to_string(base + at) + " (tag " + hex32(e.tag) +
                                  ") has length " + std::to_string(e.length) + ", but only " +
                                  plural(left, "byte follows", "bytes follow") + " its head"};
            return m;
        }
        e.value = bytes.subspan(at + 8, e.length);
        m.elements.push_back(e);
        at += 8 + size_t{e.length};
    }
    return m;
}

uint8_t frame_checksum(std::span<const uint8_t> payload) {
    return kez::frame::checksum(payload.data(), payload.size());
}

namespace {

// The damage of a frame's extent: its length field, and the input's length
// against the frame's that the field gives; none when they agree.
std::optional<Damage> extent_damage(std::span<const uint8_t> bytes, uint32_t p, size_t base) {
    // The range is checked first, so the sizes worked out below rest on a length that a receiver
    // would accept.
    if (!kez::frame::accepted(p))
        return Damage{base, "wrong length field: " + std::to_string(p) +
                                " payload bytes, where a receiver accepts " +
                                std::to_string(kez::frame::kMinPayload) + " to " +
                                std::to_string(kez::frame::kMaxPayload)};
    const size_t whole = size_t{p} + kez::frame::kOverhead;
    if (bytes.size() < whole)
        return Damage{base + bytes.size(),
                      "wrong length field or truncated frame: the length field says " +
                          std::to_string(p) + " payload bytes, so the frame has " +
                          std::to_string(whole) +
                          " bytes with length field and checksum, but the input ends after " +
                          plural(bytes.size(), "byte", "bytes") + " of it"};
    // decode_stream reads just one frame's bytes at a time, so this case is for input given as a
    // single frame.
    if (bytes.size() > whole)
        return Damage{base + whole,
                      "wrong length field or trailing bytes: the length field says " +
                          std::to_string(p) + " payload bytes, so the frame ends at offset " +
                          std::to_string(base + whole) + ", but " +
                          plural(bytes.size() - whole, "byte follows", "bytes follow")};
    return std::nullopt;
}

}  // namespace

Frame split_frame(std::span<const uint8_t> bytes, size_t base) {
    Frame f;
    if (bytes.size() < kez::frame::kLengthField) {
        f.damage = Damage{base,
                          "truncated frame: a frame starts with a 4-byte length field, but "
                          "the input holds " +
                              plural(bytes.size(), "byte", "bytes") + " of it"};
        return f;
    }
    f.length_field = be32(bytes.data());
    const uint32_t p = f.length_field;
    f.damage = extent_damage(bytes, p, base);
    if (f.damage) return f;
    // Means that the extent is right, not that the checksum is. decode_stream relies on this to go
    // on after a frame with a wrong checksum.
    f.whole = true;
    auto payload = bytes.subspan(kez::frame::kLengthField, p);
    // The checksum is the byte right after the payload; extent_damage has made sure that it
    // exists.
    f.checksum = bytes[kez::frame::kLengthField + size_t{p}];
    f.payload_checksum = frame_checksum(payload);
    if (f.checksum != f.payload_checksum) {
        char what[128];
        std::snprintf(
            what, sizeof what,
            "wrong checksum: the frame carries 0x%02x, but the checksum of its payload is 0x%02x",
            f.checksum, f.payload_checksum);
        f.damage = Damage{base + kez::frame::kLengthField + size_t{p}, what};
        // The message stays empty here: elements from a payload that fails its checksum are not
        // shown.
        return f;
    }
    f.message = split_elements(payload, base + kez::frame::kLengthField);
    return f;
}

size_t count_sound_frames(std::span<const uint8_t> bytes) {
    size_t frames = 0;
    while (!bytes.empty()) {
        if (bytes.size() < kez::frame::kLengthField) return 0;
        // Cut to what is left, because a length field may claim more than the input holds;
        // split_frame then finds the frame truncated and the count is 0.
        size_t size = std::min(bytes.size(), size_t{be32(bytes.data())} + kez::frame::kOverhead);
        Frame f = split_frame(bytes.first(size));
        if (f.damage || f.message.damage) return 0;
        bytes = bytes.subspan(size);
        ++frames;
    }
    return frames;
}

namespace {

// A value of a number's width: the number in decimal and hex, and its text
// when every byte is printable.
void append_number(std::string &out, const Element &e) {
    uint64_t v = number_value(e);
    char num[64];
    // Two hex digits per byte show the width of the field: 7 in two bytes gives "number 7
    // (0x0007)".
    std::snprintf(num, sizeof num, "number %llu (0x%0*llx)", static_cast<unsigned long long>(v),
                  static_cast<int>(e.length * 2), static_cast<unsigned long long>(v));
    out += num;
    // A value of a number's width may as well be text: a printable one
    // is shown both ways, as the JSON output gives both.
    if (printable(e.value)) {
        // The bytes 61 62 63 64 give "number 1633837924 (0x61626364)" followed by "abcd" in
        // quotes. Quotes and backslashes in the text get a backslash, so its end stays clear.
        out += " \"";
        for (uint8_t c : e.value) {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
        out += '"';
    }
    out += '\n';
}

}  // namespace

std::string format_element(const Element &e, const TagNames *names) {
    std::string out;
    append_element(out, e, names);
    return out;
}

void append_element(std::string &out, const Element &e, const TagNames *names) {
    char head[96];
    std::snprintf(head, sizeof head, "offset %-6zu tag 0x%08x  ", e.offset, e.tag);
    out += head;
    if (std::string name = tag_name(e.tag, names); !name.empty()) out += "(" + name + ")  ";
    std::snprintf(head, sizeof head, "length %-5u ", e.length);
    out += head;
    switch (e.length) {
    case 0: out += "(no value)\n"; break;
    case 1:
    case 2:
    case 4:
    case 8: append_number(out, e); break;
    default:
        // The short form goes on the same line; 16 bytes is both the limit of its buffer and the
        // size of one row in the long form.
        if (e.length <= 16) {
            append_short_bytes(out, e.value);
        } else {
            out += "bytes\n";
            append_rows(out, e.value);
        }
    }
}

std::string message_summary(size_t elements, size_t bytes, std::string_view unit) {
    return plural(elements, "element", "elements") + " in " + std::to_string(bytes) + " " +
           std::string(unit) + "\n";
}

std::string format_message(const Message &m, size_t bytes, std::string_view unit,
                           const TagNames *names) {
    std::string out;
    for (const Element &e : m.elements) out += format_element(e, names);
    // With damage the elements do not cover the given number of bytes, so no total is stated.
    if (!m.damage) out += message_summary(m.elements.size(), bytes, unit);
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + '"';
}

std::string element_json(const Element &e, const TagNames *names) {
    std::string out =
        "{\"offset\":" + std::to_string(e.offset) + ",\"tag\":" + std::to_string(e.tag);
    if (std::string name = tag_name(e.tag, names); !name.empty())
        out += ",\"name\":" + json_string(name);
    out += ",\"length\":" + std::to_string(e.length);
    // The same widths as in append_element. An 8-byte number is written in full, though a reader
    // that keeps numbers as doubles loses digits above 2^53; the hex field stays exact.
    if (e.length == 1 || e.length == 2 || e.length == 4 || e.length == 8)
        out += ",\"number\":" + std::to_string(number_value(e));
    out += ",\"hex\":\"";
    size_t at = out.size();
    // Makes room for exactly two digits per byte, which put_hex then fills in place without gaps.
    out.resize(at + e.value.size() * 2);
    put_hex(out.data() + at, e.value, false);
    out += '"';
    if (!e.value.empty() && printable(e.value))
        out += ",\"text\":" + json_string(std::string_view(
                                  reinterpret_cast<const char *>(e.value.data()), e.value.size()));
    return out + "}";
}

}  // namespace kez::tool
