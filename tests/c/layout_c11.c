/* The records of kez.h laid out as the header states, on every architecture
 * the suite is built for: sizes and offsets by the data model (pointers of 8
 * bytes on x86-64, arm64 and s390x; of 4 on armhf), written out here rather
 * than derived from the header. A build whose layout differs does not
 * compile. */
#include <stddef.h>
#include <stdint.h>

#include "kez.h"

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define P 8 /* bytes in a pointer */
#elif UINTPTR_MAX == 0xFFFFFFFFu
#define P 4
#else
#error "a data model that kez.h does not describe"
#endif

#define LAYOUT(cond) _Static_assert(cond, #cond)

LAYOUT(sizeof(kez_status_t) == 4);

/* kez_ipc_ctx: 16 bytes with 8-byte pointers, 12 with 4-byte ones. */
LAYOUT(offsetof(kez_ipc_ctx, fd) == 0);
LAYOUT(offsetof(kez_ipc_ctx, ipc_type) == 4);
LAYOUT(offsetof(kez_ipc_ctx, msg_queue) == 8);
LAYOUT(sizeof(kez_ipc_ctx) == (P == 8 ? 16 : 12));

/* kez_ipc_msg: 24 bytes with 8-byte pointers (4 of them padding), 12 with
 * 4-byte ones. */
LAYOUT(offsetof(kez_ipc_msg, next) == 0);
LAYOUT(offsetof(kez_ipc_msg, data) == P);
LAYOUT(offsetof(kez_ipc_msg, size) == 2 * P);
LAYOUT(sizeof(kez_ipc_msg) == (P == 8 ? 24 : 12));

/* The vectors: one pointer a slot, in the order of the header. */
LAYOUT(offsetof(kez_ipc_ops, init) == 0);
LAYOUT(offsetof(kez_ipc_ops, cleanup) == P);
LAYOUT(offsetof(kez_ipc_ops, open) == 2 * P);
LAYOUT(offsetof(kez_ipc_ops, close) == 3 * P);
LAYOUT(offsetof(kez_ipc_ops, send) == 4 * P);
LAYOUT(offsetof(kez_ipc_ops, receive) == 5 * P);
LAYOUT(sizeof(kez_ipc_ops) == 6 * P);
LAYOUT(offsetof(kez_mem_ops, alloc) == 0);
LAYOUT(offsetof(kez_mem_ops, free) == P);
LAYOUT(sizeof(kez_mem_ops) == 2 * P);

/* kez_link_list: the caller's pointer, then the next node. */
LAYOUT(offsetof(kez_link_list, data) == 0);
LAYOUT(offsetof(kez_link_list, next) == P);
LAYOUT(sizeof(kez_link_list) == 2 * P);

/* The exported arrays keep their sizes. */
LAYOUT(sizeof last_message == 320);
LAYOUT(sizeof sockid == 20);
