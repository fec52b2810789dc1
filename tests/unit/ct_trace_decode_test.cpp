// A trace written, given its additional data, and decoded again as the daemon does; and
// the decoder against every kind of malformed trace.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "codetrace/ct_add_data.h"
#include "codetrace/ct_writer.h"
#include "ct.pb.h"
#include "ct_bytes.h"
#include "ct_test_values.h"
#include "devd/devd_trace_command.h"
#include "devd/devd_trace_decode.h"
#include "transport/quorix_message.h"

namespace {

using namespace ct_test;
using nlohmann::json;

// Functions, classes and names at made-up addresses.
class FakeEngine final : public CT::Resolver {
  public:
    // Addresses the trace stores for functions, a class and a file; the resolver maps them to
    // records and strings.
    static constexpr uint64_t kAdd = 0x100;
    static constexpr uint64_t kRender = 0x200;
    static constexpr uint64_t kReport = 0x300;
    static constexpr uint64_t kFile = 0x400;
    static constexpr uint64_t kMain = 0x500;

    FakeEngine() {
        strings_ = {{0x1001, "add"},           {0x1002, "render"}, {0x1003, "Report"},
                    {kFile, "/app/index.php"}, {0x1005, "GET"},    {0x1006, "event"}};
    }
    CT::FunctionInfo function(uint64_t address) const override {
        if (address == kAdd) return {CT::Record::kUser, 0x1001, 0, 0x10, kFile, 3};
        return {CT::Record::kUser, 0x1002, kReport, 0x20, kFile, 7};
    }
    // Every class address resolves to the same Report record.
    CT::ClassInfo class_entry(uint64_t) const override { return {CT::Record::kUser, 0x1003, 0x40, kFile, 2}; }
    // std::map::at throws for an address not in the table, so a lookup of an unknown string does
    // not pass unnoticed.
    std::string_view string(uint64_t address) const override { return strings_.at(address); }

