#pragma once

#include <pthread.h>

// A read/write lock between the threads of one process. Writers are preferred, so a
// stream of readers cannot starve the thread that publishes new data. Not recursive.
class KReadWriteLock {
  public:
    KReadWriteLock();
    ~KReadWriteLock();
    KReadWriteLock(const KReadWriteLock&) = delete;
    KReadWriteLock& operator=(const KReadWriteLock&) = delete;

    // Each returns whether the lock was taken; call unlock() only then.
    bool lock_for_read();
    bool lock_for_write();
    bool try_lock_for_read();
    bool try_lock_for_write();
    void unlock();

  private:
    pthread_rwlock_t lock_;
};

// Scoped holder for any lock with lock_for_read / lock_for_write / unlock.
template <typename Lock, bool kExclusive>
class KScopedLock {
  public:
    explicit KScopedLock(Lock& lock)
        : lock_(lock), locked_(kExclusive ? lock.lock_for_write() : lock.lock_for_read()) {}
    ~KScopedLock() {
        if (locked_) lock_.unlock();
    }
    KScopedLock(const KScopedLock&) = delete;
    KScopedLock& operator=(const KScopedLock&) = delete;
    bool locked() const { return locked_; }

  private:
    Lock& lock_;
    bool locked_;
};

template <typename Lock>
using KReadGuard = KScopedLock<Lock, false>;
template <typename Lock>
using KWriteGuard = KScopedLock<Lock, true>;
