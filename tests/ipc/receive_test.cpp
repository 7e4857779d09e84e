#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "ipc/ipc.h"
#include "ipc_fixture.h"

namespace {

using namespace ipc_test;
using kez::test::LogCall;
using peer::Bytes;
using Calls = std::vector<LogCall>;

// Logged whenever no message could be handed out, be it that the queue was empty or that memory
// for the copy ran out.
const LogCall kDequeueError = err("IPC message dequeue error:KEZ_ERROR_NO_RESOURCES\n");
LogCall nothing_received(const char *status) {
    return info(format("Didn't receive anything. : %s. finding messages from queue ..\n", status));
}
// The total counts the whole frame: 4 bytes of length field, the payload and 1 checksum byte, so a
// 5-byte payload logs 10.
LogCall received(int total) { return all(format("Received %d bytes sync KEZC to KEZS:\n", total)); }
const LogCall kClosedSocket = err("KEZS closed the socket without responding\n");

// A non-null address that is never followed; it tells an out pointer left alone from one set to
// null.
uint8_t *const kUntouched = reinterpret_cast<uint8_t *>(0x5A5A);

class Receive : public Connected {
protected:
    // One receive; the message handed out, if any, copied and released.
    struct Outcome {
        kez_status_t status;
        Bytes message;
        int32_t length;
        bool pointer_untouched;
    };
    // Presets both out arguments to values the library would not produce, so that the cases can
    // see which of them a call wrote.
    Outcome receive(uint32_t timeout_ms) {
        uint8_t *message = kUntouched;
        int32_t length = -7;
        // Members of a braced list are initialised from left to right, so the call has finished
        // before length and message are read for the later members.
        Outcome out{kez_linux_ipc_receive(ctx, timeout_ms, &message, &length),
                    {},
                    length,
                    message == kUntouched};
        if (message != kUntouched && message != nullptr) {
            out.message.assign(message, message + length);
            uint32_t size = static_cast<uint32_t>(length);
            kez_free_z(&message, &size);
        }
        return out;
    }
    // Walks the library's own list and takes nothing off it, so a case may count at any point.
    size_t queued() const {
        size_t n = 0;
        for (auto *m = ctx->msg_queue; m != nullptr; m = m->next) ++n;
        return n;
    }
    // Leaves |payload| queued: received while no memory is left for the copy.
    void queue_one(const Bytes &payload) {
        ASSERT_TRUE(peer::write_bytes(far, peer::frame(payload)));
        heap.fail(4);  // frame, node, data, then the copy
        uint8_t *message = kUntouched;
        int32_t length = -7;
        // Success with a null message is the expected pairing: the frame was read and queued, and
        // only the copy for the caller failed.
        EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_receive(ctx, 1000, &message, &length));
        EXPECT_EQ(nullptr, message);
        EXPECT_EQ(0, length);
        heap.fail(0);
        ASSERT_NE(nullptr, ctx->msg_queue);
        // Drops the records of this set-up, so that a case compares only those of its own calls.
        log.clear();
    }
};

TEST_F(Receive, TimeOutWithAnEmptyQueue) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = receive(200);
    EXPECT_GE(since(t0).count(), 200);
    EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, out.status);
    // With nothing to hand out the length is set to 0, yet the message pointer is not written.
    EXPECT_EQ(0, out.length);
    EXPECT_TRUE(out.pointer_untouched);
    EXPECT_EQ((Calls{err("Timeout after 200ms on read from KEZS\n"),
                     nothing_received("KEZ_ERROR_IPC_TIMEOUT"), kDequeueError}),
              log.calls());

    log.clear();
    // A zero time-out only polls: the status is the same, but no "Timeout after" record appears.
    out = receive(0);
    EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, out.status);
    EXPECT_EQ((Calls{nothing_received("KEZ_ERROR_IPC_TIMEOUT"), kDequeueError}), log.calls());
}

