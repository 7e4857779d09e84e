// Receive and its queue over a peer's stream of frames, checked against a
// model. The input is a script: frames to add to the peer's stream (whole,
// with a wrong checksum, or with a length field no reader accepts), writes
// of the next few bytes of that stream, receives with a time-out, receives
// during which one allocation fails, and the peer closing. The stream is cut
// at arbitrary points, so receives meet frames that have only partly
// arrived. The transport's waits run on the virtual clock.
//
// The model says what each receive must give: a frame that has arrived
// whole is taken, queued and handed out in order; one refused for its
// checksum, or for a length field of 0 to 4, is dropped and the connection
// stays usable; a frame that has partly arrived is kept half-read with the
// connection and the receive reports the time-out, the next receive going
// on with it (while a message is queued, such a frame is not begun at all);
// a frame that cannot be read whole (cut by the peer's end, a length above
// the largest, no memory for it or for keeping it) shuts the connection
// down, after which every receive reports it closed and hands out only what
// was queued before; a copy that finds no memory leaves the message queued
// for the next call. Nothing else comes out. The frame bound's stall is set
// beyond any script's virtual time, so that no frame under way is given up
// for time (the transport's tests show that bound).
//
// The peer writes as a real one does: a socket that takes no more for now
// (its buffer full of small writes) holds the rest of the stream back until
// receives have made room.
//
// The script's first byte: bit 0 every log record is formatted and checked
// (through the log tap, which takes no allocation of the library's).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz_support.h"
#include "host/host.h"
#include "kez.h"
#include "seam.h"

namespace {

using kez::fuzz::be;
using kez::fuzz::checksum;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMaxPayload = KEZ_IPC_MSG_MAX_PAYLOAD;

struct Expect {
    kez_status_t status;
    bool handed_out;   // a message is handed out: |message|
    bool copy_failed;  // the message pointer is set to null, the head kept
    Bytes message;
};

// The peer's stream, how much of it reached the socket and was taken, and
// the connection's queue.
class Model {
public:
    Bytes stream;
    size_t written = 0;
    bool shut = false;
    bool writer_closed = false;

