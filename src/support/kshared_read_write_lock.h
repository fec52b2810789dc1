#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>

#include "support/kread_write_lock.h"

// A read/write lock between the processes of one host, found by name.
//
// The lock is an open-file-description lock (F_OFD_SETLKW) on the file `directory + name`
// (the name is "/" and a file name, for example "/.quorix_config_cache.lock"); the file is
// created when missing (owned and permitted as KSharedFile says) and never removed. The
// kernel drops the lock when its holder dies, so a process killed while holding it cannot
// wedge the others; one that lives on holding it can, unless callers bound their wait.
//
// A file-description lock belongs to the open file, not to a thread, so the threads of
// one process are serialised here as well: any number of them may hold it for reading at
// once, a writer holds it alone. A child process reopens the file before its first lock,
// so that it never shares the parent's lock by accident. Do not fork while holding it.
//
// A failed lock call returns false with errno set.
class KSharedReadWriteLock {
  public:
    KSharedReadWriteLock(const std::string& name, const std::string& directory);
    ~KSharedReadWriteLock();
    KSharedReadWriteLock(const KSharedReadWriteLock&) = delete;
    KSharedReadWriteLock& operator=(const KSharedReadWriteLock&) = delete;

    // Whether the lock file could be opened; when not, error() tells why and every lock
    // call fails.
    bool created() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    bool lock_for_read() { return lockShared(true); }
    bool lock_for_write() { return lockExclusive(true); }
    // As above, but fail at once (errno EAGAIN) instead of waiting.
    bool try_lock_for_read() { return lockShared(false); }
    bool try_lock_for_write() { return lockExclusive(false); }
    // As above, but give up after `timeout` (errno ETIMEDOUT).
    bool lock_for_read(std::chrono::milliseconds timeout) { return lockWithin(false, timeout); }
    bool lock_for_write(std::chrono::milliseconds timeout) { return lockWithin(true, timeout); }
    void unlock();

  private:
    bool openFile();
    bool lockShared(bool wait);
    bool lockExclusive(bool wait);
    bool lockWithin(bool exclusive, std::chrono::milliseconds timeout);
    // The file lock itself; called with state_ held while no thread of this process holds it.
    bool fileLock(short type, bool wait);

    std::string path_;
    std::string error_;
    int fd_ = -1;
    pid_t owner_ = 0;  // the process that opened fd_

    KReadWriteLock threads_;
    std::mutex state_;
    int readers_ = 0;
    bool writer_ = false;
};
