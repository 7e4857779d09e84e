// Status codes: the names come from the same list as the constants.
#include <algorithm>
#include <array>
#include <cstdint>

#include "kez.h"

namespace kez {
namespace {

// Turns status codes into names through a constexpr table expanded from KEZ_STATUS_MAP, which the
// lookup binary-searches by value. Compile-time checks pin the table's size and the order that
// search depends on.
struct StatusName {
    uint32_t code;
    const char *name;
};

constexpr StatusName kStatusNames[] = {
#define KEZ_STATUS_ENTRY_(name, value, cxx) {value, #name},
    KEZ_STATUS_MAP(KEZ_STATUS_ENTRY_)
#undef KEZ_STATUS_ENTRY_
};

// The lookup searches the list by value: each value once, in rising order.
static_assert(std::adjacent_find(std::begin(kStatusNames), std::end(kStatusNames),
                                 [](const StatusName &a, const StatusName &b) {
                                     return a.code >= b.code;
                                 }) == std::end(kStatusNames),
              "KEZ_STATUS_MAP lists each value once, in rising order");

constexpr const char *kUnknownStatus = "ERROR: no string defined for this error";

}  // namespace
}  // namespace kez

extern "C" {

int kez_success(uint32_t code) noexcept { return code <= KEZ_SUCCESS ? 1 : 0; }

const char *kez_status_string(uint32_t code) noexcept {
    using kez::kStatusNames;
    auto it = std::lower_bound(std::begin(kStatusNames), std::end(kStatusNames), code,
                               [](const kez::StatusName &s, uint32_t c) { return s.code < c; });
    // A code in a gap lands on the next larger entry, so equality is tested too. The end test
    // comes first because a code above the last entry leaves nothing to dereference.
    return it != std::end(kStatusNames) && it->code == code ? it->name : kez::kUnknownStatus;
}

}  // extern "C"
