// Statuses of the C++ layer: the library's status codes as std::error_code
// in the error category "kez", kez::status with a named enumerator for every
// code, and kez::result, a value together with its status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "kez.h"
#include "kez/cxx20.hpp"

#if __cpp_exceptions
#include <stdexcept>
#endif

namespace kez {

// The error category "kez": a code's value is a status code of kez.h, its
// message the status's name. Both success statuses become the value 0, so
// that an error_code is true exactly for a failure.
class status_category final : public std::error_category {
public:
    constexpr status_category() noexcept = default;
    const char *name() const noexcept override { return "kez"; }
    std::string message(int code) const override {
        return kez_status_string(static_cast<uint32_t>(code));
    }
    // The time-out and the closed connection as the portable conditions of
    // the same meaning: `error == std::errc::timed_out` holds for
    // KEZ_ERROR_IPC_TIMEOUT, `error == std::errc::connection_reset` for
    // KEZ_ERROR_IPC_CLOSED. Every other code stands for itself.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
        case KEZ_ERROR_IPC_TIMEOUT: return std::make_error_condition(std::errc::timed_out);
        case KEZ_ERROR_IPC_CLOSED: return std::make_error_condition(std::errc::connection_reset);
        default: return {code, *this};
        }
    }
};

namespace detail {
inline constinit const status_category kCategoryInstance{};
}  // namespace detail

inline const std::error_category &category() noexcept { return detail::kCategoryInstance; }

// Every status by name: kez::status::ipc_timeout is KEZ_ERROR_IPC_TIMEOUT.
// The enumerators are KEZ_STATUS_MAP's rows, each by its C++ name (the
// code's name without its "KEZ_ERROR_" or "KEZ_" prefix, in lower case,
// which the compiler checks against the C name) and with its value.
namespace detail {

// True when |cxx| is the C++ name of the code named |c| in kez.h.
consteval bool names_status(const char *c, const char *cxx) {
    const char *const error = "KEZ_ERROR_";
    size_t skip = 0;
    while (error[skip] != '\0' && c[skip] == error[skip]) ++skip;
    c += error[skip] == '\0' ? skip : 4;
    for (; *c != '\0' && *cxx != '\0'; ++c, ++cxx)
        if ((*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c) != *cxx) return false;
    return *c == *cxx;
}
// NOLINTNEXTLINE(bugprone-macro-parentheses): |name| and |cxx| are stringized.
#define KEZ_CXX_STATUS_NAMED_(name, value, cxx) static_assert(names_status(#name, #cxx), #cxx);
KEZ_STATUS_MAP(KEZ_CXX_STATUS_NAMED_)
#undef KEZ_CXX_STATUS_NAMED_

}  // namespace detail

// A status code as an enum: `error == kez::status::ipc_timeout` compares an
// error_code with a status. Any other value of the C interface converts too,
// as kez::status{code}.
enum class status : uint32_t {
// NOLINTNEXTLINE(bugprone-macro-parentheses): |cxx| is the enumerator itself.
#define KEZ_CXX_STATUS_(name, value, cxx) cxx = value,
    KEZ_STATUS_MAP(KEZ_CXX_STATUS_)
#undef KEZ_CXX_STATUS_
};

inline std::error_code make_error_code(status s) noexcept {
    const auto code = static_cast<uint32_t>(s);
    return {code <= KEZ_SUCCESS ? 0 : static_cast<int>(code), category()};
}
inline std::error_code to_error(kez_status_t code) noexcept {
    return make_error_code(status{code});
}
// Success, in the kez category.
inline std::error_code ok() noexcept { return {0, category()}; }

namespace detail {
[[noreturn]] inline void raise(const std::error_code &error) {
#if __cpp_exceptions
    throw std::system_error(error);
#else
    (void)error;
    std::abort();
#endif
}
// An error of the system, by errno, in the generic category.
inline std::error_code system_error(int err) noexcept { return {err, std::generic_category()}; }
}  // namespace detail

// The value of a fallible operation together with its status: |error| is
// empty on success. `auto [value, error] = op();` takes both apart; get()
// gives the value or throws std::system_error for those who want that.
template <typename T = void>
struct [[nodiscard]] result {
    T value{};
    std::error_code error = ok();

    explicit operator bool() const noexcept { return !error; }
    T &operator*() &noexcept { return value; }
    const T &operator*() const &noexcept { return value; }
    T *operator->() noexcept { return &value; }
    const T *operator->() const noexcept { return &value; }
    T &get() & {
        if (error) detail::raise(error);
        return value;
    }
    T get() && {
        if (error) detail::raise(error);
        return std::move(value);
    }
};

template <>
struct [[nodiscard]] result<void> {
    std::error_code error = ok();

    explicit operator bool() const noexcept { return !error; }
    void get() const {
        if (error) detail::raise(error);
    }
};

namespace detail {
inline result<void> done(kez_status_t code) noexcept { return {to_error(code)}; }
template <typename T>
inline result<T> failed(kez_status_t code) noexcept {
    return {T{}, to_error(code)};
}
}  // namespace detail

}  // namespace kez

template <>
struct std::is_error_code_enum<kez::status> : std::true_type {};
