// The table of peer pairs: the local path each IPC type's listener binds,
// as the library's open composes it, and the settings each pair reads.
#include "kez/wire/peers.hpp"

#include <cstring>
#include <string>

#include "kez.h"
#include "kez_test.h"

namespace {

using kez::peers::path_result;

// Covers each type with its name absent, empty, ordinary or at the limit. The types with a fixed
// path accept a null name, or even "a/b", because the name never enters the path; the others
// refuse null, and the kezd pair also refuses a slash.
TEST(Peers, ComposesTheLocalPathOfEveryType) {
    const std::string server_prefix = "/var/run/kezc_server_listener_";
    // The minus one leaves room for the terminating zero, so the prefix plus this name fills the
    // limit exactly and one more "n" must be refused.
    const std::string longest(kez::peers::kMaxPathSize - 1 - server_prefix.size(), 'n');
    const std::string too_long = longest + "n";
    const struct {
        uint32_t type;
        const char *name;
        path_result result;
        std::string path;
    } cases[] = {
        {KEZC_TO_KEZS_SYNC, nullptr, path_result::ok, "/var/run/kezs_client_listener_id"},
        {KEZC_TO_KEZS_ASYNC, "a/b", path_result::ok, "/var/run/kezs_client_listener_id"},
        {KEZM_TO_KEZS_SYNC, nullptr, path_result::ok, "/var/run/kezs_mgmt_listener_id"},
        {KEZM_TO_KEZS_ASYNC, "ignored", path_result::ok, "/var/run/kezs_mgmt_listener_id"},
        {KEZS_TO_KEZD_SYNC, "dev0", path_result::ok, "/var/run/kezd_listener_dev0_id"},
        {KEZS_TO_KEZD_ASYNC, "", path_result::ok, "/var/run/kezd_listener__id"},
        {KEZS_TO_KEZD_SYNC, nullptr, path_result::missing_name, ""},
        {KEZS_TO_KEZD_ASYNC, "../x", path_result::slash_in_name, ""},
        {KEZS_TO_KEZC_ASYNC, "app", path_result::ok, server_prefix + "app"},
        {KEZS_TO_KEZC_ASYNC, longest.c_str(), path_result::ok, server_prefix + longest},
        {KEZS_TO_KEZC_ASYNC, too_long.c_str(), path_result::too_long, ""},
        {KEZS_TO_KEZC_ASYNC, nullptr, path_result::missing_name, ""},
        {0, nullptr, path_result::invalid_type, ""},
        {kez::test::kPastTheLastType, "x", path_result::invalid_type, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << (c.name ? c.name : "(null)"));
        char out[108];
        // The non-zero fill means that the empty string expected of a refusal can come only from a
        // terminator compose_path wrote itself.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(c.result, kez::peers::compose_path(c.type, c.name, out));
        EXPECT_EQ(c.path, std::string(out));
    }
}

TEST(Peers, EachPairReadsItsOwnSettings) {
    // Addresses are compared, not values, so a pair wired to another pair's setting fails even
    // while both hold the same value.
    EXPECT_EQ(&kezc_ipc_protocol, kez::peers::rule_for(KEZC_TO_KEZS_ASYNC)->protocol);
    EXPECT_EQ(&kez_ipc_kezm_port, kez::peers::rule_for(KEZM_TO_KEZS_SYNC)->port);
    EXPECT_EQ(&kez_ipc_kezd_addr, kez::peers::rule_for(KEZS_TO_KEZD_ASYNC)->address);
    // This pair has no protocol setting, so protocol_of has to fall back to local below.
    EXPECT_EQ(nullptr, kez::peers::rule_for(KEZS_TO_KEZC_ASYNC)->protocol);
    EXPECT_EQ(nullptr, kez::peers::rule_for(0));

    set_kezd_ipc_protocol(KEZ_IPC_PROTO_TCP);
    EXPECT_EQ(KEZ_IPC_PROTO_TCP, kez::peers::protocol_of(KEZS_TO_KEZD_SYNC));
    EXPECT_EQ(KEZ_IPC_PROTO_LOCAL, kez::peers::protocol_of(KEZC_TO_KEZS_SYNC));
    EXPECT_EQ(KEZ_IPC_PROTO_LOCAL, kez::peers::protocol_of(KEZS_TO_KEZC_ASYNC));
    // The setting is process-wide and would carry over into later tests.
    set_kezd_ipc_protocol(KEZ_IPC_PROTO_LOCAL);
}

}  // namespace
