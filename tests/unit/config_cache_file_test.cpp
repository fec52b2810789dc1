/*
 * Exercises the configuration cache file through Cache objects opened in a temporary directory,
 * checking both the bytes left on disk and the messages logged. The CacheFileBytes helpers build
 * the expected layout: an 8-byte header, a 4-byte id, a namespace count, then length-prefixed
 * names, value counts and tagged values. ChildProcess runs code under lowered limits, another user
 * or a held lock, so those effects stay out of the test process. The tables at the end feed
 * hand-made files to a fresh Cache to check how headers are cleared and records are parsed.
 */
#include "config/korvaphp_cache.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cache_file_bytes.h"
#include "child_process.h"
#include "log_capture.h"
#include "param_names.h"
#include "support/kshared_read_write_lock.h"

using namespace CacheFileBytes;
using KorvaPHP::Cache;
using KorvaPHP::ConfRecords;

namespace {

constexpr const char* kFileName = ".quorix_config_cache";

class ConfigCacheFileTest : public testing::Test {
  protected:
    std::string path() const { return directory_.file(kFileName); }
    std::string bytes() const { return readFile(path()); }
    // Each call builds a separate Cache on the same file, so a test can check what a later open
    // sees after an earlier one wrote.
    std::unique_ptr<Cache> openCache() const { return std::make_unique<Cache>(kFileName, directory_.path()); }
    std::string lockPath() const { return directory_.file(".quorix_config_cache.lock"); }

    // Another process takes the cache's lock and hangs holding it until the result goes.
    std::unique_ptr<ChildProcess> hungHolder(bool exclusive) const {
        // The child sends 'L' only once it holds the lock, then pause() keeps it holding the lock
        // until ChildProcess's destructor kills it. A child that fails to lock exits with 1, which
        // closes its pipe, so receive() returns 0.
        auto holder = std::make_unique<ChildProcess>([this, exclusive](ChildProcess::Channel& parent) {
            KSharedReadWriteLock lock("/.quorix_config_cache.lock", directory_.path());
            if (!(exclusive ? lock.lock_for_write() : lock.lock_for_read())) return 1;
            parent.send('L');
            pause();
            return 0;
        });
        // Waiting for 'L' guarantees the lock is already held before the caller starts its own
        // timed attempt.
        if (holder->receive() != 'L') ADD_FAILURE() << "the holder did not get the lock";
        return holder;
    }

