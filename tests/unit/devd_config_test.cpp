// The development daemon's configuration file: format, errors, reload ids, change watch.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cache_file_bytes.h"
#include "devd/devd_config.h"

namespace {

using korva::protobuf::Config::Value;

// Checks each kind against the proto field named after it. Namespaces and values keep the order of
// the file, not a sorted one: "zeta" comes before "demo". A "double" written as the integer 2 is
// still read as a double.
TEST(DevdConfigFile, EveryKindInFileOrder) {
    std::string error;
    const auto parsed = Devd::parseConfig(R"({"id": 3, "namespaces": {
        "zeta": {"rules": {"json": [{"a": 1}, "b"]}},
        "demo": {"flag": {"bool": true}, "n": {"int": -5}, "u": {"uint": 5}, "d": {"double": 1.5},
                 "i": {"double": 2}, "s": {"string": "x"}, "none": {"empty": null}}}})",
                                          error);
    // ASSERT stops the test before `parsed` is dereferenced, and streams the parser's error text
    // into the failure message.
    ASSERT_TRUE(parsed) << error;
    // The file's id shows up twice: as the optional fileId and as the id field of the set itself.
    EXPECT_EQ(parsed->fileId, 3u);
    const auto& set = parsed->set;
    EXPECT_EQ(set.id(), 3u);
    ASSERT_EQ(set.namespaces_size(), 2);
    EXPECT_EQ(set.namespaces(0).name(), "zeta");
    // "rules" is the only value of "zeta", so it sits at index 0.
    const auto& rules = set.namespaces(0).values(0);
    EXPECT_EQ(rules.kind(), Value::KIND_JSON);
    // The spaces of the source text are gone, so json values come back compactly serialized rather
    // than as written.
    EXPECT_EQ(rules.json_value(), R"([{"a":1},"b"])");

    const auto& demo = set.namespaces(1);
    // Seven members in "demo", and their indices follow the file order from "flag" to "none".
    ASSERT_EQ(demo.values_size(), 7);
    EXPECT_EQ(demo.values(0).name(), "flag");
    EXPECT_TRUE(demo.values(0).bool_value());
    EXPECT_EQ(demo.values(1).int64_value(), -5);
    EXPECT_EQ(demo.values(2).kind(), Value::KIND_UINT64);
    EXPECT_EQ(demo.values(2).uint64_value(), 5u);
    EXPECT_EQ(demo.values(3).double_value(), 1.5);
    EXPECT_EQ(demo.values(4).double_value(), 2.0);
    EXPECT_EQ(demo.values(5).string_value(), "x");
    // "empty" with null gives a value of kind KIND_EMPTY whose value field is left unset.
    EXPECT_EQ(demo.values(6).kind(), Value::KIND_EMPTY);
    EXPECT_EQ(demo.values(6).value_case(), Value::VALUE_NOT_SET);
}

