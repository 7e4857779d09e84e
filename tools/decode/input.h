// The bytes `kez decode` reads: the input as it is, or decoded from hex text
// as people have it at hand (bare hex, xxd, xxd -p, hexdump -C, od -An -tx1).
// Both are read as they are needed, so a long capture never lies in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool.h"

namespace kez::tool {

// Hex text that cannot be read. |binary| is true when the fault is a byte
// that no text holds, so the input is more likely binary than hex.
struct HexError : Failure {
    HexError(const std::string &what, bool binary) : Failure(what), binary(binary) {}
    bool binary;
};

class Input {
public:
    // Reads |fd| (named |name| in messages), decoding hex text when |hex|.
    Input(int fd, std::string name, bool hex);
    // Decodes the hex text |text|, which must outlive the Input.
    explicit Input(std::span<const uint8_t> text);

    // Reads up to |n| bytes into |out|; fewer only at the end of the input.
    // Throws Failure when the read fails, HexError on bad hex text.
    size_t read(uint8_t *out, size_t n);

    // Reads up to |limit| bytes; the vector holds limit + 1 when more follow.
    std::vector<uint8_t> read_up_to(size_t limit);

    // The first bytes of the input as it was given, before any decoding.
    std::span<const uint8_t> start() const { return start_; }

private:
    // How the hex text is laid out, decided from its first line.
    enum class Layout { unknown, bare, xxd, hexdump };

    bool read_text();  // the next chunk of |fd| into text_; false at its end
    void decode_text(std::span<const uint8_t> text);
    void end_of_text();
    void bare_char(uint8_t c);
    void end_of_line();
    void dump_line(const std::string &line);
    // The bytes of a dump line's hex column, from |from| to |to|.
    std::vector<uint8_t> dump_bytes(std::string_view line, size_t from, size_t to) const;
    void dump_offset(uint64_t offset);
    void emit(std::vector<uint8_t> bytes, uint64_t times = 1);
    [[noreturn]] void fail(size_t column, const std::string &what, bool binary = false) const;

    int fd_;
    std::span<const uint8_t> text_;  // the text of an Input without a descriptor
    std::string name_;
    bool hex_;
    bool eof_ = false;
    std::vector<uint8_t> start_;
    std::vector<uint8_t> raw_;  // a chunk of the input, as read
    size_t raw_at_ = 0;

    // Decoded bytes not yet read: runs of bytes, each repeated |times| (a
    // dump's "*" line stands for repeats of the line before it).
    struct Run {
        std::vector<uint8_t> bytes;
        uint64_t times = 1;
        size_t at = 0;
    };
    std::deque<Run> runs_;

    Layout layout_ = Layout::unknown;
    size_t line_no_ = 1;
    size_t column_ = 0;       // of the last character read, from 1
    std::string line_;        // a dump's line being gathered
    int nibble_ = -1;         // bare hex: the first digit of a byte
    size_t token_start_ = 0;  // bare hex: the column where the digits began
    size_t tokens_ = 0;       // bare hex: runs of digits seen on this line
    bool dump_started_ = false;
    uint64_t dump_base_ = 0;          // the offset of the dump's first line
    uint64_t dump_bytes_ = 0;         // bytes its lines gave so far
    std::vector<uint8_t> last_line_;  // the bytes of the dump's last line
    bool repeat_pending_ = false;     // a "*" line waits for the next offset
    bool dump_ended_ = false;         // hexdump's final line, the offset alone
};

}  // namespace kez::tool
