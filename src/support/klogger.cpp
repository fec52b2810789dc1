/*
 * Holds the process-wide logger and its sinks. s_level caches the highest level any sink accepts,
 * so enabled() rejects a message with one atomic load before anything is formatted. println builds
 * one prefix per message for every sink whose level admits it, and FileSink writes each line
 * through an append-mode descriptor.
 */
#include "support/klogger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

std::atomic<int> KLogger::s_level{KLogger::kNoSink};
KLogger* KLogger::s_instance = nullptr;

KLogger& KLogger::instance() {
    // Created on the PHP thread at start-up, before the worker thread exists.
    if (!s_instance) s_instance = new KLogger();
    return *s_instance;
}

void KLogger::destroyInstance() {
    // The level is lowered first, so enabled() rejects every level from here on until a sink is
    // added again.
    s_level.store(kNoSink, std::memory_order_relaxed);
    delete s_instance;
    s_instance = nullptr;
}

void KLogger::addSink(std::unique_ptr<Sink> sink, int level) {
    if (!sink) return;
    sinks_.push_back(Entry{std::move(sink), level});
    // Recomputes the maximum over every sink; for example, sinks at 1 and 3 give 3, and starting
    // from kNoSink means that with no sinks nothing is enabled.
    int highest = kNoSink;
    for (const auto& entry : sinks_)
        highest = std::max(highest, entry.level);
    s_level.store(highest, std::memory_order_relaxed);
}

int8_t KLogger::currentLevel() const {
    const int level = s_level.load(std::memory_order_relaxed);
    // The stored level is INT_MIN when there is no sink, so clamping maps it to -128 instead of
    // truncating it.
    return static_cast<int8_t>(std::clamp(level, int{INT8_MIN}, int{INT8_MAX}));
}

std::string_view KLogger::levelName(int level) {
    switch (level) {
        case -1:
            return "NOTICE";
        case 0:
            return "ERROR";
        case 1:
            return "WARN";
        case 2:
            return "INFO";
        case 3:
            return "DEBUG";
        case 4:
            return "DETAIL";
        default:
            // Levels 5 and above, and any unlisted value such as -2, are named TRACE.
            return "TRACE";
    }
}

namespace {

std::string_view baseName(const char* file) {
    std::string_view path(file ? file : "");
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string makePrefix(int level, const char* file, int line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    // Microseconds come from dividing the nanosecond field and are padded to six digits; the level
    // name is left-aligned in six columns so that the messages line up.
    return fmt::format("{}.{:06d} [{}:{}] {:<6} {}:{}", stamp, now.tv_nsec / 1000, getpid(),
                       static_cast<long>(syscall(SYS_gettid)), KLogger::levelName(level), baseName(file),
                       line);
}

}  // namespace

void KLogger::println(int level, const char* file, int line, std::string_view text) {
    if (!enabled(level)) return;
    const std::string prefix = makePrefix(level, file, line);
    for (auto& entry : sinks_) {
        if (level <= entry.level && entry.sink->valid()) entry.sink->print(level, file, line, prefix, text);
    }
}

KLogger::FileSink::FileSink(const std::string& path)
    : Sink("file"), fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {}

KLogger::FileSink::~FileSink() {
    if (fd_ >= 0) close(fd_);
}

void KLogger::FileSink::print(int, const char*, int, std::string_view prefix, std::string_view message) {
    // stdio would split a line longer than its buffer into several writes, and lines of
    // other processes could land in between; one write(2) with O_APPEND does not.
    std::string line;
    line.reserve(prefix.size() + message.size() + 2);
    line.append(prefix).append(" ").append(message).append("\n");
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t result = write(fd_, line.data() + written, line.size() - written);
        if (result < 0 && errno == EINTR) continue;
        // A write of zero bytes, or any error other than EINTR, drops the rest of the line.
        if (result <= 0) return;  // a full disk must not stop the caller
        written += static_cast<std::size_t>(result);
    }
}
