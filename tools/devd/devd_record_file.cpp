/*
 * Opens, stamps and rewrites the daemon's record file of JSON lines. describeLine pulls out the
 * time and request id that a rewrite's keep predicate judges. rewriteRecordFile holds the accepted
 * lines in memory and trims the oldest while over the byte bound. It then writes them through
 * openRecordFile to a sibling ".purging" file and renames that over the original, so the path
 * names the new file in one step.
 */
#include "devd/devd_record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace Devd {

namespace {

RecordLine describeLine(const std::string& text) {
    RecordLine line;
    // Parsed without exceptions: an unparsable line is not an object, so it keeps time 0 and no
    // request id, yet it still goes to the predicate.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return line;
    if (const auto time = json.find("time"); time != json.end() && time->is_number_integer())
        line.time = time->get<std::int64_t>();
    // Only a non-negative integer counts, and lines that carry internal_request_id instead get no
    // id here.
    if (const auto id = json.find("request_id"); id != json.end() && id->is_number_unsigned())
        line.requestId = id->get<std::uint32_t>();
    return line;
}

}  // namespace

bool restrictRegularFile(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    // The mode given to open applies only when the file is created, so an existing regular file is
    // narrowed here.
    return !S_ISREG(status.st_mode) || ::fchmod(fd, kRecordFileMode) == 0;
}

bool isRegularFile(std::FILE* file) {
    struct stat status {};
    return ::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

std::FILE* openRecordFile(const std::string& path, bool append, std::string& error) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, kRecordFileMode);
    // A file that was there keeps its owner but no wider mode.
    if (fd < 0 || !restrictRegularFile(fd)) {
        error = path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, append ? "a" : "w");
    if (!file) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
    }
    return file;
}

std::string stampedLine(std::string line, std::time_t now) {
    // Every record is a JSON object: the time goes in before its closing brace.
    if (line.size() >= 2 && line.back() == '}') {
        line.pop_back();
        // "{}" becomes {"time":5}, and {"a":1} becomes {"a":1,"time":5}. A line not ending in } is
        // returned unchanged.
        line += fmt::format("{}\"time\":{}}}", line.size() > 1 ? "," : "", static_cast<long long>(now));
    }
    return line;
}

std::optional<Rewritten> rewriteRecordFile(const std::string& path,
                                           const std::function<bool(const RecordLine&)>& keep,
                                           std::uintmax_t maxBytes, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::deque<std::pair<std::string, std::int64_t>> kept;
    Rewritten result;
    for (std::string text; std::getline(in, text);) {
        const RecordLine line = describeLine(text);
        if (!keep(line)) {
            ++result.removed;
            continue;
        }
        // Plus one for the newline that getline stripped.
        result.bytes += text.size() + 1;
        kept.emplace_back(std::move(text), line.time);
        // While over the bound, lines are dropped from the front. Kept lines of 60 and 50 bytes
        // with maxBytes 100 make 110, so the 60-byte line goes. A new line larger than the bound
        // on its own is dropped as well.
        for (; maxBytes && result.bytes > maxBytes && !kept.empty(); ++result.removed) {
            result.bytes -= kept.front().first.size() + 1;
            kept.pop_front();
        }
    }
    result.oldest = kept.empty() ? 0 : kept.front().second;
    // When nothing is removed, the file is not touched, but the counts still describe it.
    if (result.removed == 0) return result;
    const std::string next = path + ".purging";
    std::FILE* out = openRecordFile(next, false, error);
    if (!out) return std::nullopt;
    bool written = true;
    for (const auto& [text, time] : kept)
        written = written && std::fputs(text.c_str(), out) >= 0 && std::fputc('\n', out) != EOF;
    // fclose is evaluated first, so the stream is closed even after a failed write.
    written = std::fclose(out) == 0 && written;
    if (!written || std::rename(next.c_str(), path.c_str()) != 0) {
        error = fmt::format("{}: cannot be rewritten: {}", path, std::strerror(errno));
        // On any failure the temporary file goes and the original stays as it was.
        std::remove(next.c_str());
        return std::nullopt;
    }
    return result;
}

}  // namespace Devd
