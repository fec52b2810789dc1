/*
 * Checks the exact bytes the code-trace writer produces by comparing them with sequences built by
 * the Bytes helper. Value cases write one value through Checkpoint::ValueWriter inside a
 * checkpoint and compare everything after the checkpoint's 4-byte header. Checkpoint cases drive
 * CT::Writer with FixedStamps, so the time and memory fields are the same on every run. Further
 * tests cover options that drop the common fields, a checkpoint that runs out of room and must
 * leave the buffer as it was, and the lookup of type names.
 */
#include "codetrace/ct_format.h"

#include <gtest/gtest.h>

#include <string>

#include "codetrace/ct_writer.h"
#include "ct_bytes.h"
#include "ct_test_values.h"

namespace {

using ct_test::Bytes;
using ct_test::NodePtr;
using namespace ct_test;

// The bytes one top-level value is written as.
std::vector<uint8_t> value_bytes(const NodePtr& value, const CT::Options& options = {}) {
    // A 4096-byte block gives every value case plenty of room, so no expectation here depends on
    // the buffer running out.
    MemBuf::Buffer buffer;
    EXPECT_TRUE(buffer.make_space(4096));
    CT::Checkpoint::Base out(buffer, CT::CheckpointType::Shutdown);
    EXPECT_TRUE(CT::Checkpoint::ValueWriter<TreeAccess>(out, options).store(value.get()));
    EXPECT_NE(out.finish(), nullptr);
    // Skips the 4-byte checkpoint header at the start of the block, so the result begins at the
    // value's tag byte; the header itself is checked by the checkpoint cases.
    return {buffer.data() + 4, buffer.write_position()};
}

// One row of the value table: the value, the bytes expected after the header, and the writer
// options, which are left at their defaults unless the row needs a different limit.
struct ValueCase {
    std::string name;
    NodePtr value;
    Bytes expected;
    CT::Options options = {};
};

// Gives gtest a readable row name to print for a failure instead of a byte dump of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds an array whose single element points back at the array through the non-owning cycle
// field, so the writer meets an array it is already inside.
NodePtr self_referencing() {
    auto array = list({});
    // The value is null, which makes TreeAccess::for_each pass the cycle pointer instead.
    array->elements.push_back({false, 0, {}, nullptr, array.get()});
    return array;
}

// One string key and one integer key that does not follow on from 0 (7), showing that each key
// carries its own tag.
NodePtr with_string_keys() {
    auto array = list({});
    array->elements.push_back({true, 0, "id", integer(5)});
    array->elements.push_back({false, 7, {}, string("x")});
    return array;
}

// An array already marked by the engine, which the writer reports only by its count, negated.
NodePtr engine_protected(int count) {
    auto array = range(count);
    array->engineProtected = true;
    return array;
}

// Items of the written array of `range(n)` from `from` to `to` (exclusive).
Bytes range_items(int from, int to) {
    Bytes out;
    // Each item is a key and a value, each a tag 4 integer of 8 bytes; in range(n) both are i, so
    // i is written twice.
    for (int i = from; i < to; ++i)
        out.u8(4).i64(i).u8(4).i64(i);
    return out;
}

// The entry that stands in for the rest of a cut array: the string key "**CUT**" and, as its
// value, the number of elements not written. With eleven elements and nine written, this is
// cut_pair(2).
Bytes cut_pair(int64_t notWritten) {
    return Bytes().u8(6).cut("**CUT**").u8(4).i64(notWritten);
}

// The element limit is shared by the whole tree. In nested_share_one_budget the first inner array
// is written whole. The second gets two items plus a cut entry for its last three. The outer array
// gets a cut entry for its one unwritten element, so both of those arrays show a count of 3. In
// third_level_cut the third nested array is replaced by the string "**CUT**". In refers_to_itself
// the inner copy is written as tag 7 with count -1.
std::vector<ValueCase> value_cases() {
    // 48 characters is the default string limit these rows rely on: s48 is written whole and s49
    // is cut.
    const std::string s48(48, 'a');
    const std::string s49(49, 'b');
    // With arrays off, an array is written as its tag and negated count with no items.
    CT::Options noArrays;
    noArrays.arrays = false;
    // Lowers the string limit so "abcdef" is cut after 5 characters.
    CT::Options short5;
    short5.maxStringLength = 5;
    // Each value is a tag byte followed by its payload: integers and floats take 8 bytes, strings
    // a 32-bit length and the text, objects a class entry and a handle, resources a name and an
    // address, and arrays a 32-bit count followed by key/value pairs. A string over the limit
    // stores its negated full length, then the kept length and the kept text, so 49 'b' gives -49,
    // 48 and 48 bytes. A cut array counts its written items plus the cut entry, so eleven elements
    // give 10 = 9 + 1.
    return {
        {"undef", tagged(0), Bytes().u8(0)},
        {"null", null(), Bytes().u8(1)},
        {"false", boolean(false), Bytes().u8(2)},
        {"true", boolean(true), Bytes().u8(3)},
        {"integer", integer(-42), Bytes().u8(4).i64(-42)},
        {"float", real(1.5), Bytes().u8(5).f64(1.5)},
        {"empty_string", string(""), Bytes().u8(6).i32(0)},
        {"string_at_limit", string(s48), Bytes().u8(6).i32(48).text(s48)},
        {"string_above_limit", string(s49), Bytes().u8(6).i32(-49).i32(48).text(std::string(48, 'b'))},
        {"string_above_short_limit", string("abcdef"), Bytes().u8(6).i32(-6).i32(5).text("abcde"), short5},
        {"object", object(0x1234, 77), Bytes().u8(8).u64(0x1234).u32(77)},
        {"resource", resource(0x5678, 0x9abc), Bytes().u8(9).u64(0x5678).u64(0x9abc)},
        {"reference", tagged(10), Bytes().u8(10)},
        {"other_tag", tagged(12), Bytes().u8(12)},
        {"empty_array", list({}), Bytes().u8(7).i32(0)},
        {"list", range(2), Bytes().u8(7).i32(2).append(range_items(0, 2))},
        {"string_keys", with_string_keys(),
         Bytes().u8(7).i32(2).u8(6).cut("id").u8(4).i64(5).u8(4).i64(7).u8(6).cut("x")},
        {"ten_elements_whole", range(10), Bytes().u8(7).i32(10).append(range_items(0, 10))},
        {"eleven_elements_cut", range(11),
         Bytes().u8(7).i32(10).append(range_items(0, 9)).append(cut_pair(2))},
        {"third_level_cut", list({list({list({integer(1)})})}),
         Bytes().u8(7).i32(1).u8(4).i64(0).u8(7).i32(1).u8(4).i64(0).u8(6).cut("**CUT**")},
        {"nested_share_one_budget", list({range(5), range(5), range(5)}),
         Bytes()
             .u8(7)
             .i32(3)
             .u8(4)
             .i64(0)
             .u8(7)
             .i32(5)
             .append(range_items(0, 5))
             .u8(4)
             .i64(1)
             .u8(7)
             .i32(3)
             .append(range_items(0, 2))
             .append(cut_pair(3))
             .append(cut_pair(1))},
        {"refers_to_itself", self_referencing(), Bytes().u8(7).i32(1).u8(4).i64(0).u8(7).i32(-1)},
        {"engine_protected", engine_protected(3), Bytes().u8(7).i32(-3)},
        {"arrays_off", range(4), Bytes().u8(7).i32(-4), noArrays},
    };
}

class CtValueEncoding : public testing::TestWithParam<ValueCase> {};

TEST_P(CtValueEncoding, WritesTheExpectedBytes) {
    const ValueCase& c = GetParam();
    EXPECT_EQ(value_bytes(c.value, c.options), c.expected.vector());
}

// The name lambda uses each row's name, so names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Table, CtValueEncoding, testing::ValuesIn(value_cases()),
                         [](const auto& info) { return info.param.name; });