  private:
    std::map<uint64_t, std::string> strings_;
};

const char* at(uint64_t address) {
    return reinterpret_cast<const char*>(address);
}

// Both raw buffers and the three messages built from them: header, trace bytes and additional
// data.
struct Sent {
    MemBuf::Buffer trace;
    MemBuf::Buffer additional;
    Devd::TraceParts parts;
};

// STARTUP, the main script, add(1, 2) twice, a method call on two objects of one class,
// an event, SCRIPT_EXIT, SHUTDOWN; then the additional data, as the extension sends it.
void record(Sent& sent) {
    ASSERT_TRUE(sent.trace.make_space(4096));
    const CT::Options options;
    const FixedStamps stamps;
    CT::Writer<TreeAccess> w(sent.trace, options, stamps);
    ASSERT_TRUE(w.startup(at(0x1005), at(0x1005), at(0x1005), at(0x1005)));
    // The include's header pointer is kept as the link for include_return, so the calls recorded
    // before that return decode as its children.
    uint8_t* main = w.include_call(at(FakeEngine::kFile), 1, at(FakeEngine::kFile));
    const auto arguments = list({integer(1), integer(2)});
    const Node* args = arguments.get();
    const auto three = integer(3);
    const Node* result = three.get();
    for (int i = 0; i < 2; ++i) {
        // Each call's header pointer is the link its FUNCTION_RETURN closes.
        uint8_t* call = w.call(at(FakeEngine::kAdd), at(FakeEngine::kFile), 5, nullptr, &args);
        ASSERT_TRUE(w.closing(CT::CheckpointType::FunctionReturn, call, &result));
    }
    const auto one = object(FakeEngine::kReport, 1);
    const auto objectArgument = list({object(FakeEngine::kReport, 2)});
    const Node* self = one.get();
    const Node* objectArgs = objectArgument.get();
    uint8_t* method = w.call(at(FakeEngine::kRender), at(FakeEngine::kFile), 6, &self, &objectArgs);
    // The event falls between the method call and its closing, so it decodes as a child of the
    // method.
    ASSERT_TRUE(w.user_event(at(0x1006), 1));
    // The method closes with an exception whose value is self, Report#1.
    ASSERT_TRUE(w.closing(CT::CheckpointType::FunctionException, method, &self));
    ASSERT_TRUE(w.include_return(main));
    ASSERT_TRUE(w.script_exit());
    ASSERT_TRUE(w.shutdown());
    // Reads the finished trace, writes the strings, functions and classes it refers to into
    // additional, and rewrites the trace's pointers to point there; the reported size must equal
    // everything additional holds.
    const auto built = CT::build_additional_data(sent.trace, FakeEngine(), sent.additional);
    ASSERT_TRUE(built) << built.error;
    ASSERT_EQ(built.size, sent.additional.used());

    korva::protobuf::CT::Header header;
    header.set_flags(0);
    header.set_format_version(1);
    header.set_format_api(20250925);
    header.set_reason(korva::protobuf::CT::Header::REASON_REQUEST);
    header.set_trace_size(static_cast<uint32_t>(sent.trace.used()));
    header.set_add_data_size(static_cast<uint32_t>(sent.additional.used()));
    // The blocks' own addresses: pointers and links in the trace can only be placed within the
    // blocks against these bases.
    header.set_trace_base(reinterpret_cast<uintptr_t>(sent.trace.data()));
    header.set_add_data_base(reinterpret_cast<uintptr_t>(sent.additional.data()));
    sent.parts.header = header.SerializeAsString();
    sent.parts.data.assign(reinterpret_cast<const char*>(sent.trace.data()), sent.trace.used());
    sent.parts.addData.assign(reinterpret_cast<const char*>(sent.additional.data()), sent.additional.used());
}

TEST(CtAdditionalData, EachStringFunctionAndClassIsWrittenOnceAndPointersRewritten) {
    Sent sent;
    record(sent);
    // "GET\0" takes 4 bytes at offset 0 and "/app/index.php\0" takes 15 bytes at 4, so add's
    // record starts at 19. In a function record the name pointer sits at +8, the class pointer at
    // +16 and the file at +32.
    const uint64_t base = reinterpret_cast<uintptr_t>(sent.additional.data());
    const std::vector<uint8_t> data = to_vector(sent.additional.bytes());
    const auto text_at = [&](uint64_t pointer) {
        return std::string(reinterpret_cast<const char*>(data.data() + (pointer - base)));
    };
    // Records in the order the trace meets their addresses.
    EXPECT_EQ(text_at(base), "GET");
    EXPECT_EQ(text_at(base + 4), "/app/index.php");
    ASSERT_EQ(data[19], CT::Record::kUser) << "add's record follows the two strings";
    uint64_t name = 0;
    std::memcpy(&name, data.data() + 19 + 8, 8);
    EXPECT_EQ(text_at(name), "add");
    uint64_t file = 0;
    std::memcpy(&file, data.data() + 19 + 32, 8);
    EXPECT_EQ(file, base + 4) << "the file string is shared";
    // add (48 + "add\0") then render (48 + "render\0") then Report (40 + "Report\0") then "event\0".
    EXPECT_EQ(data.size(), 4u + 15 + 48 + 4 + 48 + 7 + 40 + 7 + 6);
    // add's record (48) and "add\0" (4), counted from 19, put render's record at 71; render's
    // record and name (55) put the Report class record at 126.
    EXPECT_EQ(data[71], CT::Record::kUser);
    uint64_t scope = 0;
    std::memcpy(&scope, data.data() + 71 + 16, 8);
    EXPECT_EQ(scope, base + 126) << "render's class record follows its name";
    EXPECT_EQ(data[126], CT::Record::kUser);
    std::memcpy(&name, data.data() + 126 + 8, 8);
    EXPECT_EQ(text_at(name), "Report");
    // The trace's pointer fields now point into the additional data.
    uint64_t includeName = 0;
    // STARTUP takes 56 bytes; inside the include call, the included-file pointer follows the
    // header (4), the stamps (20) and the location (12).
    std::memcpy(&includeName, sent.trace.data() + 56 + 4 + 20 + 12, 8);
    EXPECT_EQ(includeName, base + 4);
}

TEST(CtTraceDecoding, ATraceDecodesIntoItsCallTree) {
    Sent sent;
    record(sent);
    std::string error;
    const auto trace = Devd::decodeTrace(sent.parts, error);
    ASSERT_TRUE(trace) << error;
    EXPECT_EQ((*trace)["reason"], "REASON_REQUEST");
    EXPECT_EQ((*trace)["request"]["method"], "GET");
    const json& checkpoints = (*trace)["checkpoints"];
    // Only STARTUP, the main include, SCRIPT_EXIT and SHUTDOWN are top level; every call nests
    // under the include.
    ASSERT_EQ(checkpoints.size(), 4u) << trace->dump(1);
    const json& main = checkpoints[1];
    EXPECT_EQ(main["included"], "/app/index.php");
    // The two add calls, then render.
    ASSERT_EQ(main["children"].size(), 3u);
    EXPECT_EQ(main["children"][0]["function"]["name"], "add");
    EXPECT_EQ(main["children"][0]["return"]["value"], 3);
    const json& method = main["children"][2];
    EXPECT_EQ(method["function"]["class"], "Report");
    EXPECT_EQ(method["this"]["class"], "Report");
    EXPECT_EQ(method["exception"]["handle"], 1);
    EXPECT_EQ(method["children"][0]["name"], "event");
    const std::string text = Devd::renderTrace(*trace);
    EXPECT_NE(text.find("    add(1, 2) → 3  [/app/index.php:5]"), std::string::npos) << text;
    EXPECT_NE(text.find("    Report#1->render(Report#2) threw Report#1"), std::string::npos) << text;
}

// Overwrites `size` bytes at `offset` of the trace block.
template <typename T>
void poke(std::string& block, size_t offset, T value) {
    std::memcpy(block.data() + offset, &value, sizeof value);
}

struct MalformedCase {
    std::string name;
    std::function<void(Sent&)> spoil;
    std::string message;  // part of the error
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

// Offsets in the recorded trace: STARTUP (4 + 20 + 32 = 56 bytes), then the main INCLUDE_CALL.
constexpr size_t kIncludeAt = 56;
// An INCLUDE_CALL is 44 bytes (header, stamps, location, included file), so the first call starts
// at offset 100.
constexpr size_t kFirstCallAt = kIncludeAt + 4 + 20 + 12 + 8;

std::vector<MalformedCase> malformed_cases() {
    // Each spoil changes one thing in a valid recording. size() - 24 is the first byte of
    // SHUTDOWN, the last checkpoint (header 4 plus stamps 20), and the decoder reports 0x7f there
    // as type 31. addData[19] is the type byte of add's record. The last byte of addData is the
    // NUL that ends "event".
    return {
        {"header_does_not_parse", [](Sent& s) { s.parts.header = "\xff\xff\xff"; }, "does not parse"},
        {"sizes_disagree", [](Sent& s) { s.parts.data.pop_back(); }, "announces"},
        {"length_overruns_the_block",
         [](Sent& s) { poke<uint32_t>(s.parts.data, 0, 0x00 | (0xffffu << 8) | 0x60); },
         "overruns the block"},
        {"invalid_type", [](Sent& s) { poke<uint8_t>(s.parts.data, kIncludeAt, 0xf2); }, "invalid type"},
        {"invalid_type_of_the_last_checkpoint",
         [](Sent& s) { poke<uint8_t>(s.parts.data, s.parts.data.size() - 24, 0x7f); }, "invalid type 31"},
        {"short_header_at_the_end",
         [](Sent& s) {
             // Two stray bytes are added after SHUTDOWN, and the header's trace_size is updated to
             // match, so the decoder reaches them instead of stopping at the size check.
             s.parts.data += "\x01\x02";
             korva::protobuf::CT::Header header;
             header.ParseFromString(s.parts.header);
             header.set_trace_size(static_cast<uint32_t>(s.parts.data.size()));
             s.parts.header = header.SerializeAsString();
         },
         "left for a 4-byte header"},
        {"pointer_outside_additional_data",
         [](Sent& s) { poke<uint64_t>(s.parts.data, kIncludeAt + 4 + 20, 0x10); },
         "outside the additional data"},
        {"function_record_of_unknown_type", [](Sent& s) { s.parts.addData[19] = 9; }, "has type 9"},
        {"link_to_no_open_call",
         [](Sent& s) {
             // The first FUNCTION_RETURN links to the STARTUP checkpoint instead of its call.
             const size_t returnAt = kFirstCallAt + 4 + 20 + 12 + 8 + 4 + 18;
             // The call takes 66 bytes (two integer arguments of 9 each), so its return starts at
             // 166; the link follows its header and stamps, and trace_base is the address of the
             // STARTUP checkpoint itself.
             uint64_t base = 0;
             korva::protobuf::CT::Header header;
             header.ParseFromString(s.parts.header);
             base = header.trace_base();
             poke<uint64_t>(s.parts.data, returnAt + 4 + 20, base);
         },
         "no open FUNCTION_CALL"},
        {"link_outside_the_trace",
         [](Sent& s) {
             const size_t returnAt = kFirstCallAt + 4 + 20 + 12 + 8 + 4 + 18;
             // The same link field as the previous case, now holding 0x1.
             poke<uint64_t>(s.parts.data, returnAt + 4 + 20, 0x1);
         },
         "outside the trace"},
        {"string_without_nul", [](Sent& s) { s.parts.addData.back() = 'x'; }, "no terminating NUL"},
    };
}

class CtMalformedTrace : public testing::TestWithParam<MalformedCase> {};

// Each row starts from a fresh recording, so the error can only come from that row's change.
TEST_P(CtMalformedTrace, IsRejectedWithAClearMessage) {
    const MalformedCase& c = GetParam();
    Sent sent;
    record(sent);
    c.spoil(sent);
    std::string error;
    EXPECT_FALSE(Devd::decodeTrace(sent.parts, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Table, CtMalformedTrace, testing::ValuesIn(malformed_cases()),
                         [](const auto& info) { return info.param.name; });

// Parts are grouped by request id 5: the first two additions return nothing and the third returns
// the decoded trace. A lone CT_ADD_DATA for request 6 still returns a result, which carries an
// error instead of a trace.
TEST(CtTraceDecoding, AssemblerDecodesOnceAllThreePartsArrived) {
    Sent sent;
    record(sent);
    Devd::TraceAssembler assembler;
    EXPECT_FALSE(assembler.add(static_cast<int>(Quorix::MessageType::CT_HEADER), 5, sent.parts.header));
    EXPECT_FALSE(assembler.add(static_cast<int>(Quorix::MessageType::CT_DATA), 5, sent.parts.data));
    const auto trace =
        assembler.add(static_cast<int>(Quorix::MessageType::CT_ADD_DATA), 5, sent.parts.addData);
    ASSERT_TRUE(trace);
    EXPECT_FALSE(trace->contains("error")) << trace->dump();
    const auto orphan = assembler.add(static_cast<int>(Quorix::MessageType::CT_ADD_DATA), 6, "");
    ASSERT_TRUE(orphan);
    EXPECT_TRUE(orphan->contains("error"));
}

}  // namespace

namespace {

// A trace whose only checkpoint header has type 31 cannot be read back, so building the additional
// data reports a Calculate failure carrying the same invalid-type message the decoder gives.
TEST(CtAdditionalData, ATraceThatDoesNotReadBackIsNotSent) {
    MemBuf::Buffer trace;
    ASSERT_TRUE(trace.make_space(64));
    ASSERT_TRUE(trace.store(uint32_t{0x1f}));  // type 31
    MemBuf::Buffer additional;
    const auto built = CT::build_additional_data(trace, FakeEngine(), additional);
    EXPECT_EQ(built.failure, CT::AddDataFailure::Calculate);
    EXPECT_NE(built.error.find("invalid type 31"), std::string::npos) << built.error;
}

}  // namespace

namespace {

// The record is JSON lines. The two CT_ADD_DATA lines are printed: one holding a valid trace
// (request 4) and one holding an error (request 5).
TEST(CtTraceCommand, PrintsEveryTraceOfARecordAndSaysWhenThereIsNone) {
    Sent sent;
    record(sent);
    std::string error;
    const auto trace = Devd::decodeTrace(sent.parts, error);
    ASSERT_TRUE(trace) << error;
    const std::string path = testing::TempDir() + "ct_trace_command.jsonl";
    {
        std::ofstream file(path);
        file << json{{"type", "RINIT"}, {"request_id", 4}}.dump() << "\n";
        file << json{{"type", "CT_ADD_DATA"}, {"request_id", 4}, {"trace", *trace}}.dump() << "\n";
        file << json{{"type", "CT_ADD_DATA"}, {"request_id", 5}, {"trace", {{"error", "bad link"}}}}.dump()
             << "\n";
    }
    std::ostringstream out;
    std::ostringstream errors;
    EXPECT_EQ(Devd::runTraceCommand({path}, out, errors), 0);
    EXPECT_NE(out.str().find("request 4 trace (REASON_REQUEST)"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("    add(1, 2) → 3"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("request 5: malformed trace: bad link"), std::string::npos) << out.str();

    // A record with no trace line and a path that cannot be opened both make the command return 1.
    const std::string empty = testing::TempDir() + "ct_trace_command_empty.jsonl";
    std::ofstream(empty) << json{{"type", "RINIT"}}.dump() << "\n";
    std::ostringstream none;
    EXPECT_EQ(Devd::runTraceCommand({empty}, none, errors), 1);
    EXPECT_NE(errors.str().find("no trace in the record"), std::string::npos);
    EXPECT_EQ(Devd::runTraceCommand({"/nonexistent/record"}, none, errors), 1);
}

}  // namespace
