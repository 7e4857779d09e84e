// Internals of the Linux transport shared by its four source files: the
// frame checksum, the split of a received frame into queued messages and the
// send wait. Never exported.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "kez.h"
#include "kez/wire/frame.hpp"

namespace kez::ipc {

// The checksum of a frame's payload: the one's complement of the byte sum
// modulo 256; 0xFF for no bytes (null data or a count of 0). Vectorised where
// the target has SSE2; kez/wire/frame.hpp holds it, for every reader of frames.
inline uint8_t frame_checksum(const uint8_t *data, uint32_t count) noexcept {
    return kez::frame::checksum(data, count);
}
// The same sum, a byte at a time; the reference for the vectorised form.
inline uint8_t frame_checksum_portable(const uint8_t *data, uint32_t count) noexcept {
    return kez::frame::checksum_portable(data, count);
}

// Splits |total| bytes of a received frame into records (4-byte big-endian
// length L, L message bytes, one checksum byte) and appends each record's
// message to |ctx|'s queue. KEZ_SUCCESS, KEZ_ERROR_IPC_BAD_MSG when a record
// runs past the end (earlier records stay queued), or KEZ_ERROR_NO_RESOURCES.
// The frame stays the caller's.
kez_status_t queue_records(kez_ipc_ctx *ctx, const uint8_t *frame, uint32_t total) noexcept;

// The bound of one frame, in milliseconds: the longest a send may take to
// write a whole frame, a read to take one in once its first byte came, and an
// open to connect. Set as SO_SNDTIMEO on every socket that open connects, for
// other writers of the socket. Preset by tests through the seam.
uint32_t send_wait_ms() noexcept;
// Applies the send wait to the connected socket |fd|.
void limit_send_wait(int fd) noexcept;

// The stall of the frame bound (kez::frame::bound): KEZ_IPC_FRAME_STALL_MS,
// unless a test shortened it through the seam.
std::chrono::milliseconds frame_stall() noexcept;

// The transport's clock as the frame bound takes it: the host layer's
// monotonic time (the seam's virtual time, when a test runs it).
inline kez::frame::bound::clock::time_point frame_now() noexcept {
    return kez::frame::bound::clock::time_point(std::chrono::microseconds(host::gk_now_us()));
}
// Milliseconds from now until |until|, rounded up; 0 once it has passed.
inline uint64_t ms_until(kez::frame::bound::clock::time_point until) noexcept {
    const auto left = until - frame_now();
    if (left.count() <= 0) return 0;
    return static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// How far a receive may read on past its time-out while the bytes of a frame
// keep coming at once, before it keeps the frame for the next receive.
inline constexpr std::chrono::milliseconds kReceiveOverrun{100};

// How the reading of a frame on a connection stands when read_frame returns.
enum class Reading : uint8_t {
    frame,        // a whole frame, verified, handed out
    none,         // no byte of a frame came in the time given
    end,          // the end of input, before any byte of a frame
    kept,         // part of a frame came, not the rest in the time given: the
                  // frame is kept with the context for the next receive
    refused,      // the frame was refused or given up, with the reader's
                  // records; the connection is shut down where the stream is
                  // out of step
    wait_failed,  // the wait for a frame to begin failed (errno says why)
};

// Reads one frame from |ctx|'s socket: goes on with the frame that an
// earlier call kept for |ctx|, or begins one (the caller found the socket
// readable). Stops when the frame is whole or over, or when it would have to
// wait past |until| (kReceiveOverrun more while its bytes keep coming): a
// frame under way then is kept. With |whole_only| (a message is queued, and
// a receive then takes only a frame that is there at once) no frame is
// begun that has plainly not come whole: Reading::none, nothing taken. A
// whole frame's block (length field, payload, checksum, a zero) is handed
// out at |block|, its length without the zero at |length|; the caller
// releases it with kez_free_z.
Reading read_frame(kez_ipc_ctx *ctx, kez::frame::bound::clock::time_point until, bool whole_only,
                   uint32_t component, uint8_t **block, uint32_t *length) noexcept;
// True when a frame is kept for |ctx|.
bool frame_under_way(const kez_ipc_ctx *ctx) noexcept;
// Ends the frame kept for |ctx|, if there is one: wiped and released. Close
// calls it before it frees the context.
void forget_frame(const kez_ipc_ctx *ctx) noexcept;

// The point of the monotonic clock by which an operation must be over.
class Deadline {
public:
    explicit Deadline(uint32_t ms) noexcept : at_us_(host::gk_now_us() + uint64_t{ms} * 1000) {}
    bool passed() const noexcept { return host::gk_now_us() >= at_us_; }
    // Milliseconds left, rounded up; 0 once it has passed.
    uint64_t left_ms() const noexcept {
        const uint64_t now = host::gk_now_us();
        return now >= at_us_ ? 0 : (at_us_ - now + 999) / 1000;
    }

private:
    uint64_t at_us_;
};

}  // namespace kez::ipc