    // One receive with |timeout_ms|, the |fail_at|th allocation failing (0:
    // none). Allocations in order: the frame's block (once its length field
    // is whole), the record that keeps a frame under way (when the call
    // ends with it half-read), the queue node, its data, the copy handed
    // out.
    Expect receive(uint32_t timeout_ms, int fail_at) {
        int allocs = 0;
        auto take = [&] { return ++allocs != fail_at; };
        (void)timeout_ms;  // the virtual clock makes every wait end at once
        const size_t avail = shut ? 0 : written - consumed_;
        Expect e{KEZ_ERROR_IPC_TIMEOUT, false, false, {}};
        // Without a frame under way, the wait ends at input or at the end.
        // While a message is queued, a frame is begun only when it is there
        // whole (or refused at once, or at the end).
        if (kept_ || shut || writer_closed || avail > 0) {
            if (queue_.empty() || kept_ || shut || whole_or_refused(avail))
                e.status = read_frame(avail, take);
        }
        if (!queue_.empty()) {
            if (!take()) {
                e.copy_failed = true;
            } else {
                e.handed_out = true;
                e.message = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        return e;
    }
    bool queue_empty() const { return queue_.empty(); }

private:
    // True when the frame at the head of what has come is there whole, has
    // a length refused at once, or nothing has come (the end of input).
    bool whole_or_refused(size_t avail) const {
        if (avail == 0) return true;
        if (avail < 4) return false;
        const uint32_t len = static_cast<uint32_t>(be(stream.data() + consumed_, 4));
        return len > kMaxPayload || avail >= 4 + size_t{len} + 1;
    }
    // The connection is shut down: the frame under way, if any, goes.
    kez_status_t cut() {
        shut = true;
        kept_ = false;
        taken_ = 0;
        return KEZ_ERROR_IPC_CLOSED;
    }
    // Reads on with the frame under way (|taken_| of its bytes already
    // read), or begins one, with |avail| more bytes on the socket.
    template <class Take>
    kez_status_t read_frame(size_t avail, Take &take) {
        if (shut || (!kept_ && avail == 0)) return KEZ_ERROR_IPC_CLOSED;  // the end of input
        const size_t start = consumed_ - taken_;
        const uint8_t *p = stream.data() + start;
        const size_t have = taken_ + avail;  // bytes of this frame and beyond
        const bool field_was_whole = taken_ >= 4;
        if (have < 4) return partly(avail, take);
        const uint32_t len = static_cast<uint32_t>(be(p, 4));
        if (!field_was_whole) {
            if (len > kMaxPayload) return cut();
            if (len >= 5 && !take()) return cut();  // no block: out of step
        }
        const size_t whole = 4 + size_t{len} + 1;
        if (have < whole) return partly(avail, take);
        consumed_ = start + whole;
        taken_ = 0;
        kept_ = false;
        if (len < 5) return KEZ_ERROR_IPC_CLOSED;  // refused whole: in step
        if (checksum(p + 4, len) != p[4 + len]) return KEZ_ERROR_IPC_CLOSED;
        const bool node = take();
        if (!node || !take()) return KEZ_ERROR_NO_RESOURCES;  // node, data: the frame is lost
        queue_.emplace_back(p + 4, p + 4 + len);
        return KEZ_SUCCESS;
    }
    // The frame has not come whole: all that came is taken, and the frame
    // is kept for the next receive, or cut by the end of input.
    template <class Take>
    kez_status_t partly(size_t avail, Take &take) {
        consumed_ += avail;
        taken_ += avail;
        if (writer_closed) return cut();
        if (!kept_ && !take()) return cut();  // no record to keep it in
        kept_ = true;
        return KEZ_ERROR_IPC_TIMEOUT;
    }

    size_t consumed_ = 0;  // bytes the library has read off the socket
    size_t taken_ = 0;     // of them, bytes of the frame under way
    bool kept_ = false;    // a frame is under way, kept with the connection
    std::deque<Bytes> queue_;
};

void add_frame(kez::fuzz::Input &in, Bytes &stream) {
    const uint8_t kind = in.byte();
    const uint8_t *payload = nullptr;
    const size_t n = in.take(5 + in.byte() % 48, &payload);
    uint32_t field = static_cast<uint32_t>(n);
    if (kind % 4 == 3) field = kind & 4 ? kind % 5 : kMaxPayload + 1 + kind % 3;  // refused
    for (int i = 3; i >= 0; --i) stream.push_back(static_cast<uint8_t>(field >> (8 * i)));
    stream.insert(stream.end(), payload, payload + n);
    uint8_t sum = checksum(payload, n);
    if (kind % 4 == 2) sum ^= static_cast<uint8_t>(1 + (kind >> 2) % 255);  // wrong by any amount
    stream.push_back(sum);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kez::fuzz::set_up(10, kez::fuzz::Clock::virtual_time);
    // An hour: more virtual time than any script takes, 255 ms a receive.
    kez::seam::set_frame_stall_ms(3600 * 1000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kez::fuzz::Input in(data, size);
    const bool logging = in.byte() & 1;

    int sv[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    auto *ctx = static_cast<kez_ipc_ctx *>(kez::host::zalloc(sizeof(kez_ipc_ctx)));
    CHECK(ctx != nullptr);
    ctx->fd = sv[0];
    ctx->ipc_type = KEZC_TO_KEZS_SYNC;
    if (logging) kez::seam::set_log_tap(kez::fuzz::check_record);

    Model model;
    // Writes what the peer's stream holds up to |upto| bytes, as far as the
    // socket takes them now; a connection shut by the reader refuses them,
    // as the model ignores them.
    auto write_upto = [&](size_t upto) {
        while (!model.writer_closed && model.written < upto) {
            ssize_t n = send(sv[1], model.stream.data() + model.written, upto - model.written,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN && !model.shut) return;  // the rest waits
            if (n <= 0) {
                CHECK(model.shut);
                model.written = upto;
                return;
            }
            model.written += static_cast<size_t>(n);
        }
    };
    auto receive = [&](uint32_t timeout_ms, int fail_at) {
        Expect want = model.receive(timeout_ms, fail_at);
        uint8_t sentinel = 0;
        uint8_t *msg = &sentinel;
        int32_t len = -1;
        if (fail_at) kez::seam::fail_alloc(fail_at);
        const kez_status_t st = kez_linux_ipc_receive(ctx, timeout_ms, &msg, &len);
        kez::seam::fail_alloc(0);
        CHECK(st == want.status);
        if (want.handed_out) {
            CHECK(len == static_cast<int32_t>(want.message.size()) && msg != &sentinel);
            CHECK(std::memcmp(msg, want.message.data(), want.message.size()) == 0);
            uint32_t count = static_cast<uint32_t>(len);
            CHECK(kez_free_z(&msg, &count) == KEZ_SUCCESS);
        } else {
            CHECK(len == 0 && msg == (want.copy_failed ? nullptr : &sentinel));
        }
        return want.status;
    };

    while (in.left() > 0) {
        const uint8_t op = in.byte();
        switch (op % 8) {
        case 0:
        case 1: add_frame(in, model.stream); break;
        case 2:
        case 3: {
            const uint8_t k = in.byte();
            const size_t n = k == 255 ? model.stream.size() - model.written : 1 + k % 64;
            write_upto(std::min(model.stream.size(), model.written + n));
            break;
        }
        case 4:
        case 5: receive(in.byte(), 0); break;
        case 6: receive(in.byte(), 1 + op / 8 % 4); break;
        case 7:
            if (!model.writer_closed) close(sv[1]);
            model.writer_closed = true;
            break;
        }
    }
    // The rest of the stream arrives, as receives make room for it, and the
    // peer goes; receives then drain the connection until it reports the
    // end with nothing left queued.
    for (size_t i = 0; i < model.stream.size() + 2; ++i) {
        write_upto(model.stream.size());
        if (model.writer_closed || model.written == model.stream.size()) break;
        receive(0, 0);
    }
    CHECK(model.writer_closed || model.written == model.stream.size());
    if (!model.writer_closed) close(sv[1]);
    model.writer_closed = true;
    for (size_t i = 0; i < model.stream.size() / 10 + 2; ++i)
        if (receive(0, 0) == KEZ_ERROR_IPC_CLOSED && model.queue_empty()) break;
    CHECK(model.queue_empty());

    CHECK(kez_linux_ipc_close(&ctx) == KEZ_SUCCESS && ctx == nullptr);
    kez::seam::set_log_tap(nullptr);
    return 0;
}
