#include "devd/devd_intake.h"

#include <exception>
#include <utility>

#include "devd/devd_log.h"

namespace Devd {

namespace {

using Clock = std::chrono::steady_clock;

// The output is flushed once no message came for this long, and at least this often under
// a steady stream.
constexpr auto kQuietFlush = std::chrono::milliseconds(5);
constexpr auto kFlushPeriod = std::chrono::milliseconds(100);
// Messages are taken in batches: the first of a batch wakes the thread, which then waits
// this long for company (or for kBatchBytes), so that a steady stream wakes it at most so
// often rather than once a message: each wake-up is a context switch on a busy host.
constexpr auto kGather = std::chrono::milliseconds(5);
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// A drop is told on standard error once per this many.
constexpr std::uint64_t kDropsPerLine = 1000;

}  // namespace

Intake::Intake(Recorder& recorder, std::size_t maxBytes, Observer observer)
    : recorder_(recorder), maxBytes_(maxBytes), observer_(std::move(observer)), thread_([this] { run(); }) {}

Intake::~Intake() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    arrived_.notify_all();
    thread_.join();
}

bool Intake::push(Quorix::Message message) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (bytes_ + message.size() > maxBytes_) {
            if (dropped_++ % kDropsPerLine == 0)
                say("the recorder is {} bytes behind: dropped a {} message ({} so far)", bytes_,
                    Quorix::messageTypeName(message.type()), dropped_);
            return false;
        }
        const bool first = queue_.empty();
        const bool filled = bytes_ < kBatchBytes && bytes_ + message.size() >= kBatchBytes;
        bytes_ += message.size();
        queue_.push_back(std::move(message));
        if (!first && !filled) return true;
    }
    arrived_.notify_one();
    return true;
}

void Intake::drain() const {
    std::unique_lock<std::mutex> lock(mutex_);
    recorded_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

std::uint64_t Intake::dropped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
}

std::size_t Intake::queuedBytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
}

void Intake::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto flushDue = Clock::now() + kFlushPeriod;
    const auto flush = [&] {
        lock.unlock();
        recorder_.flush();
        lock.lock();
        flushDue = Clock::now() + kFlushPeriod;
    };
    const auto ready = [this] { return stopping_ || !queue_.empty(); };
    for (;;) {
        if (queue_.empty() && recorder_.unflushed() && !arrived_.wait_for(lock, kQuietFlush, ready)) {
            flush();
            continue;
        }
        arrived_.wait(lock, ready);
        arrived_.wait_for(lock, kGather, [this] { return stopping_ || bytes_ >= kBatchBytes; });
        if (queue_.empty()) break;  // stopping, with nothing left
        std::deque<Quorix::Message> batch;
        batch.swap(queue_);
        bytes_ = 0;
        busy_ = true;
        lock.unlock();
        recordBatch(batch);
        lock.lock();
        busy_ = false;
        recorded_.notify_all();
        if (Clock::now() >= flushDue) flush();
    }
    lock.unlock();
    recorder_.flush();
}

void Intake::recordBatch(std::deque<Quorix::Message>& batch) {
    for (auto& message : batch) {
        // Whatever a message holds, it must not end the thread, and with it the daemon.
        try {
            Received received = describe(message);
            if (received.requestId)
                if (auto trace =
                        traces_.add(static_cast<int>(received.type), *received.requestId, received.payload))
                    received.json["trace"] = std::move(*trace);
            if (observer_) observer_(received);
            recorder_.record(std::move(received));
        } catch (const std::exception& error) {
            if (failed_++ % kDropsPerLine == 0)
                say("could not record a {} message: {} ({} so far)", Quorix::messageTypeName(message.type()),
                    error.what(), failed_);
        }
    }
}

}  // namespace Devd
