// Reading the input of `kez decode`, and hex text in the layouts of the
// common dump tools.
#include "input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "elements.h"

namespace kez::tool {
namespace {

// Bytes read from the descriptor at a time.
constexpr size_t kChunk = 65536;
// How much of the input's start is kept for hints.
constexpr size_t kStartKept = 4096;
// The longest line of a dump: xxd and hexdump -C write lines of about 80
// characters, xxd -c 256 of about 1,200. A longer first line is bare hex.
constexpr size_t kMaxDumpLine = 4096;

// Gives -1 for a byte that is no hex digit, so a caller must test the sign before it shifts the
// result into a byte. dump_bytes skips that test because hex_run has already vouched for the
// digits it converts.
int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Leaves out '\n', which decode_text takes as the end of a line before a character gets this far.
// '\r' counts as blank, so lines that end in CR LF read like those that end in LF.
bool blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Quotes printable ASCII and spells other bytes as numbers, so that an error message puts no
// control character on a terminal.
std::string shown(uint8_t c) {
    char s[32];
    if (c >= 0x20 && c < 0x7F)
        std::snprintf(s, sizeof s, "'%c'", c);
    else
        std::snprintf(s, sizeof s, "byte 0x%02x", c);
    return s;
}

// Bytes that no text holds: control characters other than white space.
// Bytes above 0x7F may be UTF-8.
bool binary_byte(uint8_t c) { return (c < 0x20 && c != '\n' && !blank(c)) || c == 0x7F; }

std::string hex_offset(uint64_t v) {
    char s[32];
    std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
    return s;
}

// The length of the run of hex digits at the start of |line|.
size_t hex_run(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && hex_digit(static_cast<uint8_t>(line[n])) >= 0) ++n;
    return n;
}

}  // namespace

Input::Input(int fd, std::string name, bool hex) : fd_(fd), name_(std::move(name)), hex_(hex) {}

// The descriptor -1 is what tells read_text to take its input from the span instead of calling
// ::read.
Input::Input(std::span<const uint8_t> text) : fd_(-1), text_(text), hex_(true) {}

// Replaces raw_ as a whole, so the caller must have used up the previous chunk. An empty raw_ and
// a false result mean the end of the input.
bool Input::read_text() {
    raw_at_ = 0;
    if (fd_ < 0) {
        raw_.assign(text_.begin(), text_.end());
        // Emptying the span makes the next call find nothing and report the end, so the text is
        // handed over once.
        text_ = {};
        return !raw_.empty();
    }
    // The previous read shrank the buffer to what it received; it must be back at full size before
    // it is filled again.
    raw_.resize(kChunk);
    for (;;) {
        ssize_t n = ::read(fd_, raw_.data(), raw_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("cannot read " + name_ + ": " + std::strerror(errno));
        raw_.resize(static_cast<size_t>(n));
        // Short reads add up here until kStartKept bytes are held. After that the difference is 0
        // and nothing more is copied.
        size_t keep = std::min(raw_.size(), kStartKept - start_.size());
        start_.insert(start_.end(), raw_.begin(), raw_.begin() + static_cast<long>(keep));
        return n > 0;
    }
}

// Without hex the bytes go straight from raw_ to the caller. With hex the loop alternates between
// draining runs_ and decoding another chunk, so decoded bytes pile up no further than one chunk's
// worth of runs.
size_t Input::read(uint8_t *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (!hex_) {
            // Once the end was seen, eof_ keeps later calls from reading the descriptor again; a
            // terminal, for one, could deliver more after its end-of-file key.
            if (raw_at_ == raw_.size() && (eof_ || !read_text())) {
                eof_ = true;
                break;
            }
            size_t k = std::min(n - got, raw_.size() - raw_at_);
            std::memcpy(out + got, raw_.data() + raw_at_, k);
            raw_at_ += k;
            got += k;
            continue;
        }
        if (runs_.empty()) {
            if (eof_) break;
            if (read_text()) {
                decode_text(raw_);
            } else {
                // The last line may lack a newline and still yield bytes, so the loop goes round
                // once more and leaves when runs_ is empty and eof_ is set.
                end_of_text();
                eof_ = true;
            }
            continue;
        }
        Run &r = runs_.front();
        size_t k = std::min(n - got, r.bytes.size() - r.at);
        std::memcpy(out + got, r.bytes.data() + r.at, k);
        got += k;
        r.at += k;
        if (r.at == r.bytes.size()) {
            // Rewinds the run for its next repeat. Three repeats of a 16-byte line thus give 48
            // bytes from 16 stored ones, and a read may stop anywhere within them and resume at
            // r.at.
            r.at = 0;
            if (--r.times == 0) runs_.pop_front();
        }
    }
    return got;
}

