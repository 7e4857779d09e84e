// Receive: wait for the connection's socket, read at most one frame onto its
// queue of received messages, and hand out a copy of the oldest one.
#include <cerrno>
#include <cstdint>

#include "host/host.h"
#include "host/safe.h"
#include "ipc/ipc.h"
#include "kez.h"
#include "log/log.h"
#include "tlv/tlv.h"

namespace kez::ipc {

kez_status_t queue_records(kez_ipc_ctx *ctx, const uint8_t *frame, uint32_t total) noexcept {
    constexpr uint64_t record_overhead = KEZ_IPC_MSG_LEN_FIELD + 1;
    kez_ipc_msg **tail = &ctx->msg_queue;
    while (*tail != nullptr) tail = &(*tail)->next;

    // Bounds in 64 bits, so that no length field can wrap them.
    uint64_t consumed = 0;
    while (consumed < total) {
        const uint64_t left = total - consumed;
        if (left < KEZ_IPC_MSG_LEN_FIELD) return KEZ_ERROR_IPC_BAD_MSG;
        uint8_t *position = const_cast<uint8_t *>(frame) + consumed;
        const uint32_t length = kez::tlv::get_be<uint32_t>(&position);
        if (length + record_overhead > left || length > INT32_MAX) return KEZ_ERROR_IPC_BAD_MSG;

        auto *node = static_cast<kez_ipc_msg *>(kez::host::zalloc(sizeof(kez_ipc_msg)));
        if (node == nullptr) return KEZ_ERROR_NO_RESOURCES;
        node->next = nullptr;
        node->data = static_cast<uint8_t *>(kez::host::zalloc(length));
        if (node->data == nullptr) {
            kez::host::release(node);
            return KEZ_ERROR_NO_RESOURCES;
        }
        node->size = static_cast<int32_t>(length);
        if (length != 0) kez::host::memcpy_s(node->data, length, position, length);
        *tail = node;
        tail = &node->next;
        consumed += length + record_overhead;
    }
    return KEZ_SUCCESS;
}

}  // namespace kez::ipc

extern "C" {

kez_status_t kez_linux_ipc_receive(kez_ipc_ctx *ctx, uint32_t timeout_ms, uint8_t **message,
                                   int32_t *length) noexcept {
    const uint32_t component = kez::log::component();
    if (ctx == nullptr || message == nullptr || length == nullptr) return KEZ_ERROR_INVALID_PARM;

    // While a message waits in the queue, only a frame that is ready at once
    // is taken.
    const uint32_t wait_ms = ctx->msg_queue == nullptr ? timeout_ms : 0;
    int ready;
    if (ctx->fd < 0) {
        errno = EBADF;
        ready = -1;
    } else {
        ready = kez::host::gk_wait_readable(ctx->fd, wait_ms);
    }
    if (ready < 0) {
        char buf[kez::host::error_text_size];
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "KEZ IPC receive error = %s\n",
                           kez::host::error_text(errno, buf));
        return KEZ_ERROR_PLATFORM_FAILURE;
    }

    kez_status_t status;
    if (ready == 0) {
        status = KEZ_ERROR_IPC_TIMEOUT;
        if (wait_ms != 0)
            kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Timeout after %dms on read from KEZS\n",
                               static_cast<int>(wait_ms));
        kez_platform_debug(component | KEZ_DBG_BIT_INFO,
                           "Didn't receive anything. : %s. finding messages from queue ..\n",
                           kez_status_string(status));
    } else {
        int32_t total = 0;
        uint8_t *frame = kez_ipc_read_message(ctx->fd, &total);
        if (frame == nullptr || total <= 0) {
            kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                               "KEZS closed the socket without responding\n");
            status = KEZ_ERROR_IPC_CLOSED;
            kez_platform_debug(component | KEZ_DBG_BIT_INFO,
                               "Didn't receive anything. : %s. finding messages from queue ..\n",
                               kez_status_string(status));
        } else {
            kez_platform_debug(component | KEZ_DBG_BIT_ALL, "Received %d bytes %s:\n", total,
                               kez_ipc_type_string(ctx->ipc_type));
            status = kez::ipc::queue_records(ctx, frame, static_cast<uint32_t>(total));
        }
        uint32_t held = total > 0 ? static_cast<uint32_t>(total) : 0;
        kez_free_z(&frame, &held);
    }

    *length = 0;
    kez_ipc_msg *head = ctx->msg_queue;
    if (head == nullptr) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "IPC message dequeue error:%s\n",
                           kez_status_string(KEZ_ERROR_NO_RESOURCES));
        return status;
    }
    uint32_t size = head->size > 0 ? static_cast<uint32_t>(head->size) : 0;
    auto *copy = static_cast<uint8_t *>(kez::host::zalloc(size));
    *message = copy;
    if (copy == nullptr) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "IPC message dequeue error:%s\n",
                           kez_status_string(KEZ_ERROR_NO_RESOURCES));
        return status;
    }
    if (size != 0) kez::host::memcpy_s(copy, size, head->data, size);
    *length = static_cast<int32_t>(size);
    ctx->msg_queue = head->next;
    kez_free_z(&head->data, &size);
    kez::host::release(head);
    return status;
}

}  // extern "C"