    TempDirectory directory_;
    LogCapture log_{5};
};

TEST_F(ConfigCacheFileTest, NewFileHoldsOnlyTheHeader) {
    const auto cache = openCache();
    EXPECT_TRUE(cache->is_open());
    EXPECT_EQ(cache->path(), path());
    // A missing file is created holding only the header: the magic text, then version 1 in
    // little-endian order.
    EXPECT_EQ(bytes(), std::string("QUORIX\x01\x00", 8));
    EXPECT_TRUE(log_.contains(4, "trying to open an existing CONF cache file " + path()));
    EXPECT_TRUE(log_.contains(4, "trying to create a new CONF cache file " + path()));
    EXPECT_TRUE(log_.contains(3, "CONF cache file " + path() + " opened"));
    EXPECT_TRUE(std::filesystem::exists(directory_.file(".quorix_config_cache.lock")));

    // Clearing the log separates the messages from opening the file from the one logged by reading
    // the id.
    log_.clear();
    EXPECT_EQ(cache->conf_id(), 0u);
    EXPECT_TRUE(log_.contains(3, "CONF cache is empty"));
    uint32_t id = 99;
    // The stale entry proves that get_records replaces the caller's map rather than merging into
    // it.
    ConfRecords records{{"stale", {}}};
    EXPECT_TRUE(cache->get_records(id, records));
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(records.empty());
}

TEST_F(ConfigCacheFileTest, WritesTheDocumentedLayout) {
    const auto cache = openCache();
    // Worked layout: the 8-byte header, id 5 in 4 bytes, 1 namespace, name length 7 and "monitor",
    // 1 value, name length 5 and "rules", the tag byte 9, then text length 2 and "[]". Every count
    // and length takes 8 bytes.
    ASSERT_TRUE(cache->set_records(5, {{"monitor", {{"rules", KVariant::createJson("[]")}}}}));
    const std::string expected = std::string("QUORIX\x01\x00", 8) + std::string("\x05\x00\x00\x00", 4) +
                                 std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x07\0\0\0\0\0\0\0", 8) +
                                 "monitor" + std::string("\x01\0\0\0\0\0\0\0", 8) +
                                 std::string("\x05\0\0\0\0\0\0\0", 8) + "rules" + "\x09" +
                                 std::string("\x02\0\0\0\0\0\0\0", 8) + "[]";
    EXPECT_EQ(bytes(), expected);
    EXPECT_TRUE(log_.contains(4, "old CACHE ID = 0, new CACHE ID = 5"));
    EXPECT_EQ(cache->conf_id(), 5u);
}

TEST_F(ConfigCacheFileTest, EveryKindRoundTripsThroughAnotherOpen) {
    // Edge values for each kind: text with an embedded zero byte, a 10000-character JSON string,
    // empty namespace and value names, a name that is not valid UTF-8, and a namespace with no
    // values.
    const ConfRecords written = {
        {"B", {{"bool", KVariant(true)}, {"false", KVariant(false)}, {"i32", KVariant(int32_t{-5})}}},
        {"a",
         {{"u32", KVariant(uint32_t{4000000000u})},
          {"i64", KVariant(int64_t{-1} << 40)},
          {"u64", KVariant(~uint64_t{0})},
          {"double", KVariant(-0.125)},
          {"text", KVariant(std::string("x\0y", 3))},
          {"json", KVariant::createJson("\"" + std::string(10000, 'x') + "\"")},  // a long text
          {"", KVariant("empty name")}}},
        {"\xff", {}},
        {"", {{"empty", KVariant()}}},
    };
    // Writing and reading go through two separate Cache objects, so the values read back come from
    // the file and not from memory.
    ASSERT_TRUE(openCache()->set_records(42, written));
    uint32_t id = 0;
    ConfRecords read;
    ASSERT_TRUE(openCache()->get_records(id, read));
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(read, written);
}

TEST_F(ConfigCacheFileTest, NamesAreWrittenInByteOrderAndNullReadsBackEmpty) {
    const auto cache = openCache();
    ASSERT_TRUE(
        cache->set_records(1, {{"ns", {{"b", KVariant::createNull()}, {"A", KVariant(int32_t{7})}}}}));
    // A is written before b because the names are ordered by byte value and uppercase letters come
    // first. The null b is stored as its tag 1 with no payload.
    EXPECT_EQ(bytes(), header() + u32(1) + u64(1) + str("ns") + u64(2) + str("A") + tag(3) + u32(7) +
                           str("b") + tag(1));
    uint32_t id = 0;
    ConfRecords read;
    ASSERT_TRUE(cache->get_records(id, read));
    EXPECT_TRUE(read["ns"]["b"].isEmpty());
}

TEST_F(ConfigCacheFileTest, SameIdWritesNothing) {
    const auto cache = openCache();
    ASSERT_TRUE(cache->set_records(5, {{"monitor", {{"rules", KVariant::createJson("[]")}}}}));
    // Any rewrite would drop these hand-appended bytes, so an unchanged file proves that a
    // repeated id skips writing entirely, even when the records differ.
    const std::string before = bytes() + "unrelated trailing bytes";
    writeFile(path(), before);
    log_.clear();
    EXPECT_TRUE(cache->set_records(5, {{"other", {{"x", KVariant(true)}}}}));
    EXPECT_EQ(bytes(), before);
    EXPECT_TRUE(log_.contains(3, "CONF cache is already up-to-date with CONF ID = 5"));
    // A new id rewrites the whole file and drops the trailing bytes. Empty records are stored as a
    // namespace count of 0.
    EXPECT_TRUE(cache->set_records(6, {}));
    EXPECT_EQ(bytes(), header() + u32(6) + u64(0));
}

TEST_F(ConfigCacheFileTest, DefaultDirectoryWhenNoneIsSet) {
    // A Cache given an empty directory creates directories under kDefaultDirectory, so the test
    // runs only where that path does not exist yet.
    if (std::filesystem::exists(Cache::kDefaultDirectory)) GTEST_SKIP() << "would touch the real cache";
    // The directories the cache makes are removed again, from the first that was missing.
    std::filesystem::path firstMissing = Cache::kDefaultDirectory;
    // Climbs to the highest missing ancestor, so the cleanup removes every directory the cache
    // made and nothing that existed before.
    while (!std::filesystem::exists(firstMissing.parent_path()))
        firstMissing = firstMissing.parent_path();
    {
        const Cache cache(kFileName, "");
        EXPECT_EQ(cache.path(), "/opt/korva/korvaphp/var/cache/.quorix_config_cache");
        // Without the rights to create the default path the cache stays closed, so is_open is
        // compared with whether the directory now exists.
        EXPECT_EQ(cache.is_open(), std::filesystem::is_directory(Cache::kDefaultDirectory));
    }
    std::filesystem::remove_all(firstMissing);
}

TEST_F(ConfigCacheFileTest, ADirectoryThatCannotBeMadeDisablesTheCache) {
    // A regular file used as a path component makes creating the directory fail with ENOTDIR.
    writeFile(directory_.file("file"), "");
    const std::string directory = directory_.path() + "/file/cache";
    Cache cache(kFileName, directory);
    EXPECT_FALSE(cache.is_open());
    // Exactly one message is logged, naming both the directory and the setting it comes from.
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{"The CONF cache cannot be used: its directory " + directory +
                                        " (\"quorix.cache_dir\") could not be made: Not a directory"}));
    // A closed cache reports id 0 and fails both reads and writes.
    EXPECT_EQ(cache.conf_id(), 0u);
    uint32_t id = 0;
    ConfRecords records;
    EXPECT_FALSE(cache.get_records(id, records));
    EXPECT_FALSE(cache.set_records(1, {}));
}

