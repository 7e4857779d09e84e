/*
 * A user's program, built against the installed libkez only: it builds a
 * two-element message, sends it as one frame from one end of a socket pair
 * and reads the frame back on the other end, checks every byte, reads the
 * elements back out and releases everything the library handed out.
 *
 * usage: exchange PREFIX   (libkez must be loaded from under PREFIX)
 */
#define _XOPEN_SOURCE 700

#include <kez.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

#define REQUIRE(cond)                                                            \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: required: %s\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                             \
        }                                                                        \
    } while (0)

/* Every mapping of libkez in this process comes from under |prefix|: the
 * program runs against the installed tree, not the build tree. */
static void check_loaded_from(const char *prefix) {
    char root[PATH_MAX];
    REQUIRE(realpath(prefix, root) != NULL);
    size_t root_len = strlen(root);

    FILE *maps = fopen("/proc/self/maps", "r");
    REQUIRE(maps != NULL);
    char line[PATH_MAX + 256];
    int seen = 0, wrong = 0;
    while (fgets(line, sizeof line, maps) != NULL) {
        char *path = strchr(line, '/');
        if (path == NULL || strstr(path, "/libkez.so") == NULL) continue;
        path[strcspn(path, "\n")] = '\0';
        char real[PATH_MAX];
        REQUIRE(realpath(path, real) != NULL);
        if ((strncmp(real, root, root_len) != 0 || real[root_len] != '/') && !wrong) {
            fprintf(stderr, "libkez loaded from %s, not from under %s\n", real, root);
            failures++;
            wrong = 1;
        }
        seen = 1;
    }
    fclose(maps);
    REQUIRE(seen);
}

int main(int argc, char **argv) {
    REQUIRE(argc == 2);
    check_loaded_from(argv[1]);

    int pair[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);

    /* A builder buffer as the caller makes it: a zero-filled block whose
     * first four bytes hold its capacity. 16 bytes take the first element
     * and make the second one grow the buffer. */
    uint8_t *buffer = calloc(1, 16);
    REQUIRE(buffer != NULL);
    uint8_t *cursor = buffer;
    put4bytes(&cursor, 16);
    REQUIRE(put_tlv_uint32(&buffer, &cursor, 0x0101, 0xA1B2C3D4u) == KEZ_SUCCESS);
    REQUIRE(put_tlv_data(&buffer, &cursor, 0x0202, 5, "hello") == KEZ_SUCCESS);
    uint32_t used = (uint32_t)(cursor - buffer);
    CHECK(used == 4 + 12 + 13);

    kez_ipc_ctx ctx = {pair[0], KEZC_TO_KEZS_SYNC, NULL};
    CHECK(kez_linux_ipc_send(&ctx, buffer, used) == KEZ_SUCCESS);

    /* The frame: payload length 25, big-endian; the two elements; the
     * one's complement of the payload's byte sum (0x50D). */
    static const uint8_t expected[] = {
        0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0xA1, 0xB2, 0xC3,
        0xD4, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x05, 'h',  'e',  'l',  'l',  'o',  0xF2,
    };
    int32_t total = 0;
    uint8_t *frame = kez_ipc_read_message(pair[1], &total);
    REQUIRE(frame != NULL);
    REQUIRE(total == (int32_t)sizeof expected);
    CHECK(memcmp(frame, expected, sizeof expected) == 0);
    CHECK(frame[sizeof expected] == 0);

    /* The elements, read back out of the received payload. */
    uint8_t *reader = frame + KEZ_IPC_MSG_LEN_FIELD;
    uint32_t tag = 0, number = 0, length = 0;
    CHECK(get_tlv_uint32(&reader, &tag, &number) == KEZ_SUCCESS);
    CHECK(tag == 0x0101 && number == 0xA1B2C3D4u);
    CHECK(get_tl(&reader, &tag, &length) == KEZ_SUCCESS);
    CHECK(tag == 0x0202 && length == 5);
    uint8_t *copy = NULL;
    uint32_t copy_length = 0;
    CHECK(kez_parse_tlv_data(length, reader, &copy, &copy_length) == KEZ_SUCCESS);
    REQUIRE(copy != NULL && copy_length == 5);
    CHECK(memcmp(copy, "hello", 5) == 0);

    /* Everything the library handed out goes back through zeroizing
     * release, which also clears the caller's pointer and count. */
    CHECK(kez_free_z(&copy, &copy_length) == KEZ_SUCCESS);
    CHECK(copy == NULL && copy_length == 0);
    uint32_t frame_length = (uint32_t)total;
    CHECK(kez_free_z(&frame, &frame_length) == KEZ_SUCCESS);
    CHECK(frame == NULL && frame_length == 0);
    uint32_t buffer_length = used;
    CHECK(kez_free_z(&buffer, &buffer_length) == KEZ_SUCCESS);
    CHECK(buffer == NULL && buffer_length == 0);

    close(pair[0]);
    close(pair[1]);
    if (failures == 0)
        printf("exchanged one %d-byte frame through the installed libkez\n", (int)total);
    return failures == 0 ? 0 : 1;
}
