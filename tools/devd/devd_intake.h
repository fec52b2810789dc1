#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "devd/devd_recorder.h"
#include "devd/devd_trace_decode.h"
#include "transport/quorix_message.h"

// What the daemon received, taken off its thread: the daemon acknowledges a message at once
// and queues it here; a thread of its own decodes it (traces included), records it and
// flushes the output, so a PHP process never waits for the decoder or the disk.
namespace Devd {

class Intake {
  public:
    // Sees each message decoded, before it is recorded (metrics, trace export); the last
    // part of a code trace holds the whole trace, decoded, in its record's "trace".
    using Observer = std::function<void(const Received&)>;

    // `maxBytes`: messages waiting beyond it are dropped, and counted.
    Intake(Recorder& recorder, std::size_t maxBytes, Observer observer = {});
    // Records what waits, flushes and stops.
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Queues `message`; returns at once. False when the queue is full (it is dropped).
    bool push(Quorix::Message message);
    // Waits until everything pushed so far is recorded (not necessarily flushed).
    void drain() const;
    std::uint64_t dropped() const;
    // Bytes waiting to be recorded.
    std::size_t queuedBytes() const;

  private:
    void run();
    void recordBatch(std::deque<Quorix::Message>& batch);

    Recorder& recorder_;
    const std::size_t maxBytes_;
    const Observer observer_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    mutable std::condition_variable recorded_;
    std::deque<Quorix::Message> queue_;
    std::size_t bytes_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    std::uint64_t dropped_ = 0;
    std::uint64_t failed_ = 0;  // messages that could not be recorded (the intake's thread only)
    TraceAssembler traces_;     // the intake's thread only
    std::thread thread_;
};

}  // namespace Devd
