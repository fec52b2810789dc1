/*
 * Runs HTTP jobs with libcurl and builds their request bodies. run first applies httpRefusal,
 * appends query arguments to the URL and turns the job's variables into request headers. It then
 * sets up one easy handle whose callbacks share a Transfer: openSocket checks each resolved
 * address against the policy, collect gathers the response, and progress stops the transfer when
 * the cancel flag is set. Results are classed in order: a policy refusal, then a time-out, then
 * any other curl error, then the HTTP status.
 */
#include "devd/devd_jobs_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devd/devd_curl_owners.h"

namespace Devd::Jobs {

namespace {

using Curl::Easy;
using Curl::HeaderList;

// A null result from curl_easy_escape becomes an empty string; curl_free accepts null.
std::string escaped(CURL* easy, const std::string& text) {
    char* escaped = curl_easy_escape(easy, text.data(), static_cast<int>(text.size()));
    std::string result = escaped ? escaped : "";
    curl_free(escaped);
    return result;
}

// Pairs are joined in stored order: ("a","x y") and ("b","1") give a=x%20y&b=1.
std::string formEncoded(CURL* easy, const NamedValues& values) {
    std::string encoded;
    for (const auto& [name, value] : values) {
        if (!encoded.empty()) encoded += '&';
        encoded += escaped(easy, name) + '=' + escaped(easy, value);
    }
    return encoded;
}

// A parse that fails gives no pairs rather than an error.
NamedValues bodyParams(const JobSpec& job) {
    NamedValues values;
    const auto params = nlohmann::ordered_json::parse(job.bodyParamsJson, nullptr, false);
    if (params.is_discarded()) return values;
    for (const auto& [key, value] : params.items())
        values.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
    return values;
}

// Only UrlEncoded gets the form type; any other set value gets JSON, and no type set means no
// header.
const char* contentTypeHeader(std::optional<ContentType> type) {
    if (!type) return nullptr;
    return *type == ContentType::UrlEncoded ? "Content-Type: application/x-www-form-urlencoded"
                                            : "Content-Type: application/json";
}

// Names compare case-insensitively, so a variable named content-type also suppresses the default
// header.
bool hasHeader(const NamedValues& headers, std::string_view name) {
    for (const auto& header : headers)
        if (header.first.size() == name.size() &&
            std::equal(name.begin(), name.end(), header.first.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return true;
    return false;
}

// Shared by the three callbacks through their user pointers; it lives on run's stack for the whole
// perform call.
struct Transfer {
    std::string* output;
    std::size_t limit;
    const std::atomic<bool>* cancel;
    const HttpPolicy* policy;
    std::string refusal;  // why a connection was refused
};

// Every address the host resolved to passes the policy before a socket is opened for it.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    // CURL_SOCKET_BAD makes curl skip that address; run treats any recorded refusal as the job's
    // failure, whatever curl returned.
    auto* transfer = static_cast<Transfer*>(user);
    std::string refusal = addressRefusal(&address->addr, *transfer->policy);
    if (!refusal.empty()) {
        transfer->refusal = std::move(refusal);
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Returns the full size whatever appendCapped stores, since a smaller return makes curl abort
    // the transfer.
    appendCapped(*transfer->output, data, size * count, transfer->limit);
    return size * count;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer; curl calls this only because NOPROGRESS is cleared
    // below.
    return static_cast<Transfer*>(user)->cancel->load() ? 1 : 0;
}

}  // namespace

// GET sends no body and a raw body wins over body parameters; the parameters go as form text for
// UrlEncoded and as the client's JSON text otherwise. The temporary handle is there only because
// escaping needs one.
std::string httpBody(const JobSpec& job) {
    if (job.method == HttpMethod::Get) return {};
    if (job.rawBody) return *job.rawBody;
    if (job.bodyParamsJson.empty()) return {};
    if (job.contentType == ContentType::UrlEncoded) {
        const Easy easy(curl_easy_init());
        return easy ? formEncoded(easy.get(), bodyParams(job)) : std::string();
    }
    return job.bodyParamsJson;
}

HttpRunner::HttpRunner(std::size_t outputLimit, HttpPolicy policy)
    : outputLimit_(outputLimit), policy_(std::move(policy)) {
    // Global curl setup and cleanup are tied to each runner's lifetime.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

HttpRunner::~HttpRunner() {
    curl_global_cleanup();
}

Outcome HttpRunner::run(const JobSpec& job, const EffectiveOptions& options,
                        const std::atomic<bool>& cancel) {
    Outcome outcome;
    if (std::string refusal = httpRefusal(job, policy_); !refusal.empty()) {
        outcome.status = JobStatus::FailedNoWorker;
        outcome.summary = refusal;
        outcome.output = std::move(refusal);
        return outcome;
    }
    const Easy easy(curl_easy_init());
    if (!easy) {
        outcome.status = JobStatus::FailedNoWorker;
        outcome.summary = "cannot start a transfer";
        return outcome;
    }
    CURL* handle = easy.get();
    std::string url = job.target;
    if (!job.queryArgs.empty())
        url += (url.find('?') == std::string::npos ? '?' : '&') + formEncoded(handle, job.queryArgs);

    HeaderList headers;
    const auto addHeader = [&headers](const std::string& line) {
        // curl_slist_append returns the new head or null; on success the owner drops the old head
        // before adopting the new one, so the list is freed once, and on failure the header is
        // skipped.
        if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
            headers.release();
            headers.reset(grown);
        }
    };
    // Job variables become headers; the default content type is added only when no variable
    // already sets Content-Type.
    for (const auto& [name, value] : job.variables)
        addHeader(name + ": " + value);
    const std::string body = httpBody(job);
    if (const char* type = contentTypeHeader(job.contentType);
        type && !hasHeader(job.variables, "Content-Type"))
        addHeader(type);

    Transfer transfer{&outcome.output, outputLimit_, &cancel, &policy_, {}};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps curl from using signals for its timeouts inside a threaded daemon; only http
    // and https are allowed.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // The time-out goes in milliseconds, computed as a long: 30 s gives 30000.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeoutSeconds) * 1000L);
    // Host verification 2 checks the certificate's name; with validateSsl false both checks are
    // off.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, options.validateSsl ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, options.validateSsl ? 2L : 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &transfer);
    // POSTFIELDS makes curl send a POST; PUT sends the same body under another method name. body
    // must outlive perform, as curl does not copy POSTFIELDS.
    if (job.method != HttpMethod::Get) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
        if (job.method == HttpMethod::Put) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
    }

    const CURLcode result = curl_easy_perform(handle);
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // The refusal is checked first because a refused address also surfaces as a curl error.
    if (!transfer.refusal.empty()) {
        outcome.status = JobStatus::FailedNoWorker;
        outcome.summary = transfer.refusal;
        outcome.output = transfer.refusal;
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
        outcome.status = JobStatus::Timeout;
        outcome.summary = fmt::format("timed out after {} s", options.timeoutSeconds);
    } else if (result != CURLE_OK) {
        outcome.status = JobStatus::FailedWorkerError;
        outcome.summary = curl_easy_strerror(result);
        if (outcome.output.empty()) outcome.output = outcome.summary;
    } else {
        // Only 2xx completes the job: a 404 becomes FailedWorkerError with the summary "HTTP 404".
        outcome.status = code >= 200 && code < 300 ? JobStatus::Completed : JobStatus::FailedWorkerError;
        outcome.summary = fmt::format("HTTP {}", code);
    }
    return outcome;
}

}  // namespace Devd::Jobs
