/*
 * Checks KSharedReadWriteLock, a reader-writer lock kept in a named file within a given directory,
 * across processes and threads. Each test gets a fresh mkdtemp directory, which TearDown removes.
 * Cross-process cases fork through ChildProcess and follow a byte protocol: the child sends 'L'
 * once it holds the lock, waits for a byte, unlocks, sends 'U', then waits again before exiting.
 * This lets the parent probe the lock in each phase. The tests cover creation errors, try and
 * timed acquisition, release on a holder's death, an object inherited through fork, and read
 * sharing between threads.
 */
#include "support/kshared_read_write_lock.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"

namespace {

// The name starts with a slash and is appended to the directory as it stands, so the lock file is
// directory_ + kName.
constexpr const char* kName = "/.quorix_config_cache.lock";

class KSharedReadWriteLockTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array filled
        // anew for each test.
        char pattern[] = "/tmp/shared_lock_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // In a child with a lock object of its own: take the lock, say 'L', wait for a byte,
    // release, say 'U'.
    static int holdInChild(ChildProcess::Channel& parent, const std::string& directory, bool exclusive) {
        // Built inside the child, so the child opens the lock file on its own rather than using an
        // object inherited from the parent.
        KSharedReadWriteLock lock(kName, directory);
        // Exit code 1 on failure makes the parent's wait() check fail instead of the protocol
        // carrying on.
        if (!(exclusive ? lock.lock_for_write() : lock.lock_for_read())) return 1;
        parent.send('L');
        parent.receive();
        lock.unlock();
        parent.send('U');
        // The second wait keeps the child alive after it has unlocked, so the parent's next
        // attempt shows that unlock, not process exit, freed the lock.
        parent.receive();
        return 0;
    }

    std::string directory_;
};

TEST_F(KSharedReadWriteLockTest, CreatesTheLockFileInTheDirectory) {
    KSharedReadWriteLock lock(kName, directory_);
    EXPECT_TRUE(lock.created()) << lock.error();
    EXPECT_EQ(lock.error(), "");
    EXPECT_EQ(lock.path(), directory_ + kName);
    EXPECT_TRUE(std::filesystem::exists(lock.path()));
    ASSERT_TRUE(lock.lock_for_write());
    lock.unlock();
    ASSERT_TRUE(lock.lock_for_read());
    lock.unlock();
}

TEST_F(KSharedReadWriteLockTest, ReportsWhyItCouldNotBeCreated) {
    // Each pair must fail: a missing directory, a name without a leading slash, a name with a
    // second slash, a bare slash, and an empty directory.
    const std::pair<std::string, std::string> cases[] = {{kName, directory_ + "/missing"},
                                                         {"no-slash", directory_},
                                                         {"/a/b", directory_},
                                                         {"/", directory_},
                                                         {kName, ""}};
    for (const auto& [name, directory] : cases) {
        KSharedReadWriteLock lock(name, directory);
        EXPECT_FALSE(lock.created()) << name << " in " << directory;
        EXPECT_FALSE(lock.error().empty());
        // A lock that was not created refuses both kinds of acquisition at once instead of
        // blocking.
        EXPECT_FALSE(lock.lock_for_read());
        EXPECT_FALSE(lock.lock_for_write());
    }
    KSharedReadWriteLock missing(kName, directory_ + "/missing");
    // The error text is the full attempted path followed by the system message for ENOENT.
    EXPECT_EQ(missing.error(), directory_ + "/missing" + kName + ": No such file or directory");
}

