// The record format of the library's log sink, read back and shown.
#include "record.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "kez/wire/record.hpp"
#include "tool.h"

namespace kez::tool {
namespace {

// A repeat notice is the stored record's text (or its first 60 characters)
// followed by the notice. Older senders wrote it at byte 60 whatever the
// record's length, behind the record's terminator.
constexpr std::string_view kNoticeHead = log::format::kNoticeHead;
constexpr std::string_view kNoticeFormat = log::format::kNoticeFormat;
// The notice's format is its head, "%d" and this tail.
constexpr std::string_view kNoticeTail = kNoticeFormat.substr(kNoticeHead.size() + 2);
constexpr size_t kNoticeAt = log::format::kNoticeAt;
constexpr size_t kRecordMax = log::format::kRecordMax;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The UTF-8 sequence that starts at s[i]: its length and code point; length
// 0 when s[i] starts no valid, complete, shortest-form sequence.
struct Utf8 {
    size_t len;
    uint32_t cp;
};

Utf8 decode_utf8(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {1, c};
    size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (cc & 0x3F);
    }
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {len, cp};
}

// False for the characters that steer a terminal or the layout of a line
// rather than show: the C0 and C1 controls and DEL, the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates.
bool shows(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp == 0x2028 || cp == 0x2029) return false;
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return false;
    return true;
}

void append_hex(std::string &out, const char *prefix, uint32_t value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
    out += buf;
}

// True when every byte of |s| belongs to a printable character, a newline or
// a tab. A record cut at 319 bytes may end inside a character: that end is
// the sink's cut, not a foreign byte.
bool is_text(std::string_view s) {
    if (s.size() == kRecordMax) {
        for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            auto c = static_cast<unsigned char>(s[s.size() - back]);
            if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (want > back) s.remove_suffix(back);
            break;
        }
    }
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') {
            ++i;
            continue;
        }
        Utf8 u = decode_utf8(s, i);
        if (u.len == 0 || !shows(u.cp)) return false;
        i += u.len;
    }
    return true;
}

// True when every character of |s| shows: no control character, newline or
// tab, and no byte outside a UTF-8 character.
bool all_shows(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Utf8 u = decode_utf8(s, i);
        if (u.len == 0 || !shows(u.cp)) return false;
        i += u.len;
    }
    return true;
}

// The decimal number |digits| (at most 19 digits, all of them digits: it
// fits 64 bits on every target).
uint64_t digits_value(std::string_view digits) {
    uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

std::string_view strip_newlines(std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// Length of the timestamp at the start of |s| ("%Y-%m-%d %H:%M:%S" and
// ".<microseconds>Z"), or 0 when |s| does not start with one.
size_t timestamp_length(std::string_view s) {
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.";
    if (s.size() < kShape.size() + 2) return 0;
    for (size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == 'd' ? !is_digit(s[i]) : s[i] != kShape[i]) return 0;
    }
    size_t i = kShape.size();
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i]) && digits < 6) ++i, ++digits;
    if (digits == 0 || i >= s.size() || s[i] != 'Z') return 0;
    return i + 1;
}

// Fills the level line's fields from |line| ("[LEVEL] program: [pid] text").
// Returns false when |line| is not a whole level line; the tag is still
// taken when the line starts with one (a notice's head may cut the rest).
bool parse_level_line(std::string_view line, Record &r) {
    r.text.assign(line);
    for (const log::format::level_bit_tag &level : log::format::kLevelTags) {
        const std::string_view tag = level.name;
        if (line.size() < tag.size() + 3 || line[0] != '[' || line.substr(1, tag.size()) != tag ||
            line.substr(tag.size() + 1, 2) != "] ")
            continue;
        r.level.assign(tag);
        std::string_view rest = line.substr(tag.size() + 3);
        r.text.assign(rest);
        // The program name ends at the first ": [digits]".
        for (size_t at = rest.find(": ["); at != std::string_view::npos;
             at = rest.find(": [", at + 1)) {
            size_t d = at + 3;
            size_t end = d;
            while (end < rest.size() && is_digit(rest[end]) && end - d < 10) ++end;
            if (end == d || end >= rest.size() || rest[end] != ']') continue;
            r.program.assign(rest.substr(0, at));
            r.pid = static_cast<long>(digits_value(rest.substr(d, end - d)));
            std::string_view text = rest.substr(end + 1);
            if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
            r.text.assign(text);
            return true;
        }
        return false;
    }
    return false;
}

