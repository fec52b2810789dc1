/*
 * Removes the lines a purge asks for from each named record file, and turns the purge command's
 * arguments into that request. RecordFilePurge::purge hands rewriteRecordFile a keep predicate and
 * no size bound, so only the request decides what goes. parsePurgeArguments reads options as name
 * and value pairs and demands at least one criterion and at least one --records file.
 * parsePurgeTime accepts plain seconds or a UTC timestamp.
 */
#include "devd/devd_purge.h"

#include <charconv>
#include <ctime>

#include "devd/devd_record_file.h"

namespace Devd {

std::optional<std::size_t> RecordFilePurge::purge(const PurgeRequest& request, std::string& error) {
    const auto rewritten = rewriteRecordFile(
        path_,
        [&request](const RecordLine& line) {
            // A line goes when it matches either criterion, so giving both removes their union. A
            // line without a request_id never matches an id.
            const bool ofRequest = request.requestId && line.requestId == request.requestId;
            // Lines without a time read as 0, so any positive --before removes them too: with
            // before 1000 and time 0, tooOld is true.
            const bool tooOld = request.before && line.time < *request.before;
            return !ofRequest && !tooOld;
        },
        0, error);
    if (!rewritten) return std::nullopt;
    // When nothing matched, the file is left as it was and 0 is returned.
    return rewritten->removed;
}

std::optional<std::int64_t> parsePurgeTime(std::string_view text) {
    std::int64_t seconds = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Only an all-digit, non-negative number counts as seconds. "-5" fails the sign test and
    // "12:00" stops early, so both fall through to the timestamp format.
    if (problem == std::errc() && end == text.data() + text.size() && seconds >= 0) return seconds;
    std::tm parts{};
    // strptime needs a NUL-terminated string, which a string_view need not be.
    const std::string copy(text);
    const char* rest = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // A mismatch, or any text left after the Z, rejects the value.
    if (!rest || *rest != '\0') return std::nullopt;
    // timegm reads the fields as UTC, matching the trailing Z.
    return static_cast<std::int64_t>(::timegm(&parts));
}

std::optional<PurgeCommand> parsePurgeArguments(const std::vector<std::string_view>& arguments,
                                                std::string& error) {
    PurgeCommand command;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        // Every option takes a value, so a last argument with none fails here, even before its
        // name is checked.
        if (i + 1 == arguments.size()) {
            error = "option '" + std::string(name) + "' needs a value";
            return std::nullopt;
        }
        const std::string_view value = arguments[++i];
        if (name == "--records") {
            command.targets.push_back(std::make_unique<RecordFilePurge>(std::string(value)));
        } else if (name == "--request") {
            std::uint32_t id = 0;
            const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), id);
            if (problem != std::errc() || end != value.data() + value.size()) {
                error = "--request expects a request id";
                return std::nullopt;
            }
            // A repeated --request or --before keeps the last value.
            command.request.requestId = id;
        } else if (name == "--before") {
            command.request.before = parsePurgeTime(value);
            if (!command.request.before) {
                error = "--before expects seconds since the epoch or YYYY-MM-DDTHH:MM:SSZ";
                return std::nullopt;
            }
        } else {
            error = "unknown option '" + std::string(name) + "'";
            return std::nullopt;
        }
    }
    if (!command.request.requestId && !command.request.before) {
        error = "purge needs --request ID or --before TIME";
        return std::nullopt;
    }
    if (command.targets.empty()) {
        error = "purge needs --records FILE, the daemon's record file";
        return std::nullopt;
    }
    return command;
}

std::string purgeHelpText() {
    return R"(Usage: quorix-devd purge --records FILE (--request ID | --before TIME)
Removes from the daemon's record file (its --output) the records of one request, or every
record received before TIME (seconds since the epoch, or YYYY-MM-DDTHH:MM:SSZ). A running
daemon goes on writing to the purged file. --records may be repeated.
)";
}

}  // namespace Devd
