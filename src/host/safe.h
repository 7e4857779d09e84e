// Bounded memory and string routines with the contracts of C11 Annex K: they
// never write outside the destination, and a null pointer, a zero or
// too-large size, or a source that does not fit is a constraint violation
// that returns non-zero (and, where a destination is usable, empties it).
// Internal to the library; every symbol lives in kez::host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez::host {

using errno_t = int;
using rsize_t = size_t;

// The largest size a routine accepts; sizes above it (a negative count
// converted to size_t, for one) are violations.
inline constexpr rsize_t kRsizeMax = SIZE_MAX >> 1;

// Copies |n| bytes from |src| to |dest| (room |dmax|). A copy onto itself
// (src == dest) is a no-op that succeeds; any other overlap is a violation.
errno_t memcpy_s(void *dest, rsize_t dmax, const void *src, rsize_t n) noexcept;

// Copies at most |n| characters of |src| and terminates |dest| (room |dmax|).
// A violation when the copied characters and the terminator do not fit.
errno_t strncpy_s(char *dest, rsize_t dmax, const char *src, rsize_t n) noexcept;

// Appends at most |n| characters of |src| to the string in |dest| (room
// |dmax|) and terminates it. A violation when |dest| is not terminated within
// |dmax| or the result does not fit; |dest| is then emptied.
errno_t strncat_s(char *dest, rsize_t dmax, const char *src, rsize_t n) noexcept;

// The length of |s|, at most |maxsize|; 0 for a null |s| or a |maxsize| of 0.
rsize_t strnlen_s(const char *s, rsize_t maxsize) noexcept;

// Compares |s1| with |s2| over at most |s1max| characters of |s1| and the
// characters after them (so "adminX" with |s1max| 5 sorts after "admin");
// sets *|indicator| below, at or above zero. A violation for null arguments or a |s1max| of 0
// or above kRsizeMax; *|indicator| is then left as it was.
errno_t strcmp_s(const char *s1, rsize_t s1max, const char *s2, int *indicator) noexcept;

// Zeroes |n| bytes of |dest| (room |dmax|) with explicit_bzero, which no
// compiler removes.
errno_t smemzero_s(void *dest, rsize_t dmax, rsize_t n) noexcept;

// Copies |n| characters of |src| into |buf| (room |bufsize|) and terminates
// it within |bufsize|, cutting the copy where it would not fit.
errno_t strcpy_to_buf(rsize_t bufsize, char *buf, const char *src, rsize_t n) noexcept;

}  // namespace kez::host
