// Endpoint settings: per peer pair a protocol bit set, an IPv4 address and a
// TCP port (host byte order), and the suffix of the local socket names. Open
// reads them afresh at every connection.
#include <cstdint>

#include "host/safe.h"
#include "kez.h"

extern "C" {

uint32_t kezc_ipc_protocol = KEZ_IPC_PROTO_LOCAL;
uint32_t kezm_ipc_protocol = KEZ_IPC_PROTO_LOCAL;
uint32_t kezd_ipc_protocol = KEZ_IPC_PROTO_LOCAL;
uint32_t kez_ipc_kezc_addr = 0x7F000001u;
uint32_t kez_ipc_kezm_addr = 0x7F000001u;
uint32_t kez_ipc_kezd_addr = 0x7F000001u;
uint16_t kez_ipc_kezc_port = 7000;
uint16_t kez_ipc_kezm_port = 7001;
uint16_t kez_ipc_kezd_port = 7002;
char sockid[20] = "id";

void set_kezc_ipc_protocol(uint32_t protocol) noexcept { kezc_ipc_protocol = protocol; }
void set_kezm_ipc_protocol(uint32_t protocol) noexcept { kezm_ipc_protocol = protocol; }
void set_kezd_ipc_protocol(uint32_t protocol) noexcept { kezd_ipc_protocol = protocol; }
uint32_t get_kezc_ipc_protocol(void) noexcept { return kezc_ipc_protocol; }
uint32_t get_kezm_ipc_protocol(void) noexcept { return kezm_ipc_protocol; }
uint32_t get_kezd_ipc_protocol(void) noexcept { return kezd_ipc_protocol; }

void set_kez_ipc_kezc_addr(uint32_t addr) noexcept { kez_ipc_kezc_addr = addr; }
void set_kez_ipc_kezm_addr(uint32_t addr) noexcept { kez_ipc_kezm_addr = addr; }
void set_kez_ipc_kezd_addr(uint32_t addr) noexcept { kez_ipc_kezd_addr = addr; }
uint32_t get_kez_ipc_kezc_addr(void) noexcept { return kez_ipc_kezc_addr; }
uint32_t get_kez_ipc_kezm_addr(void) noexcept { return kez_ipc_kezm_addr; }
uint32_t get_kez_ipc_kezd_addr(void) noexcept { return kez_ipc_kezd_addr; }

void set_kez_ipc_kezc_port(uint16_t port) noexcept { kez_ipc_kezc_port = port; }
void set_kez_ipc_kezm_port(uint16_t port) noexcept { kez_ipc_kezm_port = port; }
void set_kez_ipc_kezd_port(uint16_t port) noexcept { kez_ipc_kezd_port = port; }
uint16_t get_kez_ipc_kezc_port(void) noexcept { return kez_ipc_kezc_port; }
uint16_t get_kez_ipc_kezm_port(void) noexcept { return kez_ipc_kezm_port; }
uint16_t get_kez_ipc_kezd_port(void) noexcept { return kez_ipc_kezd_port; }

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
