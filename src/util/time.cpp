// The millisecond difference of two time values.
#include <cstdint>
#include <ctime>

#include "kez.h"

namespace {

// Whole milliseconds of a time value, each part truncated toward zero, modulo
// 2^64: unsigned arithmetic keeps the low bits exact for any input. The
// record is two 64-bit fields on every target (kez.h refuses any other); a
// 32-bit target's C library declares the nanoseconds as a 32-bit long padded
// to 8 bytes, and they are read as it declares them.
uint64_t whole_ms(const struct timespec &t) noexcept {
    const auto sec = static_cast<uint64_t>(static_cast<int64_t>(t.tv_sec));
    const auto ms_of_ns = static_cast<uint64_t>(static_cast<int64_t>(t.tv_nsec) / 1000000);
    return sec * 1000u + ms_of_ns;
}

}  // namespace

extern "C" int32_t kez_difftime(const struct timespec *a, const struct timespec *b) noexcept {
    if (a == nullptr || b == nullptr) return 0;
    // The low 32 bits of the exact difference, read as signed.
    const uint64_t diff = whole_ms(*a) - whole_ms(*b);
    return static_cast<int32_t>(static_cast<uint32_t>(diff));
}
