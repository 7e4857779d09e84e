// Load: many connection cycles with nothing left behind, and the log sink
// from many threads while its collector stalls.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "faults.h"

namespace {

using kez::faults::Bytes;

// The cycles of a run: 10,000, or KEZ_TEST_CYCLES where a build's tests set
// fewer (2,500 under the sanitizers, valgrind and emulation, whose point is
// what happens inside a cycle; past the first 1,024 descriptors and with
// the heap's 2,048-byte slack, a leak of one descriptor or one byte a cycle
// still shows there). 0 where the setting is no number from 200 to 10,000.
int cycles() {
    const char *set = std::getenv("KEZ_TEST_CYCLES");
    if (set == nullptr) return 10000;
    const long n = std::strtol(set, nullptr, 10);
    return n >= 200 && n <= 10000 ? static_cast<int>(n) : 0;
}

enum class Transport { Local, Tcp };

class Cycles : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        queue_ = kez::faults::make_log_queue(10);
        ASSERT_NE(static_cast<mqd_t>(-1), queue_);
    }
    void TearDown() override {
        if (queue_ != static_cast<mqd_t>(-1)) mq_close(queue_);
    }
    mqd_t queue_ = static_cast<mqd_t>(-1);
};

// Bytes of the heap in use, as the C library counts them.
size_t heap_in_use() { return mallinfo2().uordblks; }

// cycles() times, 10,000 in the plain build: open, send a request, receive
// the peer's reply, close. The peer answers each request with its own
// frame, built here byte by byte.
// After a warm-up, neither the open descriptors, nor the library's blocks
// (counted through the seam), nor the heap in use may grow.
TEST_P(Cycles, TenThousandOpenSendReceiveClose) {
    const int count = cycles();
    ASSERT_NE(0, count) << "KEZ_TEST_CYCLES is no number from 200 to 10,000";
    std::unique_ptr<kez::faults::LocalListener> local;
    std::unique_ptr<kez::faults::TcpListener> tcp;
    if (GetParam() == Transport::Tcp) {
        set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP);
        tcp = std::make_unique<kez::faults::TcpListener>(get_kez_ipc_kezc_port());
        ASSERT_TRUE(tcp->ok());
    } else {
        local = std::make_unique<kez::faults::LocalListener>();
        ASSERT_TRUE(local->ok());
    }
    std::atomic<int> answered{0};
    std::thread peer([&] {
        Bytes req;
        for (int i = 0; i < count; ++i) {
            int c = tcp ? tcp->accept() : local->accept();
            if (c < 0) return;
            if (kez::faults::read_frame(c, &req) && req.size() == 12) {
                Bytes reply = req;
                reply[3] ^= 0x80;  // the reply's tag: the request's with its top bit flipped
                if (kez::faults::write_all(c, kez::faults::frame(reply))) ++answered;
            }
            close(c);
        }
    });

    kez::test::HeapSeam seam;
    kez::faults::HeapLedger ledger;
    int fds_warm = 0;
    size_t heap_warm = 0;
    int failures = 0;
    for (int i = 0; i < count && failures < 10; ++i) {
        if (i == 100) {
            fds_warm = kez::faults::open_fds();
            heap_warm = heap_in_use();
            ledger.start();
        }
        kez_ipc_ctx *ctx = nullptr;
        if (kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx) != KEZ_SUCCESS) {
            ++failures;
            continue;
        }
        uint8_t buf[16] = {0, 0, 0, 16};
        Bytes e = kez::faults::u32_element(0x10, static_cast<uint32_t>(i));
        std::copy(e.begin(), e.end(), buf + 4);
        uint8_t *msg = nullptr;
        int32_t len = 0;
        if (kez_linux_ipc_send(ctx, buf, sizeof buf) != KEZ_SUCCESS ||
            kez_linux_ipc_receive(ctx, 10000, &msg, &len) != KEZ_SUCCESS || len != 12 ||
            msg[3] != 0x90 || std::memcmp(msg + 4, buf + 8, 8) != 0)
            ++failures;
        if (len > 0) {
            uint32_t n = static_cast<uint32_t>(len);
            kez_free_z(&msg, &n);
        }
        if (kez_linux_ipc_close(&ctx) != KEZ_SUCCESS) ++failures;
    }
    EXPECT_EQ(0, failures);
    if (failures != 0) shutdown(tcp ? tcp->fd() : local->fd(), SHUT_RDWR);  // ends the accepts
    peer.join();
    EXPECT_EQ(count, answered.load());
    EXPECT_EQ(fds_warm, kez::faults::open_fds());
    EXPECT_EQ(0, ledger.held());
    // The C library's count of the heap in use (zero under the address
    // checker, which keeps a heap of its own): a leak of even 1 byte per
    // cycle would show as 9,900 bytes (2,400 in 2,500 cycles).
    EXPECT_LE(heap_in_use(), heap_warm + 2048);
    RecordProperty("cycles", count);
}

INSTANTIATE_TEST_SUITE_P(Transports, Cycles, ::testing::Values(Transport::Local, Transport::Tcp),
                         [](const auto &info) {
                             return info.param == Transport::Local ? "Local" : "Tcp";
                         });

