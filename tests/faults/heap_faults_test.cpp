// Heap failure at every allocation point, in turn: the operation runs with
// its first allocation failing, then its second, and so on until it runs
// without reaching the failing one. Each run must end with one of the
// operation's statuses, hold no block it took (counted through the seam)
// and leave no descriptor open. Run quiet, and with the process logging at
// every level so that the log sink's own allocations are swept as well.
#include <algorithm>
#include <functional>

#include "faults.h"

namespace {

using kez::faults::Bytes;
using kez::faults::HeapLedger;

class HeapFaultBase : public ::testing::Test {
protected:
    void start(uint32_t flags) {
        REQUIRE_ISOLATION();
        queue_ = kez::faults::make_log_queue(10);
        ASSERT_NE(static_cast<mqd_t>(-1), queue_);
        kez_debug_flags = flags;
    }
    void TearDown() override {
        kez_debug_flags = 0;
        if (queue_ != static_cast<mqd_t>(-1)) mq_close(queue_);
    }
    // Empties the log queue, so that records keep arriving.
    void drain() {
        char msg[400];
        while (mq_receive(queue_, msg, sizeof msg, nullptr) >= 0) {
        }
    }

    mqd_t queue_ = static_cast<mqd_t>(-1);
    kez::test::HeapSeam seam_;
    HeapLedger ledger_;
};

// The transport and the builder, quiet and with every record formatted.
class HeapFaults : public HeapFaultBase, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override { start(GetParam()); }
};

class LogSinkHeapFaults : public HeapFaultBase {
protected:
    void SetUp() override { start(KEZC_DBG_INFO_ALL); }
};

// A 16-byte builder buffer holding one element: tag 1, value 0x01020304.
struct Message {
    uint8_t bytes[16] = {0, 0, 0, 16};
    Message() {
        Bytes e = kez::faults::u32_element(1, 0x01020304);
        std::copy(e.begin(), e.end(), bytes + 4);
    }
};

TEST_P(HeapFaults, OpenAtEveryAllocation) {
    kez::faults::LocalListener listener;
    ASSERT_TRUE(listener.ok());
    fcntl(listener.fd(), F_SETFL, O_NONBLOCK);
    const int fds = kez::faults::open_fds();
    kez::test::sweep_allocations(ledger_, [&](long n) {
        kez_ipc_ctx *ctx = nullptr;
        ledger_.start(n);
        kez_status_t st = kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx);
        ledger_.disarm();
        if (st == KEZ_SUCCESS) {
            // Reached only by a failing log record: the open itself stands.
            ASSERT_NE(nullptr, ctx);
            EXPECT_EQ(1, ledger_.held());  // the context
            EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx));
        } else {
            EXPECT_TRUE(ledger_.hit());
            EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, st);
            EXPECT_EQ(nullptr, ctx);
            EXPECT_EQ(0, ledger_.held());
        }
        for (int c; (c = listener.accept()) >= 0;) close(c);
        EXPECT_EQ(fds, kez::faults::open_fds());
        drain();
    });
}

TEST_P(HeapFaults, SendAtEveryAllocation) {
    kez::faults::LocalListener listener;
    ASSERT_TRUE(listener.ok());
    kez_ipc_ctx *ctx = nullptr;
    ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    Message m;
    kez::test::sweep_allocations(ledger_, [&](long n) {
        ledger_.start(n);
        kez_status_t st = kez_linux_ipc_send(ctx, m.bytes, sizeof m.bytes);
        ledger_.disarm();
        EXPECT_EQ(0, ledger_.held());
        if (st == KEZ_SUCCESS) {
            Bytes got;
            ASSERT_TRUE(kez::faults::read_frame(peer, &got));
            EXPECT_EQ(Bytes(m.bytes + 4, m.bytes + 16), got);
        } else {
            EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, st);
            EXPECT_EQ(0, kez::faults::pending(peer));  // nothing written
        }
        drain();
    });
    close(peer);
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx));
}

