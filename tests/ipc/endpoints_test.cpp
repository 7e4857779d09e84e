/*
 * Checks the process-wide IPC endpoint settings: protocol, address and port for kezc, kezm and
 * kezd, and the socket id suffix. Values go in through the setters and are read back through the
 * getters or straight from the global variables behind them. No test puts a variable back, so the
 * defaults can be seen only while no setter has run in the process.
 */
#include <cstring>
#include <string>

#include "kez_test.h"

namespace {

TEST(EndpointSettings, DefaultsBeforeAnySetter) {
    EXPECT_EQ(KEZ_IPC_PROTO_LOCAL, get_kezc_ipc_protocol());
    EXPECT_EQ(KEZ_IPC_PROTO_LOCAL, get_kezm_ipc_protocol());
    EXPECT_EQ(KEZ_IPC_PROTO_LOCAL, get_kezd_ipc_protocol());
    EXPECT_EQ(0x7F000001u, get_kez_ipc_kezc_addr());
    EXPECT_EQ(0x7F000001u, get_kez_ipc_kezm_addr());
    EXPECT_EQ(0x7F000001u, get_kez_ipc_kezd_addr());
    EXPECT_EQ(7000, get_kez_ipc_kezc_port());
    EXPECT_EQ(7001, get_kez_ipc_kezm_port());
    EXPECT_EQ(7002, get_kez_ipc_kezd_port());
    // The initializer zero-fills the array behind "id", so comparing the whole of sockid also
    // proves that its tail is zero.
    const char expected[20] = "id";
    EXPECT_EQ(0, std::memcmp(expected, sockid, sizeof sockid));
    // Compares pointers: the getter hands out the array itself, not a copy.
    EXPECT_EQ(sockid, get_sock_id());
}

TEST(EndpointSettings, SettersStoreAnyValueUncheckedInTheirOwnVariable) {
    struct Setting {
        void (*set32)(uint32_t);
        uint32_t (*get32)();
        uint32_t *variable;
    };
    const Setting settings[] = {
        {set_kezc_ipc_protocol, get_kezc_ipc_protocol, &kezc_ipc_protocol},
        {set_kezm_ipc_protocol, get_kezm_ipc_protocol, &kezm_ipc_protocol},
        {set_kezd_ipc_protocol, get_kezd_ipc_protocol, &kezd_ipc_protocol},
        {set_kez_ipc_kezc_addr, get_kez_ipc_kezc_addr, &kez_ipc_kezc_addr},
        {set_kez_ipc_kezm_addr, get_kez_ipc_kezm_addr, &kez_ipc_kezm_addr},
        {set_kez_ipc_kezd_addr, get_kez_ipc_kezd_addr, &kez_ipc_kezd_addr},
    };
    uint32_t value = 0xA5A50000;
    for (const auto &s : settings) {
        s.set32(++value);
        EXPECT_EQ(value, s.get32());
        EXPECT_EQ(value, *s.variable);
    }
    // Each setter touched its own variable only.
    value = 0xA5A50000;
    // Restarting the count expects 0xA5A50001 to 0xA5A50006 again. A setter that overwrote an
    // earlier entry's variable passes the first loop and fails here.
    for (const auto &s : settings) EXPECT_EQ(++value, *s.variable);

    set_kez_ipc_kezc_port(1);
    set_kez_ipc_kezm_port(65535);
    set_kez_ipc_kezd_port(0);
    EXPECT_EQ(1, get_kez_ipc_kezc_port());
    EXPECT_EQ(65535, get_kez_ipc_kezm_port());
    EXPECT_EQ(0, get_kez_ipc_kezd_port());
    EXPECT_EQ(65535, kez_ipc_kezm_port);
}

TEST(EndpointSettings, SockIdKeepsAtMost19CharactersAndZeroesTheRest) {
    const struct {
        std::string input, kept;
    } cases[] = {
        {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},        // exactly 19
        {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs"},  // 25: cut
        {"", ""},
        {"x", "x"},  // after a longer suffix
    };
    // The order matters: the empty string follows a full buffer, so characters left over from the
    // 25-character input would show.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        set_sock_id(c.input.c_str());
        char expected[20] = {};
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the rest is zeros
        std::memcpy(expected, c.kept.data(), c.kept.size());
        EXPECT_EQ(0, std::memcmp(expected, sockid, sizeof sockid));
    }
}

TEST(EndpointSettings, SockIdWithNullKeepsTheSuffix) {
    // Differs from the default "id", so a null that restored the default would be noticed as well
    // as one that cleared the suffix.
    set_sock_id("kept");
    set_sock_id(nullptr);
    EXPECT_STREQ("kept", get_sock_id());
}

}  // namespace
