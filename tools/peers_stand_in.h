// Where each IPC type's connector connects, until the library's own table of
// peer pairs is installed beside kez.h; the same interface, so that the
// listener changes only its include when it is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kez.h"

namespace kez::peers {

enum class pair { client, mgmt, device, server };

struct rule {
    pair which;
    const char *prefix;
    const uint32_t *protocol;  // null for type 7, which is local only
    const uint32_t *address;
    const uint16_t *port;
};

inline constexpr rule rules[] = {
    {pair::client, "/var/run/kezs_client_listener_", &kezc_ipc_protocol, &kez_ipc_kezc_addr,
     &kez_ipc_kezc_port},
    {pair::mgmt, "/var/run/kezs_mgmt_listener_", &kezm_ipc_protocol, &kez_ipc_kezm_addr,
     &kez_ipc_kezm_port},
    {pair::device, "/var/run/kezd_listener_", &kezd_ipc_protocol, &kez_ipc_kezd_addr,
     &kez_ipc_kezd_port},
    {pair::server, "/var/run/kezc_server_listener_", nullptr, nullptr, nullptr},
};

// The rule of |ipc_type|, null for an invalid type.
constexpr const rule *rule_for(uint32_t ipc_type) {
    if (ipc_type < 1 || ipc_type > 7) return nullptr;
    return &rules[ipc_type == 7 ? 3 : (ipc_type - 1) / 2];
}

enum class path_result { ok, invalid_type, no_name, bad_name, too_long };

// The local path that the library's open of |ipc_type| connects to.
inline path_result compose_path(uint32_t ipc_type, const char *name, char (&out)[108]) {
    const rule *r = rule_for(ipc_type);
    if (r == nullptr) return path_result::invalid_type;
    const bool named = r->which == pair::device || r->which == pair::server;
    if (named && name == nullptr) return path_result::no_name;
    if (named && std::strchr(name, '/') != nullptr) return path_result::bad_name;
    int n = r->which == pair::device   ? std::snprintf(out, sizeof out, "%s%s_%.19s", r->prefix, name, sockid)
            : r->which == pair::server ? std::snprintf(out, sizeof out, "%s%s", r->prefix, name)
                                       : std::snprintf(out, sizeof out, "%s%.19s", r->prefix, sockid);
    return n < 0 || n > 99 ? path_result::too_long : path_result::ok;
}

}  // namespace kez::peers
