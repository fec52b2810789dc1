/*
 * Tests the configuration store: a per-process configuration that becomes visible only at commit,
 * is written to a cache file in a shared directory, and is picked up by other stores, including
 * ones in child processes, the next time they are asked for the id. Each test gets a fresh
 * temporary directory and log capture from the fixture. publish() runs the transaction, set_id,
 * set_value and commit sequence that a change goes through. The tests cover dump logging, lower
 * ids replacing higher ones, lock holders that are killed, corrupt or damaged cache files, missing
 * or unusable cache directories, waiting for the first configuration, the singleton, and
 * concurrent readers.
 */
#include "config/korvaphp_config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cache_file_bytes.h"
#include "child_process.h"
#include "log_capture.h"
#include "support/kshared_read_write_lock.h"

using namespace CacheFileBytes;
using KorvaPHP::Config;

namespace {

class ConfigStoreTest : public testing::Test {
  protected:
    void SetUp() override { alarm(60); }  // a wedged lock fails the run instead of hanging it
    // Cancels the pending alarm so it cannot fire during a later test in the same run.
    void TearDown() override { alarm(0); }

    // Nothing set here is visible until commit(), as CommitPublishesAndWritesTheCache checks. The
    // rules go in as a JSON value, so get_value(...).text() gives back the same text.
    static void publish(Config& config, uint32_t id, const std::string& rules) {
        config.transaction();
        config.set_id(id);
        config.set_value("monitor", "rules", KVariant::createJson(rules));
        config.commit();
    }
    // A newly constructed and init'd store over the fixture directory starts from whatever cache
    // file is there, so it stands for a newly started process. Callers either keep it or use it
    // for one publish and drop it.
    std::unique_ptr<Config> loadedStore() const {
        auto config = std::make_unique<Config>(directory_.path());
        config->init();
        return config;
    }
    // The CONF init, ID and done log lines carry this uid as a prefix.
    std::string uidText() const { return std::to_string(getuid()); }

