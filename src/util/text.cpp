// Character helpers: random bytes as printable characters, and the bounded
// string comparison.
#include <cstdint>

#include "host/host.h"
#include "host/safe.h"
#include "kez.h"
#include "log/log.h"

namespace {

// Result of STRNCMP for a comparison the bounded compare refused: never 0, so
// a refused call never passes for equal strings.
constexpr int32_t kRefusedComparison = -1;

}  // namespace

extern "C" {

kez_status_t kez_rand_to_chars(const uint8_t *rand, uint8_t **out, uint32_t size,
                               uint32_t format) noexcept {
    if (rand == nullptr || out == nullptr || size == 0) return KEZ_ERROR_INVALID_PARM;
    auto *block = static_cast<uint8_t *>(kez::host::zalloc(size));
    *out = block;
    if (block == nullptr) return KEZ_ERROR_NO_RESOURCES;
    kez::host::memcpy_s(block, size, rand, size);

    int base;
    switch (format) {
    case KEZ_RAND_FMT_DIGITS: base = 10; break;
    case KEZ_RAND_FMT_ALNUM: base = 36; break;
    case KEZ_RAND_FMT_ALPHA: base = 26; break;
    default:
        kez_platform_debug(kez::log::record_flags(KEZ_DBG_BIT_ERR),
                           "ERROR: random-to-chars unsupported format %d\n",
                           static_cast<int>(format));
        return KEZ_ERROR_INVALID_PARM;
    }

    // Each byte, read as signed, becomes |v % base| (the remainder takes the
    // sign of v). Peers derive the same characters from the same bytes, so
    // the mapping stays exactly this, bias included.
    for (uint32_t i = 0; i < size; ++i) {
        int value = static_cast<int8_t>(block[i]) % base;
        if (value < 0) value = -value;
        char c;
        if (format == KEZ_RAND_FMT_ALPHA)
            c = static_cast<char>('A' + value);
        else if (value < 10)
            c = static_cast<char>('0' + value);
        else
            c = static_cast<char>('A' + (value - 10));
        block[i] = static_cast<uint8_t>(c);
    }
    return KEZ_SUCCESS;
}

int32_t STRNCMP(const char *s1, const char *s2, int32_t count) noexcept {
    int indicator = 0;
    // The count is sign-extended: a negative count becomes a size above the
    // routine's maximum, which it refuses like a null string or a count of 0.
    const auto s1max = static_cast<kez::host::rsize_t>(static_cast<int64_t>(count));
    if (kez::host::strcmp_s(s1, s1max, s2, &indicator) != 0) return kRefusedComparison;
    return indicator;
}

}  // extern "C"
