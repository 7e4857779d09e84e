// One service thread serving N clients at once over the type 1 local socket:
// kez::server echoing every message, beside a plain epoll echo server
// written as a C programmer writes one (frames cut from each read, checksums
// checked, the echoes written back in one write a read). The clients are the
// same for both: kez::connection objects, N / 4 on each of four threads,
// each with one 100-byte request in flight. And clients of the C interface,
// whose reader pauses 1 ms before each frame: N of them at once, each
// timed per exchange, beside one alone, to show that the server is not
// what limits them. Runs only inside tests/ns-run's private namespaces.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bench_util.h"
#include "child_process.h"
#include "kez.h"
#include "kez.hpp"
#include "kez/server.hpp"
#include "mq_peers.h"
#include "plain_server.h"
#include "wire.h"

namespace {

using kez::bench::fail;
using kez::bench::load_be32;
namespace plain = kez::bench::plain;
namespace peers = kez::bench::peers;

constexpr const char *kPath = "/var/run/kezs_client_listener_id";
// Where the plain server listens when it runs beside kez::server (the
// type 1 path with the socket-name suffix "plain").
constexpr const char *kPlainPath = "/var/run/kezs_client_listener_plain";
constexpr size_t kPayload = 100;
constexpr int kClientThreads = 4;

// ---- The services --------------------------------------------------------

// What serves the clients of a row.
enum class Kind { kez, plain, nng, zmq };

constexpr uint16_t kKezPort = 7010, kPlainPort = 7011;
const char *const kNngUrl[2] = {"ipc:///var/run/kezbench_nng", "tcp://127.0.0.1:7012"};
const char *const kZmqUrl[2] = {"ipc:///var/run/kezbench_zmq", "tcp://127.0.0.1:7013"};

// A service on a thread of its own until the object goes: an echo of every
// message, over the type 1 local socket (|tcp| false) or TCP on 127.0.0.1.
class Service {
public:
    explicit Service(Kind k, bool tcp = false, bool many = false, const char *path = kPath)
        : kind_(k), path_(path) {
        switch (k) {
        case Kind::kez: {
            server_ = std::make_unique<kez::server>(
                kez::server::handlers{
                    .on_message = [](kez::session &s,
                                     std::span<const uint8_t> m) { (void)s.send(m); }},
                kez::server_limits{}, kez::admission::any());
            ok_ = tcp ? !server_->listen_tcp(KEZC_TO_KEZS_SYNC, INADDR_LOOPBACK, kKezPort).error
                      : !server_->listen_at(KEZC_TO_KEZS_SYNC, path).error;
            if (ok_) thread_ = std::thread([this] { (void)server_->run(); });
            return;
        }
        case Kind::plain: {
            const int listener = tcp ? plain::listen_tcp(kPlainPort) : plain::listen_unix(path);
            ok_ = listener >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
            if (ok_)
                thread_ = std::thread([this, listener] { plain::Server::run(listener, stop_[0]); });
            return;
        }
        case Kind::nng: ok_ = peers::nng_echo_start(kNngUrl[tcp], &peer_); break;
        case Kind::zmq: ok_ = peers::zmq_echo_start(kZmqUrl[tcp], &peer_, many); break;
        }
    }
    ~Service() {
        if (server_) server_->stop();
        if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : stop_)
            if (fd >= 0) close(fd);
        if (kind_ == Kind::nng) peers::nng_echo_stop(peer_);
        if (kind_ == Kind::zmq) peers::zmq_echo_stop(peer_);
        unlink(path_);
    }
    bool ok() const { return ok_; }

private:
    Kind kind_;
    const char *path_;
    std::unique_ptr<kez::server> server_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    void *peer_ = nullptr;
    bool ok_ = false;
};

// ---- A raw client: frames written and read with blocking calls ------------

