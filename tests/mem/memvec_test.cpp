// The memory operations vector and zeroizing release.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "kez_test.h"
#include "seam.h"

using kez::test::HeapSeam;
using kez::test::LogCall;
using kez::test::LogTap;

namespace {

using Bytes = std::vector<uint8_t>;

// Blocks the library releases to the heap, each with its first bytes as
// they stood just before the release, for the blocks a test names.
struct Released {
    // Kept for comparing addresses only; by the time a test reads it the block has usually been
    // released.
    const void *block;
    // Empty unless watch() gave a size for the block before it was released.
    Bytes bytes;
};
// Guards release_sizes and released, which the observer and the fixture's helpers both use.
std::mutex release_lock;
// Bytes to copy per block address. The size must not exceed the block's real length, because the
// observer reads that many bytes from it.
std::map<const void *, size_t> release_sizes;
std::vector<Released> released;

// Runs while the block is still readable, so the copy shows what the library left in it. Reading
// the block after the release would be undefined, which is why tests compare these copies.
void observe_release(void *block) {
    std::lock_guard lock(release_lock);
    Released r{block, {}};
    if (auto it = release_sizes.find(block); it != release_sizes.end()) {
        auto *p = static_cast<const uint8_t *>(block);
        r.bytes.assign(p, p + it->second);
    }
    released.push_back(std::move(r));
}

// A test allocator that hands out blocks full of 0xA5 and keeps a log of
// what it was asked.
std::vector<uint64_t> alloc_sizes;
// Addresses in the order they were freed, for comparison only.
std::vector<void *> freed;
bool alloc_fails = false;

// The size is logged before the failure check, so a refused request still shows up in alloc_sizes.
void *dirty_alloc(uint64_t size) {
    alloc_sizes.push_back(size);
    if (alloc_fails) return nullptr;
    // A request for 0 still gets 8 real bytes, so a test can read the fill pattern back and see
    // that nothing was zeroed.
    size_t n = size == 0 ? 8 : static_cast<size_t>(size);
    void *p = std::malloc(n);
    std::memset(p, 0xA5, n);
    return p;
}

void tracking_free(void *block) {
    freed.push_back(block);
    std::free(block);
}

// Leaves alloc_sizes alone, which tells its calls apart from those of dirty_alloc. The block is
// static and 4 bytes long: it must not be freed, and a request for more would let the zeroing run
// past its end.
void *other_alloc(uint64_t) {
    static uint8_t marker[4];
    return marker;
}

// Starts each test with empty logs and a release observer, and ends it with no memory operations
// registered, since kez_mem_vec is global and would otherwise carry over to the next test.
class MemVec : public ::testing::Test {
protected:
    void SetUp() override {
        alloc_sizes.clear();
        freed.clear();
        alloc_fails = false;
        std::lock_guard lock(release_lock);
        release_sizes.clear();
        released.clear();
        kez::seam::on_release(&observe_release);
    }
    // The observer goes first so that releasing the record is not logged. The record is a process
    // heap block, so it goes back there directly and not through the registered free slot.
    void TearDown() override {
        kez::seam::on_release(nullptr);
        kez::host::release(kez_mem_vec);
        kez_mem_vec = nullptr;
    }
    // Call this before the release under test: the observer looks the size up at that moment.
    static void watch(const void *block, size_t size) {
        std::lock_guard lock(release_lock);
        release_sizes[block] = size;
    }
    // Returns a copy taken under the lock. It does not follow later releases, so call again after
    // each step.
    static std::vector<Released> releases() {
        std::lock_guard lock(release_lock);
        return released;
    }
    HeapSeam seam;
};

TEST_F(MemVec, UnregisteredAllocatesNothingAndLogsNothing) {
    // Every level is switched on so that an empty log means nothing was logged, not that it was
    // filtered out.
    kez_set_debug_level(KEZC_DBG_ALL);
    LogTap tap;
    ASSERT_EQ(kez_mem_vec, nullptr);
    EXPECT_EQ(kez_alloc(16), nullptr);
    uint8_t block[4] = {1, 2, 3, 4};
    kez_free(block);  // nothing to release it through
    EXPECT_EQ(Bytes(block, block + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(releases().empty());
    EXPECT_TRUE(tap.calls().empty());
    kez_clear_debug_level(KEZC_DBG_ALL);
}

// Sizes and addresses pass through unchanged; blocks come back zeroed over
// their size however dirty the allocator hands them out.
TEST_F(MemVec, RegisteredPassesThroughAndZeroes) {
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(&dirty_alloc, &tracking_free));
    ASSERT_NE(kez_mem_vec, nullptr);
    EXPECT_EQ(kez_mem_vec->alloc, &dirty_alloc);
    EXPECT_EQ(kez_mem_vec->free, &tracking_free);

    for (uint64_t size : {1u, 24u, 4096u}) {
        auto *block = static_cast<uint8_t *>(kez_alloc(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(Bytes(block, block + size), Bytes(size, 0)) << size;
        kez_free(block);
        EXPECT_EQ(freed.back(), block);
    }
    EXPECT_EQ(alloc_sizes, (std::vector<uint64_t>{1, 24, 4096}));
}

TEST_F(MemVec, ZeroSizeReachesTheAllocatorAndWipesNothing) {
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(&dirty_alloc, &tracking_free));
    auto *block = static_cast<uint8_t *>(kez_alloc(0));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(alloc_sizes, (std::vector<uint64_t>{0}));
    // The whole 8-byte block keeps its fill, so the zeroing went by the requested size of 0.
    EXPECT_EQ(Bytes(block, block + 8), Bytes(8, 0xA5));
    kez_free(block);
}

TEST_F(MemVec, FailedAllocationLogsOnce) {
    kez_set_debug_level(KEZM_DBG_ERR_ALL);
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(&dirty_alloc, &tracking_free));
    alloc_fails = true;
    // Tapped after the registration, so only the failed allocation can add a log entry.
    LogTap tap;
    EXPECT_EQ(kez_alloc(32), nullptr);
    EXPECT_EQ(
        tap.calls(),
        (std::vector<LogCall>{{KEZ_DBG_COMP_KEZM | KEZ_DBG_BIT_ERR, "Memory allocation error\n"}}));
    kez_clear_debug_level(KEZM_DBG_ERR_ALL);
}

// Empty slots behave as unregistered for their operation.
TEST_F(MemVec, EmptySlots) {
    LogTap tap;
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(nullptr, nullptr));
    ASSERT_NE(kez_mem_vec, nullptr);
    EXPECT_EQ(kez_alloc(8), nullptr);
    uint8_t block[1];
    kez_free(block);
    EXPECT_TRUE(tap.calls().empty());

    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(&dirty_alloc, nullptr));
    void *p = kez_alloc(8);
    ASSERT_NE(p, nullptr);
    kez_free(p);
    EXPECT_TRUE(freed.empty()) << "no free slot: not released";
    // kez_free left the block alive, so the test frees it itself, with the match for the malloc in
    // dirty_alloc.
    std::free(p);

    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(nullptr, &tracking_free));
    EXPECT_EQ(kez_alloc(8), nullptr);
    // The single entry is the kez_alloc(8) made under the previous registration.
    EXPECT_EQ(alloc_sizes.size(), 1u) << "no alloc slot: allocator not called";
    EXPECT_TRUE(tap.calls().empty());
}

