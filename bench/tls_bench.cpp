// A frame and its echo inside TLS 1.3 on loopback TCP, at 64 B and 1 MiB:
// kez::tls channels on both ends, and kez::connection to a kez::server that
// speaks TLS, beside the same bytes through OpenSSL used plainly (SSL_write
// and SSL_read on blocking sockets, as an s_client and s_server echo would),
// beside plain TCP with blocking writes and reads, and beside
// kez::connection and kez::server over plain TCP.
// And a whole handshake with certificates on both sides, kez::tls against
// OpenSSL used plainly. Both TLS sides use the same certificates (P-256, made
// by tests/tls/make-certs) and the same TLS 1.3 suite as negotiated.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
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

int main(int argc, char **argv) {
    kez::bench::Setting setting;
    setting.set_up = make_certs;
    setting.tear_down = drop_certs;
    return kez::bench::run_main(argc, argv, setting);
}
