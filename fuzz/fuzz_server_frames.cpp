// kez::server's reading of one connection over arbitrary bytes from a peer,
// through a real server: each input is one connection to a server that this
// process runs (a listening socket of its own, driven by process()), the
// stream written into it in writes of sizes the input chooses, the server
// left to read after each write what it will, as a socket hands it over.
// Every message, every refused frame and the connection's end are compared
// with the receivers' rules walked over the whole stream here: a payload of
// 5 to the largest with its checksum is a message, a length field of 0 to 4
// or a wrong checksum a frame refused whole (the stream in step), a length
// field above the largest the end of the connection, and so are 64 refused
// frames in a row. The writer closes after the last byte: the connection
// ends as a cut frame exactly when bytes of one remain.
//
// The server echoes each message, from the bytes it hands out; the echoes
// must come back as whole frames in the messages' order. Once a connection
// is over, the server holds no byte of the budget for it, and every refused
// frame has been said in the records: at once, or counted in a record of
// the second's refusals.
//
// The input's first two bytes are the script:
//   byte 0  seeds the write sizes; a set top bit makes the library's heap
//           fail from the allocation that byte 1's low three bits name (1 to
//           8, counted from the connection's admission), which must end the
//           connection as "no memory" and nothing worse
//   byte 1  top bit: the rest is a script of pieces, not the stream itself,
//           so that frames up to the largest grow from short inputs: a
//           piece's control byte c below 0x80 is followed by c + 1 bytes
//           taken as they are; one of 0x80 and above by one byte, repeated
//           ((c & 0x7f) + 1) * 512 times
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <kez/server.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kez.h"
#include "seam.h"

namespace {

using kez::fuzz::be;
using kez::fuzz::checksum;

// What the server hands the program for one frame.
enum class Kind : uint8_t { message, short_payload, bad_checksum };
struct Event {
    Kind kind;
    std::vector<uint8_t> payload;  // a message's
    bool operator==(const Event &) const = default;
};

struct Outcome {
    std::vector<Event> events;
    kez::close_reason end = kez::close_reason::peer_closed;
};

// The refused frames in a row that cut a connection: the server's default.
const size_t kRefusedInARow = kez::server_limits{}.refused_in_a_row;

// The frames of |s| by the rules, and how the connection ends when the
// writer closes after the last byte.
Outcome expected(const uint8_t *s, size_t n) {
    Outcome out;
    size_t pos = 0, in_a_row = 0;
    for (;;) {
        const size_t left = n - pos;
        if (left < 4) {
            out.end = left > 0 ? kez::close_reason::cut_frame : kez::close_reason::peer_closed;
            return out;
        }
        const auto len = static_cast<uint32_t>(be(s + pos, 4));
        if (len > KEZ_IPC_MSG_MAX_PAYLOAD) {
            out.end = kez::close_reason::refused_length;
            return out;
        }
        if (left - 4 < size_t{len} + 1) {
            out.end = kez::close_reason::cut_frame;
            return out;
        }
        const uint8_t *payload = s + pos + 4;
        if (len < 5) {
            out.events.push_back({Kind::short_payload, {}});
        } else if (checksum(payload, len) != payload[len]) {
            out.events.push_back({Kind::bad_checksum, {}});
        } else {
            out.events.push_back({Kind::message, {payload, payload + len}});
            in_a_row = 0;
        }
        if (out.events.back().kind != Kind::message && ++in_a_row >= kRefusedInARow) {
            out.end = kez::close_reason::refused_frames;
            return out;
        }
        pos += size_t{len} + 5;
    }
}

// The stream of a script of pieces (byte 1's top bit), at most a little
// more than two frames of the largest payload.
std::vector<uint8_t> stretched(kez::fuzz::Input &in) {
    constexpr size_t kMost = 2 * (size_t{KEZ_IPC_MSG_MAX_PAYLOAD} + 5) + 64 * 1024;
    std::vector<uint8_t> out;
    while (in.left() > 0 && out.size() < kMost) {
        const uint8_t c = in.byte();
        if (c < 0x80) {
            const uint8_t *bytes = nullptr;
            const size_t n = in.take(size_t{c} + 1, &bytes);
            out.insert(out.end(), bytes, bytes + n);
        } else {
            out.insert(out.end(), (size_t{c} - 0x7f) * 512, in.byte());
        }
    }
    if (out.size() > kMost) out.resize(kMost);
    return out;
}

// What one connection showed: its frames, its end, its echoes, and the
// refusals the records said.
struct Seen {
    Outcome outcome;
    kez::session *peer = nullptr;
    bool opened = false, closed = false;
    std::vector<uint8_t> echoes;
    size_t said[2] = {0, 0};  // refused frames said: below 5, wrong checksum
    size_t cuts = 0;          // "connection cut" records
};
Seen *seen = nullptr;

// "12,345" back to its number.
size_t ungrouped(const char *p) {
    size_t n = 0;
    for (; *p == ',' || (*p >= '0' && *p <= '9'); ++p)
        if (*p != ',') n = n * 10 + static_cast<size_t>(*p - '0');
    return n;
}

// The records of the server: whole lines; the refused frames counted, one
// for a record said at once, N for "N frames refused in the last second".
void tap(uint32_t flags, const char *text) {
    kez::fuzz::check_record(flags, text);
    if (seen == nullptr || std::strncmp(text, "kez server: ", 12) != 0) return;
    static const char *const kinds[2] = {"length below 5\n", "wrong checksum\n"};
    for (size_t k = 0; k < 2; ++k) {
        const std::string at_once = std::string(": frame refused: ") + kinds[k];
        const std::string counted = std::string(" frames refused in the last second: ") + kinds[k];
        const char *hit = std::strstr(text, at_once.c_str());
        if (hit != nullptr && std::strcmp(hit, at_once.c_str()) == 0) ++seen->said[k];
        hit = std::strstr(text, counted.c_str());
        if (hit != nullptr && std::strcmp(hit, counted.c_str()) == 0) {
            // The count follows the last ": " before it.
            const char *number = hit;
            while (number > text + 1 && !(number[-1] == ' ' && number[-2] == ':')) --number;
            const size_t count = ungrouped(number);
            CHECK(count > 0);
            seen->said[k] += count;
        }
    }
    if (std::strstr(text, ": connection cut: ") != nullptr) ++seen->cuts;
}

struct Harness {
    kez::server server;
    sockaddr_un address{};
    socklen_t address_size = 0;

