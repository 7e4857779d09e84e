// The debug flag word: names of its telling values, the validity rule, and
// atomic set/clear/get.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "kez.h"

extern "C" {
// Keeps the process's debug flags in one plain word that is set, cleared and read through atomic
// operations, names known flag values, and judges whether a level suits a component. The three
// jobs are separate: setting bits does not run the validity rule, and neither validation nor
// naming looks at the current word. A caller that wants only valid levels in the word therefore
// validates before it sets.
uint32_t kez_debug_flags = 0;
}

namespace kez {
namespace {

struct LevelName {
    uint32_t level;
    const char *name;
};

// Each name is its constant's own spelling; a combined row joins two.
#define KEZ_LEVEL_(c) \
    { c, #c }
#define KEZ_LEVEL_PAIR_(d, s) \
    { (d) | (s), #d " & " #s }
constexpr LevelName kLevelNames[] = {
    KEZ_LEVEL_(KEZ_DBG_LIB_DFLT),
    KEZ_LEVEL_(KEZ_DBG_LIB_ERR),
    KEZ_LEVEL_(KEZ_DBG_LIB_WARN),
    KEZ_LEVEL_(KEZ_DBG_LIB_INFO),
    KEZ_LEVEL_(KEZ_DBG_LIB_VERB),
    KEZ_LEVEL_(KEZD_DBG_OFF),
    KEZ_LEVEL_(KEZD_DBG_ERR_ALL),
    KEZ_LEVEL_(KEZD_DBG_WARN_ALL),
    KEZ_LEVEL_(KEZD_DBG_INFO_ALL),
    KEZ_LEVEL_(KEZD_DBG_ALL),
    KEZ_LEVEL_(KEZD_DBG_HB),
    KEZ_LEVEL_(KEZS_DBG_OFF),
    KEZ_LEVEL_(KEZS_DBG_ERR_ALL),
    KEZ_LEVEL_(KEZS_DBG_WARN_ALL),
    KEZ_LEVEL_(KEZS_DBG_INFO_ALL),
    KEZ_LEVEL_(KEZS_DBG_ALL),
    KEZ_LEVEL_(KEZS_DBG_HB),
    KEZ_LEVEL_PAIR_(KEZD_DBG_OFF, KEZS_DBG_OFF),
    KEZ_LEVEL_PAIR_(KEZD_DBG_ERR_ALL, KEZS_DBG_ERR_ALL),
    KEZ_LEVEL_PAIR_(KEZD_DBG_WARN_ALL, KEZS_DBG_WARN_ALL),
    KEZ_LEVEL_PAIR_(KEZD_DBG_INFO_ALL, KEZS_DBG_INFO_ALL),
    KEZ_LEVEL_PAIR_(KEZD_DBG_ALL, KEZS_DBG_ALL),
    KEZ_LEVEL_PAIR_(KEZD_DBG_HB, KEZS_DBG_HB),
    KEZ_LEVEL_(KEZM_DBG_ERR_ALL),
    KEZ_LEVEL_(KEZM_DBG_WARN_ALL),
    KEZ_LEVEL_(KEZM_DBG_INFO_ALL),
    KEZ_LEVEL_(KEZM_DBG_ALL),
    KEZ_LEVEL_(KEZC_DBG_ERR_ALL),
    KEZ_LEVEL_(KEZC_DBG_WARN_ALL),
    KEZ_LEVEL_(KEZC_DBG_INFO_ALL),
    KEZ_LEVEL_(KEZC_DBG_ALL),
};
#undef KEZ_LEVEL_
#undef KEZ_LEVEL_PAIR_

static_assert(std::size(kLevelNames) == 31);
// The binary search in kez_debug_level_string relies on this order, so a new row must go at its
// numeric place.
static_assert(std::is_sorted(std::begin(kLevelNames), std::end(kLevelNames),
                             [](const LevelName &a, const LevelName &b) {
                                 return a.level < b.level;
                             }));

constexpr const char *kUnknownLevel = "ERROR: no string defined for this debug level";

// The low parts (bits 0-4) a component accepts: OFF, ERR_ALL, INFO_ALL, ALL and
// HB for KEZD and KEZS; ERR_ALL, INFO_ALL and ALL for KEZM and KEZC. WARN_ALL
// is accepted by none.
constexpr bool valid_low_part(uint32_t component, uint32_t low) noexcept {
    switch (component) {
    case KEZ_DBG_COMP_KEZD:
    case KEZ_DBG_COMP_KEZS:
        return low == 0x00 || low == 0x01 || low == 0x07 || low == 0x0F || low == 0x10;
    case KEZ_DBG_COMP_KEZM:
    case KEZ_DBG_COMP_KEZC: return low == 0x01 || low == 0x07 || low == 0x0F;
    default: return false;
    }
}

constexpr uint32_t validate(uint32_t component, uint32_t level) noexcept {
    // A zero argument is reported as a bad parameter, apart from the bad-level error that the
    // later checks give.
    if (component == 0 || level == 0) return KEZ_ERROR_INVALID_PARM;
    if (component == KEZ_DBG_COMP_KEZD) {
        uint32_t lib = level & KEZ_DBG_LIB_MASK;
        if (lib != 0) {
            // At most one library bit may be set: 0x6 & 0x5 leaves 0x4 and is refused, while 0x4 &
            // 0x3 is 0 and passes.
            if ((lib & (lib - 1)) != 0) return KEZ_ERROR_INVALID_DEBUG_LEVEL;
            level &= ~lib;
        }
    }
    // With the library bit stripped, the component must still be there, so a library bit alone is
    // refused.
    if ((level & KEZ_DBG_COMP_MASK) != component) return KEZ_ERROR_INVALID_DEBUG_LEVEL;
    // This keeps every bit outside the component mask, not just bits 0-4, so a stray higher bit
    // matches no accepted value. A low part of 0x07 passes for each of the four components, 0x03
    // for none.
    uint32_t low = level & ~KEZ_DBG_COMP_MASK;
    return valid_low_part(component, low) ? KEZ_SUCCESS : KEZ_ERROR_INVALID_DEBUG_LEVEL;
}

// The word is a plain integer with C linkage, so atomicity comes from this wrapper. Relaxed order
// suffices for the flags themselves but publishes no other data.
std::atomic_ref<uint32_t> flags_word() noexcept {
    return std::atomic_ref<uint32_t>(kez_debug_flags);
}

}  // namespace
}  // namespace kez

extern "C" {

const char *kez_debug_level_string(uint32_t level) noexcept {
    using kez::kLevelNames;
    auto it = std::lower_bound(std::begin(kLevelNames), std::end(kLevelNames), level,
                               [](const kez::LevelName &l, uint32_t v) { return l.level < v; });
    // The search stops at the first row not below the level, which may be a larger neighbour or
    // the end, hence both tests.
    return it != std::end(kLevelNames) && it->level == level ? it->name : kez::kUnknownLevel;
}

kez_status_t kez_validate_debug_level(uint32_t component, uint32_t level) noexcept {
    return kez::validate(component, level);
}

// Bits are added, not replaced: setting 0x01 over 0x07 leaves 0x07, so lowering a level needs a
// clear as well.
void kez_set_debug_level(uint32_t bits) noexcept {
    kez::flags_word().fetch_or(bits, std::memory_order_relaxed);
}

void kez_clear_debug_level(uint32_t bits) noexcept {
    // One atomic step, so bits that another thread sets meanwhile outside the given ones are not
    // lost.
    kez::flags_word().fetch_and(~bits, std::memory_order_relaxed);
}

uint32_t kez_get_debug_level(void) noexcept {
    return kez::flags_word().load(std::memory_order_relaxed);
}

}  // extern "C"
