// `kez status` and `kez level`: codes and debug words named both ways, with
// the library's own names and its own verdict on a level.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kez.h"
#include "run_tool.h"

namespace {

using kez::test::run_tool;

// One row of the tables below: a command line, then the exact text it must print on each stream
// and its exit status. The last two members default to an empty standard error and 0, so a
// successful row leaves them out. Initialization goes by position, so a row that fails with
// nothing on standard error still has to write "" before its status.
struct Named {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err = "";
    int exit_status = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Named.
// Failure messages then show the row's name.
void PrintTo(const Named &n, std::ostream *os) { *os << n.name; }

class Names : public ::testing::TestWithParam<Named> {};

// Both streams are compared whole, so a change in column spacing or wording in the tool fails here
// and the rows must follow it.
TEST_P(Names, PrintValueAndName) {
    const Named &n = GetParam();
    auto r = run_tool(n.args);
    EXPECT_EQ(r.exit_status, n.exit_status) << r.err;
    EXPECT_EQ(r.out, n.out);
    EXPECT_EQ(r.err, n.err);
}

// The word splits into component 0x10000000 and level bits 0x0000000F. The rows Number and Name
// share this text, so either spelling has to give the same output.
const std::string kKezdAll =
    "0x1000000F  KEZD_DBG_ALL\n"
    "component   0x10000000  KEZD\n"
    "levels      0x0000000F  ERR WARN INFO ALL\n"
    "valid       yes, for KEZD: kez_validate_debug_level(0x10000000, 0x1000000F) gives "
    "KEZ_SUCCESS\n";

// Arguments are judged one by one: in NoCode, 0x730 is still printed while its two neighbours go
// to standard error, and a single bad one makes the status 1. A bare 602 is read as decimal,
// 0x25A, which is no code; the hint appears because the same digits read as hex, 0x602, are one.
// 0x100000000 needs 33 bits and so does not count as a number at all.
INSTANTIATE_TEST_SUITE_P(
    Status, Names,
    ::testing::Values(
        Named{"Hex", {"status", "0x602"}, "0x602  1538  KEZ_ERROR_IPC_CLOSED\n"},
        Named{"DecimalNameAnyCase",
              {"status", "1538", "kez_error_ipc_closed", "0x80f", "0"},
              "0x602  1538  KEZ_ERROR_IPC_CLOSED\n"
              "0x602  1538  KEZ_ERROR_IPC_CLOSED\n"
              "0x80F  2063  KEZ_ERROR_DEVICE_SESION_INIT_FAILURE\n"
              "0x000     0  KEZ_SUCCESS_IN_PROCESS\n"},
        Named{"NoCode",
              {"status", "0x730", "0x72F", "0xFFFFFFFF"},
              "0x730  1840  KEZ_ERROR_INVALID_APP\n",
              "kez status: 0x72F (1839) is not a status code\n"
              "kez status: 0xFFFFFFFF (4294967295) is not a status code\n",
              1},
        Named{"DecimalThatWasMeantAsHex",
              {"status", "602"},
              "",
              "kez status: 0x25A (602) is not a status code\n"
              "kez status: hint: read as hex, 0x602 is KEZ_ERROR_IPC_CLOSED\n",
              1},
        Named{"NeitherNumberNorName",
              {"status", "KEZ_ERROR_IPC_LOST", "0x100000000"},
              "",
              "kez status: 'KEZ_ERROR_IPC_LOST' is neither a number nor the name of a status "
              "code\n"
              "kez status: '0x100000000' is neither a number nor the name of a status code\n",
              1}),
    [](const ::testing::TestParamInfo<Named> &info) { return std::string(info.param.name); });

// Status 1 here also means a word that was understood but is not valid; its description then stays
// on standard output and standard error is empty. Joined names are united bit by bit whichever
// sign joins them: KEZD_DBG_HB & KEZS_DBG_HB gives 0x30000010, where a bitwise AND of the two
// would leave only 0x10. In UnknownName one unknown part rejects its whole argument, although the
// parts before it are known. Several words are set apart by an empty line.
INSTANTIATE_TEST_SUITE_P(
    Level, Names,
    ::testing::Values(
        Named{"Number", {"level", "0x1000000F"}, kKezdAll},
        Named{"Name", {"level", "KEZD_DBG_ALL"}, kKezdAll},
        Named{"NamesJoined",
              {"level", "kezd_dbg_info_all | KEZ_DBG_LIB_ERR"},
              "0x10002007  no name of its own; KEZD_DBG_INFO_ALL | KEZ_DBG_LIB_ERR\n"
              "component   0x10000000  KEZD\n"
              "levels      0x00000007  ERR WARN INFO\n"
              "library     0x00002000  KEZ_DBG_LIB_ERR\n"
              "valid       yes, for KEZD: kez_validate_debug_level(0x10000000, 0x10002007) "
              "gives KEZ_SUCCESS\n"},
        Named{"TwoComponents",
              {"level", "KEZD_DBG_HB & KEZS_DBG_HB"},
              "0x30000010  KEZD_DBG_HB & KEZS_DBG_HB\n"
              "component   0x30000000  KEZD & KEZS\n"
              "levels      0x00000010  HB\n"
              "valid       no, for KEZD & KEZS: kez_validate_debug_level(0x30000000, "
              "0x30000010) gives KEZ_ERROR_INVALID_DEBUG_LEVEL\n",
              "",
              1},
        Named{"WarnAllIsNamedButInvalid",
              {"level", "0x20000003"},
              "0x20000003  KEZS_DBG_WARN_ALL\n"
              "component   0x20000000  KEZS\n"
              "levels      0x00000003  ERR WARN\n"
              "valid       no, for KEZS: kez_validate_debug_level(0x20000000, 0x20000003) gives "
              "KEZ_ERROR_INVALID_DEBUG_LEVEL\n",
              "",
              1},
        Named{"EveryKindOfBit",
              {"level", "0x42010110"},
              "0x42010110  no name of its own; 0x40000010 | KEZ_DBG_LIB_VERB | 0x02000100\n"
              "component   0x40000000  KEZM\n"
              "levels      0x00000010  HB\n"
              "library     0x00010000  KEZ_DBG_LIB_VERB (0x00010000 lies outside "
              "KEZ_DBG_LEVEL_MASK, so no log call meets it)\n"
              "partial     0x02000000  the partial-line bit, which only a log call's flags "
              "carry\n"
              "other       0x00000100  bits of no meaning\n"
              "valid       no, for KEZM: kez_validate_debug_level(0x40000000, 0x42010110) gives "
              "KEZ_ERROR_INVALID_DEBUG_LEVEL\n",
              "",
              1},
        Named{"NoComponent",
              {"level", "0x1000", "0"},
              "0x00001000  KEZ_DBG_LIB_DFLT\n"
              "component   0x00000000  none: a word without a component lets no log record "
              "through\n"
              "levels      0x00000000  none\n"
              "library     0x00001000  KEZ_DBG_LIB_DFLT\n"
              "valid       no, for no component: kez_validate_debug_level(0x00000000, "
              "0x00001000) gives KEZ_ERROR_INVALID_PARM\n"
              "\n"
              "0x00000000  no name of its own\n"
              "component   0x00000000  none: a word without a component lets no log record "
              "through\n"
              "levels      0x00000000  none\n"
              "valid       no, for no component: kez_validate_debug_level(0x00000000, "
              "0x00000000) gives KEZ_ERROR_INVALID_PARM\n",
              "",
              1},
        Named{"UnknownName",
              {"level", "KEZD_DBG_LOUD", "KEZD_DBG_ALL|0x1000|KEZS_LOUD"},
              "",
              "kez level: 'KEZD_DBG_LOUD' is neither a number nor names of debug levels\n"
              "kez level: 'KEZD_DBG_ALL|0x1000|KEZS_LOUD' is neither a number nor names of "
              "debug levels\n",
              1}),
    [](const ::testing::TestParamInfo<Named> &info) { return std::string(info.param.name); });

// The library's verdict, shown for the words its rules single out.
TEST(Level, ShowsWhatTheLibraryDecides) {
    // No verdict is written beside these words. Each is asked of the library at run time, so the
    // test holds the tool to the library even when the library's rules change.
    for (uint32_t word :
         {0x10000000u, 0x10000010u, 0x10002007u, 0x10010010u, 0x10000003u, 0x10003007u, 0x10000107u,
          0x2000000Fu, 0x20002007u, 0x40000007u, 0x40000000u, 0x80000001u}) {
        char arg[16];
        // Eight hex digits with "0x" and the terminating null take 11 bytes of the 16.
        std::snprintf(arg, sizeof arg, "0x%08X", word);
        auto r = run_tool({"level", arg});
        // The component handed over is cut from the word itself, the same pair of arguments that
        // the tool prints in its "valid" line.
        const bool valid = kez_validate_debug_level(word & KEZ_DBG_COMP_MASK, word) == KEZ_SUCCESS;
        EXPECT_EQ(r.exit_status, valid ? 0 : 1) << r.err;
        // The leading newline ties the match to the start of a line, and the text up to ", for "
        // keeps yes and no apart.
        EXPECT_NE(r.out.find(std::string("\nvalid       ") + (valid ? "yes" : "no") + ", for "),
                  std::string::npos)
            << arg << ": " << r.out;
    }
}

// The lines of a --list: "VALUE  ...  NAME", each value once.
std::vector<std::pair<uint32_t, std::string>> list_of(const std::string &subcommand) {
    // Runs the subcommand with --list and returns its lines as value and name in the order
    // printed, so callers can check order and duplicates themselves.
    auto r = run_tool({subcommand, "--list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::pair<uint32_t, std::string>> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // The name follows the last double space. Searching from the end skips the decimal column
        // that may stand between value and name.
        size_t name = line.rfind("  ");
        // Base 16 lets std::stoul accept the "0x" prefix; the value ends at the first space.
        lines.emplace_back(std::stoul(line.substr(0, line.find(' ')), nullptr, 16),
                           line.substr(name + 2));
    }
    return lines;
}

// Status codes are checked against the header's own map, so a code added there needs no change
// here. Level words have no such map in this test and are held by their count, their first and
// last entries and the library's name for each.
TEST(NameLists, HoldEveryCodeAndEveryNamedWordByTheLibrarysNames) {
    // Every row of the header's map, in its order.
    const std::vector<std::pair<uint32_t, std::string>> map = {
#define KEZ_TEST_ROW_(name, value, cxx) {value, #name},
        KEZ_STATUS_MAP(KEZ_TEST_ROW_)
#undef KEZ_TEST_ROW_
    };
    // Comparing the vectors checks order as well as content.
    auto codes = list_of("status");
    EXPECT_EQ(codes, map);
    std::set<uint32_t> seen;
    for (const auto &[value, name] : codes) {
        // insert reports false in second when the value was already there, which is how a repeated
        // value is caught.
        EXPECT_TRUE(seen.insert(value).second) << value;
        EXPECT_EQ(name, kez_status_string(value));
    }

    auto words = list_of("level");
    // A named level word added to or taken from the list changes this number.
    EXPECT_EQ(words.size(), 31u);
    seen.clear();
    for (const auto &[value, name] : words) {
        EXPECT_TRUE(seen.insert(value).second) << value;
        EXPECT_EQ(name, kez_debug_level_string(value));
    }
    EXPECT_EQ(words.front(), std::make_pair(0x1000u, std::string("KEZ_DBG_LIB_DFLT")));
    EXPECT_EQ(words.back(), std::make_pair(0x8000000Fu, std::string("KEZC_DBG_ALL")));
}

// A wrong command line ends with status 2 and prints nothing on standard output, which sets it
// apart from the 1 given for a code or word that is judged and refused.
TEST(NameCommands, WrongCommandLinesAreRefused) {
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"status"}, "kez status: give a status code (a number or a name), or --list"},
        {{"status", "--list", "1"}, "kez status: --list takes no codes beside it"},
        {{"status", "--bogus"}, "kez status: unknown option '--bogus'"},
        {{"status", "0x602", "--list=yes"}, "kez status: unknown option '--list=yes'"},
        {{"level"}, "kez level: give a debug flag word (a number or names), or --list"},
        {{"level", "1", "--list"}, "kez level: --list takes no words beside it"},
        {{"level", "--bogus"}, "kez level: unknown option '--bogus'"},
    };
    for (const auto &c : cases) {
        auto r = run_tool(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.args.back();
        EXPECT_EQ(r.out, "");
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test. The added newline makes the message the whole first line.
        EXPECT_EQ(r.err.rfind(std::string(c.message) + "\n", 0), 0u) << r.err;
        const std::string command = c.args.front();
        EXPECT_NE(r.err.find("(kez help " + command + " shows its usage)"), std::string::npos)
            << r.err;
    }
    // After "--", what looks like an option is a code.
    auto r = run_tool({"status", "--", "--list"});
    // Status 1 instead of 2 shows that "--list" got past the option parsing and was looked up as a
    // code.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "kez status: '--list' is neither a number nor the name of a status code\n");
}

// The usage of status and level is matched up to the end of its line; that of decode has no
// newline here, so more may follow it on the same line.
TEST(NameCommands, HelpShowsThem) {
    const struct {
        const char *command, *usage;
    } cases[] = {
        {"decode", "usage: kez decode [--frame | --stream] [--hex] [-o FORMAT] [--tags FILE]"},
        {"status", "usage: kez status CODE... | --list\n"},
        {"level", "usage: kez level WORD... | --list\n"},
    };
    for (const auto &c : cases) {
        auto r = run_tool({"help", c.command});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
    }
}

}  // namespace
