/*
 * Checks that KReadWriteLock lets readers share and keeps writers out, trying each lock from a
 * second thread so the main thread's hold is tested from outside. It also checks that the read and
 * write guards release on scope exit.
 */
#include "support/kread_write_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(KReadWriteLockTest, ReadersShareWritersExclude) {
    KReadWriteLock lock;
    ASSERT_TRUE(lock.lock_for_read());
    bool secondReader = false;
    bool writerWhileRead = true;
    std::thread([&] {
        secondReader = lock.try_lock_for_read();
        // The second read lock is released before the write try, so only the main thread's read
        // lock blocks the writer.
        if (secondReader) lock.unlock();
        writerWhileRead = lock.try_lock_for_write();
    }).join();
    EXPECT_TRUE(secondReader);
    EXPECT_FALSE(writerWhileRead);
    lock.unlock();

    ASSERT_TRUE(lock.lock_for_write());
    bool readerWhileWritten = true;
    std::thread([&] { readerWhileWritten = lock.try_lock_for_read(); }).join();
    EXPECT_FALSE(readerWhileWritten);
    lock.unlock();
    EXPECT_TRUE(lock.try_lock_for_write());
    lock.unlock();
}

TEST(KReadWriteLockTest, GuardsReleaseOnScopeExit) {
    KReadWriteLock lock;
    {
        KWriteGuard<KReadWriteLock> guard(lock);
        EXPECT_TRUE(guard.locked());
        bool reader = true;
        std::thread([&] { reader = lock.try_lock_for_read(); }).join();
        EXPECT_FALSE(reader);
    }
    {
        KReadGuard<KReadWriteLock> first(lock);
        KReadGuard<KReadWriteLock> second(lock);
        // Two read guards hold the lock at once, and leaving the block releases both, so the write
        // lock below succeeds.
        EXPECT_TRUE(first.locked() && second.locked());
    }
    EXPECT_TRUE(lock.try_lock_for_write());
    lock.unlock();
}

}  // namespace