std::vector<uint8_t> Input::read_up_to(size_t limit) {
    std::vector<uint8_t> data;
    while (data.size() <= limit) {
        size_t before = data.size();
        // Asks for one byte beyond the limit, which lets the caller tell an input of exactly
        // |limit| bytes from a longer one.
        size_t wanted = std::min(kChunk, limit + 1 - before);
        data.resize(before + wanted);
        size_t n = read(data.data() + before, wanted);
        data.resize(before + n);
        if (n < wanted) break;
    }
    return data;
}

void Input::emit(std::vector<uint8_t> bytes, uint64_t times) {
    // A run with zero repeats must not be queued: read() decrements the unsigned count before it
    // tests it, so 0 would wrap to a huge number.
    if (bytes.empty() || times == 0) return;
    // Bare hex arrives one byte at a time, and joining those bytes spares a queue entry for each.
    // A run that repeats is left alone, since bytes added to it would be repeated too.
    if (times == 1 && !runs_.empty() && runs_.back().times == 1 && runs_.back().at == 0) {
        runs_.back().bytes.insert(runs_.back().bytes.end(), bytes.begin(), bytes.end());
        return;
    }
    runs_.push_back(Run{std::move(bytes), times, 0});
}

// Columns count from 1; a column of 0 means the fault belongs to the line as a whole and is left
// out of the message.
void Input::fail(size_t column, const std::string &what, bool binary) const {
    std::string where = "hex input, line " + std::to_string(line_no_);
    if (column > 0) where += ", column " + std::to_string(column);
    throw HexError(where + ": " + what, binary);
}

// Keeps its state in members, so a chunk may end in the middle of a line or of a byte. Bare hex is
// decoded character by character, while dump lines and a first line of unknown layout are gathered
// in line_ and judged whole.
void Input::decode_text(std::span<const uint8_t> text) {
    for (uint8_t c : text) {
        if (c == '\n') {
            // The line number advances after the line is handled, so that a fault found at its end
            // still names that line.
            end_of_line();
            ++line_no_;
            column_ = 0;
            continue;
        }
        ++column_;
        if (layout_ == Layout::bare) {
            bare_char(c);
            continue;
        }
        line_ += static_cast<char>(c);
        if (line_.size() <= kMaxDumpLine) continue;
        if (layout_ != Layout::unknown)
            fail(0, "the line is longer than " + std::to_string(kMaxDumpLine) +
                        " characters, which no line of a dump is");
        // No dump writes lines this long: the text is bare hex.
        layout_ = Layout::bare;
        std::string held;
        held.swap(line_);
        // The held characters are counted afresh, so a fault among them names its own column and
        // the count ends where it stood.
        column_ = 0;
        for (char h : held) {
            ++column_;
            bare_char(static_cast<uint8_t>(h));
        }
    }
}

void Input::end_of_text() {
    // Bare hex leaves line_ empty, yet a half-read byte may be pending, so its last line is closed
    // in every case.
    if (!line_.empty() || layout_ == Layout::bare) end_of_line();
    if (repeat_pending_)
        fail(0, "the dump ends in a '*' line, so how often the line before it repeats is unknown");
}

