/* A KEZS service: listens where KEZC clients connect (type 1, or TCP on
 * request), receives each request, prints its elements, replies, and goes
 * back to listening when a client goes away.
 * usage: service [--tcp PORT] [--count N]   (N: stop after N clients) */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <kez.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void on_signal(int sig) {
    (void)sig;
    stop = 1;
}

/* Prints the elements of a received message; returns how many are whole. */
static uint32_t print_elements(uint8_t *p, uint8_t *end) {
    uint32_t count = 0, tag, n;
    for (; end - p >= 8; count++) {
        get_tl(&p, &tag, &n);
        if (n > (uint32_t)(end - p)) break; /* damaged */
        if (n == 1 || n == 2 || n == 4 || n == 8)
            printf("  tag %u: %llu\n", tag, (unsigned long long)get_numeric_bytes(&p, n));
        else {
            printf("  tag %u: %u bytes\n", tag, n);
            p += n;
        }
    }
    return count;
}

/* One client: requests and replies until it goes away, or until a reply
 * cannot be sent (a client that stops reading would otherwise hold the
 * service for a send wait per request it queued). */
static void serve(kez_ipc_ctx *ctx) {
    for (;;) {
        uint8_t *msg = NULL;
        int32_t len = 0;
        kez_status_t st = kez_ipc_receive(ctx, 30000, &msg, &len);
        if (len <= 0) { /* gone, silent or damaged: done */
            printf("client done: %s\n", kez_status_string(st));
            return;
        }
        printf("request of %d bytes:\n", len);
        uint32_t count = print_elements(msg, msg + len);
        uint32_t msg_len = (uint32_t)len;
        kez_free_z(&msg, &msg_len);

        uint8_t *buf = calloc(1, 64), *cur = buf; /* the reply */
        if (!buf) return;
        put4bytes(&cur, 64);
        st = put_tlv_uint32(&buf, &cur, 0x101, KEZ_SUCCESS);
        if (st == KEZ_SUCCESS) st = put_tlv_uint32(&buf, &cur, 0x102, count);
        uint32_t used = (uint32_t)(cur - buf);
        if (st == KEZ_SUCCESS) st = kez_ipc_send(ctx, buf, used);
        kez_free_z(&buf, &used);
        printf("reply: %s\n", kez_status_string(st));
        if (st != KEZ_SUCCESS) { /* it does not take its replies: done */
            printf("client done: %s\n", kez_status_string(st));
            return;
        }
    }
}

int main(int argc, char **argv) {
    int port = 0, count = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--tcp") == 0) port = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--count") == 0) count = atoi(argv[i + 1]);
    }
    kez_set_debug_level(KEZS_DBG_INFO_ALL);
    kez_register_mem_cb(kez_linux_mem_alloc, kez_linux_mem_free);
    kez_register_ipc_cb(kez_linux_ipc_init, kez_linux_ipc_cleanup, kez_linux_ipc_open,
                        kez_linux_ipc_close, kez_linux_ipc_send, kez_linux_ipc_receive);

    /* Listen where a type 1 client connects: the prefix and the suffix. */
    struct sockaddr_un un = {.sun_family = AF_UNIX};
    struct sockaddr_in in = {.sin_family = AF_INET,
                             .sin_port = htons((uint16_t)port),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    snprintf(un.sun_path, sizeof un.sun_path, "/var/run/kezs_client_listener_%s", get_sock_id());
    int lfd = socket(port ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
    int bound = port ? bind(lfd, (struct sockaddr *)&in, sizeof in)
                     : bind(lfd, (struct sockaddr *)&un, sizeof un);
    if (lfd < 0 || bound != 0 || listen(lfd, 8) != 0) {
        perror(port ? "listen on 127.0.0.1" : un.sun_path);
        return 1;
    }
    struct sigaction sa = {.sa_handler = on_signal}; /* no SA_RESTART */
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    printf("listening at %s\n", port ? "127.0.0.1" : un.sun_path);
    fflush(stdout);

    while (!stop && count != 0) {
        int fd = accept(lfd, NULL, NULL);
        if (fd < 0) continue; /* a signal, or a failed accept */
        /* The accepted socket in a context of the caller's: zero-filled from
         * calloc, the socket and the type set; kez_ipc_close frees it. */
        kez_ipc_ctx *ctx = calloc(1, sizeof *ctx);
        if (!ctx) {
            close(fd);
            continue;
        }
        ctx->fd = fd;
        ctx->ipc_type = KEZC_TO_KEZS_SYNC;
        /* A send to a client that stops reading fails after the send wait
         * (10 s) instead of blocking the service for good, as on the sockets
         * open makes. */
        struct timeval wait = {.tv_sec = KEZ_IPC_SEND_WAIT_MS / 1000,
                               .tv_usec = KEZ_IPC_SEND_WAIT_MS % 1000 * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        serve(ctx);
        kez_ipc_close(&ctx); /* closes the socket, frees ctx */
        if (count > 0) count--;
        fflush(stdout);
    }
    close(lfd);
    if (!port) unlink(un.sun_path);
    return 0;
}
