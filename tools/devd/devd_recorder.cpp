#include "devd/devd_recorder.h"

#include <cerrno>
#include <cstring>

#include "devd/devd_decode.h"

namespace Devd {

Received describe(const Quorix::Message& message) {
    Received received{message.type(), std::nullopt, {}, nlohmann::json::object()};
    received.json["type"] = Quorix::messageTypeName(received.type);
    auto body = message.payload();
    if (carriesRequestId(received.type)) {
        if (body.size() >= Quorix::ScryMessageWithId::kReferenceSize) {
            const std::uint32_t reference = Quorix::loadBigEndian32(body.data());
            received.requestId = reference;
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
    if (message.version() != Quorix::kEnvelopeVersion) received.json["version"] = message.version();
    if (message.apiNumber() != Quorix::kProtocolApi) received.json["api"] = message.apiNumber();
    received.payload.assign(reinterpret_cast<const char*>(body.data()), body.size());
    received.json["payload"] = decodePayload(received.type, body);
    return received;
}

Recorder::Recorder(bool keep) : keep_(keep) {}

Recorder::~Recorder() {
    if (ownsOutput_) std::fclose(output_);
}

bool Recorder::open(const std::string& output, std::string& error) {
    if (output.empty() || output_) return true;
    if (output == "-") {
        output_ = stdout;
        return true;
    }
    output_ = std::fopen(output.c_str(), "w");
    if (!output_) {
        error = output + ": " + std::strerror(errno);
        return false;
    }
    ownsOutput_ = true;
    // Large blocks: a burst of records costs few writes.
    std::setvbuf(output_, nullptr, _IOFBF, 1 << 20);
    return true;
}

void Recorder::record(Received received) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (received.requestId) {
        if (auto trace = traces_.add(static_cast<int>(received.type), *received.requestId, received.payload))
            received.json["trace"] = std::move(*trace);
    }
    write(received.json);
    if (sink_) sink_(received.json);
    if (keep_) records_.push_back(std::move(received));
    changed_.notify_all();
}

void Recorder::setSink(std::function<void(const nlohmann::json&)> sink) {
    std::lock_guard<std::mutex> guard(mutex_);
    sink_ = std::move(sink);
}

void Recorder::note(nlohmann::json line) {
    std::lock_guard<std::mutex> guard(mutex_);
    write(line);
    if (keep_) events_.push_back(std::move(line));
}

std::vector<nlohmann::json> Recorder::events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
}

void Recorder::write(const nlohmann::json& line) {
    if (!output_) return;
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), output_);
    std::fputc('\n', output_);
    unflushed_ = true;
}

void Recorder::flush() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!unflushed_) return;
    std::fflush(output_);
    unflushed_ = false;
}

bool Recorder::unflushed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return unflushed_;
}

std::vector<Received> Recorder::received() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
}

bool Recorder::waitFor(const Predicate& predicate, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(records_); });
}

}  // namespace Devd
