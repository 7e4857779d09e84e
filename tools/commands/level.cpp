// `kez level`: what a debug flag word turns on, in the library's own names,
// and the word that a name stands for.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "kez.h"
#include "kez/wire/record.hpp"
#include "options.h"
#include "tool.h"

namespace kez::tool {

const char kLevelUsage[] = R"(usage: kez level WORD... | --list

Prints what a debug flag word turns on: its component, its level and
library bits, its name as the library's kez_debug_level_string gives
it, and whether kez_validate_debug_level accepts it for its component.
WORD is a number (0x1000000F) or names of words joined by '|'
(KEZD_DBG_ALL, KEZD_DBG_INFO_ALL|KEZ_DBG_LIB_ERR), in any case. The exit
status is 0 when kez_validate_debug_level accepts every WORD, and 1 when it
refuses one or a WORD is no word at all.

  --list            every word that has a name
)";

namespace {

// The level bits 0 to 4, each named as the log sink tags its records.
constexpr uint32_t kLevelBitsMask = 0x1Fu;

bool named(uint32_t word) {
    // What the library gives for a word that has no name.
    static const char *const none = kez_debug_level_string(UINT32_MAX);
    return std::strcmp(kez_debug_level_string(word), none) != 0;
}

// Every word the library names, found by asking it: the named words are a
// component field with level bits, or one library bit alone.
std::vector<uint32_t> named_words() {
    std::vector<uint32_t> words;
    for (uint32_t bit = KEZ_DBG_LIB_DFLT; bit & KEZ_DBG_LIB_MASK; bit <<= 1)
        if (named(bit)) words.push_back(bit);
    for (uint32_t component = 0; component < 16; ++component)
        for (uint32_t level = 0; level <= kLevelBitsMask; ++level)
            if (uint32_t w = component << 28 | level; named(w)) words.push_back(w);
    return words;
}

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

// The tag of one component bit, from the library's name of its error level
// ("KEZD_DBG_ERR_ALL" gives "KEZD").
std::string component_tag(uint32_t bit) {
    std::string name = kez_debug_level_string(bit | KEZ_DBG_BIT_ERR);
    size_t end = name.find("_DBG_");
    return named(bit | KEZ_DBG_BIT_ERR) && end != std::string::npos ? name.substr(0, end)
                                                                    : hex(bit);
}

// |word| as named parts joined by " | ": the component with its level bits,
// the library bits, and what is left as a number.
std::string composition(uint32_t word) {
    std::vector<std::string> parts;
    uint32_t base = word & (KEZ_DBG_COMP_MASK | kLevelBitsMask);
    if (base != 0) parts.push_back(named(base) ? kez_debug_level_string(base) : hex(base));
    for (uint32_t bit = KEZ_DBG_LIB_DFLT; bit & KEZ_DBG_LIB_MASK; bit <<= 1)
        if (word & bit) parts.push_back(named(bit) ? kez_debug_level_string(bit) : hex(bit));
    if (uint32_t rest = word & ~(KEZ_DBG_COMP_MASK | kLevelBitsMask | KEZ_DBG_LIB_MASK))
        parts.push_back(hex(rest));
    std::string out;
    for (const std::string &p : parts) out += (out.empty() ? "" : " | ") + p;
    return out;
}

std::string describe(uint32_t word) {
    std::string out = hex(word) + "  ";
    if (named(word))
        out += kez_debug_level_string(word);
    else
        out += "no name of its own" + (word ? "; " + composition(word) : std::string());
    out += "\n";

    const uint32_t component = word & KEZ_DBG_COMP_MASK;
    std::string tags;
    for (uint32_t bit = KEZ_DBG_COMP_KEZD; bit & KEZ_DBG_COMP_MASK; bit <<= 1)
        if (component & bit) {
            if (!tags.empty()) tags += " & ";
            tags += component_tag(bit);
        }
    out += "component   " + hex(component) + "  " +
           (tags.empty() ? "none: a word without a component lets no log record through" : tags) +
           "\n";

    std::string levels;
    for (uint32_t bit = 1; bit & kLevelBitsMask; bit <<= 1)
        if (word & bit) {
            if (!levels.empty()) levels += ' ';
            levels += log::format::level_tag(bit);
        }
    out += "levels      " + hex(word & kLevelBitsMask) + "  " + (levels.empty() ? "none" : levels) +
           "\n";

    if (uint32_t library = word & KEZ_DBG_LIB_MASK) {
        std::string names;
        for (uint32_t bit = KEZ_DBG_LIB_DFLT; bit & KEZ_DBG_LIB_MASK; bit <<= 1)
            if (library & bit) {
                if (!names.empty()) names += ' ';
                names += kez_debug_level_string(bit);
            }
        if (library & ~KEZ_DBG_LEVEL_MASK)
            names += " (" + hex(library & ~KEZ_DBG_LEVEL_MASK) +
                     " lies outside KEZ_DBG_LEVEL_MASK, so no log call meets it)";
        out += "library     " + hex(library) + "  " + names + "\n";
    }
    if (word & KEZ_DBG_CONT)
        out += "partial     " + hex(KEZ_DBG_CONT) +
               "  the partial-line bit, which only a log call's flags carry\n";
    if (uint32_t other =
            word & ~(KEZ_DBG_COMP_MASK | kLevelBitsMask | KEZ_DBG_LIB_MASK | KEZ_DBG_CONT))
        out += "other       " + hex(other) + "  bits of no meaning\n";

    const kez_status_t st = kez_validate_debug_level(component, word);
    out += std::string("valid       ") + (st == KEZ_SUCCESS ? "yes" : "no") +
           (tags.empty() ? ", for no component" : ", for " + tags) + ": kez_validate_debug_level(" +
           hex(component) + ", " + hex(word) + ") gives " + kez_status_string(st) + "\n";
    return out;
}

std::optional<uint32_t> word_named(std::string_view name) {
    for (uint32_t w : named_words())
        if (same_name(name, kez_debug_level_string(w))) return w;
    return std::nullopt;
}

// A number, a name, or numbers and names joined by '|'.
std::optional<uint32_t> parse_word(std::string_view text) {
    if (std::optional<uint32_t> w = word_named(text)) return w;  // "KEZD_DBG_OFF & KEZS_DBG_OFF"
    uint32_t word = 0;
    for (;;) {
        size_t bar = text.find('|');
        std::string_view part = text.substr(0, bar);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        std::optional<uint32_t> v = parse_u32(part);
        if (!v) v = word_named(part);
        if (!v) return std::nullopt;
        word |= *v;
        if (bar == std::string_view::npos) return word;
        text.remove_prefix(bar + 1);
    }
}

}  // namespace

int run_level(const std::vector<std::string> &args) {
    std::optional<std::vector<std::string>> words = operands_or_list(
        "kez level", args, "words", "give a debug flag word (a number or names), or --list");
    if (!words) {
        for (uint32_t w : named_words())
            std::cout << hex(w) << "  " << kez_debug_level_string(w) << "\n";
        return 0;
    }
    int result = 0;
    bool first = true;
    for (const std::string &a : *words) {
        if (std::optional<uint32_t> w = parse_word(a)) {
            std::cout << (first ? "" : "\n") << describe(*w);
            first = false;
            if (kez_validate_debug_level(*w & KEZ_DBG_COMP_MASK, *w) != KEZ_SUCCESS) result = 1;
            continue;
        }
        std::cout.flush();
        std::cerr << "kez level: '" << a << "' is neither a number nor names of debug levels\n";
        result = 1;
    }
    return result;
}

}  // namespace kez::tool