// Where the repeat notice at the end of |m| starts, and its count; npos when
// |m| is no notice. The notice follows the repeated record's text directly
// (shorter than 60 characters) or stands at byte 60.
size_t find_notice(std::string_view m, int &count) {
    if (m.size() < kNoticeHead.size() + 1 + kNoticeTail.size() ||
        m.substr(m.size() - kNoticeTail.size()) != kNoticeTail)
        return std::string_view::npos;
    size_t digits_end = m.size() - kNoticeTail.size();
    size_t digits_at = digits_end;
    while (digits_at > 0 && is_digit(m[digits_at - 1]) && digits_end - digits_at < 10) --digits_at;
    if (digits_at == digits_end || digits_at < kNoticeHead.size()) return std::string_view::npos;
    size_t at = digits_at - kNoticeHead.size();
    if (at > kNoticeAt || m.substr(at, kNoticeHead.size()) != kNoticeHead)
        return std::string_view::npos;
    // A terminator inside the head is the older layout only, at byte 60.
    if (at < kNoticeAt && m.substr(0, at).find('\0') != std::string_view::npos)
        return std::string_view::npos;
    uint64_t n = digits_value(m.substr(digits_at, digits_end - digits_at));
    count = static_cast<int>(std::clamp(n, uint64_t{1}, uint64_t{2147483647}));
    return at;
}

// The repeat count of a notice, on the same line as the head of the record.
void append_count(std::string &out, const Record &r) {
    if (r.repeated == 0) return;
    out += "..... ****** Above message is repeated ";
    out += std::to_string(r.repeated);
    out += " times ******";
}

// The record as a person reads it after its timestamp: the level line, or
// the head of the repeated record and the count.
void append_body(std::string &out, const Record &r) {
    std::string_view raw = r.raw;
    if (r.repeated != 0) {
        int count = 0;
        raw = raw.substr(0, find_notice(raw, count));
        raw = raw.substr(0, raw.find('\0'));
    }
    raw.remove_prefix(r.timestamp.size());
    append_printable(out, strip_newlines(raw));
    append_count(out, r);
}

void append_mark(std::string &out, const Record &r) {
    if (r.malformed.empty()) return;
    out += "[malformed: ";
    out += r.malformed;
    out += "] ";
}

void append_json_string(std::string &out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            size_t run = i + 1;
            while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 &&
                   static_cast<unsigned char>(s[run]) < 0x7F && s[run] != '"' && s[run] != '\\')
                ++run;
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
        Utf8 u = decode_utf8(s, i);
        if (u.len == 0) {
            // No character: the byte as text, since JSON strings are Unicode.
            append_hex(out, "\\\\x", static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        if (u.cp == '"')
            out += "\\\"";
        else if (u.cp == '\\')
            out += "\\\\";
        else if (u.cp == '\n')
            out += "\\n";
        else if (u.cp == '\t')
            out += "\\t";
        else if (!shows(u.cp))
            append_hex(out, "\\u", u.cp, 4);
        else
            out.append(s.substr(i, u.len));
        i += u.len;
    }
    out += '"';
}

void append_json_or_null(std::string &out, std::string_view s) {
    if (s.empty())
        out += "null";
    else
        append_json_string(out, s);
}

// The count of the sender's loss notice in |text|, or 0 when it is none.
uint64_t loss_count(std::string_view text) {
    constexpr std::string_view head = log::format::kLossHead, tail = log::format::kLossTail;
    if (text.size() <= head.size() + tail.size() || !text.starts_with(head) ||
        !text.ends_with(tail))
        return 0;
    std::string_view digits = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), is_digit)) return 0;
    return digits_value(digits);
}

}  // namespace

Record parse_record(std::string_view message) {
    Record r;
    parse_record(message, r);
    return r;
}

void parse_record(std::string_view message, Record &r) {
    r.raw.assign(message);
    r.level.clear();
    r.program.clear();
    r.pid = -1;
    r.malformed.clear();
    std::string_view body = message;
    size_t notice = find_notice(body, r.repeated);
    if (notice != std::string_view::npos) {
        body = body.substr(0, notice);
        body = body.substr(0, body.find('\0'));
    } else {
        r.repeated = 0;
    }
    size_t ts = timestamp_length(body);
    r.timestamp.assign(body.substr(0, ts));
    body.remove_prefix(ts);
    bool whole = parse_level_line(strip_newlines(body), r);
    r.partial = ts == 0 && whole && r.repeated == 0;
    r.lost = whole && r.repeated == 0 ? loss_count(r.text) : 0;

    if (message.empty()) {
        r.malformed = "empty message";
    } else if (message.size() > kRecordMax) {
        r.malformed = std::to_string(message.size()) + " bytes, longer than any record";
    } else if (ts == 0 && message[0] != '[') {
        r.malformed = "no timestamp";
        r.text.assign(strip_newlines(message));
    } else if (!whole && (r.repeated == 0 || r.level.empty())) {
        r.malformed = "no level line";
    } else if (!is_text(notice == std::string_view::npos ? message : body)) {
        r.malformed = "non-text bytes";
    } else if (!all_shows(r.program)) {
        r.malformed = "control characters in the program name";
    }
    if (!r.malformed.empty()) r.lost = 0;
}

