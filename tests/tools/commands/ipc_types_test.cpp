// Every IPC type of kez.h's list is known wherever a type is named: the
// library validates and names it, the peer table gives it a rule and a path,
// the tool listens for it by number and by name, the shell completion offers
// it and kez(1) names it. A type added to the list and left out anywhere
// fails here.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kez.h"
#include "kez/wire/peers.hpp"
#include "kez_test.h"
#include "run_tool.h"

namespace {

using kez::peers::kTypes;
using kez::test::run_program;
using kez::test::run_tool;

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A name the connector of every type may pass to open.
constexpr const char *kName = "dev0";

TEST(IpcTypes, EveryTypeIsValidNamedAndHasARuleAndAPath) {
    std::set<uint32_t> values;
    for (const auto &t : kTypes) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(values.insert(t.value).second) << "a value given twice";
        EXPECT_EQ(t.value, kez_ipc_validate_type(t.value));
        EXPECT_STREQ(t.text, kez_ipc_type_string(t.value));
        EXPECT_STRNE("invalid IPC type", kez_ipc_type_string(t.value));
        const kez::peers::rule *rule = kez::peers::rule_for(t.value);
        ASSERT_NE(nullptr, rule);
        EXPECT_EQ(t.which, rule->which);
        char path[108];
        ASSERT_EQ(kez::peers::path_result::ok, kez::peers::compose_path(t.value, kName, path));
        EXPECT_EQ(0, std::strncmp(path, rule->prefix, rule->prefix_length)) << path;
    }
    // Only the listed values are types.
    for (uint32_t v : {0u, kez::test::kPastTheLastType, 0xFFFFFFFFu}) {
        EXPECT_EQ(0u, kez_ipc_validate_type(v)) << v;
        EXPECT_EQ(nullptr, kez::peers::rule_for(v)) << v;
    }
}

// The tool takes each type by its number and by its name, in any case, and
// listens where the library's open connects.
TEST(IpcTypes, TheToolListensForEveryTypeByNumberAndName) {
    for (const auto &t : kTypes) {
        SCOPED_TRACE(t.name);
        char path[108];
        ASSERT_EQ(kez::peers::path_result::ok, kez::peers::compose_path(t.value, kName, path));
        std::string lower = t.name;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string &word : {std::to_string(t.value), std::string(t.name), lower}) {
            auto r = run_tool({"listen", word, kName, "--wait", "1"});
            EXPECT_EQ(0, r.exit_status) << word << ": " << r.err;
            EXPECT_EQ("listening at " + std::string(path) + " for " + t.text,
                      r.out.substr(0, r.out.find('\n')))
                << word;
        }
    }
}

// The completion offers exactly the listed names for the type of `kez listen`
// and `kez send`, and the manual page names each.
TEST(IpcTypes, TheCompletionAndTheManualPageNameEveryType) {
    std::set<std::string> names;
    for (const auto &t : kTypes) names.insert(t.name);
    for (const char *command : {"listen", "send"}) {
        SCOPED_TRACE(command);
        const std::string script = std::string(". \"$1\"; COMP_WORDS=(\"$2\" ") + command +
                                   " ''); COMP_CWORD=2; _kez; printf '%s\\n' \"${COMPREPLY[@]}\"";
        auto r = run_program(KEZ_BASH_PATH, {"--norc", "--noprofile", "-c", script, "sh",
                                             KEZ_COMPLETION_PATH, KEZ_TOOL_PATH});
        ASSERT_EQ(0, r.exit_status) << r.err;
        std::set<std::string> offered;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) offered.insert(line);
        EXPECT_EQ(names, offered);
    }
    const std::string page = read_text(KEZ_MAN_SOURCE_PATH);
    ASSERT_FALSE(page.empty());
    for (const auto &t : kTypes)
        EXPECT_NE(std::string::npos, page.find(std::string("*").append(t.name).append("*")))
            << t.name;
}

}  // namespace
