// kez::connection's bounds against a raw peer on a local socket pair: an
// out-of-band byte never holds a receive, a receive returns within its
// time-out while a frame is under way and the frame is kept for the next
// one, and the frame bound counts progress both ways (a frame that keeps
// moving is read or sent whole, one that stalls or trickles is cut, with
// the reader's and the sender's records).
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <kez.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cxx_fixture.h"
#include "kez_test.h"
#include "peer.h"

using namespace std::chrono_literals;
using peer::Bytes;

namespace {

using clock_type = std::chrono::steady_clock;

// What a receive may take beyond its time-out: the scheduler's and the
// checkers' share (valgrind runs the case several times slower), as the C
// receive's cases allow.
constexpr auto kLate = 150ms;

// A connection adopted on one end of a socket pair, a raw peer on the other.
class Bounds : public ipc_test::CxxTransport {
protected:
    void SetUp() override {
        CxxTransport::SetUp();
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        auto adopted = kez::connection::adopt(pair[0], KEZC_TO_KEZS_SYNC);
        ASSERT_FALSE(adopted.error);
        c_ = std::move(adopted.value);
        peer_ = pair[1];
    }
    void TearDown() override {
        (void)c_.close();
        if (peer_ >= 0) ::close(peer_);
        CxxTransport::TearDown();
    }

    // One receive of |wait|: its status (success as KEZ_SUCCESS), the
    // message, and how long it took.
    struct Got {
        kez_status_t status;
        Bytes message;
        std::chrono::milliseconds took;
    };
    Got receive(std::chrono::milliseconds wait) {
        const auto t0 = clock_type::now();
        auto r = c_.receive(wait);
        Got g{r.error ? static_cast<kez_status_t>(r.error.value()) : kez_status_t{KEZ_SUCCESS},
              Bytes(r.value.bytes().begin(), r.value.bytes().end()), since(t0)};
        return g;
    }
    void oob() { ASSERT_EQ(1, ::send(peer_, "!", 1, MSG_OOB)); }
    void write(const Bytes &b) { ASSERT_TRUE(peer::write_bytes(peer_, b)); }

    kez::connection c_;
    int peer_ = -1;
};

Bytes part(const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
}

// An out-of-band byte alone, inside a frame and before a good frame: each
// receive returns within its time-out, and every frame is read whole and in
// step.
TEST_F(Bounds, AnOutOfBandByteNeverHoldsAReceive) {
    const Bytes first = peer::pattern(40, 1), second = peer::pattern(90, 2);
    const Bytes framed = peer::frame(second);
    // Alone: nothing to hand out, in time.
    oob();
    Got g = receive(300ms);
    EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, g.status);
    EXPECT_LT(g.took, 300ms + kLate);
    // Before a good frame: the frame, whole.
    oob();
    write(peer::frame(first));
    g = receive(300ms);
    EXPECT_STATUS(KEZ_SUCCESS, g.status);
    EXPECT_EQ(first, g.message);
    // Inside a frame, in its length field and in its payload: the receive
    // ends in time, and the frame is whole once its rest comes.
    for (size_t cut : {size_t{2}, size_t{10}}) {
        SCOPED_TRACE(::testing::Message() << "out-of-band byte after " << cut << " bytes");
        write(part(framed, 0, cut));
        oob();
        g = receive(300ms);
        EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, g.status);
        EXPECT_LT(g.took, 300ms + kLate);
        write(part(framed, cut, framed.size()));
        g = receive(300ms);
        EXPECT_STATUS(KEZ_SUCCESS, g.status);
        EXPECT_EQ(second, g.message);
    }
}

// A message that the C receive left queued on the context goes out at once,
// without a read of the socket, whatever the socket holds (here an
// out-of-band byte, on which a read would wait); the next receive reads the
// socket within its time-out.
TEST_F(Bounds, AQueuedMessageGoesOutWithoutAReadOfTheSocket) {
    const Bytes queued = peer::pattern(12, 3), next = peer::pattern(30, 4);
    auto *node = static_cast<kez_ipc_msg *>(kez_linux_mem_alloc(sizeof(kez_ipc_msg)));
    ASSERT_NE(node, nullptr);
    node->data = static_cast<uint8_t *>(kez_linux_mem_alloc(static_cast<uint32_t>(queued.size())));
    ASSERT_NE(node->data, nullptr);
    std::copy(queued.begin(), queued.end(), node->data);
    node->size = static_cast<int32_t>(queued.size());
    node->next = nullptr;
    c_.context()->msg_queue = node;
    oob();
    Got g = receive(300ms);
    EXPECT_STATUS(KEZ_SUCCESS, g.status);
    EXPECT_EQ(queued, g.message);
    EXPECT_LT(g.took, kLate);
    EXPECT_EQ(c_.context()->msg_queue, nullptr);
    g = receive(300ms);
    EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, g.status);
    EXPECT_LT(g.took, 300ms + kLate);
    write(peer::frame(next));
    g = receive(300ms);
    EXPECT_EQ(next, g.message);
}

