/* Preloaded into a Python process: watches the blocks it is told of and
 * records, when each is freed, whether its bytes were all zero by then.
 *
 *   free_watch_add(block, size)  watch |block| of |size| bytes
 *   free_watch_state(block)      -1 not freed yet, 0 freed unwiped,
 *                                1 freed wiped, -2 not watched */
#include <stddef.h>
#include <stdint.h>

/* glibc's own free, under the name it exports for interposers. */
extern void __libc_free(void *block); /* NOLINT(bugprone-reserved-identifier) */

enum { kSlots = 256 };
static struct {
    const void *block;
    size_t size;
    int state;
} slots[kSlots];

void free_watch_add(const void *block, size_t size) {
    for (int i = 0; i < kSlots; i++) {
        if (slots[i].block == NULL || slots[i].block == block) {
            slots[i].block = block;
            slots[i].size = size;
            slots[i].state = -1;
            return;
        }
    }
}

int free_watch_state(const void *block) {
    for (int i = 0; i < kSlots; i++)
        if (slots[i].block == block) return slots[i].state;
    return -2;
}

void free(void *block) {
    for (int i = 0; block != NULL && i < kSlots; i++) {
        if (slots[i].block == block && slots[i].state == -1) {
            const uint8_t *bytes = block;
            int wiped = 1;
            for (size_t j = 0; j < slots[i].size; j++) wiped &= bytes[j] == 0;
            slots[i].state = wiped;
        }
    }
    __libc_free(block); /* NOLINT(bugprone-reserved-identifier) */
}