int raw_connect(Kind k, bool tcp, const char *path = kPath) {
    int fd = -1;
    if (tcp) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(k == Kind::kez ? kKezPort : kPlainPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using kez::bench::read_all;
using kez::bench::write_all;

// A frame of |payload| bytes of 0x5A, and room for its echo.
struct RawExchange {
    std::vector<uint8_t> frame, echo;
    explicit RawExchange(size_t payload)
        : frame(kez::test::frame(kez::test::Bytes(payload, 0x5A))), echo(frame.size()) {}
    bool run(int fd) {
        return write_all(fd, frame.data(), frame.size()) &&
               read_all(fd, echo.data(), echo.size()) &&
               std::memcmp(echo.data(), frame.data(), frame.size()) == 0;
    }
};

// ---- Round trips: one client, one message in flight -----------------------

// A raw client's round trip of |size| payload bytes (range 1) over a local
// socket or TCP (range 0, 0 or 1) through the service |k|; nng and ZeroMQ
// with their own request sockets.
void roundtrip(benchmark::State &state, Kind k) {
    const bool tcp = state.range(0) != 0;
    const auto size = static_cast<size_t>(state.range(1));
    Service svc(k, tcp);
    if (!svc.ok()) return fail(state, "the service did not start");
    kez::bench::IterationTimes times(state);
    if (k == Kind::nng || k == Kind::zmq) {
        void *client =
            k == Kind::nng ? peers::nng_client(kNngUrl[tcp]) : peers::zmq_client(kZmqUrl[tcp]);
        if (client == nullptr) return fail(state, "the client did not connect");
        std::vector<uint8_t> request(size, 0x5A), reply(size);
        bool broken = false;
        for (auto _ : state) {
            times.start();
            const bool same = k == Kind::nng ? peers::nng_exchange(client, request, reply)
                                             : peers::zmq_exchange(client, request, reply);
            times.stop();
            broken |= !same;
        }
        k == Kind::nng ? peers::nng_client_close(client) : peers::zmq_client_close(client);
        if (broken) fail(state, "an exchange failed");
        times.report(state);
        return;
    }
    const int fd = raw_connect(k, tcp);
    if (fd < 0) return fail(state, "connect failed");
    RawExchange x(size);
    bool broken = false;
    for (auto _ : state) {
        times.start();
        broken |= !x.run(fd);
        times.stop();
    }
    ::close(fd);
    if (broken) fail(state, "an exchange failed");
    times.report(state);
}

void rt_kez(benchmark::State &s) { roundtrip(s, Kind::kez); }
void rt_plain(benchmark::State &s) { roundtrip(s, Kind::plain); }
void roundtrip_args(benchmark::internal::Benchmark *b) {
    for (int proto : {0, 1})
        for (int size : {5, 64, 4 << 10, 64 << 10, 1 << 20}) b->Args({proto, size});
    b->UseRealTime();
}
BENCHMARK(rt_kez)->Apply(roundtrip_args);
BENCHMARK(rt_plain)->Apply(roundtrip_args);
#if KEZ_BENCH_NNG
void rt_nng(benchmark::State &s) { roundtrip(s, Kind::nng); }
BENCHMARK(rt_nng)->Apply(roundtrip_args);
#endif
#if KEZ_BENCH_ZMQ
void rt_zmq(benchmark::State &s) { roundtrip(s, Kind::zmq); }
BENCHMARK(rt_zmq)->Apply(roundtrip_args);
#endif

// ---- Connection set-up ----------------------------------------------------

// Connect, one 100-byte exchange, close: a client's whole life.
void setup(benchmark::State &state, Kind k) {
    Service svc(k, false);
    if (!svc.ok()) return fail(state, "the service did not start");
    kez::bench::IterationTimes times(state);
    RawExchange x(kPayload);
    std::vector<uint8_t> request(kPayload, 0x5A), reply(kPayload);
    bool broken = false;
    for (auto _ : state) {
        times.start();
        if (k == Kind::nng || k == Kind::zmq) {
            void *c =
                k == Kind::nng ? peers::nng_client(kNngUrl[0]) : peers::zmq_client(kZmqUrl[0]);
            broken |= c == nullptr || !(k == Kind::nng ? peers::nng_exchange(c, request, reply)
                                                       : peers::zmq_exchange(c, request, reply));
            if (c != nullptr)
                k == Kind::nng ? peers::nng_client_close(c) : peers::zmq_client_close(c);
        } else {
            const int fd = raw_connect(k, false);
            broken |= fd < 0 || !x.run(fd);
            if (fd >= 0) ::close(fd);
        }
        times.stop();
    }
    if (broken) fail(state, "a connection failed");
    times.report(state);
}
void setup_kez(benchmark::State &s) { setup(s, Kind::kez); }
void setup_plain(benchmark::State &s) { setup(s, Kind::plain); }
BENCHMARK(setup_kez)->UseRealTime();
BENCHMARK(setup_plain)->UseRealTime();
#if KEZ_BENCH_NNG
void setup_nng(benchmark::State &s) { setup(s, Kind::nng); }
BENCHMARK(setup_nng)->UseRealTime();
#endif
#if KEZ_BENCH_ZMQ
void setup_zmq(benchmark::State &s) { setup(s, Kind::zmq); }
BENCHMARK(setup_zmq)->UseRealTime();
#endif

// ---- The clients ------------------------------------------------------------

// One client of the many-clients rows: a kez::connection for kez::server
// and the plain server, a request socket for nng and ZeroMQ.
class ManyClient {
public:
    ManyClient(Kind k) : kind_(k) {
        if (k == Kind::nng)
            peer_ = peers::nng_client(kNngUrl[0]);
        else if (k == Kind::zmq)
            peer_ = peers::zmq_client(kZmqUrl[0]);
        else if (auto opened = kez::connection::open(KEZC_TO_KEZS_SYNC); !opened.error)
            conn_ = std::move(opened.value);
    }
    ~ManyClient() {
        if (peer_ != nullptr)
            kind_ == Kind::nng ? peers::nng_client_close(peer_) : peers::zmq_client_close(peer_);
    }
    ManyClient(const ManyClient &) = delete;
    ManyClient &operator=(const ManyClient &) = delete;
    bool ok() const { return peer_ != nullptr || static_cast<bool>(conn_); }
    bool put(const std::vector<uint8_t> &request) {
        if (kind_ == Kind::nng) return peers::nng_put(peer_, request);
        if (kind_ == Kind::zmq) return peers::zmq_put(peer_, request);
        return !conn_.send(request).error;
    }
    bool take(std::vector<uint8_t> &reply) {
        if (kind_ == Kind::nng) return peers::nng_take(peer_, reply);
        if (kind_ == Kind::zmq) return peers::zmq_take(peer_, reply);
        auto got = conn_.receive(std::chrono::seconds(10));
        return !got.error && got.value.size() == reply.size();
    }

private:
    Kind kind_;
    kez::connection conn_;
    void *peer_ = nullptr;
};

// N clients spread over the client threads; each iteration sends one
// request on every connection and reads every echo.
void clients_many(benchmark::State &state, Kind k) {
    const auto n = static_cast<size_t>(state.range(0));
    Service svc(k, false, true);
    if (!svc.ok()) return fail(state, "the service did not start");
    std::vector<std::unique_ptr<ManyClient>> conns;
    for (size_t i = 0; i < n; ++i) {
        conns.push_back(std::make_unique<ManyClient>(k));
        if (!conns.back()->ok()) return fail(state, "a client did not connect");
    }
    const std::vector<uint8_t> request(kPayload, 0x5A);
    std::atomic<bool> broken{false};
    // The client threads beside this one run for the whole benchmark, an
    // iteration a round.
    kez::bench::ThreadRounds rounds(n, kClientThreads, [&](size_t from, size_t to) {
        std::vector<uint8_t> reply(kPayload);
        for (size_t i = from; i < to; ++i)
            if (!conns[i]->put(request)) broken = true;
        for (size_t i = from; i < to; ++i)
            if (!conns[i]->take(reply)) broken = true;
    });
    for (auto _ : state) rounds.run();
    if (broken) fail(state, "an exchange failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void server_library(benchmark::State &s) { clients_many(s, Kind::kez); }
void server_plain(benchmark::State &s) { clients_many(s, Kind::plain); }

// N clients of the C interface at once, each making exchanges as fast as
// its 1 ms pause lets it; the time is one client's exchange. kez::server
// beside the plain server, and beside one client alone: a server that never
// limits them shows as a ratio of 1 to both.
void clients_c(benchmark::State &state, bool library) {
    const auto n = static_cast<int>(state.range(0));
    Service svc(library ? Kind::kez : Kind::plain);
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
#if KEZ_BENCH_NNG
void server_nng(benchmark::State &s) { clients_many(s, Kind::nng); }
BENCHMARK(server_nng)->Apply(client_counts);
#endif
#if KEZ_BENCH_ZMQ
void server_zmq(benchmark::State &s) { clients_many(s, Kind::zmq); }
BENCHMARK(server_zmq)->Apply(client_counts);
#endif

// ---- Paired rows: both servers at once, their exchanges alternated ----------

// The same work through kez::server and through the plain server in one
// run, an exchange on one and then on the other: whatever the machine does
// meanwhile (a core that sleeps, a neighbour's build) falls on both alike.
// The medians of each side's times are the counters median_a_ns
// (kez::server) and median_b_ns (the plain server).
class PairTimes {
public:
    explicit PairTimes(benchmark::State &state) {
        a_.reserve(static_cast<size_t>(state.max_iterations));
        b_.reserve(static_cast<size_t>(state.max_iterations));
    }
    template <typename Work>
    bool time(bool first, Work work) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = work();
        (first ? a_ : b_)
            .push_back(
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                    .count());
        return ok;
    }
    void report(benchmark::State &state) {
        state.counters["median_a_ns"] = median(a_);
        state.counters["median_b_ns"] = median(b_);
    }

private:
    static double median(std::vector<double> &v) {
        if (v.empty()) return 0;
        auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        std::nth_element(v.begin(), mid, v.end());
        return *mid;
    }
    std::vector<double> a_, b_;
};

// A raw client's round trip of |size| bytes (range 1), local or TCP (range
// 0), through kez::server and through the plain server, alternated.
void rt_pair(benchmark::State &state) {
    const bool tcp = state.range(0) != 0;
    const auto size = static_cast<size_t>(state.range(1));
    Service a(Kind::kez, tcp), b(Kind::plain, tcp, false, kPlainPath);
    if (!a.ok() || !b.ok()) return fail(state, "a service did not start");
    const int fa = raw_connect(Kind::kez, tcp), fb = raw_connect(Kind::plain, tcp, kPlainPath);
    if (fa < 0 || fb < 0) return fail(state, "connect failed");
    RawExchange x(size);
    PairTimes times(state);
    bool broken = false;
    for (auto _ : state) {
        broken |= !times.time(true, [&] { return x.run(fa); });
        broken |= !times.time(false, [&] { return x.run(fb); });
    }
    ::close(fa);
    ::close(fb);
    if (broken) fail(state, "an exchange failed");
    times.report(state);
}
BENCHMARK(rt_pair)->Apply(roundtrip_args);

// N kez::connection clients of each server on the client threads; each
// iteration is one exchange on every connection of kez::server, then one on
// every connection of the plain server.
void many_pair(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Service a(Kind::kez), b(Kind::plain, false, false, kPlainPath);
    if (!a.ok() || !b.ok()) return fail(state, "a service did not start");
    std::vector<kez::connection> conns[2];
    for (int side = 0; side < 2; ++side) {
        set_sock_id(const_cast<char *>(side == 0 ? "id" : "plain"));
        for (size_t i = 0; i < n; ++i) {
            auto opened = kez::connection::open(KEZC_TO_KEZS_SYNC);
            if (opened.error) {
                set_sock_id(const_cast<char *>("id"));
                return fail(state, "open: " + opened.error.message());
            }
            conns[side].push_back(std::move(opened.value));
        }
    }
    set_sock_id(const_cast<char *>("id"));
    const std::vector<uint8_t> request(kPayload, 0x5A);
    std::atomic<bool> broken{false};
    std::atomic<int> side{0};
    kez::bench::ThreadRounds rounds(n, kClientThreads, [&](size_t from, size_t to) {
        std::vector<kez::connection> &c = conns[side.load()];
        for (size_t i = from; i < to; ++i)
            if (c[i].send(request).error) broken = true;
        for (size_t i = from; i < to; ++i) {
            auto got = c[i].receive(std::chrono::seconds(10));
            if (got.error || got.value.size() != kPayload) broken = true;
        }
    });
    PairTimes times(state);
    for (auto _ : state) {
        for (int s2 = 0; s2 < 2; ++s2) {
            side = s2;
            times.time(s2 == 0, [&] {
                rounds.run();
                return true;
            });
        }
    }
    if (broken) fail(state, "an exchange failed");
    times.report(state);
}
BENCHMARK(many_pair)->Apply(client_counts);

void clients_c_library(benchmark::State &s) { clients_c(s, true); }
void clients_c_plain(benchmark::State &s) { clients_c(s, false); }
BENCHMARK(clients_c_library)->Apply(c_client_counts);
BENCHMARK(clients_c_plain)->Apply(c_client_counts);

// ---- Memory: the service in a process of its own ---------------------------

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::kez: return "kez";
    case Kind::plain: return "plain";
    case Kind::nng: return "nng";
    case Kind::zmq: return "zmq";
    }
    return "?";
}

// `bench_server --serve KIND`: the echo service KIND over the local socket
// (nng and ZeroMQ at their ipc:// paths) until its standard input ends; it
// says "ready" on its standard output once it listens.
int serve_child(const std::string &name) {
    Kind k = name == "kez"     ? Kind::kez
             : name == "plain" ? Kind::plain
             : name == "nng"   ? Kind::nng
                               : Kind::zmq;
    Service svc(k, false, true);
    if (!svc.ok()) return 1;
    (void)!::write(STDOUT_FILENO, "ready\n", 6);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}

// A child service and its memory as the kernel counts it.
class ChildService {
public:
    explicit ChildService(Kind k) : child_({"--serve", kind_name(k)}) {
        char ready[6] = {};
        ok_ = child_.started() && child_.read_exactly(ready, sizeof ready) &&
              std::memcmp(ready, "ready\n", 6) == 0;
    }
    ~ChildService() { unlink(kPath); }
    ChildService(const ChildService &) = delete;
    ChildService &operator=(const ChildService &) = delete;
    bool ok() const { return ok_; }
    long peak_kib() const { return child_.peak_kib(); }
    long settled_kib(std::chrono::milliseconds bound) const { return child_.settled_kib(bound); }

private:
    kez::bench::ChildProcess child_;
    bool ok_ = false;
};

// Memory per idle connection: 1,000 connections that have each exchanged
// one 100-byte message, against the service's resident set before them.
void idle_memory(benchmark::State &state, Kind k) {
    constexpr int kConnections = 1000;
    ChildService svc(k);
    if (!svc.ok()) return fail(state, "the service did not start");
    std::vector<uint8_t> request(kPayload, 0x5A), reply(kPayload);
    RawExchange x(kPayload);
    auto connect_one = [&](std::vector<int> &fds, std::vector<void *> &mq) {
        if (k == Kind::nng || k == Kind::zmq) {
            void *c =
                k == Kind::nng ? peers::nng_client(kNngUrl[0]) : peers::zmq_client(kZmqUrl[0]);
            if (c == nullptr) return false;
            mq.push_back(c);
            return k == Kind::nng ? peers::nng_exchange(c, request, reply)
                                  : peers::zmq_exchange(c, request, reply);
        }
        const int fd = raw_connect(k, false);
        if (fd < 0) return false;
        fds.push_back(fd);
        return x.run(fd);
    };
    auto close_all = [&](std::vector<int> &fds, std::vector<void *> &mq) {
        for (int fd : fds) ::close(fd);
        for (void *c : mq) k == Kind::nng ? peers::nng_client_close(c) : peers::zmq_client_close(c);
        fds.clear();
        mq.clear();
    };
    for (auto _ : state) {
        std::vector<int> fds;
        std::vector<void *> mq;
        // A first connection warms what every service sets up once.
        bool ok = connect_one(fds, mq);
        close_all(fds, mq);
        const long before = svc.settled_kib(std::chrono::seconds(2));
        for (int i = 0; ok && i < kConnections; ++i) ok = connect_one(fds, mq);
        const long after = svc.settled_kib(std::chrono::seconds(2));
        close_all(fds, mq);
        if (!ok) return fail(state, "a connection failed");
        state.counters["kib_per_conn"] = static_cast<double>(after - before) / kConnections;
        state.counters["start_kib"] = static_cast<double>(before);
    }
}

// 300 peers that each send three 1 MiB messages and the start of a fourth
// (its length field and 1 KiB) and never read a reply: the service's
// resident set at the start, at its peak, and once every peer has gone.
void burst_memory(benchmark::State &state, Kind k) {
    constexpr int kPeers = 300;
    constexpr size_t kMessage = 1 << 20;
    ChildService svc(k);
    if (!svc.ok()) return fail(state, "the service did not start");
    const kez::test::Bytes frame = kez::test::frame(kez::test::Bytes(kMessage, 0x5A));
    kez::test::Bytes all;
    for (int i = 0; i < 3; ++i) all.insert(all.end(), frame.begin(), frame.end());
    all.insert(all.end(), frame.begin(), frame.begin() + 4 + 1024);
    for (auto _ : state) {
        RawExchange warm(kPayload);
        const int first = raw_connect(k, false);
        if (first < 0 || !warm.run(first)) return fail(state, "the first connection failed");
        ::close(first);
        const long start = svc.settled_kib(std::chrono::seconds(2));
        std::vector<int> fds;
        std::vector<size_t> sent(kPeers, 0);
        for (int i = 0; i < kPeers; ++i) {
            const int fd = raw_connect(k, false);
            if (fd < 0) break;
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            fds.push_back(fd);
        }
        // Writes what each peer's socket takes, for at most 10 s or until
        // every peer has written all.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (bool more = true; more && std::chrono::steady_clock::now() < until;) {
            more = false;
            bool moved = false;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (sent[i] == all.size()) continue;
                const ssize_t n =
                    ::send(fds[i], all.data() + sent[i], all.size() - sent[i], MSG_NOSIGNAL);
                if (n > 0) {
                    sent[i] += static_cast<size_t>(n);
                    moved = true;
                }
                if (sent[i] < all.size() && !(n < 0 && errno != EAGAIN)) more = true;
            }
            if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)svc.settled_kib(std::chrono::seconds(3));
        const long peak = svc.peak_kib();
        for (int fd : fds) ::close(fd);
        const long after = svc.settled_kib(std::chrono::seconds(3));
        size_t total = 0;
        for (size_t n : sent) total += n;
        state.counters["start_mib"] = static_cast<double>(start) / 1024;
        state.counters["peak_mib"] = static_cast<double>(peak) / 1024;
        state.counters["after_mib"] = static_cast<double>(after) / 1024;
        state.counters["sent_mib"] = static_cast<double>(total) / (1 << 20);
    }
}

