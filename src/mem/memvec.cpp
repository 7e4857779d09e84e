// The memory operations vector and zeroizing release.
#include <cstdint>

#include "host/host.h"
#include "host/safe.h"
#include "kez.h"
#include "log/log.h"

extern "C" {

// Routes allocation through a caller-supplied pair of functions held in one process-wide vector,
// and clears buffers on release. Registration has to come first: while the vector is null,
// kez_alloc returns null and kez_free does nothing. The zeroizing release bypasses the vector and
// goes straight to host::release, so its blocks must come from the host heap.
kez_mem_ops *kez_mem_vec = nullptr;

kez_status_t kez_register_mem_cb(kez_mem_alloc_fn alloc, kez_mem_free_fn free) noexcept {
    // The old vector goes before the new one is allocated, so a failed registration leaves none in
    // place, not the previous one.
    kez::host::release(kez_mem_vec);
    kez_mem_vec = static_cast<kez_mem_ops *>(kez::host::zalloc(sizeof(kez_mem_ops)));
    if (kez_mem_vec == nullptr) return KEZ_ERROR_NO_RESOURCES;
    *kez_mem_vec = kez_mem_ops{.alloc = alloc, .free = free};
    return KEZ_SUCCESS;
}

void *kez_alloc(uint64_t size) noexcept {
    const kez_mem_ops *ops = kez_mem_vec;
    if (ops == nullptr || ops->alloc == nullptr) return nullptr;
    void *block = ops->alloc(size);
    if (block == nullptr) {
        kez_platform_debug(kez::log::record_flags(KEZ_DBG_BIT_ERR), "Memory allocation error\n");
        return nullptr;
    }
    // Zeroed whatever the allocator: callers rely on it.
    if (size != 0) kez::host::smemzero_s(block, size, size);
    return block;
}

void kez_free(void *block) noexcept {
    const kez_mem_ops *ops = kez_mem_vec;
    if (ops == nullptr || ops->free == nullptr) return;
    ops->free(block);
}

void *kez_linux_mem_alloc(uint64_t size) noexcept {
    // Where size_t is narrower than 64 bits, the cast below would shrink a large request, so it is
    // refused.
    if (size > SIZE_MAX) return nullptr;
    return kez::host::zalloc(static_cast<size_t>(size));
}

void kez_linux_mem_free(void *block) noexcept { kez::host::release(block); }

kez_status_t kez_zeroize_buffer(void *buffer, uint32_t count) noexcept {
    if (buffer != nullptr && count != 0) kez::host::smemzero_s(buffer, count, count);
    return KEZ_SUCCESS;
}

kez_status_t kez_free_z(uint8_t **buffer, uint32_t *count) noexcept {
    if (buffer != nullptr) {
        // Clearing must precede the release, and it needs a nonzero count to know the length.
        if (count != nullptr && *count != 0) kez_zeroize_buffer(*buffer, *count);
        if (*buffer != nullptr) {
            kez::host::release(*buffer);
            *buffer = nullptr;
        }
    }
    if (count != nullptr) *count = 0;
    return KEZ_SUCCESS;
}

kez_status_t kez_free_z_presl(uint8_t **buffer, uint32_t count) noexcept {
    // kez_free_z writes 0 through its count pointer; the local copy takes that write.
    uint32_t length = count;
    return kez_free_z(buffer, &length);
}

}  // extern "C"
