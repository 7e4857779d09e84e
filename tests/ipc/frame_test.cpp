#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ipc_fixture.h"
#include "signal_rain.h"

namespace {

using namespace ipc_test;
using kez::test::LogCall;
using peer::Bytes;
using Calls = std::vector<LogCall>;

class Send : public Connected {};

TEST_F(Send, WritesOneFrameFromTheUsedCountNeverTheCapacityHeader) {
    const Bytes payload300 = peer::pattern(300);
    Bytes big = {0x00, 0x00, 0x02, 0x00};  // capacity 512
    big.insert(big.end(), payload300.begin(), payload300.end());
    const struct {
        Bytes buffer;
        uint32_t used;
        Bytes wire;
    } cases[] = {
        {{0xAA, 0xBB, 0xCC, 0xDD, 0x61, 0x62, 0x63, 0x64, 0x65},
         9,
         {0x00, 0x00, 0x00, 0x05, 0x61, 0x62, 0x63, 0x64, 0x65, 0x10}},
        // Bytes past the used count are not sent.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x77, 0x77},
         12,
         {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFE}},
        {big, 304, peer::frame(payload300)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.used);
        const Bytes before = c.buffer;
        log.clear();
        mark();
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_send(ctx, c.buffer.data(), c.used));
        EXPECT_EQ(c.wire, peer::read_bytes(far, c.wire.size()));
        EXPECT_TRUE(peer::nothing_waiting(far));
        EXPECT_EQ(before, c.buffer) << "the builder buffer is only read";
        EXPECT_EQ((Calls{all(format("Sending %d bytes on ipc_ctx %p\n", c.used - 4,
                                    static_cast<void *>(ctx)))}),
                  log.calls());
        expect_nothing_held();
    }
}

TEST_F(Send, RefusesBadArgumentsWritingAndLoggingNothing) {
    const Bytes buffer = {0, 0, 0, 0x10, 1, 2, 3, 4, 5, 6, 7};
    const struct {
        bool with_ctx;
        const uint8_t *buffer;
        uint32_t used;
    } cases[] = {
        {false, buffer.data(), 9},
        {true, nullptr, 9},
        {true, buffer.data(), 3},
        {true, buffer.data(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.used);
        mark();
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM,
                      kez_linux_ipc_send(c.with_ctx ? ctx : nullptr, c.buffer, c.used));
        EXPECT_EQ(0, kez::seam::alloc_calls());
    }
    EXPECT_TRUE(log.calls().empty());
    EXPECT_TRUE(peer::nothing_waiting(far));
}

// A payload that every receiver refuses would throw the peer's stream out of
// step: it is refused with a record, and nothing is written.
TEST_F(Send, RefusesPayloadsNoReceiverAccepts) {
    Bytes buffer(4 + KEZ_IPC_MSG_MAX_PAYLOAD + 1, 0x11);
    for (uint32_t used : {4u, 8u, 4u + KEZ_IPC_MSG_MAX_PAYLOAD + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(used);
        log.clear();
        mark();
        EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_linux_ipc_send(ctx, buffer.data(), used));
        EXPECT_EQ((Calls{err(format("Invalid KEZ IPC message length to send:%u (5 to 1049856)\n",
                                    used - 4))}),
                  log.calls());
        EXPECT_EQ(0, kez::seam::alloc_calls());
    }
    EXPECT_TRUE(peer::nothing_waiting(far));
    // The limits themselves are sent.
    for (uint32_t used : {9u, 4u + KEZ_IPC_MSG_MAX_PAYLOAD}) {
        std::thread reader([&] { peer::read_bytes(far, used + 1); });
        EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_send(ctx, buffer.data(), used));
        reader.join();
    }
}

