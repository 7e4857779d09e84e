// The small helpers: transaction ids, time differences, random-to-characters
// conversion, the bounded comparison and the file test.
#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fds.h"
#include "kez_test.h"
#include "seam.h"

namespace {

// --- transaction ids ------------------------------------------------------

// The counter starts at 0 when the library is loaded. The check runs in a
// freshly started copy of this test executable, so it holds however the cases
// are run.
TEST(TransId, FirstCallsOfAProcessAre1Then2) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const uint32_t first = kez_get_trans_id();
            const uint32_t second = kez_get_trans_id();
            std::_Exit(first == 1 && second == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TransId, CountsOnAndWrapsThroughZero) {
    kez::seam::set_trans_counter(41);
    EXPECT_EQ(kez_get_trans_id(), 42u);
    EXPECT_EQ(kez_get_trans_id(), 43u);

    kez::seam::set_trans_counter(0xFFFFFFFEu);
    EXPECT_EQ(kez_get_trans_id(), 0xFFFFFFFFu);
    EXPECT_EQ(kez_get_trans_id(), 0u);
    EXPECT_EQ(kez_get_trans_id(), 1u);
}

// Threads drawing at once get distinct values, together exactly the next
// ones in sequence, here across the wrap.
TEST(TransId, ManyThreadsDrawDistinctValues) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    constexpr uint32_t kStart = 0xFFFFFFFFu - kThreads * kPerThread / 2;
    kez::seam::set_trans_counter(kStart);

    std::vector<std::vector<uint32_t>> drawn(kThreads);
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < kThreads; ++t)
            pool.emplace_back([&drawn, t] {
                drawn[t].reserve(kPerThread);
                for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(kez_get_trans_id());
            });
        for (auto &th : pool) th.join();
    }
    std::set<uint32_t> all;
    for (auto &v : drawn) all.insert(v.begin(), v.end());
    ASSERT_EQ(all.size(), size_t{kThreads} * kPerThread);
    std::set<uint32_t> want;
    for (uint32_t i = 1; i <= kThreads * kPerThread; ++i) want.insert(kStart + i);
    EXPECT_EQ(all, want);
}

// --- time differences -----------------------------------------------------

struct DiffCase {
    const char *what;
    struct timespec a, b;
    int32_t ms;
};

// The extremes of the host's time value: 64-bit seconds and nanoseconds, or
// 32-bit ones where time_t and long are (armhf).
using Seconds = decltype(timespec::tv_sec);
using Nanoseconds = decltype(timespec::tv_nsec);
constexpr Seconds max_s = std::numeric_limits<Seconds>::max();
constexpr Seconds min_s = std::numeric_limits<Seconds>::min();
constexpr Nanoseconds max_ns = std::numeric_limits<Nanoseconds>::max();
constexpr Nanoseconds min_ns = std::numeric_limits<Nanoseconds>::min();
// (2^63 - 1) / 10^6 - (-2^63) / 10^6 ms, low 32 bits; (2^31 - 1) / 10^6 -
// (-2^31) / 10^6 = 4294 ms.
constexpr int32_t extreme_ns_ms = sizeof(Nanoseconds) == 8 ? -140462612 : 4294;

const DiffCase diff_cases[] = {
    {"carry across the second", {2, 0}, {1, 999999999}, 1},
    {"sub-millisecond parts dropped first", {0, 1500000}, {0, 600000}, 1},
    {"one nanosecond across a millisecond", {0, 1000000}, {0, 999999}, 1},
    {"negative result", {1, 0}, {3, 0}, -2000},
    {"negative nanoseconds truncate toward zero", {0, -1500000}, {0, 0}, -1},
    {"largest positive", {2147483, 647000000}, {0, 0}, 2147483647},
    {"one past the largest wraps", {2147483, 648000000}, {0, 0}, -2147483647 - 1},
    {"2^32 ms wraps to 0", {4294967, 296000000}, {0, 0}, 0},
    {"below the smallest wraps", {0, 0}, {2147483, 649000000}, 2147483647},
    {"largest time value", {max_s, 999999999}, {0, 0}, -1},
    {"smallest time value", {min_s, -999999999}, {0, 0}, -999},
    {"largest minus smallest", {max_s, 999999999}, {min_s, -999999999}, 998},
    {"smallest minus largest", {min_s, 0}, {max_s, 0}, 1000},
    {"extreme nanoseconds", {0, max_ns}, {0, min_ns}, extreme_ns_ms},
    {"extreme nanoseconds reversed", {0, min_ns}, {0, max_ns}, -extreme_ns_ms},
};