// protect sets visiting while the writer is inside an array. If the mark were not cleared
// afterwards, is_protected would report the array as visited, and the next write would give only
// its negated count.
TEST(CtValueEncoding, VisitedMarkIsTakenOffAfterTheArray) {
    auto array = range(2);
    value_bytes(array);
    EXPECT_FALSE(array->visiting);
}

// ---- checkpoints -------------------------------------------------------------------------

const char* address(uint64_t value) {
    // Turns a number into a pointer so the writer stores a known value; the expectations show each
    // such pointer written as an 8-byte number.
    return reinterpret_cast<const char*>(value);
}

// Flag bits ORed into the checkpoint type: kTime and kMemory announce the stamps, and kLocation
// announces a source file and line.
constexpr uint32_t kTime = CT::Header::kTime;
constexpr uint32_t kMemory = CT::Header::kMemory;
constexpr uint32_t kLocation = CT::Header::kLocation;

// What FixedStamps produces when both the time and memory flags are set: 7 seconds, 9 nanoseconds,
// then 1000 bytes, 20 bytes in all.
Bytes stamps() {
    return Bytes().i64(7).i32(9).i64(1000);
}

// The same without the memory figure (12 bytes), for checkpoints that carry only the time flag.
Bytes time_only() {
    return Bytes().i64(7).i32(9);
}