void Input::end_of_line() {
    if (layout_ == Layout::unknown) {
        std::string line;
        line.swap(line_);
        // Blank lines ahead of the text leave the layout undecided, and the next line with content
        // settles it.
        if (std::all_of(line.begin(), line.end(), [](char c) { return blank(c); })) return;
        // xxd: "00000010: 0000 0009 ...  text"; hexdump -C:
        // "00000010  00 00 00 09 ...  |text|".
        size_t digits = hex_run(line);
        if (digits > 0 && digits < line.size() && line[digits] == ':') {
            layout_ = Layout::xxd;
        } else if (digits >= 8 && line.compare(digits, 2, "  ") == 0 &&
                   line.find('|') != std::string::npos) {
            layout_ = Layout::hexdump;
        } else {
            layout_ = Layout::bare;
            column_ = 0;
            for (char h : line) {
                ++column_;
                bare_char(static_cast<uint8_t>(h));
            }
            // The blank stands in for the newline: it ends the last run of digits and exposes an
            // odd digit. Thus a byte's two digits cannot be split over two lines.
            ++column_;
            bare_char(' ');
            tokens_ = 0;
            return;
        }
        dump_line(line);
        return;
    }
    if (layout_ == Layout::bare) {
        ++column_;
        bare_char(' ');
        tokens_ = 0;
        return;
    }
    dump_line(line_);
    line_.clear();
}

void Input::bare_char(uint8_t c) {
    if (blank(c)) {
        if (nibble_ >= 0) {
            // column_ is at the blank just after the digits. For "0000000" at the start of a line
            // that is column 8, and 8 - 1 gives the length 7.
            size_t length = column_ - token_start_;
            if (tokens_ == 0 && length == 7)
                fail(token_start_,
                     "seven digits lead the line, like the address of od or of hexdump without "
                     "-C: give the bytes alone (od -An -tx1) or hexdump -C");
            fail(column_ - 1, "a lone hex digit (odd number of digits; a byte is two)");
        }
        if (token_start_ > 0) ++tokens_;
        token_start_ = 0;
        return;
    }
    int d = hex_digit(c);
    if (d < 0) {
        if (c == '*')
            fail(column_,
                 "'*' stands for lines that repeat the one before, but without offsets "
                 "their number is unknown: give od -v (or a dump with offsets)");
        fail(column_, shown(c) + " is not a hex digit", binary_byte(c));
    }
    if (token_start_ == 0) token_start_ = column_;
    if (nibble_ < 0) {
        nibble_ = d;
        return;
    }
    // With '0' held and '9' read, 0 << 4 | 9 gives the byte 0x09. Digits need no spaces between
    // bytes, so "00000009" yields four of them.
    emit({static_cast<uint8_t>(nibble_ << 4 | d)});
    nibble_ = -1;
}

void Input::dump_line(const std::string &raw) {
    std::string_view line(raw);
    while (!line.empty() && blank(static_cast<uint8_t>(line.back()))) line.remove_suffix(1);
    if (line.empty()) return;
    const char *tool = layout_ == Layout::xxd ? "xxd" : "hexdump -C";
    if (line == "*") {
        if (!dump_started_ || dump_ended_) fail(1, "a '*' line where no line repeats");
        repeat_pending_ = true;
        return;
    }
    if (dump_ended_) fail(1, std::string("a line after the final offset of ") + tool);
    size_t digits = hex_run(line);
    if (digits == 0)
        fail(1,
             shown(static_cast<uint8_t>(line[0])) + " begins a line that is no line of " + tool +
                 " output (those begin with an offset)",
             binary_byte(static_cast<uint8_t>(line[0])));
    // Sixteen digits fill 64 bits; a longer offset could make std::stoull throw std::out_of_range,
    // which is no Failure.
    if (digits > 16) fail(1, "the offset has more than 16 digits");
    uint64_t offset = std::stoull(std::string(line.substr(0, digits)), nullptr, 16);

    // The hex column: xxd's ends at two spaces before the text column,
    // hexdump's at the '|' of the text column.
    size_t from = digits;
    size_t to = line.size();
    if (layout_ == Layout::xxd) {
        if (line[from] != ':')
            fail(from + 1, shown(static_cast<uint8_t>(line[from])) +
                               " follows the offset, where xxd writes ':'");
        ++from;
        // The search starts past the colon, and single spaces separate the groups, so the first
        // double space ends the hex. Text that happens to look like hex is therefore never read as
        // bytes.
        to = std::min(to, line.find("  ", from));
    } else {
        // The first '|' opens the text column; further ones may be characters of the text itself.
        to = std::min(to, line.find('|', from));
    }
    std::vector<uint8_t> bytes = dump_bytes(line, from, to);
    if (layout_ == Layout::hexdump && to == line.size()) {
        if (!bytes.empty()) fail(0, "bytes without the text column that hexdump -C writes");
        dump_offset(offset);  // the final line: the offset where the dump ends
        dump_ended_ = true;
        return;
    }
    // Must come before the three updates below: it checks the offset against the bytes of earlier
    // lines, and it queues the repeats of the old last_line_ ahead of this line's bytes.
    dump_offset(offset);
    dump_bytes_ += bytes.size();
    last_line_ = bytes;
    emit(std::move(bytes));
}