    TempDirectory directory_;
    // Built with 5, against the 3 in NoDumpBelowDetailLevel, where no configuration dump appears;
    // the dump checks in this fixture depend on this setting.
    LogCapture log_{5};
};

// With no cache file yet, the id is 0 and values are empty, but the cache still counts as usable.
TEST_F(ConfigStoreTest, EmptyBeforeAnyConfiguration) {
    const auto config = loadedStore();
    EXPECT_EQ(config->id(), 0u);
    EXPECT_TRUE(config->get_value("monitor", "rules").isEmpty());
    EXPECT_TRUE(log_.contains(3, "[uid: " + uidText() + "] CONF init"));
    EXPECT_TRUE(config->cache_enabled());
}

TEST_F(ConfigStoreTest, CommitPublishesAndWritesTheCache) {
    const auto config = loadedStore();
    config->transaction();
    config->set_id(3);
    config->set_value("monitor", "rules", KVariant::createJson("[1]"));
    config->set_value("monitor", "rules", KVariant::createJson("[2]"));  // the first one stays
    config->set_value("codetracing", "functions", KVariant("not json"));
    EXPECT_EQ(config->id(), 0u);  // nothing visible before the commit
    config->commit();
    EXPECT_TRUE(log_.contains(3, "[uid: " + uidText() + "] CONF ID 3"));
    EXPECT_TRUE(log_.contains(3, "Commit new CONF with ID 3"));
    EXPECT_TRUE(log_.contains(2, "Applied new CONF with ID 3"));
    EXPECT_EQ(config->id(), 3u);
    EXPECT_EQ(config->get_value("monitor", "rules"), KVariant::createJson("[1]"));
    EXPECT_EQ(config->get_value("codetracing", "functions").kind(), KVariant::kString);
    EXPECT_TRUE(config->get_value("monitor", "missing").isEmpty());
    EXPECT_TRUE(config->get_value("missing", "rules").isEmpty());
    // The four bytes at offset 8 of the cache file hold the committed id, in the encoding
    // CacheFileBytes::u32 produces.
    EXPECT_EQ(readFile(directory_.file(Config::kCacheFileName)).substr(8, 4), u32(3));
}

TEST_F(ConfigStoreTest, RollbackDropsThePendingValues) {
    const auto config = loadedStore();
    config->transaction();
    config->set_id(4);
    config->set_value("monitor", "dropped", KVariant(true));
    // After rollback, set_id, set_value and commit still work without a new transaction() call;
    // only id 5 and "kept" reach the store.
    config->rollback();
    config->set_id(5);
    config->set_value("monitor", "kept", KVariant(true));
    config->commit();
    EXPECT_EQ(config->id(), 5u);
    EXPECT_TRUE(config->get_value("monitor", "dropped").isEmpty());
    EXPECT_TRUE(config->get_value("monitor", "kept").asBool());
}

// The id 2 commit carries only the codetracing namespace, so the monitor rules from id 1 are gone
// rather than merged.
TEST_F(ConfigStoreTest, CommitReplacesTheWholeConfiguration) {
    const auto config = loadedStore();
    publish(*config, 1, "[1]");
    config->transaction();
    config->set_id(2);
    config->set_value("codetracing", "functions", KVariant::createJson("[]"));
    config->commit();
    EXPECT_TRUE(config->get_value("monitor", "rules").isEmpty());
    EXPECT_EQ(config->get_value("codetracing", "functions").text(), "[]");
}

TEST_F(ConfigStoreTest, DumpsEachConfigurationOnceAtDetailLevel) {
    // Counts the namespace line that each dump of a configuration with monitor rules writes.
    const auto dumps = [&] { return log_.count("\tnamespace: 'monitor'"); };
    publish(*loadedStore(), 6, "[]");
    const auto messages = log_.messages();
    const auto dump = std::find(messages.begin(), messages.end(), "New configuration:");
    ASSERT_NE(dump, messages.end()) << log_.text();
    // Makes sure two lines follow the header before dump[1] and dump[2] are read.
    ASSERT_GE(messages.end() - dump, 3);
    EXPECT_EQ(dump[1], "\tnamespace: 'monitor'");
    EXPECT_EQ(dump[2], "\t\trules = []");
    EXPECT_EQ(dumps(), 1u);

    // Other processes start from the cache, or receive the same id again: the id, no dump.
    log_.clear();
    const auto config = loadedStore();
    EXPECT_EQ(config->id(), 6u);
    EXPECT_EQ(config->get_value("monitor", "rules").text(), "[]");
    EXPECT_TRUE(log_.contains(2, "Using cached CONF with ID 6"));
    // Both a fresh store and the one already on id 6 commit id 6 again; neither counts as a new
    // configuration, so no dump is written.
    publish(*loadedStore(), 6, "[]");
    publish(*config, 6, "[]");
    EXPECT_EQ(dumps(), 0u) << log_.text();

    publish(*config, 7, "[]");
    EXPECT_EQ(dumps(), 1u) << log_.text();
}

// The level 3 capture still sees the level 2 "Using cached" line, but neither dump text appears,
// even for the new id 7.
TEST_F(ConfigStoreTest, NoDumpBelowDetailLevel) {
    publish(*loadedStore(), 6, "[]");
    LogCapture debug(3);
    const auto config = loadedStore();
    publish(*config, 7, "[]");
    EXPECT_TRUE(debug.contains(2, "Using cached CONF with ID 6"));
    EXPECT_FALSE(debug.contains("Current conf:"));
    EXPECT_FALSE(debug.contains("New configuration:"));
}

TEST_F(ConfigStoreTest, AnotherProcessesCommitIsPickedUpOnTheNextId) {
    const auto processB = loadedStore();
    publish(*processB, 7, "[\"seven\"]");
    // The lambda runs in a separate process; its return codes 1 and 2 tell which of its checks
    // failed, and 0 means it committed id 8.
    ChildProcess processA([&](ChildProcess::Channel&) {
        const auto config = loadedStore();
        if (config->id() != 7) return 1;
        publish(*config, 8, "[\"eight\"]");
        return config->id() == 8 ? 0 : 2;
    });
    ASSERT_EQ(processA.wait(), 0);
    log_.clear();
    // processB learns of id 8 only when id() is called, through the cache file the child wrote.
    EXPECT_EQ(processB->id(), 8u);
    EXPECT_TRUE(log_.contains(2, "Applied new CONF with ID 8 from the cache"));
    EXPECT_EQ(log_.count("\tnamespace: 'monitor'"), 0u);  // dumped by the process that received it
    EXPECT_EQ(processB->get_value("monitor", "rules").text(), "[\"eight\"]");
    log_.clear();
    EXPECT_EQ(processB->id(), 8u);  // nothing new: no second pick-up
    EXPECT_FALSE(log_.contains("Applied new CONF with ID 8 from the cache"));
}

// The second store is never init'd, yet its commit of id 3 reaches the cache, and the existing
// store takes it although 3 is lower than 9: a differing id replaces, whatever its size.
TEST_F(ConfigStoreTest, ALowerIdInTheCacheAlsoReplaces) {
    const auto config = loadedStore();
    publish(*config, 9, "[9]");
    publish(*std::make_unique<Config>(directory_.path()), 3, "[3]");
    EXPECT_EQ(config->id(), 3u);
    EXPECT_EQ(config->get_value("monitor", "rules").text(), "[3]");
}

TEST_F(ConfigStoreTest, WriterKilledHalfWayNeitherWedgesNorMisleadsReaders) {
    const auto config = loadedStore();
    publish(*config, 7, "[7]");
    const std::string path = directory_.file(Config::kCacheFileName);
    // What a writer leaves when it dies inside a rewrite: records cut short behind id 0.
    ChildProcess writer([&](ChildProcess::Channel& parent) {
        // The child takes the write lock by the same name and directory, writes a header with id 0
        // and records that stop inside a string, then waits in pause() until killed with the lock
        // still held.
        KSharedReadWriteLock lock("/.quorix_config_cache.lock", directory_.path());
        if (!lock.lock_for_write()) return 1;
        writeFile(path, header() + u32(0) + u64(1) + str("monitor") + u64(1) + str("ru"));
        parent.send('L');
        pause();
        return 0;
    });
    // Waits for 'L' so that the kill comes only after the lock is held and the cut file is
    // written.
    ASSERT_EQ(writer.receive(), 'L');
    writer.kill();
    writer.wait();
    // After the writer dies, reading must not block on its lock, and the cut file must not replace
    // id 7 or disable the cache.
    EXPECT_EQ(config->id(), 7u);
    EXPECT_EQ(config->get_value("monitor", "rules").text(), "[7]");
    EXPECT_TRUE(config->cache_enabled());
    // The next commit anywhere repairs the file for everyone.
    publish(*config, 8, "[8]");
    EXPECT_EQ(loadedStore()->get_value("monitor", "rules").text(), "[8]");
}

TEST_F(ConfigStoreTest, ReaderKilledHoldingTheLockDoesNotWedgeWriters) {
    const auto config = loadedStore();
    ChildProcess reader([&](ChildProcess::Channel& parent) {
        // The child holds a read lock until killed; the later commit needs the write lock on the
        // same file and must still get it.
        KSharedReadWriteLock lock("/.quorix_config_cache.lock", directory_.path());
        if (!lock.lock_for_read()) return 1;
        parent.send('L');
        pause();
        return 0;
    });
    ASSERT_EQ(reader.receive(), 'L');
    reader.kill();
    reader.wait();
    publish(*config, 2, "[]");
    EXPECT_EQ(loadedStore()->id(), 2u);
}

TEST_F(ConfigStoreTest, WithoutACacheCommitsStillApply) {
    // A regular file where a directory would have to be made.
    writeFile(directory_.file("file"), "");
    // The path runs through a regular file, so making the directory fails with ENOTDIR, which the
    // expected log text shows.
    const std::string unusable = directory_.path() + "/file/cache";
    Config config(unusable);
    EXPECT_TRUE(config.init());
    EXPECT_FALSE(config.cache_enabled());
    EXPECT_EQ(log_.count("The CONF cache cannot be used: its directory " + unusable +
                         " (\"quorix.cache_dir\") could not be made: Not a directory"),
              1u)
        << log_.text();
    publish(config, 4, "[4]");
    EXPECT_EQ(config.id(), 4u);
    EXPECT_EQ(config.get_value("monitor", "rules").text(), "[4]");
}

TEST_F(ConfigStoreTest, AMissingCacheDirectoryIsMadeForOwnerAndGroup) {
    const std::string missing = directory_.path() + "/var/cache";
    Config config(missing);
    EXPECT_TRUE(config.init());
    EXPECT_TRUE(config.cache_enabled());
    // Both the missing parent and the cache directory itself are created; masking with 07777 keeps
    // permission and special bits, so 0750 means owner rwx and group rx only, with no setuid,
    // setgid or sticky bit.
    for (const std::string& made : {directory_.path() + "/var", missing}) {
        struct stat status {};
        ASSERT_EQ(stat(made.c_str(), &status), 0) << made;
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0750u) << made;
    }
    publish(config, 2, "[2]");
    EXPECT_TRUE(std::filesystem::exists(missing + "/" + Config::kCacheFileName));
}

