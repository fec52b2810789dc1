// Matching function idents against many rule expressions at once: the same answers as
// matching each expression alone and whole, and expressions too big to compile refused
// one by one without taking the others with them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "monitor/monitor_function_matcher.h"

namespace {

using Monitor::FunctionMatcher;

// Each expression probes one behaviour: a plain name, a prefix pattern, namespaced getters and
// setters with alternation, an anchoring trap where "app_function_1" must not match
// "app_function_10", a case-insensitive flag, an alternation of two unrelated shapes, and the
// nested repetition "(a+)+$", which RE2 runs in linear time.
const std::vector<std::string> kExpressions = {
    "strlen",
    "str.*",
    "App\\\\Controller\\\\[A-Za-z]+::(get|set)\\w*",
    "app_function_1",
    "app_function_1\\d+",
    "(?i)PDO::query",
    ".*Closure.*|/srv/www/index\\.php:12",
    "(a+)+$",
};

// The idents include near misses for each expression, a 5000-character run of 'a' ending in 'b'
// that "(a+)+$" must reject without blowing up, and the empty ident.
const std::vector<std::string> kIdents = {
    "strlen",
    "strpos",
    "substr",
    "App\\Controller\\Home::getName",
    "App\\Controller\\Home\\Inner::getName",
    "App\\Controller\\Home::render",
    "app_function_1",
    "app_function_10",
    "app_function_2",
    "pdo::QUERY",
    "/srv/www/index.php:12",
    "/srv/www/index.php:123",
    "{closure}",
    std::string(5000, 'a') + "b",
    "",
};

// This is the reference answer: it compiles each expression alone, quietly, and requires FullMatch
// over the whole ident. It collects the matching indexes in ascending order, so the matcher must
// return the same indexes in the same order.
std::vector<size_t> one_by_one(const std::string& ident) {
    std::vector<size_t> found;
    for (size_t i = 0; i < kExpressions.size(); ++i) {
        if (RE2::FullMatch(ident, RE2(kExpressions[i], RE2::Quiet))) found.push_back(i);
    }
    return found;
}

TEST(FunctionMatcher, AnswersAsEachExpressionMatchedAloneAndWhole) {
    FunctionMatcher matcher;
    EXPECT_TRUE(matcher.assign(kExpressions).empty());
    for (const auto& ident : kIdents)
        EXPECT_EQ(matcher.matches(ident), one_by_one(ident)) << ident;
    // Decided once, the same answer again.
    for (const auto& ident : kIdents)
        EXPECT_EQ(matcher.matches(ident), one_by_one(ident)) << ident;
}

// After reassignment "strlen" answers {1}, from "str.*" at its new index. The earlier answer {0}
// must not survive, and an empty assignment must leave nothing matching.
TEST(FunctionMatcher, NewExpressionsReplaceTheDecisionsOfTheOldOnes) {
    FunctionMatcher matcher;
    matcher.assign({"strlen"});
    EXPECT_EQ(matcher.matches("strlen"), std::vector<size_t>{0});
    matcher.assign({"strpos", "str.*"});
    EXPECT_EQ(matcher.matches("strlen"), std::vector<size_t>{1});
    matcher.assign({});
    EXPECT_TRUE(matcher.matches("strlen").empty());
}

// Each of the 10000 expressions carries its own number. "module9999_run" matches only 9999,
// because "module999_.*" needs '_' right after its digits. "Cart::total" matches nothing, because
// the expression requires get or set followed by a capital letter.
TEST(FunctionMatcher, ThousandsOfExpressionsEachFindTheirOwnFunction) {
    std::vector<std::string> expressions;
    for (int i = 0; i < 10000; ++i) {
        const std::string n = std::to_string(i);
        expressions.push_back("module" + n + "_.*|Vendor\\\\Module" + n +
                              "\\\\[A-Za-z]+::(get|set)[A-Z]\\w*");
    }
    FunctionMatcher matcher;
    EXPECT_TRUE(matcher.assign(expressions).empty());
    EXPECT_EQ(matcher.matches("module9999_run"), std::vector<size_t>{9999});
    EXPECT_EQ(matcher.matches("Vendor\\Module42\\Cart::getTotal"), std::vector<size_t>{42});
    EXPECT_TRUE(matcher.matches("Vendor\\Module42\\Cart::total").empty());
    EXPECT_TRUE(matcher.matches("strlen").empty());
}

// Only index 1 is refused. The surviving expressions keep their original indexes 0 and 2 rather
// than being renumbered.
TEST(FunctionMatcher, AnExpressionTooBigToCompileIsRefusedAloneAndMatchesNothing) {
    // Repetitions that parse, but whose program exceeds the memory budget.
    std::string huge;
    for (int i = 0; i < 1200; ++i)
        huge += "[a-z]{1000}";
    ASSERT_TRUE(FunctionMatcher::parse_error(huge).empty());
    FunctionMatcher matcher;
    const auto refused = matcher.assign({"strlen", huge, "strpos"});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].index, 1u);
    EXPECT_FALSE(refused[0].error.empty());
    EXPECT_EQ(matcher.matches("strlen"), std::vector<size_t>{0});
    EXPECT_EQ(matcher.matches("strpos"), std::vector<size_t>{2});
    EXPECT_TRUE(matcher.matches(std::string(1000, 'a')).empty());
}

// The parse error text is RE2's own, unchanged, and it is empty for a valid expression.
TEST(FunctionMatcher, ParseErrorsAreTheEnginesOwn) {
    EXPECT_EQ(FunctionMatcher::parse_error("build_(report"), RE2("build_(report", RE2::Quiet).error());
    EXPECT_TRUE(FunctionMatcher::parse_error("build_report").empty());
}

}  // namespace
