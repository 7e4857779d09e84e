// The IPC types and their peer pairs, made from the lists of kez.h
// (KEZ_IPC_TYPE_MAP, KEZ_IPC_PAIR_MAP, KEZ_IPC_TCP_PAIR_MAP): for each pair,
// the settings that choose its protocol, TCP address and port, and the form
// of the local path its listener binds. The library's open connects by these
// rules, and a listener written in C++ binds by the same ones, so the two
// cannot differ. Header-only and constexpr: it adds no symbol to any program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kez.h"

namespace kez::peers {

// The peer pairs of KEZ_IPC_PAIR_MAP, in its order: who connects to whom.
enum class pair : uint8_t {
#define KEZ_PEERS_PAIR_(which, connector, listener, prefix, form) which,
    KEZ_IPC_PAIR_MAP(KEZ_PEERS_PAIR_)
#undef KEZ_PEERS_PAIR_
};

// What follows the prefix in a local path.
enum class path_form : uint8_t {
    suffix,           // the socket-name suffix (sockid)
    name_and_suffix,  // the device name, '_' and the suffix
    name,             // the listener name
};

struct rule {
    pair which;
    const char *connector;  // the component that connects ("KEZC")
    const char *listener;   // the component that listens ("KEZS")
    const char *prefix;
    size_t prefix_length;
    path_form form;
    // The exported settings of the pair (KEZ_IPC_TCP_PAIR_MAP); null for a
    // pair that is always local.
    uint32_t *protocol;
    uint32_t *address;
    uint16_t *port;
};

// One IPC type of KEZ_IPC_TYPE_MAP.
struct type {
    kez_ipc_type value;
    const char *name;  // the enumerator's name ("KEZC_TO_KEZS_SYNC")
    const char *text;  // kez_ipc_type_string's name ("sync KEZC to KEZS")
    pair which;
};

// A local path and its terminator never take more than this many bytes.
inline constexpr size_t kMaxPathSize = 100;

// The bound of one send, in milliseconds: the whole frame is written within
// it (signals and partial writes included) or the send fails. The library's
// open sets it on every socket it connects and kez::listener on every one it
// accepts; it also bounds the reading of a begun frame.
inline constexpr uint32_t kSendWaitMs = KEZ_IPC_SEND_WAIT_MS;

namespace detail {
template <size_t N>
constexpr rule make(pair which, const char *connector, const char *listener,
                    const char (&prefix)[N], path_form form) noexcept {
    rule r{which, connector, listener, prefix, N - 1, form, nullptr, nullptr, nullptr};
#define KEZ_PEERS_SETTINGS_(pair_, tag, address_, port_) \
    if (which == pair::pair_) {                          \
        r.protocol = &tag##_ipc_protocol;                \
        r.address = &kez_ipc_##tag##_addr;               \
        r.port = &kez_ipc_##tag##_port;                  \
    }
    KEZ_IPC_TCP_PAIR_MAP(KEZ_PEERS_SETTINGS_)
#undef KEZ_PEERS_SETTINGS_
    return r;
}
}  // namespace detail

// The rules of the pairs, in the order of enum pair.
inline constexpr rule kRules[] = {
#define KEZ_PEERS_RULE_(which, connector, listener, prefix, form) \
    detail::make(pair::which, #connector, #listener, prefix, path_form::form),
    KEZ_IPC_PAIR_MAP(KEZ_PEERS_RULE_)
#undef KEZ_PEERS_RULE_
};

// Every IPC type, in the order of KEZ_IPC_TYPE_MAP.
inline constexpr type kTypes[] = {
#define KEZ_PEERS_TYPE_(name, value, which, text) {name, #name, text, pair::which},
    KEZ_IPC_TYPE_MAP(KEZ_PEERS_TYPE_)
#undef KEZ_PEERS_TYPE_
};

// The entry of |ipc_type|; null for a value that is no IPC type.
constexpr const type *type_for(uint32_t ipc_type) noexcept {
    for (const type &t : kTypes)
        if (t.value == ipc_type) return &t;
    return nullptr;
}

// The rule of |ipc_type|; null for a value that is no IPC type.
constexpr const rule *rule_for(uint32_t ipc_type) noexcept {
    const type *t = type_for(ipc_type);
    return t != nullptr ? &kRules[static_cast<size_t>(t->which)] : nullptr;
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
