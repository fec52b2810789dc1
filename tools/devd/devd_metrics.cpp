#include "devd/devd_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "korvaphp.pb.h"
#include "monitor.pb.h"

namespace Devd {

using Quorix::MessageType;

namespace {

constexpr double kDurationBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr double kMemoryBounds[] = {1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20, 32 << 20, 64 << 20, 128 << 20,
                                    256 << 20};
constexpr double kJobDurationBounds[] = {0.1, 0.5, 1, 5, 10, 30, 60, 300, 900};
// Requests announced but never closed (a process that died) are forgotten beyond this.
constexpr std::size_t kMaxOpenRequests = 4096;
constexpr std::size_t kMaxRunningJobs = 4096;
// Request series beyond this count under one series whose labels are all "other".
constexpr std::size_t kMaxRequestSeries = 2000;
constexpr std::string_view kOther = "other";

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Numbers, hexadecimal runs of 8 or more, and UUIDs.
bool looksLikeId(std::string_view segment) {
    if (segment.empty()) return false;
    if (std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    const auto hexOrDash = std::count_if(segment.begin(), segment.end(), [](char c) { return isHex(c) || c == '-'; });
    const auto digits = std::count_if(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
    return segment.size() >= 8 && hexOrDash == static_cast<long>(segment.size()) && digits > 0;
}

std::string_view pathOf(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const auto slash = url.find('/');
        url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
    }
    return url;
}

// name="value",... with the values escaped.
std::string labelsOf(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
    std::string text;
    for (const auto& [name, value] : labels) {
        if (!text.empty()) text += ',';
        text += fmt::format("{}=\"{}\"", name, escapeLabelValue(value));
    }
    return text;
}

std::string number(double value) {
    return fmt::format("{}", value);
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

bool isMonitoringEvent(MessageType type) {
    return type >= MessageType::MON_FUNCTION_ERROR && type <= MessageType::MON_CUSTOM_EVENT;
}

}  // namespace

void askForEveryRequest(korva::protobuf::Config::Set& set) {
    auto* space = set.add_namespaces();
    space->set_name("metrics");
    auto* value = space->add_values();
    value->set_name("every_request");
    value->set_kind(korva::protobuf::Config::Value::KIND_BOOL);
    value->set_bool_value(true);
}

std::string scriptLabel(std::string_view url) {
    const std::string_view path = pathOf(url);
    std::string label;
    std::size_t start = 0;
    while (start <= path.size() && label.size() < kMaxScriptLength) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto segment = path.substr(start, end - start);
        label += looksLikeId(segment) ? std::string_view(":id") : segment;
        if (end == path.size()) break;
        label += '/';
        start = end + 1;
    }
    if (label.size() > kMaxScriptLength) label.resize(kMaxScriptLength);
    return label.empty() ? "/" : label;
}

std::string_view statusClass(std::int32_t status) {
    static constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    if (status < 100 || status > 599) return "none";
    return kClasses[status / 100 - 1];
}

std::string escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string LabelValues::admit(std::string_view value) {
    if (seen_.find(value) != seen_.end()) return std::string(value);
    if (seen_.size() >= kMaxLabelValues) return std::string(kOther);
    return *seen_.emplace(value).first;
}

void Histogram::observe(double value) {
    const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
    if (static_cast<std::size_t>(bucket) < counts_.size()) ++counts_[static_cast<std::size_t>(bucket)];
    ++count_;
    sum_ += value;
}

void Histogram::render(std::string& out, std::string_view name, std::string_view labels) const {
    const std::string separator = labels.empty() ? "" : ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        cumulative += counts_[i];
        out += fmt::format("{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, separator, number(bounds_[i]),
                           cumulative);
    }
    out += fmt::format("{}_bucket{{{}{}le=\"+Inf\"}} {}\n", name, labels, separator, count_);
    out += fmt::format("{}_sum{{{}}} {}\n", name, labels, number(sum_));
    out += fmt::format("{}_count{{{}}} {}\n", name, labels, count_);
}

std::string Metrics::requestLabels(const RequestKey& key) {
    const auto& [sapi, host, status, script] = key;
    return labelsOf({{"sapi", sapi}, {"host", host}, {"status_class", status}, {"script", script}});
}

Metrics::RequestSeries::RequestSeries() : duration(kDurationBounds), peakMemory(kMemoryBounds) {}

void Metrics::observe(const Received& received) {
    const auto type = static_cast<std::size_t>(received.type);
    std::lock_guard<std::mutex> guard(mutex_);
    if (type < messages_.size()) ++messages_[type];
    if (!received.requestId) return;
    if (received.type == MessageType::RINIT_DATA)
        requestStarted(*received.requestId, received.payload);
    else if (received.type == MessageType::RSHUTDOWN_DATA)
        requestEnded(*received.requestId, received.payload);
    else if (isMonitoringEvent(received.type))
        monitoringEvent(received.payload);
}

void Metrics::requestStarted(std::uint32_t id, const std::string& payload) {
    korva::protobuf::KorvaPHP::RInitData data;
    if (!data.ParseFromString(payload)) return;
    if (open_.size() >= kMaxOpenRequests) open_.erase(open_.begin());
    open_[id] = {sapis_.admit(data.sapi().empty() ? "unknown" : data.sapi()), hosts_.admit(data.node_name()),
                 scripts_.admit(scriptLabel(data.url()))};
}

void Metrics::requestEnded(std::uint32_t id, const std::string& payload) {
    const auto open = open_.find(id);
    korva::protobuf::KorvaPHP::RShutdownData data;
    if (open == open_.end() || !data.ParseFromString(payload)) return;
    RequestKey key{std::move(open->second.sapi), std::move(open->second.host),
                   std::string(statusClass(data.http_response_code())), std::move(open->second.script)};
    open_.erase(open);
    if (requests_.size() >= kMaxRequestSeries && requests_.find(key) == requests_.end())
        key = {std::string(kOther), std::string(kOther), std::string(kOther), std::string(kOther)};
    auto& series = requests_[key];
    ++series.count;
    series.duration.observe(static_cast<double>(data.duration().seconds()) + data.duration().nanos() / 1e9);
    series.peakMemory.observe(static_cast<double>(data.peak_memory_usage()));
}

void Metrics::monitoringEvent(const std::string& payload) {
    korva::protobuf::Monitor::Event event;
    if (!event.ParseFromString(payload)) return;
    std::string type = korva::protobuf::Monitor::Event::EventType_Name(event.event_type());
    ++events_[{rules_.admit(event.rule_name()), type.empty() ? "unknown" : type}];
}

void Metrics::observeJobEvent(const nlohmann::json& event) {
    const auto name = event.value("event", std::string());
    if (name != "JOB_STARTED" && name != "JOB_FINISHED") return;
    const auto id = event.value("job_id", std::int64_t{0});
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string queue = queues_.admit(event.value("queue", std::string()));
    if (name == "JOB_STARTED") {
        if (runningJobs_.size() >= kMaxRunningJobs) runningJobs_.erase(runningJobs_.begin());
        runningJobs_[id] = {queue, Clock::now()};
        return;
    }
    ++jobs_[{queue, event.value("status", std::string("unknown"))}];
    const auto running = runningJobs_.find(id);
    if (running == runningJobs_.end()) return;
    const std::chrono::duration<double> took = Clock::now() - running->second.second;
    jobDurations_.try_emplace(queue, kJobDurationBounds).first->second.observe(took.count());
    runningJobs_.erase(running);
}

std::string Metrics::render() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string out;
    header(out, "quorix_messages_received_total", "counter", "Messages received from PHP processes, by type.");
    for (std::size_t type = 0; type < messages_.size(); ++type) {
        if (messages_[type] == 0) continue;
        out += fmt::format("quorix_messages_received_total{{{}}} {}\n",
                           labelsOf({{"type", Quorix::messageTypeName(static_cast<MessageType>(type))}}),
                           messages_[type]);
    }