// Counts the sink's opens of the queue.
std::atomic<int> queue_opens{0};
void count_open(const char *, int, mode_t, mq_attr *) { ++queue_opens; }

// Sixteen threads log at once while a collector alternately lets the queue
// fill and drains it. The queue fills, posts fail and the next call reopens
// the queue; no thread blocks; every record that arrives is whole, and each
// thread's records arrive in the order it made them.
TEST(LogSinkThreads, SixteenThreadsWhileCollectorStallsAndDrains) {
    REQUIRE_ISOLATION();
    constexpr int kThreads = 16, kRecords = 400;
    mqd_t queue = kez::faults::make_log_queue(10);
    ASSERT_NE(static_cast<mqd_t>(-1), queue);
    mq_attr attr{};
    mq_getattr(queue, &attr);
    kez::test::HeapSeam seam;
    queue_opens = 0;
    kez::seam::on_mq_open(&count_open);
    kez_debug_flags = KEZC_DBG_INFO_ALL;

    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t, &finished] {
            for (int r = 0; r < kRecords; ++r) {
                int k = (t * 7 + r) % 150;
                std::string filler(static_cast<size_t>(k), static_cast<char>('a' + t));
                kez_platform_debug(KEZ_DBG_COMP_KEZC | KEZ_DBG_BIT_INFO, "T%02d R%05d %s K%03d\n",
                                   t, r, filler.c_str(), k);
            }
            ++finished;
        });

    // The collector: wait until the queue is full (or every writer is
    // done), then take everything off it; again and again.
    std::vector<std::string> got;
    auto drain = [&] {
        char msg[400];
        for (ssize_t n; (n = mq_receive(queue, msg, sizeof msg, nullptr)) >= 0;)
            got.emplace_back(msg, static_cast<size_t>(n));
    };
    int fills = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (finished < kThreads && std::chrono::steady_clock::now() < give_up) {
        mq_attr now{};
        for (int spin = 0; spin < 20000 && finished < kThreads; ++spin) {
            mq_getattr(queue, &now);
            if (now.mq_curmsgs >= attr.mq_maxmsg) break;
            usleep(50);
        }
        // The writers may have filled the queue and finished within the
        // last sleep, which ends the spin before it looks again: look now.
        mq_getattr(queue, &now);
        if (now.mq_curmsgs >= attr.mq_maxmsg) ++fills;
        drain();
    }
    EXPECT_EQ(kThreads, finished.load()) << "a writer did not finish: blocked on the sink";
    while (finished < kThreads) {  // let a blocked writer go before joining it
        drain();
        usleep(1000);
    }
    for (auto &w : writers) w.join();
    // On a busy machine the writers may all be done, the queue full, before
    // the loop above first looks.
    mq_attr left{};
    mq_getattr(queue, &left);
    if (left.mq_curmsgs >= attr.mq_maxmsg) ++fills;
    drain();
    // One more record brings the notice of what was lost since the last post.
    kez_platform_debug(KEZ_DBG_COMP_KEZC | KEZ_DBG_BIT_INFO, "final\n");
    drain();
    kez_debug_flags = 0;
    mq_close(queue);
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(got.back().ends_with("] final\n")) << got.back();
    got.pop_back();

    const std::regex record(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{1,6}Z\[INFO\] [^ ]+: \[(\d+)\] T(\d\d) R(\d{5}) ([a-p]*) K(\d{3})\n)");
    const std::regex notice(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{1,6}Z\[WARN\] [^ ]+: \[\d+\] \*{6} Records lost since the last one posted: (\d+) \*{6}\n)");
    long lost = 0;
    std::erase_if(got, [&](const std::string &g) {
        std::smatch m;
        if (!std::regex_match(g, m, notice)) return false;
        lost += std::stol(m[1]);
        return true;
    });
    std::vector<int> last(kThreads, -1);
    for (auto &g : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(g, m, record)) << "not a whole record: " << g;
        EXPECT_EQ(getpid(), std::stoi(m[1]));
        int t = std::stoi(m[2]), r = std::stoi(m[3]), k = std::stoi(m[5]);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ((t * 7 + r) % 150, k);
        EXPECT_EQ(std::string(static_cast<size_t>(k), static_cast<char>('a' + t)), m[4].str());
        EXPECT_GT(r, last[t]) << "thread " << t << "'s records out of order";
        last[t] = r;
    }
    const int sent = kThreads * kRecords;
    EXPECT_GT(fills, 0);
    EXPECT_GT(queue_opens.load(), 1) << "the queue was never reopened after a failed post";
    EXPECT_LT(got.size(), static_cast<size_t>(sent));
    EXPECT_GT(got.size(), 0u);
    // The senders' count of what they lost makes up the difference exactly.
    EXPECT_EQ(sent, static_cast<long>(got.size()) + lost);
    RecordProperty("records_sent", sent);
    RecordProperty("records_arrived", static_cast<int>(got.size()));
    RecordProperty("queue_opens", queue_opens.load());
    std::printf(
        "records: %d made, %zu arrived whole, %d lost to a full queue, %d queue opens, "
        "%d fills\n",
        sent, got.size(), sent - static_cast<int>(got.size()), queue_opens.load(), fills);
}

}  // namespace
