/*
 * Builds the rule documents, daemon configuration and configuration cache that monitoring tests
 * share, and wraps them in MonitorSetup. The MonitorSetup constructor connects the PHP
 * configuration to the daemon and writes the cached rules. After that, run sends a script through
 * php-fpm or php-cgi and blocks until that request's RSHUTDOWN, and events and last_request_types
 * then read what the daemon received. The log helpers and body_of take apart the extension's log
 * and the process output.
 */
#include "monitor_support.h"

#include <gtest/gtest.h>

#include "extension_log.h"

namespace harness::monitor {

json condition(int id, const std::string& severity, double threshold, int mask) {
    return {{"condition_id", id}, {"severity", severity}, {"threshold", threshold}, {"mask", mask}};
}

json rule(const std::string& type, int id, const std::string& name, json conditions, const json& more) {
    // Only a null argument becomes one condition with id 1 and severity "notice"; an explicit
    // empty array is kept.
    if (conditions.is_null()) conditions = json::array({condition(1, "notice")});
    json result = {{"rule_type", type}, {"rule_id", id}, {"rule_name", name}, {"conditions", conditions}};
    // Members of more are set last, so a key such as "rule_name" in more overrides the value
    // above.
    for (const auto& [key, value] : more.items())
        result[key] = value;
    return result;
}

json rules_namespace(const json& rules) {
    return {{"monitor", {{"rules", {{"json", rules}}}}}};
}

std::string daemon_config(const json& rules, uint32_t id) {
    return daemon_config_file(rules_namespace(rules), id);
}

void write_cache(const PhpConfig& config, uint32_t id, const KVariant& rules) {
    write_config_cache(config, id, KorvaPHP::ConfRecords{{"monitor", {{"rules", rules}}}});
}

Event parse_event(const Devd::Received& message) {
    Event event;
    EXPECT_TRUE(event.ParseFromString(message.payload)) << message.json.dump();
    return event;
}

MonitorSetup::MonitorSetup(const json& rules, Sapi sapi)
    : daemon(daemon_config(rules)), config(dir), sapi_(sapi) {
    daemon.connect(config);
    // The cache uses id 1, the same id daemon_config defaults to.
    cache_rules(config, rules);
}

MonitorSetup::~MonitorSetup() = default;

ProcessResult MonitorSetup::run(const std::string& php, CgiRequest request) {
    request.script = dir.write("index.php", php).string();
    if (sapi_ == Sapi::Fpm && !pool_) pool_ = std::make_unique<FpmPool>(config, dir, 1);
    ProcessResult result = sapi_ == Sapi::Fpm ? pool_->request(request) : run_cgi(config, request);
    // ++requests_ passes 1 on the first run, 2 on the second, so each wait concerns this run; a
    // failed wait only records a non-fatal failure.
    EXPECT_TRUE(daemon.wait_for(Quorix::MessageType::RSHUTDOWN, ++requests_)) << config.log();
    return result;
}

// A payload that fails to parse adds a non-fatal failure and yields a default Event.
std::vector<Event> MonitorSetup::events(Quorix::MessageType type) const {
    std::vector<Event> events;
    for (const auto& message : daemon.of_type(type))
        events.push_back(parse_event(message));
    return events;
}

std::vector<std::string> MonitorSetup::last_request_types() const {
    const auto rinit = daemon.of_type(Quorix::MessageType::RINIT);
    // Empty when no RINIT arrived or the latest one has no request id.
    if (rinit.empty() || !rinit.back().requestId) return {};
    return daemon.types_of_request(*rinit.back().requestId);
}

size_t count_logged(const std::string& log, int level, const std::string& message) {
    size_t found = 0;
    for (const auto& line : log_lines(log))
        found += line.level == level && line.message == message;
    return found;
}

std::vector<std::string> logged_messages(const std::string& log) {
    std::vector<std::string> messages;
    for (auto& line : log_lines(log))
        messages.push_back(std::move(line.message));
    return messages;
}

std::string body_of(const ProcessResult& result) {
    // CRLF is tried before LF, so "Status: 500\r\n\r\nhi" gives "hi"; output with neither
    // separator is returned whole.
    for (const char* separator : {"\r\n\r\n", "\n\n"}) {
        const auto at = result.out.find(separator);
        if (at != std::string::npos) return result.out.substr(at + std::string(separator).size());
    }
    return result.out;
}

}  // namespace harness::monitor
