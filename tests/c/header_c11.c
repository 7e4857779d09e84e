/* kez.h as a C11 program sees it: constants, records and calls. */
#include <stdio.h>
#include <string.h>

#include "kez.h"

/* Compiles kez.h as C11 and exercises a sample of its interface: record initialisers, status and
   debug strings, debug levels and the four-byte field calls. A failed CHECK prints its place and
   adds to this counter, and the run goes on, so one run reports every failed check; main turns the
   count into the exit code. */
static int failures;
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

int main(void) {
    kez_ipc_ctx ctx = {.fd = -1, .ipc_type = KEZC_TO_KEZS_SYNC, .msg_queue = NULL};
    kez_ipc_msg msg = {.next = NULL, .data = NULL, .size = 0};
    kez_link_list node = {.data = &ctx, .next = NULL};
    kez_mem_ops mem = {.alloc = kez_linux_mem_alloc, .free = kez_linux_mem_free};
    /* Naming each slot makes the compiler compare the library function's signature with the slot's
       type. The records are otherwise unused, hence the void casts. */
    kez_ipc_ops ops = {.init = kez_linux_ipc_init,
                       .cleanup = kez_linux_ipc_cleanup,
                       .open = kez_linux_ipc_open,
                       .close = kez_linux_ipc_close,
                       .send = kez_linux_ipc_send,
                       .receive = kez_linux_ipc_receive};
    (void)msg;
    (void)node;
    (void)mem;
    (void)ops;

    CHECK(kez_success(KEZ_SUCCESS) == 1);
    CHECK(strcmp(kez_status_string(KEZ_ERROR_DEVICE_SESION_INIT_FAILURE),
                 "KEZ_ERROR_DEVICE_SESION_INIT_FAILURE") == 0);
    CHECK(strcmp(kez_debug_level_string(KEZD_DBG_INFO_ALL), "KEZD_DBG_INFO_ALL") == 0);
    CHECK(kez_validate_debug_level(KEZ_DBG_COMP_KEZC, KEZC_DBG_ALL) == KEZ_SUCCESS);
    CHECK(strcmp(kez_ipc_type_string(KEZS_TO_KEZC_ASYNC), "async KEZS to KEZC") == 0);
    /* Nothing has been registered in this program, so the open must report that, and both vectors
       must still be null. */
    CHECK(kez_ipc_open(KEZC_TO_KEZS_SYNC, NULL, NULL) == KEZ_ERROR_IPC_NOT_REGISTERED);
    CHECK(kez_ipc_vec == NULL && kez_mem_vec == NULL);
    /* Stays ahead of the kez_set_debug_level call, so that it sees the flags before this program
       sets a level. */
    CHECK(kez_debug_flags == 0);

    kez_set_debug_level(KEZC_DBG_ERR_ALL);
    CHECK(kez_get_debug_level() == KEZC_DBG_ERR_ALL);
    kez_clear_debug_level(KEZ_DBG_COMP_MASK | KEZ_DBG_LEVEL_MASK);

    uint8_t field[4];
    uint8_t *cursor = field;
    put4bytes(&cursor, 258);
    /* 258 is 0x0102, so big-endian order puts 1 in field[2] and 2 in field[3]. The write also
       moves the cursor past the field, which is why it is reset before reading back. */
    CHECK(cursor == field + 4 && field[2] == 1 && field[3] == 2);
    cursor = field;
    CHECK(get4bytes(&cursor) == 258);

    if (failures == 0) printf("kez.h as C11: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
