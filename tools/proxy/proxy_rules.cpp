// `kez proxy`: following frames, and the fault rules that pick them.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kez.h"
#include "proxy.h"
#include "tool.h"

namespace kez::tool::proxy {

const char *side_name(Side side) { return side == Side::connector ? "connector" : "listener"; }

size_t FrameCursor::feed(std::span<const uint8_t> bytes) {
    if (unframed_) {
        at_ += bytes.size();
        return bytes.size();
    }
    if (!parser_ || ended_) {
        parser_.emplace(store_);
        ++number_;
        at_ = 0;
        ended_ = false;
    }
    size_t taken = 0;
    while (taken < bytes.size() && !ended_ && !unframed_) {
        const std::span<uint8_t> want = parser_->want();
        const size_t n = std::min(want.size(), bytes.size() - taken);
        std::memcpy(want.data(), bytes.data() + taken, n);
        taken += n;
        at_ += n;
        const frame::event e = parser_->advance(n);
        if (!parser_->in_field()) length_ = parser_->payload();
        if (e != frame::event::more) frame_over(e);
    }
    if (unframed_) {
        at_ += bytes.size() - taken;
        return bytes.size();
    }
    return taken;
}

void FrameCursor::frame_over(frame::event e) {
    switch (e) {
    case frame::event::length_refused:
        // Below the smallest payload the frame is still read to its end.
        unframed_ = parser_->want().empty();
        break;
    case frame::event::frame:
    case frame::event::bad_checksum:
        checksum_ = store_.body[length_];
        computed_ = frame::checksum(store_.body.data(), length_);
        ended_ = true;
        break;
    case frame::event::no_memory: unframed_ = true; break;
    default: ended_ = true; break;
    }
}

namespace {

[[noreturn]] void bad(const std::string &text, const std::string &why) {
    throw UsageError("kez proxy: --fault '" + text + "': " + why);
}

uint64_t count_of(const std::string &text, const std::string &key, const std::string &value) {
    const std::optional<uint32_t> n = parse_u32(value);
    if (!n || *n == 0) bad(text, key + " takes a whole number from 1, not '" + value + "'");
    return *n;
}

// "250ms", "2s" or a bare number of milliseconds, at most a minute.
Millis time_of(const std::string &text, const std::string &value) {
    std::string digits = value;
    long scale = 1;
    if (digits.size() > 2 && digits.ends_with("ms")) {
        digits.resize(digits.size() - 2);
    } else if (digits.size() > 1 && digits.ends_with("s")) {
        digits.resize(digits.size() - 1);
        scale = 1000;
    }
    const std::optional<uint32_t> n = parse_u32(digits);
    if (!n || uint64_t{*n} * scale > 60000)
        bad(text, "a time is a number of ms or s (250ms, 2s), at most 60s, not '" + value + "'");
    return Millis(*n * scale);
}

Side side_of(const std::string &text, const std::string &value) {
    if (value == "connector") return Side::connector;
    if (value == "listener") return Side::listener;
    bad(text, "a side is connector or listener, not '" + value + "'");
}

// The words of |kind|, as a refusal lists them: "cut=B, stall=B/T, ...".
std::string forms(RuleWord::Kind kind) {
    std::string out;
    for (const RuleWord &w : kRuleWords)
        if (w.kind == kind) out += (out.empty() ? "" : ", ") + std::string(w.form);
    return out;
}

const RuleWord *word_named(RuleWord::Kind kind, const std::string &name) {
    for (const RuleWord &w : kRuleWords)
        if (w.kind == kind && name == w.name) return &w;
    return nullptr;
}

void set_action(Rule &r, const std::string &name, const std::optional<std::string> &value) {
    const RuleWord *a = word_named(RuleWord::fault, name);
    if (a == nullptr) bad(r.text, "no fault '" + name + "': " + forms(RuleWord::fault));
    // "length" and "length[=L]" take one optionally, "cut=B" one always.
    const std::string_view form = a->form;
    const bool takes_value = form.find('=') != std::string_view::npos;
    const bool needs_value = takes_value && form.find('[') == std::string_view::npos;
    r.action = a->action;
    if (needs_value && !value) bad(r.text, name + " needs a value");
    if (!takes_value && value) bad(r.text, name + " takes no value");
    const std::string v = value.value_or("");
    switch (r.action) {
    case Action::cut: r.bytes = count_of(r.text, name, v); break;
    case Action::stall: {
        const size_t slash = v.find('/');
        if (slash == std::string::npos) bad(r.text, "stall takes B/T: bytes, then a time");
        r.bytes = count_of(r.text, name, v.substr(0, slash));
        r.time = time_of(r.text, v.substr(slash + 1));
        break;
    }
    case Action::length: {
        const std::optional<uint32_t> l = value ? parse_u32(v) : frame::kMaxPayload + 1;
        if (!l || frame::accepted(*l))
            bad(r.text, "length takes a length field a receiver refuses: 0 to 4, or above " +
                            std::to_string(frame::kMaxPayload));
        r.length = *l;
        break;
    }
    case Action::delay:
    case Action::pause: r.time = time_of(r.text, v); break;
    // Every fault is named here, so that one added to the list is not
    // taken with its value unread.
    case Action::flip:
    case Action::drop:
    case Action::twice:
    case Action::close: break;
    }
}

void set_key(Rule &r, const std::string &key, const std::string &value) {
    if (key == "frame") {
        r.when = When::nth;
        r.n = count_of(r.text, key, value);
    } else if (key == "every") {
        r.when = When::every;
        r.n = count_of(r.text, key, value);
    } else if (key == "random") {
        char *end = nullptr;
        errno = 0;
        r.chance = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0' || !(r.chance > 0 && r.chance <= 1))
            bad(r.text, "random takes a chance above 0 and at most 1, not '" + value + "'");
        r.when = When::random;
    } else if (key == "from") {
        r.from = side_of(r.text, value);
    } else if (key == "side") {
        r.side = side_of(r.text, value);
    } else {
        bad(r.text, "no key '" + key + "': " + forms(RuleWord::pick));
    }
}

}  // namespace

std::string rule_word_lines() {
    constexpr size_t kColumn = 20;  // where the help text starts
    std::string out;
    for (const RuleWord &w : kRuleWords) {
        std::string line = "  " + std::string(w.form);
        if (line.size() + 1 > kColumn) {
            out += line + "\n";
            line.clear();
        }
        line.resize(kColumn, ' ');
        for (const char *p = w.help; *p != '\0'; ++p)
            line += *p == '\n' ? "\n" + std::string(kColumn, ' ') : std::string(1, *p);
        out += line + "\n";
    }
    return out;
}

Rule parse_rule(const std::string &text) {
    Rule r;
    r.text = text;
    size_t start = 0;
    for (bool first = true; start <= text.size(); first = false) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string word = text.substr(start, comma - start);
        start = comma + 1;
        const size_t eq = word.find('=');
        const std::string key = word.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = word.substr(eq + 1);
        if (key.empty() || (value && value->empty())) bad(text, "an empty word");
        if (first)
            set_action(r, key, value);
        else if (word_named(RuleWord::pick, key) == nullptr)
            bad(text, "no key '" + key + "': " + forms(RuleWord::pick));
        else if (key == "reset" && !value)
            r.reset = true;
        else if (!value)
            bad(text, key + " needs a value");
        else
            set_key(r, key, *value);
    }
    if (r.reset && r.action != Action::cut && r.action != Action::close)
        bad(text, "reset goes with cut or close");
    if (r.side && r.action != Action::pause && r.action != Action::close)
        bad(text, "side= goes with pause or close");
    return r;
}

