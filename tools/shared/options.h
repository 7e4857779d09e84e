// The command line of a kez subcommand: flags ("--once"), options with a
// value ("--level err", "--level=err", "-o json", "-ojson") and operands.
//
//     Options p("kez log", args);
//     while (p.next()) {
//         std::string v;
//         if (p.flag("--once")) once = true;
//         else if (p.value("-o", v))
//             json = p.choice<bool>("-o", v, {{"text", false}, {"json", true}});
//         else p.unknown();
//     }
//
// Every mistake is a UsageError that names the subcommand and the argument.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kez::tool {

class Options {
public:
    // |command| names the subcommand in messages ("kez log").
    Options(std::string command, std::vector<std::string> args);

    // Steps to the next argument; false when there is none left.
    bool next();

    // True when the argument is the flag |name|.
    bool flag(const char *name);

    // True when the argument is the option |name| with its value, which is
    // stored in |out|: the next argument, or what follows "=" ("--name=V")
    // or, for a one-letter option, the rest of the argument ("-oV"). Throws
    // UsageError when the value is missing or empty.
    bool value(const char *name, std::string &out);

    // True when the argument is an operand: one that does not start with
    // "-", "-" alone, or any argument after "--". It is stored in |out|.
    bool operand(std::string &out);

    // Throws UsageError for the argument that no test above took.
    [[noreturn]] void unknown() const;

    // |text| as a whole decimal number in [min, max], for the option |name|;
    // throws UsageError otherwise.
    long long number(const char *name, const std::string &text, long long min, long long max) const;

    // |word|, the value of the option |name|, as one of |choices|; throws
    // UsageError naming them all otherwise.
    template <typename T>
    T choice(const char *name, const std::string &word,
             std::initializer_list<std::pair<const char *, T>> choices) const {
        for (const auto &[choice_name, value] : choices)
            if (word == choice_name) return value;
        std::vector<const char *> names;
        for (const auto &c : choices) names.push_back(c.first);
        no_choice(name, word, names);
    }

private:
    [[noreturn]] void no_choice(const char *name, const std::string &word,
                                const std::vector<const char *> &names) const;

    std::string command_;
    std::vector<std::string> args_;
    size_t at_ = 0;  // the argument after the current one
    bool operands_only_ = false;
};

// The command line of a subcommand that takes operands or the flag --list
// alone ("kez status CODE... | --list"): the operands, or nothing for --list.
// |what| names the operands in messages ("codes"); |missing| is the message
// for a command line without either.
std::optional<std::vector<std::string>> operands_or_list(const std::string &command,
                                                         std::vector<std::string> args,
                                                         const char *what,
                                                         const std::string &missing);

}  // namespace kez::tool