TEST(Difftime, LowBitsOfTheExactMillisecondDifference) {
    for (const DiffCase &tc : diff_cases) EXPECT_EQ(kez_difftime(&tc.a, &tc.b), tc.ms) << tc.what;
}

TEST(Difftime, NullTimeValueGivesZero) {
    const struct timespec t { 5, 0 };
    EXPECT_EQ(kez_difftime(nullptr, &t), 0);
    EXPECT_EQ(kez_difftime(&t, nullptr), 0);
    EXPECT_EQ(kez_difftime(nullptr, nullptr), 0);
}

// --- random bytes to characters -------------------------------------------

std::string convert(uint32_t format, const std::vector<uint8_t> &bytes) {
    uint8_t *out = nullptr;
    const kez_status_t status =
        kez_rand_to_chars(bytes.data(), &out, static_cast<uint32_t>(bytes.size()), format);
    EXPECT_STATUS(KEZ_SUCCESS, status);
    if (out == nullptr) return {};
    std::string chars(reinterpret_cast<char *>(out), bytes.size());
    kez::host::release(out);
    return chars;
}

TEST(RandToChars, MappingOfEachFormat) {
    struct Case {
        uint32_t format;
        std::vector<uint8_t> bytes;
        const char *chars;
    };
    const Case cases[] = {
        {KEZ_RAND_FMT_DIGITS, {0x00, 0x7F, 0x80, 0xFF}, "0781"},
        {KEZ_RAND_FMT_ALNUM, {0x0A, 0x23, 0x24, 0x7F, 0x80, 0xFF}, "AZ0JK1"},
        {KEZ_RAND_FMT_ALPHA, {0x00, 0x19, 0x1A, 0x80, 0xFF}, "AZAYB"},
    };
    for (const Case &tc : cases) EXPECT_EQ(convert(tc.format, tc.bytes), tc.chars) << tc.format;
}

// Over all 256 byte values each format produces only its own characters, in
// exactly the proportions the interface documents.
TEST(RandToChars, DistributionOverAllByteValues) {
    std::vector<uint8_t> every(256);
    for (int i = 0; i < 256; ++i) every[i] = static_cast<uint8_t>(i);

    auto histogram = [](const std::string &chars) {
        std::map<char, int> h;
        for (char c : chars) ++h[c];
        return h;
    };
    auto expected = [](const std::string &alphabet, int usual,
                       const std::map<char, int> &exceptions) {
        std::map<char, int> h;
        for (char c : alphabet) h[c] = usual;
        for (auto [c, n] : exceptions) h[c] = n;
        return h;
    };
    const std::string digits = "0123456789", letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

    EXPECT_EQ(histogram(convert(KEZ_RAND_FMT_DIGITS, every)),
              expected(digits, 26, {{'9', 24}, {'0', 25}, {'8', 25}}));
    std::map<char, int> alnum_low{{'0', 7}, {'K', 7}};
    for (char c = 'L'; c <= 'Z'; ++c) alnum_low[c] = 6;
    EXPECT_EQ(histogram(convert(KEZ_RAND_FMT_ALNUM, every)),
              expected(digits + letters, 8, alnum_low));
    EXPECT_EQ(histogram(convert(KEZ_RAND_FMT_ALPHA, every)),
              expected(letters, 10, {{'Z', 8}, {'A', 9}, {'Y', 9}}));
}

// Four bytes give a block of exactly four characters: no terminator is
// added. The allocator reports the exact size only under AddressSanitizer.
TEST(RandToChars, FourBytesGiveFourCharactersAndNoTerminator) {
    const uint8_t bytes[4] = {0x00, 0x7F, 0x80, 0xFF};
    uint8_t *out = nullptr;
    ASSERT_STATUS(KEZ_SUCCESS, kez_rand_to_chars(bytes, &out, 4, KEZ_RAND_FMT_DIGITS));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out, "0781", 4), 0);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(malloc_usable_size(out), 4u);
