// The tool's conventions: `kez help`, `kez help COMMAND`, `kez COMMAND --help`
// and `kez --version`. The commands are taken from `kez help` itself, so a
// new one is covered without a change here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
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

std::string read_text(const char *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The words that follow |prefix| at the start of a line of |text|, each up
// to its first blank: "## kez " gives the manual's command sections.
std::set<std::string> line_heads(const std::string &text, const std::string &prefix) {
    std::set<std::string> heads;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            heads.insert(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
    return heads;
}

// Every command that `kez help` lists (the tool's table) reaches what a user
// reads and types: its name stands apart from its summary, the completion
// offers it after `kez` and after `kez help`, kez(1) gives it a section of
// its own, and the guide docs/tool.md a paragraph. A command added to the
// table and left out of any of them fails here; a section of kez(1) for a
// command the tool lacks does too.
TEST(Help, EveryCommandHasItsCompletionManualSectionAndGuide) {
    const std::string help = run_tool({"help"}).out;
    const std::vector<std::string> names = listed_commands();
    auto offered = [](const std::vector<std::string> &words) {
        std::string script = ". \"$1\"; COMP_WORDS=(\"$2\"";
        for (const std::string &w : words) script += " '" + w + "'";
        script += "); COMP_CWORD=" + std::to_string(words.size()) +
                  "; _kez; printf '%s\\n' \"${COMPREPLY[@]}\"";
        const auto r = kez::test::run_program(
            KEZ_BASH_PATH,
            {"--norc", "--noprofile", "-c", script, "sh", KEZ_COMPLETION_PATH, KEZ_TOOL_PATH});
        std::set<std::string> out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.insert(line);
        return out;
    };
    const std::set<std::string> first = offered({""}), after_help = offered({"help", ""});
    const std::string manual = read_text(KEZ_MAN_SOURCE_PATH);
    const std::string guide = read_text(KEZ_TOOL_GUIDE_PATH);
    ASSERT_FALSE(manual.empty()) << KEZ_MAN_SOURCE_PATH;
    ASSERT_FALSE(guide.empty()) << KEZ_TOOL_GUIDE_PATH;
    const std::set<std::string> sections = line_heads(manual, "## kez ");
    const std::set<std::string> paragraphs = line_heads(guide, "kez ");
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(help.find("\n  " + name + "  "), std::string::npos) << help;
        EXPECT_EQ(1u, first.count(name)) << "the completion does not offer it after kez";
        EXPECT_EQ(1u, after_help.count(name)) << "the completion does not offer it after help";
        EXPECT_EQ(1u, sections.count(name)) << "kez(1) has no section \"## kez " << name << "\"";
        EXPECT_EQ(1u, paragraphs.count(name))
            << "docs/tool.md has no paragraph \"kez " << name << "\"";
    }
    for (const std::string &section : sections)
        EXPECT_NE(std::find(names.begin(), names.end(), section), names.end())
            << "kez(1) has a section for '" << section << "', which the tool does not list";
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