TEST_F(Receive, FrameOfFortyBytesIsHandedOut) {
    const Bytes payload = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0xDE, 0xAD,
                           0xBE, 0xEF, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10,
                           0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
                           0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x00, 0x00, 0x00, 0x00};
    Bytes wire = {0x00, 0x00, 0x00, 0x28};
    wire.insert(wire.end(), payload.begin(), payload.end());
    // 1969 is the sum of the 40 payload bytes, without the length field. 1969 - 7 * 256 = 177 =
    // 0xB1, and its complement is 0x4E.
    wire.push_back(0x4E);  // ~(1969 mod 256)
    ASSERT_TRUE(peer::write_bytes(far, wire));
    mark();
    auto out = receive(1000);
    EXPECT_STATUS(KEZ_SUCCESS, out.status);
    EXPECT_EQ(40, out.length);
    EXPECT_EQ(payload, out.message);
    EXPECT_EQ(0u, queued());
    EXPECT_EQ((Calls{received(45)}), log.calls());
    expect_nothing_held();
}

TEST_F(Receive, OlderQueuedMessageIsHandedOutFirstAndNeverWaitedFor) {
    const Bytes a = {0x0A, 0x0A, 0x0A, 0x0A, 0x0A}, b = {0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};
    queue_one(a);
    ASSERT_TRUE(peer::write_bytes(far, peer::frame(b)));
    // The ready frame b is read first and queued behind a, then the head of the queue is handed
    // out; b is the one message left.
    auto out = receive(1000);
    EXPECT_STATUS(KEZ_SUCCESS, out.status);
    EXPECT_EQ(a, out.message);
    EXPECT_EQ(5, out.length);
    EXPECT_EQ(1u, queued());

    // Nothing ready: the queued message comes out at once with a time-out.
    // Had the call waited, its wait would have run out and logged "Timeout
    // after 5000ms": the records below show it did not wait at all.
    log.clear();
    out = receive(5000);
    // The time-out status comes with a valid message, so a caller that looks only at the status
    // would lose b and leak its copy.
    EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, out.status);
    EXPECT_EQ(b, out.message);
    EXPECT_EQ(6, out.length);
    EXPECT_EQ(0u, queued());
    EXPECT_EQ((Calls{nothing_received("KEZ_ERROR_IPC_TIMEOUT")}), log.calls());
}

TEST_F(Receive, NoMemoryForTheCopyKeepsTheMessageQueued) {
    ASSERT_TRUE(peer::write_bytes(far, peer::frame({1, 2, 3, 4, 5})));
    heap.fail(4);
    auto out = receive(1000);
    EXPECT_STATUS(KEZ_SUCCESS, out.status);
    // Touched but empty means the pointer was set to null, unlike the time-out case, where it is
    // not written at all.
    EXPECT_FALSE(out.pointer_untouched);
    EXPECT_TRUE(out.message.empty());
    EXPECT_EQ(0, out.length);
    EXPECT_EQ((Calls{received(10), kDequeueError}), log.calls());
    // The message is not lost; a later receive can still hand it out.
    EXPECT_EQ(1u, queued());
}

TEST_F(Receive, NoMemoryToQueueTheFrame) {
    // Allocation 1 is the frame buffer. Unlike a failed copy, a failure at 2 or 3 loses the frame,
    // as it has already left the socket and never reaches the queue.
    for (long failing : {2, 3}) {  // the node, then its data
        SCOPED_TRACE(failing);
        ASSERT_TRUE(peer::write_bytes(far, peer::frame({1, 2, 3, 4, 5})));
        log.clear();
        mark();
        heap.fail(failing);
        auto out = receive(1000);
        heap.fail(0);
        EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, out.status);
        EXPECT_EQ(0, out.length);
        EXPECT_TRUE(out.pointer_untouched);
        EXPECT_EQ((Calls{received(10), kDequeueError}), log.calls());
        EXPECT_EQ(0u, queued());
        // The failed call is counted but yields no block. If the node fails, only the frame goes
        // back, 2 - 1 = 1; if the data fails, frame and node do, 3 - 1 = 2.
        EXPECT_EQ(kez::seam::alloc_calls() - 1, ledger.released()) << "one failed allocation";
    }
}

