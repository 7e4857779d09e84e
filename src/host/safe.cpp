// The library's own bounded string and memory routines: each checks its
// sizes, null pointers and overlap, and refuses with an error number instead
// of writing out of bounds. Internal, and never a process-wide handler.
#include "host/safe.h"

#include <cerrno>
#include <cstring>
#include <functional>

namespace kez::host {
namespace {

bool overlaps(const void *a, size_t an, const void *b, size_t bn) noexcept {
    // std::less gives a total order over unrelated pointers.
    auto pa = static_cast<const char *>(a), pb = static_cast<const char *>(b);
    return std::less<const char *>{}(pa, pb + bn) && std::less<const char *>{}(pb, pa + an);
}

}  // namespace

errno_t memcpy_s(void *dest, rsize_t dmax, const void *src, rsize_t n) noexcept {
    if (dest == nullptr || dmax == 0 || dmax > kRsizeMax) return EINVAL;
    if (src == nullptr || n > dmax) {
        std::memset(dest, 0, dmax);
        return src == nullptr ? EINVAL : ERANGE;
    }
    if (n == 0 || src == dest) return 0;
    if (overlaps(dest, n, src, n)) {
        std::memset(dest, 0, dmax);
        return EINVAL;
    }
    std::memcpy(dest, src, n);
    return 0;
}

errno_t strncpy_s(char *dest, rsize_t dmax, const char *src, rsize_t n) noexcept {
    if (dest == nullptr || dmax == 0 || dmax > kRsizeMax) return EINVAL;
    if (src == nullptr || n > kRsizeMax) {
        dest[0] = '\0';
        return EINVAL;
    }
    size_t len = strnlen_s(src, n);
    if (len >= dmax) {
        dest[0] = '\0';
        return ERANGE;
    }
    if (overlaps(dest, len + 1, src, len)) {
        dest[0] = '\0';
        return EINVAL;
    }
    std::memcpy(dest, src, len);
    dest[len] = '\0';
    return 0;
}

errno_t strncat_s(char *dest, rsize_t dmax, const char *src, rsize_t n) noexcept {
    if (dest == nullptr || dmax == 0 || dmax > kRsizeMax) return EINVAL;
    size_t have = strnlen_s(dest, dmax);
    if (src == nullptr || n > kRsizeMax || have == dmax) {
        dest[0] = '\0';
        return EINVAL;
    }
    size_t add = strnlen_s(src, n);
    if (add >= dmax - have) {
        dest[0] = '\0';
        return ERANGE;
    }
    if (overlaps(dest, dmax, src, add)) {
        dest[0] = '\0';
        return EINVAL;
    }
    std::memcpy(dest + have, src, add);
    dest[have + add] = '\0';
    return 0;
}

rsize_t strnlen_s(const char *s, rsize_t maxsize) noexcept {
    if (s == nullptr) return 0;
    return ::strnlen(s, maxsize);
}

errno_t strcmp_s(const char *s1, rsize_t s1max, const char *s2, int *indicator) noexcept {
    if (indicator == nullptr || s1 == nullptr || s2 == nullptr || s1max == 0 || s1max > kRsizeMax)
        return EINVAL;
    // At most |s1max| characters of |s1| are walked; the characters that
    // follow them then decide, so that a longer string never compares equal
    // to its first |s1max| characters. Neither string is read past its
    // terminator, nor |s1| past the character after the count.
    for (rsize_t i = 0;; ++i) {
        auto a = static_cast<unsigned char>(s1[i]), b = static_cast<unsigned char>(s2[i]);
        if (a != b || a == 0 || i == s1max) {
            *indicator = int{a} - int{b};
            return 0;
        }
    }
}

errno_t smemzero_s(void *dest, rsize_t dmax, rsize_t n) noexcept {
    if (dest == nullptr || dmax == 0 || dmax > kRsizeMax) return EINVAL;
    if (n > dmax) {
        ::explicit_bzero(dest, dmax);
        return ERANGE;
    }
    ::explicit_bzero(dest, n);
    return 0;
}

errno_t strcpy_to_buf(rsize_t bufsize, char *buf, const char *src, rsize_t n) noexcept {
    if (buf == nullptr || bufsize == 0 || bufsize > kRsizeMax) return EINVAL;
    if (src == nullptr) {
        buf[0] = '\0';
        return EINVAL;
    }
    size_t len = strnlen_s(src, n);
    errno_t rc = 0;
    if (len >= bufsize) {
        len = bufsize - 1;
        rc = ERANGE;
    }
    std::memmove(buf, src, len);
    buf[len] = '\0';
    return rc;
}

}  // namespace kez::host
