/*
 * Turns the daemon's argument list into Options through a table: optionSpecs maps each option name
 * to whether it needs a value and to a function that checks the value and writes it into Options.
 * parseCommandLine splits "--name=value", looks the name up, takes the value from the next
 * argument when needed and applies the options in the order given, stopping at the first error.
 * parseCount, with its wrappers countOption and consoleOption, gives every numeric option one
 * range check and one error text. helpText returns the usage text shown for --help.
 */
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
    // used counts the characters stoul consumed; when stoul throws, on no digits or on a value
    // beyond unsigned long, it is reset to 0 so the check below rejects the text.
    std::size_t used = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // used == 0 catches empty and unparsed text and comes first, so front() is never read on an
    // empty string; used != size rejects trailing text such as "12abc" (2 of 5 used) or "0x10" (1
    // used); the '-' test is needed because stoul accepts a sign and turns "-5" into a huge value
    // instead of failing.
    if (used == 0 || used != text.size() || text.front() == '-' || value < low || value > high) {
        // Malformed text and out-of-range numbers share this message, e.g. "expects a whole number
        // from 1 to 1000".
        error = "expects a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    return true;
}

// An option that sets a whole number of the job settings.
template <typename Setter>
std::function<bool(Options&, const std::string&, std::string&)> countOption(unsigned long low,
                                                                            unsigned long high, Setter set) {
    // The lambda copies low, high and the setter, so it outlives this call; the setter sees only
    // o.jobs, which is why the jobs setters take a Jobs::Settings.
    return [=](Options& o, const std::string& v, std::string& e) {
        unsigned long value = 0;
        // value is a local, so a rejected text changes no setting.
        if (!parseCount(v, low, high, value, e)) return false;
        set(o.jobs, value);
        return true;
    };
}

// An option that sets a whole number of the console's retention.
template <typename Setter>
std::function<bool(Options&, const std::string&, std::string&)> consoleOption(unsigned long low,
                                                                              unsigned long high,
                                                                              Setter set) {
    // Works as countOption does, but the setter gets o.console.retention.
    return [=](Options& o, const std::string& v, std::string& e) {
        unsigned long value = 0;
        if (!parseCount(v, low, high, value, e)) return false;
        set(o.console.retention, value);
        return true;
    };
}

// takesValue decides what parseCommandLine demands: a value after '=' or in the next argument when
// true, neither when false. apply gets "" for flags and returns false with text in error to reject
// a value.
struct OptionSpec {
    bool takesValue;
    std::function<bool(Options&, const std::string& value, std::string& error)> apply;
};

