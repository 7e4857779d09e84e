// Wire framing: a 4-byte big-endian payload length, the payload, and one
// checksum byte. Send builds a frame from a builder buffer and writes it in
// one call; the reader takes one frame off a socket and verifies it.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
constexpr uint32_t min_payload = 5;
// Pause before every read, in microseconds, and how many empty asks for
// pending bytes in a row make the reader give a frame up.
constexpr useconds_t read_pause_us = 1000;
constexpr int empty_asks_limit = 99;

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

// Reads from |fd| once, again when a signal interrupts it.
ssize_t read_some(int fd, void *buf, size_t count) noexcept {
    ssize_t n;
    do {
        n = kez::host::gk_read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Waits for the rest of a frame: pauses, then asks how many bytes are
// pending until some are; false when 99 asks in a row found none.
bool wait_for_input(int fd) noexcept {
    const auto pending = kez::host::gk_ioctl();
    for (int asks = 0;;) {
        int32_t count = 0;
        kez::host::gk_pause(kez::ipc::read_pause_us);
        pending(fd, FIONREAD, &count);
        if (count != 0) return true;
        if (++asks == kez::ipc::empty_asks_limit) {
            kez::host::gk_pause(kez::ipc::read_pause_us);
            return false;
        }
    }
}

}  // namespace

extern "C" {

kez_status_t kez_linux_ipc_send(kez_ipc_ctx *ctx, const uint8_t *buffer, uint32_t used) noexcept {
    const uint32_t component = kez::log::component();
    // A used count of 0xFFFFFFFF leaves no room for the checksum byte.
    if (ctx == nullptr || buffer == nullptr || used < KEZ_IPC_MSG_LEN_FIELD || used == UINT32_MAX)
        return KEZ_ERROR_INVALID_PARM;
    const uint32_t payload = used - KEZ_IPC_MSG_LEN_FIELD;
    kez_platform_debug(component | KEZ_DBG_BIT_ALL, "Sending %d bytes on ipc_ctx %p\n",
                       static_cast<int>(payload), static_cast<void *>(ctx));
    const uint8_t checksum = kez::ipc::frame_checksum(buffer + KEZ_IPC_MSG_LEN_FIELD, payload);

    uint32_t frame_length = used + 1;
    auto *frame = static_cast<uint8_t *>(kez::host::zalloc(frame_length));
    if (frame == nullptr) return KEZ_ERROR_NO_RESOURCES;
    uint8_t *cursor = frame;
    kez::tlv::put_be(&cursor, payload);
    if (payload != 0)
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
        char buf[kez::host::error_text_size];
        const char *text = kez::host::error_text(err, buf);
        if (written < 0)
            kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                               "Errno %d (%s) writing socket %d. ipc_msg_len=%d\n", err, text,
                               ctx->fd, static_cast<int>(frame_length));
        else
            kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                               "Partial write Errno %d (%s) writing socket %d. ipc_msg_len=%d "
                               "written=%d\n",
                               err, text, ctx->fd, static_cast<int>(frame_length),
                               static_cast<int>(written));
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
        char buf[kez::host::error_text_size];
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "ioctl fd = %d error '%s'\n", fd,
                           kez::host::error_text(errno, buf));
        return nullptr;
    }
    if (waiting < static_cast<int32_t>(KEZ_IPC_MSG_LEN_FIELD)) return nullptr;

    uint8_t field[KEZ_IPC_MSG_LEN_FIELD];
    const ssize_t got = read_some(fd, field, sizeof field);
    if (got < static_cast<ssize_t>(sizeof field)) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ IPC message length:%d\n",
                           static_cast<int>(got));
        return nullptr;
    }
    uint8_t *cursor = field;
    const uint32_t payload = kez::tlv::get_be<uint32_t>(&cursor);
    if (payload - kez::ipc::min_payload > KEZ_IPC_MSG_MAX_PAYLOAD - kez::ipc::min_payload) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ_IPC_MSG_LEN_FIELD:%d\n",
                           static_cast<int>(payload));
        return nullptr;
    }

    uint32_t frame_length = payload + 5;
    auto *frame = static_cast<uint8_t *>(kez::host::zalloc(frame_length + 1));
    if (frame == nullptr) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Unable to allocate memory for ipc read.\n");
        return nullptr;
    }
    kez::host::memcpy_s(frame, sizeof field, field, sizeof field);
    uint8_t *position = frame + sizeof field;
    size_t expected = payload + 1;

    while (expected != 0) {
        if (!wait_for_input(fd)) {
            kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Zero bytes from read\n");
            kez_free_z(&frame, &frame_length);
            return nullptr;
        }
        const ssize_t n = read_some(fd, position, expected);
        if (n > 0) {
            position += n;
            expected -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Zero bytes from read\n");
            kez_free_z(&frame, &frame_length);
            return nullptr;
        }
        char buf[kez::host::error_text_size];
        const int err = errno;
        if (err == EAGAIN) {
            kez_platform_debug(component | KEZ_DBG_BIT_ERR, "EAGAIN:%s\n",
                               kez::host::error_text(err, buf));
            continue;
        }
        // Any other failure gives the frame up, as the end of input does.
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Read fd failure:%s\n",
                           kez::host::error_text(err, buf));
        kez_free_z(&frame, &frame_length);
        return nullptr;
    }

    if (kez::ipc::frame_checksum(frame + sizeof field, payload) != frame[sizeof field + payload]) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ Message checksum.\n");
        kez_free_z(&frame, &frame_length);
        return nullptr;
    }
    frame[frame_length] = 0;
    *total_length = static_cast<int32_t>(frame_length);
    return frame;
}

}  // extern "C"
