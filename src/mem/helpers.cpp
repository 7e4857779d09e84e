// Small helpers: the file test, the transaction counter, the millisecond time
// difference, the random-to-characters conversion and the bounded string
// comparison.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include <atomic>

#include "host/host.h"
#include "host/safe.h"
#include "kez.h"
#include "log/log.h"
#include "seam.h"

namespace kez::mem {
namespace {

// The transaction counter: 0 at load, drawn from with one atomic increment so
// that no two threads get the same value.
alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t trans_counter = 0;

// Whole milliseconds of a time value, each part truncated toward zero, modulo
// 2^64: unsigned arithmetic keeps the low bits exact for any input.
uint64_t whole_ms(const struct timespec &t) noexcept {
    const auto sec = static_cast<uint64_t>(static_cast<int64_t>(t.tv_sec));
    const auto ms_of_ns = static_cast<uint64_t>(static_cast<int64_t>(t.tv_nsec) / 1000000);
    return sec * 1000u + ms_of_ns;
}

// Result of STRNCMP for a comparison the bounded compare refused: never 0, so
// a refused call never passes for equal strings.
constexpr int32_t refused_comparison = -1;

}  // namespace

}  // namespace kez::mem

namespace kez::seam {

void set_trans_counter(uint32_t value) noexcept {
    std::atomic_ref<uint32_t>(kez::mem::trans_counter).store(value, std::memory_order_relaxed);
}

}  // namespace kez::seam

extern "C" {

int32_t does_file_exist(const char *path) noexcept {
    if (path == nullptr) return 0;
    // Opened for reading as a stream would be, but without waiting: a FIFO
    // with no writer would hold a blocking open for good. Close-on-exec, so
    // the descriptor never reaches a child that another thread starts
    // meanwhile, and never the process's controlling terminal.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
}

uint32_t kez_get_trans_id(void) noexcept {
    // Unsigned: after 0xFFFFFFFF the counter wraps to 0, which is returned.
    return std::atomic_ref<uint32_t>(kez::mem::trans_counter)
               .fetch_add(1, std::memory_order_relaxed) +
           1u;
}

int32_t kez_difftime(const struct timespec *a, const struct timespec *b) noexcept {
    if (a == nullptr || b == nullptr) return 0;
    // The low 32 bits of the exact difference, read as signed.
    const uint64_t diff = kez::mem::whole_ms(*a) - kez::mem::whole_ms(*b);
    return static_cast<int32_t>(static_cast<uint32_t>(diff));
}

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
    if (kez::host::strcmp_s(s1, s1max, s2, &indicator) != 0) return kez::mem::refused_comparison;
    return indicator;
}

}  // extern "C"
