/*
 * Turns the recording probe's log file into per-request event lists and checks them. It also
 * builds daemon configurations that carry monitoring rules, and drives a one-worker php-fpm pool.
 * ProbeLog empties its file when built; requests() then splits the accumulated text at each
 * "activate " line, and balanced() and starting_with() work on those lists. MonitoredPool appends
 * its own readiness rule and polls the worker until a check script sees that rule. request() then
 * matches each new request to the daemon messages carrying the request id of the latest RSHUTDOWN.
 */
#include "engine_probe.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config_support.h"

namespace harness {

namespace {

// getline splits at '\n'. A trailing newline adds no empty last line, and any '\r' stays in the
// line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

// clear() creates the file before permissions are set; fs::permissions throws on a path that does
// not exist. Opening it to everyone lets the PHP processes write it whatever user they run as.
ProbeLog::ProbeLog(const PhpConfig& config) : path_(config.dir() / "quorix-probe.log") {
    clear();
    fs::permissions(path_, fs::perms::all);
}

std::string ProbeLog::text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void ProbeLog::clear() const {
    // A temporary stream opened with trunc creates the file or empties it.
    std::ofstream(path_, std::ios::trunc).flush();
}

std::vector<std::vector<std::string>> ProbeLog::requests() const {
    std::vector<std::vector<std::string>> requests;
    for (const auto& line : lines_of(text())) {
        // Each "activate " line opens a new request and becomes its first event. Lines before the
        // first one are dropped.
        if (starts_with(line, "activate ")) requests.emplace_back();
        if (requests.empty()) continue;
        auto& events = requests.back();
        // Frame lines of an exception dump and continuation lines of multi-line
        // error messages belong to the event before them.
        const bool continuation = !line.empty() && (line[0] == '\t' || line[0] == '#' || line[0] == ' ');
        // For example, "exception X ... at f:3" followed by "\t#0 f(3): thrower" becomes a single
        // event joined by "\n". An empty line is appended the same way, unless the request has no
        // event yet.
        if ((continuation || line.empty()) && !events.empty()) {
            events.back() += "\n" + line;
        } else {
            events.push_back(line);
        }
    }
    return requests;
}

testing::AssertionResult balanced(const std::vector<std::string>& events) {
    if (events.empty() || !starts_with(events.front(), "activate ")) {
        return testing::AssertionFailure() << "no activate line";
    }
    if (events.back() != "deactivate") return testing::AssertionFailure() << "request not deactivated";
    size_t rshutdown = 0;
    for (const auto& event : events) {
        if (!starts_with(event, "rshutdown ")) continue;
        ++rshutdown;
        // Exactly one rshutdown line is allowed, and it must report no open frames.
        if (event != "rshutdown open-frames=0") return testing::AssertionFailure() << event;
    }
    if (rshutdown != 1) return testing::AssertionFailure() << rshutdown << " rshutdown lines";
    for (const char* kind : {"user", "internal", "by-name"}) {
        // The trailing space keeps each kind's prefix from matching the longer names of other
        // events.
        const size_t entered = starting_with(events, std::string("enter-") + kind + " ").size();
        const size_t left = starting_with(events, std::string("leave-") + kind + " ").size();
        if (entered != left) {
            return testing::AssertionFailure()
                   << entered << " enter-" << kind << " but " << left << " leave-" << kind;
        }
    }
    return testing::AssertionSuccess();
}

std::vector<std::string> starting_with(const std::vector<std::string>& events, const std::string& prefix) {
    std::vector<std::string> matching;
    for (const auto& event : events) {
        if (starts_with(event, prefix)) matching.push_back(event);
    }
    return matching;
}

std::string monitor_config(const std::string& rulesJson) {
    // nlohmann's parse throws on text that is not JSON. The array ends up under
    // monitor.rules.json.
    return daemon_config_file({{"monitor", {{"rules", {{"json", nlohmann::json::parse(rulesJson)}}}}}}, 7);
}

testing::AssertionResult warm_config_cache(const PhpConfig& config) {
    const fs::path script = config.dir() / "warm-up.php";
    std::ofstream(script) << "<?php usleep(100000);\n";
    fs::permissions(script, fs::perms::all);
    // A process that ends before its worker fetched the configuration leaves the
    // cache empty; a process that found the rules in the cache says so.
    for (int attempt = 0; attempt < 20; ++attempt) {
        run_cgi(config, CgiRequest(script.string()));
        // config.log() is searched whole, so a match left by any earlier run with this
        // configuration also ends the loop on its first attempt.
        if (config.log().find("Loaded monitoring rules with CONF ID") != std::string::npos) {
            return testing::AssertionSuccess();
        }
    }
    return testing::AssertionFailure() << "no rules from the configuration cache after 20 requests:\n"
                                       << config.log();
}

std::vector<std::string> warnings_in(const std::string& log) {
    std::vector<std::string> warnings;
    for (const auto& line : lines_of(log)) {
        if (line.find("] WARN ") != std::string::npos || line.find("] ERROR ") != std::string::npos) {
            warnings.push_back(line);
        }
    }
    return warnings;
}

std::vector<Devd::Received> RequestMessages::of_type(Quorix::MessageType type) const {
    std::vector<Devd::Received> matching;
    for (const auto& message : messages) {
        if (message.type == type) matching.push_back(message);
    }
    return matching;
}

namespace {

// Monitoring rules plus the custom rule the pool's readiness check raises.
std::string with_ready_rule(const std::string& rulesJson) {
    auto rules = nlohmann::json::parse(rulesJson);
    // The check script raises this rule by its name, "Pool ready". Its answer bool(true) is the
    // sign that the worker has the rules.
    rules.push_back({{"rule_id", 999},
                     {"rule_type", "custom"},
                     {"rule_name", "Pool ready"},
                     {"conditions", {{{"condition_id", 1}, {"severity", "notice"}}}}});
    return monitor_config(rules.dump());
}

}  // namespace

MonitoredPool::MonitoredPool(const std::string& rulesJson, const std::map<std::string, std::string>& settings,
                             const std::function<void(PhpConfig&)>& configure)
    : daemon(with_ready_rule(rulesJson)), config(dir) {
    daemon.connect(config);
    for (const auto& [key, value] : settings)
        config.set(key, value);
    if (configure) configure(config);
    // Without php-fpm the constructor stops here: pool_ stays empty and ready_ stays false.
    if (!FpmPool::available()) return;
    const auto check =
        dir.write("pool-ready.php", "<?php var_dump(monitor_custom_event_ex('t', 'x', 'Pool ready'));\n");
    pool_ = std::make_unique<FpmPool>(config, dir, 1);
    // The worker's first requests may run before it fetched the rules.
    size_t checks = 0;
    ready_ = eventually([&] {
        // Counts every check request, including the failed ones, so that all of their RSHUTDOWN
        // messages are waited for.
        ++checks;
        return pool_->request(CgiRequest(check.string())).out.find("bool(true)") != std::string::npos;
    });
    // Later requests find their messages after those of the checks.
    ready_ = ready_ && daemon.wait_for(Quorix::MessageType::RSHUTDOWN, checks);
}

MonitoredPool::~MonitoredPool() = default;

RequestMessages MonitoredPool::request(const CgiRequest& request) const {
    // The number of finished requests before this one. Waiting for one more RSHUTDOWN then finds
    // this request's end.
    const size_t before = daemon.of_type(Quorix::MessageType::RSHUTDOWN).size();
    RequestMessages found;
    found.result = pool_->request(request);
    // If the daemon never reports the end, only the process result is returned, with no messages.
    if (!daemon.wait_for(Quorix::MessageType::RSHUTDOWN, before + 1)) return found;
    const auto closed = daemon.of_type(Quorix::MessageType::RSHUTDOWN);
    // The newest RSHUTDOWN belongs to this request, because the pool has one worker and the
    // requests run one after another.
    const auto id = closed.back().requestId;
    for (auto& message : daemon.received()) {
        if (message.requestId == id) found.messages.push_back(message);
    }
    return found;
}

}  // namespace harness
