// One service thread serving N clients at once over the type 1 local socket:
// kez::server echoing every message, beside a plain epoll echo server
// written as a C programmer writes one (frames cut from each read, checksums
// checked, the echoes written back in one write a read). The clients are the
// same for both: kez::connection objects, N / 4 on each of four threads,
// each with one 100-byte request in flight. And clients of the C interface,
// whose reader pauses 1 ms before each frame: N of them at once, each
// timed per exchange, beside one alone, to show that the server is not
// what limits them. Runs only inside tests/ns-run's private namespaces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bench_util.h"
#include "kez.h"
#include "kez.hpp"
#include "kez/server.hpp"
#include "wire.h"

namespace {

using kez::bench::fail;
using kez::bench::load_be32;

constexpr const char *kPath = "/var/run/kezs_client_listener_id";
constexpr size_t kPayload = 100;
constexpr int kClientThreads = 4;

// ---- The baseline: a plain epoll echo server ----------------------------------

struct PlainConn {
    int fd;
    size_t have;
    unsigned char in[64 * 1024];
    unsigned char out[64 * 1024];
};

int plain_listen(void) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kPath);
    unlink(kPath);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 1024) != 0)
        return -1;
    return fd;
}

unsigned char plain_sum(const unsigned char *p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) sum += p[i];
    return (unsigned char)~sum;
}

// Reads what is there, echoes every whole frame with a good checksum in
// one write; 0 when the connection is over.
int plain_serve(struct PlainConn *c) {
    ssize_t n = recv(c->fd, c->in + c->have, sizeof c->in - c->have, 0);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    c->have += (size_t)n;
    size_t at = 0, out = 0;
    while (c->have - at >= 4) {
        uint32_t len = load_be32(c->in + at);
        if (len + 5 > sizeof c->in) return 0;
        if (c->have - at < len + 5) break;
        if (plain_sum(c->in + at + 4, len) == c->in[at + 4 + len]) {
            std::memcpy(c->out + out, c->in + at, len + 5);
            out += len + 5;
        }
        at += len + 5;
    }
    std::memmove(c->in, c->in + at, c->have - at);
    c->have -= at;
    for (size_t done = 0; done < out;) {
        ssize_t w = send(c->fd, c->out + done, out - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EAGAIN) continue;
        if (w <= 0) return 0;
        done += (size_t)w;
    }
    return 1;
}

void plain_run(int listener, int stop) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event e;
    e.events = EPOLLIN;
    e.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &e);
    e.data.ptr = &stop;
    epoll_ctl(ep, EPOLL_CTL_ADD, stop, &e);
    std::vector<std::unique_ptr<PlainConn>> conns;
    for (;;) {
        struct epoll_event ready[64];
        int n = epoll_wait(ep, ready, 64, -1);
        for (int i = 0; i < n; i++) {
            if (ready[i].data.ptr == &stop) {
                close(ep);
                for (auto &c : conns) close(c->fd);
                return;
            }
            if (ready[i].data.ptr == nullptr) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) continue;
                conns.push_back(std::make_unique<PlainConn>());
                conns.back()->fd = fd;
                conns.back()->have = 0;
                e.data.ptr = conns.back().get();
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
                continue;
            }
            auto *c = static_cast<PlainConn *>(ready[i].data.ptr);
            if (!plain_serve(c)) epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        }
    }
}

// A service on a thread of its own until the object goes.
class Service {
public:
    explicit Service(bool library) {
        if (library) {
            server_ = std::make_unique<kez::server>(
                kez::server::handlers{
                    .on_message = [](kez::session &s,
                                     std::span<const uint8_t> m) { (void)s.send(m); }},
                kez::server_limits{}, kez::admission::any());
            ok_ = !server_->listen_at(KEZC_TO_KEZS_SYNC, kPath).error;
            if (ok_) thread_ = std::thread([this] { (void)server_->run(); });
            return;
        }
        const int listener = plain_listen();
        ok_ = listener >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
        if (ok_)
            thread_ = std::thread([this, listener] {
                plain_run(listener, stop_[0]);
                close(listener);
            });
    }
    ~Service() {
        if (server_) server_->stop();
        if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : stop_)
            if (fd >= 0) close(fd);
        unlink(kPath);
    }
    bool ok() const { return ok_; }

private:
    std::unique_ptr<kez::server> server_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    bool ok_ = false;
};

// ---- The clients ------------------------------------------------------------