// A registration replaces the whole record and releases the old one.
TEST_F(MemVec, RegistrationReplacesTheRecord) {
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(&dirty_alloc, &tracking_free));
    // Saved for its address only; the next registration releases this record.
    kez_mem_ops *const first = kez_mem_vec;
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(&other_alloc, nullptr));
    // Not compared with first, because the heap may hand out the same address again. The slots
    // below show that the record is new.
    EXPECT_NE(kez_mem_vec, nullptr);
    EXPECT_EQ(kez_mem_vec->alloc, &other_alloc);
    EXPECT_EQ(kez_mem_vec->free, nullptr);
    auto r = releases();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].block, first);
    // Exactly the 4 bytes other_alloc has to give.
    EXPECT_NE(kez_alloc(4), nullptr);
    // Also shows that neither record was taken from the registered allocator.
    EXPECT_TRUE(alloc_sizes.empty());
}

// Without memory for the new record the process is left unregistered,
// whatever was registered before.
TEST_F(MemVec, FailedRegistrationLeavesUnregistered) {
    kez_set_debug_level(KEZS_DBG_ALL);
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(&dirty_alloc, &tracking_free));
    kez_mem_ops *const first = kez_mem_vec;
    LogTap tap;
    // The next heap allocation, the one for the new record, fails.
    seam.fail(1);
    EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, kez_register_mem_cb(&dirty_alloc, &tracking_free));
    EXPECT_EQ(kez_mem_vec, nullptr);
    auto r = releases();
    // The old record is released even though no new one could be made.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].block, first);
    EXPECT_EQ(kez_alloc(8), nullptr);
    EXPECT_TRUE(alloc_sizes.empty());
    EXPECT_TRUE(tap.calls().empty());

    // A later registration, with memory, works again.
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(&dirty_alloc, &tracking_free));
    void *p = kez_alloc(8);
    EXPECT_NE(p, nullptr);
    kez_free(p);
    kez_clear_debug_level(KEZS_DBG_ALL);
}

// The Linux pair hands out zero-filled blocks of the process heap, so
// zeroizing release may take them.
TEST_F(MemVec, LinuxPair) {
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_mem_cb(&kez_linux_mem_alloc, &kez_linux_mem_free));
    // Read after the registration, so the record's own allocation is not part of the difference.
    const long before = kez::seam::alloc_calls();
    auto *block = static_cast<uint8_t *>(kez_alloc(32));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kez::seam::alloc_calls(), before + 1);
    EXPECT_EQ(Bytes(block, block + 32), Bytes(32, 0));
    kez_free(block);
    auto r = releases();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].block, block);
    kez_linux_mem_free(nullptr);
    // Still the one release from above: freeing null reaches no heap release.
    EXPECT_EQ(releases().size(), 1u);

    seam.fail(1);
    EXPECT_EQ(kez_linux_mem_alloc(16), nullptr);
}