TEST_F(KSharedReadWriteLockTest, HolderInAnotherProcessAdmitsOnlyWhatItShould) {
    struct Case {
        bool childWrites;
        bool readAdmitted;
    };
    // A child holding for read lets the parent read too, while a child holding for write does not.
    // In both cases the parent's write is refused until the child says 'U'.
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.childWrites ? "child writes" : "child reads");
        KSharedReadWriteLock lock(kName, directory_);
        ChildProcess child(
            [&](ChildProcess::Channel& parent) { return holdInChild(parent, directory_, c.childWrites); });
        ASSERT_EQ(child.receive(), 'L');
        EXPECT_EQ(lock.try_lock_for_read(), c.readAdmitted);
        if (c.readAdmitted) {
            lock.unlock();
        } else {
            // A refused try leaves errno at EAGAIN, which tells contention apart from other
            // failures.
            EXPECT_EQ(errno, EAGAIN);
        }
        EXPECT_FALSE(lock.try_lock_for_write());
        child.send('g');
        ASSERT_EQ(child.receive(), 'U');
        // The child has unlocked but not exited, so this success shows that unlock alone frees the
        // lock for another process.
        EXPECT_TRUE(lock.try_lock_for_write());
        lock.unlock();
        child.send('g');
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST_F(KSharedReadWriteLockTest, BoundedWaitGivesUpOnAHolderThatNeverReleases) {
    for (const bool childWrites : {true, false}) {
        SCOPED_TRACE(childWrites ? "child writes" : "child reads");
        KSharedReadWriteLock lock(kName, directory_);
        ChildProcess child(
            [&](ChildProcess::Channel& parent) { return holdInChild(parent, directory_, childWrites); });
        ASSERT_EQ(child.receive(), 'L');
        if (childWrites) {
            // Against a writer, a 30 ms wait gives up with errno ETIMEDOUT; against a reader, the
            // read is admitted at once.
            EXPECT_FALSE(lock.lock_for_read(std::chrono::milliseconds(30)));
            EXPECT_EQ(errno, ETIMEDOUT);
        } else {
            ASSERT_TRUE(lock.lock_for_read(std::chrono::milliseconds(30)));
            lock.unlock();
        }
        EXPECT_FALSE(lock.lock_for_write(std::chrono::milliseconds(30)));
        EXPECT_EQ(errno, ETIMEDOUT);
        // A holder that lets go within the wait admits the waiter.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            child.send('g');
        });
        EXPECT_TRUE(lock.lock_for_write(std::chrono::seconds(10)));
        lock.unlock();
        release.join();
        ASSERT_EQ(child.receive(), 'U');
        child.send('g');
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST_F(KSharedReadWriteLockTest, HolderKilledWithSigkillReleasesTheLock) {
    KSharedReadWriteLock lock(kName, directory_);
    ChildProcess child([&](ChildProcess::Channel& parent) {
        KSharedReadWriteLock held(kName, directory_);
        if (!held.lock_for_write()) return 1;
        parent.send('L');
        // pause() blocks until a signal arrives, so the child keeps the lock until it is killed.
        pause();
        return 0;
    });
    ASSERT_EQ(child.receive(), 'L');
    EXPECT_FALSE(lock.try_lock_for_write());
    child.kill();
    // The expected status follows the shell convention of 128 plus the signal number for a death
    // by signal.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    // The kernel dropped the dead holder's lock when it closed its files.
    EXPECT_TRUE(lock.try_lock_for_write());
    lock.unlock();
    ASSERT_TRUE(lock.lock_for_write());
    lock.unlock();
}

TEST_F(KSharedReadWriteLockTest, ForkedChildDoesNotShareTheParentsLock) {
    // The object exists before the fork, as in a pre-forking server's master process.
    KSharedReadWriteLock lock(kName, directory_);
    // The object has already been used in the parent before the fork, as a master process would
    // have.
    ASSERT_TRUE(lock.lock_for_read());
    lock.unlock();
    // The child locks through its inherited copy of the parent's object, and the parent's own
    // tries then fail. So the lock is held per process, not shared through the inherited object.
    ChildProcess child([&](ChildProcess::Channel& parent) {
        if (!lock.lock_for_write()) return 1;
        parent.send('L');
        parent.receive();
        lock.unlock();
        return 0;
    });
    ASSERT_EQ(child.receive(), 'L');
    EXPECT_FALSE(lock.try_lock_for_read());
    EXPECT_FALSE(lock.try_lock_for_write());
    child.send('g');
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(lock.try_lock_for_write());
    lock.unlock();
}

TEST_F(KSharedReadWriteLockTest, ThreadsOfOneProcessShareReadsAndTheLastReaderReleases) {
    KSharedReadWriteLock lock(kName, directory_);
    ASSERT_TRUE(lock.lock_for_read());
    bool secondReader = false;
    bool writerInSameProcess = true;
    // Reads are shared between threads of one process: the second thread's read succeeds while the
    // first is held. A write from the same process is refused while any reader remains.
    std::thread([&] {
        secondReader = lock.lock_for_read();
        writerInSameProcess = lock.try_lock_for_write();
    }).join();
    ASSERT_TRUE(secondReader);
    EXPECT_FALSE(writerInSameProcess);
    lock.unlock();  // one reader left: another process still may not write

    // Each call forks a fresh child with its own lock object, which exits 0 only if a single try
    // for write succeeds.
    const auto childCanWrite = [&] {
        ChildProcess child([&](ChildProcess::Channel&) {
            KSharedReadWriteLock other(kName, directory_);
            if (!other.try_lock_for_write()) return 1;
            other.unlock();
            return 0;
        });
        return child.wait() == 0;
    };
    // One of the two reads is still held, so a writer in another process stays out until the last
    // unlock below.
    EXPECT_FALSE(childCanWrite());
    lock.unlock();
    EXPECT_TRUE(childCanWrite());
}

TEST_F(KSharedReadWriteLockTest, WriterThreadExcludesOtherThreads) {
    KSharedReadWriteLock lock(kName, directory_);
    ASSERT_TRUE(lock.lock_for_write());
    bool reader = true;
    // A write held by one thread excludes a read tried from another thread of the same process.
    std::thread([&] { reader = lock.try_lock_for_read(); }).join();
    EXPECT_FALSE(reader);
    lock.unlock();
    lock.unlock();  // an unlock without a holder changes nothing
    std::thread([&] { reader = lock.try_lock_for_read(); }).join();
    EXPECT_TRUE(reader);
    lock.unlock();
}

}  // namespace
