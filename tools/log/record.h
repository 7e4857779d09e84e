// The records of the log queue: how the library's sink formats them, how a
// collector reads them back and how it shows them.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kez::tool {

// The level tags of records, as a bit set for filters.
enum LevelBit : unsigned {
    kLevelErr = 0x01,
    kLevelWarn = 0x02,
    kLevelInfo = 0x04,
    kLevelAll = 0x08,
    kLevelHb = 0x10,
    kLevelLib = 0x20,   // a record of the library levels only
    kLevelNone = 0x40,  // a record without a level tag
    kLevelEvery = 0x7F,
};

// One record as the library's log sink formats it: an optional timestamp
// ("2026-12-22 17:21:37.5Z", absent for partial-line records), the level
// tag, the program's short name, the process id and the text. A repeat
// notice carries the start of the repeated record and the count.
struct Record {
    std::string raw;        // the message bytes as received
    std::string timestamp;  // as sent; empty when absent
    std::string level;      // "ERR", "WARN", "INFO", "ALL", "HB", "LIB", or empty
    std::string program;    // empty when the record has no level line
    long pid = -1;          // -1 when the record has no level line
    std::string text;       // the text, trailing newlines removed
    int repeated = 0;       // for a repeat notice, how often the record repeated
    uint64_t lost = 0;      // for the sender's loss notice, the records it lost
    bool partial = false;   // a joined partial line: a level line without a timestamp
    std::string malformed;  // why the message is not a record of the sink; empty when it is
};

// Splits a message from the queue into its fields. Never fails: what does
// not have the record's shape is marked in |malformed| and kept in |text|.
Record parse_record(std::string_view message);
// The same into |record|, whose strings keep their room from one record to
// the next.
void parse_record(std::string_view message, Record &record);

// The record's timestamp as the sender's local time with six digits of
// microseconds ("2026-12-22 17:21:37.000005"); empty when it has none.
std::string sender_time(const Record &record);
// The same appended to |out|.
void append_sender_time(std::string &out, const Record &record);

// |tv| in RFC 3339 with microseconds: in the collector's zone with its
// offset ("2026-12-22T17:21:37.000005+01:00"), or in UTC ("...Z").
void append_rfc3339(std::string &out, const timeval &tv, bool utc);

// The record's text alone, escaped, with the repeat count of a notice and
// the mark of a malformed message, appended to |out|.
void append_text(std::string &out, const Record &record);

// One line (no newline) for a person: |time| when not empty, the level
// line, the text, escaped and marked like append_text.
std::string render_short(const Record &record, const std::string &time);
void append_short(std::string &out, const Record &record, std::string_view time);

// One JSON object (no newline) with every field of the record, the
// sender's time and the receipt time |received|, appended to |out|.
void append_json(std::string &out, const Record &record, std::string_view received);

// The level bit of a record's tag, kLevelNone when it has none.
unsigned level_bit(const Record &record);

// Escapes every byte that is not part of a valid UTF-8 sequence of a
// printable character ("\x1b", "\n" for a newline; a tab passes).
std::string printable(std::string_view bytes);
void append_printable(std::string &out, std::string_view bytes);

}  // namespace kez::tool
