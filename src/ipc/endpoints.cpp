// Endpoint settings: per peer pair a protocol bit set, an IPv4 address and a
// TCP port (host byte order), and the suffix of the local socket names. Open
// reads them afresh at every connection.
#include <cstdint>

#include "host/safe.h"
#include "kez.h"

extern "C" {

// Each pair's three settings, their defaults, setters and getters.
#define KEZ_ENDPOINT_SETTINGS_(pair_, tag, default_address, default_port)                        \
    uint32_t tag##_ipc_protocol = KEZ_IPC_PROTO_LOCAL;                                           \
    uint32_t kez_ipc_##tag##_addr = default_address;                                             \
    uint16_t kez_ipc_##tag##_port = default_port;                                                \
    void set_##tag##_ipc_protocol(uint32_t protocol) noexcept { tag##_ipc_protocol = protocol; } \
    uint32_t get_##tag##_ipc_protocol(void) noexcept { return tag##_ipc_protocol; }              \
    void set_kez_ipc_##tag##_addr(uint32_t addr) noexcept { kez_ipc_##tag##_addr = addr; }       \
    uint32_t get_kez_ipc_##tag##_addr(void) noexcept { return kez_ipc_##tag##_addr; }            \
    void set_kez_ipc_##tag##_port(uint16_t port) noexcept { kez_ipc_##tag##_port = port; }       \
    uint16_t get_kez_ipc_##tag##_port(void) noexcept { return kez_ipc_##tag##_port; }
KEZ_IPC_TCP_PAIR_MAP(KEZ_ENDPOINT_SETTINGS_)
#undef KEZ_ENDPOINT_SETTINGS_

char sockid[20] = "id";

// The new suffix is cut to 19 characters and always terminated; every byte
// behind it is zero. A null suffix leaves the current one as it is.
void set_sock_id(const char *suffix) noexcept {
    if (suffix == nullptr) return;
    kez::host::smemzero_s(sockid, sizeof sockid, sizeof sockid);
    const size_t length = kez::host::strnlen_s(suffix, sizeof sockid - 1);
    kez::host::strcpy_to_buf(sizeof sockid, sockid, suffix, length);
}

char *get_sock_id(void) noexcept { return sockid; }

}  // extern "C"