void append_sender_time(std::string &out, const Record &record) {
    if (record.timestamp.empty()) return;
    std::string_view ts = record.timestamp;
    size_t dot = ts.find('.');
    std::string_view usec = ts.substr(dot + 1, ts.size() - dot - 2);  // without the Z
    out.append(ts.substr(0, dot + 1));
    out.append(6 - usec.size(), '0');
    out.append(usec);
}

std::string sender_time(const Record &record) {
    std::string out;
    append_sender_time(out, record);
    return out;
}

void append_rfc3339(std::string &out, const timeval &tv, bool utc) {
    // The date, time and zone of the last second asked for: records read in
    // the same second share them, so the zone is looked up once a second.
    static struct {
        bool valid, utc;
        time_t sec;
        std::string date, zone;
    } last{};
    if (!last.valid || last.sec != tv.tv_sec || last.utc != utc) {
        tm t{};
        time_t sec = tv.tv_sec;
        if ((utc ? ::gmtime_r(&sec, &t) : ::localtime_r(&sec, &t)) == nullptr) return;
        char buf[64];
        last.date.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t));
        long off = t.tm_gmtoff < 0 ? -t.tm_gmtoff : t.tm_gmtoff;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", t.tm_gmtoff < 0 ? '-' : '+', off / 3600,
                      off / 60 % 60);
        last.zone = utc ? "Z" : buf;
        last.valid = true;
        last.utc = utc;
        last.sec = sec;
    }
    char usec[8] = {'.'};
    for (int i = 6, v = static_cast<int>(tv.tv_usec); i >= 1; --i, v /= 10)
        usec[i] = static_cast<char>('0' + v % 10);
    out += last.date;
    out.append(usec, 7);
    out += last.zone;
}

void append_text(std::string &out, const Record &record) {
    append_mark(out, record);
    append_printable(out, record.text);
    append_count(out, record);
}

void append_short(std::string &out, const Record &record, std::string_view time) {
    if (!time.empty()) {
        out.append(time);
        out += ' ';
    }
    append_mark(out, record);
    append_body(out, record);
}

std::string render_short(const Record &record, const std::string &time) {
    std::string out;
    append_short(out, record, time);
    return out;
}

void append_json(std::string &out, const Record &r, std::string_view received) {
    out += "{\"time\":";
    if (r.timestamp.empty()) {
        out += "null";
    } else {
        out += '"';
        append_sender_time(out, r);
        out += '"';
    }
    out += ",\"received\":";
    append_json_string(out, received);
    out += ",\"level\":";
    append_json_or_null(out, r.level);
    out += ",\"program\":";
    append_json_or_null(out, r.program);
    out += ",\"pid\":";
    out += r.pid < 0 ? std::string("null") : std::to_string(r.pid);
    out += ",\"text\":";
    append_json_string(out, r.text);
    out += ",\"repeated\":";
    out += std::to_string(r.repeated);
    out += ",\"lost\":";
    out += std::to_string(r.lost);
    out += r.partial ? ",\"partial\":true" : ",\"partial\":false";
    out += ",\"malformed\":";
    append_json_or_null(out, r.malformed);
    out += '}';
}

unsigned level_bit(const Record &record) {
    static constexpr struct {
        std::string_view tag;
        unsigned bit;
    } bits[] = {{"ERR", kLevelErr}, {"WARN", kLevelWarn}, {"INFO", kLevelInfo},
                {"ALL", kLevelAll}, {"HB", kLevelHb},     {"LIB", kLevelLib}};
    for (const auto &b : bits)
        if (record.level == b.tag) return b.bit;
    return kLevelNone;
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_printable(out, s);
    return out;
}

void append_printable(std::string &out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t run = i;
        while (run < s.size() && ((static_cast<unsigned char>(s[run]) >= 0x20 &&
                                   static_cast<unsigned char>(s[run]) < 0x7F) ||
                                  s[run] == '\t'))
            ++run;
        if (run != i) {
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
        Utf8 u = decode_utf8(s, i);
        if (u.len != 0 && (shows(u.cp) || u.cp == '\t')) {
            out.append(s.substr(i, u.len));
            i += u.len;
        } else if (u.cp == '\n' && u.len == 1) {
            out += "\\n";
            ++i;
        } else {
            // Each byte of a character that does not show, one at a time.
            for (size_t k = 0; k < std::max<size_t>(u.len, 1); ++k)
                append_hex(out, "\\x", static_cast<unsigned char>(s[i + k]), 2);
            i += std::max<size_t>(u.len, 1);
        }
    }
}

}  // namespace kez::tool
