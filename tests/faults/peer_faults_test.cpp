// Peers that misbehave: they die part-way through a frame, send garbage,
// send a frame one byte at a time, or stop reading. The connection is a real
// one, opened by the library to a listener of the test's own over a local
// socket or TCP on loopback; the peer's side is plain socket calls and bytes
// spelled out here.
#include <atomic>
#include <chrono>
#include <thread>

#include "faults.h"
#include "ipc/ipc.h"

namespace {

using kez::faults::Bytes;
using kez::faults::frame;

enum class Transport { Local, Tcp };

class PeerFaults : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        queue_ = kez::faults::make_log_queue(10);
        ASSERT_NE(static_cast<mqd_t>(-1), queue_);
        fds_before_ = kez::faults::open_fds();
        if (GetParam() == Transport::Tcp) {
            set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP);
            tcp_ = std::make_unique<kez::faults::TcpListener>(get_kez_ipc_kezc_port());
            ASSERT_TRUE(tcp_->ok());
        } else {
            local_ = std::make_unique<kez::faults::LocalListener>();
            ASSERT_TRUE(local_->ok());
        }
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx_));
        peer_ = tcp_ ? tcp_->accept() : local_->accept();
        ASSERT_GE(peer_, 0);
    }

    void TearDown() override {
        if (ctx_ != nullptr) {
            EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx_));
        }
        if (peer_ >= 0) close(peer_);
        tcp_.reset();
        local_.reset();
        if (queue_ != static_cast<mqd_t>(-1)) mq_close(queue_);
        // Nothing the connection took is still open.
        EXPECT_EQ(fds_before_, kez::faults::open_fds());
    }

    // Receives until the stream is used up: every message handed out, in
    // order, and the status of the last call. At most |calls| calls.
    std::vector<Bytes> receive_all(size_t calls, kez_status_t *last) {
        std::vector<Bytes> got;
        for (size_t i = 0; i < calls; ++i) {
            uint8_t *msg = nullptr;
            int32_t len = -1;
            *last = kez_linux_ipc_receive(ctx_, 2000, &msg, &len);
            EXPECT_GE(len, 0);
            if (len > 0) {
                got.emplace_back(msg, msg + len);
                uint32_t n = static_cast<uint32_t>(len);
                kez_free_z(&msg, &n);
            }
            // Once the peer's bytes are all consumed, the end has been met.
            if (len == 0 && kez::faults::pending(ctx_->fd) == 0) break;
        }
        return got;
    }

    mqd_t queue_ = static_cast<mqd_t>(-1);
    int fds_before_ = 0;
    std::unique_ptr<kez::faults::LocalListener> local_;
    std::unique_ptr<kez::faults::TcpListener> tcp_;
    kez_ipc_ctx *ctx_ = nullptr;
    int peer_ = -1;
};

Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A peer writes these bytes and dies. The receiver hands out exactly the
// whole, well-formed frames among them, reports every other outcome as a
// closed connection, and can still be closed cleanly afterwards.
TEST_P(PeerFaults, DyingOrGarbledPeerGivesStatusesNeverBadMessages) {
    const Bytes hello = text("hello"), reply = kez::faults::u32_element(7, 258);
    Bytes bad_sum = frame(hello);
    bad_sum.back() ^= 1;
    struct Case {
        const char *what;
        Bytes bytes;
        std::vector<Bytes> messages;
    } cases[] = {
        {"nothing at all", {}, {}},
        {"three bytes of a length field", {0, 0, 0}, {}},
        {"a length field alone", {0, 0, 0, 16}, {}},
        {"part of the payload", cat({{0, 0, 0, 16}, text("abcdef")}), {}},
        {"all but the checksum", cat({{0, 0, 0, 5}, hello}), {}},
        {"a wrong checksum", bad_sum, {}},
        {"a zero length", {0, 0, 0, 0, 0xFF}, {}},
        {"a length beyond the largest frame", cat({{0x00, 0x10, 0x05, 0x01}, text("xxxxxx")}), {}},
        {"text that is no frame", text("GET / HTTP/1.0\r\nHost: x\r\n\r\n"), {}},
        {"a frame, then garbage", cat({frame(reply), {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}}), {reply}},
        {"two frames, then a cut one",
         cat({frame(hello), frame(reply), {0, 0, 0, 9, 'a'}}),
         {hello, reply}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_TRUE(kez::faults::write_all(peer_, c.bytes));
        close(peer_);
        peer_ = -1;
        kez_status_t last = KEZ_SUCCESS;
        EXPECT_EQ(c.messages, receive_all(c.bytes.size() / 4 + 4, &last));
        EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, last);

        // The peer is gone: sends fail with a status, and no signal kills
        // the process. (Over TCP the first send may still be taken, until
        // the peer's reset has come back.)
        uint8_t buf[16] = {0, 0, 0, 16};
        uint8_t *cur = buf + 4;
        for (uint8_t b : kez::faults::u32_element(1, 2)) *cur++ = b;
        kez_status_t sent = KEZ_SUCCESS;
        for (int i = 0; i < 100 && sent == KEZ_SUCCESS; ++i) {
            sent = kez_linux_ipc_send(ctx_, buf, 16);
            if (sent == KEZ_SUCCESS) usleep(1000);
        }
        EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE, sent);
    }
}

