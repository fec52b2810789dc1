#include "devd/devd_command_line.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <map>

namespace Devd {

namespace {

// A whole number from `low` to `high`.
bool parseCount(const std::string& text, unsigned long low, unsigned long high, unsigned long& value,
                std::string& error) {
    std::size_t used = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || text.front() == '-' || value < low || value > high) {
        error = "expects a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    return true;
}

// An option that sets a whole number of the job settings.
template <typename Setter>
std::function<bool(Options&, const std::string&, std::string&)> countOption(unsigned long low,
                                                                            unsigned long high, Setter set) {
    return [=](Options& o, const std::string& v, std::string& e) {
        unsigned long value = 0;
        if (!parseCount(v, low, high, value, e)) return false;
        set(o.jobs, value);
        return true;
    };
}

struct OptionSpec {
    bool takesValue;
    std::function<bool(Options&, const std::string& value, std::string& error)> apply;
};

const std::map<std::string_view, OptionSpec>& optionSpecs() {
    static const std::map<std::string_view, OptionSpec> specs = {
        {"--endpoint",
         {true, [](Options& o, const std::string& v, std::string&) { return o.endpoint = v, true; }}},
        {"--pub-endpoint",
         {true, [](Options& o, const std::string& v, std::string&) { return o.pubEndpoint = v, true; }}},
        {"--no-pub",
         {false, [](Options& o, const std::string&, std::string&) { return o.publish = false, true; }}},
        {"--announce",
         {true, [](Options& o, const std::string& v, std::string&) { return o.announce = v, true; }}},
        {"--no-announce",
         {false, [](Options& o, const std::string&, std::string&) { return o.announce = "", true; }}},
        {"--config",
         {true, [](Options& o, const std::string& v, std::string&) { return o.configPath = v, true; }}},
        {"--output",
         {true, [](Options& o, const std::string& v, std::string&) { return o.output = v, true; }}},
        {"--metrics",
         {true,
          [](Options& o, const std::string& v, std::string& e) {
              o.metrics = parseListenAddress(v);
              if (!o.metrics) e = "expects HOST:PORT";
              return o.metrics.has_value();
          }}},
        {"--fault",
         {true,
          [](Options& o, const std::string& v, std::string& e) { return parseFaultSpec(v, o.faults, e); }}},
        {"--invalid-request-id",
         {false, [](Options& o, const std::string&,
                    std::string&) { return o.faults.invalidRequestId = true, true; }}},
        {"--unconfigured",
         {false,
          [](Options& o, const std::string&, std::string&) { return o.faults.unconfigured = true, true; }}},
        {"--jobs-db",
         {true,
          [](Options& o, const std::string& v, std::string&) { return o.jobs.databasePath = v, true; }}},
        {"--jobs-tick",
         {true,
          countOption(1, 60000,
                      [](Jobs::Settings& s, unsigned long v) { s.tick = std::chrono::milliseconds(v); })}},
        {"--jobs-max-running",
         {true,
          countOption(1, 1000,
                      [](Jobs::Settings& s, unsigned long v) { s.maxRunning = static_cast<unsigned>(v); })}},
        {"--jobs-max-per-queue",
         {true, countOption(1, 1000,
                            [](Jobs::Settings& s, unsigned long v) {
                                s.maxRunningPerQueue = static_cast<unsigned>(v);
                            })}},
        {"--verbose",
         {false, [](Options& o, const std::string&, std::string&) { return o.verbose = true, true; }}},
    };
    return specs;
}

}  // namespace

std::optional<CommandLine> parseCommandLine(const std::vector<std::string_view>& arguments,
                                            std::string& error) {
    CommandLine line;
    line.options.output = "-";
    line.options.record = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        std::optional<std::string> value;
        if (const auto equals = name.find('='); equals != std::string_view::npos) {
            value = std::string(name.substr(equals + 1));
            name = name.substr(0, equals);
        }
        if (name == "--help" || name == "-h") {
            line.help = true;
            continue;
        }
        const auto spec = optionSpecs().find(name);
        if (spec == optionSpecs().end()) {
            error = "unknown option '" + std::string(name) + "'";
            return std::nullopt;
        }
        if (spec->second.takesValue && !value) {
            if (i + 1 == arguments.size()) {
                error = "option '" + std::string(name) + "' needs a value";
                return std::nullopt;
            }
            value = std::string(arguments[++i]);
        } else if (!spec->second.takesValue && value) {
            error = "option '" + std::string(name) + "' takes no value";
            return std::nullopt;
        }
        std::string problem;
        if (!spec->second.apply(line.options, value.value_or(""), problem)) {
            error = std::string(name) + ": " + problem;
            return std::nullopt;
        }
    }
    return line;
}

