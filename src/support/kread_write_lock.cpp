/*
 * Wraps one pthread read/write lock that is built with writer preference. Each lock call reports
 * success as pthread's zero result.
 */
#include "support/kread_write_lock.h"

KReadWriteLock::KReadWriteLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // While a writer waits, new readers block. A thread that already holds the lock for reading
    // can therefore block itself by reading again.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

KReadWriteLock::~KReadWriteLock() {
    pthread_rwlock_destroy(&lock_);
}

bool KReadWriteLock::lock_for_read() {
    return pthread_rwlock_rdlock(&lock_) == 0;
}

bool KReadWriteLock::lock_for_write() {
    return pthread_rwlock_wrlock(&lock_) == 0;
}

bool KReadWriteLock::try_lock_for_read() {
    return pthread_rwlock_tryrdlock(&lock_) == 0;
}

bool KReadWriteLock::try_lock_for_write() {
    return pthread_rwlock_trywrlock(&lock_) == 0;
}

void KReadWriteLock::unlock() {
    pthread_rwlock_unlock(&lock_);
}
