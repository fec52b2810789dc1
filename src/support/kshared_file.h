#pragma once

#include <string>

// Files that all PHP processes of a host share, such as the configuration cache and its lock.
//
// They live in a directory the operator gives to the user PHP serves requests as. A server's
// parent often starts as root and its children drop to that user, so a process running as
// root hands every such file to the directory's owner and group: the children can use what
// the parent created. A new file grants read and write to its owner, to its group only when
// the directory lets its group write, and nothing to others.
//
// Symbolic links and files with more than one link are refused, so that no process (root
// least of all) writes through a name that leads elsewhere.
namespace KSharedFile {

// Opens `path` for reading and writing, creating it when missing. Returns the descriptor
// (close-on-exec), or -1 with errno set; `created` tells whether this call made the file.
int open(const std::string& path, bool& created);

// Makes `directory` and any missing parents (mode 0750), each handed by a root process to
// the owner and group of the directory it was made in. True when `directory` is a directory
// afterwards; otherwise errno says why.
bool make_directory(const std::string& directory);

}  // namespace KSharedFile