// With a frame under way, a receive of 0 or 200 ms returns in time with
// KEZ_ERROR_IPC_TIMEOUT and the C receive's records; the bytes read so far
// stay with the connection, and once the rest comes the frame is handed out
// whole, and the one behind it too.
TEST_F(Bounds, AReceiveEndsInTimeWhileAFrameIsUnderWayAndKeepsTheFrame) {
    for (auto wait : {0ms, 200ms}) {
        SCOPED_TRACE(::testing::Message() << "receives of " << wait.count() << " ms");
        const Bytes payload = peer::pattern(100, 5), after = peer::pattern(7, 6);
        const Bytes framed = peer::frame(payload);
        write(part(framed, 0, 20));
        for (int i = 0; i < 3; ++i) {
            log.clear();
            const Got g = receive(wait);
            EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, g.status);
            EXPECT_LT(g.took, wait + kLate);
            EXPECT_GE(g.took, wait);
            std::vector<kez::test::LogCall> records;
            if (wait != 0ms)
                records.push_back(ipc_test::err(ipc_test::format(
                    "Timeout after %dms on read from KEZS\n", static_cast<int>(wait.count()))));
            records.push_back(
                ipc_test::info("Didn't receive anything. : KEZ_ERROR_IPC_TIMEOUT. finding messages "
                               "from queue ..\n"));
            records.push_back(ipc_test::err("IPC message dequeue error:KEZ_ERROR_NO_RESOURCES\n"));
            EXPECT_EQ(records, log.calls());
        }
        write(part(framed, 20, 60));
        EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, receive(wait).status);
        write(part(framed, 60, framed.size()));
        write(peer::frame(after));
        Got g = receive(1s);
        EXPECT_STATUS(KEZ_SUCCESS, g.status);
        EXPECT_EQ(payload, g.message);
        g = receive(1s);
        EXPECT_EQ(after, g.message);
    }
}

// The frame bound, with a stall of 300 ms: a frame that keeps moving faster
// than KEZ_IPC_FRAME_MIN_RATE is read whole however long it takes in all; one
// that stops moving is cut once the stall has passed, one that trickles once
// it has taken the stall plus its size at that rate, and a frame kept between
// receives of 0 ms is cut by the same clock. Each cut ends the connection
// with the reader's records, and no byte behind the cut frame is read.
TEST_F(Bounds, TheFrameBoundCountsProgress) {
    constexpr auto kStall = 300ms;
    c_.set_frame_bound(kStall);

    // 64 KiB in 2 KiB pieces 30 ms apart (about 68 KB/s, 1 s in all).
    const Bytes payload = peer::pattern(64 << 10, 8);
    const Bytes framed = peer::frame(payload);
    std::thread writer([&] {
        for (size_t at = 0; at < framed.size(); at += 2048) {
            if (!peer::write_bytes(peer_, part(framed, at, std::min(at + 2048, framed.size())))) {
                ADD_FAILURE() << "the frame was cut after " << at << " bytes";
                break;
            }
            std::this_thread::sleep_for(30ms);
        }
    });
    Got g = receive(5s);
    writer.join();
    EXPECT_STATUS(KEZ_SUCCESS, g.status);
    EXPECT_EQ(payload, g.message);
    EXPECT_GT(g.took, 3 * kStall);

    struct Case {
        const char *what;
        std::chrono::milliseconds piece_gap;  // between the peer's 1-byte pieces; 0: none
        std::chrono::milliseconds wait;       // of each receive
    } cases[] = {
        {"a frame that stops moving", 0ms, 5s},
        {"a frame that trickles a byte every 50 ms", 50ms, 5s},
        {"a frame kept between receives of 0 ms", 0ms, 0ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        auto conn = std::move(kez::connection::adopt(pair[0], KEZC_TO_KEZS_SYNC).value);
        conn.set_frame_bound(kStall);
        const Bytes cut = peer::frame(peer::pattern(100, 9));
        ASSERT_TRUE(peer::write_bytes(pair[1], part(cut, 0, 20)));
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            for (size_t at = 20; c.piece_gap != 0ms && !stop && at < cut.size() - 1; ++at) {
                std::this_thread::sleep_for(c.piece_gap);
                (void)::send(pair[1], &cut[at], 1, MSG_NOSIGNAL);
            }
        });
        const auto t0 = clock_type::now();
        log.clear();
        kez_status_t status = KEZ_ERROR_IPC_TIMEOUT;
        while (status == KEZ_ERROR_IPC_TIMEOUT && since(t0) < 10 * kStall) {
            auto r = conn.receive(c.wait);
            status =
                r.error ? static_cast<kez_status_t>(r.error.value()) : kez_status_t{KEZ_SUCCESS};
            if (c.wait == 0ms) std::this_thread::sleep_for(5ms);
        }
        const auto took = since(t0);
        stop = true;
        trickle.join();
        EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, status);
        EXPECT_GE(took, kStall);
        EXPECT_LT(took, kStall + kLate);
        const std::vector<std::string> texts = log.texts();
        ASSERT_GE(texts.size(), 4u);
        EXPECT_EQ(
            std::vector<std::string>(texts.end() - 4, texts.end()),
            (std::vector<std::string>{
                "Zero bytes from read\n", "KEZS closed the socket without responding\n",
                "Didn't receive anything. : KEZ_ERROR_IPC_CLOSED. finding messages from queue ..\n",
                "IPC message dequeue error:KEZ_ERROR_NO_RESOURCES\n"}));
        // Cut off: a frame the peer writes now is never read as one.
        (void)::send(pair[1], peer::frame(peer::pattern(9, 1)).data(), 14, MSG_NOSIGNAL);
        EXPECT_EQ(conn.receive(50ms).error, kez::status::ipc_closed);
        ::close(pair[1]);
    }
}