    header(out, "quorix_requests_total", "counter", "Requests that ended, by SAPI, host, status class and script.");
    for (const auto& [key, series] : requests_) {
        out += fmt::format("quorix_requests_total{{{}}} {}\n", requestLabels(key), series.count);
    }
    header(out, "quorix_request_duration_seconds", "histogram", "Time from request start to shutdown.");
    for (const auto& [key, series] : requests_) {
        series.duration.render(out, "quorix_request_duration_seconds", requestLabels(key));
    }
    header(out, "quorix_request_peak_memory_bytes", "histogram", "Peak engine memory of a request.");
    for (const auto& [key, series] : requests_) {
        series.peakMemory.render(out, "quorix_request_peak_memory_bytes", requestLabels(key));
    }
    header(out, "quorix_open_requests", "gauge", "Requests announced with their data and not ended yet.");
    out += fmt::format("quorix_open_requests {}\n", open_.size());

    header(out, "quorix_events_total", "counter", "Monitoring events, by rule and rule type.");
    for (const auto& [key, count] : events_)
        out += fmt::format("quorix_events_total{{{}}} {}\n", labelsOf({{"rule", key.first}, {"type", key.second}}),
                           count);

    header(out, "quorix_jobs_total", "counter", "Job runs that finished, by queue and status.");
    for (const auto& [key, count] : jobs_)
        out += fmt::format("quorix_jobs_total{{{}}} {}\n", labelsOf({{"queue", key.first}, {"status", key.second}}),
                           count);
    header(out, "quorix_job_duration_seconds", "histogram", "Time from a job run's start to its end.");
    for (const auto& [queue, histogram] : jobDurations_)
        histogram.render(out, "quorix_job_duration_seconds", labelsOf({{"queue", queue}}));
    return out;
}

}  // namespace Devd