TEST_P(HeapFaults, ReadMessageAtEveryAllocation) {
    const Bytes payload = kez::faults::u32_element(9, 0xCAFE);
    const int fds = kez::faults::open_fds();
    kez::test::sweep_allocations(ledger_, [&](long n) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        ASSERT_TRUE(kez::faults::write_all(sv[1], kez::faults::frame(payload)));
        int32_t total = -1;
        ledger_.start(n);
        uint8_t *f = kez_ipc_read_message(sv[0], &total);
        ledger_.disarm();
        if (f == nullptr) {
            EXPECT_TRUE(ledger_.hit());
            EXPECT_EQ(0, total);
            EXPECT_EQ(0, ledger_.held());
        } else {
            EXPECT_EQ(static_cast<int32_t>(payload.size() + 5), total);
            EXPECT_EQ(payload, Bytes(f + 4, f + 4 + payload.size()));
            EXPECT_EQ(1, ledger_.held());
            uint32_t count = static_cast<uint32_t>(total);
            kez_free_z(&f, &count);
        }
        close(sv[0]);
        close(sv[1]);
        drain();
    });
    EXPECT_EQ(fds, kez::faults::open_fds());
}

// Receive's points: the frame buffer, the queue node, its data, the copy
// handed out, and the records it logs. A copy that finds no memory leaves
// the message queued: the next call hands it out without waiting.
TEST_P(HeapFaults, ReceiveAtEveryAllocation) {
    kez::faults::LocalListener listener;
    ASSERT_TRUE(listener.ok());
    const Bytes payload = kez::faults::u32_element(5, 0xBEEF);
    const int fds = kez::faults::open_fds();
    kez::test::sweep_allocations(ledger_, [&](long n) {
        kez_ipc_ctx *ctx = nullptr;
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx));
        const int peer = listener.accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(kez::faults::write_all(peer, kez::faults::frame(payload)));

        uint8_t *msg = nullptr;
        int32_t len = -1;
        ledger_.start(n);
        kez_status_t st = kez_linux_ipc_receive(ctx, 5000, &msg, &len);
        ledger_.disarm();
        const long queued = ctx->msg_queue != nullptr ? 2 : 0;  // node and data
        if (len > 0) {
            EXPECT_TRUE(st == KEZ_SUCCESS) << kez_status_string(st);
            EXPECT_EQ(payload, Bytes(msg, msg + len));
            EXPECT_EQ(1 + queued, ledger_.held());
            uint32_t count = static_cast<uint32_t>(len);
            kez_free_z(&msg, &count);
        } else {
            EXPECT_TRUE(ledger_.hit());
            EXPECT_TRUE(st == KEZ_ERROR_IPC_CLOSED || st == KEZ_ERROR_NO_RESOURCES ||
                        st == KEZ_SUCCESS)
                << kez_status_string(st);
            EXPECT_EQ(queued, ledger_.held());
            if (queued != 0) {
                // Received, but not handed out: the next call hands it out at once.
                EXPECT_STATUS(KEZ_SUCCESS, st);
                EXPECT_EQ(nullptr, msg);
                EXPECT_STATUS(KEZ_ERROR_IPC_TIMEOUT, kez_linux_ipc_receive(ctx, 5000, &msg, &len));
                ASSERT_EQ(static_cast<int32_t>(payload.size()), len);
                EXPECT_EQ(payload, Bytes(msg, msg + len));
                EXPECT_EQ(nullptr, ctx->msg_queue);
                uint32_t count = static_cast<uint32_t>(len);
                kez_free_z(&msg, &count);
            }
        }
        EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx));
        close(peer);
        EXPECT_EQ(fds, kez::faults::open_fds());
        drain();
    });
}