// N clients on kez::connection, spread over the client threads; each
// iteration sends one request on every connection and reads every echo.
void clients_cxx(benchmark::State &state, bool library) {
    const auto n = static_cast<size_t>(state.range(0));
    Service svc(library);
    if (!svc.ok()) return fail(state, "the service did not start");
    std::vector<kez::connection> conns(n);
    for (auto &c : conns) {
        auto opened = kez::connection::open(KEZC_TO_KEZS_SYNC);
        if (opened.error) return fail(state, "open: " + opened.error.message());
        c = std::move(opened.value);
    }
    const std::vector<uint8_t> request(kPayload, 0x5A);
    const int threads = static_cast<int>(std::min<size_t>(n, kClientThreads));
    std::atomic<bool> broken{false};
    auto exchange = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (conns[i].send(request).error) broken = true;
        for (size_t i = from; i < to; ++i) {
            auto got = conns[i].receive(std::chrono::seconds(10));
            if (got.error || got.value.size() != kPayload) broken = true;
        }
    };
    // The client threads beside this one run for the whole benchmark,
    // meeting it at a barrier before and after each iteration.
    std::barrier meet(threads);
    std::atomic<bool> running{true};
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (;;) {
                meet.arrive_and_wait();
                if (!running) return;
                exchange(n * t / threads, n * (t + 1) / threads);
                meet.arrive_and_wait();
            }
        });
    for (auto _ : state) {
        meet.arrive_and_wait();
        exchange(0, n / threads);
        meet.arrive_and_wait();
    }
    running = false;
    meet.arrive_and_wait();
    for (std::thread &t : pool) t.join();
    if (broken) fail(state, "an exchange failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void server_library(benchmark::State &s) { clients_cxx(s, true); }
void server_plain(benchmark::State &s) { clients_cxx(s, false); }

// N clients of the C interface at once, each making exchanges as fast as
// its 1 ms pause lets it; the time is one client's exchange. kez::server
// beside the plain server, and beside one client alone: a server that never
// limits them shows as a ratio of 1 to both.
void clients_c(benchmark::State &state, bool library) {
    const auto n = static_cast<int>(state.range(0));
    Service svc(library);
    if (!svc.ok()) return fail(state, "the service did not start");
    std::atomic<bool> go{true}, broken{false};
    auto client = [&](kez_ipc_ctx *ctx, long *count) {
        uint8_t buffer[kPayload + 4] = {0};
        kez::bench::store_be32(buffer, sizeof buffer);
        for (; go; ++*count) {
            uint8_t *msg = nullptr;
            int32_t len = 0;
            if (kez_ipc_send(ctx, buffer, sizeof buffer) != KEZ_SUCCESS ||
                kez_ipc_receive(ctx, 10000, &msg, &len) != KEZ_SUCCESS || len != kPayload) {
                broken = true;
                return;
            }
            uint32_t size = static_cast<uint32_t>(len);
            kez_free_z(&msg, &size);
        }
    };
    std::vector<kez_ipc_ctx *> ctxs(static_cast<size_t>(n), nullptr);
    for (auto &ctx : ctxs)
        if (kez_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx) != KEZ_SUCCESS)
            return fail(state, "open failed");
    // The first client is timed exchange by exchange; the others run beside
    // it all along.
    std::vector<long> counts(static_cast<size_t>(n), 0);
    std::vector<std::thread> others;
    for (int i = 1; i < n; ++i) others.emplace_back(client, ctxs[i], &counts[i]);
    uint8_t buffer[kPayload + 4] = {0};
    kez::bench::store_be32(buffer, sizeof buffer);
    for (auto _ : state) {
        uint8_t *msg = nullptr;
        int32_t len = 0;
        if (kez_ipc_send(ctxs[0], buffer, sizeof buffer) != KEZ_SUCCESS ||
            kez_ipc_receive(ctxs[0], 10000, &msg, &len) != KEZ_SUCCESS || len != kPayload)
            broken = true;
        uint32_t size = len > 0 ? static_cast<uint32_t>(len) : 0;
        kez_free_z(&msg, &size);
    }
    go = false;
    for (std::thread &t : others) t.join();
    for (auto &ctx : ctxs) kez_ipc_close(&ctx);
    if (broken) fail(state, "an exchange failed");
}

void client_counts(benchmark::internal::Benchmark *b) {
    for (int n : {1, 8, 64, 512}) b->Arg(n);
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}
void c_client_counts(benchmark::internal::Benchmark *b) {
    for (int n : {1, 8, 64}) b->Arg(n);
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(server_library)->Apply(client_counts);
BENCHMARK(server_plain)->Apply(client_counts);
void clients_c_library(benchmark::State &s) { clients_c(s, true); }
void clients_c_plain(benchmark::State &s) { clients_c(s, false); }
BENCHMARK(clients_c_library)->Apply(c_client_counts);
BENCHMARK(clients_c_plain)->Apply(c_client_counts);

bool set_up() { return !kez::use_linux_transport().error; }

}  // namespace

int main(int argc, char **argv) {
    return kez::bench::run_main(argc, argv,
                                {.isolated = true, .log_queue = true, .set_up = set_up});
}
