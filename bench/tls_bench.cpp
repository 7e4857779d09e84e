// A frame and its echo inside TLS 1.3 on loopback TCP, at 64 B and 1 MiB:
// kez::tls channels on both ends, and kez::connection to a kez::server that
// speaks TLS, beside the same bytes through OpenSSL used plainly (SSL_write
// and SSL_read on blocking sockets, as an s_client and s_server echo would),
// beside plain TCP with blocking writes and reads, and beside
// kez::connection and kez::server over plain TCP.
// And a whole handshake with certificates on both sides, kez::tls against
// OpenSSL used plainly; and what 1,000 TLS peers make a kez::server spend
// (a service in a process of its own), beside 1,000 plain TCP peers. Both TLS sides use the same
// certificates (P-256, made by tests/tls/make-certs) and the same TLS 1.3 suite as negotiated.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "child_process.h"
#include "kez.hpp"
#include "kez/server.hpp"
#include "kez/tls.hpp"
#include "wire.h"

namespace {

using kez::bench::fail;
using namespace std::chrono_literals;

std::string certs;
std::string pem(const char *name) { return certs + "/" + name + ".pem"; }
std::string key(const char *name) { return certs + "/" + name + ".key"; }

bool make_certs() {
    char dir[] = "/tmp/kez-tls-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return false;
    certs = dir;
    return std::system((std::string(KEZ_MAKE_CERTS) + " " + certs).c_str()) == 0;
}
void drop_certs() {
    if (!certs.empty()) (void)!std::system(("rm -rf " + certs).c_str());
}

// A connected loopback TCP pair, Nagle off on both ends as the library's
// peers send whole frames; both ends -1 where a call failed.
struct TcpPair {
    int client = -1, service = -1;
    TcpPair() {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (l >= 0 && ::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::listen(l, 1) == 0 && ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
            client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                service = ::accept(l, nullptr, nullptr);
        }
        if (l >= 0) ::close(l);
        if (service < 0) {
            if (client >= 0) ::close(client);
            client = -1;
            return;
        }
        int one = 1;
        for (int fd : {client, service})
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TcpPair() {
        if (client >= 0) ::close(client);
        if (service >= 0) ::close(service);
    }
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;
};

using kez::bench::read_all;
using kez::bench::write_all;

// Runs |service| on a thread of its own beside |client| on this one, as the
// two ends of a handshake must run; true when both succeed.
template <typename Client, typename Service>
bool both_ends(Client client, Service service) {
    bool service_ok = false;
    std::thread side([&] { service_ok = service(); });
    const bool client_ok = client();
    side.join();
    return client_ok && service_ok;
}

// ---- kez::tls ------------------------------------------------------------------

kez::tls::settings settings_of(kez::tls::role r) {
    kez::tls::settings s;
    const bool service = r == kez::tls::role::service;
    s.certificate = pem(service ? "service" : "client");
    s.key = key(service ? "service" : "client");
    s.ca = pem("ca");
    s.peer_name = service ? "" : "kez-service";
    return s;
}

struct ChannelPair {
    TcpPair tcp;
    kez::tls::context cctx, sctx;
    kez::tls::channel client, service;
    bool up = false;
    ChannelPair() {
        auto c =
            kez::tls::context::make(kez::tls::role::client, settings_of(kez::tls::role::client));
        auto s =
            kez::tls::context::make(kez::tls::role::service, settings_of(kez::tls::role::service));
        if (!c || !s) return;
        cctx = std::move(c.value);
        sctx = std::move(s.value);
        auto cc = kez::tls::channel::start(cctx, tcp.client, "client");
        auto sc = kez::tls::channel::start(sctx, tcp.service, "service");
        if (!cc || !sc) return;
        client = std::move(cc.value);
        service = std::move(sc.value);
        up = both_ends([this] { return !client.handshake().error; },
                       [this] { return !service.handshake().error; }) &&
             service.established();
    }
};

void roundtrip_channel(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(0));
    ChannelPair p;
    if (!p.up) return fail(state, "no TLS session");
    std::thread echo([&] {
        for (;;) {
            auto m = p.service.receive_frame(10s);
            if (!m || p.service.send_frame(m->bytes()).error) return;
        }
    });
    const kez::test::Bytes payload(size, 0x5a);
    for (auto _ : state) {
        if (p.client.send_frame(payload).error) {
            fail(state, "send failed");
            break;
        }
        auto back = p.client.receive_frame(10s);
        if (back.error || back->size() != size) {
            fail(state, "no echo");
            break;
        }
    }
    p.client.close();
    ::shutdown(p.tcp.client, SHUT_RDWR);
    echo.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

// ---- kez::connection and kez::server -------------------------------------------

// A round trip of kez::connection to a kez::server echo on its own thread,
// over loopback TCP, inside TLS (both ends kez's) or plain (|tls| 0).
void roundtrip_server(benchmark::State &state) {
    const bool tls = state.range(0) != 0;
    const auto size = static_cast<size_t>(state.range(1));
    kez::server::handlers h;
    h.on_message = [](kez::session &s, std::span<const uint8_t> m) { (void)s.send(m); };
    kez::server server(h);
    if (tls) {
        auto sctx =
            kez::tls::context::make(kez::tls::role::service, settings_of(kez::tls::role::service));
        if (!sctx || server.use_tls(std::move(sctx.value)).error) return fail(state, "no TLS");
    }
    auto port = server.listen_tcp(KEZC_TO_KEZS_SYNC, INADDR_LOOPBACK, 0);
    if (port.error) return fail(state, "no listener");
    std::thread serving([&] { (void)server.run(); });
    (void)kez::use_linux_transport();
    set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP);
    set_kez_ipc_kezc_port(port.value);
    kez::result<kez::connection> c;
    if (tls) {
        auto cctx =
            kez::tls::context::make(kez::tls::role::client, settings_of(kez::tls::role::client));
        if (cctx) c = kez::connection::open(KEZC_TO_KEZS_SYNC, *cctx);
    } else {
        c = kez::connection::open(KEZC_TO_KEZS_SYNC);
    }
    const kez::test::Bytes payload(size, 0x5a);
    if (c.error) {
        fail(state, "no connection: " + c.error.message());
    } else {
        for (auto _ : state) {
            auto back = c->send(payload).error ? kez::result<kez::message>{}
                                               : c->receive(std::chrono::seconds(10));
            if (back.error || back->size() != size) {
                fail(state, "no echo");
                break;
            }
        }
        (void)c->close();
    }
    server.stop();
    serving.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

// ---- OpenSSL used plainly ------------------------------------------------------

SSL_CTX *plain_context(bool service) {
    SSL_CTX *ctx = SSL_CTX_new(service ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate_chain_file(ctx, pem(service ? "service" : "client").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key(service ? "service" : "client").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_file(ctx, pem("ca").c_str());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (service ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
    SSL_CTX_set_num_tickets(ctx, 0);
    return ctx;
}

// A whole handshake between |client| and |service| over |tcp|'s two ends.
bool plain_handshake(SSL *client, SSL *service, const TcpPair &tcp) {
    SSL_set_fd(client, tcp.client);
    SSL_set_fd(service, tcp.service);
    SSL_set1_host(client, "kez-service");
    return both_ends([client] { return SSL_connect(client) == 1; },
                     [service] { return SSL_accept(service) == 1; });
}

struct PlainPair {
    TcpPair tcp;
    SSL_CTX *cctx = plain_context(false), *sctx = plain_context(true);
    SSL *client = SSL_new(cctx), *service = SSL_new(sctx);
    bool up = plain_handshake(client, service, tcp);
    ~PlainPair() {
        SSL_free(client);
        SSL_free(service);
        SSL_CTX_free(cctx);
        SSL_CTX_free(sctx);
    }
};

// The whole-buffer pair of bench_util.h, for a TLS session.
bool write_all(SSL *s, const uint8_t *p, size_t n) {
    while (n > 0) {
        size_t w = 0;
        if (SSL_write_ex(s, p, n, &w) != 1) return false;
        p += w;
        n -= w;
    }
    return true;
}
bool read_all(SSL *s, uint8_t *p, size_t n) {
    while (n > 0) {
        size_t r = 0;
        if (SSL_read_ex(s, p, n, &r) != 1) return false;
        p += r;
        n -= r;
    }
    return true;
}

// A frame of range(0) payload bytes written whole through |client| and read
// back whole from an echo of |service| on a thread of its own, with the
// whole-buffer pair for |End| (a socket or a TLS session); shutting
// |client_fd| down ends the echo.
template <typename End>
void echo_roundtrips(benchmark::State &state, End client, End service, int client_fd) {
    const auto size = static_cast<size_t>(state.range(0));
    const kez::test::Bytes frame = kez::test::frame(kez::test::Bytes(size, 0x5a));
    std::thread echo([&] {
        std::vector<uint8_t> in(frame.size());
        while (read_all(service, in.data(), in.size()) &&
               write_all(service, in.data(), in.size())) {
        }
    });
    std::vector<uint8_t> back(frame.size());
    bool echoed = true;
    for (auto _ : state) {
        if (!write_all(client, frame.data(), frame.size()) ||
            !read_all(client, back.data(), back.size())) {
            echoed = false;
            break;
        }
    }
    ::shutdown(client_fd, SHUT_RDWR);
    echo.join();
    if (!echoed)
        fail(state, "no echo");
    else if (back != frame)
        fail(state, "the echo differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void roundtrip_openssl(benchmark::State &state) {
    PlainPair p;
    if (!p.up) return fail(state, "no TLS session");
    echo_roundtrips(state, p.client, p.service, p.tcp.client);
}

// ---- Plain TCP -----------------------------------------------------------------

void roundtrip_tcp(benchmark::State &state) {
    TcpPair p;
    if (p.client < 0) return fail(state, "no TCP connection");
    echo_roundtrips(state, p.client, p.service, p.client);
}

// ---- Handshakes ----------------------------------------------------------------

void handshake_channel(benchmark::State &state) {
    auto c = kez::tls::context::make(kez::tls::role::client, settings_of(kez::tls::role::client));
    auto s = kez::tls::context::make(kez::tls::role::service, settings_of(kez::tls::role::service));
    if (!c || !s) return fail(state, "no context");
    for (auto _ : state) {
        state.PauseTiming();
        TcpPair tcp;
        state.ResumeTiming();
        auto cc = kez::tls::channel::start(*c, tcp.client, "client");
        auto sc = kez::tls::channel::start(*s, tcp.service, "service");
        if (!both_ends([&] { return !cc->handshake().error; },
                       [&] { return !sc->handshake().error; })) {
            fail(state, "handshake failed");
            break;
        }
    }
}

void handshake_openssl(benchmark::State &state) {
    SSL_CTX *cctx = plain_context(false), *sctx = plain_context(true);
    for (auto _ : state) {
        state.PauseTiming();
        TcpPair tcp;
        state.ResumeTiming();
        SSL *client = SSL_new(cctx), *service = SSL_new(sctx);
        const bool ok = plain_handshake(client, service, tcp);
        SSL_free(client);
        SSL_free(service);
        if (!ok) {
            fail(state, "handshake failed");
            break;
        }
    }
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

// ---- Memory: a TLS service in a process of its own -------------------------------

// `bench_tls --serve tls|tcp CERTS`: an echo kez::server on loopback TCP,
// inside TLS or plain, until its standard input ends; it writes the port it
// listens on to its standard output once it listens.
int serve_child(const std::string &kind, const std::string &dir) {
    certs = dir;
    kez::server::handlers h;
    h.on_message = [](kez::session &s, std::span<const uint8_t> m) { (void)s.send(m); };
    // Peers of many users, none of them root or this service's user, so
    // that the limits of ordinary peers hold them.
    kez::server server(h, kez::server_limits{}, kez::admission::any());
    if (kind == "tls") {
        auto sctx =
            kez::tls::context::make(kez::tls::role::service, settings_of(kez::tls::role::service));
        if (!sctx || server.use_tls(std::move(sctx.value)).error) return 1;
    }
    auto port = server.listen_tcp(KEZC_TO_KEZS_SYNC, INADDR_LOOPBACK, 0);
    if (port.error) return 1;
    const uint16_t p = port.value;
    // Each byte on the standard input asks for the bytes the heap holds in
    // use now (glibc's count), written back as one 64-bit number.
    std::thread watch([&] {
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
            const uint64_t in_use = ::mallinfo2().uordblks;
            (void)!::write(STDOUT_FILENO, &in_use, sizeof in_use);
        }
        server.stop();
    });
    (void)!::write(STDOUT_FILENO, &p, sizeof p);
    (void)server.run();
    watch.join();
    return 0;
}

// The child service: its port, its heap and its resident set.
class ChildService {
public:
    explicit ChildService(const char *kind) : child_({"--serve", kind, certs}) {
        ok_ = child_.started() && child_.read_exactly(&port_, sizeof port_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    // KiB of the child's heap in use (not its free lists).
    long heap_kib() const {
        uint64_t in_use = 0;
        if (::write(child_.input(), "m", 1) != 1 || !child_.read_exactly(&in_use, sizeof in_use))
            return 0;
        return static_cast<long>(in_use / 1024);
    }
    long settled_kib(std::chrono::milliseconds bound) const { return child_.settled_kib(bound); }

private:
    kez::bench::ChildProcess child_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// A connection to |port| on the loopback from a socket that |uid| owns (as
// root: made under that effective user, which the socket table keeps), so
// that the service counts it as that user's and holds it by its limits, as
// it would not root's.
int connect_to(uint16_t port, uid_t uid) {
    const bool as_other = ::geteuid() == 0 && uid != 0;
    if (as_other && ::seteuid(uid) != 0) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (as_other && ::seteuid(0) != 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// A client's first flight, the ClientHello with its key share, as a real
// client of the tests' CA sends it.
kez::test::Bytes client_hello() {
    SSL_CTX *ctx = plain_context(false);
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set1_host(ssl, "kez-service");
    (void)SSL_connect(ssl);
    char *data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    kez::test::Bytes hello(data, data + std::max(n, 0L));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return hello;
}

// Still open from the service's side: no end of input and no reset.
bool still_open(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    uint8_t b[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

enum class Peers : uint8_t { tcp_idle, tls_silent, tls_hello, tls_idle };

// The service's resident set and heap before and after 1,000 peers of one
// kind: plain TCP peers and TLS sessions that each exchanged one 100-byte
// frame and then stay idle, peers that connect and send nothing, and peers
// that send a ClientHello and stop. |held| is how many of them the service
// kept; kib_per_held is the cost of each of those.
void peer_memory(benchmark::State &state, Peers kind) {
    constexpr int kPeers = 1000;
    const bool tls = kind != Peers::tcp_idle;
    ChildService svc(tls ? "tls" : "tcp");
    if (!svc.ok()) return fail(state, "the service did not start");
    auto cctx =
        kez::tls::context::make(kez::tls::role::client, settings_of(kez::tls::role::client));
    if (!cctx) return fail(state, "no client context");
    const kez::test::Bytes hello = client_hello();
    const kez::test::Bytes request = kez::test::frame(kez::test::Bytes(100, 0x5a));
    struct Peer {
        int fd = -1;
        std::unique_ptr<kez::tls::channel> ch;
    };
    // One peer of the kind; false when it could not be made.
    // The peers' sockets belong to 64 users (ids from 70,000 on), none
    // past a per-user limit of the service's for their connections.
    uid_t next_user = 0;
    auto make_peer = [&](Peer &p) {
        p.fd = connect_to(svc.port(), 70000 + next_user++ % 64);
        if (p.fd < 0) return false;
        switch (kind) {
        case Peers::tls_silent: return true;
        case Peers::tls_hello: return write_all(p.fd, hello.data(), hello.size());
        case Peers::tcp_idle: {
            kez::test::Bytes back(request.size());
            return write_all(p.fd, request.data(), request.size()) &&
                   read_all(p.fd, back.data(), back.size());
        }
        case Peers::tls_idle: {
            auto ch = kez::tls::channel::start(*cctx, p.fd, "bench");
            if (!ch || ch->handshake().error) return false;
            p.ch = std::make_unique<kez::tls::channel>(std::move(ch.value));
            const kez::test::Bytes payload(100, 0x5a);
            return !p.ch->send_frame(payload).error && !p.ch->receive_frame(10s).error;
        }
        }
        return false;
    };
    for (auto _ : state) {
        {
            // A first peer warms what the service sets up once.
            Peer warm;
            (void)make_peer(warm);
            if (warm.fd >= 0) ::close(warm.fd);
        }
        const long before = svc.settled_kib(2s), heap_before = svc.heap_kib();
        std::vector<Peer> peers(kPeers);
        int made = 0;
        for (Peer &p : peers) made += make_peer(p) ? 1 : 0;
        const long after = svc.settled_kib(2s), heap_after = svc.heap_kib();
        int held = 0;
        for (Peer &p : peers) held += p.fd >= 0 && still_open(p.fd) ? 1 : 0;
        for (Peer &p : peers)
            if (p.fd >= 0) ::close(p.fd);
        if (kind != Peers::tls_silent && kind != Peers::tls_hello && made != kPeers)
            return fail(state, "a peer failed");
        state.counters["kib_per_peer"] = static_cast<double>(after - before) / kPeers;
        state.counters["kib_per_held"] =
            held > 0 ? static_cast<double>(after - before) / held : 0.0;
        state.counters["heap_kib_per_peer"] =
            static_cast<double>(heap_after - heap_before) / kPeers;
        state.counters["held"] = held;
        state.counters["start_kib"] = static_cast<double>(before);
    }
}

void memory_once(benchmark::internal::Benchmark *b) {
    b->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
void memory_tcp_idle(benchmark::State &s) { peer_memory(s, Peers::tcp_idle); }
void memory_tls_idle(benchmark::State &s) { peer_memory(s, Peers::tls_idle); }
void memory_tls_silent(benchmark::State &s) { peer_memory(s, Peers::tls_silent); }
void memory_tls_hello(benchmark::State &s) { peer_memory(s, Peers::tls_hello); }

void sizes(benchmark::internal::Benchmark *b) {
    b->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

}  // namespace

BENCHMARK(roundtrip_channel)->Apply(sizes);
BENCHMARK(roundtrip_openssl)->Apply(sizes);
BENCHMARK(roundtrip_tcp)->Apply(sizes);
BENCHMARK(roundtrip_server)
    ->Args({1, 64})
    ->Args({1, 1 << 20})
    ->Args({0, 64})
    ->Args({0, 1 << 20})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(handshake_channel)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(handshake_openssl)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(memory_tcp_idle)->Apply(memory_once);
BENCHMARK(memory_tls_idle)->Apply(memory_once);
BENCHMARK(memory_tls_silent)->Apply(memory_once);
BENCHMARK(memory_tls_hello)->Apply(memory_once);

// Room for a thousand peers beside the benchmark's own descriptors.
bool set_up() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return make_certs();
}

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) return serve_child(argv[2], argv[3]);
    kez::bench::Setting setting;
    setting.set_up = set_up;
    setting.tear_down = drop_certs;
    return kez::bench::run_main(argc, argv, setting);
}
