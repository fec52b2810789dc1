/*
 * Checks KVariant, a tagged value that holds nothing, null, a boolean, one of four integer widths,
 * a double, a string or JSON text. A parameterised table checks each constructor's kind and text
 * form and that a copy compares equal. The other tests pin each kind's number and show that typed
 * reads of another kind give defaults. They also show that equality takes the kind into account,
 * and how null text and moves behave.
 */
#include "support/kvariant.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include "param_names.h"

namespace {

struct KindCase {
    KVariant value;
    KVariant::Kind kind;
    const char* text;
};

// Names each case by its kind number and its text passed through paramLabel.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << "kind" << int{c.kind} << "_" << paramLabel(c.text);
}

class KVariantKinds : public testing::TestWithParam<KindCase> {};

TEST_P(KVariantKinds, KindAndTextForm) {
    const KindCase& c = GetParam();
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(static_cast<int>(c.value.kind()), static_cast<int>(c.kind));
    EXPECT_EQ(c.value.toString(), c.text);
    EXPECT_EQ(KVariant(c.value), c.value);
}

// The length-taking constructors read only that many characters: ("text and more", 4) gives "text"
// and ("{}xyz", 2) gives "{}". The largest uint64 is printed in full.
INSTANTIATE_TEST_SUITE_P(
    Table, KVariantKinds,
    testing::Values(KindCase{KVariant(), KVariant::kEmpty, ""},
                    KindCase{KVariant::createNull(), KVariant::kNull, "null"},
                    KindCase{KVariant(true), KVariant::kBool, "true"},
                    KindCase{KVariant(false), KVariant::kBool, "false"},
                    KindCase{KVariant(int32_t{-7}), KVariant::kInt32, "-7"},
                    KindCase{KVariant(uint32_t{4000000000u}), KVariant::kUInt32, "4000000000"},
                    KindCase{KVariant(int64_t{-9000000000}), KVariant::kInt64, "-9000000000"},
                    KindCase{KVariant(uint64_t{18446744073709551615u}), KVariant::kUInt64,
                             "18446744073709551615"},
                    KindCase{KVariant(2.5), KVariant::kDouble, "2.5"},
                    KindCase{KVariant("text"), KVariant::kString, "text"},
                    KindCase{KVariant("text and more", 4), KVariant::kString, "text"},
                    KindCase{KVariant(std::string("owned")), KVariant::kString, "owned"},
                    KindCase{KVariant::createJson("[1,2]"), KVariant::kJson, "[1,2]"},
                    KindCase{KVariant::createJson("{}xyz", 2), KVariant::kJson, "{}"}));

// Pins every kind's number, so reordering the enum fails here.
TEST(KVariantTest, KindNumbersAreFixed) {
    EXPECT_EQ(KVariant::kEmpty, 0);
    EXPECT_EQ(KVariant::kNull, 1);
    EXPECT_EQ(KVariant::kBool, 2);
    EXPECT_EQ(KVariant::kInt32, 3);
    EXPECT_EQ(KVariant::kUInt32, 4);
    EXPECT_EQ(KVariant::kInt64, 5);
    EXPECT_EQ(KVariant::kUInt64, 6);
    EXPECT_EQ(KVariant::kDouble, 7);
    EXPECT_EQ(KVariant::kString, 8);
    EXPECT_EQ(KVariant::kJson, 9);
}

TEST(KVariantTest, TypedReadsGiveDefaultsForOtherKinds) {
    const KVariant number(int64_t{42});
    EXPECT_EQ(number.asInt64(), 42);
    // A value of another kind reads as the default: an int64 of 42 gives 0 as int32, not a
    // narrowed 42.
    EXPECT_EQ(number.asInt32(), 0);
    EXPECT_EQ(number.asUInt64(), 0u);
    EXPECT_FALSE(number.asBool());
    EXPECT_EQ(number.text(), "");
    EXPECT_EQ(KVariant(uint32_t{7}).asUInt32(), 7u);
    EXPECT_DOUBLE_EQ(KVariant(0.25).asDouble(), 0.25);
    EXPECT_TRUE(KVariant(true).asBool());
    EXPECT_EQ(KVariant::createJson("[]").text(), "[]");
}

TEST(KVariantTest, StringAndJsonOfTheSameTextDiffer) {
    // Equal text does not make values equal when the kinds differ, and neither does an equal
    // number held at another width.
    EXPECT_NE(KVariant("[]"), KVariant::createJson("[]"));
    EXPECT_EQ(KVariant("[]"), KVariant(std::string("[]")));
    EXPECT_NE(KVariant(int32_t{1}), KVariant(int64_t{1}));
    // Empty and null are separate states.
    EXPECT_NE(KVariant(), KVariant::createNull());
    EXPECT_EQ(KVariant(), KVariant());
}

TEST(KVariantTest, NullTextGivesAnEmptyString) {
    EXPECT_EQ(KVariant(static_cast<const char*>(nullptr)).text(), "");
    // A null pointer with a non-zero length still makes a string, with empty text.
    EXPECT_EQ(KVariant(nullptr, 5).kind(), KVariant::kString);
    EXPECT_EQ(KVariant::createJson(nullptr, 3).text(), "");
}

TEST(KVariantTest, MoveLeavesTheSourceEmpty) {
    KVariant source = KVariant::createJson("{\"a\":1}");
    KVariant moved(std::move(source));
    EXPECT_EQ(moved.text(), "{\"a\":1}");
    EXPECT_TRUE(source.isEmpty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined

    KVariant target(int32_t{5});
    target = std::move(moved);
    EXPECT_TRUE(target.isJson());
    EXPECT_TRUE(moved.isEmpty());  // NOLINT(bugprone-use-after-move)

    // Copy assignment leaves the source intact, unlike the moves above.
    KVariant copy;
    copy = target;
    EXPECT_EQ(copy, target);
}

}  // namespace
