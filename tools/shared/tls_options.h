// The TLS options that kez listen, kez send and kez proxy share:
// --tls-cert FILE --tls-key FILE --tls-ca FILE, --tls-peer NAME and
// --tls-keylog FILE, and the kez::tls context they make.
#pragma once

#include <string>
#include <vector>

#include "kez/tls.hpp"
#include "options.h"

namespace kez::tool {

struct TlsOptions {
    std::string cert, key, ca, keylog;
    std::vector<std::string> peers;  // --tls-peer, as often as given

    // True when any of the options was given.
    bool given() const {
        return !cert.empty() || !key.empty() || !ca.empty() || !peers.empty() || !keylog.empty();
    }
};

// The usage lines of the options, for a command's help; |peer| (a string
// literal) says what --tls-peer means for it.
#define KEZ_TOOL_TLS_USAGE(peer)                                                   \
    "  --tls-cert FILE   speak TLS 1.3 (with --tcp): this end's certificate\n"     \
    "  --tls-key FILE    its private key\n"                                        \
    "  --tls-ca FILE     the CA certificates that sign the other end's\n"          \
    "  --tls-peer NAME   " peer                                                    \
    "\n"                                                                           \
    "  --tls-keylog FILE append the session keys to FILE, for reading a capture\n" \
    "                    (made 0600; one that others may read is refused)\n"

// Takes the current argument of |p| when it is one of the options.
bool take_tls_option(Options &p, TlsOptions &t);

// The context the options make for |which|, or a UsageError or Failure that
// says what is wrong: all three of the files are needed; a client checks
// for the service's name --tls-peer (one, |default_peer| when none is
// given), a service admits the client certificates that carry one of the
// --tls-peer names (any the CA signed when none is given).
kez::tls::context tls_context(const std::string &command, const TlsOptions &t, kez::tls::role which,
                              const std::string &default_peer = "");

}  // namespace kez::tool
