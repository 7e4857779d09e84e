/*
 * The soak's KEZS service, on the library's C interface alone: it listens on
 * the client pair's local socket and on TCP at once, serves each connection
 * on a thread of its own with kez_linux_ipc_receive and kez_linux_ipc_send,
 * checks every request against its pattern and answers it with the request's
 * transaction id, client id and data.
 *
 * usage: soak-service STATE-FILE PORT
 * SIGTERM stops it: it stops accepting, ends its connections, waits for their
 * threads and writes its descriptors and heap in use to its page.
 */

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "soak.h"

#define MAX_CONNECTIONS 256
/* An idle connection is kept this long; clients exchange far more often. */
#define IDLE_TIMEOUT_MS 60000u

static volatile uint64_t *page;
static int stop_pipe[2];
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static int live_fds[MAX_CONNECTIONS];
static atomic_int live;

static void on_term(int sig) {
    (void)sig;
    ssize_t rc = write(stop_pipe[1], "x", 1);
    (void)rc;
}

static void count(unsigned slot) { __atomic_fetch_add(&page[slot], 1, __ATOMIC_RELAXED); }

static int listen_local(void) {
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    snprintf(addr.sun_path, sizeof addr.sun_path, "/var/run/kezs_client_listener_%s",
             get_sock_id());
    unlink(addr.sun_path); /* left by an incarnation that was killed */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 64) != 0) {
        perror(addr.sun_path);
        exit(2);
    }
    return fd;
}

static int listen_tcp(uint16_t port) {
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 64) != 0) {
        perror("TCP listener");
        exit(2);
    }
    return fd;
}

/* Checks a request and builds its reply into *|reply| (a builder buffer). */
static kez_status_t answer(uint8_t *msg, int32_t len, uint8_t **reply, uint8_t **cursor) {
    uint8_t *c = msg;
    const uint8_t *end = msg + len;
    uint32_t transaction = 0, client = 0, tag = 0, n = 0;
    int whole = soak_number(&c, end, SOAK_TAG_TRANSACTION, &transaction) &&
                soak_number(&c, end, SOAK_TAG_CLIENT, &client) && soak_element(&c, end, &tag, &n) &&
                tag == SOAK_TAG_DATA && c + n == end;
    uint8_t *want = whole && n > 0 ? malloc(n) : NULL;
    if (whole && n > 0 && want == NULL) return KEZ_ERROR_NO_RESOURCES;
    if (want) soak_pattern(want, n, client, transaction);
    int good = whole && (n == 0 || memcmp(want, c, n) == 0);
    free(want);
    count(good ? SS_REQUESTS : SS_BAD_REQUESTS);
    if (!good) {
        char text[160];
        snprintf(text, sizeof text, "soak service: bad request of %d bytes from client %u", len,
                 client);
        soak_log(text);
    }

    kez_status_t st =
        put_tlv_uint32(reply, cursor, SOAK_TAG_STATUS, good ? KEZ_SUCCESS : KEZ_ERROR_IPC_BAD_MSG);
    if (st == KEZ_SUCCESS) st = put_tlv_uint32(reply, cursor, SOAK_TAG_TRANSACTION, transaction);
    if (st == KEZ_SUCCESS) st = put_tlv_uint32(reply, cursor, SOAK_TAG_CLIENT, client);
    if (st == KEZ_SUCCESS) st = put_tlv_data(reply, cursor, SOAK_TAG_DATA, good ? n : 0, c);
    return st;
}

static void forget(int slot) {
    pthread_mutex_lock(&table_lock);
    live_fds[slot] = -1;
    pthread_mutex_unlock(&table_lock);
}

