// The fault rules of `kez proxy`, parsed in this process: what each rule
// gives, what each refusal says, and the one list of the rules' words that
// the parser, the usage text, the completion and the manual all follow.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "proxy.h"
#include "tool.h"

namespace {

using kez::tool::UsageError;
using namespace kez::tool::proxy;

// |form| with each placeholder given a value: "stall=B/T" is "stall=10/50ms".
std::string sample(std::string form) {
    const std::pair<const char *, const char *> values[] = {
        {"[=L]", "=0"}, {"B", "10"}, {"T", "50ms"}, {"N", "2"}, {"P", "0.5"}, {"SIDE", "listener"}};
    for (const auto &[placeholder, value] : values)
        for (size_t at; (at = form.find(placeholder)) != std::string::npos;)
            form.replace(at, std::string(placeholder).size(), value);
    return form;
}

// Each word of the list, written as its form shows it, makes a rule the
// parser takes: a fault alone, a word that picks with a fault it goes with.
TEST(ProxyRuleWords, TheParserTakesEveryWordAsItsFormIsWritten) {
    for (const RuleWord &w : kRuleWords) {
        SCOPED_TRACE(w.form);
        const std::string word = sample(w.form);
        const std::string name = w.name;
        const std::string rule = w.kind == RuleWord::fault ? word
                                 : name == "side"          ? "pause=1s," + word
                                 : name == "reset"         ? "cut=1," + word
                                                           : "flip," + word;
        Rule r;
        ASSERT_NO_THROW(r = parse_rule(rule)) << rule;
        if (w.kind == RuleWord::fault) {
            EXPECT_EQ(w.action, r.action);
        }
    }
}

TEST(ProxyRuleWords, EachRuleGivesWhatItSays) {
    const Rule stall = parse_rule("stall=7/2s,every=3,from=listener");
    EXPECT_EQ(Action::stall, stall.action);
    EXPECT_EQ(7u, stall.bytes);
    EXPECT_EQ(Millis(2000), stall.time);
    EXPECT_EQ(When::every, stall.when);
    EXPECT_EQ(3u, stall.n);
    EXPECT_EQ(Side::listener, stall.from);

    const Rule length = parse_rule("length,frame=4");
    EXPECT_EQ(kez::frame::kMaxPayload + 1, length.length);
    EXPECT_EQ(When::nth, length.when);
    EXPECT_EQ(4u, length.n);
    EXPECT_EQ(0u, parse_rule("length=0").length);

    const Rule close = parse_rule("close,side=connector,reset,random=0.25");
    EXPECT_EQ(Action::close, close.action);
    EXPECT_EQ(Side::connector, close.side);
    EXPECT_TRUE(close.reset);
    EXPECT_EQ(When::random, close.when);
    EXPECT_DOUBLE_EQ(0.25, close.chance);

    const Rule plain = parse_rule("drop");
    EXPECT_EQ(When::every, plain.when);
    EXPECT_EQ(1u, plain.n);
    EXPECT_FALSE(plain.from);
}

TEST(ProxyRuleWords, RefusalsSayWhatIsWrongAndListTheWords) {
    const struct {
        const char *rule, *says;
    } rows[] = {
        {"bogus",
         "no fault 'bogus': cut=B, stall=B/T, flip, length[=L], delay=T, drop, twice, "
         "pause=T, close"},
        {"drop,when=3", "no key 'when': frame=N, every=N, random=P, from=SIDE, side=SIDE, reset"},
        {"cut", "cut needs a value"},
        {"flip=3", "flip takes no value"},
        {"length=5", "a length field a receiver refuses"},
        {"stall=5", "stall takes B/T"},
        {"delay=61s", "at most 60s"},
        {"delay=1h", "a time is a number of ms or s"},
        {"flip,frame=0", "frame takes a whole number from 1"},
        {"flip,random=0", "random takes a chance above 0 and at most 1"},
        {"flip,from=middle", "a side is connector or listener"},
        {"flip,reset", "reset goes with cut or close"},
        {"drop,side=listener", "side= goes with pause or close"},
        {"flip,,frame=1", "an empty word"},
        {"flip,frame", "frame needs a value"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rule);
        try {
            parse_rule(row.rule);
            ADD_FAILURE() << "taken";
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(
                          std::string("kez proxy: --fault '") + row.rule + "': ", 0),
                      0u)
                << e.what();
        }
    }
}

// Each fault alone, picking the first frame, makes a plan that says what it
// does in words of its own: a fault added to the list and left out of the
// plan or of what the proxy says of it fails here.
TEST(ProxyRuleWords, EveryFaultPlansAndSaysItself) {
    std::set<std::string> said;
    for (const RuleWord &w : kRuleWords) {
        if (w.kind != RuleWord::fault) continue;
        SCOPED_TRACE(w.form);
        const std::vector<Rule> rules = {parse_rule(sample(w.form))};
        const Plan p = plan_for(rules, Side::connector, 1, [] { return 0.0; });
        EXPECT_TRUE(p.any());
        const std::string words = describe(p);
        EXPECT_FALSE(words.empty());
        EXPECT_TRUE(said.insert(words).second) << "said of another fault too: " << words;
    }
    EXPECT_EQ(std::size(kActions), said.size());
}

// The usage text's lines list each word in its form, at the start of a line.
TEST(ProxyRuleWords, TheUsageLinesListEveryWord) {
    const std::string usage = "\n" + rule_word_lines();
    for (const RuleWord &w : kRuleWords)
        EXPECT_NE(usage.find("\n  " + std::string(w.form) + " "), std::string::npos) << w.form;
}

}  // namespace