    Harness()
        : server({.on_message =
                      [](kez::session &peer, std::span<const uint8_t> m) {
                          seen->outcome.events.push_back({Kind::message, {m.begin(), m.end()}});
                          (void)peer.send(m);
                      },
                  .on_open =
                      [](kez::session &peer) {
                          CHECK(!seen->opened);
                          seen->opened = true;
                          seen->peer = &peer;
                      },
                  .on_close =
                      [](kez::session &, kez::close_reason why) {
                          CHECK(seen->opened && !seen->closed);
                          seen->closed = true;
                          seen->peer = nullptr;
                          seen->outcome.end = why;
                      },
                  .on_refused =
                      [](kez::session &, kez::frame_fault f) {
                          seen->outcome.events.push_back({f == kez::frame_fault::bad_checksum
                                                              ? Kind::bad_checksum
                                                              : Kind::short_payload,
                                                          {}});
                      }}) {
        CHECK(server);
        // A listening socket in the abstract namespace of the private
        // network namespace the target runs in.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CHECK(fd >= 0);
        address.sun_family = AF_UNIX;
        const std::string name = "kez-fuzz-server-" + std::to_string(::getpid());
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        CHECK(::bind(fd, reinterpret_cast<const sockaddr *>(&address), address_size) == 0);
        CHECK(::listen(fd, 16) == 0);
        CHECK(!server.listen_socket(fd, KEZC_TO_KEZS_SYNC).error);
    }

    int connect() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        CHECK(fd >= 0);
        CHECK(::connect(fd, reinterpret_cast<const sockaddr *>(&address), address_size) == 0);
        for (int i = 0; i < 1000 && !seen->opened; ++i) server.process();
        CHECK(seen->opened);
        return fd;
    }

    // Bytes written and not yet taken by the server.
    static size_t unread(int fd) {
        int n = 0;
        CHECK(::ioctl(fd, SIOCOUTQ, &n) == 0);
        return static_cast<size_t>(n);
    }
    // What the server sent back so far.
    static bool take_echoes(int fd) {
        bool any = false;
        uint8_t buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return any;
            seen->echoes.insert(seen->echoes.end(), buf, buf + n);
            any = true;
        }
    }
    // Lets the server read what was written and write out its echoes, until
    // it has taken every byte and queues nothing, or the connection is over.
    // A server that stops taking bytes it can take is a failure.
    void pump(int fd) {
        size_t idle = 0, last = unread(fd);
        for (;;) {
            server.process();
            const bool echoed = take_echoes(fd);
            if (seen->closed) return;
            const size_t now = unread(fd);
            if (now == 0 && seen->peer->queued() == 0) return;
            idle = echoed || now < last ? 0 : idle + 1;
            last = now;
            CHECK(idle < 1000);
        }
    }
};

