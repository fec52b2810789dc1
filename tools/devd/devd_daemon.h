#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.pb.h"
#include "devd/devd_console_server.h"
#include "devd/devd_config.h"
#include "devd/devd_endpoint.h"
#include "devd/devd_faults.h"
#include "devd/devd_jobs_settings.h"
#include "devd/devd_metrics_server.h"
#include "devd/devd_otlp_exporter.h"
#include "devd/devd_otlp_spans.h"
#include "devd/devd_recorder.h"
#include "transport/quorix_message.h"
#include "transport/zmq_owners.h"

// A development stand-in for quorixd: it answers the extension's exchanges (login,
// request ids, configuration, acknowledgements of per-request messages), serves a
// configuration from a JSON file, broadcasts configuration changes, runs the Job Queue's
// jobs (devd_jobs_service.h), records every message it receives, and can be told to
// misbehave for tests.
namespace Devd {

struct Options {
    std::string endpoint =
        "ipc:///run/quorix/daemon.sock";  // request/reply endpoint (tcp "*" port: any free one)
    std::string pubEndpoint = "ipc:///run/quorix/daemon-pub.sock";  // broadcast endpoint
    EndpointAccess access{};                                        // who may connect to both
    bool publish = true;                    // false: no broadcast socket, nothing announced
    std::optional<std::string> announce{};  // announced in LOGIN_ACK instead of the bound
                                            // broadcast endpoint ("" announces none)
    std::string configPath{};               // JSON file; empty: no values, id 1
    std::string output{};                   // records: "" none, "-" standard output, or a file
    RecordRetention retention{};            // how long a record file keeps them
    bool record = true;                     // keep records for received()
    bool verbose = false;                   // print every exchange on standard error
    Faults faults{};                        // faults in force from the start
    Jobs::Settings jobs{};                  // the job service
    Console::Settings console{};            // the web console (off without an address)
    MetricsSettings metrics{};              // /metrics (off without an address)
    Otlp::Settings otlp{};                  // trace export (off without an endpoint)
};

// A reply before faults are applied.
struct Reply {
    Quorix::MessageType type;
    std::string payload;
};

// A NACK carrying `code` and `text`.
Reply nackReply(std::int32_t code, const std::string& text);

namespace Jobs {
class Service;
}
namespace Console {
class Service;
}
class Intake;

class Daemon {
  public:
    // Answers one request; nullopt leaves it unanswered.
    using Handler = std::function<std::optional<Reply>(const Quorix::Message& request)>;

    explicit Daemon(Options options);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Another service (the Job Queue ...) answers requests of `type`; call before start().
    void handle(Quorix::MessageType type, Handler handler);

    // Loads the configuration, binds the sockets and starts serving on a thread of its
    // own. False with error() when any of that fails. After stop() it can start again, as a
    // restarted quorixd would: on the endpoints, with the configuration and the faults of
    // the options, keeping its records.
    bool start();
    void stop();
    const std::string& error() const { return error_; }

    // The bound endpoints, with the port chosen when the options asked for any.
    const std::string& endpoint() const { return endpoint_; }
    const std::string& pubEndpoint() const { return pubEndpoint_; }
    const std::string& announced() const { return announced_; }
    // Where /metrics is served ("" when it is not).
    std::string metricsAddress() const { return metricsServer_ ? metricsServer_->address() : std::string(); }

    // What was received so far: everything acknowledged before the call is there.
    std::vector<Received> received() const;
    std::vector<Received> received(const Recorder::Selection& select) const;
    void clearReceived();
    // The job service's record lines so far (jobs queued, started, finished ...).
    std::vector<nlohmann::json> events() const { return recorder_.events(); }
    bool waitFor(const Recorder::Predicate& predicate, std::chrono::milliseconds timeout) const {
        return recorder_.waitFor(predicate, timeout);
    }
    // Subscriptions seen on the broadcast socket so far (each subscriber counts once per connection).
    std::size_t subscriptions() const { return subscriptions_.load(); }
    // Configurations published on the broadcast socket so far, whether anyone was subscribed or not.
    std::size_t broadcasts() const { return broadcasts_.load(); }
    // The console, when the options give it an address.
    const Console::Service* console() const { return console_.get(); }
    Jobs::Service& jobs() { return *jobs_; }

    korva::protobuf::Config::Set config() const;
    // Serves `set` (with its own id) from now on and broadcasts it.
    void setConfig(korva::protobuf::Config::Set set);
    // Reads the configuration file again, as when it changes or on SIGHUP.
    void reloadConfig();

    void setFault(std::optional<Quorix::MessageType> request, ReplyFault fault);
    void clearFaults();
    void setInvalidRequestId(bool on);
    void setUnconfigured(bool on);

  private:
    struct Delayed {
        std::string peer;
        Quorix::Message reply;
        std::size_t extraFrames;
    };

    void run();
    void serveRequests();
    void serve(const std::string& peer, Quorix::Message request);
    std::optional<Reply> answer(const Quorix::Message& request);
    // When the reply to `peer` is due, or nullopt for now.
    std::optional<std::chrono::steady_clock::time_point> replyTime(const std::string& peer,
                                                                   std::chrono::milliseconds delay) const;
    void sendReply(const std::string& peer, Quorix::Message& reply, std::size_t extraFrames);
    void sendDueReplies();
    void readSubscriptions();
    void runCommands();
    void reloadFromFile();
    void broadcast(const korva::protobuf::Config::Set& set);
    long pollTimeout() const;
    void installHandlers();
    // The configuration as served: the file's, plus what the metrics need.
    korva::protobuf::Config::Set served(korva::protobuf::Config::Set set) const;

    std::optional<Reply> login(const Quorix::Message& request);
    std::optional<Reply> requestId(const Quorix::Message& request);
    std::optional<Reply> confId(const Quorix::Message& request);
    std::optional<Reply> conf(const Quorix::Message& request);

    Options options_;
    std::string error_;
    std::string endpoint_;
    std::string pubEndpoint_;
    std::string announced_;
    Recorder recorder_;
    std::map<Quorix::MessageType, Handler> handlers_;
    std::unique_ptr<Metrics> metrics_;
    std::unique_ptr<MetricsServer> metricsServer_;
    std::unique_ptr<Otlp::RequestSpans> spans_;  // the intake's thread only
    std::unique_ptr<Otlp::JobSpans> jobSpans_;
    std::unique_ptr<Otlp::Exporter> exporter_;
    // After what it feeds: it stops first.
    std::unique_ptr<Intake> intake_;
    std::unique_ptr<Jobs::Service> jobs_;
    std::unique_ptr<Console::Service> console_;

    ZMQ::Context context_;
    ZMQ::Socket router_;
    ZMQ::Socket publisher_;
    class Wakeup;
    std::unique_ptr<Wakeup> wakeup_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> subscriptions_{0};
    std::atomic<std::size_t> broadcasts_{0};

    // Shared with the callers' threads.
    mutable std::mutex mutex_;
    korva::protobuf::Config::Set config_;
    Faults faults_;
    std::vector<korva::protobuf::Config::Set> toBroadcast_;
    bool reloadRequested_ = false;

    // Daemon thread only.
    std::optional<FileWatch> watch_;
    std::uint32_t nextRequestId_ = 1;
    std::multimap<std::chrono::steady_clock::time_point, Delayed> delayed_;
    std::chrono::steady_clock::time_point nextFileCheck_;
};

}  // namespace Devd
