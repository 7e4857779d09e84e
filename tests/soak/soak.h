/*
 * What the soak's service and clients share: the element tags of a request
 * and its reply, the payload pattern, the state page each process keeps its
 * counters in (read by the runner, tests/soak/soak.py, also after the process
 * was killed) and small helpers. Every number is an unsigned 64-bit slot of
 * the page, in the order of the enums below; soak.py reads them by index.
 */
#ifndef KEZ_SOAK_H
#define KEZ_SOAK_H

#include <dirent.h>
#include <fcntl.h>
#include <kez.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

/* The elements of a request: its transaction id, the client's id and the
 * data; a reply carries the service's status first, then the same three. */
enum {
    SOAK_TAG_TRANSACTION = 0x5301,
    SOAK_TAG_CLIENT = 0x5302,
    SOAK_TAG_DATA = 0x5303,
    SOAK_TAG_STATUS = 0x5304
};

/* The largest payload the transport carries, and the most data that fits a
 * reply (four elements: three numbers and the data) within it. */
#define SOAK_MAX_PAYLOAD KEZ_IPC_MSG_MAX_PAYLOAD
#define SOAK_MAX_DATA (SOAK_MAX_PAYLOAD - 3u * 12u - 8u)

/* Which statuses a failure came with; the last slot takes any other. */
enum {
    SOAK_ST_INVALID_PARM,
    SOAK_ST_NO_RESOURCES,
    SOAK_ST_IPC_TIMEOUT,
    SOAK_ST_IPC_BAD_MSG,
    SOAK_ST_IPC_CLOSED,
    SOAK_ST_PLATFORM_FAILURE,
    SOAK_ST_OTHER,
    SOAK_ST_COUNT
};

static inline unsigned soak_status_slot(kez_status_t st) {
    switch (st) {
    case KEZ_ERROR_INVALID_PARM: return SOAK_ST_INVALID_PARM;
    case KEZ_ERROR_NO_RESOURCES: return SOAK_ST_NO_RESOURCES;
    case KEZ_ERROR_IPC_TIMEOUT: return SOAK_ST_IPC_TIMEOUT;
    case KEZ_ERROR_IPC_BAD_MSG: return SOAK_ST_IPC_BAD_MSG;
    case KEZ_ERROR_IPC_CLOSED: return SOAK_ST_IPC_CLOSED;
    case KEZ_ERROR_PLATFORM_FAILURE: return SOAK_ST_PLATFORM_FAILURE;
    default: return SOAK_ST_OTHER;
    }
}

/* A client's page. */
enum {
    SC_MAGIC, /* SOAK_MAGIC once the page is set up */
    SC_PID,
    SC_PHASE,       /* one of the SOAK_PHASE_* below */
    SC_PHASE_SINCE, /* CLOCK_MONOTONIC milliseconds when the phase began */
    SC_OPENS,       /* connections opened */
    SC_EXCHANGES,   /* replies accepted, each checked byte for byte */
    SC_BYTES,       /* data bytes of those replies */
    SC_MISMATCHES,  /* replies that came with a success status but were not
                       this request's: corrupted, crossed or cut */
    SC_UNREPORTED,  /* receives that gave KEZ_SUCCESS and no message */
    SC_OPEN_FAILS,
    SC_SEND_FAILS,
    SC_RECEIVE_FAILS,
    SC_DONE,        /* 1 once the client has stopped by itself */
    SC_FAIL_STATUS, /* SOAK_ST_COUNT slots: failures by status */
    SC_SLOTS = SC_FAIL_STATUS + SOAK_ST_COUNT
};

/* A service's page. */
enum {
    SS_MAGIC,
    SS_PID,
    SS_READY,        /* 1 once both listeners are up */
    SS_CONNECTIONS,  /* connections accepted */
    SS_REQUESTS,     /* requests that matched their pattern */
    SS_BAD_REQUESTS, /* requests that did not: corrupted in transit */
    SS_REPLIES,      /* replies sent */
    SS_SEND_FAILS,
    SS_FDS_START,  /* descriptors open once listening (the log queue's not counted) */
    SS_HEAP_START, /* heap bytes in use then (mallinfo2) */
    SS_FDS_END,    /* the same once every connection has ended, at stop */
    SS_HEAP_END,
    SS_STOPPED,      /* 1 once the service has stopped by itself */
    SS_LIVE_AT_STOP, /* connections that had not ended when it stopped */
    SS_FAIL_STATUS,  /* SOAK_ST_COUNT slots: receives that ended a connection */
    SS_SLOTS = SS_FAIL_STATUS + SOAK_ST_COUNT
};

