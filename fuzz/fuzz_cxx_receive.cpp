// kez::connection's own reader against the C receive: the same scripted
// stream is written into one end of a socket pair for each, and read receive
// after receive, by kez_linux_ipc_receive on a context of its own and by a
// kez::connection that adopted the other pair's end, until a receive hands
// nothing out twice in a row or times out. Every receive must give the same
// status, the same message and the same log records on both sides, time
// aside.
//
// The input's first byte is the script:
//   bit 0  the rest is raw stream bytes; otherwise it is cut into payloads
//          that the harness frames itself, so most inputs reach a frame's end
//   bit 1  in framed mode, frames whose payload starts with an odd byte get
//          a wrong checksum
//   bit 2  the writing end stays open: a cut frame is kept by a receive
//          that its time-out ends, and the end of the stream is a time-out
//   bit 3  one receive (the next byte says which) finds no memory for its
//          first block: the frame's on either side
//   bit 4  the receives wait 30 ms for a frame, not 0 (the connection in its
//          reads, under the socket's receive time-out)
// The C side's pauses and waits run on the virtual clock; the stream is
// written whole before the reading begins, so neither side waits for bytes
// that are on their way.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <kez.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "seam.h"

namespace {

using kez::fuzz::checksum;

struct Received {
    kez_status_t status;
    std::vector<uint8_t> message;
    std::string records;  // every record's flags and text, in order
    bool operator==(const Received &) const = default;
};

std::string *tapped = nullptr;
void tap(uint32_t flags, const char *text) {
    if (tapped == nullptr) return;
    *tapped += std::to_string(flags) + ":" + text;
}

std::vector<uint8_t> script_stream(kez::fuzz::Input &in, bool raw, bool bad_sums) {
    std::vector<uint8_t> stream;
    if (raw) return {in.rest(), in.rest() + in.left()};
    while (in.left() > 0) {
        const uint8_t *payload = nullptr;
        const size_t n = in.take(in.byte(), &payload);
        const auto len = static_cast<uint32_t>(n);
        for (int i = 3; i >= 0; --i) stream.push_back(static_cast<uint8_t>(len >> (8 * i)));
        stream.insert(stream.end(), payload, payload + n);
        uint8_t sum = checksum(payload, n);
        if (bad_sums && n != 0 && (payload[0] & 1)) sum ^= 0x01;
        stream.push_back(sum);
    }
    return stream;
}

// One receive on either side, its records tapped.
Received receive_once(kez::connection *cxx, kez_ipc_ctx *ctx, uint32_t wait_ms, bool fail) {
    Received r{KEZ_SUCCESS, {}, {}};
    tapped = &r.records;
    if (fail) kez::seam::fail_alloc(1);
    if (cxx != nullptr) {
        auto got = cxx->receive(std::chrono::milliseconds(wait_ms));
        r.status = got.error ? static_cast<kez_status_t>(got.error.value())
                             : static_cast<kez_status_t>(KEZ_SUCCESS);
        r.message.assign(got.value.bytes().begin(), got.value.bytes().end());
    } else {
        uint8_t *msg = nullptr;
        int32_t len = 0;
        r.status = kez_linux_ipc_receive(ctx, wait_ms, &msg, &len);
        if (len > 0) r.message.assign(msg, msg + len);
        uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0;
        if (msg != nullptr) kez_free_z(&msg, &n);
    }
    kez::seam::fail_alloc(0);
    tapped = nullptr;
    return r;
}

std::vector<Received> read_stream(const std::vector<uint8_t> &stream, bool cxx, bool open,
                                  uint32_t wait_ms, long fail_at) {
    int sv[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    int buffer = 1 << 18;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    for (size_t off = 0; off < stream.size();) {
        const ssize_t n = write(sv[1], stream.data() + off, stream.size() - off);
        CHECK(n > 0);
        off += static_cast<size_t>(n);
    }
    if (!open) close(sv[1]);

    kez::connection c;
    kez_ipc_ctx *ctx = nullptr;
    if (cxx) {
        auto adopted = kez::connection::adopt(sv[0], KEZC_TO_KEZS_SYNC);
        CHECK(!adopted.error && adopted.value.reads_itself());
        c = std::move(adopted.value);
        // A writer left open leaves a cut frame under way: each side's
        // receive ends at its time-out (0 or 30 ms, far short of the frame
        // bound) and keeps the frame. A closed one ends every frame at once;
        // with waits of 30 ms the rest of a frame is read by blocking reads.
    } else {
        ctx = static_cast<kez_ipc_ctx *>(kez_linux_mem_alloc(sizeof *ctx));
        CHECK(ctx != nullptr);
        ctx->fd = sv[0];
        ctx->ipc_type = KEZC_TO_KEZS_SYNC;
    }
    std::vector<Received> out;
    for (long i = 0; out.size() < stream.size() / 4 + 3; ++i) {
        Received r = receive_once(cxx ? &c : nullptr, ctx, wait_ms, i == fail_at);
        const bool over = r.status == KEZ_ERROR_IPC_TIMEOUT ||
                          (r.message.empty() && !out.empty() && out.back().message.empty());
        out.push_back(std::move(r));
        if (over) break;
    }
    if (ctx != nullptr) kez_linux_ipc_close(&ctx);
    if (open) close(sv[1]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kez::fuzz::set_up(10, kez::fuzz::Clock::virtual_time);
    kez::seam::set_log_tap(tap);
    kez_set_debug_level(KEZ_DBG_COMP_KEZS);  // records with a component, none posted
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 17)) return 0;  // the stream is written whole before it is read
    kez::fuzz::Input in(data, size);
    const uint8_t script = in.byte();
    const bool raw = script & 1, bad_sums = script & 2, open = script & 4;
    const long fail_at = (script & 8) ? in.byte() % 8 : -1;
    const uint32_t wait_ms = (script & 16) ? 30 : 0;
    const std::vector<uint8_t> stream = script_stream(in, raw, bad_sums);
    const std::vector<Received> c = read_stream(stream, false, open, wait_ms, fail_at);
    const std::vector<Received> cxx = read_stream(stream, true, open, wait_ms, fail_at);
    CHECK(c.size() == cxx.size());
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i] == cxx[i]) continue;
        std::fprintf(stderr,
                     "receive %zu: C %s, %zu bytes, records:\n%s\nC++ %s, %zu bytes, "
                     "records:\n%s\n",
                     i, kez_status_string(c[i].status), c[i].message.size(), c[i].records.c_str(),
                     kez_status_string(cxx[i].status), cxx[i].message.size(),
                     cxx[i].records.c_str());
        CHECK(c[i] == cxx[i]);
    }
    return 0;
}
