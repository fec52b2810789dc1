/*
 * Walks a directory tree with an explicit stack. scan lists the root, then pops and lists one
 * pending subdirectory at a time. listDirectory sorts each directory's entries, adds matching
 * files to paths_ and hands back real subdirectories for the stack. Errors below the root go to
 * the callback and do not stop the walk.
 */
#include "support/kutils.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace KUtils {

DirectoryScanner::DirectoryScanner(std::string root, ErrorCallback onError)
    : root_(std::move(root)), onError_(std::move(onError)) {}

void DirectoryScanner::report(const std::string& text) const {
    if (onError_) onError_(text);
}

bool DirectoryScanner::scan(const std::string& fileName, bool recursive) {
    paths_.clear();
    std::vector<std::string> subdirectories;
    if (!listDirectory(root_, subdirectories, fileName)) return false;
    // Depth first without recursion; pushing in reverse keeps the sorted order.
    std::vector<std::string> pending;
    for (;;) {
        // Example: the root's children a and b are pushed as b then a, so a pops first and its own
        // subdirectories land on top, finishing a's subtree before b. Without recursive, nothing
        // is pushed and only the root is listed.
        if (recursive) pending.insert(pending.end(), subdirectories.rbegin(), subdirectories.rend());
        subdirectories.clear();
        if (pending.empty()) return true;
        const std::string directory = std::move(pending.back());
        pending.pop_back();
        listDirectory(directory, subdirectories, fileName);
    }
}

bool DirectoryScanner::listDirectory(const std::string& directory, std::vector<std::string>& subdirectories,
                                     const std::string& fileName) {
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) {
        report("Cannot read directory '" + directory + "': " + error.message());
        return false;
    }
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        entries.push_back(*it);
    }
    // An error partway through drops the whole directory; nothing from it has reached paths_ yet.
    if (error) {
        report("Cannot read directory '" + directory + "': " + error.message());
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        std::error_code statusError;
        // symlink_status keeps links to directories out of the walk. is_regular_file follows
        // links, so a link to a regular file matches and a broken link does not.
        const fs::file_status linkStatus = entry.symlink_status(statusError);
        if (statusError) {
            report("Cannot stat '" + entry.path().string() + "': " + statusError.message());
            continue;
        }
        if (fs::is_directory(linkStatus)) {
            subdirectories.push_back(entry.path().string());
        } else if (entry.path().filename() == fileName && entry.is_regular_file(statusError)) {
            paths_.push_back(entry.path().string());
        }
    }
    return true;
}

}  // namespace KUtils
