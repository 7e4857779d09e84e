// Internals of the Linux transport shared by its four source files: the
// frame checksum, the split of a received frame into queued messages and the
// send wait. Never exported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kez.h"

namespace kez::ipc {

// The checksum of a frame's payload: the one's complement of the byte sum
// modulo 256; 0xFF for no bytes (null data or a count of 0). Vectorised where
// the target has SSE2.
uint8_t frame_checksum(const uint8_t *data, uint32_t count) noexcept;
// The same sum, a byte at a time; the reference for the vectorised form.
uint8_t frame_checksum_portable(const uint8_t *data, uint32_t count) noexcept;

// Splits |total| bytes of a received frame into records (4-byte big-endian
// length L, L message bytes, one checksum byte) and appends each record's
// message to |ctx|'s queue. KEZ_SUCCESS, KEZ_ERROR_IPC_BAD_MSG when a record
// runs past the end (earlier records stay queued), or KEZ_ERROR_NO_RESOURCES.
// The frame stays the caller's.
kez_status_t queue_records(kez_ipc_ctx *ctx, const uint8_t *frame, uint32_t total) noexcept;

// How long one send may wait for room in a connection's socket buffer, in
// milliseconds: set on every socket that open connects, so that a peer that
// stops reading makes a send fail instead of blocking its thread for good.
// It also bounds the reading of one frame. Preset by tests through the seam.
uint32_t send_wait_ms() noexcept;
// Applies the send wait to the connected socket |fd|.
void limit_send_wait(int fd) noexcept;

}  // namespace kez::ipc
