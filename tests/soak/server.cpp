// The soak's KEZS service on kez::server: one thread serves every client, on
// the client pair's local socket and on TCP at once, checks every request
// against its pattern and answers it as the C service does (soak-service),
// keeping the same page.
//
// usage: soak-server STATE-FILE PORT
// SIGTERM stops it (kez::server::stop from the signal handler, the server
// running on another thread): the server finishes what is in flight and closes its
// connections; the page then gets the descriptors and heap in use, taken
// before the server was made and after it is gone.
#include <malloc.h>

#include <csignal>
#include <kez.hpp>
#include <kez/server.hpp>
#include <memory>
#include <thread>

#include "soak.h"

namespace {

volatile uint64_t *page;
kez::server *running = nullptr;

extern "C" void on_term(int) {
    if (running != nullptr) running->stop();
}

void count(unsigned slot) { __atomic_fetch_add(&page[slot], 1, __ATOMIC_RELAXED); }

// Checks a request and answers it: the status, the transaction, the client
// and the data again (none when the request was damaged).
void answer(kez::session &client, std::span<const uint8_t> request) {
    kez::reader r(request);
    const auto transaction = r.next<uint32_t>();
    const auto id = r.next<uint32_t>();
    const auto data = r.next();
    bool good = transaction && id && data && data.value.tag() == SOAK_TAG_DATA && r.done() &&
                transaction.value.tag == SOAK_TAG_TRANSACTION && id.value.tag == SOAK_TAG_CLIENT;
    if (good && data.value.length() > 0) {
        std::vector<uint8_t> want(data.value.length());
        soak_pattern(want.data(), data.value.length(), id.value.value, transaction.value.value);
        good = std::memcmp(want.data(), data.value.value().data(), want.size()) == 0;
    }
    count(good ? SS_REQUESTS : SS_BAD_REQUESTS);
    if (!good) soak_log("soak server: a bad request");
    kez::builder reply;
    bool built =
        !reply.put(SOAK_TAG_STATUS, uint32_t{good ? KEZ_SUCCESS : KEZ_ERROR_IPC_BAD_MSG}).error &&
        !reply.put(SOAK_TAG_TRANSACTION, transaction.value.value).error &&
        !reply.put(SOAK_TAG_CLIENT, id.value.value).error &&
        !reply.put(SOAK_TAG_DATA, good ? data.value.value() : std::span<const uint8_t>{}).error;
    if (built && !client.send(reply).error) {
        count(SS_REPLIES);
    } else {
        count(SS_SEND_FAILS);
        client.close();
    }
}

// The end of a connection, by the status a C service's receive would give.
void ended(kez::session &, kez::close_reason why) {
    using enum kez::close_reason;
    unsigned slot = SOAK_ST_OTHER;
    if (why == peer_closed || why == cut_frame || why == stopped) slot = SOAK_ST_IPC_CLOSED;
    if (why == idle) slot = SOAK_ST_IPC_TIMEOUT;
    if (why == queue_full || why == send_wait) count(SS_SEND_FAILS);
    count(SS_FAIL_STATUS + slot);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: soak-server STATE-FILE PORT\n");
        return 2;
    }
    mallopt(M_ARENA_MAX, 1);
    page = soak_map_page(argv[1], SS_SLOTS);
    page[SS_PID] = static_cast<uint64_t>(getpid());
    page[SS_MAGIC] = SOAK_MAGIC;
    signal(SIGPIPE, SIG_IGN);
    if (!soak_set_up(KEZS_DBG_ALL)) return 2;
    char text[160];
    snprintf(text, sizeof text, "soak server: starting, pid %d", static_cast<int>(getpid()));
    soak_log(text);
    page[SS_FDS_START] = soak_open_fds();
    page[SS_HEAP_START] = mallinfo2().uordblks;
    {
        kez::server_limits limits;
        limits.idle = std::chrono::seconds(60);  // clients exchange far more often
        kez::server server({.on_message = answer,
                            .on_open = [](kez::session &) { count(SS_CONNECTIONS); },
                            .on_close = ended},
                           limits, kez::admission::any());  // TCP clients too
        char path[108];
        snprintf(path, sizeof path, "/var/run/kezs_client_listener_%s", get_sock_id());
        if (server.listen_at(KEZC_TO_KEZS_SYNC, path).error ||
            server.listen_tcp(KEZC_TO_KEZS_SYNC, 0x7F000001u, static_cast<uint16_t>(atoi(argv[2])))
                .error) {
            perror("soak server: listen");
            return 2;
        }
        running = &server;
        struct sigaction sa {};
        sa.sa_handler = on_term;
        sigaction(SIGTERM, &sa, nullptr);
        page[SS_READY] = 1;
        // Served on a thread of its own, which has ended by the time the
        // heap is measured again: the blocks the C library keeps for a
        // thread go with it, as they do with the C service's threads.
        bool failed = false;
        std::thread([&] { failed = static_cast<bool>(server.run().error); }).join();
        if (failed) return 2;
        page[SS_LIVE_AT_STOP] = server.connections();
        running = nullptr;
    }
    snprintf(text, sizeof text, "soak server: stopping, pid %d", static_cast<int>(getpid()));
    soak_log(text);
    page[SS_FDS_END] = soak_open_fds();
    page[SS_HEAP_END] = mallinfo2().uordblks;
    page[SS_STOPPED] = 1;
    return 0;
}