TEST_F(ConfigCacheFileTest, FailedWriteDisablesTheCacheAndLeavesNoId) {
    const auto cache = openCache();
    ASSERT_TRUE(cache->set_records(3, {}));
    // In a child limited to a tiny file size, a large write fails half-way.
    ChildProcess child([&](ChildProcess::Channel&) {
        // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with EFBIG instead of killing the
        // child. The 100-byte limit fits the 20-byte file already written but not the 500-space
        // JSON value.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool written =
            cache->set_records(4, {{"monitor", {{"rules", KVariant::createJson(std::string(500, ' '))}}}});
        const bool logged = log_.contains(1, "Failed to write CONF cache string : File too large") &&
                            log_.contains(1, "CONF cache disabled");
        // This is the child's copy of the cache after fork, so disabling it leaves the parent's
        // object open.
        return !written && !cache->is_open() && logged ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
    // Readers see no configuration rather than a new id in front of cut records.
    EXPECT_EQ(bytes().substr(8, 4), u32(0));
    // The parent's still-open object reads the id of 0 that the failed write left behind, and can
    // still write.
    EXPECT_EQ(cache->conf_id(), 0u);
    EXPECT_TRUE(cache->set_records(5, {}));
    EXPECT_EQ(cache->conf_id(), 5u);
}

TEST_F(ConfigCacheFileTest, ForkedChildUsesTheInheritedCache) {
    const auto cache = openCache();
    ASSERT_TRUE(cache->set_records(1, {}));
    // The child uses the Cache object and open file it inherited through fork, and the parent then
    // reads what the child wrote.
    ChildProcess child([&](ChildProcess::Channel&) {
        if (cache->conf_id() != 1) return 1;
        return cache->set_records(2, {{"ns", {{"v", KVariant(int64_t{9})}}}}) ? 0 : 2;
    });
    ASSERT_EQ(child.wait(), 0);
    uint32_t id = 0;
    ConfRecords records;
    ASSERT_TRUE(cache->get_records(id, records));
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(records["ns"]["v"].asInt64(), 9);
}

TEST_F(ConfigCacheFileTest, ThreadsReadingTheIdAtOnceGetWholeReads) {
    const auto cache = openCache();
    ASSERT_TRUE(cache->set_records(5, {{"ns", {}}}));  // bytes after the id read as 1 when misplaced
    std::atomic<int> wrong{0};
    // Two threads share one Cache. Every one of the 40000 reads must return 5; a read that lands
    // on the wrong bytes counts as wrong.
    const auto readMany = [&] {
        for (int i = 0; i < 20000; ++i) {
            if (cache->conf_id() != 5) ++wrong;
        }
    };
    std::thread php(readMany);
    std::thread worker(readMany);
    php.join();
    worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ConfigCacheFileTest, ALockHeldForeverCostsABoundedWaitThenTheCache) {
    alarm(60);  // an unbounded wait fails the run instead of hanging it
    ASSERT_TRUE(openCache()->set_records(3, {}));
    // Every timed-out wait logs this line with the path of the lock file beside the cache.
    const std::string timedOut = "Timed out after 50 ms waiting for the CONF cache lock " + lockPath();
    {
        // While another process holds the lock for writing, opening the cache gives up after the
        // bounded wait and disables the cache.
        const auto holder = hungHolder(true);
        log_.clear();
        EXPECT_FALSE(openCache()->is_open());  // PHP starts without the cache
        EXPECT_TRUE(log_.contains(1, timedOut));
        EXPECT_TRUE(log_.contains(1, "CONF cache disabled"));
    }
    struct Operation {
        const char* what;
        bool holderWrites;
        std::function<bool(Cache&)> succeeds;
    };
    // The reads face a holder with an exclusive lock and the write faces one with a shared lock,
    // so each operation meets a lock that excludes it.
    const Operation operations[] = {
        {"id", true, [](Cache& cache) { return cache.conf_id() != 0; }},
        {"records", true,
         [](Cache& cache) {
             uint32_t id = 0;
             ConfRecords records;
             return cache.get_records(id, records);
         }},
        {"write", false, [](Cache& cache) { return cache.set_records(4, {}); }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.what);
        // Each operation gets a fresh cache, opened before the holder takes the lock, so only the
        // operation itself has to wait.
        const auto cache = openCache();
        ASSERT_TRUE(cache->is_open());
        const auto holder = hungHolder(operation.holderWrites);
        log_.clear();
        EXPECT_FALSE(operation.succeeds(*cache));
        EXPECT_FALSE(cache->is_open());  // and is not waited for again
        EXPECT_TRUE(log_.contains(1, timedOut));
    }
    // The alarm is cancelled. The final open still sees id 3, because the timed-out write of 4
    // changed nothing.
    alarm(0);
    EXPECT_EQ(openCache()->conf_id(), 3u);
}

TEST_F(ConfigCacheFileTest, AHugeLengthCostsNoMemoryBeyondWhatTheFileHolds) {
    // A sparse file of a gigabyte whose first string claims all of it: the hole holds nothing.
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    // The file claims one namespace whose name is kGiB bytes long. The header, id, count and
    // length take 8 + 4 + 8 + 8 = 28 bytes, so truncating to 28 + kGiB makes the name fit exactly.
    // The read then stops at the value count that is missing after it.
    writeFile(path(), header() + u32(5) + u64(1) + u64(kGiB));
    ASSERT_EQ(truncate(path().c_str(), 28 + kGiB), 0);
    ChildProcess child([&](ChildProcess::Channel&) {
        // Room for the test itself, none for the gigabyte.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The limit is the child's current size, read from statm pages, plus 256 MiB. Allocating
        // the claimed gigabyte at once therefore throws bad_alloc, which the child reports as 2.
        const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
        const rlimit limit{room, room};
        setrlimit(RLIMIT_AS, &limit);
        try {
            uint32_t id = 9;
            ConfRecords records;
            return openCache()->get_records(id, records) && id == 0 ? 0 : 1;
        } catch (const std::bad_alloc&) {
            return 2;
        }
    });
    EXPECT_EQ(child.wait(), 0);
    // The unreadable records are cleared to the header and id 0, which also drops the sparse
    // gigabyte.
    EXPECT_EQ(bytes(), header() + u32(0));
}

// ---- sharing with the children of a root parent ---------------------------------

class SharedWithAnotherUser : public ConfigCacheFileTest {
  protected:
    // Skips unless the test runs as root and a nobody account exists to hand the cache to.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        const passwd* user = getpwnam("nobody");
        if (!user) GTEST_SKIP() << "no user nobody";
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
        namespace fs = std::filesystem;
        // The temporary directory becomes mode 0711, so the child running as the other user can
        // pass through it to the cache directory but cannot list or change it.
        fs::permissions(directory_.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // The operator gives the cache directory to the user the server's children run as.
        ASSERT_EQ(mkdir(cacheDir().c_str(), 0755), 0);
        ASSERT_EQ(chown(cacheDir().c_str(), uid_, gid_), 0);
    }
    std::string cacheDir() const { return directory_.path() + "/cache"; }
    std::string cacheFile() const { return cacheDir() + "/" + kFileName; }
    std::string lockFile() const { return cacheDir() + "/.quorix_config_cache.lock"; }
    // Runs `body` in a child that has dropped to the directory's user, as a server's child does.
    int asTheUser(const std::function<int()>& body) const {
        ChildProcess child([&](ChildProcess::Channel&) {
            // The groups and the gid are dropped before the uid, because after setuid the process
            // may no longer change them. Exit code 100 marks a failed drop.
            if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) return 100;
            return body();
        });
        return child.wait();
    }
    // lstat reports on a link itself rather than on its target.
    static struct stat statOf(const std::string& file) {
        struct stat status {};
        if (lstat(file.c_str(), &status) != 0) ADD_FAILURE() << "no " << file;
        return status;
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(SharedWithAnotherUser, WhatARootParentCreatesServesItsChildren) {
    const auto cache = std::make_unique<Cache>(kFileName, cacheDir());
    ASSERT_TRUE(cache->is_open());
    // Although root creates them, both files go to the directory's owner.
    for (const auto& file : {cacheFile(), lockFile()}) {
        const struct stat status = statOf(file);
        EXPECT_EQ(status.st_uid, uid_) << file;
        EXPECT_EQ(status.st_gid, gid_) << file;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << file;  // nobody else may write it
    }
    EXPECT_EQ(asTheUser([&] {
                  // The inherited cache, and one the child opens itself.
                  if (!cache->set_records(5, {{"monitor", {{"rules", KVariant::createJson("[]")}}}}))
                      return 1;
                  // A Cache that the child opens itself must read the id written through the
                  // inherited one.
                  return Cache(kFileName, cacheDir()).conf_id() == 5 ? 0 : 2;
              }),
              0)
        << log_.text();
    EXPECT_EQ(cache->conf_id(), 5u);
}

TEST_F(SharedWithAnotherUser, ARootProcessHandsOverFilesAnOlderOneLeft) {
    // What a root parent used to create: root's, readable by all, writable by root alone.
    for (const auto& file : {cacheFile(), lockFile()}) {
        writeFile(file, file == cacheFile() ? header() + u32(2) + u64(0) : "");
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    // Opening as root takes over the old root-owned files and gives them to the directory's owner,
    // after which that user can write the cache.
    ASSERT_TRUE(Cache(kFileName, cacheDir()).is_open());
    EXPECT_EQ(statOf(cacheFile()).st_uid, uid_);
    EXPECT_EQ(statOf(lockFile()).st_uid, uid_);
    EXPECT_EQ(asTheUser([&] { return Cache(kFileName, cacheDir()).set_records(3, {}) ? 0 : 1; }), 0)
        << log_.text();
}

TEST_F(SharedWithAnotherUser, AGroupWritableDirectorySharesTheFilesWithItsGroup) {
    // A directory writable by its group makes the cache and lock files 0660 instead of 0600.
    ASSERT_EQ(chmod(cacheDir().c_str(), 0770), 0);
    ASSERT_TRUE(Cache(kFileName, cacheDir()).is_open());
    EXPECT_EQ(statOf(cacheFile()).st_mode & 07777, 0660u);
    EXPECT_EQ(statOf(lockFile()).st_mode & 07777, 0660u);
}

TEST_F(SharedWithAnotherUser, NamesLeadingElsewhereAreRefused) {
    const std::string victim = directory_.file("victim");
    const std::string content = "not a cache";
    struct Case {
        const char* what;
        std::function<int(const char*, const char*)> link;
        const char* error;
    };
    // A symbolic link at the cache's name is refused with ELOOP and a hard link with EPERM. In
    // both cases the file outside keeps its content and its root ownership.
    const Case cases[] = {{"symbolic link", symlink, "Too many levels of symbolic links"},
                          {"hard link", link, "Operation not permitted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(victim, content);
        // The name is cleared before each case, because link and symlink fail when the name
        // already exists.
        std::filesystem::remove(cacheFile());
        ASSERT_EQ(c.link(victim.c_str(), cacheFile().c_str()), 0);
        log_.clear();
        EXPECT_FALSE(Cache(kFileName, cacheDir()).is_open());
        EXPECT_TRUE(log_.contains(1, "Failed to open CONF cache file " + cacheFile() + " : " + c.error));
        EXPECT_EQ(readFile(victim), content);
        EXPECT_EQ(statOf(victim).st_uid, 0u);
    }
}

// ---- files found on disk ----------------------------------------------------

struct HeaderCase {
    const char* what;
    std::string bytes;
    std::vector<std::pair<int, std::string>> logged;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << paramLabel(c.what);
}

// A file whose header is short, carries a different magic text or has another version is replaced
// by a bare header, and the cache stays open with id 0.
class CacheHeaderCleared : public ConfigCacheFileTest, public testing::WithParamInterface<HeaderCase> {};

TEST_P(CacheHeaderCleared, FileIsRewrittenWithAFreshHeader) {
    writeFile(path(), GetParam().bytes);
    const auto cache = openCache();
    EXPECT_TRUE(cache->is_open());
    EXPECT_EQ(bytes(), header());
    for (const auto& [level, message] : GetParam().logged)
        EXPECT_TRUE(log_.contains(level, message)) << message;
    EXPECT_TRUE(log_.contains(2, "Clearing the CONF cache"));
    EXPECT_EQ(cache->conf_id(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CacheHeaderCleared,
    testing::Values(
        HeaderCase{"empty file", "", {{1, "Failed to read CONF cache header : unexpected end of file"}}},
        HeaderCase{
            "short header", "QUORIX\x01", {{1, "Failed to read CONF cache header : unexpected end of file"}}},
        HeaderCase{"wrong magic", "KORVAX" + u16(1) + u32(5) + u64(0), {{1, "Invalid CONF cache magic"}}},
        HeaderCase{"version 2",
                   "QUORIX" + u16(2) + u32(5) + u64(0),
                   {{2, "CONF cache versions do not match; expected 1, got 2"}}},
        HeaderCase{
            "version 0", "QUORIX" + u16(0), {{2, "CONF cache versions do not match; expected 1, got 0"}}}),
    [](const testing::TestParamInfo<HeaderCase>& info) {
        // Parameter names may hold only letters, digits and underscores, so every other character
        // becomes '_'.
        std::string name = info.param.what;
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

struct RecordsCase {
    const char* what;
    std::string body;  // after the header
    bool readable;
    uint32_t id;          // when readable
    ConfRecords records;  // when readable
    std::string logged;   // expected log line (level 1 for unreadable files, else 3 or empty)
};

void PrintTo(const RecordsCase& c, std::ostream* os) {
    *os << paramLabel(c.what);
}

class CacheRecords : public ConfigCacheFileTest, public testing::WithParamInterface<RecordsCase> {};

// Records are read whole, or they count as absent: the file is cleared, so that the next
// configuration is written again, and the cache stays in use.
TEST_P(CacheRecords, AreReadWholeOrClearedAsAbsent) {
    const RecordsCase& c = GetParam();
    writeFile(path(), header() + c.body);
    const auto cache = openCache();
    ASSERT_TRUE(cache->is_open());
    // The preset id and records show that get_records overwrites both, whether or not the file is
    // readable.
    uint32_t id = 77;
    ConfRecords records{{"previous", {{"value", KVariant(true)}}}};
    log_.clear();
    EXPECT_TRUE(cache->get_records(id, records));
    EXPECT_TRUE(cache->is_open());
    if (c.readable) {
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(records, c.records);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log_.contains(3, c.logged)) << c.logged;
        }
        // A readable file is left exactly as found.
        EXPECT_EQ(bytes(), header() + c.body);
    } else {
        EXPECT_EQ(id, 0u);
        EXPECT_TRUE(records.empty());
        EXPECT_TRUE(log_.contains(1, c.logged)) << c.logged;
        EXPECT_TRUE(log_.contains(1, "Clearing the unreadable CONF cache records"));
        EXPECT_EQ(bytes(), header() + u32(0));
        EXPECT_EQ(cache->conf_id(), 0u);
        // After clearing, a write followed by a fresh open shows the cache is still in use.
        EXPECT_TRUE(cache->set_records(5, {{"monitor", {{"rules", KVariant::createJson("[]")}}}}));
        EXPECT_EQ(openCache()->conf_id(), 5u);
    }
}

// Every value is named "" with tag 0, which reads as empty. Repeated names keep only the first, so
// the expected result holds a single value.
std::string manyValues(uint64_t count) {
    std::string body = u32(1) + u64(1) + str("ns") + u64(count);
    for (uint64_t i = 0; i < count; ++i)
        body += str("") + tag(0);
    return body;
}

// Namespaces are named 0, 1, 2 and so on, each with no values.
std::string manyNamespaces(uint64_t count) {
    std::string body = u32(1) + u64(count);
    for (uint64_t i = 0; i < count; ++i)
        body += str(std::to_string(i)) + u64(0);
    return body;
}

// operator[] inserts each name with an empty value map, matching what manyNamespaces writes.
ConfRecords namespacesUpTo(uint64_t count) {
    ConfRecords records;
    for (uint64_t i = 0; i < count; ++i)
        records[std::to_string(i)];
    return records;
}

// Id 5 and one namespace named monitor; each case appends its own value count and values.
const std::string kOneNamespace = u32(5) + u64(1) + str("monitor");

// Counts are checked at the limits of 1000 namespaces and 10000 values and one beyond each. Huge
// lengths fail as an end of file. In the cut-length case, the name length 4 reads "rule", the 's'
// at offset 55 is taken as a tag with no payload, and the leftover starts at 56. With fewer
// namespaces, the reader stops after a at 8 + 4 + 8 + 9 + 8 = 37.
INSTANTIATE_TEST_SUITE_P(
    Table, CacheRecords,
    testing::Values(
        RecordsCase{"header only", "", true, 0, {}, "CONF cache is empty"},
        RecordsCase{"partial id", "\x07\x00", true, 0, {}, "CONF cache is empty"},
        RecordsCase{"no namespaces", u32(7) + u64(0), true, 7, {}, ""},
        RecordsCase{"id 0 ignores the rest", u32(0) + "garbage", true, 0, {}, ""},
        RecordsCase{
            "unknown tags read as empty",
            kOneNamespace + u64(3) + str("a") + tag(10) + str("b") + tag(255) + str("c") + tag(8) + str("ok"),
            true,
            5,
            {{"monitor", {{"a", KVariant()}, {"b", KVariant()}, {"c", KVariant("ok")}}}},
            ""},
        RecordsCase{"repeated name keeps the first",
                    kOneNamespace + u64(2) + str("a") + tag(5) + raw(int64_t{1}) + str("a") + tag(5) +
                        raw(int64_t{2}),
                    true,
                    5,
                    {{"monitor", {{"a", KVariant(int64_t{1})}}}},
                    ""},
        RecordsCase{"JSON values",
                    kOneNamespace + u64(2) + str("rules") + tag(9) + str("[{\"a\":1}]") + str("unset") +
                        tag(9) + str(""),
                    true,
                    5,
                    {{"monitor",
                      {{"rules", KVariant::createJson("[{\"a\":1}]")}, {"unset", KVariant::createJson("")}}}},
                    ""},
        RecordsCase{"1000 namespaces", manyNamespaces(1000), true, 1, namespacesUpTo(1000), ""},
        RecordsCase{"10000 values", manyValues(10000), true, 1, {{"ns", {{"", KVariant()}}}}, ""},
        RecordsCase{"cut after the id",
                    u32(7),
                    false,
                    0,
                    {},
                    "Failed to read CONF cache number of namespaces : unexpected end of file"},
        RecordsCase{"cut after the namespace count",
                    u32(7) + u64(1),
                    false,
                    0,
                    {},
                    "Failed to read CONF cache string size : unexpected end of file"},
        RecordsCase{"a changed byte in the rules",
                    kOneNamespace + u64(1) + str("rules") + tag(9) + str("[{\"a\"; 1}]"),
                    false,
                    0,
                    {},
                    "Failed to read CONF cache value : invalid JSON text"},
        RecordsCase{"a changed byte in a length",
                    kOneNamespace + u64(1) + u64(4) + "rules" + tag(9) + str("[]"),
                    false,
                    0,
                    {},
                    "Unexpected data after the CONF cache records at offset 56"},
        RecordsCase{"fewer namespaces than written",
                    u32(5) + u64(1) + str("a") + u64(0) + str("b") + u64(0),
                    false,
                    0,
                    {},
                    "Unexpected data after the CONF cache records at offset 37"},
        RecordsCase{
            "1001 namespaces", u32(5) + u64(1001), false, 0, {}, "Too many CONF cache namespaces (1001)"},
        RecordsCase{
            "10001 values", kOneNamespace + u64(10001), false, 0, {}, "Too many CONF cache values (10001)"},
        RecordsCase{"huge namespace name",
                    u32(5) + u64(1) + u64(uint64_t{1} << 62) + "abc",
                    false,
                    0,
                    {},
                    "Failed to read CONF cache string : unexpected end of file"},
        RecordsCase{"huge value text",
                    kOneNamespace + u64(1) + str("v") + tag(9) + u64(~uint64_t{0}) + "[]",
                    false,
                    0,
                    {},
                    "Failed to read CONF cache string : unexpected end of file"},
        RecordsCase{"cut namespace name",
                    u32(5) + u64(1) + u64(3),
                    false,
                    0,
                    {},
                    "Failed to read CONF cache string : unexpected end of file"},
        RecordsCase{"cut string size",
                    u32(5) + u64(1) + "\x03\x00",
                    false,
                    0,
                    {},
                    "Failed to read CONF cache string size : unexpected end of file"},
        RecordsCase{"missing value count",
                    kOneNamespace,
                    false,
                    0,
                    {},
                    "Failed to read CONF cache number of values : unexpected end of file"},
        RecordsCase{"missing value",
                    kOneNamespace + u64(2) + str("a") + tag(2) + "\x01",
                    false,
                    0,
                    {},
                    "Failed to read CONF cache string size : unexpected end of file"},
        RecordsCase{"missing tag",
                    kOneNamespace + u64(1) + str("a"),
                    false,
                    0,
                    {},
                    "Failed to read CONF cache value type : unexpected end of file"},
        RecordsCase{"cut integer",
                    kOneNamespace + u64(1) + str("a") + tag(6) + "\x01\x02\x03",
                    false,
                    0,
                    {},
                    "Failed to read CONF cache value : unexpected end of file"},
        RecordsCase{"cut double",
                    kOneNamespace + u64(1) + str("a") + tag(7),
                    false,
                    0,
                    {},
                    "Failed to read CONF cache value : unexpected end of file"},
        RecordsCase{"second namespace missing",
                    u32(5) + u64(2) + str("a") + u64(0),
                    false,
                    0,
                    {},
                    "Failed to read CONF cache string size : unexpected end of file"}),
    [](const testing::TestParamInfo<RecordsCase>& info) {
        // Same naming rule as the header table.
        std::string name = info.param.what;
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
