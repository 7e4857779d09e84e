// Shared set-up of the transport tests: a private /var/run, a known
// component in the flag word, the log tap, and the bookkeeping that shows
// an operation gave back every block and descriptor it took.
#pragma once

#include <fcntl.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "kez_test.h"
#include "peer.h"

namespace ipc_test {

// Records of the tests carry this component; the tests never set a level,
// so nothing reaches the log queue.
inline constexpr uint32_t kComp = KEZ_DBG_COMP_KEZS;
inline kez::test::LogCall err(std::string text) {
    return {kComp | KEZ_DBG_BIT_ERR, std::move(text)};
}
inline kez::test::LogCall info(std::string text) {
    return {kComp | KEZ_DBG_BIT_INFO, std::move(text)};
}
inline kez::test::LogCall all(std::string text) {
    return {kComp | KEZ_DBG_BIT_ALL, std::move(text)};
}

inline std::string format(const char *fmt, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

class Ipc : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        kez_clear_debug_level(0xFFFFFFFFu);
        kez_set_debug_level(kComp);
    }
    void TearDown() override { kez_clear_debug_level(0xFFFFFFFFu); }

    // Starts counting heap blocks and descriptors.
    void mark() {
        ledger.start();
        fds_ = peer::open_fds();
    }
    // Every block taken since mark() went back, and no descriptor is left.
    void expect_nothing_held() {
        EXPECT_EQ(0, ledger.held()) << "heap blocks held";
        EXPECT_EQ(fds_, peer::open_fds()) << "descriptors held";
    }

    static std::chrono::milliseconds since(std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
    }

    kez::test::LogTap log;
    kez::test::HeapSeam heap;
    kez::test::HeapLedger ledger;

private:
    int fds_ = 0;
};

// Shuts the socket |fd| down when the call under test has not returned
// within |limit| of the watchdog's start, so that a call that would block
// for good returns and its case fails instead of hanging the suite.
class Watchdog {
public:
    Watchdog(int fd, std::chrono::milliseconds limit)
        : thread_([this, fd, limit] {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
                  fired_ = true;
                  ::shutdown(fd, SHUT_RDWR);
              }
          }) {}
    ~Watchdog() { stop(); }
    // The call returned; true when it did so by itself.
    bool stop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        return !fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// Sends one out-of-band byte on |fd|; false where the socket carries none
// (a local socket before Linux 5.15, or without the kernel's support).
inline bool send_out_of_band(int fd) {
    const char byte = '!';
    return ::send(fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1;
}

// The path of the Unix-domain peer |fd| is connected to.
inline std::string peer_path(int fd) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return "?";
    return addr.sun_path;
}

// A connection of type 1 opened by the transport to a listener of the test,
// with the accepted far end.
class Connected : public Ipc {
protected:
    void SetUp() override {
        Ipc::SetUp();
        listener = peer::listen_unix("/var/run/kezs_client_listener_id");
        ASSERT_GE(listener, 0);
        connect();
    }
    // Opens the connection and accepts its far end.
    void connect() {
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx));
        far = peer::accept_one(listener);
        ASSERT_GE(far, 0);
        log.clear();
    }
    // A fresh connection in place of one that a case has cut off.
    void reconnect() {
        if (ctx != nullptr) kez_linux_ipc_close(&ctx);
        if (far >= 0) close_far();
        connect();
    }
    // The connection has been shut down: its end of input is reached with
    // nothing left to read, and the far end can no longer write to it.
    void expect_cut_off() {
        uint8_t byte = 0;
        EXPECT_EQ(0, ::read(ctx->fd, &byte, 1)) << "the end of input";
        EXPECT_FALSE(peer::write_bytes(far, {0x00, 0x00, 0x00, 0x05}))
            << "the far end still writes into the cut stream";
    }
    void TearDown() override {
        if (ctx != nullptr) kez_linux_ipc_close(&ctx);
        if (far >= 0) ::close(far);
        if (listener >= 0) ::close(listener);
        Ipc::TearDown();
    }
    void close_far() {
        ::close(far);
        far = -1;
    }

    int listener = -1;
    int far = -1;
    kez_ipc_ctx *ctx = nullptr;
};

}  // namespace ipc_test