TEST_F(ConfigStoreTest, TheFirstConfigurationIsAwaitedOncePerProcess) {
    Config config(directory_.path());
    config.init();
    // With nothing committed, the first wait times out after 1 ms and returns false. The second
    // returns false without waiting or logging, even with an hour allowed.
    EXPECT_FALSE(config.await_first(std::chrono::milliseconds(1)));
    EXPECT_FALSE(config.await_first(std::chrono::hours(1)));  // returns at once
    EXPECT_EQ(log_.count("Waiting up to 1 ms for the first configuration"), 1u) << log_.text();
    EXPECT_EQ(log_.count("Waiting up to 3600000 ms for the first configuration"), 0u) << log_.text();
}

TEST_F(ConfigStoreTest, AWaitingRequestGoesOnWhenTheWorkerCommits) {
    Config config(directory_.path());
    config.init();
    // The commit on another thread ends the wait in await_first, which then returns true; once a
    // configuration exists, later calls return true as well.
    std::thread worker([&config] { publish(config, 6, "[6]"); });
    EXPECT_TRUE(config.await_first(std::chrono::minutes(1)));
    worker.join();
    EXPECT_EQ(config.id(), 6u);
    EXPECT_TRUE(config.await_first(std::chrono::minutes(1)));
}

TEST_F(ConfigStoreTest, CorruptCacheIsNeverHalfApplied) {
    const auto config = loadedStore();
    publish(*config, 7, "[7]");
    // The file claims id 9 and two namespaces, but after the first namespace only the string "x"
    // follows, so reading fails partway. The store keeps id 7 and its values, nothing of id 9 is
    // applied, and the clearing is logged at level 1.
    writeFile(directory_.file(Config::kCacheFileName), header() + u32(9) + u64(2) + str("monitor") + u64(1) +
                                                           str("rules") + tag(9) + str("[9]") + str("x"));
    EXPECT_EQ(config->id(), 7u);
    EXPECT_EQ(config->get_value("monitor", "rules").text(), "[7]");
    EXPECT_TRUE(config->cache_enabled());
    EXPECT_TRUE(log_.contains(1, "Clearing the unreadable CONF cache records"));
}

