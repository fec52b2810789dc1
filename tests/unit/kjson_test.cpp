/*
 * Tests KJson, which parses text into a Document and hands out Value, Array and Object views whose
 * to_* conversions return the caller's default when the type does not match. The tests cover
 * lookup and sizes, conversions between types, the order for_each visits in, values kept after
 * their Document is gone, and a table of texts that must give an invalid Document, including
 * nesting past kMaxDepth.
 */
#include "support/kjson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "param_names.h"

namespace {

TEST(KJsonTest, ReadsARuleLikeDocument) {
    // The array's second element is the string "x", checked below as a string.
    const auto document = KJson::Document::fromJson(
        R"([{"id": 3, "name": "slow", "threshold": 2.5, "enabled": true, "tags": ["a", "b"], "opts": {}}, "x"])");
    ASSERT_TRUE(document.is_valid()) << document.error();
    EXPECT_EQ(document.error(), "");
    const KJson::Array rules = document.array();
    ASSERT_TRUE(rules.is_array());
    EXPECT_EQ(rules.size(), 2u);
    EXPECT_FALSE(rules.is_empty());

    const KJson::Object rule = rules.at(0).to_object();
    ASSERT_TRUE(rule.is_object());
    EXPECT_TRUE(rule.contains("name"));
    EXPECT_FALSE(rule.contains("missing"));
    EXPECT_EQ(rule.value("id").to_int(-1), 3);
    EXPECT_EQ(rule.value("name").to_string("none"), "slow");
    EXPECT_DOUBLE_EQ(rule.value("threshold").to_number(0), 2.5);
    // An integer also converts to a number.
    EXPECT_DOUBLE_EQ(rule.value("id").to_number(0), 3.0);
    EXPECT_TRUE(rule.value("enabled").to_bool(false));
    EXPECT_EQ(rule.value("tags").to_array().size(), 2u);
    EXPECT_TRUE(rule.value("opts").to_object().is_object());
    EXPECT_EQ(rule.size(), 6u);
    EXPECT_TRUE(rules.at(1).is_string());
    // at past the end gives an invalid Value rather than throwing.
    EXPECT_FALSE(rules.at(2).is_valid());
}

TEST(KJsonTest, ConversionsOfOtherTypesGiveTheDefault) {
    const auto document = KJson::Document::fromJson(
        R"({"s": "7", "n": 7, "f": 7.5, "big": 18446744073709551615, "null": null})");
    const KJson::Object object = document.object();
    // No coercion between strings and numbers: the wrong type gives the default.
    EXPECT_EQ(object.value("s").to_int(-1), -1);
    EXPECT_DOUBLE_EQ(object.value("s").to_number(-1), -1);
    EXPECT_EQ(object.value("n").to_string("dflt"), "dflt");
    EXPECT_EQ(object.value("f").to_int(-1), -1);    // not integral
    EXPECT_EQ(object.value("big").to_int(-1), -1);  // out of range
    EXPECT_FALSE(object.value("n").to_object().is_valid());
    EXPECT_FALSE(object.value("n").to_array().is_valid());
    EXPECT_TRUE(object.value("null").is_null());
    EXPECT_EQ(object.value("missing").to_string("dflt"), "dflt");
    // The root is an object, so array() gives an invalid, empty Array.
    EXPECT_FALSE(document.array().is_valid());
    EXPECT_EQ(document.array().size(), 0u);
    EXPECT_TRUE(document.array().is_empty());
    // A number with an integral value such as 5.0 converts to int 5, unlike 7.5 or a value beyond
    // the int range.
    EXPECT_EQ(KJson::Document::fromJson("5.0").root().to_int(-1), 5);
}

TEST(KJsonTest, ForEachVisitsArraysInDocumentOrder) {
    const auto document = KJson::Document::fromJson(R"(["z", "a", 3, "m"])");
    std::vector<std::string> seen;
    // The number 3 gives the default "#" but keeps its place in the order.
    document.array().for_each([&](const KJson::Value& value) { seen.push_back(value.to_string("#")); });
    EXPECT_EQ(seen, (std::vector<std::string>{"z", "a", "#", "m"}));

    std::vector<std::string> keys;
    KJson::Document::fromJson(R"({"b": 1, "a": 2})")
        .object()
        .for_each([&](const std::string& key, const KJson::Value&) { keys.push_back(key); });
    // Object keys are visited a then b although the text lists b first.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST(KJsonTest, ElementsOutliveTheirDocument) {
    KJson::Value kept;
    {
        const auto document = KJson::Document::fromJson(R"({"list": ["kept"]})");
        // The copied Value is assigned inside the scope and read after the Document is destroyed.
        kept = document.object().value("list").to_array().at(0);
    }
    EXPECT_EQ(kept.to_string(), "kept");
}

struct RejectCase {
    const char* what;
    std::string text;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << paramLabel(c.what);
}

class KJsonRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(KJsonRejects, GivesAnInvalidDocument) {
    const auto document = KJson::Document::fromJson(GetParam().text);
    EXPECT_FALSE(document.is_valid());
    EXPECT_FALSE(document.is_array());
    EXPECT_FALSE(document.error().empty());
    EXPECT_EQ(document.array().size(), 0u);
    // An invalid document's root converts to the caller's default.
    EXPECT_EQ(document.root().to_string("dflt"), "dflt");
}

// "hostile nesting" is 100000 unclosed '['; "one level too deep" is kMaxDepth + 1 balanced
// brackets.
INSTANTIATE_TEST_SUITE_P(
    Table, KJsonRejects,
    testing::Values(RejectCase{"empty", ""}, RejectCase{"open array", "["},
                    RejectCase{"missing member value", "{\"a\":}"}, RejectCase{"trailing comma", "[1,]"},
                    RejectCase{"bad literal", "nul"}, RejectCase{"trailing text", "[1] trailing"},
                    RejectCase{"single quotes", "{'a': 1}"}, RejectCase{"not UTF-8", "\"\xff\xfe\""},
                    RejectCase{"hostile nesting", std::string(100000, '[')},
                    RejectCase{"one level too deep", std::string(KJson::Document::kMaxDepth + 1, '[') +
                                                         std::string(KJson::Document::kMaxDepth + 1, ']')}));

TEST(KJsonTest, NestingUpToTheLimitIsAccepted) {
    const int depth = KJson::Document::kMaxDepth;
    const auto document = KJson::Document::fromJson(std::string(depth, '[') + std::string(depth, ']'));
    EXPECT_TRUE(document.is_valid()) << document.error();
    // Builds kMaxDepth nested objects, each {"a": wrapping the next, with 1 innermost and
    // kMaxDepth closing braces.
    const auto objects = KJson::Document::fromJson([] {
        std::string text;
        for (int i = 0; i < KJson::Document::kMaxDepth; ++i)
            text += "{\"a\":";
        text += "1";
        text += std::string(KJson::Document::kMaxDepth, '}');
        return text;
    }());
    EXPECT_TRUE(objects.is_valid()) << objects.error();
}

TEST(KJsonTest, NullTextIsInvalid) {
    // A null C string gives an invalid document.
    EXPECT_FALSE(KJson::Document::fromJson(static_cast<const char*>(nullptr)).is_valid());
}

}  // namespace