std::string helpText() {
    return R"(Usage: quorix-devd [OPTION]...
A development daemon for the Quorix PHP extension: it answers the extension's login,
request-id, configuration and per-request exchanges, serves a configuration from a JSON
file and records every message it receives as one JSON line.

  --endpoint EP          request/reply endpoint to bind (default tcp://127.0.0.1:10090;
                         a port of * takes any free one)
  --pub-endpoint EP      configuration broadcast endpoint to bind (default tcp://127.0.0.1:10091)
  --no-pub               no broadcast socket; LOGIN_ACK announces no endpoint
  --announce EP          announce EP in LOGIN_ACK instead of the broadcast endpoint
  --no-announce          announce no endpoint (the broadcast socket stays)
  --config FILE          configuration file, reloaded when it changes and on SIGHUP
                         (without one: no values, id 1). Format:
                           {"id": 3, "namespaces": {"monitor": {"rules": {"json": [...]}},
                            "demo": {"on": {"bool": true}, "n": {"int": -5}, "u": {"uint": 5},
                                     "d": {"double": 1.5}, "s": {"string": "x"},
                                     "none": {"empty": null}}}}
                         A reload takes the file's id when it names a new one, else the
                         previous id + 1, and broadcasts the configuration.
  --output FILE          where the records go ('-': standard output, the default)
  --metrics HOST:PORT    serve Prometheus metrics at http://HOST:PORT/metrics (port 0: any
                         free one); the served configuration then asks every PHP process
                         for the data of every request (metrics/every_request)
  --fault [TYPE:]ACTION  spoil the replies to requests of TYPE (a name such as LOGIN or a
                         number), or to every request; repeatable, actions add up:
                           swallow           never answer
                           delay=MS          answer MS milliseconds late
                           nack=CODE[,TEXT]  answer NACK
                           reply-type=TYPE   answer with another message type
                           payload=HEX       answer with these payload bytes
                           bad-version       envelope version 4
                           bad-api           wrong protocol API number
                           extra-frames=N    send N empty frames after the reply
  --invalid-request-id   answer GET_REQUEST_ID with bit 31 set
  --unconfigured         answer GET_CONF_ID with id 0
  --jobs-db FILE         keep the job service's queues and jobs in this SQLite file, so
                         that they survive a restart (without it: in memory); jobs that
                         were running when the daemon stopped are marked failed on start
  --jobs-tick MS         how often the job scheduler looks for due jobs (default 1000)
  --jobs-max-running N   jobs running at once over all queues (default 4)
  --jobs-max-per-queue N jobs running at once in one queue (default 2)
  --verbose              print every exchange on standard error
  --help                 show this text

Record lines: {"type": "RINIT", "request_id": 12, "payload": {...}}; "request_id" is the
daemon's id of the request (per-request messages only), "payload" the decoded protobuf
with the field names of the schemas (bytes as text when valid UTF-8, else
{"base64": "..."}), {"size": N, "head": "<hex>"} for raw data, null when empty.
The record of a trace's last part (CT_ADD_DATA) also holds the decoded trace: "trace"
with the reason, flags, the request and the checkpoints as a tree of calls, or
{"error": "..."} when the trace is malformed.

  quorix-devd trace [RECORD_FILE]
                         print every trace of a record (a file of its lines, or
                         standard input) as an indented call log

The job service answers the Job Queue exchanges: queues (a default queue named "default"
stands for queue id 0), HTTP jobs (libcurl) and command-line jobs (child processes, no
shell) with their time-outs, retries, priorities, one-off and cron schedules. Each step of
a job's life is a line of its own: {"event": "JOB_QUEUED", "job_id": 3, ...}, then
JOB_STARTED, JOB_FINISHED (status, result and the first 200 bytes of the output),
JOB_REMOVED, JOB_INTERRUPTED; queue changes give QUEUE_CREATED, QUEUE_MODIFIED,
QUEUE_SUSPENDED, QUEUE_RESUMED and QUEUE_DELETED.

Other commands:
  quorix-devd token --config FILE [--ttl SECONDS] [--paused] [--holder NAME]
                         prints a Scry access token (see token --help)
  quorix-devd scry RECORDS [--request ID] [--backtraces]
                         shows what Scry collected for a request (see scry --help)
)";
}

}  // namespace Devd
