// kez::debug: kez_platform_debug with a format that the compiler checks
// against its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kez.h"
#include "kez/cxx20.hpp"

namespace kez {

namespace detail {

// What a printf conversion takes, and what an argument gives.
enum class arg_kind { none, int32, int64, floating, text, pointer, other };

template <typename T>
consteval arg_kind kind_of() {
    using U = std::remove_cvref_t<std::decay_t<T>>;
    if constexpr (std::is_same_v<U, bool>)
        return arg_kind::int32;
    else if constexpr (std::is_integral_v<U>)
        return sizeof(U) <= 4 ? arg_kind::int32 : arg_kind::int64;
    else if constexpr (std::is_floating_point_v<U>)
        return sizeof(U) <= sizeof(double) ? arg_kind::floating : arg_kind::other;
    else if constexpr (std::is_same_v<U, char *> || std::is_same_v<U, const char *>)
        return arg_kind::text;
    else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>)
        return arg_kind::pointer;
    else
        return arg_kind::other;  // an enum among them: cast it, its width is its own affair
}

// True when |format| has one conversion for each of |kinds|, in order, and
// each takes what its argument gives (signedness aside, as -Wformat has it).
consteval bool printf_matches(const char *format, const arg_kind *kinds, size_t count) {
    size_t next = 0;
    auto take = [&](arg_kind want) {
        if (next == count) return false;
        const arg_kind got = kinds[next++];
        return got == want || (want == arg_kind::pointer && got == arg_kind::text);
    };
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
        if (*p == '*') {
            if (!take(arg_kind::int32)) return false;
            ++p;
        }
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                if (!take(arg_kind::int32)) return false;
                ++p;
            }
            while (*p >= '0' && *p <= '9') ++p;
        }
        // The width a length modifier takes is the host's: long, size_t and
        // ptrdiff_t are 4 bytes where pointers are.
        arg_kind integer = arg_kind::int32;
        if (*p == 'h') {
            ++p;
            if (*p == 'h') ++p;
        } else if (*p == 'l' && p[1] == 'l') {
            p += 2;
            integer = arg_kind::int64;
        } else if (*p == 'l' || *p == 'z' || *p == 't' || *p == 'j') {
            const size_t width = *p == 'l'   ? sizeof(long)
                                 : *p == 'z' ? sizeof(size_t)
                                 : *p == 't' ? sizeof(ptrdiff_t)
                                             : sizeof(intmax_t);
            ++p;
            integer = width <= 4 ? arg_kind::int32 : arg_kind::int64;
        }
        switch (*p) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            if (!take(integer)) return false;
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (!take(arg_kind::floating)) return false;
            break;
        case 's':
            if (!take(arg_kind::text)) return false;
            break;
        case 'p':
            if (!take(arg_kind::pointer)) return false;
            break;
        default: return false;  // %n, a stray '%' at the end, or a conversion printf lacks
        }
    }
    return next == count;
}

// Named in the compiler's message when a log call's format does not fit its
// arguments; never defined, never called at run time.
void log_format_does_not_match_its_arguments();

template <typename... Args>
struct checked_format {
    const char *text;
    template <size_t N>
    consteval checked_format(const char (&format)[N]) : text(format) {
        constexpr arg_kind kinds[sizeof...(Args) + 1] = {kind_of<Args>()..., arg_kind::none};
        if (!printf_matches(format, kinds, sizeof...(Args)))
            log_format_does_not_match_its_arguments();
    }
};

}  // namespace detail

// kez_platform_debug with a format that the compiler checks against the
// arguments: a conversion that does not fit its argument, or a count that
// differs, does not compile. The format is a string literal.
template <typename... Args>
inline int debug(uint32_t flags, std::type_identity_t<detail::checked_format<Args...>> format,
                 Args... args) noexcept {
    // The format is a literal checked above; only its pointer passes here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return kez_platform_debug(flags, format.text, args...);
#pragma GCC diagnostic pop
}

}  // namespace kez