// Sends by the one frame writer, with a stall of 300 ms: a largest frame to
// a peer that takes 16 KiB every 20 ms (far longer than the stall in all)
// goes whole; one to a peer that reads nothing is given up once nothing has
// moved for the stall, with the sender's record of the partial write, and
// the sending direction is shut, so the peer finds the end of input right
// after the cut frame's bytes and a later send fails with its own record; a
// payload no receiver takes is never sent.
TEST_F(Bounds, SendsGoOnWhileTheFrameMovesAndShutTheStreamAfterAPartialWrite) {
    constexpr auto kStall = 300ms;
    c_.set_frame_bound(kStall);
    // Small buffers, so that a largest frame is far from fitting in them.
    const int small = 16 << 10;
    ASSERT_EQ(0, ::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    ASSERT_EQ(0, ::setsockopt(c_.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    const Bytes largest = peer::pattern(KEZ_IPC_MSG_MAX_PAYLOAD, 3);
    const size_t frame_length = largest.size() + 5;

    Bytes taken;
    std::thread slow([&] {
        for (;;) {
            Bytes piece =
                peer::read_bytes(peer_, std::min<size_t>(16 << 10, frame_length - taken.size()));
            if (piece.empty()) break;
            taken.insert(taken.end(), piece.begin(), piece.end());
            if (taken.size() == frame_length) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto t0 = clock_type::now();
    auto sent = c_.send(std::span<const uint8_t>(largest));
    const auto took = since(t0);
    slow.join();
    EXPECT_FALSE(sent.error) << sent.error.message();
    EXPECT_GT(took, kStall);
    EXPECT_EQ(peer::frame(largest), taken);

    // Nobody reads now.
    log.clear();
    sent = c_.send(std::span<const uint8_t>(largest));
    EXPECT_EQ(sent.error, kez::status::platform_failure);
    const std::vector<kez::test::LogCall> records = log.calls();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(records[0], ipc_test::all(ipc_test::format("Sending %d bytes on ipc_ctx %p\n",
                                                         static_cast<int>(largest.size()),
                                                         static_cast<void *>(c_.context()))));
    int written = -1;
    ASSERT_EQ(1, std::sscanf(records[1].text.c_str(),
                             ("Partial write Errno 11 (Resource temporarily unavailable) writing "
                              "socket " +
                              std::to_string(c_.fd()) +
                              ". ipc_msg_len=" + std::to_string(frame_length) + " written=%d\n")
                                 .c_str(),
                             &written))
        << records[1].text;
    EXPECT_EQ(ipc_test::kComp | KEZ_DBG_BIT_ERR, records[1].flags);
    ASSERT_GT(written, 0);
    ASSERT_LT(static_cast<size_t>(written), frame_length);
    Bytes cut;
    for (Bytes piece; !(piece = peer::read_bytes(peer_, 64 << 10, 1000)).empty();)
        cut.insert(cut.end(), piece.begin(), piece.end());
    const Bytes framed = peer::frame(largest);
    EXPECT_EQ(part(framed, 0, static_cast<size_t>(written)), cut);
    uint8_t byte;
    EXPECT_EQ(0, ::recv(peer_, &byte, 1, MSG_DONTWAIT)) << "the sending direction is not shut";

    log.clear();
    EXPECT_EQ(c_.send(std::span<const uint8_t>(largest.data(), 9)).error,
              kez::status::platform_failure);
    EXPECT_EQ(log.calls().back(),
              ipc_test::err(ipc_test::format(
                  "Errno 32 (Broken pipe) writing socket %d. ipc_msg_len=14\n", c_.fd())));

    for (size_t refused : {size_t{4}, size_t{KEZ_IPC_MSG_MAX_PAYLOAD} + 1}) {
        log.clear();
        const Bytes payload(refused, 1);
        EXPECT_EQ(c_.send(std::span<const uint8_t>(payload)).error, kez::status::invalid_parm);
        EXPECT_EQ(log.calls(), (std::vector<kez::test::LogCall>{ipc_test::err(ipc_test::format(
                                   "Invalid KEZ IPC message length to send:%u (5 to %u)\n",
                                   static_cast<unsigned>(refused), KEZ_IPC_MSG_MAX_PAYLOAD))}));
    }
}

}  // namespace
