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

// The arguments of a format, taken one by one as its conversions ask.
struct printf_args {
    const arg_kind *kinds;
    size_t count;
    size_t next = 0;

    // Takes the next argument for a conversion that wants |want|; false when
    // there is none left or it gives something else.
    constexpr bool take(arg_kind want) {
        if (next == count) return false;
        const arg_kind got = kinds[next++];
        return got == want || (want == arg_kind::pointer && got == arg_kind::text);
    }
};

// Steps over a conversion's flags.
constexpr const char *skip_flags(const char *p) {
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    return p;
}

// Steps over a field width or, after its '.', a precision: digits, or a
// '*' that takes an int argument. Null when that argument is missing.
constexpr const char *skip_number(const char *p, printf_args &args) {
    if (*p == '*') return args.take(arg_kind::int32) ? p + 1 : nullptr;
    while (*p >= '0' && *p <= '9') ++p;
    return p;
}

// Steps over a length modifier; |integer| is the width an integer
// conversion then takes. The width a modifier takes is the host's: long,
// size_t and ptrdiff_t are 4 bytes where pointers are.
constexpr const char *length_modifier(const char *p, arg_kind &integer) {
    integer = arg_kind::int32;
    if (*p == 'h') return p[1] == 'h' ? p + 2 : p + 1;
    if (*p == 'l' && p[1] == 'l') {
        integer = arg_kind::int64;
        return p + 2;
    }
    if (*p == 'l' || *p == 'z' || *p == 't' || *p == 'j') {
        const size_t width = *p == 'l'   ? sizeof(long)
                             : *p == 'z' ? sizeof(size_t)
                             : *p == 't' ? sizeof(ptrdiff_t)
                                         : sizeof(intmax_t);
        integer = width <= 4 ? arg_kind::int32 : arg_kind::int64;
        return p + 1;
    }
    return p;
}

// What the conversion |c| takes, |integer| for the integer ones; none for
// %n, a stray '%' at the end, or a conversion printf lacks.
constexpr arg_kind conversion_kind(char c, arg_kind integer) {
    switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'c': return integer;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': return arg_kind::floating;
    case 's': return arg_kind::text;
    case 'p': return arg_kind::pointer;
    default: return arg_kind::none;
    }
}

// One conversion, from just past its '%': its flags, width, precision and
// length, and the argument it takes. Where it ends, or null when it does not
// fit the arguments.
constexpr const char *check_conversion(const char *p, printf_args &args) {
    p = skip_number(skip_flags(p), args);
    if (p != nullptr && *p == '.') p = skip_number(p + 1, args);
    if (p == nullptr) return nullptr;
    arg_kind integer = arg_kind::int32;
    p = length_modifier(p, integer);
    const arg_kind wants = conversion_kind(*p, integer);
    return wants != arg_kind::none && args.take(wants) ? p : nullptr;
}

// True when |format| has one conversion for each of |kinds|, in order, and
// each takes what its argument gives (signedness aside, as -Wformat has it).
consteval bool printf_matches(const char *format, const arg_kind *kinds, size_t count) {
    printf_args args{kinds, count};
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (*++p == '%') continue;
        p = check_conversion(p, args);
        if (p == nullptr) return false;
    }
    return args.next == count;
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