TEST_F(Receive, PeerThatClosesBeforeOrInTheMiddleOfAFrame) {
    const struct {
        const char *name;
        Bytes wire;
        // What the read itself logs, ahead of the three records that end every case.
        Calls read_records;
    } cases[] = {
        {"before", {}, {}},
        {"in the length field", {0x00, 0x00}, {err("Invalid KEZ IPC message length:2\n")}},
        {"in the payload", {0x00, 0x00, 0x00, 0x09, 0x01, 0x02}, {err("Zero bytes from read\n")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer::write_bytes(far, c.wire));
        // Closed before mark(), so that the far end's descriptor is not part of the count compared
        // later.
        close_far();
        mark();
        auto out = receive(1000);
        EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, out.status);
        EXPECT_EQ(0, out.length);
        EXPECT_TRUE(out.pointer_untouched);
        Calls expected = c.read_records;
        for (auto r : {kClosedSocket, nothing_received("KEZ_ERROR_IPC_CLOSED"), kDequeueError})
            expected.push_back(r);
        EXPECT_EQ(expected, log.calls());
        expect_nothing_held();
        // Gives the next case a live stream, and clears the log on the way.
        reconnect();
    }
}

TEST_F(Receive, ClosedPeerStillHandsOutTheQueuedMessage) {
    queue_one({7, 7, 7, 7, 7});
    close_far();
    auto out = receive(1000);
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, out.status);
    EXPECT_EQ((Bytes{7, 7, 7, 7, 7}), out.message);
    // No dequeue error follows here, because the queue had a message to give.
    EXPECT_EQ((Calls{kClosedSocket, nothing_received("KEZ_ERROR_IPC_CLOSED")}), log.calls());
}

TEST_F(Receive, BadChecksumIsAClosedSocket) {
    // The second argument makes peer::frame spoil the checksum. The far end stays open, yet the
    // receive must report the stream as closed.
    ASSERT_TRUE(peer::write_bytes(far, peer::frame({1, 2, 3, 4, 5}, 1)));
    auto out = receive(1000);
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, out.status);
    EXPECT_EQ(0, out.length);
    EXPECT_EQ((Calls{err("Invalid KEZ Message checksum.\n"), kClosedSocket,
                     nothing_received("KEZ_ERROR_IPC_CLOSED"), kDequeueError}),
              log.calls());
}

TEST_F(Receive, DescriptorThatIsNotOpenFailsTheWaitAndKeepsTheQueue) {
    queue_one({1, 2, 3, 4, 5});
    const int fd = ctx->fd;
    // One number within the usual range that is expected not to be open, and one that can never be
    // a descriptor.
    for (int bad : {1000, -1}) {
        SCOPED_TRACE(bad);
        ctx->fd = bad;
        log.clear();
        auto out = receive(1000);
        EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE, out.status);
        // A failed wait returns before the queue is consulted: even the length keeps its preset,
        // where a time-out or a closed peer sets it to 0.
        EXPECT_EQ(-7, out.length);
        EXPECT_TRUE(out.pointer_untouched);
        EXPECT_EQ(1u, queued());
        EXPECT_EQ((Calls{err("KEZ IPC receive error = Bad file descriptor\n")}), log.calls());
    }
    // Puts the real descriptor back, so that TearDown closes the connection.
    ctx->fd = fd;
}

