// The certificate rules of kez::tls: plain C++ over what a certificate says,
// the same whether or not the library was built with TLS.
#include <algorithm>

#include "kez/tls.hpp"

namespace kez::tls {

namespace {

// Decides whether a peer's certificate is acceptable. A factory sets the kind of a peer_rule and
// fills the one member that kind needs; admits later switches on the kind and consults that member
// alone. Names match without regard to ASCII case, while subjects and digests must be equal
// exactly. A rule whose list is empty admits nobody.
bool same_text_ignoring_case(const std::string &a, const std::string &b) {
    // The sizes are compared first because std::equal takes its length from a alone and would run
    // past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds A to Z only, so the result does not depend on the locale.
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::string certificate::fingerprint() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < sha256.size(); ++i) {
        if (i != 0) out += ':';
        // The high half of the byte comes first: 0xAF gives "AF". 32 bytes make 64 digits and 31
        // colons.
        out += hex[sha256[i] >> 4];
        out += hex[sha256[i] & 15];
    }
    return out;
}

// ---- Rules --------------------------------------------------------------------

peer_rule peer_rule::names(std::vector<std::string> names) {
    peer_rule r;
    r.kind_ = kind::names;
    r.texts_ = std::move(names);
    return r;
}

peer_rule peer_rule::subjects(std::vector<std::string> subjects) {
    peer_rule r;
    r.kind_ = kind::subjects;
    r.texts_ = std::move(subjects);
    return r;
}

// Accepts either letter case and skips colons wherever they stand. A text that is not exactly 64
// hex digits adds no digest and is not reported.
peer_rule peer_rule::fingerprints(const std::vector<std::string> &fingerprints) {
    peer_rule r;
    r.kind_ = kind::fingerprints;
    for (const std::string &f : fingerprints) {
        std::array<uint8_t, 32> d{};
        size_t digits = 0;
        bool good = true;
        for (char c : f) {
            if (c == ':') continue;
            int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            // A 65th digit must stop here, since digits / 2 would then be 32, one past the end of
            // d.
            if (v < 0 || digits == 64) {
                good = false;
                break;
            }
            // Two digits share a byte: "A7" stores 10 first, then 10 << 4 | 7 = 167.
            d[digits / 2] = static_cast<uint8_t>(d[digits / 2] << 4 | v);
            ++digits;
        }
        // A text that is too short leaves good true, so the count is checked too.
        if (good && digits == 64) r.digests_.push_back(d);
    }
    return r;
}

peer_rule peer_rule::when(std::function<bool(const certificate &)> rule) {
    peer_rule r;
    r.kind_ = kind::function;
    r.rule_ = std::move(rule);
    return r;
}

bool peer_rule::admits(const certificate &c) const {
    switch (kind_) {
    case kind::any: return true;
    case kind::names:
        return std::any_of(texts_.begin(), texts_.end(), [&](const std::string &want) {
            // An empty common name is skipped, so an empty wanted text cannot match a certificate
            // that has none.
            if (!c.common_name.empty() && same_text_ignoring_case(c.common_name, want)) return true;
            return std::any_of(c.names.begin(), c.names.end(), [&](const std::string &n) {
                return same_text_ignoring_case(n, want);
            });
        });
    case kind::subjects: return std::find(texts_.begin(), texts_.end(), c.subject) != texts_.end();
    case kind::fingerprints:
        return std::find(digests_.begin(), digests_.end(), c.sha256) != digests_.end();
    // Calling an empty std::function would throw; testing it first turns that case into a refusal.
    case kind::function: return rule_ && rule_(c);
    }
    return false;
}

}  // namespace kez::tls
