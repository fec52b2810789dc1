/*
 * Runs a cpp-httplib server on a loopback port whose single POST handler takes OTLP/HTTP JSON
 * trace exports, checks their headers and flattens the resourceSpans, scopeSpans and spans nesting
 * into Span records paired with their resource. One mutex guards the arrival count, the span list
 * and the last headers, and one condition variable announces every change to them and every hold
 * toggle. While hold is on, the handler counts an export but blocks before answering, so a test
 * can see it arrive through waitForArrival. otlpAttributes turns an OTLP attribute array into a
 * key-to-value map.
 */
#include "otlp_receiver.h"

#include <zlib.h>

#include <chrono>
#include <stdexcept>

namespace harness {

namespace {

// Upper bound for both wait methods; past it they return false instead of blocking further.
constexpr auto kWait = std::chrono::seconds(30);

// Returns an empty string on any zlib error or on a stream that stops before its gzip trailer,
// which then fails JSON parsing at the caller.
std::string gunzip(const std::string& data) {
    z_stream stream{};
    // Window bits of 15 plus 16 make zlib expect a gzip header and trailer rather than a raw zlib
    // stream.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    // Each round drains up to 64 KiB of output; inflate keeps returning Z_OK while it progresses,
    // Z_STREAM_END at the trailer, and any other code, such as Z_BUF_ERROR on truncated input,
    // ends the loop.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

}  // namespace

OtlpReceiver::OtlpReceiver(int port) {
    server_.Post("/v1/traces", [this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted before the hold check, so waitForArrival also sees an export that is being held.
        ++arrived_;
        changed_.notify_all();
        // Held exports park here with the mutex released; hold(false) and the destructor wake
        // them.
        changed_.wait(lock, [this] { return !holding_; });
        // cpp-httplib built with zlib inflates a gzip body itself.
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        // Decompresses here when the library left the body compressed, so both kinds of
        // cpp-httplib build are served.
        if (body.is_discarded()) body = nlohmann::json::parse(gunzip(request.body), nullptr, false);
        // Gzip is required in the header even when the body was already inflated; a rejected
        // export gets 400 and changes neither spans nor headers.
        if (request.get_header_value("Content-Encoding") != "gzip" ||
            request.get_header_value("Content-Type") != "application/json" || body.is_discarded() ||
            !body.contains("resourceSpans")) {
            response.status = 400;
            return;
        }
        // Only accepted exports are saved, so header() reports the last successful one.
        lastHeaders_ = request.headers;
        // Each span is stored with its own copy of the resource: two resources with three spans
        // each add six entries.
        for (const auto& resource : body["resourceSpans"])
            for (const auto& scope : resource["scopeSpans"])
                for (const auto& span : scope["spans"])
                    spans_.push_back({resource["resource"], span});
        // Wakes waitForSpans.
        changed_.notify_all();
        response.set_content("{}", "application/json");
    });
    // Port 0 lets the library choose; an explicit port that cannot be bound becomes -1, so the
    // check below throws.
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                      : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("the OTLP receiver cannot listen");
    // The server listens on its own thread; the loop spins until it reports running, so an export
    // sent right after construction is not refused.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
        std::this_thread::yield();
}

OtlpReceiver::~OtlpReceiver() {
    // Releases any handler parked in the hold wait first, so the listening thread can finish and
    // join returns.
    hold(false);
    server_.stop();
    thread_.join();
}

void OtlpReceiver::hold(bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = on;
    changed_.notify_all();
}

bool OtlpReceiver::waitForArrival() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return arrived_ > 0; });
}

bool OtlpReceiver::waitForSpans(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A count of 0 is met at once.
    return changed_.wait_for(lock, kWait, [&] { return spans_.size() >= count; });
}

std::vector<OtlpReceiver::Span> OtlpReceiver::spans() {
    std::lock_guard<std::mutex> guard(mutex_);
    // A copy taken under the lock, safe to read while exports keep arriving.
    return spans_;
}

std::string OtlpReceiver::header(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = lastHeaders_.find(name);
    // Empty both for an absent header and before any export was accepted.
    return found == lastHeaders_.end() ? std::string() : found->second;
}

std::map<std::string, nlohmann::json> otlpAttributes(const nlohmann::json& holder) {
    std::map<std::string, nlohmann::json> found;
    // Each element is an OTLP KeyValue; its value stays in its typed wrapper. No attributes give
    // an empty map, and a repeated key keeps its last value.
    for (const auto& attribute : holder.value("attributes", nlohmann::json::array()))
        found[attribute["key"]] = attribute["value"];
    return found;
}

}  // namespace harness