TEST_F(Receive, DescriptorAbove1024) {
    REQUIRE_DESCRIPTOR(1500);
    ASSERT_EQ(1500, ::dup2(ctx->fd, 1500));
    ::close(ctx->fd);
    ctx->fd = 1500;
    EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, receive(50).status);
    ASSERT_TRUE(peer::write_bytes(far, peer::frame({9, 8, 7, 6, 5})));
    auto out = receive(1000);
    EXPECT_STATUS(KEZ_SUCCESS, out.status);
    EXPECT_EQ((Bytes{9, 8, 7, 6, 5}), out.message);
    const Bytes buffer = {0x00, 0x00, 0x01, 0x00, 0x61, 0x62, 0x63, 0x64, 0x65};
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_send(ctx, buffer.data(), 9));
    EXPECT_EQ(peer::frame({0x61, 0x62, 0x63, 0x64, 0x65}), peer::read_bytes(far, 10));
}

TEST_F(Receive, NullArgumentsAreRefusedUntouched) {
    // A complete frame is waiting, so a refused call that read anyway would show up in the raw
    // read of 4 + 5 + 1 bytes at the end.
    ASSERT_TRUE(peer::write_bytes(far, peer::frame({1, 2, 3, 4, 5})));
    uint8_t *message = kUntouched;
    int32_t length = -7;
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_linux_ipc_receive(nullptr, 10, &message, &length));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_linux_ipc_receive(ctx, 10, nullptr, &length));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_linux_ipc_receive(ctx, 10, &message, nullptr));
    EXPECT_EQ(kUntouched, message);
    EXPECT_EQ(-7, length);
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(10, static_cast<int>(peer::read_bytes(ctx->fd, 10).size())) << "frame left unread";
}

// Has to exist although it does nothing: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt the wait.
void on_alarm(int) {}

TEST_F(Receive, SignalDuringTheWaitIsNoFailure) {
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: the wait is interrupted
    ASSERT_EQ(0, ::sigaction(SIGALRM, &action, nullptr));
    // First alarm after 20 ms, then one every 20 ms, so about seven fall before the frame is
    // written at 150 ms.
    itimerval every{{0, 20000}, {0, 20000}};
    ASSERT_EQ(0, ::setitimer(ITIMER_REAL, &every, nullptr));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        peer::write_bytes(far, peer::frame({1, 2, 3, 4, 5}));
    });
    auto out = receive(3000);
    writer.join();
    // An all-zero value disarms the timer, so that no alarm interrupts later tests.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_STATUS(KEZ_SUCCESS, out.status);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), out.message);
}

TEST_F(Receive, CloseWipesQueuedMessagesBeforeFreeingThem) {
    queue_one({0x41, 0x42, 0x43, 0x44, 0x45, 0x46});
    queue_one({0x51, 0x52, 0x53, 0x54, 0x55});
    ASSERT_EQ(2u, queued());
    // The release hook is a lambda without captures, so what it uses must have static storage.
    static std::vector<std::pair<const uint8_t *, size_t>> watched;
    static int wiped;
    // The addresses are taken while the messages are still queued. No payload byte is zero, so an
    // all-zero block at release can only have been wiped.
    watched = {{ctx->msg_queue->data, 6}, {ctx->msg_queue->next->data, 5}};
    wiped = 0;
    kez::seam::on_release([](void *block) {
        for (auto [data, size] : watched)
            if (block == data)
                wiped += std::all_of(data, data + size, [](uint8_t b) { return b == 0; });
    });
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx));
    EXPECT_EQ(2, wiped);
}

