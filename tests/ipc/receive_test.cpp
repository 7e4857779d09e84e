#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ipc/ipc.h"
#include "ipc_fixture.h"

namespace {

using namespace ipc_test;
using kez::test::LogCall;
using peer::Bytes;
using Calls = std::vector<LogCall>;

const LogCall kDequeueError = err("IPC message dequeue error:KEZ_ERROR_NO_RESOURCES\n");
LogCall nothing_received(const char *status) {
    return info(format("Didn't receive anything. : %s. finding messages from queue ..\n", status));
}
LogCall received(int total) { return all(format("Received %d bytes sync KEZC to KEZS:\n", total)); }
const LogCall kClosedSocket = err("KEZS closed the socket without responding\n");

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
    Outcome receive(uint32_t timeout_ms) {
        uint8_t *message = kUntouched;
        int32_t length = -7;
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
        EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_receive(ctx, 1000, &message, &length));
        EXPECT_EQ(nullptr, message);
        EXPECT_EQ(0, length);
        heap.fail(0);
        ASSERT_NE(nullptr, ctx->msg_queue);
        log.clear();
    }
};

TEST_F(Receive, TimeOutWithAnEmptyQueue) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = receive(200);
    EXPECT_GE(since(t0).count(), 200);
    EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, out.status);
    EXPECT_EQ(0, out.length);
    EXPECT_TRUE(out.pointer_untouched);
    EXPECT_EQ((Calls{err("Timeout after 200ms on read from KEZS\n"),
                     nothing_received("KEZ_ERROR_IPC_TIMEOUT"), kDequeueError}),
              log.calls());

    log.clear();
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
    EXPECT_FALSE(out.pointer_untouched);
    EXPECT_TRUE(out.message.empty());
    EXPECT_EQ(0, out.length);
    EXPECT_EQ((Calls{received(10), kDequeueError}), log.calls());
    EXPECT_EQ(1u, queued());
}

TEST_F(Receive, NoMemoryToQueueTheFrame) {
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
        EXPECT_EQ(kez::seam::alloc_calls() - 1, ledger.released()) << "one failed allocation";
    }
}

TEST_F(Receive, PeerThatClosesBeforeOrInTheMiddleOfAFrame) {
    const struct {
        const char *name;
        Bytes wire;
        Calls read_records;
    } cases[] = {
        {"before", {}, {}},
        {"in the length field", {0x00, 0x00}, {err("Invalid KEZ IPC message length:2\n")}},
        {"in the payload", {0x00, 0x00, 0x00, 0x09, 0x01, 0x02}, {err("Zero bytes from read\n")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer::write_bytes(far, c.wire));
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
        reconnect();
    }
}

TEST_F(Receive, ClosedPeerStillHandsOutTheQueuedMessage) {
    queue_one({7, 7, 7, 7, 7});
    close_far();
    auto out = receive(1000);
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, out.status);
    EXPECT_EQ((Bytes{7, 7, 7, 7, 7}), out.message);
    EXPECT_EQ((Calls{kClosedSocket, nothing_received("KEZ_ERROR_IPC_CLOSED")}), log.calls());
}

TEST_F(Receive, BadChecksumIsAClosedSocket) {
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
    for (int bad : {1000, -1}) {
        SCOPED_TRACE(bad);
        ctx->fd = bad;
        log.clear();
        auto out = receive(1000);
        EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE, out.status);
        EXPECT_EQ(-7, out.length);
        EXPECT_TRUE(out.pointer_untouched);
        EXPECT_EQ(1u, queued());
        EXPECT_EQ((Calls{err("KEZ IPC receive error = Bad file descriptor\n")}), log.calls());
    }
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

void on_alarm(int) {}

TEST_F(Receive, SignalDuringTheWaitIsNoFailure) {
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: the wait is interrupted
    ASSERT_EQ(0, ::sigaction(SIGALRM, &action, nullptr));
    itimerval every{{0, 20000}, {0, 20000}};
    ASSERT_EQ(0, ::setitimer(ITIMER_REAL, &every, nullptr));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        peer::write_bytes(far, peer::frame({1, 2, 3, 4, 5}));
    });
    auto out = receive(3000);
    writer.join();
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_STATUS(KEZ_SUCCESS, out.status);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), out.message);
}

TEST_F(Receive, CloseWipesQueuedMessagesBeforeFreeingThem) {
    queue_one({0x41, 0x42, 0x43, 0x44, 0x45, 0x46});
    queue_one({0x51, 0x52, 0x53, 0x54, 0x55});
    ASSERT_EQ(2u, queued());
    static std::vector<std::pair<const uint8_t *, size_t>> watched;
    static int wiped;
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

// The split of a received frame into its records.
class QueueRecords : public Ipc {
protected:
    void TearDown() override {
        drop_queue();
        Ipc::TearDown();
    }
    // Hands the queue to a heap context of its own and closes that.
    void drop_queue() {
        if (ctx.msg_queue == nullptr) return;
        auto *p = static_cast<kez_ipc_ctx *>(kez::host::zalloc(sizeof ctx));
        *p = ctx;
        p->fd = -1;
        kez_linux_ipc_close(&p);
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
        EXPECT_EQ(c.queued, messages());
        drop_queue();
    }
}

}  // namespace