// Built once, on the first call. The keys are string_views of string literals, so they stay valid,
// and find takes the string_view cut from an argument without a copy; names must match exactly,
// with no abbreviations. Most entries use "return field = v, true": the comma operator assigns and
// then yields true, since those options accept any text.
const std::map<std::string_view, OptionSpec>& optionSpecs() {
    static const std::map<std::string_view, OptionSpec> specs = {
        {"--endpoint",
         {true, [](Options& o, const std::string& v, std::string&) { return o.endpoint = v, true; }}},
        {"--pub-endpoint",
         {true, [](Options& o, const std::string& v, std::string&) { return o.pubEndpoint = v, true; }}},
        {"--socket-mode",
         {true,
          [](Options& o, const std::string& v, std::string& e) {
              // On false the error text comes from here, not from parseSocketMode.
              if (parseSocketMode(v, o.access.socketMode)) return true;
              e = "expects an octal mode such as 0660";
              return false;
          }}},
        {"--socket-group",
         {true,
          [](Options& o, const std::string& v, std::string&) { return o.access.socketGroup = v, true; }}},
        {"--listen-beyond-loopback",
         {false,
          [](Options& o, const std::string&, std::string&) { return o.access.beyondLoopback = true, true; }}},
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
        {"--keep-days",
         {true,
          [](Options& o, const std::string& v, std::string& e) {
              unsigned long days = 0;
              // Days are bounded to 36500; 7 days become 168 hours and 0 becomes a zero duration.
              if (!parseCount(v, 0, 36500, days, e)) return false;
              o.retention.maxAge = std::chrono::hours(24 * days);
              return true;
          }}},
        {"--keep-mb",
         {true,
          [](Options& o, const std::string& v, std::string& e) {
              // Like --keep-days, 0 is allowed here; every other numeric option starts at 1 or,
              // for --jobs-limit-files, at 16.
              unsigned long megabytes = 0;
              if (!parseCount(v, 0, 1u << 24, megabytes, e)) return false;
              // The cast comes before the shift, so MiB become bytes in uintmax_t: 256 gives
              // 268435456, and the bound of 1 << 24 gives 1 << 44.
              o.retention.maxBytes = static_cast<std::uintmax_t>(megabytes) << 20;
              return true;
          }}},
        {"--metrics",
         {true,
          [](Options& o, const std::string& v, std::string& e) {
              // The address is only checked with splitAddress; it is stored as the text given.
              if (!Console::splitAddress(v)) {
                  e = "expects HOST:PORT";
                  return false;
              }
              o.metrics.address = v;
              return true;
          }}},
        {"--metrics-password-file",
         {true,
          [](Options& o, const std::string& v, std::string&) { return o.metrics.passwordFile = v, true; }}},
        {"--otlp-endpoint",
         {true, [](Options& o, const std::string& v, std::string&) { return o.otlp.endpoint = v, true; }}},
        {"--otlp-header",
         {true,
          [](Options& o, const std::string& v, std::string& e) {
              // parseHeader reports its own error text through e.
              std::pair<std::string, std::string> header;
              // Each occurrence appends, so the headers keep the order of the command line and
              // repeats are all kept.
              if (!Otlp::parseHeader(v, header, e)) return false;
              o.otlp.headers.push_back(std::move(header));
              return true;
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
                                // The bound of 1000 keeps the cast to unsigned exact.
                                s.maxRunningPerQueue = static_cast<unsigned>(v);
                            })}},
        {"--jobs-commands",
         {false, [](Options& o, const std::string&,
                    std::string&) { return o.jobs.policy.command.enabled = true, true; }}},
        {"--jobs-allow-command",
         {true, [](Options& o, const std::string& v,
                   std::string&) { return o.jobs.policy.command.allowed.push_back(v), true; }}},
        {"--jobs-user",
         {true, [](Options& o, const std::string& v,
                   std::string&) { return o.jobs.policy.command.user = v, true; }}},
        {"--jobs-limit-cpu",
         {true,
          countOption(1, 1u << 30,
                      [](Jobs::Settings& s, unsigned long v) { s.policy.command.limits.cpuSeconds = v; })}},
        {"--jobs-limit-memory",
         {true, countOption(1, 1u << 30,
                            [](Jobs::Settings& s, unsigned long v) {
                                // The cast to rlim_t comes before the multiplication by 1024 *
                                // 1024, so MiB become bytes in rlim_t's width: 512 gives
                                // 536870912.
                                s.policy.command.limits.memoryBytes = static_cast<rlim_t>(v) * 1024 * 1024;
                            })}},
        {"--jobs-limit-files",
         {true,
          countOption(16, 1u << 20,
                      [](Jobs::Settings& s, unsigned long v) { s.policy.command.limits.openFiles = v; })}},
        {"--jobs-limit-processes",
         {true,
          countOption(1, 1u << 20,
                      [](Jobs::Settings& s, unsigned long v) { s.policy.command.limits.processes = v; })}},
        {"--jobs-allow-host",
         {true, [](Options& o, const std::string& v,
                   std::string&) { return o.jobs.policy.http.allowedHosts.push_back(v), true; }}},
        {"--jobs-allow-link-local",
         {false, [](Options& o, const std::string&,
                    std::string&) { return o.jobs.policy.http.allowLinkLocal = true, true; }}},
        {"--console",
         {true, [](Options& o, const std::string& v, std::string&) { return o.console.address = v, true; }}},
        {"--console-password-file",
         {true,
          [](Options& o, const std::string& v, std::string&) { return o.console.passwordFile = v, true; }}},
        {"--console-db",
         {true,
          [](Options& o, const std::string& v, std::string&) { return o.console.storePath = v, true; }}},
        {"--console-keep",
         {true, consoleOption(1, 10000000,
                              [](Console::Retention& r, unsigned long v) {
                                  // Counts up to 10000000 go into the signed field unchanged.
                                  r.maxRequests = static_cast<std::int64_t>(v);
                              })}},
        {"--console-max-age",
         {true,
          consoleOption(1, 10UL * 365 * 24 * 3600,
                        [](Console::Retention& r, unsigned long v) { r.maxAge = std::chrono::seconds(v); })}},
        {"--console-max-mb",
         {true, consoleOption(1, 1000000,
                              [](Console::Retention& r,
                                 unsigned long v) { r.maxBytes = static_cast<std::int64_t>(v) << 20; })}},
        {"--verbose",
         {false, [](Options& o, const std::string&, std::string&) { return o.verbose = true, true; }}},
    };
    return specs;
}

}  // namespace