// An out-of-band byte on a local socket counts as pending input and makes
// the socket readable, but no read returns it: it is no input. Alone, or
// inside a frame, the receive still returns within its time-out (the frame
// kept, and read whole once its rest comes); before a frame, the frame is
// read whole.
TEST_F(Receive, OutOfBandByteIsNoInput) {
    const Bytes wire = peer::frame(peer::pattern(100));
    const Bytes payload(wire.begin() + 4, wire.end() - 1);
    const struct {
        const char *name;
        size_t before;  // bytes of the frame written before the out-of-band byte
        size_t after;   // and after it, before the first receive
        kez_status_t first;
    } cases[] = {
        {"alone", 0, 0, KEZ_ERROR_IPC_TIMEOUT},
        {"inside a frame", 10, 0, KEZ_ERROR_IPC_TIMEOUT},
        {"inside the length field", 2, 0, KEZ_ERROR_IPC_TIMEOUT},
        {"before a frame", 0, wire.size(), KEZ_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        ASSERT_TRUE(peer::write_bytes(far, Bytes(wire.begin(), wire.begin() + c.before)));
        if (!send_out_of_band(far)) GTEST_SKIP() << "no out-of-band data on local sockets here";
        ASSERT_TRUE(peer::write_bytes(
            far, Bytes(wire.begin() + c.before, wire.begin() + c.before + c.after)));
        mark();
        const auto t0 = std::chrono::steady_clock::now();
        Outcome out;
        {
            Watchdog watchdog(ctx->fd, std::chrono::seconds(5));
            out = receive(300);
            EXPECT_TRUE(watchdog.stop()) << "the receive did not return by itself";
        }
        const long took = since(t0).count();
        EXPECT_STATUS(c.first, out.status);
        EXPECT_LT(took, 300 + 150) << "the time-out of 300 ms did not hold";
        if (c.first == KEZ_ERROR_IPC_TIMEOUT) {
            EXPECT_GE(took, 300);
            EXPECT_EQ(0, out.length);
            EXPECT_EQ((Calls{err("Timeout after 300ms on read from KEZS\n"),
                             nothing_received("KEZ_ERROR_IPC_TIMEOUT"), kDequeueError}),
                      log.calls());
            // The rest of the frame, and the frame is handed out whole.
            ASSERT_TRUE(peer::write_bytes(far, Bytes(wire.begin() + c.before, wire.end())));
            out = receive(1000);
        }
        EXPECT_STATUS(KEZ_SUCCESS, out.status);
        EXPECT_EQ(payload, out.message);
        EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, receive(0).status) << "nothing more";
        expect_nothing_held();
    }
}

// A frame under way does not hold a receive past its time-out: the receive
// returns with the time-out and keeps the bytes read so far with the
// connection, the next one goes on with the same frame, and the frame is
// handed out whole once its rest comes, the stream in step behind it.
TEST_F(Receive, TimeOutHoldsWhileAFrameIsUnderWayAndTheFrameIsKept) {
    const Bytes wire = peer::frame(peer::pattern(100));
    const Bytes next = peer::frame({5, 4, 3, 2, 1});
    for (uint32_t timeout : {0u, 200u}) {
        SCOPED_TRACE(timeout);
        reconnect();
        mark();
        ASSERT_TRUE(peer::write_bytes(far, Bytes(wire.begin(), wire.begin() + 20)));
        for (int call = 0; call < 2; ++call) {
            log.clear();
            const auto t0 = std::chrono::steady_clock::now();
            Outcome out;
            {
                Watchdog watchdog(ctx->fd, std::chrono::seconds(20));
                out = receive(timeout);
            }
            const long took = since(t0).count();
            EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, out.status);
            EXPECT_GE(took, static_cast<long>(timeout));
            EXPECT_LT(took, static_cast<long>(timeout) + 100) << "call " << call;
            EXPECT_EQ(0, out.length);
            Calls expected;
            if (timeout != 0)
                expected.push_back(err(format("Timeout after %ums on read from KEZS\n", timeout)));
            expected.push_back(nothing_received("KEZ_ERROR_IPC_TIMEOUT"));
            expected.push_back(kDequeueError);
            EXPECT_EQ(expected, log.calls());
        }
        Bytes rest(wire.begin() + 20, wire.end());
        rest.insert(rest.end(), next.begin(), next.end());
        ASSERT_TRUE(peer::write_bytes(far, rest));
        auto out = receive(1000);
        EXPECT_STATUS(KEZ_SUCCESS, out.status);
        EXPECT_EQ(Bytes(wire.begin() + 4, wire.end() - 1), out.message);
        out = receive(1000);
        EXPECT_STATUS(KEZ_SUCCESS, out.status);
        EXPECT_EQ((Bytes{5, 4, 3, 2, 1}), out.message);
        expect_nothing_held();
    }
}

