// The messaging libraries a user would pick instead of kez::server, as the
// benchmark's peers: an echo service and its clients on nng's req/rep and
// on ZeroMQ's REQ/REP and ROUTER. Each is built only where its library was
// found (KEZ_BENCH_NNG, KEZ_BENCH_ZMQ); without it, every call fails and the
// rows are not registered.
#pragma once

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#if KEZ_BENCH_NNG
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#endif
#if KEZ_BENCH_ZMQ
#include <zmq.h>
#endif

namespace kez::bench::peers {

using bytes = std::vector<uint8_t>;

// ---- nng: req/rep -------------------------------------------------------------

#if KEZ_BENCH_NNG
struct NngEcho {
    nng_socket socket{};
    std::thread thread;
};

// A rep socket at |url| answering every request with itself, on a thread of
// its own, one request at a time (as a cooked rep socket serves them).
inline bool nng_echo_start(const char *url, void **out) {
    auto *e = new NngEcho;
    if (nng_rep0_open(&e->socket) != 0) {
        delete e;
        return false;
    }
    nng_socket_set_size(e->socket, NNG_OPT_RECVMAXSZ, 0);
    if (nng_listen(e->socket, url, nullptr, 0) != 0) {
        nng_close(e->socket);
        delete e;
        return false;
    }
    e->thread = std::thread([s = e->socket] {
        for (;;) {
            nng_msg *m = nullptr;
            if (nng_recvmsg(s, &m, 0) != 0) return;
            if (nng_sendmsg(s, m, 0) != 0) nng_msg_free(m);
        }
    });
    *out = e;
    return true;
}
inline void nng_echo_stop(void *p) {
    auto *e = static_cast<NngEcho *>(p);
    if (e == nullptr) return;
    nng_close(e->socket);
    if (e->thread.joinable()) e->thread.join();
    delete e;
}
inline void *nng_client(const char *url) {
    auto *s = new nng_socket;
    if (nng_req0_open(s) != 0) {
        delete s;
        return nullptr;
    }
    nng_socket_set_size(*s, NNG_OPT_RECVMAXSZ, 0);
    if (nng_dial(*s, url, nullptr, 0) != 0) {
        nng_close(*s);
        delete s;
        return nullptr;
    }
    return s;
}
inline void nng_client_close(void *p) {
    auto *s = static_cast<nng_socket *>(p);
    nng_close(*s);
    delete s;
}
inline bool nng_put(void *p, const bytes &request) {
    return nng_send(*static_cast<nng_socket *>(p), const_cast<uint8_t *>(request.data()),
                    request.size(), 0) == 0;
}
inline bool nng_take(void *p, bytes &reply) {
    void *got = nullptr;
    size_t size = 0;
    if (nng_recv(*static_cast<nng_socket *>(p), &got, &size, NNG_FLAG_ALLOC) != 0) return false;
    const bool same = size == reply.size();
    if (same) std::memcpy(reply.data(), got, size);
    nng_free(got, size);
    return same;
}
#else
inline bool nng_echo_start(const char *, void **) { return false; }
inline void nng_echo_stop(void *) {}
inline void *nng_client(const char *) { return nullptr; }
inline void nng_client_close(void *) {}
inline bool nng_put(void *, const bytes &) { return false; }
inline bool nng_take(void *, bytes &) { return false; }
#endif
inline bool nng_exchange(void *c, const bytes &request, bytes &reply) {
    return nng_put(c, request) && nng_take(c, reply) && reply == request;
}

// ---- ZeroMQ: REQ/REP and ROUTER ----------------------------------------------

#if KEZ_BENCH_ZMQ
// One context for the whole process, with room for a thousand clients.
inline void *zmq_context() {
    static void *context = [] {
        void *c = zmq_ctx_new();
        zmq_ctx_set(c, ZMQ_MAX_SOCKETS, 8192);
        return c;
    }();
    return context;
}

struct ZmqEcho {
    void *socket = nullptr;
    void *context = nullptr;
    std::thread thread;
};

// A REP socket at |url| (a ROUTER with |router|, for many clients at once)
// answering every request with itself, on a thread of its own. Stopped by
// terminating its own context.
inline bool zmq_echo_start(const char *url, void **out, bool router = false) {
    auto *e = new ZmqEcho;
    e->context = zmq_ctx_new();
    zmq_ctx_set(e->context, ZMQ_MAX_SOCKETS, 8192);
    e->socket = zmq_socket(e->context, router ? ZMQ_ROUTER : ZMQ_REP);
    int zero = 0;
    zmq_setsockopt(e->socket, ZMQ_LINGER, &zero, sizeof zero);
    if (e->socket == nullptr || zmq_bind(e->socket, url) != 0) {
        if (e->socket != nullptr) zmq_close(e->socket);
        zmq_ctx_term(e->context);
        delete e;
        return false;
    }
    e->thread = std::thread([s = e->socket] {
        for (;;) {
            // Every part of the message back as it came: a ROUTER's
            // identity and delimiter, then the body.
            int more = 0;
            do {
                zmq_msg_t m;
                zmq_msg_init(&m);
                if (zmq_msg_recv(&m, s, 0) < 0) {
                    zmq_msg_close(&m);
                    zmq_close(s);
                    return;
                }
                more = zmq_msg_more(&m);
                if (zmq_msg_send(&m, s, more ? ZMQ_SNDMORE : 0) < 0) zmq_msg_close(&m);
            } while (more);
        }
    });
    *out = e;
    return true;
}
inline void zmq_echo_stop(void *p) {
    auto *e = static_cast<ZmqEcho *>(p);
    if (e == nullptr) return;
    zmq_ctx_shutdown(e->context);
    if (e->thread.joinable()) e->thread.join();
    zmq_ctx_term(e->context);
    delete e;
}
inline void *zmq_client(const char *url) {
    void *s = zmq_socket(zmq_context(), ZMQ_REQ);
    if (s == nullptr) return nullptr;
    int zero = 0;
    zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
    if (zmq_connect(s, url) != 0) {
        zmq_close(s);
        return nullptr;
    }
    return s;
}
inline void zmq_client_close(void *s) { zmq_close(s); }
inline bool zmq_put(void *s, const bytes &request) {
    return zmq_send(s, request.data(), request.size(), 0) == static_cast<int>(request.size());
}
inline bool zmq_take(void *s, bytes &reply) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    const int n = zmq_msg_recv(&m, s, 0);
    const bool same = n >= 0 && static_cast<size_t>(n) == reply.size();
    if (same) std::memcpy(reply.data(), zmq_msg_data(&m), reply.size());
    zmq_msg_close(&m);
    return same;
}
#else
inline bool zmq_echo_start(const char *, void **, bool = false) { return false; }
inline void zmq_echo_stop(void *) {}
inline void *zmq_client(const char *) { return nullptr; }
inline void zmq_client_close(void *) {}
inline bool zmq_put(void *, const bytes &) { return false; }
inline bool zmq_take(void *, bytes &) { return false; }
#endif
inline bool zmq_exchange(void *c, const bytes &request, bytes &reply) {
    return zmq_put(c, request) && zmq_take(c, reply) && reply == request;
}

}  // namespace kez::bench::peers
