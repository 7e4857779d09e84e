// Internal hooks of the small helpers. Not exported.
#pragma once

#include <cstdint>

namespace kez::mem {

// Sets the process-wide transaction counter, so that the next
// kez_get_trans_id() returns |value| + 1 (wrapping). For tests.
void set_trans_counter(uint32_t value) noexcept;

}  // namespace kez::mem
