// Wire framing: a 4-byte big-endian payload length, the payload, and one
// checksum byte. Send builds a frame from a builder buffer and writes it
// whole within the frame's bound; the reader takes one frame off a socket
// within the same bound and verifies it.
#include "kez/frame.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "host/host.h"
#include "host/safe.h"
#include "ipc/ipc.h"
#include "kez.h"
#include "log/log.h"
#include "tlv/tlv.h"

namespace kez::ipc {
namespace {

// Pause before every read, in microseconds.
constexpr useconds_t kReadPauseUs = 1000;

}  // namespace
}  // namespace kez::ipc

namespace {

using kez::host::ErrnoText;
using kez::ipc::Deadline;

// Reads from |fd| once, again when a signal interrupts it.
ssize_t read_some(int fd, void *buf, size_t count) noexcept {
    ssize_t n;
    do {
        n = kez::host::gk_read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// True when |fd| stands at a TCP urgent mark: the byte there is out of
// band, so the count of pending bytes stops short of it and reads skip it.
bool at_urgent_mark(int fd) noexcept {
    int32_t mark = 0;
    return kez::host::gk_ioctl()(fd, SIOCATMARK, &mark) == 0 && mark != 0;
}

// The reading of one frame: its descriptor, the component of its records,
// and the time by which the whole frame must have arrived.
struct FrameRead {
    int fd;
    uint32_t component;
    Deadline bound;
};

// Waits for more of a frame: pauses, then asks how many bytes are pending,
// until some are, or the socket is readable with none counted (the end of
// input, or an urgent byte with more behind it), for the read to find.
// Between asks it waits for the socket without polling. False when the
// frame's time is up.
bool wait_for_input(const FrameRead &read) noexcept {
    const auto pending = kez::host::gk_ioctl();
    for (;;) {
        int32_t count = 0;
        kez::host::gk_pause(kez::ipc::kReadPauseUs);
        pending(read.fd, FIONREAD, &count);
        if (count != 0) return !read.bound.passed();
        if (kez::host::gk_wait_readable(read.fd, 0) > 0) return true;
        const uint64_t left = read.bound.left_ms();
        if (left == 0 || kez::host::gk_wait_readable(read.fd, left) < 0) {
            kez::host::gk_pause(kez::ipc::kReadPauseUs);
            return false;
        }
    }
}

// Shuts down a connection whose stream is out of step: part of a frame was
// taken and the rest cannot be. The bytes already waiting are discarded and
// both directions shut, so that every later receive finds the end of input
// and no byte of the cut frame is ever read as the start of one. The
// descriptor stays open; it remains the caller's to close.
void cut_off(int fd) noexcept {
    kez::host::gk_shutdown(fd, SHUT_RDWR);
    uint8_t discard[4096];
    for (;;) {
        int32_t count = 0;
        if (kez::host::gk_ioctl()(fd, FIONREAD, &count) < 0 || count <= 0) break;
        const size_t take = static_cast<size_t>(count) < sizeof discard ? static_cast<size_t>(count)
                                                                        : sizeof discard;
        if (read_some(fd, discard, take) <= 0) break;
    }
    kez::host::smemzero_s(discard, sizeof discard, sizeof discard);
}

// True when a frame may have begun on |fd|: bytes are pending, or the socket
// stands at an urgent byte with more behind it. False, with nothing taken,
// at the end of input or when the count cannot be had (that logged).
bool frame_waiting(int fd, uint32_t component) noexcept {
    int32_t waiting = 0;
    if (kez::host::gk_ioctl()(fd, FIONREAD, &waiting) < 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "ioctl fd = %d error '%s'\n", fd,
                           ErrnoText(errno).c_str());
        return false;
    }
    if (waiting > 0) return true;
    return at_urgent_mark(fd) && kez::host::gk_wait_readable(fd, 0) > 0;
}

// The bytes of one frame as the reader takes them: reads that may block,
// through the host layer, each after the first one behind a pause and a
// wait for input (wait_for_input); an EAGAIN is worth a record.
struct PausingSource {
    FrameRead frame;

    ssize_t read(uint8_t *at, size_t count) const noexcept {
        return read_some(frame.fd, at, count);
    }
    bool wait() const noexcept { return wait_for_input(frame); }
    static bool log_eagain() noexcept { return true; }
};

// Places a frame in a received-frame block: the length field as received,
// the payload, the checksum and a terminating zero; wiped and released when
// the frame is refused.
struct FrameStore {
    uint8_t *block = nullptr;
    uint32_t length = 0;  // the frame's, the terminator not counted

    uint8_t *take(uint32_t payload, const uint8_t (&field)[kez::frame::kLengthField]) noexcept {
        length = payload + kez::frame::kOverhead;
        block = static_cast<uint8_t *>(kez::host::zalloc(size_t{length} + 1));
        if (block == nullptr) return nullptr;
        kez::host::memcpy_s(block, sizeof field, field, sizeof field);
        return block + sizeof field;
    }
    void drop() noexcept {
        if (block != nullptr) kez_free_z(&block, &length);
    }
};

// How the C send's frame goes out: writes that never wait for room, through
// the host layer, and waits for room that end at the frame's deadline, all
// on the transport's clock (the seam's virtual one, when a test runs it).
struct SocketSink {
    int socket;

    ssize_t write(const iovec *parts, int count) const noexcept {
        // The send lays its frame out in one block: one piece.
        return count > 0 ? kez::host::gk_write_now(socket, parts[0].iov_base, parts[0].iov_len)
                         : 0;
    }
    int wait(kez::frame::bound::clock::time_point until) const noexcept {
        return kez::host::gk_wait_writable(socket, kez::ipc::ms_until(until));
    }
    static kez::frame::bound::clock::time_point now() noexcept { return kez::ipc::frame_now(); }
    int fd() const noexcept { return socket; }
};

}  // namespace

extern "C" {

kez_status_t kez_linux_ipc_send(kez_ipc_ctx *ctx, const uint8_t *buffer, uint32_t used) noexcept {
    const uint32_t component = kez::log::component();
    if (ctx == nullptr || buffer == nullptr || used < KEZ_IPC_MSG_LEN_FIELD)
        return KEZ_ERROR_INVALID_PARM;
    const uint32_t payload = used - KEZ_IPC_MSG_LEN_FIELD;
    if (!kez::frame::sendable(payload, component)) return KEZ_ERROR_INVALID_PARM;
    kez::frame::log_sending(payload, ctx, component);
    const uint8_t checksum = kez::frame::checksum(buffer + KEZ_IPC_MSG_LEN_FIELD, payload);

    uint32_t frame_length = payload + kez::frame::kOverhead;
    auto *frame = static_cast<uint8_t *>(kez::host::zalloc(frame_length));
    if (frame == nullptr) return KEZ_ERROR_NO_RESOURCES;
    uint8_t *cursor = frame;
    kez::tlv::put_be(&cursor, payload);
    kez::host::memcpy_s(cursor, payload, buffer + KEZ_IPC_MSG_LEN_FIELD, payload);
    frame[frame_length - 1] = checksum;

    // The whole frame, however many writes it takes, within the frame bound.
    SocketSink sink{ctx->fd};
    kez::frame::writer w(kez::frame::writer::laid_out, {frame, frame_length}, sink.now(),
                         kez::ipc::frame_stall());
    const kez_status_t status = kez::frame::write(sink, w, component);
    kez_free_z(&frame, &frame_length);
    return status;
}

// Once a byte of a frame is taken, a frame that cannot be read whole leaves
// the stream out of step: every such failure shuts the connection down (the
// descriptor stays open). A frame refused whole (its length below the
// smallest accepted, or its checksum) leaves the stream in step.
uint8_t *kez_ipc_read_message(int32_t fd, int32_t *total_length) noexcept {
    const uint32_t component = kez::log::component();
    if (total_length == nullptr) return nullptr;
    *total_length = 0;
    if (!frame_waiting(fd, component)) return nullptr;

    PausingSource source{{fd, component, Deadline(kez::ipc::send_wait_ms())}};
    FrameStore store;
    const kez::frame::read_result r = kez::frame::read(source, store);
    if (r.what != kez::frame::outcome::frame) {
        if (!r.in_step) cut_off(fd);
        return nullptr;
    }
    store.block[store.length] = 0;
    *total_length = static_cast<int32_t>(store.length);
    return store.block;
}

}  // extern "C"
