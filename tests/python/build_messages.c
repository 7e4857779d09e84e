/* Builds messages with the library's builder, as a C program does, and
 * prints each one's elements in hex, one message a line.
 *
 * Input, one element a line: "u8 TAG VALUE", "u16 ...", "u32 ...",
 * "u64 ...", or "data TAG HEX" (HEX may be "-" for an empty value); an empty
 * line ends a message. Numbers are decimal; values up to 80,000 bytes. */
#include <kez.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static size_t unhex(const char *hex, uint8_t *out) {
    size_t n = 0;
    for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
        unsigned byte;
        if (sscanf(hex, "%2x", &byte) != 1) break;
        out[n++] = (uint8_t)byte;
    }
    return n;
}

static int append(uint8_t **buf, uint8_t **cur, char *line, uint8_t *scratch) {
    char kind[8], text[2 * 80000 + 1];
    unsigned long tag;
    if (sscanf(line, "%7s %lu %160000s", kind, &tag, text) != 3) return 0;
    unsigned long long v = strtoull(text, NULL, 10);
    uint32_t t = (uint32_t)tag;
    if (strcmp(kind, "u8") == 0) return put_tlv_uint8(buf, cur, t, (uint8_t)v) == KEZ_SUCCESS;
    if (strcmp(kind, "u16") == 0) return put_tlv_uint16(buf, cur, t, (uint16_t)v) == KEZ_SUCCESS;
    if (strcmp(kind, "u32") == 0) return put_tlv_uint32(buf, cur, t, (uint32_t)v) == KEZ_SUCCESS;
    if (strcmp(kind, "u64") == 0) return put_tlv_uint64(buf, cur, t, (uint64_t)v) == KEZ_SUCCESS;
    size_t n = strcmp(text, "-") == 0 ? 0 : unhex(text, scratch);
    return put_tlv_data(buf, cur, t, (uint32_t)n, n ? scratch : NULL) == KEZ_SUCCESS;
}

static void finish(uint8_t **buf, uint8_t **cur) {
    for (uint8_t *p = *buf + 4; p < *cur; p++) printf("%02x", *p);
    printf("\n");
    uint32_t used = (uint32_t)(*cur - *buf);
    kez_free_z(buf, &used);
}

int main(void) {
    static char line[2 * 80000 + 64];
    static uint8_t scratch[80000];
    uint8_t *buf = NULL, *cur = NULL;
    while (fgets(line, sizeof line, stdin)) {
        if (!buf) {
            buf = calloc(1, 4);
            if (!buf) return 1;
            cur = buf;
            put4bytes(&cur, 4);
        }
        if (line[0] == '\n') {
            finish(&buf, &cur);
        } else if (!append(&buf, &cur, line, scratch)) {
            fprintf(stderr, "refused: %s", line);
            return 1;
        }
    }
    if (buf) finish(&buf, &cur);
    return 0;
}