// Without "id", fileId is empty rather than zero, and the set's id defaults to 0. The bare object
// "{}" is accepted too, so "namespaces" may be left out as well.
TEST(DevdConfigFile, IdIsOptional) {
    std::string error;
    const auto parsed = Devd::parseConfig(R"({"namespaces": {}})", error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_FALSE(parsed->fileId);
    EXPECT_EQ(parsed->set.id(), 0u);
    EXPECT_TRUE(Devd::parseConfig("{}", error));
}

// Every error starts with the dotted path to the member at fault, so one table of text and
// expected prefix covers all the checks.
TEST(DevdConfigFile, ErrorsNameTheOffendingMember) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The id range is that of uint32, so -1 and 4294967296 both fail. 9223372036854775808 is one
    // past the int64 maximum. A trailing comma makes the whole text invalid JSON.
    const Case cases[] = {
        {"[1]", "configuration: expected a JSON object"},
        {R"({"id": -1})", "id: expected an integer from 0 to 4294967295"},
        {R"({"id": 4294967296})", "id: expected an integer from 0 to 4294967295"},
        {R"({"ids": 1})", "ids: unknown member"},
        {R"({"namespaces": []})", "namespaces: expected an object of namespaces"},
        {R"({"namespaces": {"a": 1}})", "namespaces.a: expected an object of values"},
        {R"({"namespaces": {"a": {"b": 1}}})", "namespaces.a.b: expected an object with one member"},
        {R"({"namespaces": {"a": {"b": {"int": 1, "uint": 2}}}})",
         "namespaces.a.b: expected an object with one member"},
        {R"({"namespaces": {"a": {"b": {"float": 1}}}})", "namespaces.a.b: unknown kind \"float\""},
        {R"({"namespaces": {"a": {"b": {"int": 1.5}}}})", "namespaces.a.b: expected an integer"},
        {R"({"namespaces": {"a": {"b": {"int": 9223372036854775808}}}})",
         "namespaces.a.b: integer out of range"},
        {R"({"namespaces": {"a": {"b": {"uint": -1}}}})", "namespaces.a.b: expected a non-negative integer"},
        {R"({"namespaces": {"a": {"b": {"bool": 1}}}})", "namespaces.a.b: expected true or false"},
        {R"({"namespaces": {"a": {"b": {"string": 1}}}})", "namespaces.a.b: expected a string"},
        {R"({"namespaces": {"a": {"b": {"double": "1"}}}})", "namespaces.a.b: expected a number"},
        {R"({"namespaces": {"a": {"b": {"empty": 0}}}})", "namespaces.a.b: \"empty\" takes null"},
        {R"({"id": 1,})", "invalid JSON"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Devd::parseConfig(c.text, error)) << c.text;
        // rfind with position 0 returns 0 only when error begins with the expected text, so the
        // message may carry more detail after that prefix.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
    }
    // configFromJson reports failure by throwing std::invalid_argument instead of filling an error
    // string.
    EXPECT_THROW(Devd::configFromJson("[]"), std::invalid_argument);
}

// 500 nested arrays inside a "json" value are accepted. 100000 are refused with the 512-level
// message, and the test expects that error string rather than a crash.
TEST(DevdConfigFile, DeepNestingIsRefusedBeforeItCanExhaustTheStack) {
    // The lambda puts depth opening and depth closing brackets in one value. The four objects
    // around it (top, namespaces, a, b) bring 500 arrays to 504 levels, still under the 512 limit.
    const auto nested = [](int depth) {
        return R"({"namespaces": {"a": {"b": {"json": )" + std::string(depth, '[') + std::string(depth, ']') +
               "}}}}";
    };
    std::string error;
    EXPECT_TRUE(Devd::parseConfig(nested(500), error)) << error;
    EXPECT_FALSE(Devd::parseConfig(nested(100000), error));
    EXPECT_EQ(error, "configuration: nested deeper than 512 levels");
}

// A file id that differs from the previous one is taken as is, even when lower or 0. A missing id,
// or one equal to the previous, counts on by one. 4294967295 wraps to 1, skipping 0.
TEST(DevdConfigFile, ReloadTakesTheFilesNewIdOrCountsOn) {
    struct Case {
        std::uint32_t previous;
        std::optional<std::uint32_t> fileId;
        std::uint32_t next;
    };
    const Case cases[] = {
        {3, std::nullopt, 4}, {3, 3u, 4}, {3, 9u, 9}, {3, 1u, 1}, {3, 0u, 0}, {4294967295u, std::nullopt, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Devd::nextConfigId(c.previous, c.fileId), c.next) << c.previous;
}

// A missing file fails with "cannot read the file"; once it is written, the same path loads.
TEST(DevdConfigFile, LoadsFromAFile) {
    CacheFileBytes::TempDirectory directory;
    const std::string path = directory.file("conf.json");
    std::string error;
    EXPECT_FALSE(Devd::loadConfigFile(path, error));
    EXPECT_EQ(error, "cannot read the file");
    CacheFileBytes::writeFile(path, R"({"id": 8})");
    const auto parsed = Devd::loadConfigFile(path, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->fileId, 8u);
}

// changed() reports true once per change, then false until the next change. Deleting the file
// counts as a change, and so does creating it again.
TEST(DevdConfigFile, WatchNoticesEachChange) {
    CacheFileBytes::TempDirectory directory;
    const std::string path = directory.file("conf.json");
    CacheFileBytes::writeFile(path, "{}");
    Devd::FileWatch watch(path);
    EXPECT_FALSE(watch.changed());
    CacheFileBytes::writeFile(path, R"({"id": 1})");  // another size
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());
    std::filesystem::remove(path);
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());
    CacheFileBytes::writeFile(path, R"({"id": 1})");
    EXPECT_TRUE(watch.changed());
}

}  // namespace