// A frame arrives one byte per write, the length field included: the reader
// waits for each piece and collects the frame byte by byte. Each byte is
// written once the reader has taken what came before (so no pause is long
// enough for the reader to give the frame up).
TEST_P(PeerFaults, FrameInOneBytePieces) {
    const Bytes payload = cat({kez::faults::u32_element(1, 0xA1B2C3D4), text("byte by byte")});
    const Bytes f = frame(payload);
    uint8_t *msg = nullptr;
    int32_t len = -1;
    const int fd = ctx_->fd;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (size_t i = 0; i < f.size() && !done; ++i) {
            for (int spin = 0; spin < 100000 && !done && kez::faults::pending(fd) > 0; ++spin)
                usleep(20);
            if (!kez::faults::write_all(peer_, {f[i]})) return;
        }
    });
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_receive(ctx_, 5000, &msg, &len));
    done = true;
    writer.join();
    ASSERT_EQ(static_cast<int32_t>(payload.size()), len);
    EXPECT_EQ(payload, Bytes(msg, msg + len));
    uint32_t n = static_cast<uint32_t>(len);
    kez_free_z(&msg, &n);
}

// A peer that never reads: sends fill its socket buffer, and then a send
// whose frame stops moving for the frame bound's stall fails with a status
// instead of blocking its thread for good.
TEST_P(PeerFaults, PeerThatNeverReadsMakesSendFailInsteadOfBlocking) {
    const uint32_t default_wait = kez::seam::send_wait_ms();
    EXPECT_GT(default_wait, 0u);
    // Reconnect with a short wait, so the case does not take long.
    ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx_));
    close(peer_);
    kez::seam::set_send_wait_ms(200);
    const kez::test::FrameStall stall(200);
    kez_status_t opened = kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx_);
    ASSERT_STATUS(KEZ_SUCCESS, opened);
    peer_ = tcp_ ? tcp_->accept() : local_->accept();
    ASSERT_GE(peer_, 0);

    // A 64 KiB message: capacity header, one element of tag 1.
    std::vector<uint8_t> buf(65536);
    uint8_t *cur = buf.data();
    put4bytes(&cur, static_cast<uint32_t>(buf.size()));
    put4bytes(&cur, 1);
    put4bytes(&cur, static_cast<uint32_t>(buf.size() - 12));

    std::atomic<bool> finished{false};
    std::vector<kez_status_t> results;
    std::thread sender([&] {
        for (int i = 0; i < 1000; ++i) {
            results.push_back(
                kez_linux_ipc_send(ctx_, buf.data(), static_cast<uint32_t>(buf.size())));
            if (results.back() != KEZ_SUCCESS) break;
        }
        finished = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && std::chrono::steady_clock::now() < give_up) usleep(1000);
    EXPECT_TRUE(finished.load()) << "a send to a peer that never reads did not return";
    if (!finished) shutdown(peer_, SHUT_RDWR);  // lets the blocked send go
    sender.join();
    kez::seam::set_send_wait_ms(default_wait);

    ASSERT_FALSE(results.empty());
    EXPECT_STATUS(KEZ_ERROR_PLATFORM_FAILURE, results.back());
    EXPECT_LT(results.size(), 1000u);
    EXPECT_GT(results.size(), 1u) << "the first send already failed: nothing was tested";
}