// One checkpoint row: a call on the writer that returns the checkpoint's header pointer, and the
// whole checkpoint expected in the buffer.
struct CheckpointCase {
    std::string name;
    std::function<uint8_t*(CT::Writer<TreeAccess>&)> write;
    Bytes expected;
};

void PrintTo(const CheckpointCase& c, std::ostream* os) {
    *os << c.name;
}

// Call-like checkpoints write the source location before the rest of the body. call writes the
// file, the line, then the function. include_call writes its location, then the included file.
// Closing checkpoints write the link to their opening checkpoint, then the value.
std::vector<CheckpointCase> checkpoint_cases() {
    // These are static because the lambdas capture nothing and can only reach static locals; the
    // nodes must also still exist when the tests run, long after this function has returned.
    static const auto self = object(0xc1a55, 3);
    static const auto arguments = list({integer(1), string("two")});
    static const auto noArguments = list({});
    static const auto returned = string("ok");
    static const auto thrown = object(0xe1, 9);
    // A made-up header address for closing checkpoints; the writer only stores it, so it need not
    // point into the buffer.
    const uint64_t link = 0x7000;
    // Output checkpoints, from write_start to send_headers, carry only the time flag. send_headers
    // and script_error write a 64-bit text length, the text and a NUL byte; a null or empty text
    // leaves only the zero length. header writes its operation byte, followed by the text only
    // when one is given.
    return {
        {"startup",
         [](auto& w) { return w.startup(address(0x10), address(0x20), address(0x30), address(0x40)); },
         Bytes::checkpoint(0 | kTime | kMemory, stamps().u64(0x10).u64(0x20).u64(0x30).u64(0x40))},
        {"shutdown", [](auto& w) { return w.shutdown(); }, Bytes::checkpoint(1 | kTime | kMemory, stamps())},
        {"function_call",
         [](auto& w) {
             const Node* a = arguments.get();
             // The two arguments follow the count 2 as bare tagged values, without the keys an
             // array would carry.
             return w.call(address(0xf00), address(0xf11e), 12, nullptr, &a);
         },
         Bytes::checkpoint(2 | kTime | kMemory | kLocation,
                           stamps().u64(0xf11e).i32(12).u64(0xf00).i32(2).u8(4).i64(1).u8(6).cut("two"))},
        {"method_call",
         [](auto& w) {
             // A non-null self makes this a method call, type 3, with self written after the
             // function address and before the argument count.
             const Node* s = self.get();
             const Node* a = noArguments.get();
             return w.call(address(0xf00), address(0xf11e), 3, &s, &a);
         },
         Bytes::checkpoint(3 | kTime | kMemory | kLocation,
                           stamps().u64(0xf11e).i32(3).u64(0xf00).u8(8).u64(0xc1a55).u32(3).i32(0))},
        {"call_without_arguments_or_location",
         [](auto& w) { return w.call(address(0xf00), nullptr, 0, nullptr, nullptr); },
         Bytes::checkpoint(2 | kTime | kMemory, stamps().u64(0xf00).i32(0))},
        {"function_return",
         [link](auto& w) {
             const Node* v = returned.get();
             // The link is written first, then the returned value as a tagged value.
             return w.closing(CT::CheckpointType::FunctionReturn, reinterpret_cast<const uint8_t*>(link), &v);
         },
         Bytes::checkpoint(4 | kTime | kMemory, stamps().u64(link).u8(6).cut("ok"))},
        {"function_return_unrecorded",
         [link](auto& w) {
             // With no value, a single 0 byte (the undef tag) stands in for it.
             return w.closing(CT::CheckpointType::FunctionReturn, reinterpret_cast<const uint8_t*>(link),
                              nullptr);
         },
         Bytes::checkpoint(4 | kTime | kMemory, stamps().u64(link).u8(0))},
        {"function_exception",
         [link](auto& w) {
             const Node* v = thrown.get();
             return w.closing(CT::CheckpointType::FunctionException, reinterpret_cast<const uint8_t*>(link),
                              &v);
         },
         Bytes::checkpoint(5 | kTime | kMemory, stamps().u64(link).u8(8).u64(0xe1).u32(9))},
        {"include_call", [](auto& w) { return w.include_call(address(0xa), 4, address(0xb)); },
         Bytes::checkpoint(6 | kTime | kMemory | kLocation, stamps().u64(0xa).i32(4).u64(0xb))},
        {"include_return",
         [link](auto& w) { return w.include_return(reinterpret_cast<const uint8_t*>(link)); },
         Bytes::checkpoint(7 | kTime | kMemory, stamps().u64(link))},
        {"include_exception",
         [link](auto& w) {
             // include_exception goes through closing with type 8, so it has the same layout as
             // the function closings.
             return w.closing(CT::CheckpointType::IncludeException, reinterpret_cast<const uint8_t*>(link),
                              nullptr);
         },
         Bytes::checkpoint(8 | kTime | kMemory, stamps().u64(link).u8(0))},
        {"write_start", [](auto& w) { return w.write_start("hello", 5); },
         Bytes::checkpoint(9 | kTime, time_only().cut("hello"))},
        {"write_start_long", [](auto& w) { return w.write_start(std::string(60, 'x').c_str(), 60); },
         Bytes::checkpoint(9 | kTime, time_only().cut(std::string(60, 'x')))},
        {"write_end", [link](auto& w) { return w.write_end(reinterpret_cast<const uint8_t*>(link)); },
         Bytes::checkpoint(10 | kTime, time_only().u64(link))},
        {"flush", [](auto& w) { return w.flush(); }, Bytes::checkpoint(11 | kTime, time_only())},
        {"header_replace", [](auto& w) { return w.header(0, "X-A: 1", 6); },
         Bytes::checkpoint(12 | kTime, time_only().u8(0).cut("X-A: 1"))},
        {"header_delete_all", [](auto& w) { return w.header(3, nullptr, 0); },
         Bytes::checkpoint(12 | kTime, time_only().u8(3))},
        {"send_headers", [](auto& w) { return w.send_headers(404, "HTTP/1.1 404 Not Found"); },
         Bytes::checkpoint(13 | kTime, time_only().i32(404).u64(22).text("HTTP/1.1 404 Not Found").u8(0))},
        {"send_headers_without_status_line", [](auto& w) { return w.send_headers(200, nullptr); },
         Bytes::checkpoint(13 | kTime, time_only().i32(200).u64(0))},
        {"script_exit", [](auto& w) { return w.script_exit(); },
         Bytes::checkpoint(14 | kTime | kMemory, stamps())},
        {"script_error", [](auto& w) { return w.script_error(address(0xe), 8, 2, "boom"); },
         Bytes::checkpoint(15 | kTime | kMemory | kLocation,
                           stamps().u64(0xe).i32(8).i32(2).u64(4).text("boom").u8(0))},
        {"script_error_empty_message", [](auto& w) { return w.script_error(address(0xe), 8, 2, ""); },
         Bytes::checkpoint(15 | kTime | kMemory | kLocation, stamps().u64(0xe).i32(8).i32(2).u64(0))},
        {"user_event", [](auto& w) { return w.user_event(address(0xee), 2); },
         Bytes::checkpoint(17 | kTime | kMemory, stamps().u64(0xee).i32(2))},
    };
}