// While a message is queued, a receive takes a frame only when it is there
// whole: a frame that has only partly come is left on the socket, not
// begun, and the queued message is handed out with the time-out; once the
// queue is empty, the next receive reads the frame as it comes.
TEST_F(Receive, QueuedMessageLeavesAPartFrameUnbegun) {
    const Bytes wire = peer::frame(peer::pattern(50));
    for (size_t part : {size_t{2}, size_t{20}}) {
        SCOPED_TRACE(part);
        reconnect();
        queue_one({1, 2, 3, 4, 5});
        ASSERT_TRUE(peer::write_bytes(far, Bytes(wire.begin(), wire.begin() + part)));
        auto out = receive(0);
        EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, out.status);
        EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), out.message);
        EXPECT_FALSE(kez::ipc::frame_under_way(ctx));
        int pending = -1;
        ASSERT_EQ(0, ::ioctl(ctx->fd, FIONREAD, &pending));
        EXPECT_EQ(static_cast<int>(part), pending) << "bytes of the frame taken";
        ASSERT_TRUE(peer::write_bytes(far, Bytes(wire.begin() + part, wire.end())));
        out = receive(1000);
        EXPECT_STATUS(KEZ_SUCCESS, out.status);
        EXPECT_EQ(Bytes(wire.begin() + 4, wire.end() - 1), out.message);
    }
}

// No memory for the record that keeps a half-read frame: the frame cannot
// go on in a later receive, so the connection is cut off, with the reader's
// record for it, and nothing is held.
TEST_F(Receive, NoMemoryToKeepAFrameCutsTheConnectionOff) {
    ASSERT_TRUE(peer::write_bytes(far, {0x00, 0x00, 0x00, 0x40, 1, 2, 3}));
    mark();
    heap.fail(2);  // the frame's block, then the record that keeps it
    auto out = receive(0);
    heap.fail(0);
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, out.status);
    EXPECT_EQ((Calls{err("Unable to allocate memory for ipc read.\n"), kClosedSocket,
                     nothing_received("KEZ_ERROR_IPC_CLOSED"), kDequeueError}),
              log.calls());
    EXPECT_FALSE(kez::ipc::frame_under_way(ctx));
    EXPECT_EQ(kez::seam::alloc_calls() - 1, ledger.released()) << "one failed allocation";
    expect_cut_off();
}

// A kept frame that stops moving still ends at the frame bound: polled with
// time-out 0, the connection is given up once the stall has passed, and cut
// off.
TEST_F(Receive, KeptFrameThatStopsEndsAtTheFrameBound) {
    const kez::test::FrameStall stall(300);
    ASSERT_TRUE(peer::write_bytes(far, {0x00, 0x00, 0x00, 0x40, 1, 2, 3}));
    mark();
    const auto t0 = std::chrono::steady_clock::now();
    Outcome out{};
    int calls = 0;
    while (since(t0).count() < 3000) {
        log.clear();
        out = receive(0);
        ++calls;
        if (out.status != KEZ_ERROR_IPC_TIMEOUT) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long took = since(t0).count();
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, out.status);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 1000);
    EXPECT_GT(calls, 5);
    EXPECT_EQ((Calls{err("Zero bytes from read\n"), kClosedSocket,
                     nothing_received("KEZ_ERROR_IPC_CLOSED"), kDequeueError}),
              log.calls());
    expect_nothing_held();
    expect_cut_off();
}

