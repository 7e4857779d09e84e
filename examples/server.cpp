// A KEZS service in C++ on kez::server: serves every KEZC client at once,
// prints each request's elements with the client's credentials, and replies
// with a status and the number of elements. Started by hand it listens where
// type 1 clients connect (--tcp PORT: on 127.0.0.1 instead); started by its
// socket unit it serves the socket it is handed. Ctrl-C or SIGTERM stops it.
// usage: server [--tcp PORT] [--threads N] [--count N]
//   --threads N: N servers, one a thread, on the same listening socket
//   --count N: stop after N connections have ended (on one thread)
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <kez.hpp>
#include <kez/server.hpp>
#include <memory>
#include <thread>
#include <vector>

static std::vector<std::unique_ptr<kez::server>> servers;
extern "C" void on_signal(int) {
    for (auto &s : servers) s->stop();  // safe in a signal handler
}

static void on_request(kez::session &client, std::span<const uint8_t> request) {
    std::printf("request of %zu bytes from %s:\n", request.size(), client.peer().text().c_str());
    kez::reader r(request);
    uint32_t count = 0;
    for (kez::element e : r) {
        if (auto n = e.as<uint32_t>())
            std::printf("  tag %u: %u\n", e.tag(), n.value);
        else
            std::printf("  tag %u: %u bytes\n", e.tag(), e.length());
        ++count;
    }
    kez::builder reply;
    (void)reply.put(0x101, uint32_t{r.error() ? KEZ_ERROR_TLV : KEZ_SUCCESS});
    (void)reply.put(0x102, count);
    const auto sent = client.send(reply);  // queued; written as the client takes it
    std::printf("reply: %s\n", sent ? "queued" : sent.error.message().c_str());
    std::fflush(stdout);
}

int main(int argc, char **argv) {
    int port = 0, threads = 1;
    long count = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--tcp") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--threads") == 0) threads = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--count") == 0) count = std::atol(argv[i + 1]);
    }
    kez_set_debug_level(KEZS_DBG_INFO_ALL);
    long ended = 0;
    kez::server::handlers h;
    h.on_message = on_request;
    h.on_close = [&](kez::session &, kez::close_reason why) {
        std::printf("client done: %s\n", kez::to_text(why));
        std::fflush(stdout);
        if (count > 0 && ++ended == count) servers[0]->stop();
    };
    // Root and this process's user, the default admission: a local peer by
    // its credentials, a TCP peer on the loopback (--tcp listens on
    // 127.0.0.1 alone) by the user that owns its socket. A peer from beyond
    // the host would need TLS (kez::server::use_tls).
    kez::admission admit;
    for (int t = 0; t < threads; ++t)
        servers.push_back(std::make_unique<kez::server>(h, kez::server_limits{}, admit));
    kez::server &first = *servers[0];
    auto activated = first.listen_activated(KEZC_TO_KEZS_SYNC);
    kez::result<void> listening;
    if (activated.value == 0 && port != 0)
        listening = {first.listen_tcp(KEZC_TO_KEZS_SYNC, 0x7F000001, uint16_t(port)).error};
    else if (activated.value == 0)
        listening = first.listen(KEZC_TO_KEZS_SYNC);  // its socket file 0600
    if (activated.error || !listening) {
        std::fprintf(stderr, "listen: %s\n",
                     (activated.error ? activated.error : listening.error).message().c_str());
        return 1;
    }
    for (int t = 1; t < threads; ++t) (void)servers[t]->share_listeners_of(first);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("listening at %s\n", activated.value ? "the socket handed in"
                                     : port          ? "127.0.0.1"
                                                     : first.paths()[0].c_str());
    std::fflush(stdout);

    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t) others.emplace_back([t] { (void)servers[t]->run(); });
    (void)first.run();  // until a signal, or --count connections
    for (auto &s : servers) s->stop();
    for (std::thread &t : others) t.join();
    return 0;
}