TEST_F(Send, NoMemoryForTheFrame) {
    const Bytes buffer = {0, 0, 0, 0x10, 0x61, 0x62, 0x63, 0x64, 0x65};
    heap.fail(1);
    EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, kez_linux_ipc_send(ctx, buffer.data(), 9));
    EXPECT_EQ((Calls{all(format("Sending 5 bytes on ipc_ctx %p\n", static_cast<void *>(ctx)))}),
              log.calls());
    EXPECT_TRUE(peer::nothing_waiting(far));
}

TEST_F(Send, PeerGoneIsAFailureNotASignal) {
    ::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test's process
    close_far();
    const Bytes buffer = {0, 0, 0, 0x10, 0x61, 0x62, 0x63, 0x64, 0x65};
    mark();
    EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE, kez_linux_ipc_send(ctx, buffer.data(), 9));
    EXPECT_EQ(err(format("Errno 32 (Broken pipe) writing socket %d. ipc_msg_len=10\n", ctx->fd)),
              log.calls().back());
    expect_nothing_held();
}

// A peer that never reads: the frame is written as far as there is room
// until the bound passes, then it is a partial write.
TEST_F(Send, PartialWriteIsReportedWithBothCounts) {
    int small = 4096;
    ASSERT_EQ(0, ::setsockopt(ctx->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    Bytes buffer(4 + (1 << 20), 0x5A);
    {
        const kez::test::FrameStall stall(200);
        EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE,
                      kez_linux_ipc_send(ctx, buffer.data(), static_cast<uint32_t>(buffer.size())));
    }
    const auto calls = log.calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(kComp | KEZ_DBG_BIT_ERR, calls[1].flags);
    int err_no = 0, fd = 0, length = 0, written = 0, end = 0;
    char text[128] = {};
    ASSERT_EQ(5, std::sscanf(calls[1].text.c_str(),
                             "Partial write Errno %d (%127[^)]) writing socket %d. ipc_msg_len=%d "
                             "written=%d\n%n",
                             &err_no, text, &fd, &length, &written, &end))
        << calls[1].text;
    EXPECT_EQ(calls[1].text.size(), static_cast<size_t>(end)) << calls[1].text;
    EXPECT_EQ(std::string(text), std::strerror(err_no));
    EXPECT_EQ(ctx->fd, fd);
    EXPECT_EQ((1 << 20) + 5, length);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, length);
    // The far end holds exactly the cut frame.
    const Bytes got = peer::read_bytes(far, static_cast<size_t>(length), 200);
    EXPECT_EQ(static_cast<size_t>(written), got.size());
    EXPECT_EQ((Bytes{0x00, 0x10, 0x00, 0x00}), Bytes(got.begin(), got.begin() + 4));
    // The sending direction is shut: a later send fails instead of going
    // into the cut stream.
    const Bytes next = {0, 0, 0, 0, 1, 2, 3, 4, 5};
    EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE, kez_linux_ipc_send(ctx, next.data(), 9));
    uint8_t byte = 0;
    EXPECT_EQ(0, ::read(far, &byte, 1)) << "the far end sees the end of input";
}

