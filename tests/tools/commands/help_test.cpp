// The tool's conventions: `kez help`, `kez help COMMAND`, `kez COMMAND --help`
// and `kez --version`. The commands are taken from `kez help` itself, so a
// new one is covered without a change here.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "kez.h"
#include "run_tool.h"

namespace {

using kez::test::run_tool;

// The names listed under "Commands:" in `kez help`.
std::vector<std::string> listed_commands() {
    auto r = run_tool({"help"});
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    bool in_list = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Commands:") {
            in_list = true;
        } else if (in_list && line.rfind("  ", 0) == 0) {
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        } else if (in_list) {
            break;
        }
    }
    return names;
}

TEST(Help, ListsEveryCommandWithExitZero) {
    auto r = run_tool({"help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: kez COMMAND", 0), 0u) << r.out;
    std::vector<std::string> names = listed_commands();
    for (const char *expected : {"log", "decode", "demo", "help"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    // Without a command the same text goes to standard error, as a mistake.
    auto bare = run_tool({});
    EXPECT_EQ(bare.exit_status, 2);
    EXPECT_EQ(bare.err, r.out);
}

TEST(Help, EveryCommandHasOneUsageTextReachedBothWays) {
    for (const std::string &name : listed_commands()) {
        SCOPED_TRACE(name);
        auto by_help = run_tool({"help", name});
        auto by_option = run_tool({name, "--help"});
        EXPECT_EQ(by_help.exit_status, 0);
        EXPECT_EQ(by_option.exit_status, 0);
        EXPECT_EQ(by_help.err, "");
        EXPECT_EQ(by_option.err, "");
        EXPECT_EQ(by_help.out, by_option.out);
        if (name != "help") {
            EXPECT_EQ(by_help.out.rfind("usage: kez " + name, 0), 0u) << by_help.out;
            // -h alone means the same; --help wins over other arguments.
            EXPECT_EQ(run_tool({name, "-h"}).out, by_help.out);
            EXPECT_EQ(run_tool({name, "--no-such-option", "--help"}).out, by_help.out);
        }
    }
}

TEST(Help, MistakesExitTwoOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"help", "nonesuch"}, "unknown command 'nonesuch'"},
        {{"help", "log", "decode"}, "help takes one command name at most"},
        {{"nonesuch", "--help"}, "unknown command 'nonesuch'"},
    };
    for (const Case &c : cases) {
        auto r = run_tool(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(Version, PrintsTheHeadersVersion) {
    std::string expected = "kez " + std::to_string(KEZ_VERSION_MAJOR) + "." +
                           std::to_string(KEZ_VERSION_MINOR) + "." +
                           std::to_string(KEZ_VERSION_PATCH) + "\n";
    for (const char *option : {"--version", "-V"}) {
        auto r = run_tool({option});
        EXPECT_EQ(r.exit_status, 0) << option;
        EXPECT_EQ(r.out, expected) << option;
        EXPECT_EQ(r.err, "") << option;
    }
}

// The completion offers a command's own options, those of its usage lines and
// option list, not options its text mentions of other commands (kez decode
// speaks of kez proxy --pcap).
TEST(Help, TheCompletionOffersACommandsOwnOptions) {
    auto offered = [](const std::string &command) {
        const std::string script =
            ". \"$1\"; COMP_WORDS=(\"$2\" \"$3\" -); COMP_CWORD=2; _kez; "
            "printf '%s\\n' \"${COMPREPLY[@]}\"";
        return kez::test::run_program(KEZ_BASH_PATH, {"--norc", "--noprofile", "-c", script, "sh",
                                                      KEZ_COMPLETION_PATH, KEZ_TOOL_PATH, command})
            .out;
    };
    const struct {
        const char *command;
        std::vector<std::string> has, lacks;
    } rows[] = {
        {"decode", {"--frame", "--stream", "--hex", "-o", "--tags"}, {"--pcap"}},
        {"proxy", {"--fault", "--max-links", "--list-faults", "--pcap"}, {}},
        {"listen", {"--sockid", "--count", "--allow-uid"}, {}},
        {"send", {"--sockid", "--timeout", "--file"}, {}},
        {"log", {"--once", "--journal", "--output"}, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.command);
        const std::string words = "\n" + offered(row.command);
        for (const std::string &o : row.has)
            EXPECT_NE(words.find("\n" + o + "\n"), std::string::npos) << o << words;
        for (const std::string &o : row.lacks)
            EXPECT_EQ(words.find("\n" + o + "\n"), std::string::npos) << o << words;
    }
}

}  // namespace
