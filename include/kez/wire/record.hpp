// The log queue "/kezdbgQ" and the layout of the records that the library's
// sink posts to it: what a collector needs to read them. The sink and the
// kez tool both take these from here, so that the two never disagree. Plain
// constants, no symbol of the library.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "kez.h"

namespace kez::log::format {

// The queue: its name, the mode it is created with (every user's processes
// post to it, only its owner reads the records), and the attributes it is
// created with.
inline constexpr char kQueueName[] = "/kezdbgQ";
inline constexpr mode_t kQueueMode = 0622;
inline constexpr long kQueueMaxmsg = 2000;
inline constexpr long kQueueMsgsize = 320;

// A record is at most kRecordSize - 1 bytes: no message carries the
// terminator of the sink's 320-byte record buffer.
inline constexpr size_t kRecordSize = 320;
inline constexpr size_t kRecordMax = kRecordSize - 1;

// A record is the stamp "YYYY-MM-DD HH:MM:SS.<microseconds>Z", unpadded
// microseconds, then the level line "[LEVEL] program: [pid] text\n". The
// level is the first of these whose bit the flags carry; LIB, with no bit,
// tags a record that passed through the library levels alone.
struct level_bit_tag {
    uint32_t bit;
    const char *name;
};
inline constexpr level_bit_tag kLevelTags[] = {
    {KEZ_DBG_BIT_ALL, "ALL"}, {KEZ_DBG_BIT_INFO, "INFO"}, {KEZ_DBG_BIT_WARN, "WARN"},
    {KEZ_DBG_BIT_ERR, "ERR"}, {KEZ_DBG_BIT_HB, "HB"},     {0, "LIB"},
};

// The level a record of |flags| is tagged with.
constexpr const char *level_tag(uint32_t flags) noexcept {
    for (const level_bit_tag &tag : kLevelTags)
        if (tag.bit == 0 || (flags & tag.bit) != 0) return tag.name;
    return "LIB";
}

// When repeats of a record were dropped, the stored record is posted again,
// then a notice: the stored record's text, or its first kNoticeAt
// characters when it is longer, followed by the notice text.
inline constexpr size_t kNoticeAt = 60;
inline constexpr char kNoticeFormat[] =
    ".....\n\n****** Above message is repeated %d times ******\n\n";
inline constexpr char kNoticeHead[] = ".....\n\n****** Above message is repeated ";

// When records could not be posted (the queue full or closed, no memory
// for the text), the next post is preceded by a record of the sink's own
// at warning level whose text is the loss notice: its head, the number of
// records this process lost since its last successful post, its tail.
inline constexpr char kLossLevel[] = "WARN";
inline constexpr char kLossHead[] = "****** Records lost since the last one posted: ";
inline constexpr char kLossTail[] = " ******";

// The records the sink posts in place of text it cannot hold.
inline constexpr char kTruncationText[] = "<Possible debug output truncation>";

}  // namespace kez::log::format