// A frame that cannot be read whole leaves the stream out of step: the
// connection is cut off, so that no byte of that frame is ever read as a
// frame, and every later receive reports it closed. A frame that was read
// whole keeps the stream in step (a bad checksum, a length below the
// smallest), and a frame whose pieces keep arriving, its length field
// included, is read whole.
TEST_P(PeerFaults, StreamOutOfStepIsCutOffNeverMisread) {
    const Bytes good = frame(text("the next message"));
    // A whole frame hidden in the value of one that stalls after its first
    // 12 bytes, just before the hidden frame.
    const Bytes hidden = frame(text("HIDDEN"));
    const Bytes outer = frame(cat({Bytes(8, 0x20), hidden, Bytes(9, 0x20)}));
    const Bytes outer_head(outer.begin(), outer.begin() + 12);
    const Bytes outer_rest(outer.begin() + 12, outer.end());
    const Bytes stalled = {0x00, 0x00, 0x00, 0x0A, 1, 2, 3, 4};
    const Bytes stalled_rest = {5, 6, 7, 8, 9, 10, 0xC9};
    const struct {
        const char *name;
        Bytes first;  // written before the receive
        Bytes later;  // written during it (when during_ms >= 0) or after it
        int during_ms;
        kez_status_t status;  // of the first receive
        bool cut;             // the connection is cut off after it
    } cases[] = {
        {"stall in the middle of a payload", stalled, cat({stalled_rest, good}), -1,
         KEZ_ERROR_IPC_CLOSED, true},
        {"refused length above the largest",
         cat({{0x00, 0x10, 0x05, 0x01, 1, 2, 0xFC}, good}),
         {},
         -1,
         KEZ_ERROR_IPC_CLOSED,
         true},
        {"short frame of a peer that frames any length",
         cat({{0x00, 0x00, 0x00, 0x02, 1, 2, 0xFC}, good}),
         {},
         -1,
         KEZ_ERROR_IPC_CLOSED,
         false},
        {"frame hidden in a stalled frame's value", outer_head, cat({outer_rest, good}), -1,
         KEZ_ERROR_IPC_CLOSED, true},
        {"bad checksum",
         cat({frame(text("spoilt"), 1), good}),
         {},
         -1,
         KEZ_ERROR_IPC_CLOSED,
         false},
        {"length field in pieces", Bytes(good.begin(), good.begin() + 2),
         Bytes(good.begin() + 2, good.end()), 30, KEZ_SUCCESS, false},
    };
    // A stalled frame is given up at the frame bound, within the receive's
    // time-out.
    const kez::test::FrameStall stall(300);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kez::faults::write_all(peer_, c.first));
        std::thread during;
        if (c.during_ms >= 0)
            during = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.during_ms));
                kez::faults::write_all(peer_, c.later);
            });
        uint8_t *msg = nullptr;
        int32_t len = -1;
        EXPECT_STATUS(c.status, kez_linux_ipc_receive(ctx_, 2000, &msg, &len));
        if (during.joinable()) during.join();
        if (c.status == KEZ_SUCCESS) {
            EXPECT_EQ(text("the next message"), Bytes(msg, msg + len));
            uint32_t n = static_cast<uint32_t>(len);
            kez_free_z(&msg, &n);
        } else {
            EXPECT_EQ(0, len);
        }
        if (c.during_ms < 0 && !c.later.empty())
            kez::faults::write_all(peer_, c.later);  // may fail: the stream is cut

        kez_status_t last = KEZ_SUCCESS;
        const std::vector<Bytes> after = receive_all(3, &last);
        if (c.cut) {
            EXPECT_TRUE(after.empty()) << "a byte of a cut frame was read as a frame";
            EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, last);
        } else if (c.status != KEZ_SUCCESS) {
            EXPECT_EQ(std::vector<Bytes>{text("the next message")}, after);
        }
        // A fresh connection for the next case.
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx_));
        close(peer_);
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx_));
        peer_ = tcp_ ? tcp_->accept() : local_->accept();
        ASSERT_GE(peer_, 0);
    }
}

// An urgent byte (TCP's out-of-band data) between frames or inside one is no
// end of input: the reader passes it by, every frame is handed out whole and
// the connection stays.
TEST_P(PeerFaults, UrgentByteIsNoEndOfInput) {
    if (GetParam() != Transport::Tcp) GTEST_SKIP() << "urgent data is TCP's";
    const Bytes first = frame(text("before")), second = frame(text("after the urgent byte"));
    const struct {
        const char *what;
        Bytes before, after;  // written around the urgent byte
    } cases[] = {
        {"between two frames", first, second},
        {"inside the length field", Bytes(second.begin(), second.begin() + 2),
         Bytes(second.begin() + 2, second.end())},
        {"inside the payload", Bytes(second.begin(), second.begin() + 9),
         Bytes(second.begin() + 9, second.end())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kez::faults::write_all(peer_, c.before));
        ASSERT_EQ(1, ::send(peer_, "!", 1, MSG_OOB));
        ASSERT_TRUE(kez::faults::write_all(peer_, c.after));
        std::vector<Bytes> expected = {text("after the urgent byte")};
        if (c.before == first) expected.insert(expected.begin(), text("before"));
        for (const Bytes &want : expected) {
            uint8_t *msg = nullptr;
            int32_t len = -1;
            EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_receive(ctx_, 2000, &msg, &len));
            ASSERT_GT(len, 0);
            EXPECT_EQ(want, Bytes(msg, msg + len));
            uint32_t n = static_cast<uint32_t>(len);
            kez_free_z(&msg, &n);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerFaults,
                         ::testing::Values(Transport::Local, Transport::Tcp), [](const auto &info) {
                             return info.param == Transport::Local ? "Local" : "Tcp";
                         });

}  // namespace
