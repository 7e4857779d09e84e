// The IPC transport through the shared library: a 100-byte request and its
// echo through kez_ipc_send / kez_ipc_receive over a local socket and over
// TCP on 127.0.0.1, and opening and closing a local connection; each beside
// the same work done by hand with plain socket calls. Runs only inside
// tests/ns-run's private namespaces (sockets under /var/run, loopback only).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kez.h"
#include "kez.hpp"
#include "wire.h"

namespace {

using kez::bench::fail;
using kez::bench::load_be32;
using kez::bench::read_all;
using kez::bench::store_be32;
using kez::bench::write_all;

constexpr const char *kExchangePath = "/var/run/kezs_client_listener_id";  // types 1, 2
constexpr const char *kOpenPath = "/var/run/kezs_mgmt_listener_id";        // types 3, 4
constexpr uint16_t kTcpPort = 7000;                                        // types 1, 2
constexpr uint32_t kPayload = 100;

// ---- Peers ---------------------------------------------------------------

// Reads whole frames and writes each back in one write, until the client
// closes the connection.
void echo_connection(int fd) {
    std::vector<uint8_t> frame(4 + KEZ_IPC_MSG_MAX_PAYLOAD + 1);
    for (;;) {
        if (!read_all(fd, frame.data(), 4)) break;
        uint32_t p = load_be32(frame.data());
        if (p > KEZ_IPC_MSG_MAX_PAYLOAD) break;
        if (!read_all(fd, frame.data() + 4, p + 1)) break;
        if (::send(fd, frame.data(), p + 5, MSG_NOSIGNAL) != static_cast<ssize_t>(p) + 5) break;
    }
    ::close(fd);
}

// A listening socket served by a thread: |echo| connections get an echo
// thread each; the others are accepted and closed at once.
struct Listener {
    int fd = -1;
    bool echo = false;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::thread> connections;

    void serve() {
        while (!stop.load(std::memory_order_relaxed)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            if (!echo) {
                ::close(c);
                continue;
            }
            std::lock_guard<std::mutex> g(lock);
            connections.emplace_back(echo_connection, c);
        }
    }

    bool start() {
        if (::listen(fd, SOMAXCONN) != 0) return false;
        acceptor = std::thread([this] { serve(); });
        return true;
    }