class CtCheckpoints : public testing::TestWithParam<CheckpointCase> {};

TEST_P(CtCheckpoints, WritesTheExpectedBytes) {
    const CheckpointCase& c = GetParam();
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(4096));
    const CT::Options options;
    const FixedStamps fixed;
    CT::Writer<TreeAccess> writer(buffer, options, fixed);
    // The returned pointer must be the checkpoint's first byte, which is the value passed back
    // later as a link.
    uint8_t* header = c.write(writer);
    EXPECT_EQ(header, buffer.data());
    EXPECT_EQ(ct_test::to_vector(buffer.bytes()), c.expected.vector());
}

INSTANTIATE_TEST_SUITE_P(Table, CtCheckpoints, testing::ValuesIn(checkpoint_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CtCheckpoints, CommonFieldsOffLeaveOnlyTheTypeSpecificFields) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(256));
    CT::Options options;
    options.time = options.memory = options.sourceLines = false;
    const FixedStamps fixed;
    CT::Writer<TreeAccess> writer(buffer, options, fixed);
    ASSERT_NE(writer.include_call(address(0xa), 4, address(0xb)), nullptr);
    ASSERT_NE(writer.script_exit(), nullptr);
    ASSERT_NE(writer.write_start("x", 1), nullptr);
    const Bytes expected = Bytes()
                               .append(Bytes::checkpoint(6, Bytes().u64(0xb)))
                               .append(Bytes::checkpoint(14, Bytes()))
                               .append(Bytes::checkpoint(9, Bytes().cut("x")));
    EXPECT_EQ(ct_test::to_vector(buffer.bytes()), expected.vector());
}

