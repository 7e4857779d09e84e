/*
 * Gathers the TLS options one argument at a time, then turns the finished set into a context.
 * Whether they fit together is checked only in tls_context, so call that after the parsing loop
 * has ended.
 */
#include "tls_options.h"

#include "tool.h"

namespace kez::tool {

bool take_tls_option(Options &p, TlsOptions &t) {
    std::string v;
    if (p.value("--tls-cert", v)) {
        t.cert = v;
    } else if (p.value("--tls-key", v)) {
        t.key = v;
    } else if (p.value("--tls-ca", v)) {
        t.ca = v;
    } else if (p.value("--tls-peer", v)) {
        // Names accumulate, whereas a repeated file option replaces its earlier value.
        t.peers.push_back(v);
    } else if (p.value("--tls-keylog", v)) {
        t.keylog = v;
    } else {
        return false;
    }
    return true;
}

kez::tls::context tls_context(const std::string &command, const TlsOptions &t, kez::tls::role which,
                              const std::string &default_peer) {
    // Empty means not given, because Options::value throws on an empty value.
    if (t.cert.empty() || t.key.empty() || t.ca.empty())
        throw UsageError(command + ": TLS needs --tls-cert, --tls-key and --tls-ca");
    kez::tls::settings s;
    s.certificate = t.cert;
    s.key = t.key;
    s.ca = t.ca;
    s.key_log = t.keylog;
    if (which == kez::tls::role::client) {
        if (t.peers.size() > 1) throw UsageError(command + ": one --tls-peer, the service's name");
        s.peer_name = t.peers.empty() ? default_peer : t.peers.front();
    } else if (!t.peers.empty()) {
        // Without names, s.admit keeps its default.
        s.admit = kez::tls::peer_rule::names(t.peers);
    }
    std::string why;
    auto made = kez::tls::context::make(which, s, &why);
    if (made.error) throw Failure("TLS: " + why + " (" + made.error.message() + ")");
    return std::move(made.value);
}

}  // namespace kez::tool
