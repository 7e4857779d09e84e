// kez::server's reading of one connection over arbitrary bytes from a peer:
// the bytes reach the connection's frame input in reads of sizes the input
// chooses, as a socket hands them over, and every frame it cuts out is
// compared with the receivers' rules walked over the whole stream here: a
// payload of 5 to the largest with its checksum is a message, a length field
// of 0 to 4 or a wrong checksum a frame refused whole (the stream in step),
// a length field above the largest the end of the connection. What is left
// at the end is a partial frame exactly when bytes of one remain.
//
// The input's first byte seeds the read sizes; a set top bit makes the
// library's heap fail from the allocation the second byte names, which must
// end the reading as "no memory" and nothing worse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "kez.h"
#include "kez/server.hpp"
#include "seam.h"

namespace {

using kez::fuzz::be;
using kez::fuzz::checksum;
using input = kez::detail::frame_input;

struct Cut {
    input::what kind;
    std::vector<uint8_t> payload;
    bool operator==(const Cut &) const = default;
};

// The frames of |s| by the rules; *left: the bytes after the last whole one
// (0 after a length above the largest, which ends the stream).
std::vector<Cut> expected(const uint8_t *s, size_t n, size_t *left) {
    std::vector<Cut> out;
    size_t pos = 0;
    for (;;) {
        *left = n - pos;
        if (n - pos < 4) return out;
        const auto len = static_cast<uint32_t>(be(s + pos, 4));
        if (len > KEZ_IPC_MSG_MAX_PAYLOAD) {
            out.push_back({input::what::too_long, {}});
            *left = 0;
            return out;
        }
        if (n - pos - 4 < size_t{len} + 1) return out;
        const uint8_t *payload = s + pos + 4;
        if (len < 5)
            out.push_back({input::what::short_payload, {}});
        else if (checksum(payload, len) != payload[len])
            out.push_back({input::what::bad_checksum, {}});
        else
            out.push_back({input::what::message, {payload, payload + len}});
        pos += size_t{len} + 5;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint32_t seed = data[0] | 1u;
    const bool heap_fails = (data[0] & 0x80) != 0;
    const uint8_t fail_at = data[1];
    const uint8_t *stream = data + 2;
    const size_t n = size - 2;

    size_t left = 0;
    const std::vector<Cut> want = expected(stream, n, &left);
    std::vector<Cut> got;
    bool over = false, no_memory = false;
    {
        if (heap_fails) kez::seam::fail_alloc(fail_at % 8 + 1, true);
        input in;
        size_t pos = 0;
        while (pos < n && !over) {
            seed = seed * 1103515245u + 12345u;
            const size_t want_read = 1 + (seed >> 16) % 70000;
            const std::span<uint8_t> room = in.room(16 * 1024);
            if (room.empty()) {
                no_memory = true;
                break;
            }
            const size_t take = std::min({want_read, room.size(), n - pos});
            std::memcpy(room.data(), stream + pos, take);
            in.received(take);
            pos += take;
            for (;;) {
                const input::piece p = in.next(KEZ_IPC_MSG_MAX_PAYLOAD);
                if (p.kind == input::what::more) break;
                if (p.kind == input::what::no_memory) {
                    no_memory = over = true;
                    break;
                }
                got.push_back({p.kind, {p.payload.begin(), p.payload.end()}});
                if (p.kind == input::what::too_long) {
                    over = true;
                    break;
                }
            }
            in.shrink();
        }
        if (!no_memory && !over && (in.partial() != (left > 0))) std::abort();
        kez::seam::fail_alloc(0);
    }
    if (no_memory) {
        // Every frame cut before the heap failed is one of the rules'.
        if (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin()))
            std::abort();
        return 0;
    }
    if (got != want) std::abort();
    return 0;
}
