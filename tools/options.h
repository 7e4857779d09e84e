// The command line of a kez subcommand: flags ("--once"), options with a
// value ("--level err", "--level=err", "-o json", "-ojson") and operands.
//
//     Options p("kez log", args);
//     while (p.next()) {
//         std::string v;
//         if (p.flag("--once")) once = true;
//         else if (p.value("--level", v)) levels = parse_level(v);
//         else p.unknown();
//     }
//
// Every mistake is a UsageError that names the subcommand and the argument.
#pragma once

#include <string>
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
    long number(const char *name, const std::string &text, long min, long max) const;

private:
    std::string command_;
    std::vector<std::string> args_;
    size_t at_ = 0;       // the argument after the current one
    bool operands_only_ = false;
};

}  // namespace kez::tool