// The real bound: a frame that stops after 20 bytes is given up 10 s after
// its last byte moved, within a receive whose time-out is longer, and the
// connection is cut off.
TEST_F(Receive, FrameStalledForTheRealStallIsCut) {
    const Bytes wire = peer::frame(peer::pattern(100));
    ASSERT_TRUE(peer::write_bytes(far, Bytes(wire.begin(), wire.begin() + 20)));
    const auto t0 = std::chrono::steady_clock::now();
    auto out = receive(30000);
    const long took = since(t0).count();
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, out.status);
    EXPECT_GE(took, static_cast<long>(KEZ_IPC_FRAME_STALL_MS));
    EXPECT_LT(took, static_cast<long>(KEZ_IPC_FRAME_STALL_MS) + 500);
    EXPECT_EQ((Calls{err("Zero bytes from read\n"), kClosedSocket,
                     nothing_received("KEZ_ERROR_IPC_CLOSED"), kDequeueError}),
              log.calls());
    expect_cut_off();
}

// A frame kept with its context goes at close: its blocks released, and a
// new context at the same address starts with no frame under way.
TEST_F(Receive, CloseEndsAKeptFrame) {
    const Bytes wire = peer::frame(peer::pattern(3000));
    mark();
    ASSERT_TRUE(peer::write_bytes(far, Bytes(wire.begin(), wire.begin() + 1000)));
    EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, receive(0).status);
    EXPECT_TRUE(kez::ipc::frame_under_way(ctx));
    kez_ipc_ctx *const was = ctx;
    ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx));
    EXPECT_FALSE(kez::ipc::frame_under_way(was));
    EXPECT_EQ(kez::seam::alloc_calls() + 1, ledger.released())
        << "every block the receive took, and the context";
}

// The frame bound counts progress: a frame trickled at 22 KB/s (1,000-byte
// pieces 45 ms apart) is read whole by one receive, past the stall, within
// the frame's whole time (stall + size at 32 KiB/s). Here 60,000 bytes
// (2.7 s) against a stall of 2 s; at the real bound, 250,000 bytes (11 s)
// against 10 s, labelled slow.
void trickle_and_receive(kez_ipc_ctx *ctx, int far, size_t payload) {
    const Bytes wire = peer::frame(peer::pattern(payload));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at < wire.size() && !stop; at += 1000) {
            const size_t end = std::min(wire.size(), at + 1000);
            if (!peer::write_bytes(far, Bytes(wire.begin() + at, wire.begin() + end))) return;
            next += std::chrono::milliseconds(45);
            std::this_thread::sleep_until(next);
        }
    });
    uint8_t *message = nullptr;
    int32_t length = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const kez_status_t status = kez_linux_ipc_receive(ctx, 60000, &message, &length);
    const auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    writer.join();
    EXPECT_STATUS(KEZ_SUCCESS, status);
    ASSERT_EQ(static_cast<int32_t>(payload), length);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.end() - 1), Bytes(message, message + length));
    EXPECT_GT(took, std::chrono::milliseconds(payload / 1000 * 45 * 9 / 10));
    uint32_t size = static_cast<uint32_t>(length);
    kez_free_z(&message, &size);
}

TEST_F(Receive, FrameTrickledAtTwentyTwoKBpsIsReadWhole) {
    const kez::test::FrameStall stall(2000);
    // The wait of one write, shortened as well: it bounds no frame.
    kez::seam::set_send_wait_ms(2000);
    trickle_and_receive(ctx, far, 60000);
    kez::seam::set_send_wait_ms(KEZ_IPC_SEND_WAIT_MS);
}

TEST_F(Receive, FrameTrickledAtTwentyTwoKBpsIsReadWholeAtTheRealBound) {
    trickle_and_receive(ctx, far, 250000);
}

// A receive reads the component of the debug flag word once, at its start:
// every record of the call carries it, the reader's included, even when the
// word changes while the call runs (here, at its first record).
std::vector<LogCall> flipped_calls;
void flip_at_first_record(uint32_t flags, const char *text) {
    if (flipped_calls.empty()) {
        kez_clear_debug_level(0xFFFFFFFFu);
        kez_set_debug_level(KEZ_DBG_COMP_KEZD);
    }
    flipped_calls.push_back({flags, text});
}

