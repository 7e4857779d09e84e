// The log queue and the layout of its records, as the sink posts them and a
// collector reads them. Internal: included by the sink and by the kez tool,
// so that the two never disagree; it adds no symbol.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

namespace kez::log::format {

// The queue: its name, the mode it is created with (every user's processes
// post to it), and the attributes it is created with.
inline constexpr char kQueueName[] = "/kezdbgQ";
inline constexpr mode_t kQueueMode = 0777;
inline constexpr long kQueueMaxmsg = 2000;
inline constexpr long kQueueMsgsize = 320;

// A record is at most kRecordSize - 1 bytes: no message carries the
// terminator of the sink's 320-byte record buffer.
inline constexpr size_t kRecordSize = 320;
inline constexpr size_t kRecordMax = kRecordSize - 1;

// A record is the stamp "YYYY-MM-DD HH:MM:SS.<microseconds>Z", unpadded
// microseconds, then the level line "[LEVEL] program: [pid] text\n". The
// level is the first of these the flags carry; [LIB] is a record that passed
// through the library levels alone.
inline constexpr const char *kLevelNames[] = {"ALL", "INFO", "WARN", "ERR", "HB", "LIB"};

// When repeats of a record were dropped, the stored record is posted again,
// then a notice: the stored record's text, or its first kNoticeAt
// characters when it is longer, followed by the notice text.
inline constexpr size_t kNoticeAt = 60;
inline constexpr char kNoticeFormat[] =
    ".....\n\n****** Above message is repeated %d times ******\n\n";
inline constexpr char kNoticeHead[] = ".....\n\n****** Above message is repeated ";

// The records the sink posts in place of text it cannot hold.
inline constexpr char kTruncationText[] = "<Possible debug output truncation>";

}  // namespace kez::log::format