void memory_once(benchmark::internal::Benchmark *b) {
    b->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
void idle_kez(benchmark::State &s) { idle_memory(s, Kind::kez); }
void idle_plain(benchmark::State &s) { idle_memory(s, Kind::plain); }
void burst_kez(benchmark::State &s) { burst_memory(s, Kind::kez); }
void burst_plain(benchmark::State &s) { burst_memory(s, Kind::plain); }
BENCHMARK(idle_kez)->Apply(memory_once);
BENCHMARK(idle_plain)->Apply(memory_once);
BENCHMARK(burst_kez)->Apply(memory_once);
BENCHMARK(burst_plain)->Apply(memory_once);
#if KEZ_BENCH_NNG
void idle_nng(benchmark::State &s) { idle_memory(s, Kind::nng); }
BENCHMARK(idle_nng)->Apply(memory_once);
#endif
#if KEZ_BENCH_ZMQ
void idle_zmq(benchmark::State &s) { idle_memory(s, Kind::zmq); }
BENCHMARK(idle_zmq)->Apply(memory_once);
#endif

bool set_up() {
    // Room for a thousand clients beside a thousand connections.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return !kez::use_linux_transport().error;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve_child(argv[2]);
    return kez::bench::run_main(argc, argv,
                                {.isolated = true, .log_queue = true, .set_up = set_up});
}
