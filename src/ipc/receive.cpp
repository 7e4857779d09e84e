// Receive: wait for the connection's socket, read at most one frame onto its
// queue of received messages, and hand out a copy of the oldest one.
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "host/host.h"
#include "host/safe.h"
#include "ipc/ipc.h"
#include "kez.h"
#include "log/log.h"
#include "tlv/tlv.h"

namespace kez::ipc {

kez_status_t queue_records(kez_ipc_ctx *ctx, const uint8_t *frame, uint32_t total) noexcept {
    constexpr uint64_t kRecordOverhead = kez::frame::kOverhead;
    kez_ipc_msg **tail = &ctx->msg_queue;
    while (*tail != nullptr) tail = &(*tail)->next;

    // Bounds in 64 bits, so that no length field can wrap them.
    uint64_t consumed = 0;
    while (consumed < total) {
        const uint64_t left = total - consumed;
        if (left < KEZ_IPC_MSG_LEN_FIELD) return KEZ_ERROR_IPC_BAD_MSG;
        uint8_t *position = const_cast<uint8_t *>(frame) + consumed;
        const uint32_t length = kez::tlv::get_be<uint32_t>(&position);
        if (length + kRecordOverhead > left || length > INT32_MAX) return KEZ_ERROR_IPC_BAD_MSG;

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
        consumed += length + kRecordOverhead;
    }
    return KEZ_SUCCESS;
}

}  // namespace kez::ipc

namespace {

// Waits up to |wait_ms| for the connection's socket and takes at most one
// frame onto its queue: the frame that an earlier receive kept half-read,
// or one that begins in the wait. The status of the wait and of the frame;
// a failed wait is the platform failure, with its record. A frame that is
// still under way when the wait is over is kept for the next receive, and
// the receive reports the time-out.
kez_status_t take_frame(kez_ipc_ctx *ctx, uint32_t component, uint32_t wait_ms) noexcept {
    using kez::ipc::Reading;
    const auto until = kez::ipc::frame_now() + std::chrono::milliseconds(wait_ms);
    int ready = 1;
    if (!kez::ipc::frame_under_way(ctx)) {
        if (ctx->fd < 0) {
            errno = EBADF;
            ready = -1;
        } else {
            ready = kez::host::gk_wait_readable(ctx->fd, wait_ms);
        }
    }
    uint8_t *frame = nullptr;
    uint32_t total = 0;
    // While a message is queued, a frame is begun only when it is there
    // whole: no frame is left half-read behind a queued message, so that a
    // caller that reads the socket itself once the queue is empty (as
    // kez::connection does) never meets the middle of one.
    const bool whole_only = ctx->msg_queue != nullptr;
    const Reading r = ready > 0
                          ? kez::ipc::read_frame(ctx, until, whole_only, component, &frame, &total)
                      : ready == 0 ? Reading::none
                                   : Reading::wait_failed;
    if (r == Reading::wait_failed) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "KEZ IPC receive error = %s\n",
                           kez::host::ErrnoText(errno).c_str());
        return KEZ_ERROR_PLATFORM_FAILURE;
    }
    if (r == Reading::frame) {
        kez_platform_debug(component | KEZ_DBG_BIT_ALL, "Received %d bytes %s:\n",
                           static_cast<int>(total), kez_ipc_type_string(ctx->ipc_type));
        const kez_status_t status = kez::ipc::queue_records(ctx, frame, total);
        kez_free_z(&frame, &total);
        return status;
    }
    kez_status_t status;
    if (r == Reading::none || r == Reading::kept) {
        status = KEZ_ERROR_IPC_TIMEOUT;
        if (wait_ms != 0)
            kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                               "Timeout after %dms on read from KEZS\n", static_cast<int>(wait_ms));
    } else {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "KEZS closed the socket without responding\n");
        status = KEZ_ERROR_IPC_CLOSED;
    }
    // Nothing new was taken: the queue may still hold a message to hand out.
    kez_platform_debug(component | KEZ_DBG_BIT_INFO,
                       "Didn't receive anything. : %s. finding messages from queue ..\n",
                       kez_status_string(status));
    return status;
}

// Hands out a copy of the oldest queued message and drops it from the
// queue; false, with nothing handed out, when the queue is empty or the copy
// cannot be made.
bool hand_out_oldest(kez_ipc_ctx *ctx, uint8_t **message, int32_t *length) noexcept {
    kez_ipc_msg *head = ctx->msg_queue;
    if (head == nullptr) return false;
    uint32_t size = head->size > 0 ? static_cast<uint32_t>(head->size) : 0;
    auto *copy = static_cast<uint8_t *>(kez::host::zalloc(size));
    *message = copy;
    if (copy == nullptr) return false;
    if (size != 0) kez::host::memcpy_s(copy, size, head->data, size);
    *length = static_cast<int32_t>(size);
    ctx->msg_queue = head->next;
    kez_free_z(&head->data, &size);
    kez::host::release(head);
    return true;
}

}  // namespace

extern "C" {

kez_status_t kez_linux_ipc_receive(kez_ipc_ctx *ctx, uint32_t timeout_ms, uint8_t **message,
                                   int32_t *length) noexcept {
    const uint32_t component = kez::log::component();
    if (ctx == nullptr || message == nullptr || length == nullptr) return KEZ_ERROR_INVALID_PARM;

    // While a message waits in the queue, only a frame that is ready at once
    // is taken.
    const uint32_t wait_ms = ctx->msg_queue == nullptr ? timeout_ms : 0;
    const kez_status_t status = take_frame(ctx, component, wait_ms);
    if (status == KEZ_ERROR_PLATFORM_FAILURE) return status;

    *length = 0;
    if (!hand_out_oldest(ctx, message, length))
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "IPC message dequeue error:%s\n",
                           kez_status_string(KEZ_ERROR_NO_RESOURCES));
    return status;
}

}  // extern "C"
