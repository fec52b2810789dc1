#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "support/utf8_prefix.h"

// A text a log line quotes: cut to kLimit bytes (never inside a UTF-8 character), with its
// full length noted after the cut, so that a huge value cannot grow the log by its size.
struct LogQuote {
    static constexpr size_t kLimit = 1024;
    explicit LogQuote(std::string_view quoted) : text(quoted) {}
    explicit LogQuote(const char* quoted) : text(quoted ? quoted : "(null)") {}
    // The bytes kept of a text over the limit.
    std::string_view kept() const { return utf8Prefix(text, kLimit); }
    std::string_view text;
};

// A text logged whole: what is written once, not per request (the configuration dump).
struct LogWhole {
    std::string_view text;
};

template <>
struct fmt::formatter<LogQuote> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const LogQuote& quote, Context& context) const {
        if (quote.text.size() <= LogQuote::kLimit)
            return formatter<std::string_view>::format(quote.text, context);
        const std::string cut = fmt::format("{}\u2026 ({} bytes)", quote.kept(), quote.text.size());
        return formatter<std::string_view>::format(cut, context);
    }
};

template <>
struct fmt::formatter<LogWhole> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const LogWhole& whole, Context& context) const {
        return formatter<std::string_view>::format(whole.text, context);
    }
};

// Process-wide logger. Levels: -1 notices, 0 errors, 1 warnings, 2 information,
// 3 debug, 4 detail, 5 trace. A message reaches every sink whose level is at
// least the message's level; nothing is formatted when no sink wants it.
class KLogger {
  public:
    class Sink {
      public:
        explicit Sink(std::string name) : name_(std::move(name)) {}
        virtual ~Sink() = default;
        virtual bool valid() const = 0;
        // `prefix` holds time, process, thread, level and source position.
        virtual void print(int level, const char* file, int line, std::string_view prefix,
                           std::string_view message) = 0;
        const std::string& name() const { return name_; }

      private:
        std::string name_;
    };

    // Appends one line per message to a file; the file is opened once, in append mode,
    // and each line goes out in a single write so that lines of the processes and threads
    // sharing the file stay whole.
    class FileSink : public Sink {
      public:
        explicit FileSink(const std::string& path);
        ~FileSink() override;
        FileSink(const FileSink&) = delete;
        FileSink& operator=(const FileSink&) = delete;
        bool valid() const override { return fd_ >= 0; }
        void print(int level, const char* file, int line, std::string_view prefix,
                   std::string_view message) override;

      private:
        int fd_;
    };

    static KLogger& instance();
    static void destroyInstance();

    // True when some sink would take a message of this level. Cheap: one relaxed load.
    static bool enabled(int level) { return level <= s_level.load(std::memory_order_relaxed); }

    // Sinks are added during start-up, before a second thread logs; printing takes no lock,
    // so a sink that calls back into the engine can never leave the logger locked.
    void addSink(std::unique_ptr<Sink> sink, int level);
    bool hasSinks() const { return s_level.load(std::memory_order_relaxed) != kNoSink; }
    int8_t currentLevel() const;

    void println(int level, const char* file, int line, std::string_view text);

    template <typename... Args>
    void printf(int level, const char* file, int line, std::string_view format, const Args&... args) {
        if (!enabled(level)) return;
        try {
            std::string text;
            try {
                const std::tuple<decltype(quoted(args))...> values(quoted(args)...);
                text = std::apply(
                    [format](const auto&... value) {
                        return fmt::vformat(format, fmt::make_format_args(value...));
                    },
                    values);
            } catch (const fmt::format_error& error) {
                text = fmt::format("Failed to format message: {}", error.what());
            }
            println(level, file, line, text);
        } catch (...) {
            // Logging never throws into its caller.
        }
    }

    static std::string_view levelName(int level);

  private:
    static constexpr int kNoSink = INT_MIN;

    // Texts go into a line cut (LogQuote); anything else as it is.
    template <typename Arg>
    static decltype(auto) quoted(const Arg& arg) {
        if constexpr (std::is_convertible_v<const Arg&, std::string_view>) {
            return LogQuote(arg);
        } else {
            return (arg);
        }
    }

    struct Entry {
        std::unique_ptr<Sink> sink;
        int level;
    };

    KLogger() = default;

    static std::atomic<int> s_level;
    static KLogger* s_instance;

    std::vector<Entry> sinks_;
};

#define KLOG(level, ...)                                                                                   \
    do {                                                                                                   \
        if (KLogger::enabled(level)) KLogger::instance().printf((level), __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
