#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The daemon's record file: one JSON line per record, each with its arrival "time"
// (seconds since the epoch) and, for per-request messages, its "request_id". It holds
// request data (bodies, superglobals, SQL with values), so it is created 0640 and kept only
// for a while.
namespace Devd {

inline constexpr mode_t kRecordFileMode = 0640;

// How long records are kept, and how large the file may grow; 0 keeps them all.
struct RecordRetention {
    std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
    std::uintmax_t maxBytes = 256u << 20;
    std::function<std::time_t()> clock{};  // null: the system's
};

// What a rewrite needs of one line.
struct RecordLine {
    std::int64_t time = 0;  // 0 for a line without one
    std::optional<std::uint32_t> requestId;
};

// Narrows a regular file's mode to 0640; a device or a pipe (`/dev/null`) is left as it is.
// False with errno set.
bool restrictRegularFile(int fd);
bool isRegularFile(std::FILE* file);

// Opens `path` for writing (truncated, or appended to), mode 0640, refusing a symbolic
// link; null with `error`.
std::FILE* openRecordFile(const std::string& path, bool append, std::string& error);

// `line` with its arrival time added, as the file holds it.
std::string stampedLine(std::string line, std::time_t now);

struct Rewritten {
    std::size_t removed = 0;
    std::uintmax_t bytes = 0;  // of the lines kept
    std::int64_t oldest = 0;   // time of the first line kept; 0 when none
};

// Rewrites the file with the lines `keep` accepts, dropping the oldest of them while the
// file would exceed `maxBytes` (0: no bound). The new file replaces the old one at once;
// a writer appending to the old one notices (Recorder::flush). Nullopt with `error`.
std::optional<Rewritten> rewriteRecordFile(const std::string& path,
                                           const std::function<bool(const RecordLine&)>& keep,
                                           std::uintmax_t maxBytes, std::string& error);

}  // namespace Devd