Harness *harness = nullptr;

// The echoes as frames, each whole and correct, in |messages|' order; the
// last one may be cut short where the server cut the connection.
void check_echoes(const std::vector<uint8_t> &e, const std::vector<Event> &events, bool whole) {
    std::vector<const Event *> messages;
    for (const Event &ev : events)
        if (ev.kind == Kind::message) messages.push_back(&ev);
    size_t pos = 0, i = 0;
    while (e.size() - pos >= 4) {
        const auto len = static_cast<size_t>(be(e.data() + pos, 4));
        CHECK(i < messages.size() && len == messages[i]->payload.size());
        if (e.size() - pos - 4 < len + 1) break;
        const uint8_t *payload = e.data() + pos + 4;
        CHECK(checksum(payload, len) == payload[len]);
        CHECK(std::memcmp(payload, messages[i]->payload.data(), len) == 0);
        pos += len + 5;
        ++i;
    }
    if (whole) CHECK(pos == e.size() && i == messages.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kez::fuzz::set_up();
    kez::seam::set_log_tap(tap);
    Seen none;
    seen = &none;
    harness = new Harness;  // for the process's life
    seen = nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint32_t seed = data[0] | 1u;
    const bool heap_fails = (data[0] & 0x80) != 0;
    const uint8_t fail_at = data[1] & 7;
    std::vector<uint8_t> script_stream;
    const uint8_t *stream = data + 2;
    size_t n = size - 2;
    if ((data[1] & 0x80) != 0) {
        kez::fuzz::Input in(data + 2, size - 2);
        script_stream = stretched(in);
        stream = script_stream.data();
        n = script_stream.size();
    }
    const Outcome want = expected(stream, n);

    Seen now;
    seen = &now;
    const int fd = harness->connect();
    if (heap_fails) kez::seam::fail_alloc(fail_at + 1, true);
    size_t pos = 0;
    while (pos < n && !now.closed) {
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = std::min<size_t>(1 + (seed >> 16) % 70000, n - pos);
        for (size_t done = 0; done < chunk && !now.closed;) {
            const ssize_t k =
                ::send(fd, stream + pos + done, chunk - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k > 0) {
                done += static_cast<size_t>(k);
                continue;
            }
            CHECK(k < 0);
            if (errno == EAGAIN) {
                harness->pump(fd);
                continue;
            }
            // The server has ended the connection.
            CHECK(errno == EPIPE || errno == ECONNRESET);
            for (int i = 0; i < 1000 && !now.closed; ++i) harness->server.process();
            CHECK(now.closed);
        }
        pos += chunk;
        harness->pump(fd);
    }
    ::close(fd);
    for (int i = 0; i < 1000 && !now.closed; ++i) harness->server.process();
    CHECK(now.closed);
    harness->server.process();  // the session buried
    kez::seam::fail_alloc(0);
    seen = nullptr;

    // Nothing held for a connection that is over, and every refused frame
    // said; a connection cut by the server said once.
    CHECK(harness->server.held() == 0);
    CHECK(harness->server.connections() == 0);
    size_t refused[2] = {0, 0};
    for (const Event &ev : now.outcome.events)
        if (ev.kind != Kind::message) ++refused[ev.kind == Kind::bad_checksum ? 1 : 0];
    CHECK(now.said[0] == refused[0] && now.said[1] == refused[1]);
    CHECK(now.cuts == (now.outcome.end == kez::close_reason::peer_closed ? 0u : 1u));

    const auto &got = now.outcome.events;
    if (now.outcome.end == kez::close_reason::no_memory) {
        // Every frame handed out before the heap failed is one of the rules'.
        CHECK(heap_fails);
        CHECK(got.size() <= want.events.size() &&
              std::equal(got.begin(), got.end(), want.events.begin()));
        check_echoes(now.echoes, got, false);
        return 0;
    }
    CHECK(got == want.events);
    CHECK(now.outcome.end == want.end);
    // A connection the writer closed had every echo taken before it closed.
    const bool writer_closed =
        want.end == kez::close_reason::peer_closed || want.end == kez::close_reason::cut_frame;
    check_echoes(now.echoes, got, writer_closed);
    return 0;
}