std::vector<uint8_t> Input::dump_bytes(std::string_view line, size_t from, size_t to) const {
    std::vector<uint8_t> bytes;
    size_t i = from;
    while (i < to) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        size_t run = hex_run(line.substr(i, to - i));
        if (run == 0)
            fail(i + 1, shown(static_cast<uint8_t>(line[i])) + " is not a hex digit",
                 binary_byte(static_cast<uint8_t>(line[i])));
        // xxd may group several bytes, as in "0000 0009", so an even run will do there; hexdump -C
        // separates each byte, so a run must be exactly two digits.
        if (run % 2 != 0 || (layout_ == Layout::hexdump && run != 2))
            fail(i + run, "a lone hex digit (odd number of digits; a byte is two)");
        for (size_t k = i; k < i + run; k += 2)
            bytes.push_back(static_cast<uint8_t>(hex_digit(static_cast<uint8_t>(line[k])) << 4 |
                                                 hex_digit(static_cast<uint8_t>(line[k + 1]))));
        i += run;
    }
    return bytes;
}

void Input::dump_offset(uint64_t offset) {
    if (!dump_started_) {
        dump_started_ = true;
        // A dump need not begin at 0: later offsets are measured from the first one.
        dump_base_ = offset;
        return;
    }
    uint64_t expected = dump_base_ + dump_bytes_;
    if (repeat_pending_) {
        repeat_pending_ = false;
        // After one 16-byte line at 0, a '*' and then the offset 0x40, expected is 0x10 and the
        // gap 0x30, which makes 48 / 16 = 3 repeats. An offset below expected wraps the
        // subtraction, but the test below rejects it before the gap is used.
        uint64_t gap = offset - expected;
        if (offset < expected || last_line_.empty() || gap % last_line_.size() != 0)
            fail(1, "the offset " + hex_offset(offset) +
                        " does not follow a '*' line: the repeated line holds " +
                        std::to_string(last_line_.size()) + " bytes and ends at " +
                        hex_offset(expected));
        // The repeats are queued as a count, so a '*' that spans gigabytes costs the memory of one
        // line.
        emit(last_line_, gap / last_line_.size());
        dump_bytes_ += gap;
        expected = offset;
    }
    if (offset != expected)
        fail(1, "the offset " + hex_offset(offset) + " does not follow the lines before it, " +
                    "which end at " + hex_offset(expected));
}

std::vector<uint8_t> parse_hex(std::span<const uint8_t> text) {
    Input in(text);
    // Stops one byte past the maximum, so text that decodes to far more is refused without being
    // decoded to its end.
    std::vector<uint8_t> bytes = in.read_up_to(KEZ_IPC_MSG_MAX_PAYLOAD);
    if (bytes.size() > KEZ_IPC_MSG_MAX_PAYLOAD)
        throw Failure("the hex text gives more than " + std::to_string(KEZ_IPC_MSG_MAX_PAYLOAD) +
                      " bytes, more than the largest message that a receiver accepts");
    return bytes;
}

}  // namespace kez::tool