// A value is either the part after '=' in the same argument or the whole next argument; it stays
// nullopt when neither applies.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string_view>& arguments,
                                            std::string& error) {
    CommandLine line;
    // Defaults are set before the loop so that --output can override "-", standard output; record
    // starts false.
    line.options.output = "-";
    line.options.record = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        std::optional<std::string> value;
        // The split is at the first '=', so "--otlp-header=A: b=c" gives the value "A: b=c", and
        // "--output=" gives an empty value that still counts as given.
        if (const auto equals = name.find('='); equals != std::string_view::npos) {
            value = std::string(name.substr(equals + 1));
            name = name.substr(0, equals);
        }
        // Help is handled before the table, so it has no entry in optionSpecs; a value after '='
        // is ignored and parsing goes on, so a later bad option still fails.
        if (name == "--help" || name == "-h") {
            line.help = true;
            continue;
        }
        // Anything that is not a known name, a bare positional argument included, is reported as
        // an unknown option.
        const auto spec = optionSpecs().find(name);
        if (spec == optionSpecs().end()) {
            error = "unknown option '" + std::string(name) + "'";
            return std::nullopt;
        }
        // The next argument is taken as the value whatever it looks like: "--output --verbose"
        // sets the output to "--verbose".
        if (spec->second.takesValue && !value) {
            if (i + 1 == arguments.size()) {
                error = "option '" + std::string(name) + "' needs a value";
                return std::nullopt;
            }
            // ++i consumes the value so that the loop does not read it as an option.
            value = std::string(arguments[++i]);
        } else if (!spec->second.takesValue && value) {
            error = "option '" + std::string(name) + "' takes no value";
            return std::nullopt;
        }
        // problem is fresh for each option, so no message from one option can end up in another's
        // error.
        std::string problem;
        // Options apply in order, so for a single setting a later one overrides an earlier one:
        // "--announce EP --no-announce" leaves announce empty. The first rejection ends parsing
        // with "name: problem".
        if (!spec->second.apply(line.options, value.value_or(""), problem)) {
            error = std::string(name) + ": " + problem;
            return std::nullopt;
        }
    }
    // help may be set together with any options that parsed.
    return line;
}

// One raw string literal, so quotes and backslashes need no escapes; nothing ties its option list
// to optionSpecs, so an option that is added or renamed needs a change in both.
std::string helpText() {
    return R"(Usage: quorix-devd [OPTION]...
A development daemon for the Quorix PHP extension: it answers the extension's login,
request-id, configuration and per-request exchanges, serves a configuration from a JSON
file and records every message it receives as one JSON line.

  --endpoint EP          request/reply endpoint to bind (default ipc:///run/quorix/daemon.sock;
                         tcp://127.0.0.1:PORT for development, a port of * takes any free one)
  --pub-endpoint EP      configuration broadcast endpoint to bind
                         (default ipc:///run/quorix/daemon-pub.sock)
  --socket-mode MODE     mode of the ipc:// socket files, octal (default 0660)
  --socket-group GROUP   group of the ipc:// socket files, e.g. the PHP pools' group
                         (default the daemon's own); only its members and the daemon's
                         user can connect
  --listen-beyond-loopback
                         allow a tcp:// endpoint on an address other than loopback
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
  --output FILE          where the records go ('-': standard output, the default); a
                         file is created 0640 and holds request data, so it is kept
                         only as --keep-days and --keep-mb say
  --keep-days N          drop records older than N days from the file (default 7; 0 keeps them)
  --keep-mb N            keep the file under N MiB, dropping the oldest records (default 256;
                         0: no bound)
  --metrics HOST:PORT    serve Prometheus metrics at http://HOST:PORT/metrics (port 0: any
                         free one); the served configuration then asks every PHP process
                         for the data of every request (metrics/every_request); an
                         address other than loopback needs --metrics-password-file
  --metrics-password-file FILE
                         the password Prometheus gives with HTTP Basic auth (basic_auth
                         in its scrape configuration), as quorix-devd console-password
                         writes it
  --otlp-endpoint URL    export every request as an OpenTelemetry trace over OTLP/HTTP
                         (JSON, gzip) to URL, e.g. http://collector:4318/v1/traces; the
                         served configuration asks for the data of every request
  --otlp-header 'NAME: VALUE'
                         a header sent with every export (repeatable), e.g. an API key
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
  --jobs-commands        allow command-line jobs (refused without it), for the programs
                         of --jobs-allow-command only
  --jobs-allow-command PATTERN
                         a program command-line jobs may run: a shell pattern over its
                         absolute path ("*" crosses "/"; a bare name is looked up on
                         /usr/local/bin:/usr/bin:/bin); repeatable
  --jobs-user USER       run command-line jobs as USER (the daemon must be root)
  --jobs-limit-cpu S     CPU seconds a command-line job may use
  --jobs-limit-memory MB address space of a command-line job
  --jobs-limit-files N   files a command-line job may hold open (default 1024)
  --jobs-limit-processes N
                         processes the job's user may have
  --jobs-allow-host HOST a host HTTP jobs may reach (repeatable; without one, any host)
  --jobs-allow-link-local
                         let HTTP jobs reach link-local and cloud metadata addresses
                         (169.254.0.0/16, fe80::/10, fd00:ec2::/32, 100.100.100.200)
  --console HOST:PORT    serve the web console there (for example 127.0.0.1:8090): every
                         request the daemon receives, with its events, trace and collected
                         data, a page that mints Scry tokens and one that edits the
                         configuration
  --console-password-file FILE
                         the console's password, as quorix-devd console-password writes it;
                         required for any address other than loopback
  --console-db FILE      keep what the console shows in this SQLite file (default: memory)
  --console-keep N       keep at most N requests (default 10000)
  --console-max-age S    forget requests older than S seconds (default 604800, a week)
  --console-max-mb MB    keep at most MB MiB of records (default 256)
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
  quorix-devd console-password < PASSWORD > FILE
                         writes the hash of the password on standard input for
                         --console-password-file
)";
}

}  // namespace Devd
