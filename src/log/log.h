// Internal helpers for the library's own log records.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "kez.h"

namespace kez::log {

// The component field of the process's flag word. Operations read it once
// and join it with a level bit for each of their records, so their records
// reach the queue when the process's level asks for them.
inline uint32_t component() noexcept { return kez_get_debug_level() & KEZ_DBG_COMP_MASK; }

// The flags of one library record: the process's component field and |level_bit|.
inline uint32_t record_flags(uint32_t level_bit) noexcept { return component() | level_bit; }

// Room a record timestamp needs: the local date and time (at most 26
// characters) and ".<microseconds>Z", with its terminator.
inline constexpr size_t kStampRoom = 40;

// Writes the timestamp of a record taken at |tv| into |out| (room at least
// kStampRoom): "%Y-%m-%d %H:%M:%S" in local time, then ".%dZ" with the
// microseconds, unpadded. Returns its length. Called with mutex1 held (it
// keeps the last second's date text).
size_t format_stamp(char *out, const timeval &tv) noexcept;

}  // namespace kez::log
