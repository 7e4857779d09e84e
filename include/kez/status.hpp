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
// An enumerator's name is the code's name in KEZ_STATUS_MAP without its
// "KEZ_ERROR_" or "KEZ_" prefix, in lower case, in the map's order; its value
// is the map's at the same place. The compiler checks that both lists hold
// the same codes in the same order, so that a code added to one and not to
// the other does not compile.
// clang-format off
#define KEZ_CXX_STATUS_NAMES_(X) \
    X(success_in_process) \
    X(success) \
    X(no_session) \
    X(no_device) \
    X(invalid_command) \
    X(invalid_parm) \
    X(tlv) \
    X(device_timeout) \
    X(no_resources) \
    X(no_permission) \
    X(unspecified) \
    X(unsupported_command) \
    X(init_required) \
    X(tlv_data) \
    X(srp_not_registered) \
    X(ssl_crypto_failure) \
    X(file_too_small) \
    X(filename_not_created) \
    X(file_open_failure) \
    X(file_write_failure) \
    X(file_read_failure) \
    X(device_not_authenticated) \
    X(device_auth_failure) \
    X(device_already_registered) \
    X(device_not_registered) \
    X(device_fips_mode_failed) \
    X(device_upgrade_too_many_apps) \
    X(app_not_registered) \
    X(app_already_registered) \
    X(app_not_provisioned_for_device) \
    X(session_not_authenticated) \
    X(session_auth_failure) \
    X(session_max) \
    X(session_invalid_key) \
    X(ipc_timeout) \
    X(ipc_bad_msg) \
    X(ipc_closed) \
    X(ipc_not_registered) \
    X(platform_failure) \
    X(device_operation_fail) \
    X(no_object) \
    X(duplicate_object) \
    X(sign_verify_fail) \
    X(so_no_store_memory) \
    X(so_not_owner) \
    X(so_object_size_exceeded) \
    X(so_object_not_created) \
    X(crypto_op_fail) \
    X(unsupported_hash_algo) \
    X(incorrect_key_type) \
    X(no_device_support) \
    X(app_already_bind) \
    X(not_found) \
    X(dup_ctx) \
    X(crypto_integrity_fail) \
    X(unsupported_cert) \
    X(unsupported_cert_chain) \
    X(so_name_too_long) \
    X(so_name_not_allowed) \
    X(velk_exists) \
    X(velk_dne) \
    X(so_sync_size_exceeded) \
    X(so_sync_invalid_export) \
    X(so_sync_import_key) \
    X(max_peer_certs_reached) \
    X(peer_already_registered) \
    X(no_ext_cb_registered) \
    X(ext_device_operation_fail) \
    X(device_busy) \
    X(so_no_ext_store_memory) \
    X(rsa_msg_size_exceeded) \
    X(rsa_crypto_failure) \
    X(ec_crypto_failure) \
    X(sym_crypto_failure) \
    X(incorrect_key_parm) \
    X(invalid_app) \
    X(device_read_failure) \
    X(device_read_checksum_failure) \
    X(device_write_failure) \
    X(device_code_fail) \
    X(device_verify_fail) \
    X(device_parameter_invalid) \
    X(ext_feature_unsupported) \
    X(imgsign_object_empty) \
    X(device_create_failure) \
    X(device_user_add_failure) \
    X(device_user_delete_failure) \
    X(device_gen_pin_failure) \
    X(device_reading_ru_map) \
    X(device_kdf_not_found) \
    X(device_keypair_failure) \
    X(device_sesion_init_failure) \
    X(device_admin_login_failure) \
    X(device_open_failure) \
    X(device_platform_failure) \
    X(device_enable_objectnaming_failure) \
    X(device_user_lookup_failure) \
    X(device_espi_failure) \
    X(device_delete_failure) \
    X(device_fw_upgrade_failure) \
    X(device_so_failure) \
    X(device_uefi_failure) \
    X(device_imgsign_failure) \
    X(device_admin_login_no_selk) \
    X(device_kdf_changed) \
    X(attest_size_exceeded) \
    X(device_tpm2_failure) \
    X(device_pcr_failure) \
    X(device_repeat) \
    X(app_unregistered) \
    X(device_unregistered) \
    X(kezs_set_debug_level) \
    X(kezd_set_debug_level) \
    X(invalid_debug_level) \
    X(device_oid_not_found)
// clang-format on

namespace detail {

struct status_entry {
    const char *name;
    uint32_t value;
};
inline constexpr status_entry kStatusMap[] = {
// NOLINTNEXTLINE(bugprone-macro-parentheses): |name| is stringized.
#define KEZ_CXX_STATUS_ENTRY_(name, value) {#name, value},
    KEZ_STATUS_MAP(KEZ_CXX_STATUS_ENTRY_)
#undef KEZ_CXX_STATUS_ENTRY_
};
// The place of each name in the list, and the list's length.
enum class status_place : size_t {
#define KEZ_CXX_STATUS_PLACE_(name) name,
    KEZ_CXX_STATUS_NAMES_(KEZ_CXX_STATUS_PLACE_)
#undef KEZ_CXX_STATUS_PLACE_
        count
};
inline constexpr const char *kStatusNames[] = {
#define KEZ_CXX_STATUS_NAME_(name) #name,
    KEZ_CXX_STATUS_NAMES_(KEZ_CXX_STATUS_NAME_)
#undef KEZ_CXX_STATUS_NAME_
};
constexpr uint32_t status_at(status_place place) noexcept {
    return kStatusMap[static_cast<size_t>(place)].value;
}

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
consteval bool statuses_match() {
    if (std::size(kStatusMap) != static_cast<size_t>(status_place::count)) return false;
    for (size_t i = 0; i < std::size(kStatusMap); ++i)
        if (!names_status(kStatusMap[i].name, kStatusNames[i])) return false;
    return true;
}
static_assert(statuses_match(),
              "kez::status names every code of KEZ_STATUS_MAP, in the map's order");

}  // namespace detail

// A status code as an enum: `error == kez::status::ipc_timeout` compares an
// error_code with a status. Any other value of the C interface converts too,
// as kez::status{code}.
enum class status : uint32_t {
#define KEZ_CXX_STATUS_(name) name = detail::status_at(detail::status_place::name),
    KEZ_CXX_STATUS_NAMES_(KEZ_CXX_STATUS_)
#undef KEZ_CXX_STATUS_
};
#undef KEZ_CXX_STATUS_NAMES_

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