    ~Listener() {
        stop.store(true);
        if (acceptor.joinable()) acceptor.join();
        for (auto &t : connections) t.join();
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_un local_address(const char *path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    return a;
}

sockaddr_in tcp_address() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTcpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::unique_ptr<Listener> local_listener(const char *path, bool echo) {
    auto l = std::make_unique<Listener>();
    l->echo = echo;
    ::unlink(path);
    sockaddr_un a = local_address(path);
    l->fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (l->fd < 0 || ::bind(l->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || !l->start())
        return nullptr;
    return l;
}

std::unique_ptr<Listener> tcp_listener() {
    auto l = std::make_unique<Listener>();
    l->echo = true;
    sockaddr_in a = tcp_address();
    l->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (l->fd < 0 || ::bind(l->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || !l->start())
        return nullptr;
    return l;
}

// ---- The request ---------------------------------------------------------

const uint8_t *request_value() {
    static uint8_t v[kPayload - 8];
    for (size_t i = 0; i < sizeof v; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
    return v;
}

// A builder buffer holding one element of 100 bytes: a 100-byte payload.
struct Request {
    uint8_t *buffer = nullptr;
    uint8_t *cursor = nullptr;
    uint32_t used = 0;
    Request() {
        buffer = static_cast<uint8_t *>(std::calloc(1, 4 + kPayload));
        uint8_t *p = buffer;
        put4bytes(&p, 4 + kPayload);
        cursor = buffer + 4;
        put_tlv_data(&buffer, &cursor, 0x42u, kPayload - 8, request_value());
        used = static_cast<uint32_t>(cursor - buffer);
    }
    ~Request() {
        uint32_t n = 4 + kPayload;
        kez_free_z(&buffer, &n);
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
};

// ---- Exchange ------------------------------------------------------------

// Round trips of |buffer| (a builder buffer: the capacity header, then
// |size| payload bytes) through the C interface, to the echo service of type
// 1 over |protocol|, each one timed; a reply must be the request.
void c_round_trips(benchmark::State &state, uint32_t protocol, const uint8_t *buffer,
                   uint32_t size) {
    set_kezc_ipc_protocol(protocol);
    kez_ipc_ctx *ctx = nullptr;
    kez_status_t st = kez_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx);
    set_kezc_ipc_protocol(KEZ_IPC_PROTO_LOCAL);
    if (st != KEZ_SUCCESS) {
        fail(state, std::string("open failed: ") + kez_status_string(st));
        return;
    }
    std::string error;
    kez::bench::IterationTimes times(state);
    for (auto _ : state) {
        times.start();
        st = kez_ipc_send(ctx, buffer, 4 + size);
        uint8_t *reply = nullptr;
        int32_t len = 0;
        if (st == KEZ_SUCCESS) st = kez_ipc_receive(ctx, 1000, &reply, &len);
        const bool same = st == KEZ_SUCCESS && len == static_cast<int32_t>(size) &&
                          std::memcmp(reply, buffer + 4, size) == 0;
        uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0;
        kez_free_z(&reply, &n);
        times.stop();
        if (!same) {
            error = std::string("the round trip failed: ") + kez_status_string(st);
            break;
        }
    }
    times.report(state);
    kez_ipc_close(&ctx);
    if (!error.empty()) fail(state, error);
}

void exchange_library(benchmark::State &state, uint32_t protocol) {
    Request req;
    if (req.used != 4 + kPayload) {
        fail(state, "the request is not 100 bytes");
        return;
    }
    c_round_trips(state, protocol, req.buffer, kPayload);
}

// Pauses 1 ms before asking how much is waiting, as the library's reader
// does before each read of a frame body; gives up after 99 empty asks.
bool pause_for_input(int fd) {
    for (int asks = 0; asks < 99; ++asks) {
        int waiting = 0;
        ::usleep(1000);
        ::ioctl(fd, FIONREAD, &waiting);
        if (waiting > 0) return true;
    }
    ::usleep(1000);
    return false;
}

// One exchange by hand: frame the payload, write it, wait with select, ask
// FIONREAD, read the length field, then the body after the pause, and check
// the checksum and the echoed bytes.
__attribute__((noinline)) bool hand_exchange(int fd, const uint8_t *payload) {
    uint8_t frame[4 + kPayload + 1];
    store_be32(frame, kPayload);
    std::memcpy(frame + 4, payload, kPayload);
    frame[4 + kPayload] = kez::test::checksum(payload, kPayload);
    if (::write(fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) return false;

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval tv{1, 0};
    if (::select(fd + 1, &readable, nullptr, nullptr, &tv) <= 0) return false;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) < 0 || waiting < 4) return false;
    uint8_t reply[4 + kPayload + 1];
    if (::read(fd, reply, 4) != 4) return false;
    uint32_t p = load_be32(reply);
    if (p != kPayload) return false;
    size_t expected = p + 1, got = 0;
    while (got < expected) {
        if (!pause_for_input(fd)) return false;
        ssize_t r = ::read(fd, reply + 4 + got, expected - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return kez::test::checksum(reply + 4, p) == reply[4 + p] &&
           std::memcmp(reply + 4, payload, p) == 0;
}

// A plain socket connected to the echo peer of |protocol| at the exchange's
// address; -1 when that fails.
int plain_connect(uint32_t protocol) {
    int fd = -1, rc = -1;
    if (protocol == KEZ_IPC_PROTO_TCP) {
        sockaddr_in a = tcp_address();
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_un a = local_address(kExchangePath);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (fd >= 0 && rc != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

void exchange_baseline(benchmark::State &state, uint32_t protocol) {
    const int fd = plain_connect(protocol);
    if (fd < 0) {
        fail(state, "connect failed");
        return;
    }
    Request req;  // the same payload bytes as the library's side
    bool ok = true;
    kez::bench::IterationTimes times(state);
    for (auto _ : state) {
        times.start();
        ok = hand_exchange(fd, req.buffer + 4);
        times.stop();
        if (!ok) break;
    }
    times.report(state);
    ::close(fd);
    if (!ok) fail(state, "the hand-written exchange failed or its reply differs");
}

void exchange_local_library(benchmark::State &s) { exchange_library(s, KEZ_IPC_PROTO_LOCAL); }
void exchange_local_baseline(benchmark::State &s) { exchange_baseline(s, KEZ_IPC_PROTO_LOCAL); }
void exchange_tcp_library(benchmark::State &s) { exchange_library(s, KEZ_IPC_PROTO_TCP); }
void exchange_tcp_baseline(benchmark::State &s) { exchange_baseline(s, KEZ_IPC_PROTO_TCP); }

// ---- Round trips by payload size ----------------------------------------

// A payload of |size| bytes echoed back, three ways over the same socket
// kinds and the same echo peer: by hand with blocking writes and reads and
// no library (the physical limit), through kez::connection, and through the
// C interface, whose reader pauses 1 ms before each read. range(0) is the
// protocol (0 local, 1 TCP), range(1) the payload size.
std::vector<uint8_t> payload_of(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 29 + 5);
    return v;
}

uint32_t protocol_of(benchmark::State &state) {
    return state.range(0) == 0 ? KEZ_IPC_PROTO_LOCAL : KEZ_IPC_PROTO_TCP;
}

void roundtrip_plain(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(1));
    const int fd = size > KEZ_IPC_MSG_MAX_PAYLOAD ? -1 : plain_connect(protocol_of(state));
    if (fd < 0) {
        fail(state, "connect failed");
        return;
    }
    const std::vector<uint8_t> payload = payload_of(size);
    std::vector<uint8_t> frame(size + 5);
    store_be32(frame.data(), static_cast<uint32_t>(size));
    std::memcpy(frame.data() + 4, payload.data(), size);
    frame[size + 4] = kez::test::checksum(payload.data(), size);
    std::vector<uint8_t> reply(frame.size());
    bool ok = true;
    kez::bench::IterationTimes times(state);
    for (auto _ : state) {
        times.start();
        ok = write_all(fd, frame.data(), frame.size()) && read_all(fd, reply.data(), 4) &&
             load_be32(reply.data()) == size && read_all(fd, reply.data() + 4, size + 1) &&
             std::memcmp(reply.data(), frame.data(), frame.size()) == 0;
        times.stop();
        if (!ok) break;
    }
    times.report(state);
    ::close(fd);
    if (!ok) fail(state, "the plain round trip failed or its reply differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void roundtrip_cxx(benchmark::State &state) {
    using namespace std::chrono_literals;
    const auto size = static_cast<size_t>(state.range(1));
    set_kezc_ipc_protocol(protocol_of(state));
    auto opened = kez::connection::open(KEZC_TO_KEZS_SYNC);
    set_kezc_ipc_protocol(KEZ_IPC_PROTO_LOCAL);
    if (opened.error) {
        fail(state, "open failed: " + opened.error.message());
        return;
    }
    kez::connection &c = opened.value;
    const std::vector<uint8_t> payload = payload_of(size);
    std::string error;
    kez::bench::IterationTimes times(state);
    for (auto _ : state) {
        times.start();
        if (auto sent = c.send(std::span(payload)); sent.error) {
            error = "send failed: " + sent.error.message();
            break;
        }
        auto reply = c.receive(1000ms);
        const bool same = !reply.error && reply.value.size() == size &&
                          std::memcmp(reply.value.data(), payload.data(), size) == 0;
        reply.value.reset();
        times.stop();
        if (!same) {
            error = "the reply differs from the request: " + reply.error.message();
            break;
        }
    }
    times.report(state);
    if (!error.empty()) fail(state, error);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void roundtrip_c(benchmark::State &state) {
    const auto size = static_cast<uint32_t>(state.range(1));
    // A builder buffer holding the payload behind its capacity header.
    std::vector<uint8_t> buffer(4 + size);
    store_be32(buffer.data(), 4 + size);
    std::memcpy(buffer.data() + 4, payload_of(size).data(), size);
    c_round_trips(state, protocol_of(state), buffer.data(), size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void roundtrip_sizes(benchmark::internal::Benchmark *b) {
    for (int64_t protocol : {0, 1})
        for (int64_t size : {5, 64, 4 << 10, 64 << 10, 1 << 20}) b->Args({protocol, size});
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

// ---- One thread serving many connections ----------------------------------

// One thread serves N connections (range(0)) whose clients, a thread each,
// send a 100-byte request and wait for its echo, over and over: each
// iteration is one request answered. The server waits for its sockets with
// poll and answers every ready one; with kez::connection on both ends, and
// the same loop on plain sockets, with blocking reads and writes of the
// same frames by hand.
struct Clients {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<int> ends;  // the server's ends of the socket pairs

    ~Clients() {
        stop = true;
        for (int fd : ends) ::shutdown(fd, SHUT_RDWR);
        for (auto &t : threads) t.join();
        for (int fd : ends) ::close(fd);
    }
};

void plain_client(int fd, const std::atomic<bool> &stop) {
    const std::vector<uint8_t> payload = payload_of(kPayload);
    std::vector<uint8_t> frame(kPayload + 5), reply(kPayload + 5);
    store_be32(frame.data(), kPayload);
    std::memcpy(frame.data() + 4, payload.data(), kPayload);
    frame[kPayload + 4] = kez::test::checksum(payload.data(), kPayload);
    while (!stop.load(std::memory_order_relaxed) && write_all(fd, frame.data(), frame.size()) &&
           read_all(fd, reply.data(), reply.size())) {
    }
    ::close(fd);
}

void cxx_client(int fd, const std::atomic<bool> &stop) {
    using namespace std::chrono_literals;
    auto adopted = kez::connection::adopt(fd, KEZC_TO_KEZS_SYNC);
    if (adopted.error) return;
    const std::vector<uint8_t> payload = payload_of(kPayload);
    while (!stop.load(std::memory_order_relaxed) && !adopted.value.send(std::span(payload)).error &&
           !adopted.value.receive(5s).error) {
    }
}

template <bool Cxx>
void serve(benchmark::State &state) {
    using namespace std::chrono_literals;
    const auto n = static_cast<size_t>(state.range(0));
    Clients clients;
    std::vector<kez::connection> served;
    std::vector<pollfd> fds;
    for (size_t i = 0; i < n; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            fail(state, "socketpair failed");
            return;
        }
        clients.threads.emplace_back(Cxx ? cxx_client : plain_client, pair[1],
                                     std::cref(clients.stop));
        fds.push_back({pair[0], POLLIN, 0});
        if constexpr (Cxx) {
            served.push_back(
                std::move(kez::connection::adopt(::dup(pair[0]), KEZC_TO_KEZS_SYNC).value));
        }
        clients.ends.push_back(pair[0]);
    }
    std::vector<uint8_t> frame(kPayload + 5);
    size_t next = n;  // the next ready socket to answer; n: poll again
    bool ok = true;
    for (auto _ : state) {
        while (next == n) {
            if (::poll(fds.data(), fds.size(), 5000) <= 0) {
                ok = false;
                break;
            }
            for (next = 0; next < n && (fds[next].revents & POLLIN) == 0; ++next) {
            }
        }
        if (!ok) break;
        const size_t i = next;
        fds[i].revents = 0;
        for (++next; next < n && (fds[next].revents & POLLIN) == 0; ++next) {
        }
        if constexpr (Cxx) {
            auto request = served[i].receive(0ms);
            ok = !request.error && !served[i].send(request.value.bytes()).error;
        } else {
            ok = read_all(fds[i].fd, frame.data(), 4) && load_be32(frame.data()) == kPayload &&
                 read_all(fds[i].fd, frame.data() + 4, kPayload + 1) &&
                 kez::test::checksum(frame.data() + 4, kPayload) == frame[kPayload + 4] &&
                 write_all(fds[i].fd, frame.data(), frame.size());
        }
        if (!ok) break;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (!ok) fail(state, "serving a request failed");
}

void serve_plain(benchmark::State &s) { serve<false>(s); }
void serve_cxx(benchmark::State &s) { serve<true>(s); }

// ---- Open and close ------------------------------------------------------

void open_close_library(benchmark::State &state) {
    kez_status_t bad = KEZ_SUCCESS;
    kez::bench::IterationTimes times(state);
    for (auto _ : state) {
        times.start();
        kez_ipc_ctx *ctx = nullptr;
        kez_status_t st = kez_linux_ipc_open(KEZM_TO_KEZS_SYNC, nullptr, &ctx);
        if (st != KEZ_SUCCESS) {
            bad = st;
            break;
        }
        st = kez_linux_ipc_close(&ctx);
        times.stop();
        if (st != KEZ_SUCCESS || ctx != nullptr) {
            bad = st == KEZ_SUCCESS ? static_cast<kez_status_t>(KEZ_ERROR_INVALID_PARM) : st;
            break;
        }
    }
    times.report(state);
    if (bad != KEZ_SUCCESS)
        fail(state, std::string("open or close failed: ") + kez_status_string(bad));
}

void open_close_baseline(benchmark::State &state) {
    const sockaddr_un a = local_address(kOpenPath);
    bool ok = true;
    kez::bench::IterationTimes times(state);
    for (auto _ : state) {
        times.start();
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
            ok = false;
            if (fd >= 0) ::close(fd);
            break;
        }
        ::close(fd);
        times.stop();
    }
    times.report(state);
    if (!ok) fail(state, "connect failed");
}

BENCHMARK(exchange_local_library)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(exchange_local_baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(exchange_tcp_library)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(exchange_tcp_baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(roundtrip_plain)->Apply(roundtrip_sizes);
BENCHMARK(roundtrip_cxx)->Apply(roundtrip_sizes);
BENCHMARK(roundtrip_c)->Apply(roundtrip_sizes);
BENCHMARK(serve_plain)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(serve_cxx)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(open_close_library)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(open_close_baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peers the library's connections reach, while the benchmarks run.
std::unique_ptr<Listener> echo_local, echo_tcp, acceptor;

bool start_peers() {
    kez_clear_debug_level(0xFFFFFFFFu);  // log level off
    // Both sides of an exchange pause 1 ms per frame body; without timer
    // slack that pause lasts what it asks for, so its jitter does not drown
    // the difference between the sides.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (kez_register_ipc_cb(kez_linux_ipc_init, kez_linux_ipc_cleanup, kez_linux_ipc_open,
                            kez_linux_ipc_close, kez_linux_ipc_send,
                            kez_linux_ipc_receive) != KEZ_SUCCESS) {
        std::fprintf(stderr, "ipc benchmark: registering the IPC vector failed\n");
        return false;
    }
    echo_local = local_listener(kExchangePath, true);
    echo_tcp = tcp_listener();
    acceptor = local_listener(kOpenPath, false);
    if (!echo_local || !echo_tcp || !acceptor) {
        std::perror("ipc benchmark: starting the peers");
        return false;
    }
    return true;
}

void stop_peers() {
    echo_local.reset();
    echo_tcp.reset();
    acceptor.reset();
}

}  // namespace

int main(int argc, char **argv) {
    return kez::bench::run_main(
        argc, argv,
        {.isolated = true, .log_queue = true, .set_up = start_peers, .tear_down = stop_peers});
}