// A send goes on after signals and after writes that took part of the
// frame, until the frame is whole; the frame has one bound, however many
// signals and waits for room come: the stall without a byte moving, after
// which it is a partial write. A reader that keeps taking bytes, however
// slowly within the frame's rate, is written to until the frame is whole.
TEST_F(Send, FrameIsWrittenWholeThroughSignalsWithinOneBound) {
    const struct {
        const char *what;
        size_t payload;
        int signal_every_us;
        bool restart;
        int read_after_ms;  // -1: the peer never reads
        size_t read_chunk;  // bytes the peer takes at a time, then waits
        int read_every_ms;
        uint32_t wait_ms;  // the frame bound's stall
        kez_status_t status;
    } cases[] = {
        {"signals every 20 ms, a reader after 300 ms", 600000, 20000, false, 300, 0, 0,
         KEZ_IPC_FRAME_STALL_MS, KEZ_SUCCESS},
        {"signals every 200 us, a reader after 300 ms", 600000, 200, true, 300, 0, 0,
         KEZ_IPC_FRAME_STALL_MS, KEZ_SUCCESS},
        {"signals every 100 ms, a peer that never reads", 600000, 100000, false, -1, 0, 0, 500,
         KEZ_ERROR_PLATFORM_FAILURE},
        {"a reader taking 64 KiB every 150 ms", 1 << 20, 50000, false, 0, 65536, 150, 500,
         KEZ_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reconnect();
        Bytes buffer(4 + c.payload);
        const Bytes payload = peer::pattern(c.payload);
        std::copy(payload.begin(), payload.end(), buffer.begin() + 4);
        Bytes received;
        std::atomic<bool> sent{false};
        std::thread reader([&] {
            if (c.read_after_ms < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.read_after_ms));
            const size_t chunk = c.read_chunk != 0 ? c.read_chunk : c.payload + 5;
            while (received.size() < c.payload + 5) {
                const Bytes got = peer::read_bytes(far, chunk, sent ? 100 : 5000);
                if (got.empty()) return;
                received.insert(received.end(), got.begin(), got.end());
                std::this_thread::sleep_for(std::chrono::milliseconds(c.read_every_ms));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        kez_status_t status;
        {
            const kez::test::FrameStall stall(c.wait_ms);
            kez::test::SignalRain rain(::pthread_self(),
                                       std::chrono::microseconds(c.signal_every_us), c.restart);
            status = kez_linux_ipc_send(ctx, buffer.data(), static_cast<uint32_t>(buffer.size()));
            EXPECT_GT(rain.sent(), 1);
        }
        const auto took = since(t0).count();
        sent = true;
        reader.join();
        EXPECT_STATUS(c.status, status);
        if (c.status == KEZ_SUCCESS) {
            EXPECT_EQ(peer::frame(payload), received);
            continue;
        }
        EXPECT_GE(took, static_cast<long>(c.wait_ms) - 5);
        EXPECT_LT(took, static_cast<long>(c.wait_ms) + 2000) << "the bound holds the whole frame";
        EXPECT_NE(std::string::npos, log.texts().back().find("Partial write"));
    }
}

// Sends |payload| bytes to a reader that takes 2 KiB every 45 ms (about
// 45 KB/s, above the frame bound's rate) through a small socket buffer, so
// that the frame moves at the reader's pace; the send's status, how long it
// took, and whether the reader got the frame whole.
struct SlowReading {
    kez_status_t status;
    long took_ms;
    bool whole;
};
SlowReading send_to_a_slow_reader(kez_ipc_ctx *ctx, int far, size_t payload) {
    int small = 4096;
    ::setsockopt(ctx->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Bytes buffer(4 + payload);
    const Bytes body = peer::pattern(payload);
    std::copy(body.begin(), body.end(), buffer.begin() + 4);
    Bytes received;
    std::atomic<bool> sent{false};
    std::thread reader([&] {
        auto next = std::chrono::steady_clock::now();
        while (received.size() < payload + 5) {
            const Bytes got = peer::read_bytes(far, 2048, sent ? 100 : 2000);
            if (got.empty() && sent) return;
            received.insert(received.end(), got.begin(), got.end());
            next += std::chrono::milliseconds(45);
            std::this_thread::sleep_until(next);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const kez_status_t status =
        kez_linux_ipc_send(ctx, buffer.data(), static_cast<uint32_t>(buffer.size()));
    const long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    sent = true;
    reader.join();
    return {status, took, received == peer::frame(body)};
}

// The frame bound counts progress, not the frame's age: a reader that keeps
// taking bytes at 45 KB/s gets a 250,000-byte frame whole, some 5 s, far
// past a stall of 300 ms.
TEST_F(Send, ReaderThatKeepsTakingBytesGetsTheWholeFrame) {
    const kez::test::FrameStall stall(300);
    // The wait of one write, shortened as well: it bounds no frame.
    kez::seam::set_send_wait_ms(300);
    const SlowReading r = send_to_a_slow_reader(ctx, far, 250000);
    kez::seam::set_send_wait_ms(KEZ_IPC_SEND_WAIT_MS);
    EXPECT_STATUS(KEZ_SUCCESS, r.status);
    EXPECT_TRUE(r.whole);
    EXPECT_GT(r.took_ms, 1000) << "the frame did not move at the reader's pace";
    EXPECT_TRUE(log.texts().back().find("Sending") == 0) << log.texts().back();
}

// The same with the largest frame and the real stall: about 23 s, past the
// 10 s stall, within the frame's whole time (10 s + 1 MiB at 32 KiB/s).
TEST_F(Send, ReaderThatKeepsTakingBytesGetsTheLargestFrameWhole) {
    const SlowReading r = send_to_a_slow_reader(ctx, far, KEZ_IPC_MSG_MAX_PAYLOAD);
    EXPECT_STATUS(KEZ_SUCCESS, r.status);
    EXPECT_TRUE(r.whole);
    EXPECT_GT(r.took_ms, static_cast<long>(KEZ_IPC_FRAME_STALL_MS));
}

class ReadMessage : public Connected {
protected:
    void SetUp() override {
        Connected::SetUp();
        // A writer thread never outlives a failed read by long.
        timeval limit{5, 0};
        ASSERT_EQ(0, ::setsockopt(far, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit));
    }

    // Reads one frame from the connection once it is readable, as receive
    // does; checks the outcome's invariants.
    Bytes read(int32_t *total) {
        pollfd p{ctx->fd, POLLIN, 0};
        ::poll(&p, 1, 5000);
        *total = -7;
        uint8_t *frame = kez_ipc_read_message(ctx->fd, total);
        if (frame == nullptr) {
            EXPECT_EQ(0, *total);
            return {};
        }
        Bytes out(frame, frame + *total + 1);
        uint32_t length = static_cast<uint32_t>(*total);
        kez_free_z(&frame, &length);
        return out;
    }
    int pending() {
        int n = -1;
        ::ioctl(ctx->fd, FIONREAD, &n);
        return n;
    }
};

TEST_F(ReadMessage, AcceptsPayloadsFromFiveToTheLimit) {
    const Bytes five = {0x00, 0x00, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF0};
    int32_t total = 0;
    ASSERT_TRUE(peer::write_bytes(far, five));
    Bytes expected = five;
    expected.push_back(0x00);  // the terminator behind the checksum
    EXPECT_EQ(expected, read(&total));
    EXPECT_EQ(10, total);

    const Bytes largest = peer::frame(peer::pattern(KEZ_IPC_MSG_MAX_PAYLOAD));
    EXPECT_EQ((Bytes{0x00, 0x10, 0x05, 0x00}), Bytes(largest.begin(), largest.begin() + 4));
    std::thread writer([&] { peer::write_bytes(far, largest); });
    expected = largest;
    expected.push_back(0x00);
    EXPECT_EQ(expected, read(&total));
    writer.join();
    EXPECT_EQ(static_cast<int32_t>(KEZ_IPC_MSG_MAX_PAYLOAD + 5), total);
    EXPECT_TRUE(log.calls().empty());
}

// A length field below the smallest payload still gives the frame's extent:
// the frame is read past and refused, and the frame behind it is read. One
// above the largest cannot be trusted: the connection is cut off.
TEST_F(ReadMessage, RefusesLengthFieldsOutsideTheLimits) {
    const struct {
        Bytes wire;
        int printed;
        bool in_step;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00, 0xFF}, 0, true},
        {{0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0xF5}, 4, true},
        {{0x00, 0x10, 0x05, 0x01, 0x01, 0x02, 0x03}, 1049857, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x01}, -1, false},
    };
    const Bytes good = peer::frame({1, 2, 3, 4, 5});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        reconnect();
        Bytes wire = c.wire;
        wire.insert(wire.end(), good.begin(), good.end());
        ASSERT_TRUE(peer::write_bytes(far, wire));
        log.clear();
        mark();
        int32_t total = 0;
        EXPECT_TRUE(read(&total).empty());
        EXPECT_EQ((Calls{err(format("Invalid KEZ_IPC_MSG_LEN_FIELD:%d\n", c.printed))}),
                  log.calls());
        EXPECT_EQ(0, kez::seam::alloc_calls()) << "memory taken for a refused frame";
        if (c.in_step) {
            EXPECT_EQ(static_cast<int>(good.size()), pending());
            const Bytes next = read(&total);
            ASSERT_EQ(static_cast<int32_t>(good.size()), total);
            EXPECT_EQ(good, Bytes(next.begin(), next.end() - 1));
            continue;
        }
        // The rest of the refused frame is never read as a frame: the
        // connection is shut down and its waiting bytes discarded.
        EXPECT_EQ(0, pending());
        expect_cut_off();
    }
}

// A short frame that stops before its end is cut off like any other.
TEST_F(ReadMessage, ShortFrameThatStopsCutsTheConnectionOff) {
    const kez::test::FrameStall stall(200);
    ASSERT_TRUE(peer::write_bytes(far, {0x00, 0x00, 0x00, 0x02, 0x01}));
    int32_t total = 0;
    EXPECT_TRUE(read(&total).empty());
    EXPECT_EQ((Calls{err("Invalid KEZ_IPC_MSG_LEN_FIELD:2\n"), err("Zero bytes from read\n")}),
              log.calls());
    expect_cut_off();
}

TEST_F(ReadMessage, RefusesAFrameWhoseChecksumIsOffByOne) {
    for (int offset : {1, -1}) {
        ASSERT_TRUE(peer::write_bytes(far, peer::frame({0x61, 0x62, 0x63, 0x64, 0x65}, offset)));
        log.clear();
        mark();
        int32_t total = 0;
        EXPECT_TRUE(read(&total).empty());
        EXPECT_EQ((Calls{err("Invalid KEZ Message checksum.\n")}), log.calls());
        expect_nothing_held();
    }
}

TEST_F(ReadMessage, FrameArrivingInPieces) {
    const Bytes wire = peer::frame(peer::pattern(700));
    std::thread writer([&] {
        const size_t cuts[] = {0, 6, 300, 301, wire.size()};
        for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
            peer::write_bytes(far, Bytes(wire.begin() + cuts[i], wire.begin() + cuts[i + 1]));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int32_t total = 0;
    const Bytes got = read(&total);
    writer.join();
    ASSERT_EQ(705, total);
    EXPECT_EQ(wire, Bytes(got.begin(), got.end() - 1));
    EXPECT_TRUE(log.calls().empty());
}

// A sender that pauses inside a frame (a retransmission, a sender taken off
// its processor) is waited for: the frame is read whole, within its bound,
// and the frame behind it too.
TEST_F(ReadMessage, PausesInsideAFrameAreWaitedOut) {
    const Bytes wire = peer::frame(peer::pattern(3000));
    const Bytes next = peer::frame({9, 8, 7, 6, 5});
    const struct {
        size_t cut;
        int pause_ms;
    } cases[] = {{2, 150}, {4, 400}, {1500, 110}, {1500, 600}, {3004, 250}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cut);
        SCOPED_TRACE(c.pause_ms);
        log.clear();
        std::thread writer([&] {
            peer::write_bytes(far, Bytes(wire.begin(), wire.begin() + static_cast<long>(c.cut)));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            Bytes rest(wire.begin() + static_cast<long>(c.cut), wire.end());
            rest.insert(rest.end(), next.begin(), next.end());
            peer::write_bytes(far, rest);
        });
        int32_t total = 0;
        const Bytes got = read(&total);
        writer.join();
        ASSERT_EQ(3005, total);
        EXPECT_EQ(wire, Bytes(got.begin(), got.end() - 1));
        const Bytes after = read(&total);
        ASSERT_EQ(10, total);
        EXPECT_EQ(next, Bytes(after.begin(), after.end() - 1));
        EXPECT_TRUE(log.calls().empty());
    }
}

TEST_F(ReadMessage, NothingWaitingGivesNothingWithoutARecord) {
    int32_t total = -7;
    EXPECT_EQ(nullptr, kez_ipc_read_message(ctx->fd, &total));  // nothing at all
    EXPECT_EQ(0, total);
    close_far();
    EXPECT_TRUE(read(&total).empty());  // the peer has closed
    EXPECT_TRUE(log.calls().empty());
}

// A length field that has only partly arrived is waited for as the rest of
// a frame is; given up, it cuts the connection off.
TEST_F(ReadMessage, LengthFieldInPieces) {
    const Bytes wire = peer::frame({1, 2, 3, 4, 5});
    std::thread writer([&] {
        peer::write_bytes(far, Bytes(wire.begin(), wire.begin() + 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        peer::write_bytes(far, Bytes(wire.begin() + 3, wire.end()));
    });
    int32_t total = 0;
    Bytes got = read(&total);
    writer.join();
    ASSERT_EQ(10, total);
    EXPECT_EQ(wire, Bytes(got.begin(), got.end() - 1));
    EXPECT_TRUE(log.calls().empty());

    const kez::test::FrameStall stall(200);
    ASSERT_TRUE(peer::write_bytes(far, {0x00, 0x00, 0x00}));
    mark();
    EXPECT_TRUE(read(&total).empty());
    EXPECT_EQ((Calls{err("Invalid KEZ IPC message length:3\n")}), log.calls());
    expect_nothing_held();
    expect_cut_off();
}

TEST_F(ReadMessage, PeerThatStopsOrClosesInTheMiddleOfAFrame) {
    // Stops: the reader gives up at the frame's bound.
    int32_t total = 0;
    {
        const kez::test::FrameStall stall(300);
        ASSERT_TRUE(peer::write_bytes(far, {0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x03, 0x04}));
        mark();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(read(&total).empty());
        EXPECT_GE(since(t0).count(), 300);
    }
    EXPECT_EQ((Calls{err("Zero bytes from read\n")}), log.calls());
    expect_nothing_held();
    expect_cut_off();

    // Closes.
    reconnect();
    ASSERT_TRUE(peer::write_bytes(far, {0x00, 0x00, 0x00, 0x0A, 0x01, 0x02}));
    close_far();
    log.clear();
    EXPECT_TRUE(read(&total).empty());
    EXPECT_EQ((Calls{err("Zero bytes from read\n")}), log.calls());
}

// A peer that keeps a frame trickling in holds the reader no longer than the
// frame's whole time: the stall plus its size at the bound's rate (300 ms
// and 31 ms here), however often a byte comes.
TEST_F(ReadMessage, TricklingPeerIsGivenUpAtTheFrameBound) {
    const kez::test::FrameStall stall(300);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        peer::write_bytes(far, {0x00, 0x00, 0x04, 0x00});
        while (!stop && peer::write_bytes(far, {0x61}))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    const auto t0 = std::chrono::steady_clock::now();
    int32_t total = 0;
    EXPECT_TRUE(read(&total).empty());
    const auto took = since(t0).count();
    stop = true;
    writer.join();
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 5000) << "a 1024-byte frame at a byte per 20 ms takes 20 s";
    EXPECT_EQ((Calls{err("Zero bytes from read\n")}), log.calls());
}

TEST_F(ReadMessage, ReadFailureGivesTheFrameUp) {
    // Once the length field is read, the socket's descriptor number is taken
    // over by a listening socket with a connection waiting: it is readable,
    // the read fails. A byte to the old socket wakes a reader already
    // waiting on it.
    const int other = peer::listen_unix("/var/run/read_failure_listener");
    ASSERT_GE(other, 0);
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/var/run/read_failure_listener");
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ASSERT_TRUE(peer::write_bytes(far, {0x00, 0x00, 0x00, 0x0A}));
    std::thread swap([&] {
        while (pending() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        ::dup2(other, ctx->fd);
        peer::write_bytes(far, {0x01});
    });
    mark();
    int32_t total = 0;
    EXPECT_TRUE(read(&total).empty());
    swap.join();
    EXPECT_EQ((Calls{err("Read fd failure:Invalid argument\n")}), log.calls());
    EXPECT_EQ(kez::seam::alloc_calls(), ledger.released());
    ::close(client);
    ::close(other);
}

TEST_F(ReadMessage, DescriptorThatIsNotOpenOrNoLengthAddress) {
    for (int fd : {1000, -1}) {
        log.clear();
        int32_t total = -7;
        EXPECT_EQ(nullptr, kez_ipc_read_message(fd, &total));
        EXPECT_EQ(0, total);
        EXPECT_EQ((Calls{err(format("ioctl fd = %d error 'Bad file descriptor'\n", fd))}),
                  log.calls());
    }
    ASSERT_TRUE(peer::write_bytes(far, peer::frame({1, 2, 3, 4, 5})));
    log.clear();
    EXPECT_EQ(nullptr, kez_ipc_read_message(ctx->fd, nullptr));
    EXPECT_EQ(10, pending()) << "nothing read";
    EXPECT_TRUE(log.calls().empty());
}

// The blocking read of one frame by descriptor: an out-of-band byte alone is
// nothing waiting (null at once, no record), and one before or inside a
// frame leaves the frame to be read whole.
TEST_F(ReadMessage, OutOfBandByteIsNoInput) {
    const Bytes wire = peer::frame(peer::pattern(300));
    const struct {
        const char *name;
        size_t before;  // bytes of the frame before the out-of-band byte
        bool frame;
        int rest_after_ms;  // the rest of the frame follows that long after the read began
    } cases[] = {{"alone", 0, false, 0},
                 {"before a frame", 0, true, 0},
                 {"inside a frame", 10, true, 50},
                 {"inside the length field", 3, true, 50}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        ASSERT_TRUE(peer::write_bytes(far, Bytes(wire.begin(), wire.begin() + c.before)));
        if (!send_out_of_band(far)) GTEST_SKIP() << "no out-of-band data on local sockets here";
        if (c.frame && c.rest_after_ms == 0) {
            ASSERT_TRUE(peer::write_bytes(far, Bytes(wire.begin() + c.before, wire.end())));
        }
        std::thread rest;
        if (c.rest_after_ms > 0)
            rest = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.rest_after_ms));
                peer::write_bytes(far, Bytes(wire.begin() + c.before, wire.end()));
            });
        mark();
        const auto t0 = std::chrono::steady_clock::now();
        int32_t total = -7;
        Bytes got;
        {
            Watchdog watchdog(ctx->fd, std::chrono::seconds(5));
            got = read(&total);
            EXPECT_TRUE(watchdog.stop()) << "the read did not return by itself";
        }
        if (rest.joinable()) rest.join();
        EXPECT_TRUE(log.calls().empty());
        if (!c.frame) {
            EXPECT_EQ(0, total);
            EXPECT_LT(since(t0).count(), 100);
            expect_nothing_held();
            continue;
        }
        ASSERT_EQ(static_cast<int32_t>(wire.size()), total);
        EXPECT_EQ(wire, Bytes(got.begin(), got.end() - 1));
    }
}

TEST_F(ReadMessage, NoMemoryForTheFrame) {
    ASSERT_TRUE(peer::write_bytes(far, peer::frame({1, 2, 3, 4, 5})));
    heap.fail(1);
    int32_t total = 0;
    EXPECT_TRUE(read(&total).empty());
    EXPECT_EQ((Calls{err("Unable to allocate memory for ipc read.\n")}), log.calls());
}

}  // namespace