namespace {

bool picks(const Rule &r, Side from, uint64_t number, const std::function<double()> &draw) {
    if (r.from && *r.from != from) return false;
    switch (r.when) {
    case When::nth: return number == r.n;
    case When::every: return number % r.n == 0;
    default: return draw() < r.chance;
    }
}

}  // namespace

Plan plan_for(const std::vector<Rule> &rules, Side from, uint64_t number,
              const std::function<double()> &draw) {
    Plan p;
    for (const Rule &r : rules) {
        if (!picks(r, from, number, draw)) continue;
        p.rules.push_back(&r);
        switch (r.action) {
        case Action::cut: p.cut = std::min(r.bytes, p.cut.value_or(r.bytes)); break;
        case Action::stall: p.stall = {r.bytes, r.time}; break;
        case Action::flip: p.flip = true; break;
        case Action::length: p.length = r.length; break;
        case Action::delay: p.delay = r.time; break;
        case Action::drop: p.drop = true; break;
        case Action::twice: p.twice = true; break;
        case Action::pause: p.pause = {r.side.value_or(from), r.time}; break;
        case Action::close: p.close = r.side.value_or(other(from)); break;
        }
        p.reset = p.reset || r.reset;
    }
    return p;
}

std::string describe(const Plan &p) {
    std::vector<std::string> parts;
    auto ms = [](Millis t) { return std::to_string(t.count()) + " ms"; };
    if (p.drop) parts.push_back("dropped");
    if (p.length) parts.push_back("length field sent as " + std::to_string(*p.length));
    if (p.delay) parts.push_back("delayed " + ms(*p.delay));
    if (p.stall)
        parts.push_back("stalled after " + std::to_string(p.stall->first) + " bytes for " +
                        ms(p.stall->second));
    if (p.flip) parts.push_back("checksum flipped");
    if (p.cut) parts.push_back("cut after " + std::to_string(*p.cut) + " bytes");
    if (p.twice) parts.push_back("sent twice");
    if (p.pause)
        parts.push_back(std::string("no reading from the ") + side_name(p.pause->first) + " for " +
                        ms(p.pause->second));
    if (p.close) parts.push_back(std::string("then the ") + side_name(*p.close) + " closed");
    if ((p.cut || p.close) && p.reset) parts.push_back("by a reset");
    std::string out;
    for (const std::string &s : parts) out += (out.empty() ? "" : ", ") + s;
    return out;
}

}  // namespace kez::tool::proxy
