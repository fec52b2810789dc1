#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Host utilities.
namespace KUtils {

// The host name; empty when it cannot be determined.
std::optional<std::string> getHostname();

pid_t get_pid();
pid_t get_tid();

// The system's text for an error number (thread-safe); with a context, "context: text".
std::string strerror(int errnum, std::string_view context = {});

// Standard Base64 (RFC 4648 alphabet, padded).
std::string base64Encode(const void* data, std::size_t length);
inline std::string base64Encode(std::string_view data) {
    return base64Encode(data.data(), data.size());
}

// Splits a command line into arguments with the quoting rules of a POSIX shell:
// whitespace separates arguments; '...' keeps everything literally; "..." keeps
// everything but lets a backslash escape $ ` " \ and newline; outside quotes a
// backslash keeps the next character literally and a backslash-newline is dropped.
// No expansion of any kind takes place.
class CmdLine {
  public:
    explicit CmdLine(std::string_view text);

    bool valid() const { return error_.empty(); }
    // Why the line was rejected; empty when valid.
    const std::string& error() const { return error_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

  private:
    void parse(std::string_view text);

    std::vector<std::string> arguments_;
    std::string error_;
};

// Collects the paths of every file of a given name under a root directory, in a
// stable order (entries of each directory sorted by name, depth first).
// Symbolic links to files count as files; links to directories are not followed,
// which keeps the walk finite.
class DirectoryScanner {
  public:
    using ErrorCallback = std::function<void(const std::string&)>;

    DirectoryScanner(std::string root, ErrorCallback onError);

    // Returns false when the root itself cannot be walked. A subdirectory that cannot be
    // read is reported to the callback and skipped. Each scan starts a new list.
    bool scan(const std::string& fileName, bool recursive);
    const std::vector<std::string>& paths() const { return paths_; }

  private:
    bool listDirectory(const std::string& directory, std::vector<std::string>& subdirectories,
                       const std::string& fileName);
    void report(const std::string& text) const;

    std::string root_;
    ErrorCallback onError_;
    std::vector<std::string> paths_;
};

}  // namespace KUtils
