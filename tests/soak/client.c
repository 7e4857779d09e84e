/*
 * A soak client (KEZC), on the library's C interface alone: it opens a
 * connection to the service, over a local socket or TCP, makes a few
 * request-reply exchanges on it with data of random sizes up to the frame
 * limit, checks each reply byte for byte against its request, closes, and
 * starts over, until SIGTERM. Every failure it meets is a status, counted by
 * kind on its page; after one it closes the connection and opens anew.
 *
 * usage: soak-client STATE-FILE CLIENT-ID local|tcp PORT SEED
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include "soak.h"

/* Generous beside a reply's time on a loaded machine; a service that was
 * killed is seen at once, as a closed connection. */
#define RECEIVE_TIMEOUT_MS 20000u

static volatile uint64_t *page;
static volatile sig_atomic_t stop;
static uint64_t rng;

static void on_term(int sig) {
    (void)sig;
    stop = 1;
}

static uint64_t next_random(void) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

/* Data sizes: one exchange in eight at the largest that fits, the others
 * spread evenly over the powers of two up to it, so that small, middling
 * and frames of many reads all come often. */
static uint32_t data_size(void) {
    if (next_random() % 8 == 0) return SOAK_MAX_DATA;
    uint32_t bits = (uint32_t)(next_random() % 21);
    uint32_t n = (uint32_t)(next_random() & ((1u << bits) - 1u));
    return n > SOAK_MAX_DATA ? SOAK_MAX_DATA : n;
}

static void phase(uint64_t which) {
    page[SC_PHASE_SINCE] = soak_now_ms();
    page[SC_PHASE] = which;
}

static void failed(unsigned slot, kez_status_t st) {
    page[slot]++;
    page[SC_FAIL_STATUS + soak_status_slot(st)]++;
}

/* True when |msg| is the reply to this request: the service's success, this
 * transaction, this client and exactly the data sent. */
static int is_reply(uint8_t *msg, int32_t len, uint32_t transaction, uint32_t client,
                    const uint8_t *data, uint32_t n) {
    uint8_t *c = msg;
    const uint8_t *end = msg + len;
    uint32_t status = 0, t = 0, who = 0, tag = 0, got = 0;
    return soak_number(&c, end, SOAK_TAG_STATUS, &status) && status == KEZ_SUCCESS &&
           soak_number(&c, end, SOAK_TAG_TRANSACTION, &t) && t == transaction &&
           soak_number(&c, end, SOAK_TAG_CLIENT, &who) && who == client &&
           soak_element(&c, end, &tag, &got) && tag == SOAK_TAG_DATA && got == n && c + n == end &&
           (n == 0 || memcmp(c, data, n) == 0);
}

/* One exchange on |ctx|. Returns 0 when the connection is to be closed. */
static int exchange(kez_ipc_ctx *ctx, uint32_t client, uint8_t *data) {
    uint32_t n = data_size();
    uint32_t transaction = kez_get_trans_id();
    soak_pattern(data, n, client, transaction);

    uint8_t *request = calloc(1, 256);
    if (request == NULL) return 0;
    uint8_t *cursor = request;
    put4bytes(&cursor, 256);
    kez_status_t st = put_tlv_uint32(&request, &cursor, SOAK_TAG_TRANSACTION, transaction);
    if (st == KEZ_SUCCESS) st = put_tlv_uint32(&request, &cursor, SOAK_TAG_CLIENT, client);
    if (st == KEZ_SUCCESS) st = put_tlv_data(&request, &cursor, SOAK_TAG_DATA, n, data);
    uint32_t used = (uint32_t)(cursor - request);
    if (st == KEZ_SUCCESS) {
        phase(SOAK_PHASE_SEND);
        st = kez_ipc_send(ctx, request, used);
        if (st != KEZ_SUCCESS) failed(SC_SEND_FAILS, st);
    }
    kez_free_z(&request, &used);
    if (st != KEZ_SUCCESS) return 0;

    phase(SOAK_PHASE_RECEIVE);
    uint8_t *msg = NULL;
    int32_t len = 0;
    st = kez_ipc_receive(ctx, RECEIVE_TIMEOUT_MS, &msg, &len);
    phase(SOAK_PHASE_IDLE);
    if (len <= 0) {
        if (st == KEZ_SUCCESS)
            page[SC_UNREPORTED]++;
        else
            failed(SC_RECEIVE_FAILS, st);
        return 0;
    }
    int ok = is_reply(msg, len, transaction, client, data, n);
    uint32_t count = (uint32_t)len;
    kez_free_z(&msg, &count);
    char text[160];
    if (!ok) {
        page[SC_MISMATCHES]++;
        snprintf(text, sizeof text, "soak client %u: transaction %u: the reply is not its own",
                 client, transaction);
        soak_log(text);
        return 0;
    }
    page[SC_EXCHANGES]++;
    page[SC_BYTES] += n;
    snprintf(text, sizeof text, "soak client %u: transaction %u, %u bytes", client, transaction, n);
    soak_log(text);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: soak-client STATE-FILE CLIENT-ID local|tcp PORT SEED\n");
        return 2;
    }
    page = soak_map_page(argv[1], SC_SLOTS);
    page[SC_PID] = (uint64_t)getpid();
    page[SC_MAGIC] = SOAK_MAGIC;
    uint32_t client = (uint32_t)strtoul(argv[2], NULL, 0);
    rng = strtoull(argv[5], NULL, 0) | 1u;
    struct sigaction sa = {.sa_handler = on_term, .sa_flags = SA_RESTART};
    sigaction(SIGTERM, &sa, NULL);

    if (!soak_set_up(KEZC_DBG_ALL)) return 2;
    if (strcmp(argv[3], "tcp") == 0) {
        set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP);
        set_kez_ipc_kezc_addr(INADDR_LOOPBACK);
        set_kez_ipc_kezc_port((uint16_t)atoi(argv[4]));
    }
    uint8_t *data = malloc(SOAK_MAX_DATA);
    if (data == NULL) return 2;

    while (!stop) {
        kez_ipc_ctx *ctx = NULL;
        phase(SOAK_PHASE_OPEN);
        kez_status_t st = kez_ipc_open(KEZC_TO_KEZS_SYNC, "soak", &ctx);
        if (st != KEZ_SUCCESS) {
            failed(SC_OPEN_FAILS, st);
            phase(SOAK_PHASE_PAUSE);
            usleep((useconds_t)(50000 + next_random() % 200000));
            continue;
        }
        page[SC_OPENS]++;
        for (unsigned k = 1 + (unsigned)(next_random() % 16); k > 0 && !stop; --k)
            if (!exchange(ctx, client, data)) break;
        kez_ipc_close(&ctx);
        phase(SOAK_PHASE_IDLE);
    }
    free(data);
    page[SC_DONE] = 1;
    return 0;
}
