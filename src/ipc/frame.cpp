// Wire framing: a 4-byte big-endian payload length, the payload, and one
// checksum byte. Send builds a frame from a builder buffer and writes it
// whole within the frame bound; the reader takes one frame off a socket
// within the same bound and verifies it, and keeps a frame that a receive's
// time-out ended half-read with its connection, for the next receive.
#include "kez/wire/frame.hpp"

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "host/host.h"
#include "host/safe.h"
#include "ipc/ipc.h"
#include "kez.h"
#include "log/log.h"
#include "tlv/tlv.h"

namespace kez::ipc {
namespace {

using kez::frame::outcome;
using kez::frame::read_result;
using clock_point = kez::frame::bound::clock::time_point;

// Pause before every read of a frame but its first, in microseconds.
constexpr uint64_t kReadPauseUs = 1000;

// Reads from |fd| once without waiting, again when a signal interrupts it.
// Nothing there yet is EAGAIN; so is an out-of-band byte alone, which a
// read passes by (a local socket carries one since Linux 5.15, and the
// count of pending bytes includes it) and which is no part of any frame.
ssize_t read_now(int fd, void *buf, size_t count) noexcept {
    ssize_t n;
    do {
        n = kez::host::gk_read_now(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Shuts down a connection whose stream is out of step: part of a frame was
// taken and the rest cannot be. Both directions are shut and the bytes
// already waiting discarded, so that every later receive finds the end of
// input and no byte of the cut frame is ever read as the start of one. The
// descriptor stays open; it remains the caller's to close.
void cut_off(int fd) noexcept {
    kez::host::gk_shutdown(fd, SHUT_RDWR);
    uint8_t discard[4096];
    while (read_now(fd, discard, sizeof discard) > 0) {
    }
    kez::host::smemzero_s(discard, sizeof discard, sizeof discard);
}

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

// One frame being read off a socket: where its bytes go, how far it got,
// and its clock (the frame bound, from its first read).
struct Frame {
    Frame(int socket, clock_point start) noexcept : fd(socket), clock(start, frame_stall()) {}
    // Takes over the frame under way of |from|, for |ctx|.
    Frame(Frame &from, const kez_ipc_ctx *ctx) noexcept
        : fd(from.fd),
          owner(ctx),
          store(from.store),
          parser(store, from.parser),
          clock(from.clock) {
        from.store = FrameStore{};
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    // The block of a whole frame, handed over: null and 0 once taken.
    uint8_t *take_block(uint32_t *length) noexcept {
        uint8_t *block = std::exchange(store.block, nullptr);
        *length = std::exchange(store.length, 0);
        return block;
    }

    int fd;
    const kez_ipc_ctx *owner = nullptr;
    Frame *next = nullptr;
    FrameStore store;
    kez::frame::parser<FrameStore> parser{store};
    kez::frame::bound clock;
};

// The frames under way that receives left half-read, one at most per
// connection context, found by the context's address. A context is used by
// one thread at a time, but contexts of different threads share the table:
// its lock is held only to find, add or take out an entry, never while a
// frame is read.
pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
Frame *kept_frames = nullptr;

// Takes the frame kept for |ctx| out of the table; null when there is none.
Frame *take_kept(const kez_ipc_ctx *ctx) noexcept {
    pthread_mutex_lock(&kept_lock);
    Frame *found = nullptr;
    for (Frame **at = &kept_frames; *at != nullptr; at = &(*at)->next) {
        if ((*at)->owner == ctx) {
            found = *at;
            *at = found->next;
            found->next = nullptr;
            break;
        }
    }
    pthread_mutex_unlock(&kept_lock);
    return found;
}

void put_kept(Frame *frame) noexcept {
    pthread_mutex_lock(&kept_lock);
    frame->next = kept_frames;
    kept_frames = frame;
    pthread_mutex_unlock(&kept_lock);
}

// Ends a kept frame: its bytes wiped, its blocks released.
void destroy(Frame *frame) noexcept {
    frame->~Frame();
    kez::host::release(frame);
}

// A frame that is over without being whole: the connection is shut down
// where the stream is out of step.
Reading over(const Frame &frame, const read_result &r) noexcept {
    if (r.what == outcome::frame) return Reading::frame;
    if (!r.in_step) cut_off(frame.fd);
    return Reading::refused;
}

// Reads |frame| on until it is whole, it fails, or it has to wait past
// |until| (when |hold| is set; a frame that has not begun by then is
// nothing). Without |hold| a frame that has begun is read on until it is
// whole or its bound gives it up. No read waits: a read finds what is
// there, and "nothing yet" is a wait for input (poll), within |until| and
// within the frame's bound. While the bytes keep coming at once, a held
// read goes on past |until| by kReceiveOverrun at most.
Reading read_on(Frame &frame, clock_point until, bool hold, uint32_t component) noexcept {
    using kez::frame::event;
    kez::frame::parser<FrameStore> &parser = frame.parser;
    for (int reads = 0;; ++reads) {
        if (reads > 0 || parser.started()) kez::host::gk_pause(kReadPauseUs);
        if (hold && parser.started() && frame_now() >= until + kReceiveOverrun)
            return Reading::kept;
        const std::span<uint8_t> at = parser.want();
        const ssize_t n = read_now(frame.fd, at.data(), at.size());
        const clock_point now = frame_now();
        if (n > 0) {
            const bool in_field = parser.in_field();
            frame.clock.moved(now);
            const event e = parser.advance(static_cast<size_t>(n));
            if (in_field && !parser.in_field())
                frame.clock.sized(size_t{parser.payload()} + kez::frame::kOverhead);
            read_result r;
            if (kez::frame::judge(e, parser, component, r)) return over(frame, r);
            continue;
        }
        if (n == 0) {
            if (!parser.started()) return Reading::end;
            return over(frame, kez::frame::give_up(parser, outcome::ended, component));
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (!parser.started()) {
                kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                                   "Invalid KEZ IPC message length:%d\n", -1);
                return Reading::refused;
            }
            kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Read fd failure:%s\n",
                               kez::host::ErrnoText(errno).c_str());
            return over(frame, kez::frame::give_up(parser, outcome::read_failed, component));
        }
        // Nothing there yet.
        const bool started = parser.started();
        if (started && frame.clock.expired(now))
            return over(frame, kez::frame::give_up(parser, outcome::stalled, component));
        clock_point wait_until = until;
        if (started)
            wait_until = hold ? std::min(until, frame.clock.deadline()) : frame.clock.deadline();
        if (now >= wait_until) return started ? Reading::kept : Reading::none;
        if (kez::host::gk_wait_readable(frame.fd, ms_until(wait_until)) < 0) {
            if (!started) return Reading::wait_failed;
            return over(frame, kez::frame::give_up(parser, outcome::stalled, component));
        }
    }
}

// How the C send's frame goes out: writes that never wait for room, through
// the host layer, and waits for room that end at the frame's deadline, all
// on the transport's clock (the seam's virtual one, when a test runs it).
struct SocketSink {
    int socket;

    ssize_t write(const iovec *parts, int count) const noexcept {
        // The send lays its frame out in one block: one piece.
        return count > 0 ? kez::host::gk_write_now(socket, parts[0].iov_base, parts[0].iov_len) : 0;
    }
    int wait(kez::frame::bound::clock::time_point until) const noexcept {
        return kez::host::gk_wait_writable(socket, kez::ipc::ms_until(until));
    }
    static kez::frame::bound::clock::time_point now() noexcept { return kez::ipc::frame_now(); }
    int fd() const noexcept { return socket; }
};

// False when the frame at the head of |fd|'s stream is plainly not there
// whole: fewer bytes are pending than its length field (looked at, not
// taken) says it has. True when it may be, and also at the end of input,
// for a length that is refused at once, and when the socket cannot be asked,
// for the read to find out.
bool whole_frame_waiting(int fd) noexcept {
    int32_t pending = 0;
    if (kez::host::gk_ioctl()(fd, FIONREAD, &pending) < 0) return true;
    uint8_t field[kez::frame::kLengthField];
    ssize_t n;
    do {
        n = ::recv(fd, field, sizeof field, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n < static_cast<ssize_t>(sizeof field)) return false;
    const uint32_t payload = kez::bytes::load_be<uint32_t>(field);
    if (payload > kez::frame::kMaxPayload) return true;
    return uint64_t{static_cast<uint32_t>(pending)} >= uint64_t{payload} + kez::frame::kOverhead;
}

}  // namespace

bool frame_under_way(const kez_ipc_ctx *ctx) noexcept {
    pthread_mutex_lock(&kept_lock);
    bool found = false;
    for (const Frame *f = kept_frames; f != nullptr && !found; f = f->next) found = f->owner == ctx;
    pthread_mutex_unlock(&kept_lock);
    return found;
}

void forget_frame(const kez_ipc_ctx *ctx) noexcept {
    if (Frame *kept = take_kept(ctx)) destroy(kept);
}

Reading read_frame(kez_ipc_ctx *ctx, clock_point until, bool whole_only, uint32_t component,
                   uint8_t **block, uint32_t *length) noexcept {
    *block = nullptr;
    *length = 0;
    Frame *kept = take_kept(ctx);
    if (kept != nullptr && kept->fd != ctx->fd) {
        // The context's socket is another one now: the frame was its old one's.
        destroy(kept);
        kept = nullptr;
    }
    if (kept != nullptr) {
        const Reading r = read_on(*kept, until, true, component);
        if (r == Reading::kept) {
            put_kept(kept);
            return r;
        }
        if (r == Reading::frame) *block = kept->take_block(length);
        destroy(kept);
        return r;
    }
    if (whole_only && !whole_frame_waiting(ctx->fd)) return Reading::none;
    Frame frame(ctx->fd, frame_now());
    const Reading r = read_on(frame, until, true, component);
    if (r == Reading::frame) *block = frame.take_block(length);
    if (r != Reading::kept) return r;
    // The frame goes on in a later receive: it is kept with its context.
    void *room = kez::host::zalloc(sizeof(Frame));
    if (room == nullptr) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "Unable to allocate memory for ipc read.\n");
        cut_off(frame.fd);
        return Reading::refused;
    }
    put_kept(new (room) Frame(frame, ctx));
    return r;
}

}  // namespace kez::ipc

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
    kez::ipc::SocketSink sink{ctx->fd};
    kez::frame::writer w(kez::frame::writer::kLaidOut, {frame, frame_length}, sink.now(),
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
    int32_t waiting = 0;
    if (kez::host::gk_ioctl()(fd, FIONREAD, &waiting) < 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "ioctl fd = %d error '%s'\n", fd,
                           kez::host::ErrnoText(errno).c_str());
        return nullptr;
    }
    // The count may include an out-of-band byte that no read returns: the
    // read that never waits says whether a frame has begun.
    kez::ipc::Frame frame(fd, kez::ipc::frame_now());
    if (kez::ipc::read_on(frame, kez::ipc::frame_now(), false, component) !=
        kez::ipc::Reading::frame)
        return nullptr;
    uint32_t length = 0;
    uint8_t *block = frame.take_block(&length);
    block[length] = 0;
    *total_length = static_cast<int32_t>(length);
    return block;
}

}  // extern "C"
