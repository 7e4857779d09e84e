// Wire framing: a 4-byte big-endian payload length, the payload, and one
// checksum byte. Send builds a frame from a builder buffer and writes it
// whole within the frame's bound; the reader takes one frame off a socket
// within the same bound and verifies it.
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kez::ipc {
namespace {

// The reader accepts payloads of 5 to KEZ_IPC_MSG_MAX_PAYLOAD bytes.
constexpr uint32_t kMinPayload = 5;
// Pause before every read, in microseconds.
constexpr useconds_t kReadPauseUs = 1000;

}  // namespace

uint8_t frame_checksum_portable(const uint8_t *data, uint32_t count) noexcept {
    if (data == nullptr || count == 0) return 0xFF;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += data[i];
    return static_cast<uint8_t>(~sum);
}

#if defined(__SSE2__)
// psadbw against zero adds each 8-byte half of a block into a 64-bit lane;
// only the low 8 bits of the total matter. Four accumulators keep the adds
// independent of one another.
uint8_t frame_checksum(const uint8_t *data, uint32_t count) noexcept {
    if (data == nullptr || count == 0) return 0xFF;
    const __m128i zero = _mm_setzero_si128();
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    const size_t n = count;
    size_t i = 0;
    auto block = [&](size_t at) {
        return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at)), zero);
    };
    for (; i + 64 <= n; i += 64) {
        acc0 = _mm_add_epi64(acc0, block(i));
        acc1 = _mm_add_epi64(acc1, block(i + 16));
        acc2 = _mm_add_epi64(acc2, block(i + 32));
        acc3 = _mm_add_epi64(acc3, block(i + 48));
    }
    for (; i + 16 <= n; i += 16) acc0 = _mm_add_epi64(acc0, block(i));
    acc0 = _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3));
    acc0 = _mm_add_epi64(acc0, _mm_unpackhi_epi64(acc0, acc0));
    uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(acc0));
    for (; i < n; ++i) sum += data[i];
    return static_cast<uint8_t>(~sum);
}
#else
uint8_t frame_checksum(const uint8_t *data, uint32_t count) noexcept {
    return frame_checksum_portable(data, count);
}
#endif

}  // namespace kez::ipc

namespace {

using kez::host::errno_text;
using kez::ipc::deadline;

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
    deadline bound;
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

// How the reading of a run of bytes ended.
enum class Piece { whole, stalled, ended, failed };

// Reads |count| bytes into |at|, waiting before each read for input to be
// pending. EAGAIN is logged and waited through; the end of input, a wait
// that finds no input and any other failure end it (the failure logged).
// |got| counts the bytes read, whatever the end.
Piece read_pieces(const FrameRead &read, uint8_t *at, size_t count, size_t &got) noexcept {
    got = 0;
    while (got != count) {
        if (!wait_for_input(read)) return Piece::stalled;
        const ssize_t n = read_some(read.fd, at + got, count - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return Piece::ended;
        const int err = errno;
        if (err == EAGAIN) {
            kez_platform_debug(read.component | KEZ_DBG_BIT_ERR, "EAGAIN:%s\n",
                               errno_text(err).c_str());
            continue;
        }
        kez_platform_debug(read.component | KEZ_DBG_BIT_ERR, "Read fd failure:%s\n",
                           errno_text(err).c_str());
        return Piece::failed;
    }
    return Piece::whole;
}

// Reads the |count| bytes of the rest of a frame into |at|; false, with the
// record of a frame that stopped or ended, when they do not all come.
bool read_rest(const FrameRead &read, uint8_t *at, size_t count) noexcept {
    size_t got = 0;
    const Piece end = read_pieces(read, at, count, got);
    if (end == Piece::stalled || end == Piece::ended)
        kez_platform_debug(read.component | KEZ_DBG_BIT_ERR, "Zero bytes from read\n");
    return end == Piece::whole;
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
                           errno_text(errno).c_str());
        return false;
    }
    if (waiting > 0) return true;
    return at_urgent_mark(fd) && kez::host::gk_wait_readable(fd, 0) > 0;
}

// How a length field ended: read and in range; nothing taken; a frame
// refused whole, so that the stream is still in step; or the stream out of
// step.
enum class Field { ok, none, refused, out_of_step };