#define SOAK_MAGIC 0x6b657a736f616b31ull /* "kezsoak1" */

/* What a client is doing, for the runner's kills mid-frame and its check
 * that no call outlasts its bound. */
enum { SOAK_PHASE_IDLE, SOAK_PHASE_OPEN, SOAK_PHASE_SEND, SOAK_PHASE_RECEIVE, SOAK_PHASE_PAUSE };

/* Descriptors open in this process, less the log queue's, which the sink
 * opens and closes by its own rules. */
static inline uint64_t soak_open_fds(void) {
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL) return 0;
    uint64_t n = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
        char link[300], target[64];
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len > 0) {
            target[len] = '\0';
            if (strcmp(target, "/kezdbgQ") == 0) continue;
        }
        ++n;
    }
    closedir(d);
    return n;
}

static inline uint64_t soak_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* Maps |slots| counters of the file |path|, made anew and zero-filled; the
 * writes land in the file at once, so they outlive a SIGKILL. */
static inline volatile uint64_t *soak_map_page(const char *path, unsigned slots) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, (off_t)(slots * sizeof(uint64_t))) != 0) {
        perror(path);
        exit(2);
    }
    void *page = mmap(NULL, slots * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (page == MAP_FAILED) {
        perror("mmap");
        exit(2);
    }
    return (volatile uint64_t *)page;
}

/* The data of transaction |transaction| of client |client|: |n| bytes that
 * only that exchange has (a xorshift stream seeded by both). */
static inline void soak_pattern(uint8_t *out, uint32_t n, uint32_t client, uint32_t transaction) {
    uint64_t x = ((uint64_t)client << 32 | transaction) * 0x9E3779B97F4A7C15ull | 1u;
    uint32_t i = 0;
    while (i < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (unsigned k = 0; k < 8 && i < n; ++k, ++i) out[i] = (uint8_t)(x >> (8 * k));
    }
}

/* The check word of a soak record's text: the runner recomputes it from the
 * text before " check ", so a record cut or mixed with another shows. */
static inline uint32_t soak_text_check(const char *text, size_t n) {
    uint32_t h = 2166136261u; /* FNV-1a */
    for (size_t i = 0; i < n; ++i) h = (h ^ (uint8_t)text[i]) * 16777619u;
    return h;
}

/* Logs |text| through the library's sink at info level with its check word. */
static inline void soak_log(const char *text) {
    kez_platform_debug((kez_get_debug_level() & KEZ_DBG_COMP_MASK) | KEZ_DBG_BIT_INFO,
                       "%s check %08x\n", text, soak_text_check(text, strlen(text)));
}

/* A process of the stack's set-up: its debug level, then the library's
 * Linux memory and IPC vectors. */
static inline int soak_set_up(uint32_t level) {
    kez_set_debug_level(level);
    return kez_register_mem_cb(kez_linux_mem_alloc, kez_linux_mem_free) == KEZ_SUCCESS &&
           kez_register_ipc_cb(kez_linux_ipc_init, kez_linux_ipc_cleanup, kez_linux_ipc_open,
                               kez_linux_ipc_close, kez_linux_ipc_send,
                               kez_linux_ipc_receive) == KEZ_SUCCESS;
}

/* Reads one element head from |*cursor| when 8 bytes of head and its value
 * lie before |end|; the cursor then stands at the value. */
static inline int soak_element(uint8_t **cursor, const uint8_t *end, uint32_t *tag,
                               uint32_t *length) {
    if (end - *cursor < 8) return 0;
    if (get_tl(cursor, tag, length) != KEZ_SUCCESS) return 0;
    return (uint64_t)(end - *cursor) >= *length;
}

/* Reads a 4-byte number element of tag |want| from |*cursor|. */
static inline int soak_number(uint8_t **cursor, const uint8_t *end, uint32_t want,
                              uint32_t *value) {
    uint32_t tag = 0, length = 0;
    if (!soak_element(cursor, end, &tag, &length) || tag != want || length != 4) return 0;
    *value = get4bytes(cursor);
    return 1;
}

#endif
