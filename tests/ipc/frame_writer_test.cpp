// The frame writer of kez/wire/frame.hpp over sinks of the test's own: every way
// a socket may take a frame in pieces, the pause for room, the frame bound
// by progress and by the frame's whole time, and the sender's records.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ipc_fixture.h"
#include "kez/wire/frame.hpp"

namespace {

using namespace ipc_test;
using kez::test::LogCall;
using peer::Bytes;
using Calls = std::vector<LogCall>;
using clock_type = kez::frame::bound::clock;
using std::chrono::milliseconds;

// A socket as the writer sees it, on a clock of its own: it has room for
// |per_write| bytes once every |interval| of the clock (at once when 0), and
// after |stop_after| bytes it takes no more; a wait for room lasts until
// there is room or the writer's time is up.
struct ScriptedSink {
    size_t per_write = 1 << 20;
    milliseconds interval{0};
    size_t stop_after = SIZE_MAX;
    int interrupt_first = 0;  // so many writes fail with EINTR first

    Bytes out;
    int waits = 0;
    clock_type::time_point t{};
    clock_type::time_point room_at{};

    ssize_t write(const iovec *parts, int count) {
        if (interrupt_first > 0) {
            --interrupt_first;
            errno = EINTR;
            return -1;
        }
        if (out.size() >= stop_after || t < room_at) {
            errno = EAGAIN;
            return -1;
        }
        size_t room = std::min(per_write, stop_after - out.size());
        size_t done = 0;
        for (int i = 0; i < count && room > 0; ++i) {
            EXPECT_NE(0u, parts[i].iov_len) << "an empty piece";
            const size_t n = std::min(room, parts[i].iov_len);
            const auto *p = static_cast<const uint8_t *>(parts[i].iov_base);
            out.insert(out.end(), p, p + n);
            done += n;
            room -= n;
        }
        room_at = t + interval;
        return static_cast<ssize_t>(done);
    }
    int wait(clock_type::time_point until) {
        ++waits;
        if (out.size() < stop_after && room_at <= until) {
            t = std::max(t, room_at);
            return 1;
        }
        t = until;
        return 0;
    }
    clock_type::time_point now() const { return t; }
    static int fd() { return -1; }
};

class FrameWriter : public Ipc {};

// Whatever the sizes of the pieces a socket takes, the bytes that go out
// are the frame, laid out by the writer or by the caller.
TEST_F(FrameWriter, WritesTheFrameWholeInPiecesOfAnySize) {
    const Bytes payload = peer::pattern(300);
    const Bytes wire = peer::frame(payload);
    for (size_t per_write : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{7},
                             size_t{303}, size_t{304}, size_t{305}, size_t{100000}}) {
        for (const bool laid_out : {false, true}) {
            SCOPED_TRACE(per_write);
            SCOPED_TRACE(laid_out ? "laid out" : "payload");
            ScriptedSink sink;
            sink.per_write = per_write;
            sink.interval = milliseconds(1);
            kez::frame::writer w =
                laid_out ? kez::frame::writer(kez::frame::writer::kLaidOut, wire, sink.now())
                         : kez::frame::writer(payload, sink.now());
            EXPECT_EQ(wire.size(), w.length());
            log.clear();
            EXPECT_STATUS(KEZ_SUCCESS, kez::frame::write(sink, w, kComp));
            EXPECT_EQ(wire, sink.out);
            EXPECT_TRUE(w.done());
            iovec parts[3];
            EXPECT_EQ(0, w.rest(parts));
            EXPECT_TRUE(log.calls().empty());
        }
    }
}

// A signal that interrupts a write is no failure, and costs no wait.
TEST_F(FrameWriter, InterruptedWritesAreMadeAgain) {
    const Bytes payload = peer::pattern(50);
    ScriptedSink sink;
    sink.interrupt_first = 5;
    sink.per_write = 8;
    kez::frame::writer w(payload, sink.now());
    EXPECT_STATUS(KEZ_SUCCESS, kez::frame::write(sink, w, kComp));
    EXPECT_EQ(peer::frame(payload), sink.out);
    EXPECT_EQ(0, sink.waits);
}

