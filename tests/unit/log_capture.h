#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/klogger.h"

// Collects every log message in memory for the life of the object. It starts from a fresh
// logger (any sinks added before are dropped) and destroys the logger again at the end.
//
//     LogCapture log;            // level 5: everything
//     ... code under test ...
//     EXPECT_TRUE(log.contains(2, "Applied new CONF with ID 8"));
class LogCapture {
  public:
    struct Line {
        int level;
        std::string message;
    };

    explicit LogCapture(int level = 5) : state_(std::make_shared<State>()) {
        KLogger::destroyInstance();
        KLogger::instance().addSink(std::make_unique<Sink>(state_), level);
    }
    ~LogCapture() { KLogger::destroyInstance(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->lines;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& line : lines())
            result.push_back(line.message);
        return result;
    }
    // Number of messages equal to `message` (at `level`, when one is given).
    std::size_t count(std::string_view message, std::optional<int> level = std::nullopt) const {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const Line& line) {
            return line.message == message && (!level || line.level == *level);
        });
    }
    // Every line as "level: message", for failure output.
    std::string text() const {
        std::string result;
        for (const auto& line : lines())
            result += std::to_string(line.level) + ": " + line.message + "\n";
        return result;
    }
    bool contains(int level, std::string_view message) const { return count(message, level) > 0; }
    bool contains(std::string_view message) const { return count(message) > 0; }
    void clear() {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->lines.clear();
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<Line> lines;
    };

    class Sink : public KLogger::Sink {
      public:
        explicit Sink(std::shared_ptr<State> state) : KLogger::Sink("capture"), state_(std::move(state)) {}
        bool valid() const override { return true; }
        void print(int level, const char*, int, std::string_view, std::string_view message) override {
            std::lock_guard<std::mutex> guard(state_->mutex);
            state_->lines.push_back(Line{level, std::string(message)});
        }

      private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_;
};
