/*
 * Sends queued ResourceSpans to an OTLP/HTTP endpoint from one background thread. `push` adds to a
 * bounded deque under `mutex_` and wakes the thread, `nextBatch` takes up to `batchSize` items,
 * and `run` wraps them in one `resourceSpans` body, gzips it and posts it with libcurl, retrying
 * with doubling waits. `stopping_` is shared by `stop`, the waits in `nextBatch` and `run`, and
 * the curl progress callback. Stopping ends any wait or transfer, and whatever is unsent is
 * counted as dropped.
 */
#include "devd/devd_otlp_exporter.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string_view>
#include <stdexcept>

#include "devd/devd_curl_owners.h"
#include "devd/devd_log.h"

namespace Devd::Otlp {

namespace {

// Reports every byte of the endpoint's answer as handled, so curl keeps the transfer going while
// the body is thrown away.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// Ends a transfer under way when the exporter stops.
int abortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes curl abort the transfer, which `send` reports as Retry; `run`'s
    // backoff wait then sees `stopping_` and drops the batch.
    return static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

}  // namespace

// The name is the text before the first colon and must be a non-empty run of token characters. A
// CR or LF anywhere rejects the whole text, so one argument cannot become two header lines.
// Leading spaces and tabs are trimmed from the value but trailing ones are kept: "X-Key:  abc"
// gives {"X-Key", "abc"}. Without a colon, `substr` takes the whole text as the name, and the
// check rejects it.
bool parseHeader(const std::string& text, std::pair<std::string, std::string>& header, std::string& error) {
    const auto colon = text.find(':');
    const auto name = text.substr(0, colon);
    const bool tokenName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
    if (colon == std::string::npos || !tokenName || text.find_first_of("\r\n") != std::string::npos) {
        error = "expects 'Name: value'";
        return false;
    }
    auto value = text.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    header = {name, value};
    return true;
}

// Compresses in one `deflate` call with Z_FINISH, which only ends the stream when the output
// buffer holds all of it. The buffer is resized to the bytes written. `deflateEnd` runs before the
// result is checked, so the stream's memory is freed on failure too.
std::string gzip(const std::string& data) {
    z_stream stream{};
    // 15 + 16: the gzip wrapper around a deflate stream of the largest window.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // `deflateBound` plus 32 bytes of margin, so the single call has room for the whole gzip
    // stream.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// Each metric is one series without labels (`Add({})`), registered in the caller's registry.
Exporter::Exporter(Settings settings, prometheus::Registry& registry)
    : settings_(std::move(settings)),
      exported_(prometheus::BuildCounter()
                    .Name("quorix_export_spans_total")
                    .Help("Request spans the OTLP endpoint accepted.")
                    .Register(registry)
                    .Add({})),
      dropped_(prometheus::BuildCounter()
                   .Name("quorix_export_dropped_spans_total")
                   .Help("Request spans dropped: the export queue was full, or the endpoint refused them.")
                   .Register(registry)
                   .Add({})),
      failures_(prometheus::BuildCounter()
                    .Name("quorix_export_failures_total")
                    .Help("Exports that failed and were retried.")
                    .Register(registry)
                    .Add({})),
      queueLength_(prometheus::BuildGauge()
                       .Name("quorix_export_queue_length")
                       .Help("Request spans waiting for export.")
                       .Register(registry)
                       .Add({})) {}

Exporter::~Exporter() {
    stop();
}

// Clears a stop left by an earlier `stop`, so the exporter can run again. It must not be called
// while the thread runs, because assigning over a joinable `std::thread` calls `std::terminate`.
void Exporter::start() {
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

// An exporter that was never started returns at once and leaves its queue as it is.
void Exporter::stop() {
    if (!thread_.joinable()) return;
    {
        // Set under the mutex so a waiter cannot check its predicate, miss the flag, and then
        // sleep through the notify.
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread is joined before the queue is counted, so a batch it holds is counted by `run`
    // itself and not twice.
    thread_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    drop(queue_.size());
    queue_.clear();
    queueLength_.Set(0);
}

// When the queue is full, the new span is the one dropped, and the queued ones are kept.
void Exporter::push(nlohmann::json resourceSpans) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.size() >= settings_.maxQueued) {
            dropped_.Increment();
            return;
        }
        queue_.push_back(std::move(resourceSpans));
        queueLength_.Set(static_cast<double>(queue_.size()));
        // The first span starts the lingering wait for a batch; a full batch ends it.
        if (queue_.size() != 1 && queue_.size() < settings_.batchSize) return;
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    wake_.notify_one();
}

void Exporter::drop(std::size_t count) {
    dropped_.Increment(static_cast<double>(count));
}

// With 700 queued and `batchSize` 512, one call takes 512 and leaves 188 for the next. When
// stopping, it returns empty even if items are queued; `stop` drops them.
std::vector<nlohmann::json> Exporter::nextBatch() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
    // A part batch waits a little for company; a full one goes at once.
    wake_.wait_for(lock, settings_.linger,
                   [this] { return stopping_.load() || queue_.size() >= settings_.batchSize; });
    std::vector<nlohmann::json> batch;
    if (stopping_) return batch;
    const auto count = std::min(queue_.size(), settings_.batchSize);
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return batch;
}

// The body is built once and sent again on each retry. `error_handler_t::replace` substitutes
// invalid UTF-8, so `dump` does not throw on it. After a failure the waits grow 200, 400, 800 ms
// and so on with the defaults, capped at `longestRetry`. A wait ends early only when the exporter
// stops.
void Exporter::run() {
    for (;;) {
        auto batch = nextBatch();
        if (batch.empty()) return;
        const auto count = batch.size();
        const std::string body = gzip(nlohmann::json{{"resourceSpans", std::move(batch)}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace));
        auto wait = settings_.firstRetry;
        for (;;) {
            const Outcome outcome = send(body);
            if (outcome == Outcome::Sent) {
                exported_.Increment(static_cast<double>(count));
                break;
            }
            if (outcome == Outcome::Rejected) {
                drop(count);
                break;
            }
            failures_.Increment();
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, wait, [this] { return stopping_.load(); })) {
                drop(count);
                return;
            }
            wait = std::min(wait * 2, settings_.longestRetry);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        // `nextBatch` removes items without updating the gauge, so it is set here after each
        // batch.
        queueLength_.Set(static_cast<double>(queue_.size()));
    }
}

