/*
 * Runs a daemon's web console. start() opens a Store once and builds a Server around it, handing
 * it Hooks: lambdas bound to this Service that read and save the configuration text, mint access
 * tokens, list jobs, show one job with its stored history, and suspend, resume or remove queues
 * and jobs through the daemon's job service. The configuration text shown is the last text saved
 * through the console, else the file at configPath, else an empty namespaces object. The hooks
 * capture this, so the Service must outlive the Server. stop() drops only the server, and record()
 * keeps filling the store between runs.
 */
#include "devd/devd_console_service.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "devd/devd_daemon.h"
#include "devd/devd_jobs_service.h"
#include "devd/devd_jobs_view.h"
#include "devd/devd_scry_token.h"

namespace Devd::Console {

namespace {

// The Jobs page lists the newest jobs with the start of their output; a job's own page
// shows more of it.
constexpr std::size_t kJobsListed = 500;
constexpr std::size_t kListedOutputChars = 200;
// 64 * 1024 = 65536 characters of a job's output on its own page, against 200 in the Jobs list.
constexpr std::size_t kShownOutputChars = 64 * 1024;

}  // namespace

Service::Service(Daemon& daemon, Settings settings, std::string configPath)
    : daemon_(daemon), settings_(std::move(settings)), configPath_(std::move(configPath)) {}

Service::~Service() {
    stop();
}

bool Service::start(std::string& error) {
    try {
        // The store is only made when absent, so a second start() reuses it. A StoreError is
        // turned into false with the message prefixed by "--console-db: ".
        if (!store_) store_ = std::make_unique<Store>(settings_.storePath, settings_.retention);
    } catch (const StoreError& problem) {
        error = std::string("--console-db: ") + problem.what();
        return false;
    }
    // A new Server is built on every start. It holds a reference to *store_ and the hooks capture
    // this, so both must outlive it.
    server_ = std::make_unique<Server>(*store_, hooks());
    if (server_->start(settings_, error)) return true;
    // On a failed start the server is dropped, so port() reports 0 and a later start() builds a
    // fresh one.
    server_.reset();
    return false;
}

void Service::stop() {
    server_.reset();
}

void Service::record(const nlohmann::json& record) {
    // Before the first start() there is no store, and records are dropped.
    if (store_) store_->add(record);
}

// The lambdas go in the order Hooks takes them. The suspend hook maps true to Suspended and false
// to Running.
Hooks Service::hooks() {
    return {[this] { return config(); },
            [this](const std::string& text, std::string& error) { return saveConfig(text, error); },
            [this](long long ttl, std::string& error) { return mintToken(ttl, error); },
            [this] { return jobs(); },
            [this](std::int64_t id) { return job(id); },
            [this](std::int64_t id, bool suspend) {
                return daemon_.jobs().setQueueStatus(
                    id, suspend ? Jobs::QueueStatus::Suspended : Jobs::QueueStatus::Running);
            },
            [this](std::int64_t id) { return daemon_.jobs().removeJob(id); }};
}

// Returns {"queues": [...], "jobs": [...]}. It asks the job service for kJobsListed (500) jobs and
// cuts each one's output to kListedOutputChars.
nlohmann::json Service::jobs() {
    nlohmann::json queues = nlohmann::json::array();
    for (const auto& queue : daemon_.jobs().queues())
        queues.push_back(Jobs::queueView(queue));
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& job : daemon_.jobs().jobs(kJobsListed))
        jobs.push_back(Jobs::jobView(job, kListedOutputChars));
    return {{"queues", std::move(queues)}, {"jobs", std::move(jobs)}};
}

// Gives nullopt for an unknown job id. store_ is set here because the server that calls this hook
// is only built once the store exists. History entries become {"received_ms", "event"} objects.
std::optional<nlohmann::json> Service::job(std::int64_t jobId) {
    const auto row = daemon_.jobs().job(jobId);
    if (!row) return std::nullopt;
    nlohmann::json history = nlohmann::json::array();
    for (const auto& [receivedMs, event] : store_->jobHistory(jobId))
        history.push_back({{"received_ms", receivedMs}, {"event", event}});
    auto view = Jobs::jobView(*row, kShownOutputChars);
    view["history"] = std::move(history);
    return view;
}

std::pair<std::uint32_t, std::string> Service::config() {
    // Reads the daemon's id before taking mutex_. daemon_.config() takes the daemon's own lock, so
    // the two locks are never held together.
    const std::uint32_t id = daemon_.config().id();
    std::lock_guard<std::mutex> guard(mutex_);
    if (savedText_) return {id, *savedText_};
    if (configPath_.empty()) return {id, "{\"namespaces\": {}}\n"};
    std::ifstream file(configPath_);
    std::stringstream text;
    text << file.rdbuf();
    return {id, text.str()};
}

std::optional<std::uint32_t> Service::saveConfig(const std::string& text, std::string& error) {
    // Parsing happens outside the lock. On failure parseConfig has already filled error, and
    // nothing changes.
    auto parsed = parseConfig(text, error);
    if (!parsed) return std::nullopt;
    std::lock_guard<std::mutex> guard(mutex_);
    // The id comes from the daemon's current id and the id the text itself carries, if any.
    // Holding mutex_ keeps two concurrent saves from reading the same current id.
    const std::uint32_t id = nextConfigId(daemon_.config().id(), parsed->fileId);
    parsed->set.set_id(id);
    daemon_.setConfig(std::move(parsed->set));
    // From now on config() returns this exact text, not the file.
    savedText_ = text;
    return id;
}

std::optional<std::string> Service::mintToken(long long ttlSeconds, std::string& error) {
    const KAccessKeys keys = tokenKeys(daemon_.config());
    // Without a current key no token can be signed, so the call fails before issue().
    if (keys.current().empty()) {
        error = "the configuration has no \"scry\"/\"token_keys\" value with a \"current\" key";
        return std::nullopt;
    }
    // The expiry is an absolute Unix time: a ttl of 3600 at time t expires at t + 3600. An empty
    // optional from issue() is reported through error.
    auto token = KAccessToken::issue(keys, std::time(nullptr) + ttlSeconds, 0, "console");
    if (!token) error = "no token could be made";
    return token;
}

}  // namespace Devd::Console