TEST(ZeroizeBuffer, WipesExactlyTheCount) {
    uint8_t block[8];
    std::memset(block, 0x77, sizeof block);
    EXPECT_STATUS(KEZ_SUCCESS, kez_zeroize_buffer(block, 5));
    EXPECT_EQ(Bytes(block, block + 8), (Bytes{0, 0, 0, 0, 0, 0x77, 0x77, 0x77}));
    // A count of 0 leaves even the byte at the given address, block[5], as it was.
    EXPECT_STATUS(KEZ_SUCCESS, kez_zeroize_buffer(block + 5, 0));
    EXPECT_EQ(block[5], 0x77);
    EXPECT_STATUS(KEZ_SUCCESS, kez_zeroize_buffer(nullptr, 8));
}

// kez_free_z over every combination of null buffer-pointer address, null
// buffer pointer, null count address and count.
TEST_F(MemVec, FreeZCombinations) {
    // What the first argument becomes: null, the address of a null pointer, or the address of a
    // pointer to a real block.
    enum Ptr { kNoAddress, kNullPointer, kBlock };
    const struct {
        const char *name;
        Ptr ptr;
        // When false, null is passed for the count and the count column is not used.
        bool count_address;
        uint32_t count;
        size_t wiped;  // leading bytes zero at release; the rest keep 0x5C
    } cases[] = {
        {"block, count 16", kBlock, true, 16, 16},
        {"block, count 5", kBlock, true, 5, 5},
        {"block, count 0", kBlock, true, 0, 0},
        {"block, no count address", kBlock, false, 0, 0},
        {"null pointer, count 5", kNullPointer, true, 5, 0},
        {"null pointer, count 0", kNullPointer, true, 0, 0},
        {"null pointer, no count address", kNullPointer, false, 0, 0},
        {"no pointer address, count 5", kNoAddress, true, 5, 0},
        {"no pointer address, count 0", kNoAddress, true, 0, 0},
        {"no pointer address, no count address", kNoAddress, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Made in every case, even where it is not passed in, so that the last branch can show it
        // was left alone. It comes from the process heap because kez_free_z releases it there with
        // nothing registered.
        auto *block = static_cast<uint8_t *>(kez::host::zalloc(16));
        std::memset(block, 0x5C, 16);
        watch(block, 16);
        // The log grows over the cases, so each one is measured against its own starting count.
        const size_t releases_before = releases().size();

        uint8_t *pointer = c.ptr == kBlock ? block : nullptr;
        uint32_t count = c.count;
        EXPECT_STATUS(KEZ_SUCCESS, kez_free_z(c.ptr == kNoAddress ? nullptr : &pointer,
                                              c.count_address ? &count : nullptr));
        auto r = releases();
        // The count is reset to 0 whenever its address is given, even if there was no block to
        // wipe.
        if (c.count_address) {
            EXPECT_EQ(count, 0u);
        }
        if (c.ptr == kBlock) {
            EXPECT_EQ(pointer, nullptr);
            ASSERT_EQ(r.size(), releases_before + 1);
            EXPECT_EQ(r.back().block, block);
            // For count 5 this is five zero bytes followed by eleven of 0x5C, so a wipe that is
            // too short or too long fails.
            Bytes expect(16, 0x5C);
            std::fill_n(expect.begin(), c.wiped, 0);
            EXPECT_EQ(r.back().bytes, expect);
        } else {
            EXPECT_EQ(r.size(), releases_before) << "nothing released";
            EXPECT_EQ(Bytes(block, block + 16), Bytes(16, 0x5C)) << "nothing wiped";
            // The call did not take the block, so the test still owns it.
            kez::host::release(block);
        }
    }
}

// kez_free_z_presl takes the count by value: the block is wiped over it (not
// at all for 0) and released.
TEST_F(MemVec, FreeZPreslTakesTheCountByValue) {
    for (uint32_t count : {0u, 3u, 16u}) {
        SCOPED_TRACE(count);
        auto *block = static_cast<uint8_t *>(kez::host::zalloc(16));
        std::memset(block, 0x5C, 16);
        watch(block, 16);
        uint8_t *pointer = block;
        EXPECT_STATUS(KEZ_SUCCESS, kez_free_z_presl(&pointer, count));
        EXPECT_EQ(pointer, nullptr);
        auto r = releases();
        // Guards the r.back() calls below, which need at least one entry.
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().block, block);
        Bytes expect(16, 0x5C);
        // For count 3, bytes 0 to 2 are zero and the other 13 keep 0x5C; for 16 nothing of the
        // fill is left.
        std::fill_n(expect.begin(), count, 0);
        EXPECT_EQ(r.back().bytes, expect);
    }
    // With no pointer address, or a null pointer behind it, a count of 5 is accepted and there is
    // nothing to wipe.
    EXPECT_STATUS(KEZ_SUCCESS, kez_free_z_presl(nullptr, 5));
    uint8_t *none = nullptr;
    EXPECT_STATUS(KEZ_SUCCESS, kez_free_z_presl(&none, 5));
}

}  // namespace