// A fresh easy handle is made per export. A failed handle, a transport error or a retryable status
// gives Retry; any other status outside 2xx gives Rejected, and `run` drops the batch.
Exporter::Outcome Exporter::send(const std::string& body) {
    const Curl::Easy easy(curl_easy_init());
    if (!easy) return Outcome::Retry;
    Curl::HeaderList headers;
    const auto append = [&headers](const std::string& line) {
        // `curl_slist_append` returns null and leaves the list intact when it fails, so the header
        // is skipped. On success the old head is released, not freed, because the returned list
        // contains it.
        if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
            headers.release();
            headers.reset(grown);
        }
    };
    append("Content-Type: application/json");
    append("Content-Encoding: gzip");
    for (const auto& [name, value] : settings_.headers)
        append(name + ": " + value);
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, settings_.endpoint.c_str());
    // Needed when libcurl runs outside the main thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // POSTFIELDS does not copy the data, so `body` must outlive `curl_easy_perform`, which it does
    // here.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stopping_);
    // Without this, curl never calls `abortWhenStopping`.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK) {
        say("otlp: export to {} failed: {}", settings_.endpoint, curl_easy_strerror(result));
        return Outcome::Retry;
    }
    if (status >= 200 && status < 300) return Outcome::Sent;
    say("otlp: {} answered {}", settings_.endpoint, status);
    // The answers OTLP/HTTP calls retryable; any other refusal would be refused again.
    return status == 429 || status == 502 || status == 503 || status == 504 ? Outcome::Retry
                                                                            : Outcome::Rejected;
}

}  // namespace Devd::Otlp
