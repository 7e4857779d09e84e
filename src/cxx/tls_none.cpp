// kez::tls in a build without OpenSSL (a cross build whose target has none):
// the interface is the same, and every context refuses to be made, with a
// record that says why, so that no program takes a plain connection for a
// protected one.
#include "kez/tls.hpp"

namespace kez::tls {

// Every answer here is fixed: make returns an empty context beside an error, start returns an
// error in place of a channel, and the remaining channel methods describe a connection that never
// came up. No call touches a descriptor or depends on an earlier call, and the state types hold
// nothing.
struct context::state {};
struct channel::state {};

role context::which() const noexcept { return role::client; }
std::chrono::milliseconds context::handshake_time() const noexcept { return kHandshakeTime; }

// The role and settings are ignored, so no choice of them can succeed. The reason goes to the
// debug log and, when why is not null, into the caller's string as well.
result<context> context::make(role, const settings &, std::string *why) noexcept {
    static const char text[] = "this build of the library has no TLS (built without OpenSSL)";
    kez_platform_debug((kez_get_debug_level() & KEZ_DBG_COMP_MASK) | KEZ_DBG_BIT_ERR,
                       "kez tls: %s\n", text);
    if (why != nullptr) *why = text;
    // A context object exists even on failure, so the error must be checked before the context is
    // used.
    return {context{}, to_error(KEZ_ERROR_UNSUPPORTED_COMMAND)};
}

channel::channel() noexcept = default;
channel::~channel() = default;
channel::channel(channel &&) noexcept = default;
channel &channel::operator=(channel &&) noexcept = default;

result<channel> channel::start(const context &, int, std::string) noexcept {
    return detail::failed<channel>(KEZ_ERROR_UNSUPPORTED_COMMAND);
}
// Reports failure at once, so a caller that steps until the handshake ends does not loop.
channel::progress channel::handshake_step() noexcept { return progress::failed; }
result<void> channel::handshake() noexcept { return detail::done(KEZ_ERROR_UNSUPPORTED_COMMAND); }
std::chrono::steady_clock::time_point channel::handshake_deadline() const noexcept { return {}; }
bool channel::established() const noexcept { return false; }
channel::progress channel::read(uint8_t *, size_t, size_t &got) noexcept {
    // The count is cleared so that a caller who looks at it before the result sees no stale bytes.
    got = 0;
    return progress::failed;
}
channel::progress channel::write(const uint8_t *, size_t, size_t &put) noexcept {
    put = 0;
    return progress::failed;
}
bool channel::pending() const noexcept { return false; }
bool channel::starved() const noexcept { return true; }
bool channel::inside_record() const noexcept { return false; }
result<void> channel::send_frame(std::span<const uint8_t>) noexcept {
    return detail::done(KEZ_ERROR_UNSUPPORTED_COMMAND);
}
result<message> channel::receive_frame(std::chrono::milliseconds) noexcept {
    return detail::failed<message>(KEZ_ERROR_UNSUPPORTED_COMMAND);
}
void channel::close() noexcept {}
const certificate &channel::peer_certificate() const noexcept {
    // Static, so the returned reference stays valid after the call.
    static const certificate none;
    return none;
}
const std::string &channel::peer() const noexcept {
    static const std::string none;
    return none;
}
const std::string &channel::why() const noexcept {
    static const std::string none;
    return none;
}
int channel::fd() const noexcept { return -1; }

}  // namespace kez::tls
