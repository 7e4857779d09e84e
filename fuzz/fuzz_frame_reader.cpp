// The frame reader and receive over arbitrary bytes from a peer. The bytes
// are written into one end of a connected Unix-domain socket pair, whose
// writing end is then closed (or kept open, so that a cut frame is waited
// for until the reader gives it up), and the other end is read with
// kez_ipc_read_message or through a connection context with
// kez_linux_ipc_receive until the stream is used up. The transport's pauses
// and waits run on the virtual clock, so no input waits in real time.
//
// The input's first byte is the script:
//   bit 0  the rest is raw stream bytes; otherwise it is cut into payloads
//          that the harness frames itself (length field and checksum), so
//          most inputs reach the end of a frame
//   bit 1  read through kez_linux_ipc_receive instead of the frame reader
//   bit 2  in framed mode, frames whose payload starts with an odd byte get
//          a wrong checksum
//   bit 3  a heap allocation fails (the next byte says which)
//   bit 4  every log record is formatted and checked (through the log tap;
//          nothing is posted, which would cost more than the reading)
//   bit 5  the writing end stays open: the frame reader waits for a cut
//          frame until the frame bound gives it up; receive keeps it
//          half-read with the connection and reports a time-out, then and
//          at every later call; the end of the stream is a time-out
//
// Without heap failures the harness knows what each call must give: it
// walks the same bytes with its own decoding of frames and compares every
// result, status and message with it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "host/host.h"
#include "kez.h"
#include "seam.h"

namespace {

using kez::fuzz::be;
using kez::fuzz::checksum;

constexpr uint32_t kMaxPayload = KEZ_IPC_MSG_MAX_PAYLOAD;

// What one read of a frame must give from |s| at |*pos|, all of the stream
// having arrived: the payload (true), or nothing. A frame refused for its
// checksum, or for a length below 5, is read whole and leaves the stream in
// step; any other frame that cannot be read whole, once a byte of it is
// taken, shuts the connection down (*shut), and nothing is read from it
// again. Moves *pos past what the read consumes.
bool expect_frame(const std::vector<uint8_t> &s, size_t *pos, bool *shut,
                  std::vector<uint8_t> *payload) {
    size_t left = s.size() - *pos;
    if (*shut || left == 0) return false;  // the end of input: nothing taken
    const uint8_t *p = s.data() + *pos;
    const auto len = left < 4 ? 0 : static_cast<uint32_t>(be(p, 4));
    if (left < 4 || len > kMaxPayload || left - 4 < size_t{len} + 1) {
        *shut = true;
        *pos = s.size();
        return false;
    }
    *pos += 4 + size_t{len} + 1;
    if (len < 5) return false;
    if (checksum(p + 4, len) != p[4 + len]) return false;
    payload->assign(p + 4, p + 4 + len);
    return true;
}

// True when the frame at |pos| of |s| has begun but is cut by the stream's
// end, with a length field that a reader would wait behind.
bool cut_by_the_end(const std::vector<uint8_t> &s, size_t pos) {
    const size_t left = s.size() - pos;
    if (left == 0) return false;
    if (left < 4) return true;
    const auto len = static_cast<uint32_t>(be(s.data() + pos, 4));
    return len <= kMaxPayload && left - 4 < size_t{len} + 1;
}

}  // namespace

