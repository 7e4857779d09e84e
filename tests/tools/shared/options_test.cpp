// The subcommands' option parser: each form of an argument, and each mistake.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool.h"

namespace {

using kez::tool::Options;
using kez::tool::UsageError;

// Parses |args| as a subcommand with the flag --once, the options --level
// and -o and operands would, and describes what it found, one word an item.
std::string parse(const std::vector<std::string> &args) {
    Options p("kez test", args);
    std::string seen;
    // Each turn handles one argument, trying the calls below until one takes it. A word that looks
    // like an option but matches none, such as -x, is refused by operand() too and ends in
    // unknown(), which throws.
    while (p.next()) {
        std::string v;
        if (p.flag("--once"))
            seen += "once ";
        else if (p.value("--level", v))
            seen += "level=" + v + " ";
        else if (p.value("-o", v))
            seen += "o=" + v + " ";
        else if (p.operand(v))
            seen += "operand=" + v + " ";
        else
            p.unknown();
    }
    return seen;
}

// Returns the message of the UsageError that parse() throws, or a fixed word that equals no
// expected message, so a row wrongly accepted fails the comparison.
std::string mistake(const std::vector<std::string> &args) {
    try {
        parse(args);
    } catch (const UsageError &e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(OptionsTest, TakesEveryFormOfAnArgument) {
    struct Row {
        std::vector<std::string> args;
        std::string seen;
    };
    // Only the first '=' ends a long option's name, so --level=a=b gives a=b. A lone - is an
    // operand, and after -- so is every word, even --once. A repeated option is reported each
    // time, in order.
    const Row rows[] = {
        {{}, ""},
        {{"--once"}, "once "},
        {{"--level", "err"}, "level=err "},
        {{"--level=err"}, "level=err "},
        {{"--level=a=b"}, "level=a=b "},
        {{"--level", "--once"}, "level=--once "},  // a value may look like an option
        {{"-o", "json"}, "o=json "},
        {{"-ojson"}, "o=json "},
        {{"-o=json"}, "o=json "},
        {{"file", "-"}, "operand=file operand=- "},
        {{"--once", "--", "--once", "-o"}, "once operand=--once operand=-o "},
        {{"--level", "info", "--level", "err"}, "level=info level=err "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        EXPECT_EQ(parse(row.args), row.seen);
    }
}

TEST(OptionsTest, NamesTheSubcommandAndTheArgumentOfEveryMistake) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty value counts as a missing one, after '=' or as its own argument. Names must match
    // whole: --levels is not --level, and a flag given a value, --once=yes, is unknown.
    const Row rows[] = {
        {{"--level"}, "kez test: --level needs a value"},
        {{"--level="}, "kez test: --level needs a value"},
        {{"--level", ""}, "kez test: --level needs a value"},
        {{"-o"}, "kez test: -o needs a value"},
        {{"--levels", "x"}, "kez test: unknown option '--levels'"},
        {{"--once=yes"}, "kez test: unknown option '--once=yes'"},
        {{"-x"}, "kez test: unknown option '-x'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        EXPECT_EQ(mistake(row.args), row.message);
    }
    // Without operands, a word is unexpected.
    Options p("kez test", {"word"});
    // next() must come first, as flag() looks at the argument it moved to. The refused flag leaves
    // the word unclaimed for unknown() to name.
    ASSERT_TRUE(p.next());
    EXPECT_FALSE(p.flag("--once"));
    try {
        p.unknown();
        ADD_FAILURE() << "accepted";
    } catch (const UsageError &e) {
        EXPECT_STREQ(e.what(), "kez test: unexpected argument 'word'");
    }
}

TEST(OptionsTest, NumbersAreWholeAndInRange) {
    const std::vector<std::string> none;
    Options p("kez test", none);
    EXPECT_EQ(p.number("--pid", "1", 1, 100), 1);
    EXPECT_EQ(p.number("--pid", "100", 1, 100), 100);
    // The forms +5, ' 5' and 5x hold a number within the range and are refused for their form
    // alone. The last entry, near 10 to the 20th, exceeds 64 bits and must be refused, not
    // wrapped.
    for (const char *bad :
         {"", "0", "101", "-1", "+5", " 5", "5x", "0x10", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        try {
            p.number("--pid", bad, 1, 100);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &e) {
            EXPECT_EQ(
                std::string(e.what()),
                std::string("kez test: --pid takes a number from 1 to 100, not '") + bad + "'");
        }
    }
}

TEST(OptionsTest, ChoicesNameEveryWordThatIsTaken) {
    Options p("kez test", std::vector<std::string>{});
    // The order of the pairs is the order in which the message lists the words: text, json.
    const auto pick = [&](const std::string &word) {
        return p.choice<int>("-o", word, {{"text", 1}, {"json", 2}});
    };
    EXPECT_EQ(pick("text"), 1);
    EXPECT_EQ(pick("json"), 2);
    // Words must match exactly: case counts, and tex does not stand for text.
    for (const char *bad : {"xml", "JSON", "tex", ""}) {
        SCOPED_TRACE(bad);
        try {
            pick(bad);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("kez test: -o takes text, json, not '") + bad + "'");
        }
    }
}

TEST(OptionsTest, OperandsOrListAlone) {
    using kez::tool::operands_or_list;
    const auto parse_list = [](const std::vector<std::string> &args) {
        return operands_or_list("kez test", args, "codes", "give a code, or --list");
    };
    EXPECT_EQ(parse_list({"--list"}), std::nullopt);
    EXPECT_EQ(parse_list({"1", "a|b", "-"}), (std::vector<std::string>{"1", "a|b", "-"}));
    // Past -- both words are operands, while -5 without it is an unknown option in the rows below.
    EXPECT_EQ(parse_list({"--", "--list", "-5"}), (std::vector<std::string>{"--list", "-5"}));
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // A lone -- leaves no operands, so it is refused like an empty command line. --list and a code
    // exclude each other in either order.
    const Row rows[] = {
        {{}, "kez test: give a code, or --list"},
        {{"--"}, "kez test: give a code, or --list"},
        {{"--list", "1"}, "kez test: --list takes no codes beside it"},
        {{"1", "--list"}, "kez test: --list takes no codes beside it"},
        {{"1", "--bogus"}, "kez test: unknown option '--bogus'"},
        {{"-5"}, "kez test: unknown option '-5'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        try {
            parse_list(row.args);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &e) {
            EXPECT_EQ(e.what(), row.message);
        }
    }
}

}  // namespace