// A run of appends that grows the buffer three times from a 4-byte start.
// An append whose growth finds no memory leaves buffer, cursor and bytes as
// they were; the caller retries it, and the message comes out whole.
TEST_P(HeapFaults, BuilderAtEveryAllocation) {
    const Bytes big(300, 0x5C), bigger(700, 0xC5);
    Bytes want;
    auto head = [&](uint32_t tag, uint32_t len) {
        for (uint32_t v : {tag, len})
            for (int i = 3; i >= 0; --i) want.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    head(1, 4), want.insert(want.end(), {0, 0, 1, 2});
    head(2, 300), want.insert(want.end(), big.begin(), big.end());
    head(3, 8), want.insert(want.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    head(4, 700), want.insert(want.end(), bigger.begin(), bigger.end());

    kez::test::sweep_allocations(ledger_, [&](long n) {
        uint8_t *buf = static_cast<uint8_t *>(std::calloc(1, 4));
        uint8_t *cur = buf;
        put4bytes(&cur, 4);
        ledger_.start(n);
        std::function<kez_status_t()> appends[] = {
            [&] { return put_tlv_uint32(&buf, &cur, 1, 258); },
            [&] { return put_tlv_data(&buf, &cur, 2, 300, big.data()); },
            [&] { return put_tlv_uint64(&buf, &cur, 3, 0x0102030405060708ull); },
            [&] { return put_tlv_data(&buf, &cur, 4, 700, bigger.data()); },
        };
        int refused = 0;
        for (auto &append : appends) {
            uint8_t *const b0 = buf, *const c0 = cur;
            const Bytes before(buf, cur);
            kez_status_t st = append();
            if (st == KEZ_ERROR_NO_RESOURCES) {
                ++refused;
                EXPECT_EQ(b0, buf);
                EXPECT_EQ(c0, cur);
                EXPECT_EQ(before, Bytes(buf, cur));
                ledger_.disarm();
                st = append();
            }
            EXPECT_STATUS(KEZ_SUCCESS, st);
        }
        ledger_.disarm();
        EXPECT_EQ(ledger_.hit() ? 1 : 0, refused);
        EXPECT_EQ(want, Bytes(buf + 4, cur));
        uint8_t *p = buf;
        uint32_t cap = get4bytes(&p);
        EXPECT_EQ(1280u, cap);
        EXPECT_STATUS(KEZ_SUCCESS, kez_free_z(&buf, &cap));
        // Every block the builder took is released; so is the caller's
        // first block, which came from outside the seam.
        EXPECT_EQ(-1, ledger_.held());
    });
}

// The sink's points: the text of a record and the buffer of a partial line.
// Without memory it says so on standard error, loses that text, returns 1
// and keeps going; what reaches the queue is always whole.
TEST_F(LogSinkHeapFaults, EveryAllocation) {
    const uint32_t info = KEZ_DBG_COMP_KEZC | KEZ_DBG_BIT_INFO;
    const char *no_memory = "KEZ SVCS: Failed to allocate memory for debug output\n";
    kez::test::sweep_allocations(ledger_, [&](long n) {
        drain();
        testing::internal::CaptureStderr();
        ledger_.start(n);
        int r[5] = {
            kez_platform_debug(info, "whole record %ld\n", n),
            kez_platform_debug(info | KEZ_DBG_CONT, "ab"),
            kez_platform_debug(info | KEZ_DBG_CONT, "cd"),
            kez_platform_debug(info | KEZ_DBG_CONT, "%ld\n", n),
            kez_platform_debug(info, "after %ld\n", n),
        };
        ledger_.disarm();
        std::string out = testing::internal::GetCapturedStderr();
        for (int x : r) EXPECT_EQ(1, x);
        EXPECT_EQ(0, ledger_.held());  // no partial line left pending either
        EXPECT_EQ(ledger_.hit() ? std::string(no_memory) : std::string(), out);
        // One more record, which the notice of a lost one precedes.
        const bool hit = ledger_.hit();
        kez_platform_debug(info, "said %ld\n", n);

        std::vector<std::string> got;
        char msg[400];
        for (ssize_t m; (m = mq_receive(queue_, msg, sizeof msg, nullptr)) >= 0;)
            got.emplace_back(msg, static_cast<size_t>(m));
        const std::string tail = std::to_string(n) + "\n";
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got.back().ends_with("] said " + tail)) << got.back();
        got.pop_back();
        const std::string ends[] = {"] whole record " + tail, "] abcd" + tail, "] after " + tail};
        // Each record arrives whole or not at all, in order; only the one
        // whose memory failed is missing (or, for the line, a piece of it),
        // and the sink's notice counts it before the next record.
        const std::string notice = "] ****** Records lost since the last one posted: 1 ******\n";
        const auto notices = std::count_if(
            got.begin(), got.end(), [&](const std::string &g) { return g.ends_with(notice); });
        EXPECT_EQ(hit ? 1 : 0, notices);
        std::erase_if(got, [&](const std::string &g) { return g.ends_with(notice); });
        EXPECT_GE(got.size(), hit ? 2u : 3u);
        size_t at = 0;
        for (auto &g : got) {
            while (at < 3 && !g.ends_with(ends[at]) &&
                   !(at == 1 && (g.ends_with("] cd" + tail) || g.ends_with("] " + tail))))
                ++at;
            EXPECT_LT(at, 3u) << "unexpected record " << g;
            ++at;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Logging, HeapFaults, ::testing::Values(0u, KEZC_DBG_ALL),
                         [](const auto &info) { return info.param == 0 ? "Quiet" : "AllLevels"; });

}  // namespace
