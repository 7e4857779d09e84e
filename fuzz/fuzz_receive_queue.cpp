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
// stays usable; any other frame that cannot be read whole (cut, a length
// above the largest, no memory for it) shuts the connection down, after
// which every receive reports it closed and hands out only what was queued
// before; a copy that finds no memory leaves the message queued for the
// next call. Nothing else comes out.
//
// The script's first byte: bit 0 every log record is formatted and checked
// (through the log tap, which takes no allocation of the library's).
#include <sys/socket.h>
#include <unistd.h>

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
    // none). Allocations in order: the frame's block, the queue node, its
    // data, the copy handed out.
    Expect receive(uint32_t timeout_ms, int fail_at) {
        int allocs = 0;
        auto take = [&] { return ++allocs != fail_at; };
        (void)timeout_ms;  // the virtual clock makes every wait end at once
        const size_t avail = shut ? 0 : written - consumed_;
        Expect e{KEZ_ERROR_IPC_TIMEOUT, false, false, {}};
        if (shut || writer_closed || avail > 0) {
            e.status = KEZ_ERROR_IPC_CLOSED;
            if (avail > 0) e.status = read_frame(avail, take);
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
    template <class Take>
    kez_status_t read_frame(size_t avail, Take &take) {
        const uint8_t *p = stream.data() + consumed_;
        const uint32_t len = avail < 4 ? 0 : static_cast<uint32_t>(be(p, 4));
        const bool whole = avail >= 4 && avail - 4 >= size_t{len} + 1;
        if (whole && len < 5) {  // refused whole, without memory: still in step
            consumed_ += 4 + size_t{len} + 1;
            return KEZ_ERROR_IPC_CLOSED;
        }
        if (avail < 4 || len < 5 || len > kMaxPayload || !take() || !whole) {
            shut = true;  // what was pending is discarded with it
            return KEZ_ERROR_IPC_CLOSED;
        }
        consumed_ += 4 + size_t{len} + 1;
        if (checksum(p + 4, len) != p[4 + len]) return KEZ_ERROR_IPC_CLOSED;
        const bool node = take();
        if (!node || !take()) return KEZ_ERROR_NO_RESOURCES;  // node, data: the frame is lost
        queue_.emplace_back(p + 4, p + 4 + len);
        return KEZ_SUCCESS;
    }

    size_t consumed_ = 0;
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

KEZ_FUZZ_SET_UP(10, kez::fuzz::Clock::virtual_time)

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
    // Writes what the peer's stream holds up to |upto| bytes; a connection
    // shut by the reader refuses them, as the model ignores them.
    auto write_upto = [&](size_t upto) {
        while (!model.writer_closed && model.written < upto) {
            ssize_t n = send(sv[1], model.stream.data() + model.written, upto - model.written,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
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
    // The rest of the stream arrives and the peer goes; receives then drain
    // the connection until it reports the end with nothing left queued.
    write_upto(model.stream.size());
    if (!model.writer_closed) close(sv[1]);
    model.writer_closed = true;
    for (size_t i = 0; i < model.stream.size() / 10 + 2; ++i)
        if (receive(0, 0) == KEZ_ERROR_IPC_CLOSED && model.queue_empty()) break;
    CHECK(model.queue_empty());

    CHECK(kez_linux_ipc_close(&ctx) == KEZ_SUCCESS && ctx == nullptr);
    kez::seam::set_log_tap(nullptr);
    return 0;
}
