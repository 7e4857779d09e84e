// The peer pairs of the IPC types: for each pair, the settings that choose
// its protocol, TCP address and port, and the form of the local path its
// listener binds. The library's open connects by these rules, and a
// listener written in C++ binds by the same ones, so the two cannot differ.
// Header-only and constexpr: it adds no symbol to any program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kez.h"

namespace kez::peers {

// The four pairs: who connects to whom.
enum class pair : uint8_t {
    client,  // types 1, 2: a KEZC client connects to the KEZS service
    mgmt,    // types 3, 4: the KEZM management client connects to KEZS
    device,  // types 5, 6: KEZS connects to the KEZD daemon of one device
    server,  // type 7: KEZS connects to a client's listener for asynchronous messages
};

// What follows the prefix in a local path.
enum class path_form : uint8_t {
    suffix,           // the socket-name suffix (sockid)
    name_and_suffix,  // the device name, '_' and the suffix
    name,             // the listener name
};

struct rule {
    pair which;
    const char *prefix;
    size_t prefix_length;
    path_form form;
    // The exported settings of the pair; null for the server pair, which is
    // always local.
    uint32_t *protocol;
    uint32_t *address;
    uint16_t *port;
};

// A local path and its terminator never take more than this many bytes.
inline constexpr size_t kMaxPathSize = 100;

namespace detail {
template <size_t N>
constexpr rule make(pair which, const char (&prefix)[N], path_form form, uint32_t *protocol,
                    uint32_t *address, uint16_t *port) noexcept {
    return {which, prefix, N - 1, form, protocol, address, port};
}
}  // namespace detail

inline constexpr rule kRules[] = {
    detail::make(pair::client, "/var/run/kezs_client_listener_", path_form::suffix,
                 &kezc_ipc_protocol, &kez_ipc_kezc_addr, &kez_ipc_kezc_port),
    detail::make(pair::mgmt, "/var/run/kezs_mgmt_listener_", path_form::suffix, &kezm_ipc_protocol,
                 &kez_ipc_kezm_addr, &kez_ipc_kezm_port),
    detail::make(pair::device, "/var/run/kezd_listener_", path_form::name_and_suffix,
                 &kezd_ipc_protocol, &kez_ipc_kezd_addr, &kez_ipc_kezd_port),
    detail::make(pair::server, "/var/run/kezc_server_listener_", path_form::name, nullptr, nullptr,
                 nullptr),
};

// The rule of |ipc_type|; null for a value that is no IPC type.
constexpr const rule *rule_for(uint32_t ipc_type) noexcept {
    switch (ipc_type) {
    case KEZC_TO_KEZS_SYNC:
    case KEZC_TO_KEZS_ASYNC: return &kRules[0];
    case KEZM_TO_KEZS_SYNC:
    case KEZM_TO_KEZS_ASYNC: return &kRules[1];
    case KEZS_TO_KEZD_SYNC:
    case KEZS_TO_KEZD_ASYNC: return &kRules[2];
    case KEZS_TO_KEZC_ASYNC: return &kRules[3];
    default: return nullptr;
    }
}

// The protocol of |ipc_type| (KEZ_IPC_PROTO_*) as the settings stand now;
// local for type 7 and for a value that is no IPC type.
inline uint32_t protocol_of(uint32_t ipc_type) noexcept {
    const rule *r = rule_for(ipc_type);
    return r != nullptr && r->protocol != nullptr ? *r->protocol : KEZ_IPC_PROTO_LOCAL;
}

enum class path_result : uint8_t {
    ok,
    invalid_type,   // not an IPC type
    missing_name,   // a device or listener name is needed and none was given
    too_long,       // the path and its terminator would pass kMaxPathSize
    slash_in_name,  // the name holds '/': it names a socket inside /var/run/ only
};

// Composes the local path of |ipc_type| into |out|, as the library's open
// connects to it: the prefix and, by the pair's form, the suffix (the first
// 20 bytes of sockid at most), the device name with '_' and the suffix, or
// the listener name. Types 1 to 4 ignore |name|. |out| is left empty unless
// the result is ok.
inline path_result compose_path(uint32_t ipc_type, const char *name, char (&out)[108]) noexcept {
    out[0] = '\0';
    const rule *r = rule_for(ipc_type);
    if (r == nullptr) return path_result::invalid_type;
    if (r->form == path_form::name_and_suffix && name == nullptr) return path_result::missing_name;
    const size_t suffix_length = ::strnlen(sockid, sizeof sockid);
    const size_t name_length = name != nullptr ? ::strnlen(name, kMaxPathSize) : 0;
    size_t size = r->prefix_length + 1;
    switch (r->form) {
    case path_form::suffix: size += suffix_length; break;
    case path_form::name_and_suffix: size += name_length + 1 + suffix_length; break;
    case path_form::name: size += name_length; break;
    }
    if (size > kMaxPathSize) return path_result::too_long;
    if (r->form != path_form::suffix && name != nullptr &&
        std::memchr(name, '/', name_length) != nullptr)
        return path_result::slash_in_name;
    if (r->form == path_form::name && name == nullptr) return path_result::missing_name;

    char *at = out;
    std::memcpy(at, r->prefix, r->prefix_length);
    at += r->prefix_length;
    if (r->form != path_form::suffix) {
        std::memcpy(at, name, name_length);
        at += name_length;
    }
    if (r->form == path_form::name_and_suffix) *at++ = '_';
    if (r->form != path_form::name) {
        std::memcpy(at, sockid, suffix_length);
        at += suffix_length;
    }
    *at = '\0';
    return path_result::ok;
}

}  // namespace kez::peers
