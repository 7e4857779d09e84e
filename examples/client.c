/* A KEZC client: connects to the service, sends a request of two elements
 * and prints the elements of the reply.
 * usage: client [PORT]   (with a PORT: over TCP to 127.0.0.1:PORT) */
#include <kez.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    /* Set-up, once, before any other thread runs. */
    kez_set_debug_level(KEZC_DBG_INFO_ALL);
    kez_register_mem_cb(kez_linux_mem_alloc, kez_linux_mem_free);
    kez_register_ipc_cb(kez_linux_ipc_init, kez_linux_ipc_cleanup, kez_linux_ipc_open,
                        kez_linux_ipc_close, kez_linux_ipc_send, kez_linux_ipc_receive);
    if (argc > 1) { /* TCP instead of the local socket */
        set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP);
        set_kez_ipc_kezc_addr(0x7F000001); /* 127.0.0.1 */
        set_kez_ipc_kezc_port((uint16_t)atoi(argv[1]));
    }

    /* Connect to the service at /var/run/kezs_client_listener_id. */
    kez_ipc_ctx *ctx = NULL;
    kez_status_t st = kez_ipc_open(KEZC_TO_KEZS_SYNC, "example", &ctx);
    if (st != KEZ_SUCCESS) {
        fprintf(stderr, "open: %s\n", kez_status_string(st));
        return 1;
    }

    /* A builder buffer: a heap block whose first 4 bytes hold its size. */
    uint8_t *buf = calloc(1, 64), *cur = buf;
    if (!buf) return 1;
    put4bytes(&cur, 64);
    st = put_tlv_uint32(&buf, &cur, 1, 42);                              /* tag 1: a number */
    if (st == KEZ_SUCCESS) st = put_tlv_data(&buf, &cur, 2, 5, "hello"); /* tag 2: bytes */
    uint32_t used = (uint32_t)(cur - buf);
    if (st == KEZ_SUCCESS) st = kez_ipc_send(ctx, buf, used); /* one frame */
    kez_free_z(&buf, &used);

    /* The reply: wait up to 5 seconds, then walk its elements. */
    uint8_t *msg = NULL;
    int32_t len = 0;
    if (st == KEZ_SUCCESS) st = kez_ipc_receive(ctx, 5000, &msg, &len);
    uint8_t *p = msg, *end = len > 0 ? msg + len : msg;
    while (end - p >= 8) {
        uint32_t tag, n;
        get_tl(&p, &tag, &n);
        if (n > (uint32_t)(end - p)) break; /* damaged */
        if (n == 1 || n == 2 || n == 4 || n == 8)
            printf("tag %u: %llu\n", tag, (unsigned long long)get_numeric_bytes(&p, n));
        else {
            printf("tag %u: %u bytes\n", tag, n);
            p += n;
        }
    }
    uint32_t msg_len = (uint32_t)(len > 0 ? len : 0);
    kez_free_z(&msg, &msg_len);
    kez_ipc_close(&ctx);
    if (st != KEZ_SUCCESS) fprintf(stderr, "exchange: %s\n", kez_status_string(st));
    return st == KEZ_SUCCESS ? 0 : 1;
}