// A damaged cache counts as none: a process starting on it has no configuration (id 0, so
// its worker fetches one), and that commit writes the file whole again for everybody.
TEST_F(ConfigStoreTest, DamagedCacheIsFetchedAgainAndRewritten) {
    const std::string path = directory_.file(Config::kCacheFileName);
    const std::string rules = R"([{"rule_id":1,"rule_type":"custom"}])";
    struct Damage {
        const char* what;
        std::function<void(std::string&)> apply;
    };
    const Damage damages[] = {
        {"cut to 12 bytes", [](std::string& bytes) { bytes.resize(12); }},
        {"cut to 20 bytes", [](std::string& bytes) { bytes.resize(20); }},
        {"a byte of the rules changed", [](std::string& bytes) { bytes[bytes.size() - 3] = ';'; }},
        {"a byte of a length changed", [](std::string& bytes) { ++bytes[20]; }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        // Deleting the file makes each case start from id 0 with no cache, not from the file the
        // previous case rewrote.
        std::filesystem::remove(path);
        publish(*loadedStore(), 7, rules);
        std::string bytes = readFile(path);
        damage.apply(bytes);
        writeFile(path, bytes);

        const auto starting = loadedStore();
        EXPECT_EQ(starting->id(), 0u);
        EXPECT_TRUE(starting->get_value("monitor", "rules").isEmpty());
        EXPECT_TRUE(starting->cache_enabled());
        // A second new store also sees id 0, so the first load did not turn the damaged file into
        // a configuration.
        EXPECT_EQ(loadedStore()->id(), 0u);  // for the next process as well
        publish(*starting, 7, rules);        // what its worker fetched
        const auto next = loadedStore();
        EXPECT_EQ(next->id(), 7u);
        EXPECT_EQ(next->get_value("monitor", "rules").text(), rules);
    }
}

TEST_F(ConfigStoreTest, SingletonLifecycle) {
    publish(*loadedStore(), 11, "[]");
    // minit builds the shared instance over the directory, and it starts from the id 11 cache.
    EXPECT_TRUE(Config::minit(directory_.path()));
    const auto config = Config::instance();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->id(), 11u);
    // Shutdown logs CONF done and clears instance(); the pointer held in config stays usable.
    Config::mshutdown();
    EXPECT_TRUE(log_.contains(3, "[uid: " + uidText() + "] CONF done"));
    EXPECT_EQ(Config::instance(), nullptr);
    EXPECT_EQ(config->id(), 11u);  // a holder keeps its store alive past the shutdown
}