// Reads the rest of a frame whose length field announced a |payload| below
// the smallest accepted, so that the stream stays in step; its bytes are
// wiped.
Field skip_short_frame(const FrameRead &read, uint32_t payload) noexcept {
    uint8_t rest[kez::ipc::kMinPayload] = {};
    const bool whole = read_rest(read, rest, size_t{payload} + 1);
    kez::host::smemzero_s(rest, sizeof rest, sizeof rest);
    return whole ? Field::refused : Field::out_of_step;
}

// Reads a frame's length field into |field| and decodes it into |payload|.
// A field that has only partly arrived is waited for as the rest of a frame
// is. A length outside the accepted range is refused with its record; one
// below it still has a known extent, which is read past.
Field read_length_field(const FrameRead &read, uint8_t (&field)[KEZ_IPC_MSG_LEN_FIELD],
                        uint32_t &payload) noexcept {
    ssize_t got = read_some(read.fd, field, sizeof field);
    if (got > 0 && got < static_cast<ssize_t>(sizeof field)) {
        size_t rest = 0;
        read_pieces(read, field + got, sizeof field - static_cast<size_t>(got), rest);
        got += static_cast<ssize_t>(rest);
    }
    if (got < static_cast<ssize_t>(sizeof field)) {
        kez_platform_debug(read.component | KEZ_DBG_BIT_ERR, "Invalid KEZ IPC message length:%d\n",
                           static_cast<int>(got));
        return got > 0 ? Field::out_of_step : Field::none;
    }
    uint8_t *cursor = field;
    payload = kez::tlv::get_be<uint32_t>(&cursor);
    if (payload - kez::ipc::kMinPayload <= KEZ_IPC_MSG_MAX_PAYLOAD - kez::ipc::kMinPayload)
        return Field::ok;
    kez_platform_debug(read.component | KEZ_DBG_BIT_ERR, "Invalid KEZ_IPC_MSG_LEN_FIELD:%d\n",
                       static_cast<int>(payload));
    return payload < kez::ipc::kMinPayload ? skip_short_frame(read, payload) : Field::out_of_step;
}

// A received-frame block, wiped and released when it goes unless handed out.
class FrameBlock {
public:
    explicit FrameBlock(uint32_t frame_length) noexcept
        : length_(frame_length),
          data_(static_cast<uint8_t *>(kez::host::zalloc(size_t{frame_length} + 1))) {}
    FrameBlock(const FrameBlock &) = delete;
    FrameBlock &operator=(const FrameBlock &) = delete;
    ~FrameBlock() {
        if (data_ != nullptr) kez_free_z(&data_, &length_);
    }
    uint8_t *get() const noexcept { return data_; }
    uint8_t *release() noexcept { return std::exchange(data_, nullptr); }

private:
    uint32_t length_;
    uint8_t *data_;
};

// Reads the body of a frame whose length field is |field| (|payload| bytes
// and the checksum) and verifies it. The frame block, with *|total_length|
// set; null when it is refused. A body that cannot be read whole leaves the
// stream out of step: the connection is cut off.
uint8_t *read_body(const FrameRead &read, const uint8_t (&field)[KEZ_IPC_MSG_LEN_FIELD],
                   uint32_t payload, int32_t *total_length) noexcept {
    const uint32_t frame_length = payload + 5;
    FrameBlock frame(frame_length);
    if (frame.get() == nullptr) {
        kez_platform_debug(read.component | KEZ_DBG_BIT_ERR,
                           "Unable to allocate memory for ipc read.\n");
        cut_off(read.fd);
        return nullptr;
    }
    kez::host::memcpy_s(frame.get(), sizeof field, field, sizeof field);
    if (!read_rest(read, frame.get() + sizeof field, size_t{payload} + 1)) {
        cut_off(read.fd);
        return nullptr;
    }
    // A frame refused for its checksum alone was read whole: the stream is
    // still in step and the connection stays usable.
    if (kez::ipc::frame_checksum(frame.get() + sizeof field, payload) !=
        frame.get()[sizeof field + payload]) {
        kez_platform_debug(read.component | KEZ_DBG_BIT_ERR, "Invalid KEZ Message checksum.\n");
        return nullptr;
    }
    frame.get()[frame_length] = 0;
    *total_length = static_cast<int32_t>(frame_length);
    return frame.release();
}