TEST_F(Receive, RecordsOfOneCallCarryTheComponentItBeganWith) {
    const kez::test::FrameStall stall(200);
    ASSERT_TRUE(peer::write_bytes(far, {0x00, 0x00, 0x00, 0x02, 0x01}));  // stops short
    flipped_calls.clear();
    kez::seam::set_log_tap(flip_at_first_record);
    const auto out = receive(1000);
    kez::seam::set_log_tap(nullptr);
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, out.status);
    EXPECT_EQ((Calls{err("Invalid KEZ_IPC_MSG_LEN_FIELD:2\n"), err("Zero bytes from read\n"),
                     kClosedSocket, nothing_received("KEZ_ERROR_IPC_CLOSED"), kDequeueError}),
              flipped_calls);
}

// The split of a received frame into its records.
class QueueRecords : public Ipc {
protected:
    void TearDown() override {
        drop_queue();
        Ipc::TearDown();
    }
    // Hands the queue to a heap context of its own and closes that.
    void drop_queue() {
        // Closing frees the context as well as its queue, so the member cannot be passed itself; a
        // heap copy takes over the messages.
        if (ctx.msg_queue == nullptr) return;
        auto *p = static_cast<kez_ipc_ctx *>(kez::host::zalloc(sizeof ctx));
        *p = ctx;
        p->fd = -1;
        kez_linux_ipc_close(&p);
        // The messages went with the copy, and a pointer kept here would be freed a second time in
        // TearDown.
        ctx.msg_queue = nullptr;
    }
    std::vector<Bytes> messages() const {
        std::vector<Bytes> out;
        for (auto *m = ctx.msg_queue; m != nullptr; m = m->next)
            out.emplace_back(m->data, m->data + m->size);
        return out;
    }
    kez_ipc_ctx ctx{-1, KEZC_TO_KEZS_SYNC, nullptr};
};

// A record is a 4-byte length, the data and one trailing byte, which the split does not verify:
// 0xEE is not the checksum of A1 A2, which would be 0xBC. The first frame is thus 7 + 6 = 13
// bytes. In the second, 6 bytes remain for a record of 7. For 0xFFFFFFFF the size 4 + length + 1
// wraps to 4, which would seem to fit into 9 bytes.
TEST_F(QueueRecords, EachRecordBecomesOneMessageAndOverrunsStopTheSplit) {
    const struct {
        const char *name;
        Bytes frame;
        uint32_t status;
        std::vector<Bytes> queued;
    } cases[] = {
        {"two records",
         {0, 0, 0, 2, 0xA1, 0xA2, 0xEE, 0, 0, 0, 1, 0xB1, 0xEE},
         KEZ_SUCCESS,
         {{0xA1, 0xA2}, {0xB1}}},
        {"second runs one byte past the end",
         {0, 0, 0, 1, 0xA1, 0xEE, 0, 0, 0, 2, 0xB1, 0xEE},
         KEZ_ERROR_IPC_BAD_MSG,
         {{0xA1}}},
        // A length whose record size wraps in 32 bits.
        {"length 0xFFFFFFFF",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05},
         KEZ_ERROR_IPC_BAD_MSG,
         {}},
        {"a stub shorter than a length field",
         {0, 0, 0, 1, 0xA1, 0xEE, 0, 0},
         KEZ_ERROR_IPC_BAD_MSG,
         {{0xA1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STATUS(c.status, kez::ipc::queue_records(&ctx, c.frame.data(),
                                                        static_cast<uint32_t>(c.frame.size())));
        // Records ahead of a bad one stay queued although the call reports an error.
        EXPECT_EQ(c.queued, messages());
        // Without this the messages of one case would be counted in the next.
        drop_queue();
    }
}

}  // namespace