TEST_F(ConfigStoreTest, TwoThreadsReadWhileOtherStoresPublish) {
    const auto config = loadedStore();
    std::atomic<bool> done{false};
    // Each reader takes id() first and the rules second. The rules text is "[n]" for id n, so
    // substr(1) drops the bracket and stoul stops at ']'. For example, id 42 with "[43]" passes
    // and with "[41]" would fail.
    const auto read = [&] {
        while (!done.load()) {
            const uint32_t id = config->id();
            const KVariant rules = config->get_value("monitor", "rules");
            // Ids only grow here, so the values read after id() belong to that id or a later one.
            if (id != 0) {
                EXPECT_GE(std::stoul(rules.text().substr(1)), id);
            }
        }
    };
    std::thread phpThread(read);
    std::thread workerThread(read);
    {
        // A second store in the same process stands in for another process; it publishes ids 1 to
        // 100 through the shared cache file, and its scope ends before the readers are stopped.
        Config otherProcess(directory_.path());
        for (uint32_t id = 1; id <= 100; ++id)
            publish(otherProcess, id, "[" + std::to_string(id) + "]");
    }
    done = true;
    phpThread.join();
    workerThread.join();
    // After the readers stop, the next id() picks up the final id 100 from the cache.
    EXPECT_EQ(config->id(), 100u);
    EXPECT_EQ(config->get_value("monitor", "rules").text(), "[100]");
    EXPECT_TRUE(config->cache_enabled());
}

}  // namespace