// Only the time is switched off here, so the memory flag stays set and the 8-byte memory figure is
// the whole body.
TEST(CtCheckpoints, MemoryNeedsTheTimeWhenBothAreAsked) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(256));
    CT::Options options;
    options.time = false;
    const FixedStamps fixed;
    CT::Writer<TreeAccess> writer(buffer, options, fixed);
    ASSERT_NE(writer.script_exit(), nullptr);
    EXPECT_EQ(ct_test::to_vector(buffer.bytes()),
              Bytes::checkpoint(14 | kMemory, Bytes().i64(1000)).vector());
}

struct OverflowCase {
    std::string name;
    size_t room;  // bytes free after a first checkpoint
    // Whether the refused call should report that it failed while writing its 4-byte header rather
    // than later.
    bool atHeader;
};

void PrintTo(const OverflowCase& c, std::ostream* os) {
    *os << c.name;
}

class CtOverflow : public testing::TestWithParam<OverflowCase> {};

TEST_P(CtOverflow, CheckpointThatDoesNotFitLeavesNothingBehind) {
    const OverflowCase& c = GetParam();
    const FixedStamps fixed;
    const CT::Options options;
    MemBuf::Buffer buffer;
    const size_t first = 4 + 20;  // a SCRIPT_EXIT
    ASSERT_TRUE(buffer.make_space(first + c.room));
    CT::Writer<TreeAccess> writer(buffer, options, fixed);
    ASSERT_NE(writer.script_exit(), nullptr);
    // The call below needs 75 bytes: header 4, stamps 20, location 12, function 8, count 4, and
    // three integers of 9 bytes each. Every room value in the table is below 75, so every row must
    // fail.
    const auto big = range(3);
    const Node* args = big.get();
    EXPECT_EQ(writer.call(address(0xf), address(0xa), 1, nullptr, &args), nullptr);
    EXPECT_EQ(writer.failed_at_header(), c.atHeader);
    // The part of the refused checkpoint already written is taken back, leaving only the first
    // checkpoint.
    EXPECT_EQ(buffer.used(), first);
    EXPECT_TRUE(buffer.overflow());
    // Sticky: even a checkpoint that would fit is refused now.
    EXPECT_EQ(writer.flush(), nullptr);
    EXPECT_EQ(buffer.used(), first);
}

// With no_room the header itself fails. With 4 bytes the header fits but the stamps do not.
// one_byte_short gives 74 of the 75 bytes, so the last byte of the third argument is what fails.
INSTANTIATE_TEST_SUITE_P(
    Table, CtOverflow,
    testing::Values(OverflowCase{"no_room", 0, true}, OverflowCase{"header_only", 4, false},
                    OverflowCase{"inside_the_stamps", 10, false},
                    OverflowCase{"inside_an_argument", 60, false},
                    OverflowCase{"one_byte_short", 4 + 20 + 12 + 8 + 4 + 3 * 9 - 1, false}),
    [](const auto& info) { return info.param.name; });

// Type numbers map to names; 18, one past USER_EVENT (17), is out of range and named INVALID.
TEST(CtCheckpoints, TypeNamesAndInvalid) {
    EXPECT_STREQ(CT::checkpoint_type_name(0), "STARTUP");
    EXPECT_STREQ(CT::checkpoint_type_name(13), "SAPI_SEND_HEADERS");
    EXPECT_STREQ(CT::checkpoint_type_name(17), "USER_EVENT");
    EXPECT_STREQ(CT::checkpoint_type_name(18), "INVALID");
}

}  // namespace
