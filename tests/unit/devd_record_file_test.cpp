// What the development daemon keeps at rest: its record file and job store are private to
// its user and group, records are kept only as long and as large as the retention says, and
// `quorix-devd purge` forgets one request or everything before a time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devd/devd_jobs_store.h"
#include "devd/devd_store.h"
#include "devd/devd_purge.h"
#include "devd/devd_recorder.h"

namespace {

namespace fs = std::filesystem;
using Quorix::MessageType;

// Fixture giving each test its own scratch directory under the system temp path, with helpers that
// build records and read the JSON-lines file back.
class DevdRecordFile : public testing::Test {
  protected:
    // The process id in the directory name keeps test binaries running at the same time from
    // sharing files; the destructor removes the directory and everything in it.
    DevdRecordFile() : dir_(fs::temp_directory_path() / ("devd-records-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
    }
    ~DevdRecordFile() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    // Builds an RINIT record whose JSON carries the request id and a payload of padding 'x'
    // characters, so a test can make each written line at least that many bytes longer.
    static Devd::Received record(std::uint32_t requestId, std::size_t padding = 0) {
        return {MessageType::RINIT,
                requestId,
                {},
                nlohmann::json{
                    {"type", "RINIT"}, {"request_id", requestId}, {"payload", std::string(padding, 'x')}}};
    }

    // Parses every line as its own JSON document. A line that is not JSON makes
    // nlohmann::json::parse throw, so this helper also checks that the file holds only records.
    static std::vector<nlohmann::json> lines(const std::string& file) {
        std::ifstream in(file);
        std::vector<nlohmann::json> found;
        for (std::string line; std::getline(in, line);)
            found.push_back(nlohmann::json::parse(line));
        return found;
    }

    static std::vector<std::uint32_t> requestIds(const std::string& file) {
        std::vector<std::uint32_t> ids;
        for (const auto& line : lines(file))
            ids.push_back(line["request_id"].get<std::uint32_t>());
        return ids;
    }

    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so the result compares directly with 0640. EXPECT is used because a fatal
    // assertion cannot sit in a function that returns a value.
    static mode_t modeOf(const std::string& file) {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
        return status.st_mode & 07777;
    }

    fs::path dir_;
};

TEST_F(DevdRecordFile, RecordsAndTheStoresAreCreatedPrivateAndADeviceIsLeftAlone) {
    const std::string records = path("records.jsonl");
    // A leftover file with a non-JSON line and mode 0777 must come out of open with mode 0640 and
    // only the new record, since lines() would throw on the stale text.
    std::ofstream(records) << "left from before\n";
    fs::permissions(records, fs::perms::all);
    std::string error;
    {
        Devd::Recorder recorder(false);
        ASSERT_TRUE(recorder.open(records, error)) << error;
        recorder.record(record(1));
        recorder.flush();
    }
    EXPECT_EQ(modeOf(records), 0640u);
    ASSERT_EQ(lines(records).size(), 1u);
    // The recorder stamps each record with a time field from its clock, and the real clock gives a
    // positive value.
    EXPECT_GT(lines(records)[0]["time"].get<std::int64_t>(), 0);

    const std::string store = path("jobs.sqlite");
    { Devd::Jobs::Store jobs(store); }
    EXPECT_EQ(modeOf(store), 0640u);
    const std::string console = path("console.sqlite");
    { Devd::Console::Store kept(console, {}); }
    EXPECT_EQ(modeOf(console), 0640u);

    // Records sent to a device (`--output /dev/null`) leave it as it was, however long they
    // are written, and never have a file put in its place.
    const mode_t device = modeOf("/dev/null");
    {
        Devd::Recorder discarding(false);
        ASSERT_TRUE(
            discarding.open("/dev/null", error, {std::chrono::seconds(1), 10, [] { return std::time_t{0}; }}))
            << error;
        for (std::uint32_t id = 1; id <= 3; ++id) {
            discarding.record(record(id, 100));
            discarding.flush();
        }
    }
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    // After three writes and flushes the target must still be a character device with its old
    // mode.
    EXPECT_TRUE(S_ISCHR(null.st_mode));
    EXPECT_EQ(modeOf("/dev/null"), device);
    // It is the machine's, not ours: mended should the test have found the fault.
    if (!S_ISCHR(null.st_mode)) {
        ::unlink("/dev/null");
        ::mknod("/dev/null", S_IFCHR | device, makedev(1, 3));
    }
    ::chmod("/dev/null", device);

    // A symbolic link is refused even though it points at a regular file the recorder could write.
    fs::create_symlink(records, path("link.jsonl"));
    Devd::Recorder linked(false);
    EXPECT_FALSE(linked.open(path("link.jsonl"), error));
}

TEST_F(DevdRecordFile, SizeBoundHoldsWhileRequestsStreamIn) {
    const std::string records = path("records.jsonl");
    // Each line carries at least 100 padding bytes, so 16384 bytes hold at most 163 lines. With
    // 2000 records written, the oldest surviving id must therefore lie far past 1500.
    constexpr std::uintmax_t kBound = 16 * 1024;
    std::string error;
    Devd::Recorder recorder(false);
    // A zero maxAge does not empty the file here, because the test expects records to remain.
    ASSERT_TRUE(recorder.open(records, error, {.maxAge = std::chrono::seconds(0), .maxBytes = kBound}))
        << error;
    for (std::uint32_t id = 1; id <= 2000; ++id) {
        recorder.record(record(id, 100));
        if (id % 10 == 0) {
            recorder.flush();
            // The bound is checked after every tenth flush, so it must hold throughout the writing
            // and not only at the end.
            ASSERT_LE(fs::file_size(records), kBound) << "after request " << id;
        }
    }
    const auto ids = requestIds(records);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 2000u);
    EXPECT_GT(ids.front(), 1500u) << "the oldest records went first";
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(modeOf(records), 0640u);
}

TEST_F(DevdRecordFile, OldRecordsAreDroppedAsNewOnesArrive) {
    const std::string records = path("records.jsonl");
    // A clock the test moves forward by hand; the starting value is arbitrary.
    std::time_t now = 1'800'000'000;
    std::string error;
    Devd::Recorder recorder(false);
    ASSERT_TRUE(
        recorder.open(records, error, {.maxAge = std::chrono::hours(24), .clock = [&now] { return now; }}))
        << error;
    for (std::uint32_t id = 1; id <= 5; ++id)
        recorder.record(record(id));
    recorder.flush();
    now += 12 * 3600;
    recorder.record(record(6));
    recorder.flush();
    EXPECT_EQ(requestIds(records), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    // The clock now stands 24 hours and one second after records 1 to 5, just past the 24-hour
    // age. Record 6 is 12 hours and one second old, so only 6 and 7 remain.
    now += 12 * 3600 + 1;
    recorder.record(record(7));
    recorder.flush();
    EXPECT_EQ(requestIds(records), (std::vector<std::uint32_t>{6, 7}));
}

TEST_F(DevdRecordFile, PurgeForgetsARequestOrWhatCameBeforeATime) {
    const std::string records = path("records.jsonl");
    std::time_t now = 1'800'000'000;
    std::string error;
    Devd::Recorder recorder(false);
    ASSERT_TRUE(recorder.open(records, error, {.clock = [&now] { return now; }})) << error;
    // Records are written at now, now+10, now+20 and now+30, with id 1 appearing twice.
    for (std::uint32_t id : {1, 2, 1, 3}) {
        recorder.record(record(id));
        now += 10;
    }
    recorder.flush();

    Devd::RecordFilePurge purge(records);
    // Both records with id 1 go, so the count is two.
    EXPECT_EQ(purge.purge({.requestId = 1}, error), 2u) << error;
    EXPECT_EQ(requestIds(records), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(modeOf(records), 0640u);
    // The running recorder goes on in the purged file.
    recorder.record(record(4));
    recorder.flush();
    EXPECT_EQ(requestIds(records), (std::vector<std::uint32_t>{2, 3, 4}));
    // The remaining records are 2 at now+10, 3 at now+30 and 4 at now+40, so a cutoff at now+25
    // drops only record 2.
    EXPECT_EQ(purge.purge({.before = 1'800'000'025}, error), 1u) << error;
    EXPECT_EQ(requestIds(records), (std::vector<std::uint32_t>{3, 4}));
    // A request id that matches nothing gives zero, while a missing file, on the next line, gives
    // a false result.
    EXPECT_EQ(purge.purge({.requestId = 99}, error), 0u);
    EXPECT_FALSE(Devd::RecordFilePurge(path("none.jsonl")).purge({.requestId = 1}, error));
}

// The command needs --records and one of --request or --before. Each bad case lacks one of these,
// has a non-numeric id or an unparsable time, leaves a flag without its value, or uses an unknown
// flag.
TEST(DevdPurgeCommand, Arguments) {
    std::string error;
    const auto command = Devd::parsePurgeArguments({"--records", "r.jsonl", "--request", "12"}, error);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->request.requestId, 12u);
    EXPECT_EQ(command->targets.at(0)->name(), "r.jsonl");
    const auto before =
        Devd::parsePurgeArguments({"--before", "2025-12-13T18:20:00Z", "--records", "r"}, error);
    ASSERT_TRUE(before) << error;
    // An ISO-8601 UTC time and the same instant given as plain epoch seconds yield the same
    // cutoff.
    EXPECT_EQ(before->request.before, 1'765'650'000);
    EXPECT_EQ(Devd::parsePurgeTime("1765650000"), 1'765'650'000);
    for (const std::vector<std::string_view>& bad :
         std::vector<std::vector<std::string_view>>{{"--records", "r"},
                                                    {"--request", "1"},
                                                    {"--records", "r", "--request", "x"},
                                                    {"--records", "r", "--before", "yesterday"},
                                                    {"--records", "r", "--request"},
                                                    {"--what", "1"}})
        EXPECT_FALSE(Devd::parsePurgeArguments(bad, error)) << bad.front();
}

}  // namespace