// The frame bound: a reader that takes a byte every 9 s keeps a frame going
// past 10 s, until the frame's whole time (10 s + its size at 32 KiB/s) is
// over; a reader that stops is given up 10 s after the last byte moved;
// one that keeps up the rate gets the frame whole, however long it takes.
// A frame given up ends in the partial-write record with both counts.
TEST_F(FrameWriter, FrameBoundCountsProgressAndTheWholeTime) {
    const struct {
        const char *what;
        size_t payload;
        size_t per_write;
        milliseconds interval;
        size_t stop_after;
        milliseconds took;  // when the writer gave up, or was done
        size_t written;
    } cases[] = {
        // 25 bytes: 10 s and 0.76 ms in all.
        {"a byte every 9 s", 20, 1, milliseconds(9000), SIZE_MAX,
         milliseconds(KEZ_IPC_FRAME_STALL_MS), 2},
        // 100,005 bytes: 13 s in all.
        {"stops after 12 bytes", 100000, 4, milliseconds(100), 12,
         milliseconds(KEZ_IPC_FRAME_STALL_MS + 200), 12},
        // 2 KiB every 45 ms: 45 KB/s, 2.2 s.
        {"2 KiB every 45 ms", 100000, 2048, milliseconds(45), SIZE_MAX, milliseconds(2160), 100005},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes payload = peer::pattern(c.payload);
        ScriptedSink sink;
        sink.per_write = c.per_write;
        sink.interval = c.interval;
        sink.stop_after = c.stop_after;
        const auto t0 = sink.now();
        kez::frame::writer w(payload, t0);
        log.clear();
        const kez_status_t status = kez::frame::write(sink, w, kComp);
        EXPECT_EQ(c.written, sink.out.size());
        EXPECT_EQ(c.took, std::chrono::duration_cast<milliseconds>(sink.now() - t0));
        if (c.written == c.payload + 5) {
            EXPECT_STATUS(KEZ_SUCCESS, status);
            EXPECT_TRUE(log.calls().empty());
            continue;
        }
        EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE, status);
        EXPECT_EQ((Calls{err(format("Partial write Errno 11 (%s) writing socket -1. "
                                    "ipc_msg_len=%zu written=%zu\n",
                                    std::strerror(EAGAIN), c.payload + 5, c.written))}),
                  log.calls());
    }
}

// The rule of the bound itself: the stall after the last byte moved, or the
// whole time, whichever comes first.
TEST_F(FrameWriter, BoundDeadlineIsTheSoonerOfStallAndWholeTime) {
    const clock_type::time_point t0{};
    kez::frame::bound b(t0, milliseconds(300));
    b.sized(32768 + 5);  // a second at the rate, and the stall
    EXPECT_EQ(t0 + milliseconds(300), b.deadline());
    b.moved(t0 + milliseconds(1200));
    EXPECT_EQ(t0 + milliseconds(1300), b.deadline()) << "the whole time: 300 ms + 1 s";
    b.moved(t0 + milliseconds(500));
    EXPECT_EQ(t0 + milliseconds(800), b.deadline());
    EXPECT_FALSE(b.expired(t0 + milliseconds(799)));
    EXPECT_TRUE(b.expired(t0 + milliseconds(800)));
    EXPECT_EQ(milliseconds(KEZ_IPC_FRAME_STALL_MS + 32039),  // 1,049,861 bytes at 32 KiB/s
              kez::frame::total_bound(KEZ_IPC_MSG_MAX_PAYLOAD + 5));
}

// The sender's records: a payload no receiver takes is refused unwritten;
// a frame of which nothing went gives the plain write record; one cut after
// some bytes the partial-write record, and the sending direction is shut.
TEST_F(FrameWriter, SendRefusesWhatNoReceiverTakesAndShutsACutFrame) {
    ScriptedSink sink;
    const Bytes four(4, 1);
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez::frame::send(sink, four, nullptr, kComp));
    EXPECT_EQ((Calls{err("Invalid KEZ IPC message length to send:4 (5 to 1049856)\n")}),
              log.calls());
    EXPECT_TRUE(sink.out.empty());

    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    for (const size_t went : {size_t{0}, size_t{6}}) {
        SCOPED_TRACE(went);
        struct CutSink : ScriptedSink {
            int socket = -1;
            int fd() const { return socket; }
        } cut;
        cut.socket = sv[0];
        cut.stop_after = went;
        log.clear();
        const Bytes payload = peer::pattern(10);
        EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE,
                      kez::frame::send(cut, payload, &cut, kComp, milliseconds(50)));
        const std::string text = std::strerror(EAGAIN);
        const std::string sending =
            format("Sending 10 bytes on ipc_ctx %p\n", static_cast<void *>(&cut));
        if (went == 0) {
            EXPECT_EQ(
                (Calls{all(sending), err(format("Errno 11 (%s) writing socket %d. ipc_msg_len=15\n",
                                                text.c_str(), sv[0]))}),
                log.calls());
            EXPECT_TRUE(peer::write_bytes(sv[0], {1})) << "nothing went: the socket stays";
            EXPECT_EQ(Bytes{1}, peer::read_bytes(sv[1], 1, 100));
            continue;
        }
        EXPECT_EQ((Calls{all(sending),
                         err(format("Partial write Errno 11 (%s) writing socket %d. ipc_msg_len=15 "
                                    "written=6\n",
                                    text.c_str(), sv[0]))}),
                  log.calls());
        EXPECT_FALSE(peer::write_bytes(sv[0], {1})) << "the sending direction is shut";
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
