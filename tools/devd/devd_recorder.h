#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devd/devd_record_file.h"
#include "transport/quorix_message.h"

namespace Devd {

// One message as the daemon received it.
struct Received {
    Quorix::MessageType type;
    // The request reference of per-request messages as it arrived: the daemon's external
    // id (bit 31 clear), or an internal id that was never mapped (bit 31 set).
    std::optional<std::uint32_t> requestId;
    // The body: after the request reference for per-request messages, else the whole payload.
    std::string payload;
    // The recorded line: {"type": "RINIT", "request_id": 12, "payload": {...}}.
    nlohmann::json json;
};

// Builds the record of a received message.
Received describe(const Quorix::Message& message);

// Keeps what the daemon received and writes each record as one JSON line.
// Thread-safe: the daemon thread records, tests read and wait.
class Recorder {
  public:
    using Predicate = std::function<bool(const std::vector<Received>&)>;

    // `keep`: hold the records for received(); without it only the output gets them.
    explicit Recorder(bool keep);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // "": no output, "-": standard output, else a file (truncated, mode 0640) whose
    // records are kept as `retention` says. False with `error`. Once open, the output
    // stays: a restarted daemon goes on writing to it.
    bool open(const std::string& output, std::string& error, RecordRetention retention = {});

    // Also hands every record and every note to `sink` (on the
    // recording thread).
    void setSink(std::function<void(const nlohmann::json&)> sink);
    void record(Received received);
    // A line of the daemon's own (the job service's events): written like the records and
    // kept apart from them.
    void note(nlohmann::json line);
    std::vector<nlohmann::json> events() const;
    using Selection = std::function<bool(const Received&)>;
    std::vector<Received> received() const;
    // The records `select` takes, copied under the lock: a flood's records are not all copied.
    std::vector<Received> received(const Selection& select) const;
    void clear();
    // Records reach the output in blocks: the daemon flushes it when idle and now and then
    // under load, never once per record. A flush also applies the retention, and goes on
    // in a new file when the path names another one (after a purge).
    void flush();
    bool unflushed() const;
    // Waits until `predicate` holds for the records, at most `timeout`; false on time-out.
    bool waitFor(const Predicate& predicate, std::chrono::milliseconds timeout) const;

  private:
    void write(const nlohmann::json& line);
    std::time_t now() const;
    // Under the mutex, after the output was flushed.
    void followRenamedFile();
    void applyRetention();

    bool keep_;
    std::FILE* output_ = nullptr;
    bool ownsOutput_ = false;
    bool unflushed_ = false;
    std::string pending_;  // records not flushed yet
    std::string path_;     // of a file output
    RecordRetention retention_;
    std::uintmax_t bytes_ = 0;  // in the file
    std::time_t oldest_ = 0;    // time of its first record; 0 when it has none
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Received> records_;
    std::vector<nlohmann::json> events_;
    std::function<void(const nlohmann::json&)> sink_;
};

}  // namespace Devd
