// `kez status`: the value and the name of a status code, either way round.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "kez.h"
#include "options.h"
#include "tool.h"

namespace kez::tool {

// Looks up status codes given as numbers or names and prints hex, decimal and library name for
// each, or prints the whole table. An operand is tried as a number first and then as a name, and
// the result is checked against the library before it is printed. An operand that fails is
// reported on standard error without stopping the rest, but it makes the exit status 1.
const char kStatusUsage[] = R"(usage: kez status CODE... | --list

Prints each status code in hex and decimal with its name, as the
library's kez_status_string gives it. CODE is a number (1538, 0x602)
or a name (KEZ_ERROR_IPC_CLOSED, in any case). A value that is no
status code is named as such, and the exit status is 1.

  --list            every status code
)";

namespace {

// Every status code, from the header's list; the names come from the library.
constexpr uint32_t kCodes[] = {
#define KEZ_TOOL_CODE_(name, value, cxx) value,
    KEZ_STATUS_MAP(KEZ_TOOL_CODE_)
#undef KEZ_TOOL_CODE_
};

bool is_code(uint32_t value) {
    // What the library gives for a value that no code has.
    static const char *const none = kez_status_string(UINT32_MAX);
    // The texts are compared, not the pointers, so this holds even if the library returns another
    // copy of the same text.
    return std::strcmp(kez_status_string(value), none) != 0;
}

std::string line(uint32_t code) {
    char s[128];
    std::snprintf(s, sizeof s, "0x%03X  %4u  %s\n", code, code, kez_status_string(code));
    return s;
}

std::optional<uint32_t> code_named(const std::string &name) {
    for (uint32_t code : kCodes)
        if (same_name(name, kez_status_string(code))) return code;
    return std::nullopt;
}

}  // namespace

int run_status(const std::vector<std::string> &args) {
    std::optional<std::vector<std::string>> codes = operands_or_list(
        "kez status", args, "codes", "give a status code (a number or a name), or --list");
    // No value here means that --list was given.
    if (!codes) {
        for (uint32_t code : kCodes) std::cout << line(code);
        return 0;
    }
    int result = 0;
    for (const std::string &a : *codes) {
        std::optional<uint32_t> value = parse_u32(a);
        if (!value) value = code_named(a);
        if (value && is_code(*value)) {
            std::cout << line(*value);
            continue;
        }
        // Standard output goes first, so that a complaint appears after the lines of the operands
        // before it.
        std::cout.flush();
        result = 1;
        if (!value) {
            std::cerr << "kez status: '" << a
                      << "' is neither a number nor the name of a status code\n";
            continue;
        }
        char s[96];
        std::snprintf(s, sizeof s, "0x%X (%u) is not a status code", *value, *value);
        std::cerr << "kez status: " << s << "\n";
        // "602" where "0x602" was meant.
        std::optional<uint32_t> as_hex = parse_u32("0x" + a);
        // Decimal 602 is 0x25A; when that is no code but 0x602 is one, the hint names the latter.
        // An operand that already starts with 0x gets no hint.
        if (a.rfind("0x", 0) != 0 && as_hex && is_code(*as_hex))
            std::cerr << "kez status: hint: read as hex, 0x" << a << " is "
                      << kez_status_string(*as_hex) << "\n";
    }
    return result;
}

}  // namespace kez::tool