KEZ_FUZZ_SET_UP(10, kez::fuzz::Clock::virtual_time)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kez::fuzz::Input in(data, size);
    const uint8_t script = in.byte();
    const bool raw = script & 1, through_receive = script & 2, bad_sums = script & 4;
    const bool heap_fails = script & 8, writer_open = script & 32;
    const long fail_at = heap_fails ? 1 + in.byte() % 16 : 0;

    std::vector<uint8_t> stream;
    if (raw) {
        stream.assign(in.rest(), in.rest() + in.left());
    } else {
        while (in.left() > 0) {
            const uint8_t *payload = nullptr;
            size_t n = in.take(5 + in.byte(), &payload);
            uint32_t len = static_cast<uint32_t>(n);
            for (int i = 3; i >= 0; --i) stream.push_back(static_cast<uint8_t>(len >> (8 * i)));
            stream.insert(stream.end(), payload, payload + n);
            uint8_t sum = checksum(payload, n);
            if (bad_sums && n != 0 && (payload[0] & 1)) sum ^= 0x01;
            stream.push_back(sum);
        }
    }

    int sv[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    int buffer = 1 << 16;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t off = 0;
    while (off < stream.size()) {
        ssize_t n = write(sv[1], stream.data() + off, stream.size() - off);
        CHECK(n > 0);
        off += static_cast<size_t>(n);
    }
    if (!writer_open) close(sv[1]);

    if (script & 16) kez::seam::set_log_tap(kez::fuzz::check_record);
    if (heap_fails) kez::seam::fail_alloc(fail_at);

    size_t pos = 0;
    bool shut = false;
    std::vector<uint8_t> want;
    // Every call consumes at least the 4 bytes of a length field until the
    // stream is used up; one more call then meets the end.
    const size_t calls = stream.size() / 4 + 2;
    if (!through_receive) {
        for (size_t i = 0; i < calls; ++i) {
            int32_t total = -1;
            uint8_t *frame = kez_ipc_read_message(sv[0], &total);
            bool expected = !heap_fails && expect_frame(stream, &pos, &shut, &want);
            if (frame == nullptr) {
                CHECK(total == 0);
                CHECK(heap_fails || !expected);
                if (!heap_fails && pos >= stream.size()) break;
                continue;
            }
            CHECK(total >= 10 && total <= static_cast<int32_t>(kMaxPayload + 5));
            uint32_t len = static_cast<uint32_t>(total - 5);
            CHECK(be(frame, 4) == len);
            CHECK(checksum(frame + 4, len) == frame[4 + len] && frame[5 + len] == 0);
            if (!heap_fails) {
                CHECK(expected && want.size() == len);
                CHECK(std::memcmp(frame + 4, want.data(), len) == 0);
            }
            uint32_t count = static_cast<uint32_t>(total);
            CHECK(kez_free_z(&frame, &count) == KEZ_SUCCESS);
        }
        close(sv[0]);
    } else {
        auto *ctx = static_cast<kez_ipc_ctx *>(kez::host::zalloc(sizeof(kez_ipc_ctx)));
        if (ctx == nullptr) {  // the failure hit the harness's own context
            kez::seam::fail_alloc(0);
            ctx = static_cast<kez_ipc_ctx *>(kez::host::zalloc(sizeof(kez_ipc_ctx)));
        }
        ctx->fd = sv[0];
        ctx->ipc_type = 1 + script % 7;
        bool kept = false;  // a cut frame is kept half-read
        for (size_t i = 0; i < calls; ++i) {
            uint8_t sentinel = 0;
            uint8_t *const untouched = &sentinel;  // stays so without a message
            uint8_t *msg = untouched;
            int32_t len = -1;
            kez_status_t st = kez_linux_ipc_receive(ctx, 0, &msg, &len);
            CHECK(st == KEZ_SUCCESS || st == KEZ_ERROR_IPC_CLOSED || st == KEZ_ERROR_IPC_TIMEOUT ||
                  st == KEZ_ERROR_NO_RESOURCES || st == KEZ_ERROR_IPC_BAD_MSG);
            CHECK(len >= 0);
            if (heap_fails) {
                if (len > 0) {
                    uint32_t count = static_cast<uint32_t>(len);
                    CHECK(kez_free_z(&msg, &count) == KEZ_SUCCESS);
                }
                continue;
            }
            if (kept) {
                CHECK(st == KEZ_ERROR_IPC_TIMEOUT && len == 0 && msg == untouched);
                continue;
            }
            const bool at_end = !shut && pos == stream.size();
            kept = writer_open && !shut && cut_by_the_end(stream, pos);
            bool expected = expect_frame(stream, &pos, &shut, &want);
            if (!expected) {
                // With the writer still there, the end of its stream is only
                // a time-out, and so is a frame it cut; a closed writer or a
                // shut connection is an end.
                const kez_status_t none =
                    (at_end && writer_open) || kept ? KEZ_ERROR_IPC_TIMEOUT : KEZ_ERROR_IPC_CLOSED;
                CHECK(st == none && len == 0 && msg == untouched);
                if (pos >= stream.size() && !kept) break;
                continue;
            }
            CHECK(st == KEZ_SUCCESS && len == static_cast<int32_t>(want.size()));
            CHECK(std::memcmp(msg, want.data(), want.size()) == 0);
            uint32_t count = static_cast<uint32_t>(len);
            CHECK(kez_free_z(&msg, &count) == KEZ_SUCCESS);
        }
        CHECK(kez_linux_ipc_close(&ctx) == KEZ_SUCCESS && ctx == nullptr);
    }
    if (writer_open) close(sv[1]);
    kez::seam::fail_alloc(0);
    kez::seam::set_log_tap(nullptr);
    return 0;
}
