/*
 * Checks the bounded memory and string functions of kez::host, where 0 means done and a nonzero
 * result means refused. Most tests write into a Guarded buffer and end by checking that the bytes
 * around the destination are unchanged. Calls within a test share that buffer, so later checks can
 * depend on what earlier calls left in it.
 */
#include "host/safe.h"

#include <cstring>
#include <string>

#include "kez_test.h"

namespace {
using namespace kez::host;

// A destination with guard bytes on both sides, to catch any write outside it.
struct Guarded {
    // The array is 24 bytes long: guards at 0 to 3 and 20 to 23, with the 16 usable bytes between
    // them.
    static constexpr size_t kRoom = 16;
    char bytes[kRoom + 8];
    Guarded() { std::memset(bytes, 'G', sizeof bytes); }
    char *dest() { return bytes + 4; }
    bool guards_intact() const {
        for (size_t i = 0; i < 4; ++i)
            if (bytes[i] != 'G' || bytes[4 + kRoom + i] != 'G') return false;
        return true;
    }
};

TEST(MemcpyS, CopiesAndRefuses) {
    Guarded g;
    // Sixteen bytes fill the destination exactly and leave no terminator, so the result is
    // compared with memcmp, not as a string.
    EXPECT_EQ(0, memcpy_s(g.dest(), g.kRoom, "0123456789abcdef", 16));
    EXPECT_EQ(0, std::memcmp(g.dest(), "0123456789abcdef", 16));
    EXPECT_TRUE(g.guards_intact());

    EXPECT_NE(0, memcpy_s(nullptr, 4, "abcd", 4));
    EXPECT_NE(0, memcpy_s(g.dest(), 0, "abcd", 4));
    // A size above kRsizeMax is refused even though the count of 4 would fit.
    EXPECT_NE(0, memcpy_s(g.dest(), kRsizeMax + 1, "abcd", 4));
    EXPECT_NE(0, memcpy_s(g.dest(), g.kRoom, nullptr, 4));
    EXPECT_NE(0, memcpy_s(g.dest(), 4, "abcdefgh", 5));  // does not fit
    EXPECT_TRUE(g.guards_intact());
}

TEST(MemcpyS, OverlapIsRefusedButACopyOntoItselfIsANoOp) {
    char buf[16] = "abcdefghijklmno";
    EXPECT_EQ(0, memcpy_s(buf, 8, buf, 8));
    EXPECT_STREQ("abcdefghijklmno", buf);
    // Source bytes 0 to 7 and destination bytes 2 to 9 share bytes 2 to 7.
    EXPECT_NE(0, memcpy_s(buf + 2, 8, buf, 8));
}

TEST(StrncpyS, CopiesAtMostCountAndTerminates) {
    Guarded g;
    // A count beyond a short source is fine: the copy stops at its end.
    EXPECT_EQ(0, strncpy_s(g.dest(), g.kRoom, "abc", 15));
    EXPECT_STREQ("abc", g.dest());
    EXPECT_EQ(0, strncpy_s(g.dest(), g.kRoom, "abcdefgh", 4));
    EXPECT_STREQ("abcd", g.dest());
    EXPECT_EQ(0, strncpy_s(g.dest(), g.kRoom, "0123456789abcde", 15));
    EXPECT_STREQ("0123456789abcde", g.dest());
    EXPECT_TRUE(g.guards_intact());
}

TEST(StrncpyS, Refusals) {
    Guarded g;
    EXPECT_NE(0, strncpy_s(g.dest(), g.kRoom, "0123456789abcdef", 16));  // no room for NUL
    // The buffer started as 'G' bytes, so this NUL was written by the refused call: on overflow
    // the destination becomes an empty string.
    EXPECT_EQ('\0', g.dest()[0]);
    EXPECT_NE(0, strncpy_s(g.dest(), g.kRoom, nullptr, 3));
    EXPECT_NE(0, strncpy_s(nullptr, 4, "a", 1));
    EXPECT_NE(0, strncpy_s(g.dest(), 0, "a", 1));
    EXPECT_TRUE(g.guards_intact());
}

TEST(StrncatS, AppendsAndRefuses) {
    Guarded g;
    std::strcpy(g.dest(), "/run/x_");
    EXPECT_EQ(0, strncat_s(g.dest(), g.kRoom, "id", 99));
    EXPECT_STREQ("/run/x_id", g.dest());
    // Exactly full: 15 characters and the terminator.
    EXPECT_EQ(0, strncat_s(g.dest(), g.kRoom, "123456", 6));
    EXPECT_STREQ("/run/x_id123456", g.dest());
    EXPECT_TRUE(g.guards_intact());

    // Refilled here and below, because a refused append empties the string.
    std::strcpy(g.dest(), "/run/x_");
    EXPECT_NE(0, strncat_s(g.dest(), g.kRoom, nullptr, 2));  // a null source is a violation
    EXPECT_EQ('\0', g.dest()[0]);
    std::strcpy(g.dest(), "/run/x_");
    // 7 characters plus 9 plus the terminator need 17 bytes, one more than the room.
    EXPECT_NE(0, strncat_s(g.dest(), g.kRoom, "123456789", 9));  // overflow
    EXPECT_EQ('\0', g.dest()[0]);
    std::memset(g.dest(), 'x', g.kRoom);  // not terminated
    EXPECT_NE(0, strncat_s(g.dest(), g.kRoom, "a", 1));
    EXPECT_NE(0, strncat_s(nullptr, 4, "a", 1));
    EXPECT_TRUE(g.guards_intact());
}

TEST(StrnlenS, BoundedLength) {
    EXPECT_EQ(0u, strnlen_s(nullptr, 10));
    EXPECT_EQ(3u, strnlen_s("abc", 10));
    EXPECT_EQ(2u, strnlen_s("abc", 2));
    EXPECT_EQ(0u, strnlen_s("abc", 0));
}

TEST(StrcmpS, OrdersAndRefuses) {
    // "\xff" sorts after "a", so bytes compare as unsigned values. When the first max characters
    // are equal, the next one still decides: "abcx" and "abcy" with max 3 give -1.
    struct {
        const char *a, *b;
        rsize_t max;
        int sign;
    } cases[] = {
        {"abc", "abd", 3, -1},     {"abc", "abc", 3, 0}, {"abd", "abc", 3, 1},
        {"abc", "abd", 2, -1},     {"ab", "abc", 5, -1}, {"\xff", "a", 1, 1},
        {"adminX", "admin", 5, 1}, {"ab", "abc", 2, -1}, {"abc", "abc", 2, 0},
        {"abcx", "abcy", 3, -1},
    };
    for (auto c : cases) {
        int ind = 99;
        EXPECT_EQ(0, strcmp_s(c.a, c.max, c.b, &ind));
        EXPECT_EQ(c.sign, (ind > 0) - (ind < 0)) << c.a << " " << c.b;
    }
    int ind = 42;
    EXPECT_NE(0, strcmp_s(nullptr, 3, "a", &ind));
    EXPECT_NE(0, strcmp_s("a", 3, nullptr, &ind));
    EXPECT_NE(0, strcmp_s("a", 0, "a", &ind));
    EXPECT_NE(0, strcmp_s("a", static_cast<rsize_t>(-1), "a", &ind));
    EXPECT_NE(0, strcmp_s("a", 3, "a", nullptr));
    EXPECT_EQ(42, ind);  // a refused comparison leaves the indicator alone
}

TEST(SmemzeroS, ZeroesExactlyCount) {
    Guarded g;
    std::memset(g.dest(), 'x', g.kRoom);
    EXPECT_EQ(0, smemzero_s(g.dest(), 8, 8));
    // Lengths are given explicitly because the expected bytes include NULs.
    EXPECT_EQ(std::string(8, '\0') + std::string(8, 'x'), std::string(g.dest(), g.kRoom));
    EXPECT_NE(0, smemzero_s(nullptr, 8, 8));
    EXPECT_NE(0, smemzero_s(g.dest(), 0, 0));
    EXPECT_TRUE(g.guards_intact());
}

TEST(StrcpyToBuf, CopiesAndTerminatesWithinTheBuffer) {
    Guarded g;
    std::memset(g.dest(), 'x', g.kRoom);
    EXPECT_EQ(0, strcpy_to_buf(g.kRoom, g.dest(), "abcdefghijklmnopqrstuvwxyz", 15));
    EXPECT_STREQ("abcdefghijklmno", g.dest());
    // A count that does not fit is an error here too, but unlike strncpy_s the call leaves the
    // first 15 characters instead of an empty string.
    EXPECT_NE(0, strcpy_to_buf(g.kRoom, g.dest(), "abcdefghijklmnopqrstuvwxyz", 26));
    EXPECT_STREQ("abcdefghijklmno", g.dest());  // cut to fit, terminated
    EXPECT_EQ(0, strcpy_to_buf(g.kRoom, g.dest(), "", 0));
    EXPECT_STREQ("", g.dest());
    EXPECT_NE(0, strcpy_to_buf(g.kRoom, g.dest(), nullptr, 1));
    EXPECT_NE(0, strcpy_to_buf(0, g.dest(), "a", 1));
    EXPECT_TRUE(g.guards_intact());
}

}  // namespace
