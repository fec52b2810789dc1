/*
 * Turns received messages into JSON records and keeps them. describe splits off the request
 * reference and decodes the body. Recorder buffers each stamped line in memory, passes it to an
 * optional sink and, when keeping, stores it for received() and waitFor. flush writes the buffer,
 * first reopening the path if a rewrite replaced the file, then applies age and size retention.
 * One mutex guards all the state.
 */
#include "devd/devd_recorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "devd/devd_decode.h"

namespace Devd {

Received describe(const Quorix::Message& message) {
    Received received{message.type(), std::nullopt, {}, nlohmann::json::object()};
    received.json["type"] = Quorix::messageTypeName(received.type);
    auto body = message.payload();
    if (carriesRequestId(received.type)) {
        // A body too short for the reference records request_id as null, leaves requestId empty
        // and decodes an empty body.
        if (body.size() >= Quorix::ScryMessageWithId::kReferenceSize) {
            const std::uint32_t reference = Quorix::loadBigEndian32(body.data());
            received.requestId = reference;
            // With the internal flag set, the id is written as internal_request_id without the
            // flag, while requestId keeps the raw value.
            if (reference & Quorix::ScryMessageWithId::kInternalFlag)
                received.json["internal_request_id"] = reference & ~Quorix::ScryMessageWithId::kInternalFlag;
            else
                received.json["request_id"] = reference;
            body = body.subspan(Quorix::ScryMessageWithId::kReferenceSize);
        } else {
            received.json["request_id"] = nullptr;
            body = {};
        }
    }
    // Version and api appear only when they differ from the expected values.
    if (message.version() != Quorix::kEnvelopeVersion) received.json["version"] = message.version();
    if (message.apiNumber() != Quorix::kProtocolApi) received.json["api"] = message.apiNumber();
    received.payload.assign(reinterpret_cast<const char*>(body.data()), body.size());
    received.json["payload"] = decodePayload(received.type, body);
    return received;
}

Recorder::Recorder(bool keep) : keep_(keep) {}

Recorder::~Recorder() {
    flush();
    if (ownsOutput_) std::fclose(output_);
}

bool Recorder::open(const std::string& output, std::string& error, RecordRetention retention) {
    // An empty output, or a second open, changes nothing and reports success, so a later path and
    // retention are ignored.
    if (output.empty() || output_) return true;
    if (output == "-") {
        output_ = stdout;
        return true;
    }
    output_ = openRecordFile(output, false, error);
    if (!output_) return false;
    ownsOutput_ = true;
    // Only a file is followed and rewritten; a device (`/dev/null`) or a pipe is written to.
    if (!isRegularFile(output_)) return true;
    path_ = output;
    retention_ = std::move(retention);
    return true;
}

void Recorder::record(Received received) {
    std::lock_guard<std::mutex> guard(mutex_);
    write(received.json);
    // The sink runs while the mutex is held, so it must not call Recorder's locking methods.
    if (sink_) sink_(received.json);
    if (keep_) records_.push_back(std::move(received));
    // Only record wakes waitFor; note, clear and flush never notify.
    changed_.notify_all();
}

void Recorder::setSink(std::function<void(const nlohmann::json&)> sink) {
    std::lock_guard<std::mutex> guard(mutex_);
    sink_ = std::move(sink);
}

void Recorder::note(nlohmann::json line) {
    std::lock_guard<std::mutex> guard(mutex_);
    write(line);
    if (sink_) sink_(line);
    if (keep_) events_.push_back(std::move(line));
}

std::vector<nlohmann::json> Recorder::events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
}

void Recorder::write(const nlohmann::json& line) {
    // Lines written before an output is open are dropped from the output.
    if (!output_) return;
    const std::time_t time = now();
    const std::string text =
        stampedLine(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), time);
    pending_ += text;
    pending_ += '\n';
    bytes_ += text.size() + 1;
    if (oldest_ == 0) oldest_ = time;
    unflushed_ = true;
}

std::time_t Recorder::now() const {
    return retention_.clock ? retention_.clock() : std::time(nullptr);
}

void Recorder::flush() {
    std::lock_guard<std::mutex> guard(mutex_);
    // With no new lines, neither following nor retention runs.
    if (!unflushed_) return;
    // Records wait in memory, not in the FILE, so that they land in the file the path names
    // now, even if a purge replaced it since they came.
    if (!path_.empty()) followRenamedFile();
    std::fwrite(pending_.data(), 1, pending_.size(), output_);
    std::fflush(output_);
    pending_.clear();
    unflushed_ = false;
    if (!path_.empty()) applyRetention();
}

void Recorder::followRenamedFile() {
    struct stat named {};
    struct stat open {};
    if (::stat(path_.c_str(), &named) == 0 && ::fstat(::fileno(output_), &open) == 0 &&
        named.st_ino == open.st_ino && named.st_dev == open.st_dev)
        return;
    std::string error;
    std::FILE* next = openRecordFile(path_, true, error);
    if (!next) return;  // the old file takes the records until the path works again
    std::fclose(output_);
    output_ = next;
    // This is the replacing file's size plus what is about to be written: 4000 bytes on disk and
    // 200 pending give 4200. A path that cannot be stat'ed counts as empty.
    bytes_ =
        named.st_size > 0 ? static_cast<std::uintmax_t>(named.st_size) + pending_.size() : pending_.size();
    // The age is now unknown; the next write, or a rewrite's result, sets it.
    oldest_ = 0;
}

void Recorder::applyRetention() {
    const auto maxAge = retention_.maxAge.count();
    const std::time_t cutoff = now() - maxAge;
    // When oldest_ is 0 the age is unknown, and age alone never triggers a rewrite.
    const bool tooOld = maxAge > 0 && oldest_ != 0 && oldest_ < cutoff;
    const bool tooLarge = retention_.maxBytes > 0 && bytes_ > retention_.maxBytes;
    if (!tooOld && !tooLarge) return;
    // Down to three quarters, so that a full file is not rewritten at every flush.
    const std::uintmax_t bound = retention_.maxBytes - retention_.maxBytes / 4;
    std::string error;
    const auto kept = rewriteRecordFile(
        path_, [&](const RecordLine& line) { return maxAge == 0 || line.time >= cutoff; }, bound, error);
    // On failure the counters stay as they were, so the next flush tries again.
    if (!kept) return;
    // The rewrite renamed a new file over path_, so it is reopened before its counts are taken.
    followRenamedFile();
    bytes_ = kept->bytes;
    oldest_ = kept->oldest;
}

bool Recorder::unflushed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return unflushed_;
}

std::vector<Received> Recorder::received() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
}

std::vector<Received> Recorder::received(const Selection& select) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Received> selected;
    std::copy_if(records_.begin(), records_.end(), std::back_inserter(selected), select);
    return selected;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
}

bool Recorder::waitFor(const Predicate& predicate, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting, so one that already holds returns at once. At the
    // time-out, its last value is returned.
    return changed_.wait_for(lock, timeout, [&] { return predicate(records_); });
}

}  // namespace Devd