static void *serve(void *arg) {
    int slot = (int)(intptr_t)arg;
    kez_ipc_ctx *ctx = calloc(1, sizeof *ctx);
    pthread_mutex_lock(&table_lock);
    int fd = live_fds[slot];
    pthread_mutex_unlock(&table_lock);
    if (ctx == NULL) {
        forget(slot);
        close(fd);
        atomic_fetch_sub(&live, 1);
        return NULL;
    }
    ctx->fd = fd;
    ctx->ipc_type = KEZC_TO_KEZS_SYNC;
    for (;;) {
        uint8_t *msg = NULL;
        int32_t len = 0;
        kez_status_t st = kez_linux_ipc_receive(ctx, IDLE_TIMEOUT_MS, &msg, &len);
        if (len <= 0) {
            /* A receive without a message ends the connection: the peer
             * closed, was killed mid-frame, sent a bad frame or stayed idle. */
            count(SS_FAIL_STATUS + soak_status_slot(st));
            break;
        }
        uint8_t *reply = calloc(1, 256);
        uint8_t *cursor = reply;
        kez_status_t built = KEZ_ERROR_NO_RESOURCES;
        if (reply != NULL) {
            put4bytes(&cursor, 256);
            built = answer(msg, len, &reply, &cursor);
        }
        uint32_t n = (uint32_t)len;
        kez_free_z(&msg, &n);
        kez_status_t sent = built;
        if (built == KEZ_SUCCESS) sent = kez_linux_ipc_send(ctx, reply, (uint32_t)(cursor - reply));
        if (reply != NULL) {
            uint32_t used = (uint32_t)(cursor - reply);
            kez_free_z(&reply, &used);
        }
        if (sent != KEZ_SUCCESS) {
            count(SS_SEND_FAILS);
            break;
        }
        count(SS_REPLIES);
    }
    forget(slot);
    kez_linux_ipc_close(&ctx);
    atomic_fetch_sub(&live, 1);
    return NULL;
}

static void start_connection(int fd) {
    pthread_mutex_lock(&table_lock);
    int slot = -1;
    for (int i = 0; i < MAX_CONNECTIONS && slot < 0; ++i)
        if (live_fds[i] < 0) slot = i;
    if (slot >= 0) live_fds[slot] = fd;
    pthread_mutex_unlock(&table_lock);
    if (slot < 0) {
        close(fd);
        return;
    }
    count(SS_CONNECTIONS);
    atomic_fetch_add(&live, 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, &attr, serve, (void *)(intptr_t)slot) != 0) {
        forget(slot);
        close(fd);
        atomic_fetch_sub(&live, 1);
    }
    pthread_attr_destroy(&attr);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: soak-service STATE-FILE PORT\n");
        return 2;
    }
    /* One heap arena, so that mallinfo2 counts the blocks of every thread. */
    mallopt(M_ARENA_MAX, 1);
    page = soak_map_page(argv[1], SS_SLOTS);
    page[SS_PID] = (uint64_t)getpid();
    page[SS_MAGIC] = SOAK_MAGIC;
    for (int i = 0; i < MAX_CONNECTIONS; ++i) live_fds[i] = -1;
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) return 2;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {.sa_handler = on_term};
    sigaction(SIGTERM, &sa, NULL);

    if (!soak_set_up(KEZS_DBG_ALL)) return 2;
    int local = listen_local();
    int tcp = listen_tcp((uint16_t)atoi(argv[2]));
    char text[160];
    snprintf(text, sizeof text, "soak service: listening, pid %d", (int)getpid());
    soak_log(text);
    page[SS_FDS_START] = soak_open_fds();
    page[SS_HEAP_START] = mallinfo2().uordblks;
    page[SS_READY] = 1;

    struct pollfd p[3] = {{local, POLLIN, 0}, {tcp, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        if (p[2].revents) break;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            int fd = accept4(p[i].fd, NULL, NULL, SOCK_CLOEXEC);
            if (fd >= 0) start_connection(fd);
        }
    }

    /* Stop: no new connections; the live ones are shut down, which ends
     * their receives, and their threads are awaited. The listeners stay
     * open until the figures are taken, as they were at start. */
    uint64_t deadline = soak_now_ms() + 30000;
    while (atomic_load(&live) > 0 && soak_now_ms() < deadline) {
        pthread_mutex_lock(&table_lock);
        for (int i = 0; i < MAX_CONNECTIONS; ++i)
            if (live_fds[i] >= 0) shutdown(live_fds[i], SHUT_RDWR);
        pthread_mutex_unlock(&table_lock);
        usleep(10000);
    }
    usleep(100000); /* the last threads' own exit, after their count */
    page[SS_LIVE_AT_STOP] = (uint64_t)atomic_load(&live);
    snprintf(text, sizeof text, "soak service: stopping, pid %d", (int)getpid());
    soak_log(text);
    page[SS_FDS_END] = soak_open_fds();
    page[SS_HEAP_END] = mallinfo2().uordblks;
    close(local);
    close(tcp);
    char path[108];
    snprintf(path, sizeof path, "/var/run/kezs_client_listener_%s", get_sock_id());
    unlink(path);
    page[SS_STOPPED] = 1;
    return 0;
}