// Writes the |length| bytes of |frame| to |fd|: goes on after a signal or a
// write that took part of it, and waits for room, until the frame is whole
// or |bound| has passed. The count written; |err| holds why it fell short.
size_t write_frame(int fd, const uint8_t *frame, size_t length, const deadline &bound,
                   int &err) noexcept {
    size_t done = 0;
    err = 0;
    while (done < length) {
        const ssize_t n = kez::host::gk_write_now(fd, frame + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        err = n < 0 ? errno : EIO;
        if (err != EAGAIN && err != EWOULDBLOCK) break;
        const uint64_t left = bound.left_ms();
        if (left == 0) break;
        if (kez::host::gk_wait_writable(fd, left) < 0) {
            err = errno;
            break;
        }
    }
    if (done == length) err = 0;
    return done;
}

// Logs a send that fell short: |written| of the |frame_length| bytes went
// out before the failure |err|. A cut frame in the peer's stream shuts the
// sending direction, so that later sends fail instead of going into it.
void report_short_send(uint32_t component, int fd, uint32_t frame_length, size_t written,
                       int err) noexcept {
    const errno_text text(err);
    if (written == 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "Errno %d (%s) writing socket %d. ipc_msg_len=%d\n", err, text.c_str(),
                           fd, static_cast<int>(frame_length));
        return;
    }
    kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                       "Partial write Errno %d (%s) writing socket %d. ipc_msg_len=%d "
                       "written=%d\n",
                       err, text.c_str(), fd, static_cast<int>(frame_length),
                       static_cast<int>(written));
    kez::host::gk_shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" {

kez_status_t kez_linux_ipc_send(kez_ipc_ctx *ctx, const uint8_t *buffer, uint32_t used) noexcept {
    const uint32_t component = kez::log::component();
    if (ctx == nullptr || buffer == nullptr || used < KEZ_IPC_MSG_LEN_FIELD)
        return KEZ_ERROR_INVALID_PARM;
    const uint32_t payload = used - KEZ_IPC_MSG_LEN_FIELD;
    // A frame that every receiver refuses is never sent: it would throw the
    // peer's stream out of step and cost the message after it too.
    if (payload - kez::ipc::kMinPayload > KEZ_IPC_MSG_MAX_PAYLOAD - kez::ipc::kMinPayload) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "Invalid KEZ IPC message length to send:%u (5 to %u)\n", payload,
                           static_cast<unsigned>(KEZ_IPC_MSG_MAX_PAYLOAD));
        return KEZ_ERROR_INVALID_PARM;
    }
    kez_platform_debug(component | KEZ_DBG_BIT_ALL, "Sending %d bytes on ipc_ctx %p\n",
                       static_cast<int>(payload), static_cast<void *>(ctx));
    const uint8_t checksum = kez::ipc::frame_checksum(buffer + KEZ_IPC_MSG_LEN_FIELD, payload);

    uint32_t frame_length = used + 1;
    auto *frame = static_cast<uint8_t *>(kez::host::zalloc(frame_length));
    if (frame == nullptr) return KEZ_ERROR_NO_RESOURCES;
    uint8_t *cursor = frame;
    kez::tlv::put_be(&cursor, payload);
    kez::host::memcpy_s(cursor, payload, buffer + KEZ_IPC_MSG_LEN_FIELD, payload);
    frame[frame_length - 1] = checksum;

    // The whole frame, however many writes it takes, has one bound.
    const deadline bound(kez::ipc::send_wait_ms());
    int err = 0;
    const size_t written = write_frame(ctx->fd, frame, frame_length, bound, err);
    kez_status_t status = KEZ_SUCCESS;
    if (written != frame_length) {
        report_short_send(component, ctx->fd, frame_length, written, err);
        status = KEZ_ERROR_PLATFORM_FAILURE;
    }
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

    const FrameRead read{fd, component, deadline(kez::ipc::send_wait_ms())};
    uint8_t field[KEZ_IPC_MSG_LEN_FIELD];
    uint32_t payload = 0;
    switch (read_length_field(read, field, payload)) {
    case Field::ok: return read_body(read, field, payload, total_length);
    case Field::out_of_step: cut_off(fd); return nullptr;
    default:  // none, refused
        return nullptr;
    }
}

}  // extern "C"