#else
    EXPECT_GE(malloc_usable_size(out), 4u);
#endif
    kez::host::release(out);
}

// Refused before anything happens: no memory taken, the output pointer as it
// was, nothing logged.
TEST(RandToChars, BadArgumentsTouchNothing) {
    kez::test::HeapSeam seam;
    kez::test::LogTap tap;
    const uint8_t bytes[2] = {1, 2};
    uint8_t sentinel = 0;
    uint8_t *out = &sentinel;
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_rand_to_chars(bytes, &out, 0, KEZ_RAND_FMT_DIGITS));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_rand_to_chars(nullptr, &out, 2, KEZ_RAND_FMT_DIGITS));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM,
                  kez_rand_to_chars(bytes, nullptr, 2, KEZ_RAND_FMT_DIGITS));
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(kez::seam::alloc_calls(), 0);
    EXPECT_TRUE(tap.calls().empty());
}

TEST(RandToChars, NoMemoryGivesNullOutput) {
    kez::test::HeapSeam seam;
    kez::test::LogTap tap;
    const uint8_t bytes[2] = {1, 2};
    for (uint32_t format : {uint32_t{KEZ_RAND_FMT_ALNUM}, 3u}) {
        uint8_t sentinel = 0;
        uint8_t *out = &sentinel;
        seam.fail(1);
        EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, kez_rand_to_chars(bytes, &out, 2, format)) << format;
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_TRUE(tap.calls().empty());  // no memory comes before the format check
}

// An unknown format is logged once at error level, with the process's
// component, and the caller gets the unconverted copy to release.
TEST(RandToChars, UnsupportedFormatLogsAndKeepsTheCopy) {
    kez_set_debug_level(KEZD_DBG_INFO_ALL);
    const std::vector<uint8_t> bytes{0x00, 0x41, 0x80, 0xFF, 0x7F};
    struct Case {
        uint32_t format;
        const char *text;
    };
    for (const Case &tc : {Case{3, "ERROR: random-to-chars unsupported format 3\n"},
                           Case{0xFFFFFFFFu, "ERROR: random-to-chars unsupported format -1\n"}}) {
        kez::test::LogTap tap;
        uint8_t *out = nullptr;
        EXPECT_STATUS(
            KEZ_ERROR_INVALID_PARM,
            kez_rand_to_chars(bytes.data(), &out, static_cast<uint32_t>(bytes.size()), tc.format));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(out, out + bytes.size()), bytes);
        EXPECT_EQ(tap.calls(),
                  (std::vector<kez::test::LogCall>{
                      {(KEZD_DBG_INFO_ALL & KEZ_DBG_COMP_MASK) | KEZ_DBG_BIT_ERR, tc.text}}));
        kez::host::release(out);
    }
}

// --- bounded comparison ---------------------------------------------------

// At most count characters of the first string are walked, then the
// characters after them decide: an equality check never accepts a longer
// string.
TEST(Strncmp, OrdersTheStringsOverCountCharactersAndTheNext) {
    struct Case {
        const char *s1, *s2;
        int32_t count;
        int sign;
    };
    const Case cases[] = {
        {"abc", "abd", 3, -1},      {"abc", "abc", 3, 0},    {"abd", "abc", 3, 1},
        {"abc", "abd", 2, -1},      {"abcx", "abcy", 3, -1}, {"adminX", "admin", 5, 1},
        {"admin", "adminX", 5, -1}, {"ab", "abc", 2, -1},    {"abc", "abc", 2, 0},
        {"ab", "abc", 5, -1},       {"abc", "ab", 5, 1},     {"", "", 1, 0},
        {"abc", "abc", 1000, 0},    {"a", "\xE1", 1, -1},  // bytes compare unsigned
    };
    for (const Case &tc : cases) {
        const int32_t r = STRNCMP(tc.s1, tc.s2, tc.count);
        EXPECT_EQ((r > 0) - (r < 0), tc.sign) << tc.s1 << " / " << tc.s2 << " / " << tc.count;
    }
}

