#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "devd/devd_jobs_clock.h"
#include "devd/devd_jobs_policy.h"

namespace Devd::Jobs {

struct Settings {
    std::string databasePath{};             // SQLite file; empty: an in-memory database
    std::chrono::milliseconds tick{1000};   // how often the scheduler looks for due jobs
    unsigned maxRunning = 4;                // jobs running at once, over all queues
    unsigned maxRunningPerQueue = 2;        // jobs running at once in one queue
    std::size_t outputLimit = 1024 * 1024;  // bytes of a job's output that are kept
    std::shared_ptr<const Clock> clock{};   // null: the system clock
    Policy policy{};                        // what jobs may do
};

// Receives one record line for each step of a job's life.
using EventSink = std::function<void(const nlohmann::json& event)>;

}  // namespace Devd::Jobs
