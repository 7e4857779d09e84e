// Wire framing: a 4-byte big-endian payload length, the payload, and one
// checksum byte. Send builds a frame from a builder buffer and writes it in
// one call; the reader takes one frame off a socket and verifies it.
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
// Pause before every read, in microseconds, and how many empty asks for
// pending bytes in a row make the reader give a frame up.
constexpr useconds_t kReadPauseUs = 1000;
constexpr int kEmptyAsksLimit = 99;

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

// Reads from |fd| once, again when a signal interrupts it.
ssize_t read_some(int fd, void *buf, size_t count) noexcept {
    ssize_t n;
    do {
        n = kez::host::gk_read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The reading of one frame: its descriptor, the component of its records,
// and the time by which the whole frame must have arrived.
struct FrameRead {
    int fd;
    uint32_t component;
    uint64_t deadline_us;

    bool past_deadline() const noexcept { return kez::host::gk_now_us() >= deadline_us; }
};

// Waits for more of a frame: pauses, then asks how many bytes are pending
// until some are, or the end of input has come (the socket is readable with
// nothing pending), for the read to find; false when 99 asks in a row found
// none, or when the frame's time is up.
bool wait_for_input(const FrameRead &read) noexcept {
    const auto pending = kez::host::gk_ioctl();
    for (int asks = 0;;) {
        int32_t count = 0;
        kez::host::gk_pause(kez::ipc::kReadPauseUs);
        pending(read.fd, FIONREAD, &count);
        if (count == 0 && kez::host::gk_wait_readable(read.fd, 0) > 0) return true;
        if (count != 0) return !read.past_deadline();
        if (++asks == kez::ipc::kEmptyAsksLimit || read.past_deadline()) {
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
        if (kez::host::gk_ioctl()(fd, FIONREAD, &count) < 0 || count <= 0) return;
        const size_t take = static_cast<size_t>(count) < sizeof discard ? static_cast<size_t>(count)
                                                                        : sizeof discard;
        if (read_some(fd, discard, take) <= 0) return;
    }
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

    // A signal before any byte went out is no failure: the write is made
    // again. A partial write is never completed.
    ssize_t written;
    do {
        written = kez::host::gk_write(ctx->fd, frame, frame_length);
    } while (written < 0 && errno == EINTR);
    const int err = errno;

    kez_status_t status = KEZ_SUCCESS;
    if (written != static_cast<ssize_t>(frame_length)) {
        const errno_text text(err);
        if (written < 0) {
            kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                               "Errno %d (%s) writing socket %d. ipc_msg_len=%d\n", err,
                               text.c_str(), ctx->fd, static_cast<int>(frame_length));
        } else {
            kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                               "Partial write Errno %d (%s) writing socket %d. ipc_msg_len=%d "
                               "written=%d\n",
                               err, text.c_str(), ctx->fd, static_cast<int>(frame_length),
                               static_cast<int>(written));
            // The peer's stream now holds a cut frame: the sending direction
            // is shut, so that later sends fail instead of going into it.
            if (written > 0) kez::host::gk_shutdown(ctx->fd, SHUT_WR);
        }
        status = KEZ_ERROR_PLATFORM_FAILURE;
    }
    kez_free_z(&frame, &frame_length);
    return status;
}

uint8_t *kez_ipc_read_message(int32_t fd, int32_t *total_length) noexcept {
    const uint32_t component = kez::log::component();
    if (total_length == nullptr) return nullptr;
    *total_length = 0;

    int32_t waiting = 0;
    if (kez::host::gk_ioctl()(fd, FIONREAD, &waiting) < 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "ioctl fd = %d error '%s'\n", fd,
                           errno_text(errno).c_str());
        return nullptr;
    }
    if (waiting <= 0) return nullptr;  // the end of input: nothing was taken

    const FrameRead read{fd, component,
                         kez::host::gk_now_us() + uint64_t{kez::ipc::send_wait_ms()} * 1000};
    // Once a byte of the frame is taken, a frame that cannot be read whole
    // leaves the stream out of step: every failure from there on shuts the
    // connection down.
    auto give_up = [fd]() noexcept -> uint8_t * {
        cut_off(fd);
        return nullptr;
    };

    // The length field; one that has only partly arrived is waited for as
    // the rest of a frame is.
    uint8_t field[KEZ_IPC_MSG_LEN_FIELD];
    ssize_t got = read_some(fd, field, sizeof field);
    if (got > 0 && got < static_cast<ssize_t>(sizeof field)) {
        size_t rest = 0;
        read_pieces(read, field + got, sizeof field - static_cast<size_t>(got), rest);
        got += static_cast<ssize_t>(rest);
    }
    if (got < static_cast<ssize_t>(sizeof field)) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ IPC message length:%d\n",
                           static_cast<int>(got));
        return got > 0 ? give_up() : nullptr;
    }
    uint8_t *cursor = field;
    const uint32_t payload = kez::tlv::get_be<uint32_t>(&cursor);
    if (payload - kez::ipc::kMinPayload > KEZ_IPC_MSG_MAX_PAYLOAD - kez::ipc::kMinPayload) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ_IPC_MSG_LEN_FIELD:%d\n",
                           static_cast<int>(payload));
        return give_up();
    }

    const uint32_t frame_length = payload + 5;
    FrameBlock frame(frame_length);
    if (frame.get() == nullptr) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "Unable to allocate memory for ipc read.\n");
        return give_up();
    }
    kez::host::memcpy_s(frame.get(), sizeof field, field, sizeof field);

    size_t body = 0;
    const Piece end = read_pieces(read, frame.get() + sizeof field, size_t{payload} + 1, body);
    if (end != Piece::whole) {
        if (end != Piece::failed)
            kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Zero bytes from read\n");
        return give_up();
    }

    // A frame refused for its checksum alone was read whole: the stream is
    // still in step and the connection stays usable.
    if (kez::ipc::frame_checksum(frame.get() + sizeof field, payload) !=
        frame.get()[sizeof field + payload]) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ Message checksum.\n");
        return nullptr;
    }
    frame.get()[frame_length] = 0;
    *total_length = static_cast<int32_t>(frame_length);
    return frame.release();
}

}  // extern "C"
