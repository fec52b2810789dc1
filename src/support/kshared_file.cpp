/*
 * Opens and creates the files and directories that processes share. open either opens the file or
 * creates it exclusively, never following a final symbolic link, and adopt then checks the file
 * and sets its mode and owner from its directory. make_directory walks the normalised path one
 * component at a time and makes each missing level; when run as root, it hands each new level to
 * its parent's owner.
 */
#include "support/kshared_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace KSharedFile {

namespace {

constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;

int openOrCreate(const std::string& path, bool& created) {
    created = false;
    int fd = ::open(path.c_str(), kFlags);
    // A successful open, or any error other than a missing file, is returned as it is. O_NOFOLLOW
    // makes a symbolic link fail here.
    if (fd >= 0 || errno != ENOENT) return fd;
    // O_EXCL makes exactly one of several racing processes the creator. The umask may narrow this
    // mode, and adopt's fchmod sets the final mode.
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    // Another process created it in between.
    return errno == EEXIST ? ::open(path.c_str(), kFlags) : -1;
}

// Gives the file to the directory's owner and group when we are root, and a new file the
// directory's group access.
bool adopt(int fd, const std::string& path, bool created) {
    struct stat file {};
    if (fstat(fd, &file) != 0) return false;
    // The check looks at the opened descriptor, not the name, so it examines the file actually
    // opened. A hard link elsewhere shows as st_nlink above 1.
    if (!S_ISREG(file.st_mode) || file.st_nlink != 1) {
        errno = EPERM;
        return false;
    }
    std::string directory = std::filesystem::path(path).parent_path().string();
    struct stat owner {};
    if (stat(directory.empty() ? "." : directory.c_str(), &owner) != 0) return false;
    if (created) {
        const mode_t group = (owner.st_mode & S_IWGRP) ? S_IRGRP | S_IWGRP : 0;
        if (fchmod(fd, S_IRUSR | S_IWUSR | group) != 0) return false;
    }
    if (geteuid() == 0 && (file.st_uid != owner.st_uid || file.st_gid != owner.st_gid)) {
        return fchown(fd, owner.st_uid, owner.st_gid) == 0;
    }
    return true;
}

// Makes `path` when it is missing, as make_directory says.
bool make_one_directory(const std::filesystem::path& path) {
    constexpr mode_t kMode = S_IRWXU | S_IRGRP | S_IXGRP;
    // An existing entry counts as success whatever it is. The final stat in make_directory catches
    // a last level that is not a directory.
    if (mkdir(path.c_str(), kMode) != 0) return errno == EEXIST;
    // The umask may have taken more than the mode leaves out.
    if (chmod(path.c_str(), kMode) != 0) return false;
    if (geteuid() != 0) return true;
    const std::filesystem::path parent = path.parent_path();
    struct stat owner {};
    if (stat(parent.empty() ? "." : parent.c_str(), &owner) != 0) return false;
    return lchown(path.c_str(), owner.st_uid, owner.st_gid) == 0;
}

}  // namespace

bool make_directory(const std::string& directory) {
    std::filesystem::path made;
    for (const auto& part : std::filesystem::path(directory).lexically_normal()) {
        made /= part;
        // Example: "/srv/q/" gives the parts "/", "srv", "q" and "", so only "/srv" and "/srv/q"
        // reach make_one_directory.
        if (part.empty() || part == "/") continue;
        if (!make_one_directory(made)) return false;
    }
    struct stat status {};
    if (stat(directory.c_str(), &status) != 0) return false;
    if (S_ISDIR(status.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

int open(const std::string& path, bool& created) {
    const int fd = openOrCreate(path, created);
    if (fd < 0) return -1;
    if (!adopt(fd, path, created)) {
        // close may overwrite errno, so adopt's reason is saved and restored for the caller.
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

}  // namespace KSharedFile
