// The log queue "/kezdbgQ" as a collector sees it, and the records on it.
#pragma once

#include <mqueue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kez::tool {

inline constexpr const char *kLogQueueName = "/kezdbgQ";
// The attributes with which the library's processes create the queue.
inline constexpr long kLogQueueMaxMsg = 2000;
inline constexpr long kLogQueueMsgSize = 320;

// The reading end of the log queue.
class LogQueue {
public:
    // Opens "/kezdbgQ" for reading, creating it when it does not exist: with
    // the library's attributes, or, where the system refuses a queue that
    // large, with as many messages as it allows (|note| then says so).
    // Throws Failure saying why the queue cannot be opened and what to do.
    static LogQueue open();

    LogQueue(LogQueue &&other) noexcept;
    LogQueue &operator=(LogQueue &&) = delete;
    LogQueue(const LogQueue &) = delete;
    ~LogQueue();

    // The descriptor, pollable for input.
    int fd() const { return static_cast<int>(mq_); }
    // True when this open created the queue.
    bool created() const { return created_; }
    long max_messages() const { return maxmsg_; }
    long message_size() const { return msgsize_; }
    // What a person should know about the queue that was created, or empty.
    const std::string &note() const { return note_; }

    // The next queued message without waiting, or nothing when none is queued.
    // Throws Failure when the queue refuses the read.
    std::optional<std::string> receive();

    // Removes the queue's name; processes that hold it open keep it.
    void unlink();

private:
    LogQueue(mqd_t mq, bool created, std::string note);

    mqd_t mq_;
    bool created_;
    long maxmsg_ = 0;
    long msgsize_ = 0;
    std::string note_;
    std::vector<char> buffer_;
};

// The level tags of records, as a bit set for filters.
enum LevelBit : unsigned {
    kLevelErr = 0x01,
    kLevelWarn = 0x02,
    kLevelInfo = 0x04,
    kLevelAll = 0x08,
    kLevelHb = 0x10,
    kLevelNone = 0x20,  // a record without a level tag
    kLevelEvery = 0x3F,
};

// One record as the library's log sink formats it: an optional timestamp
// ("2026-12-22 17:21:37.5Z", absent for partial-line records), the level
// tag, the program's short name, the process id and the text.
struct Record {
    std::string raw;        // the message bytes as received
    std::string timestamp;  // empty when absent
    std::string level;      // "ERR", "WARN", "INFO", "ALL", "HB", or empty
    std::string program;    // empty when the record has no level line
    long pid = -1;          // -1 when the record has no level line
    std::string text;       // the text, trailing newlines removed
    int repeated = 0;       // for a repeat notice, how often the record repeated
};

// Splits a message from the queue into its fields. Never fails: what does
// not have the record's shape ends up in |text|.
Record parse_record(std::string_view message);

// The record as one printable line (no newline): control characters and
// bytes that are no UTF-8 are shown escaped, so a record can neither break
// the one-record-per-line output nor reach the terminal as a command.
std::string render_record(const Record &record);

// The level bit of a record's tag, kLevelNone when it has none.
unsigned level_bit(const Record &record);

// Which records a collector prints.
struct RecordFilter {
    unsigned levels = kLevelEvery;
    std::string program;     // empty: every program
    std::vector<long> pids;  // empty: every process
    bool matches(const Record &record) const;
};

// The level set of a --level argument (err, warn, info, all, hb): the named
// level and the more severe ones, as a process's flag word asks for them.
// Throws UsageError for another word.
unsigned parse_level(const std::string &word);

// Escapes control characters and bytes that are not UTF-8 in |bytes|.
std::string printable(std::string_view bytes);

}  // namespace kez::tool
