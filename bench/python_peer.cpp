// The peers that bench/python_bench.py measures the Python package against,
// each echoing every message back as it came, written in C++ so that the
// peer's side costs the same under every Python client:
//   python-peer kez            kez::server where type 1 clients connect
//   python-peer zmq ENDPOINT   a ZeroMQ REP socket bound at ENDPOINT
// Each prints "listening" once it is ready and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <kez.hpp>
#include <kez/server.hpp>
#include <vector>

#if defined(KEZ_BENCH_WITH_ZMQ)
#include <zmq.h>
#endif

namespace {

kez::server *running = nullptr;
extern "C" void on_signal(int) {
    if (running != nullptr) running->stop();
}

int serve_kez() {
    kez::server::handlers h;
    h.on_message = [](kez::session &peer, std::span<const uint8_t> m) { (void)peer.send(m); };
    kez::server s(std::move(h));
    if (auto r = s.listen(KEZC_TO_KEZS_SYNC); !r) {
        std::fprintf(stderr, "python-peer: %s\n", r.error.message().c_str());
        return 1;
    }
    running = &s;
    std::signal(SIGTERM, on_signal);
    std::printf("listening\n");
    std::fflush(stdout);
    return s.run() ? 0 : 1;
}

int serve_zmq(const char *endpoint) {
#if defined(KEZ_BENCH_WITH_ZMQ)
    void *context = zmq_ctx_new();
    void *rep = zmq_socket(context, ZMQ_REP);
    if (zmq_bind(rep, endpoint) != 0) {
        std::fprintf(stderr, "python-peer: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, rep, 0) < 0 || zmq_msg_send(&m, rep, 0) < 0) break;  // SIGTERM ends it
    }
    zmq_close(rep);
    zmq_ctx_term(context);
    return 0;
#else
    (void)endpoint;
    std::fprintf(stderr, "python-peer: built without ZeroMQ\n");
    return 2;
#endif
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "kez") == 0) return serve_kez();
    if (argc == 3 && std::strcmp(argv[1], "zmq") == 0) return serve_zmq(argv[2]);
    std::fprintf(stderr, "usage: python-peer kez | python-peer zmq ENDPOINT\n");
    return 2;
}
