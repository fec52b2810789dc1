/*
 * Turns messages from PHP processes and job service events into Prometheus series. observe counts
 * each message by type, then pairs a request's RINIT_DATA with its RSHUTDOWN_DATA through open_,
 * keyed by request id, so that the end of a request is labeled with the sapi, host and script
 * known at its start. The maps and label bounds are guarded by mutex_, which accepted and render
 * do not take. Every map and label set is capped: requests never closed, dead processes and varied
 * URLs fold into evictions or "other".
 */
#include "devd/devd_metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cctype>

#include "korvaphp.pb.h"
#include "monitor.pb.h"

namespace Devd {

using Quorix::MessageType;

namespace {

// Request durations in seconds, from 5 ms to 10 s.
const prometheus::Histogram::BucketBoundaries kDurationBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   1,    2.5,   5,    10};
// Peak memory in bytes, powers of two from 1 MiB (1 << 20) to 256 MiB.
const prometheus::Histogram::BucketBoundaries kMemoryBounds{1 << 20,  2 << 20,  4 << 20,   8 << 20,  16 << 20,
                                                            32 << 20, 64 << 20, 128 << 20, 256 << 20};
// Job run durations in seconds, from 0.1 s to 15 minutes.
const prometheus::Histogram::BucketBoundaries kJobDurationBounds{0.1, 0.5, 1, 5, 10, 30, 60, 300, 900};
// Requests announced but never closed (a process that died) are forgotten beyond this.
constexpr std::size_t kMaxOpenRequests = 4096;
// Bound on jobs started and not finished yet; as with open requests, the smallest id is evicted
// first, since the map is ordered by id.
constexpr std::size_t kMaxRunningJobs = 4096;
// Processes whose running total of dropped messages is remembered.
constexpr std::size_t kMaxProcesses = 4096;
// Request series beyond this count under one series whose labels are all "other".
constexpr std::size_t kMaxRequestSeries = 2000;
constexpr std::string_view kOther = "other";

bool isHex(char c) {
    // The cast keeps negative char values out of isxdigit, where they are undefined.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Numbers, hexadecimal runs of 8 or more, and UUIDs.
bool looksLikeId(std::string_view segment) {
    if (segment.empty()) return false;
    // Segments of digits alone, such as "42", are ids whatever their length.
    if (std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    const auto hexOrDash =
        std::count_if(segment.begin(), segment.end(), [](char c) { return isHex(c) || c == '-'; });
    const auto digits =
        std::count_if(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
    // "3f2a9c01" counts as an id. "deadbeef" has no digit and is kept, so words made of hex
    // letters survive. "a1-b" is shorter than 8 and is kept. UUIDs pass because dashes count with
    // the hex digits.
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

bool isMonitoringEvent(MessageType type) {
    // Relies on the monitoring message types being numbered contiguously from MON_FUNCTION_ERROR
    // to MON_CUSTOM_EVENT.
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
    // The `<=` lets a trailing slash yield a final empty segment, so "/a/" keeps its slash. Trace
    // of "/users/42/edit": the segments "", "users", "42" and "edit" give "/users/:id/edit". The
    // loop stops once the label reaches the limit.
    while (start <= path.size() && label.size() < kMaxScriptLength) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto segment = path.substr(start, end - start);
        label += looksLikeId(segment) ? std::string_view(":id") : segment;
        if (end == path.size()) break;
        label += '/';
        start = end + 1;
    }
    // The segment added last can pass the limit, so the label is cut to exactly kMaxScriptLength
    // bytes.
    if (label.size() > kMaxScriptLength) label.resize(kMaxScriptLength);
    // An empty path yields one empty segment and an empty label, which is reported as "/".
    return label.empty() ? "/" : label;
}

std::string_view statusClass(std::int32_t status) {
    static constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    if (status < 100 || status > 599) return "none";
    // 100..599 maps onto the five entries; for example, 404 / 100 - 1 = 3 gives "4xx".
    return kClasses[status / 100 - 1];
}

std::string LabelValues::admit(std::string_view value) {
    // A value already seen keeps its own label even after the set is full.
    if (seen_.find(value) != seen_.end()) return std::string(value);
    // New values beyond the cap share "other", and "other" is never stored in the set.
    if (seen_.size() >= kMaxLabelValues) return std::string(kOther);
    return *seen_.emplace(value).first;
}

// Each family is registered once. Unlabeled gauges and counters are taken with Add({}), so those
// members hold the single series itself. registry_ is declared first, so it exists before the
// families register into it.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      messages_(prometheus::BuildCounter()
                    .Name("quorix_messages_received_total")
                    .Help("Messages received from PHP processes, by type.")
                    .Register(*registry_)),
      requests_(prometheus::BuildCounter()
                    .Name("quorix_requests_total")
                    .Help("Requests that ended, by SAPI, host, status class and script.")
                    .Register(*registry_)),
      durations_(prometheus::BuildHistogram()
                     .Name("quorix_request_duration_seconds")
                     .Help("Time from request start to shutdown.")
                     .Register(*registry_)),
      peakMemory_(prometheus::BuildHistogram()
                      .Name("quorix_request_peak_memory_bytes")
                      .Help("Peak engine memory of a request.")
                      .Register(*registry_)),
      openRequests_(prometheus::BuildGauge()
                        .Name("quorix_open_requests")
                        .Help("Requests announced with their data and not ended yet.")
                        .Register(*registry_)
                        .Add({})),
      events_(prometheus::BuildCounter()
                  .Name("quorix_events_total")
                  .Help("Monitoring events, by rule and rule type.")
                  .Register(*registry_)),
      jobs_(prometheus::BuildCounter()
                .Name("quorix_jobs_total")
                .Help("Job runs that finished, by queue and status.")
                .Register(*registry_)),
      jobDurations_(prometheus::BuildHistogram()
                        .Name("quorix_job_duration_seconds")
                        .Help("Time from a job run's start to its end.")
                        .Register(*registry_)),
      dropped_(prometheus::BuildCounter()
                   .Name("quorix_messages_dropped_total")
                   .Help("Messages PHP processes dropped (their queue to the daemon was full), by host.")
                   .Register(*registry_)),
      eventsCapped_(prometheus::BuildCounter()
                        .Name("quorix_events_capped_total")
                        .Help("Monitoring events PHP processes did not send, beyond a rule's cap per "
                              "request (quorix.monitor.max_events_per_rule), by host.")
                        .Register(*registry_)),
      accepted_(prometheus::BuildCounter()
                    .Name("quorix_messages_accepted_total")
                    .Help("Messages from PHP processes the daemon took in (and answered at once), before "
                          "recording them.")
                    .Register(*registry_)
                    .Add({})),
      intakeDropped_(prometheus::BuildCounter()
                         .Name("quorix_intake_dropped_total")
                         .Help("Messages taken in and then dropped: the recorder was too far behind.")
                         .Register(*registry_)
                         .Add({})),
      intakeQueued_(prometheus::BuildGauge()
                        .Name("quorix_intake_queued_bytes")
                        .Help("Bytes of messages taken in and waiting for the recorder.")
                        .Register(*registry_)
                        .Add({})) {}

Metrics::~Metrics() = default;

// Called on the daemon thread without mutex_.
void Metrics::accepted(bool kept) {
    accepted_.Increment();
    if (!kept) intakeDropped_.Increment();
}

void Metrics::observe(const Received& received) {
    const auto type = static_cast<std::size_t>(received.type);
    std::lock_guard<std::mutex> guard(mutex_);
    // Types beyond the 64 slots are not counted by type but still reach request pairing. A slot's
    // counter is looked up on the first message of that type and cached, so Add runs once per
    // type.
    if (type < messageCounts_.size()) {
        auto*& counter = messageCounts_[type];
        if (!counter)
            counter = &messages_.Add(
                {{"type", std::string(Quorix::messageTypeName(static_cast<MessageType>(type)))}});
        counter->Increment();
    }
    // A message without a request id is counted only by type.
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
    // An unparsable start leaves no open entry, so the matching shutdown is ignored.
    if (!data.ParseFromString(payload)) return;
    // At the cap, the entry with the smallest request id is evicted, which is not necessarily the
    // oldest one.
    if (open_.size() >= kMaxOpenRequests) open_.erase(open_.begin());
    // An id announced twice overwrites its earlier entry. An empty sapi is labeled "unknown", and
    // each label passes through its own bound.
    open_[id] = {sapis_.admit(data.sapi().empty() ? "unknown" : data.sapi()), hosts_.admit(data.node_name()),
                 scripts_.admit(scriptLabel(data.url())), data.pid()};
    openRequests_.Set(static_cast<double>(open_.size()));
}

Metrics::RequestSeries& Metrics::requestSeries(RequestKey key) {
    // Once the series map is full, a new key is folded into one all-"other" key, while existing
    // keys keep their own series.
    if (series_.size() >= kMaxRequestSeries && series_.find(key) == series_.end())
        key = {std::string(kOther), std::string(kOther), std::string(kOther), std::string(kOther)};
    const auto found = series_.find(key);
    if (found != series_.end()) return found->second;
    const auto& [sapi, host, status, script] = key;
    const prometheus::Labels labels{
        {"sapi", sapi}, {"host", host}, {"status_class", status}, {"script", script}};
    const RequestSeries series{&requests_.Add(labels), &durations_.Add(labels, kDurationBounds),
                               &peakMemory_.Add(labels, kMemoryBounds)};
    return series_.emplace(std::move(key), series).first->second;
}

void Metrics::requestEnded(std::uint32_t id, const std::string& payload) {
    const auto open = open_.find(id);
    korva::protobuf::KorvaPHP::RShutdownData data;
    // A shutdown with no matching start is ignored. One that fails to parse leaves its open entry
    // until the entry is evicted.
    if (open == open_.end() || !data.ParseFromString(payload)) return;
    // Runs before the entry's strings are moved into key below, since it reads host.
    processDropped(open->second, data.dropped_messages());
    if (data.events_capped() > 0)
        eventsCapped_.Add({{"host", open->second.host}}).Increment(static_cast<double>(data.events_capped()));
    // The open entry's strings are moved out, and the entry is erased right after.
    RequestKey key{std::move(open->second.sapi), std::move(open->second.host),
                   std::string(statusClass(data.http_response_code())), std::move(open->second.script)};
    open_.erase(open);
    openRequests_.Set(static_cast<double>(open_.size()));
    const auto& series = requestSeries(std::move(key));
    series.count->Increment();
    // For example, 1 s and 500000000 ns are observed as 1.5.
    series.duration->Observe(static_cast<double>(data.duration().seconds()) + data.duration().nanos() / 1e9);
    series.peakMemory->Observe(static_cast<double>(data.peak_memory_usage()));
}

void Metrics::processDropped(const OpenRequest& request, std::uint64_t total) {
    // Keyed by host and pid together, since pids repeat across hosts.
    const auto key = std::pair{request.host, request.pid};
    auto found = droppedSoFar_.find(key);
    if (found == droppedSoFar_.end()) {
        if (droppedSoFar_.size() >= kMaxProcesses) droppedSoFar_.erase(droppedSoFar_.begin());
        found = droppedSoFar_.emplace(key, 0).first;
    }
    // A smaller total is a new process that got the same pid.
    const std::uint64_t added = total >= found->second ? total - found->second : total;
    found->second = total;
    // The host's series is created even when nothing is added, so it shows up at 0.
    auto& counter = dropped_.Add({{"host", request.host}});
    if (added > 0) counter.Increment(static_cast<double>(added));
}

void Metrics::monitoringEvent(const std::string& payload) {
    korva::protobuf::Monitor::Event event;
    if (!event.ParseFromString(payload)) return;
    // An empty name from EventType_Name is labeled "unknown".
    std::string type = korva::protobuf::Monitor::Event::EventType_Name(event.event_type());
    events_.Add({{"rule", rules_.admit(event.rule_name())}, {"type", type.empty() ? "unknown" : type}})
        .Increment();
}

void Metrics::observeJobEvent(const nlohmann::json& event) {
    const auto name = event.value("event", std::string());
    // Other events return before the lock is taken.
    if (name != "JOB_STARTED" && name != "JOB_FINISHED") return;
    // A missing job_id counts as 0.
    const auto id = event.value("job_id", std::int64_t{0});
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string queue = queues_.admit(event.value("queue", std::string()));
    if (name == "JOB_STARTED") {
        if (runningJobs_.size() >= kMaxRunningJobs) runningJobs_.erase(runningJobs_.begin());
        // A start seen again for the same id replaces the earlier start time.
        runningJobs_[id] = {queue, Clock::now()};
        return;
    }
    // A finish is counted even when its start was never seen, but its duration is observed only
    // when the start was seen.
    jobs_
        .Add(
            {{"queue", queue}, {"status", jobStatuses_.admit(event.value("status", std::string("unknown")))}})
        .Increment();
    const auto running = runningJobs_.find(id);
    if (running == runningJobs_.end()) return;
    // The steady clock keeps changes of wall time out of the durations.
    const std::chrono::duration<double> took = Clock::now() - running->second.second;
    jobDurations_.Add({{"queue", queue}}, kJobDurationBounds).Observe(took.count());
    runningJobs_.erase(running);
}

std::string Metrics::render() const {
    // The backlog is read at each scrape, and only when a reader was set.
    if (intakeBacklog_) intakeQueued_.Set(static_cast<double>(intakeBacklog_()));
    return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace Devd
