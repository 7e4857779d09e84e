// The transaction counter: one process-wide sequence of transaction ids.
#include <atomic>
#include <cstdint>

#include "kez.h"
#include "seam.h"

namespace kez::util {
namespace {

// 0 at load, drawn from with one atomic increment so that no two threads get
// the same value.
alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t trans_counter = 0;

}  // namespace
}  // namespace kez::util

namespace kez::seam {

void set_trans_counter(uint32_t value) noexcept {
    std::atomic_ref<uint32_t>(kez::util::trans_counter).store(value, std::memory_order_relaxed);
}

}  // namespace kez::seam

extern "C" uint32_t kez_get_trans_id(void) noexcept {
    // Unsigned: after 0xFFFFFFFF the counter wraps to 0, which is returned.
    return std::atomic_ref<uint32_t>(kez::util::trans_counter)
               .fetch_add(1, std::memory_order_relaxed) +
           1u;
}
