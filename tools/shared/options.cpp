// The command line of a kez subcommand.
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace kez::tool {

Options::Options(std::string command, std::vector<std::string> args)
    : command_(std::move(command)), args_(std::move(args)) {}

bool Options::next() {
    if (at_ >= args_.size()) return false;
    const std::string &a = args_[at_++];
    if (!operands_only_ && a == "--") {
        operands_only_ = true;
        return next();
    }
    return true;
}

bool Options::flag(const char *name) { return !operands_only_ && args_[at_ - 1] == name; }

bool Options::value(const char *name, std::string &out) {
    if (operands_only_) return false;
    const std::string &a = args_[at_ - 1];
    const size_t len = std::strlen(name);
    if (a.compare(0, len, name) != 0) return false;
    const bool short_option = len == 2 && name[0] == '-' && name[1] != '-';
    if (a.size() == len) {
        if (at_ >= args_.size()) throw UsageError(command_ + ": " + name + " needs a value");
        out = args_[at_++];
    } else if (a[len] == '=') {
        out = a.substr(len + 1);
    } else if (short_option) {
        out = a.substr(len);
    } else {
        return false;  // another option that starts alike: --levels is not --level
    }
    if (out.empty()) throw UsageError(command_ + ": " + name + " needs a value");
    return true;
}

bool Options::operand(std::string &out) {
    const std::string &a = args_[at_ - 1];
    if (!operands_only_ && a != "-" && a.rfind('-', 0) == 0) return false;
    out = a;
    return true;
}

void Options::unknown() const {
    const std::string &a = args_[at_ - 1];
    if (operands_only_ || a == "-" || a.rfind('-', 0) != 0)
        throw UsageError(command_ + ": unexpected argument '" + a + "'");
    throw UsageError(command_ + ": unknown option '" + a + "'");
}

long long Options::number(const char *name, const std::string &text, long long min,
                          long long max) const {
    char *end = nullptr;
    errno = 0;
    long long v =
        text.empty() || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))
            ? 0
            : std::strtoll(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || errno == ERANGE || v < min || v > max)
        throw UsageError(command_ + ": " + name + " takes a number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", not '" + text + "'");
    return v;
}

void Options::no_choice(const char *name, const std::string &word,
                        const std::vector<const char *> &names) const {
    std::string list;
    for (const char *n : names) list += (list.empty() ? "" : ", ") + std::string(n);
    throw UsageError(command_ + ": " + name + " takes " + list + ", not '" + word + "'");
}

std::optional<std::vector<std::string>> operands_or_list(const std::string &command,
                                                         std::vector<std::string> args,
                                                         const char *what,
                                                         const std::string &missing) {
    Options p(command, std::move(args));
    bool list = false;
    std::vector<std::string> operands;
    while (p.next()) {
        std::string v;
        if (p.flag("--list"))
            list = true;
        else if (p.operand(v))
            operands.push_back(v);
        else
            p.unknown();
    }
    if (list && !operands.empty())
        throw UsageError(command + ": --list takes no " + what + " beside it");
    if (list) return std::nullopt;
    if (operands.empty()) throw UsageError(command + ": " + missing);
    return operands;
}

}  // namespace kez::tool