// The first string is read no further than the character after the count:
// an unterminated block of count + 1 characters is enough (AddressSanitizer
// sees any read past it).
TEST(Strncmp, ReadsTheFirstStringOnlyToTheCharacterAfterTheCount) {
    const auto block = std::make_unique<char[]>(6);
    std::memcpy(block.get(), "adminX", 6);
    EXPECT_GT(STRNCMP(block.get(), "admin", 5), 0);
    EXPECT_EQ(STRNCMP(block.get(), "adminX", 5), 0);
}

// A comparison the bounded compare refuses never passes for equal strings.
TEST(Strncmp, RefusedComparisonIsNeverEqual) {
    struct Case {
        const char *s1, *s2;
        int32_t count;
    };
    const Case cases[] = {
        {nullptr, "abc", 3},   {"abc", nullptr, 3},
        {nullptr, nullptr, 3}, {"abc", "abc", 0},
        {"abc", "abc", -1},    {"abc", "abc", std::numeric_limits<int32_t>::min()},
    };
    for (const Case &tc : cases)
        EXPECT_NE(STRNCMP(tc.s1, tc.s2, tc.count), 0)
            << (tc.s1 ? tc.s1 : "null") << " / " << (tc.s2 ? tc.s2 : "null") << " / " << tc.count;
}

// --- file test ------------------------------------------------------------

class DoesFileExist : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kez-helpers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const std::string &f : files) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string make_file(const char *name, mode_t mode) {
        std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            std::fputs("x", f);
            std::fclose(f);
        }
        chmod(path.c_str(), mode);
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(DoesFileExist, MissingAndReadableLeaveNoDescriptorOpen) {
    const std::string readable = make_file("readable", 0644);
    const int before = kez::test::open_fds();
    ASSERT_GT(before, 0u);
    EXPECT_EQ(does_file_exist((dir + "/missing").c_str()), 0);
    EXPECT_EQ(does_file_exist((dir + "/missing/below").c_str()), 0);
    EXPECT_EQ(does_file_exist(""), 0);
    EXPECT_EQ(does_file_exist(nullptr), 0);
    EXPECT_EQ(does_file_exist(readable.c_str()), 1);
    EXPECT_EQ(does_file_exist(readable.c_str()), 1);
    EXPECT_EQ(kez::test::open_fds(), before);
}

// A FIFO can be opened for reading whether or not a writer has it open: the
// test answers at once, without waiting for a writer, and leaves no reader.
TEST_F(DoesFileExist, FifoWithoutAWriterAnswersAtOnce) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    files.push_back(fifo);
    std::atomic<bool> done{false}, rescued{false};
    // Frees a test that waits for a writer, after about 30 seconds.
    std::thread rescue([&] {
        for (int i = 0; i < 3000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (!done) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                rescued = true;
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const int before = kez::test::open_fds();
    const int32_t result = does_file_exist(fifo.c_str());
    done = true;
    rescue.join();
    EXPECT_FALSE(rescued) << "waited for a writer";
    EXPECT_EQ(1, result);
    EXPECT_EQ(kez::test::open_fds(), before);
    errno = 0;
    EXPECT_EQ(-1, open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) << "a reader was left open";
    EXPECT_EQ(ENXIO, errno);
}

// While it lives, this thread works without the capabilities that let root
// (also the root of the test's user namespace) read any file, so that a file
// without read permission is unreadable to it as to any other user.
class WithoutReadOverride {
public:
    WithoutReadOverride() {
        ok_ = syscall(SYS_capget, &head_, saved_) == 0;
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            dropped[cap / 32].effective &= ~(1u << (cap % 32));
        ok_ = ok_ && syscall(SYS_capset, &head_, dropped) == 0;
    }
    ~WithoutReadOverride() {
        if (ok_) syscall(SYS_capset, &head_, saved_);
    }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool ok_ = false;
};

TEST_F(DoesFileExist, UnreadableFileIsZero) {
    const std::string unreadable = make_file("unreadable", 0);
    WithoutReadOverride unprivileged;
    ASSERT_TRUE(unprivileged.ok()) << std::strerror(errno);
    const int fd = open(unreadable.c_str(), O_RDONLY);
    ASSERT_LT(fd, 0) << "the file is still readable: nothing would be tested";
    const int before = kez::test::open_fds();
    EXPECT_EQ(does_file_exist(unreadable.c_str()), 0);
    EXPECT_EQ(kez::test::open_fds(), before);
}

}  // namespace
