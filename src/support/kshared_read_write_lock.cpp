/*
 * Stacks two locks. threads_ orders the threads of this process, and an open-file-description lock
 * on the shared file orders processes. The readers of one process share a single file read lock,
 * counted in readers_ under state_. A writer takes the file write lock only after threads_ has
 * shut out every other thread.
 */
#include "support/kshared_read_write_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/kshared_file.h"
#include "support/kutils.h"

KSharedReadWriteLock::KSharedReadWriteLock(const std::string& name, const std::string& directory) {
    // The name must be "/" followed by at least one character and no further slash. For example,
    // "/a.lock" passes, while "/" and "/a/b" fail; on failure error_ is set and fd_ stays -1.
    if (name.size() < 2 || name.front() != '/' || name.find('/', 1) != std::string::npos) {
        error_ = "invalid lock name '" + name + "'";
        return;
    }
    if (directory.empty()) {
        error_ = "no directory for the lock " + name;
        return;
    }
    path_ = directory + name;
    openFile();
}

KSharedReadWriteLock::~KSharedReadWriteLock() {
    if (fd_ >= 0) close(fd_);
}

bool KSharedReadWriteLock::openFile() {
    if (fd_ >= 0) close(fd_);
    // Recording the opener's pid lets fileLock notice when it runs in a forked child.
    owner_ = getpid();
    bool created = false;
    fd_ = KSharedFile::open(path_, created);
    if (fd_ < 0) {
        error_ = KUtils::strerror(errno, path_);
        return false;
    }
    return true;
}

bool KSharedReadWriteLock::fileLock(short type, bool wait) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // A forked child must not lock through the parent's open file description.
    if (type != F_UNLCK && owner_ != getpid() && !openFile()) return false;
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file; l_pid must be 0
    int result;
    do {
        result = fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request);
    } while (result != 0 && errno == EINTR);
    // A conflicting request that does not wait may report EACCES. Folding it into EAGAIN lets
    // lockWithin tell a busy lock from a real failure.
    if (result != 0 && errno == EACCES) errno = EAGAIN;
    return result == 0;
}

bool KSharedReadWriteLock::lockShared(bool wait) {
    if (!(wait ? threads_.lock_for_read() : threads_.try_lock_for_read())) {
        // Any failure of the blocking call is reported as EDEADLK.
        errno = wait ? EDEADLK : EAGAIN;
        return false;
    }
    std::lock_guard<std::mutex> guard(state_);
    // The first reader of this process takes the file lock for all of them.
    if (readers_ == 0 && !fileLock(F_RDLCK, wait)) {
        const int failure = errno;
        // threads_ is released so that no thread lock is left without a file lock. errno is kept
        // so the caller sees fileLock's reason.
        threads_.unlock();
        errno = failure;
        return false;
    }
    ++readers_;
    return true;
}

bool KSharedReadWriteLock::lockExclusive(bool wait) {
    if (!(wait ? threads_.lock_for_write() : threads_.try_lock_for_write())) {
        errno = wait ? EDEADLK : EAGAIN;
        return false;
    }
    std::lock_guard<std::mutex> guard(state_);
    // Holding threads_ for writing means no other thread here holds the lock, so readers_ is 0.
    if (!fileLock(F_WRLCK, wait)) {
        const int failure = errno;
        threads_.unlock();
        errno = failure;
        return false;
    }
    writer_ = true;
    return true;
}

bool KSharedReadWriteLock::lockWithin(bool exclusive, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // File locks have no timed wait: poll, backing off up to a few milliseconds.
    constexpr std::chrono::microseconds kLongestPause{4000};
    const auto deadline = Clock::now() + timeout;
    // Pauses run 250, 500, 1000 and 2000 microseconds, then 4000 each time, and the last sleep is
    // cut to the time left. A zero timeout makes a single attempt.
    std::chrono::microseconds pause{250};
    while (!(exclusive ? lockExclusive(false) : lockShared(false))) {
        if (errno != EAGAIN) return false;
        const auto now = Clock::now();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
    return true;
}

void KSharedReadWriteLock::unlock() {
    std::lock_guard<std::mutex> guard(state_);
    // A writer is checked first. Otherwise only the last reader of this process drops the shared
    // file lock.
    if (writer_) {
        writer_ = false;
        fileLock(F_UNLCK, false);
    } else if (readers_ > 0) {
        if (--readers_ == 0) fileLock(F_UNLCK, false);
    } else {
        return;  // not held
    }
    threads_.unlock();
}
