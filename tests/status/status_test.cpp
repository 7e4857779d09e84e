/*
 * Checks the status codes' text and numbers against tables written out by hand here. One table
 * pairs codes at the edges of their groups with exact names, the other gives the ranges in which a
 * value counts as a code. A sweep through the low values holds kez_status_string to those ranges,
 * and their size is then compared with the rows of KEZ_STATUS_MAP. A change to the codes therefore
 * has to be made in these tables as well.
 */
#include <iterator>
#include <set>

#include "kez_test.h"

namespace {

struct Named {
    uint32_t code;
    const char *name;
};

// Spelled out independently of the header's list.
constexpr Named kGroupEdges[] = {
    {0x000, "KEZ_SUCCESS_IN_PROCESS"},
    {0x001, "KEZ_SUCCESS"},
    {0x100, "KEZ_ERROR_NO_SESSION"},
    {0x103, "KEZ_ERROR_INVALID_PARM"},
    {0x112, "KEZ_ERROR_FILE_READ_FAILURE"},
    {0x200, "KEZ_ERROR_DEVICE_NOT_AUTHENTICATED"},
    {0x201, "KEZ_ERROR_DEVICE_AUTH_FAILURE"},
    {0x303, "KEZ_ERROR_DEVICE_UPGRADE_TOO_MANY_APPS"},
    {0x402, "KEZ_ERROR_APP_NOT_PROVISIONED_FOR_DEVICE"},
    {0x503, "KEZ_ERROR_SESSION_INVALID_KEY"},
    {0x600, "KEZ_ERROR_IPC_TIMEOUT"},
    {0x604, "KEZ_ERROR_PLATFORM_FAILURE"},
    {0x700, "KEZ_ERROR_DEVICE_OPERATION_FAIL"},
    {0x719, "KEZ_ERROR_MAX_PEER_CERTS_REACHED"},
    {0x720, "KEZ_ERROR_PEER_ALREADY_REGISTERED"},
    {0x729, "KEZ_ERROR_INCORRECT_KEY_PARM"},
    {0x730, "KEZ_ERROR_INVALID_APP"},
    {0x800, "KEZ_ERROR_DEVICE_READ_FAILURE"},
    {0x80F, "KEZ_ERROR_DEVICE_SESION_INIT_FAILURE"},
    {0x819, "KEZ_ERROR_DEVICE_UEFI_FAILURE"},
    {0x820, "KEZ_ERROR_DEVICE_IMGSIGN_FAILURE"},
    {0x822, "KEZ_ERROR_DEVICE_KDF_CHANGED"},
    {0x850, "KEZ_ERROR_ATTEST_SIZE_EXCEEDED"},
    {0x853, "KEZ_ERROR_DEVICE_REPEAT"},
    {0x900, "KEZ_ERROR_APP_UNREGISTERED"},
    {0x901, "KEZ_ERROR_DEVICE_UNREGISTERED"},
    {0x950, "KEZ_ERROR_KEZS_SET_DEBUG_LEVEL"},
    {0x952, "KEZ_ERROR_INVALID_DEBUG_LEVEL"},
    {0x953, "KEZ_ERROR_DEVICE_OID_NOT_FOUND"},
};

// The ranges that hold codes, inclusive.
constexpr std::pair<uint32_t, uint32_t> kCodeRanges[] = {
    {0x000, 0x001}, {0x100, 0x112}, {0x200, 0x201}, {0x300, 0x303}, {0x400, 0x402},
    {0x500, 0x503}, {0x600, 0x604}, {0x700, 0x719}, {0x720, 0x729}, {0x730, 0x730},
    {0x800, 0x819}, {0x820, 0x822}, {0x850, 0x853}, {0x900, 0x901}, {0x950, 0x953},
};

// Compared as whole text, so rewording the library's default string fails the tests for values
// that are not codes.
constexpr const char *kNoString = "ERROR: no string defined for this error";

// Both ends count as codes: 0x719 is one, while 0x71A falls in the gap before 0x720 and is not.
bool is_code(uint32_t v) {
    for (auto [lo, hi] : kCodeRanges)
        if (v >= lo && v <= hi) return true;
    return false;
}

TEST(StatusString, NamesAtGroupEdges) {
    for (auto [code, name] : kGroupEdges)
        EXPECT_STREQ(name, kez_status_string(code)) << std::hex << code;
}

TEST(StatusString, EveryValueUpToPastTheLastIsNamedExactlyWhenItIsACode) {
    std::set<std::string> names;
    int codes = 0;
    // The bound lies beyond the last code, 0x953, so the gaps between groups and the values after
    // the last group are tried too.
    for (uint32_t v = 0; v <= 0xA00; ++v) {
        const char *s = kez_status_string(v);
        // Fatal, because building a std::string from a null pointer below would be undefined.
        ASSERT_NE(s, nullptr);
        if (is_code(v)) {
            ++codes;
            EXPECT_STRNE(kNoString, s) << std::hex << v;
            // With a start position of 0, rfind can match only at the front, so this is a prefix
            // test.
            EXPECT_EQ(0, std::string(s).rfind("KEZ_", 0)) << s;
            EXPECT_TRUE(names.insert(s).second) << "duplicate name " << s;
        } else {
            EXPECT_STREQ(kNoString, s) << std::hex << v;
        }
    }
    // The ranges hold the header's codes and no others.
    const uint32_t rows[] = {
#define KEZ_TEST_ROW_(name, value, cxx) value,
        KEZ_STATUS_MAP(KEZ_TEST_ROW_)
#undef KEZ_TEST_ROW_
    };
    // The ranges add up to 115 values; a row added to the map without widening kCodeRanges makes
    // the counts differ.
    EXPECT_EQ(std::size(rows), static_cast<size_t>(codes));
}

TEST(StatusString, NonCodesGiveTheDefault) {
    // Mostly direct neighbours of the ranges. 0x10000 and 0x80000103 would pass for the codes
    // 0x000 and 0x103 if the lookup dropped the high bits.
    for (uint32_t v : {0x2u, 0x0FFu, 0x113u, 0x71Au, 0x72Fu, 0x731u, 0x81Fu, 0x823u, 0x854u, 0x902u,
                       0x94Fu, 0x954u, 0x10000u, 0x80000103u, 0xFFFFFFFFu})
        EXPECT_STREQ(kNoString, kez_status_string(v)) << std::hex << v;
}

TEST(StatusString, ConstantsMatchTheirValues) {
    EXPECT_EQ(259u, KEZ_ERROR_INVALID_PARM);
    EXPECT_EQ(262u, KEZ_ERROR_NO_RESOURCES);
    EXPECT_EQ(264u, KEZ_ERROR_UNSPECIFIED);
    EXPECT_EQ(267u, KEZ_ERROR_TLV_DATA);
    EXPECT_EQ(1536u, KEZ_ERROR_IPC_TIMEOUT);
    EXPECT_EQ(1539u, KEZ_ERROR_IPC_NOT_REGISTERED);
    EXPECT_EQ(1540u, KEZ_ERROR_PLATFORM_FAILURE);
    EXPECT_EQ(0x80Fu, KEZ_ERROR_DEVICE_SESION_INIT_FAILURE);
    EXPECT_EQ(2386u, KEZ_ERROR_INVALID_DEBUG_LEVEL);
}

// The last case is 0xFFFFFFFF, which a signed test for "at most 1" would wrongly accept as -1.
TEST(Success, OnlyZeroAndOne) {
    struct {
        uint32_t code;
        int want;
    } cases[] = {{0, 1},     {1, 1},          {2, 0},
                 {0x100, 0}, {0x7FFFFFFF, 0}, {static_cast<uint32_t>(-1), 0}};
    for (auto c : cases) EXPECT_EQ(c.want, kez_success(c.code)) << std::hex << c.code;
}

}  // namespace
