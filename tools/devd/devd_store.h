#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devd/devd_sqlite.h"

// What the daemon received, kept in SQLite for the console: one row per request with the
// facts the list shows, every record of the request, and the job service's events. Written by a thread of its
// own, so the daemon never waits for the disk.
namespace Devd::Console {

using StoreError = Sqlite::Error;

// The store never holds more than any of these.
struct Retention {
    std::int64_t maxRequests = 10000;
    std::chrono::seconds maxAge{7 * 24 * 3600};
    std::int64_t maxBytes = 256LL << 20;  // the stored records' text
    // Records waiting for the writer; beyond it new ones are dropped (and counted).
    std::size_t maxPending = 10000;
};

struct RequestSummary {
    std::int64_t id = 0;          // the store's own, never reused
    std::int64_t requestRef = 0;  // the daemon's request reference
    std::int64_t receivedMs = 0;  // wall clock, first record
    std::string method;
    std::string url;
    std::string host;
    std::optional<std::int64_t> status;
    std::optional<double> durationMs;
    std::optional<std::int64_t> peakMemory;
    std::int64_t events = 0;
    bool trace = false;
    bool collected = false;
    bool sql = false;
    std::string rules;  // names of the matched rules, one per line
    std::int64_t bytes = 0;
};

struct RequestDetail {
    RequestSummary summary;
    std::vector<nlohmann::json> records;  // in the order they arrived
};

// What the job service said about one job (queued, started, finished ...).
struct JobEvent {
    std::int64_t receivedMs = 0;
    nlohmann::json event;
};

struct RequestFilter {
    std::string urlText;
    std::optional<std::int64_t> status;
    std::optional<double> minDurationMs;
    std::string rule;
    std::optional<std::int64_t> sinceMs;
    std::optional<std::int64_t> untilMs;
    std::int64_t page = 1;  // from 1
    std::int64_t perPage = 50;
};

struct RequestPage {
    std::vector<RequestSummary> rows;
    std::int64_t total = 0;
};

class Store {
  public:
    // Opens (creating when needed) the database at `path`, or an in-memory one for "".
    // Throws StoreError.
    Store(const std::string& path, Retention retention);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Queues one record as the daemon writes it; returns at once.
    void add(nlohmann::json record);
    // Waits until every record queued so far is written.
    void flush();
    std::uint64_t dropped() const;

    RequestPage requests(const RequestFilter& filter) const;
    std::optional<RequestDetail> request(std::int64_t id) const;
    // Oldest first.
    std::vector<JobEvent> jobHistory(std::int64_t jobId) const;
    // Counts the batches written; waits until it passes `seen`, at most `timeout`, and
    // returns it.
    std::uint64_t waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const;
    std::int64_t storedBytes() const;

  private:
    class Database;
    void run();
    void write(std::vector<nlohmann::json>& batch);

    Retention retention_;
    std::unique_ptr<Database> database_;
    mutable std::mutex queueMutex_;
    mutable std::condition_variable queueChanged_;
    std::deque<nlohmann::json> pending_;
    bool writing_ = false;
    bool stopping_ = false;
    std::uint64_t dropped_ = 0;
    mutable std::condition_variable written_;
    std::uint64_t version_ = 0;
    std::thread writer_;
};

}  // namespace Devd::Console
