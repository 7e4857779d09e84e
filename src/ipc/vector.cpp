// IPC types and the operations vector with its six dispatchers.
#include <cstdint>

#include "host/host.h"
#include "kez.h"
#include "kez/wire/peers.hpp"

extern "C" {

// Keeps the process-wide table of transport callbacks and forwards each IPC call to its slot in
// it. Registration fills the table and has to come first: until then the dispatchers answer
// KEZ_ERROR_IPC_NOT_REGISTERED. The type helpers stand apart from the table and look types up in
// the peers list.
kez_ipc_ops *kez_ipc_vec = nullptr;

const char *kez_ipc_type_string(uint32_t type) noexcept {
    const kez::peers::type *t = kez::peers::type_for(type);
    return t != nullptr ? t->text : "invalid IPC type";
}

uint32_t kez_ipc_validate_type(uint32_t type) noexcept {
    // The type itself comes back, so a caller can test and use one value; 0 means the lookup
    // failed.
    return kez::peers::type_for(type) != nullptr ? type : 0;
}

// A null callback is accepted: only its own operation then reports not registered.
kez_status_t kez_register_ipc_cb(kez_ipc_init_fn init, kez_ipc_cleanup_fn cleanup,
                                 kez_ipc_open_fn open, kez_ipc_close_fn close, kez_ipc_send_fn send,
                                 kez_ipc_receive_fn receive) noexcept {
    // The old table goes before the new one is allocated, so when allocation fails the former
    // callbacks are gone too and every dispatcher reports not registered.
    kez::host::release(kez_ipc_vec);
    kez_ipc_vec = static_cast<kez_ipc_ops *>(kez::host::zalloc(sizeof(kez_ipc_ops)));
    if (kez_ipc_vec == nullptr) return KEZ_ERROR_NO_RESOURCES;
    *kez_ipc_vec = kez_ipc_ops{
        .init = init,
        .cleanup = cleanup,
        .open = open,
        .close = close,
        .send = send,
        .receive = receive,
    };
    return KEZ_SUCCESS;
}

// Each dispatcher: two loads and a call, arguments passed on untouched.
#define KEZ_DISPATCH_(slot, ...)                                                     \
    const kez_ipc_ops *ops = kez_ipc_vec;                                            \
    if (ops == nullptr || ops->slot == nullptr) return KEZ_ERROR_IPC_NOT_REGISTERED; \
    return ops->slot(__VA_ARGS__)

kez_status_t kez_ipc_init(uint32_t type, const char *name, kez_ipc_ctx **ctx) noexcept {
    KEZ_DISPATCH_(init, type, name, ctx);
}
kez_status_t kez_ipc_cleanup(kez_ipc_ctx **ctx) noexcept { KEZ_DISPATCH_(cleanup, ctx); }
kez_status_t kez_ipc_open(uint32_t type, const char *name, kez_ipc_ctx **ctx) noexcept {
    KEZ_DISPATCH_(open, type, name, ctx);
}
kez_status_t kez_ipc_close(kez_ipc_ctx **ctx) noexcept { KEZ_DISPATCH_(close, ctx); }
kez_status_t kez_ipc_send(kez_ipc_ctx *ctx, const uint8_t *buffer, uint32_t length) noexcept {
    KEZ_DISPATCH_(send, ctx, buffer, length);
}
// With no receive callback, neither *message nor *length is written, so check the status before
// reading them.
kez_status_t kez_ipc_receive(kez_ipc_ctx *ctx, uint32_t timeout_ms, uint8_t **message,
                             int32_t *length) noexcept {
    KEZ_DISPATCH_(receive, ctx, timeout_ms, message, length);
}

#undef KEZ_DISPATCH_

}  // extern "C"
