/*
 * Implements the development daemon. Its own thread runs run(), which polls a ROUTER socket for
 * requests, an eventfd that other threads signal, and an optional XPUB socket for subscriptions.
 * Each request is answered by a registered handler or a default, reshaped by any fault in force,
 * and either sent at once or held in delayed_ until due. The request is also pushed to an Intake,
 * which records it on its own thread and feeds metrics and request spans. Other threads change the
 * configuration, faults, broadcast queue and reload flag under mutex_ and then signal the eventfd,
 * and the daemon thread acts on them in runCommands(). stop() joins the thread before closing the
 * sockets, and start() may run again afterwards.
 */
#include "devd/devd_daemon.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "devd/devd_console_service.h"
#include "devd/devd_decode.h"
#include "devd/devd_intake.h"
#include "devd/devd_jobs_service.h"
#include "devd/devd_log.h"
#include "devd/devd_metrics.h"
#include "korvaphp.pb.h"
#include "login.pb.h"

namespace Devd {

using Clock = std::chrono::steady_clock;
using Quorix::MessageType;

namespace {

// The run loop checks the watched configuration file for changes once per second.
constexpr auto kFileCheckPeriod = std::chrono::seconds(1);
// Upper bound on one poll, so the loop comes round at least once a second even when idle.
constexpr long kIdlePollMs = 1000;
// Records are written out once the clients pause this long, and at least this often under load.
// Received messages waiting for the recorder, beyond which they are dropped: room for
// several full code traces.
constexpr std::size_t kIntakeBytes = 256u << 20;
// Request ids run from 1 to 0x7FFFFFFF and then restart at 1, so 0 is never handed out.
constexpr std::uint32_t kLastRequestId = 0x7FFFFFFF;

// ZMQ_LAST_ENDPOINT gives the endpoint as actually bound, including a port the system picked for a
// wildcard. An empty string means the query failed.
std::string lastEndpoint(const ZMQ::Socket& socket) {
    char text[256] = {};
    std::size_t size = sizeof text;
    if (zmq_getsockopt(socket.handle(), ZMQ_LAST_ENDPOINT, text, &size) != 0) return {};
    return text;
}

std::string socketError(const ZMQ::Socket& socket) {
    return ZMQ::errnoAsString(socket.lastErrno());
}

// "RINIT [12]" for the verbose log.
std::string summary(const Quorix::Message& message) {
    // The id is the payload's first four bytes read big-endian, added only for types that carry
    // one and only when the payload is at least kReferenceSize long. Bytes 00 00 00 0C give "
    // [12]".
    std::string text(Quorix::messageTypeName(message.type()));
    const auto payload = message.payload();
    if (carriesRequestId(message.type()) && payload.size() >= Quorix::ScryMessageWithId::kReferenceSize)
        text += fmt::format(" [{}]", Quorix::loadBigEndian32(payload.data()));
    return text;
}

}  // namespace

// The payload is a serialized KorvaPHP::Error. answer() uses code 2 for a bad envelope and code 1
// for an unknown type, and faults may supply others.
Reply nackReply(std::int32_t code, const std::string& text) {
    korva::protobuf::KorvaPHP::Error error;
    error.set_code(code);
    error.set_message(text);
    return {MessageType::NACK, error.SerializeAsString()};
}

// Lets other threads interrupt the daemon thread's poll.
class Daemon::Wakeup {
  public:
    // Non-blocking, so neither signal() nor drain() can stall a thread. If eventfd fails, fd_ is
    // -1, valid() is false, and start() refuses to run.
    Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Wakeup() {
        if (fd_ >= 0) ::close(fd_);
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void signal() {
        const std::uint64_t one = 1;
        if (::write(fd_, &one, sizeof one) < 0) {
            // Already signalled to the limit: the daemon thread wakes anyway.
        }
    }
    // One read returns and zeroes the whole counter, so any number of signals costs a single
    // wake-up.
    void drain() {
        std::uint64_t count = 0;
        if (::read(fd_, &count, sizeof count) < 0) {
            // Nothing was pending.
        }
    }

  private:
    int fd_;
};

// Members are initialised in declaration order. options_ comes first, so recorder_ reads the
// moved-in options, and metrics_ exists whenever an OTLP endpoint is set.
Daemon::Daemon(Options options)
    : options_(std::move(options)),
      recorder_(options_.record),
      metrics_(!options_.metrics.address.empty() || !options_.otlp.endpoint.empty()
                   ? std::make_unique<Metrics>()
                   : nullptr),
      jobs_(std::make_unique<Jobs::Service>(options_.jobs,
                                            [this](const nlohmann::json& event) {
                                                // Job events reach metrics, then job spans, then the
                                                // recorder. jobSpans_ is only created later in the
                                                // body, so the null check also covers events that
                                                // arrive before that.
                                                if (metrics_) metrics_->observeJobEvent(event);
                                                if (jobSpans_)
                                                    if (auto span = jobSpans_->observe(event))
                                                        exporter_->push(std::move(*span));
                                                recorder_.note(event);
                                            })),
      wakeup_(std::make_unique<Wakeup>()) {
    // handle() overwrites, so a message type the job service also registers is answered by its
    // handler, since it installs second.
    installHandlers();
    jobs_->install(*this);
    if (!options_.otlp.endpoint.empty()) {
        spans_ = std::make_unique<Otlp::RequestSpans>();
        jobSpans_ = std::make_unique<Otlp::JobSpans>();
        // metrics_->registry() is safe to call here because a non-empty OTLP endpoint also created
        // metrics_.
        exporter_ = std::make_unique<Otlp::Exporter>(options_.otlp, metrics_->registry());
    }
    // The Intake queues up to kIntakeBytes (256 MiB) of received messages. The callback runs on
    // the intake's thread for each one, which is why spans_ is touched only there.
    intake_ = std::make_unique<Intake>(recorder_, kIntakeBytes, [this](const Received& received) {
        if (metrics_) metrics_->observe(received);
        if (spans_)
            if (auto finished = spans_->observe(received)) exporter_->push(std::move(*finished));
    });
    if (metrics_) metrics_->setIntakeBacklog([this] { return intake_->queuedBytes(); });
    if (!options_.console.address.empty()) {
        console_ = std::make_unique<Console::Service>(*this, options_.console, options_.configPath);
        // Every record the recorder emits is also stored by the console.
        recorder_.setSink([this](const nlohmann::json& record) { console_->record(record); });
    }
}

Daemon::~Daemon() {
    // Joins the daemon thread before members such as the sockets and intake are destroyed.
    stop();
}

void Daemon::installHandlers() {
    // Turns a member-function pointer into a Handler that calls it on this.
    const auto bind = [this](auto method) {
        return [this, method](const Quorix::Message& request) { return (this->*method)(request); };
    };
    handle(MessageType::LOGIN, bind(&Daemon::login));
    handle(MessageType::GET_REQUEST_ID, bind(&Daemon::requestId));
    handle(MessageType::GET_CONF_ID, bind(&Daemon::confId));
    handle(MessageType::GET_CONF, bind(&Daemon::conf));
}

void Daemon::handle(MessageType type, Handler handler) {
    handlers_[type] = std::move(handler);
}

bool Daemon::start() {
    // A valid router_ also means a started daemon, because every failed start below closes it
    // again.
    if (thread_.joinable() || router_.valid()) {
        error_ = "the daemon was started already";
        return false;
    }
    if (!recorder_.open(options_.output, error_, options_.retention)) return false;

    korva::protobuf::Config::Set initial;
    initial.set_id(1);
    // With no file, the daemon serves an empty set with id 1.
    if (!options_.configPath.empty()) {
        // Watch from before the first read, so that no change can slip in between.
        watch_.emplace(options_.configPath);
        std::string problem;
        auto parsed = loadConfigFile(options_.configPath, problem);
        if (!parsed) {
            error_ = options_.configPath + ": " + problem;
            return false;
        }
        initial = std::move(parsed->set);
        // The file's own id is used when it gives one, else 1.
        initial.set_id(parsed->fileId.value_or(1));
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // config_ and faults_ are reset from the options on every start, so faults set by
        // setFault() do not survive a restart.
        config_ = served(std::move(initial));
        faults_ = options_.faults;
    }

    if (!context_.valid() || !wakeup_->valid()) {
        error_ = "cannot create the ZeroMQ context or the wake-up descriptor";
        return false;
    }
    router_ = ZMQ::Socket(context_, ZMQ_ROUTER);
    // Linger 0 lets close() drop unsent replies instead of waiting for peers.
    if (!router_.setLinger(0) || !bindEndpoint(router_, options_.endpoint, options_.access, error_)) {
        router_.close();
        return false;
    }
    // A daemon started again binds what it bound first, a port the system chose included.
    endpoint_ = options_.endpoint = lastEndpoint(router_);
    if (options_.publish) {
        publisher_ = ZMQ::Socket(context_, ZMQ_XPUB);
        // Pass every subscription up, so that each subscriber can be counted.
        const int verboseSubscriptions = 1;
        // ZMQ_XPUB_VERBOSE passes repeated subscriptions to the same prefix up too, which
        // readSubscriptions counts.
        if (!publisher_.setLinger(0) ||
            !publisher_.setOption(ZMQ_XPUB_VERBOSE, &verboseSubscriptions, sizeof verboseSubscriptions) ||
            !bindEndpoint(publisher_, options_.pubEndpoint, options_.access, error_)) {
            router_.close();
            publisher_.close();
            return false;
        }
        pubEndpoint_ = options_.pubEndpoint = lastEndpoint(publisher_);
    }
    // An announce option wins, even "", which announces none. Otherwise the bound broadcast
    // endpoint is announced.
    announced_ = options_.announce.value_or(pubEndpoint_);
    nextFileCheck_ = Clock::now() + kFileCheckPeriod;
    if (!options_.metrics.address.empty()) {
        metricsServer_ = std::make_unique<MetricsServer>(*metrics_);
        // A metrics server that fails to start is dropped, and the check below then fails the
        // whole start with its error.
        if (!metricsServer_->start(options_.metrics, error_)) metricsServer_.reset();
    }
    // Every failure path closes both sockets, so router_ is invalid again and a later start() is
    // not refused.
    if ((!options_.metrics.address.empty() && !metricsServer_) || !jobs_->start(error_)) {
        metricsServer_.reset();
        router_.close();
        publisher_.close();
        return false;
    }
    if (exporter_) exporter_->start();
    // Cleared before the thread starts, so a daemon stopped earlier can run again.
    stopping_ = false;
    thread_ = std::thread(&Daemon::run, this);
    // The console starts once the thread runs. If it fails, stop() undoes everything, thread
    // included.
    if (console_ && !console_->start(error_)) {
        stop();
        return false;
    }
    return true;
}

void Daemon::stop() {
    // Does nothing unless the thread was started. The order is: the console, then the thread via
    // the flag plus a wake-up, then jobs, the exporter and the metrics server. Held replies are
    // discarded, and the sockets close last.
    if (!thread_.joinable()) return;
    if (console_) console_->stop();
    stopping_ = true;
    wakeup_->signal();
    thread_.join();
    jobs_->stop();
    if (exporter_) exporter_->stop();
    metricsServer_.reset();
    delayed_.clear();
    router_.close();
    publisher_.close();
}

// ---- shared state ------------------------------------------------------------------

std::vector<Received> Daemon::received() const {
    // Draining the intake first moves messages still queued there into the recorder, so replies
    // already sent are matched by what this returns.
    intake_->drain();
    return recorder_.received();
}

std::vector<Received> Daemon::received(const Recorder::Selection& select) const {
    intake_->drain();
    return recorder_.received(select);
}

void Daemon::clearReceived() {
    intake_->drain();
    // Draining before clearing stops messages queued earlier from showing up after the clear.
    recorder_.clear();
}

korva::protobuf::Config::Set Daemon::config() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return config_;
}

void Daemon::setConfig(korva::protobuf::Config::Set set) {
    // The set keeps its own id. Only the daemon thread uses publisher_, so the broadcast is
    // queued, and runCommands() sends it after the wake-up.
    set = served(std::move(set));
    {
        std::lock_guard<std::mutex> guard(mutex_);
        config_ = set;
        toBroadcast_.push_back(std::move(set));
    }
    wakeup_->signal();
}

void Daemon::reloadConfig() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Several requests made before the daemon thread looks collapse into one reload.
        reloadRequested_ = true;
    }
    wakeup_->signal();
}

void Daemon::setFault(std::optional<MessageType> request, ReplyFault fault) {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.set(request, std::move(fault));
}

void Daemon::clearFaults() {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.clear();
}

void Daemon::setInvalidRequestId(bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.invalidRequestId = on;
}

void Daemon::setUnconfigured(bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.unconfigured = on;
}

korva::protobuf::Config::Set Daemon::served(korva::protobuf::Config::Set set) const {
    // With metrics on, the served set asks for every request, whatever the file says.
    if (metrics_) askForEveryRequest(set);
    return set;
}

// ---- daemon thread -------------------------------------------------------------------

void Daemon::run() {
    while (!stopping_) {
        // The eventfd goes in as a plain fd with a null socket. The publisher is polled only when
        // it exists, via count.
        zmq_pollitem_t items[] = {
            {router_.handle(), 0, ZMQ_POLLIN, 0},
            {nullptr, wakeup_->fd(), ZMQ_POLLIN, 0},
            {publisher_.handle(), 0, ZMQ_POLLIN, 0},
        };
        const int count = publisher_.valid() ? 3 : 2;
        if (zmq_poll(items, count, pollTimeout()) < 0) {
            // EINTR just repeats the poll. Any other poll error ends the loop, and with it the
            // daemon thread.
            if (zmq_errno() == EINTR) continue;
            say("poll failed: {}", ZMQ::errnoAsString(zmq_errno()));
            break;
        }
        // The drain happens before the work, so a signal sent during this pass wakes the next
        // poll.
        if (items[1].revents & ZMQ_POLLIN) wakeup_->drain();
        if (items[0].revents & ZMQ_POLLIN) serveRequests();
        if (count == 3 && (items[2].revents & ZMQ_POLLIN)) readSubscriptions();
        sendDueReplies();
        runCommands();
        if (watch_ && Clock::now() >= nextFileCheck_) {
            nextFileCheck_ = Clock::now() + kFileCheckPeriod;
            if (watch_->changed()) reloadFromFile();
        }
    }
    // Recorded messages still queued in the intake are written out before the thread ends.
    intake_->drain();
    recorder_.flush();
}

long Daemon::pollTimeout() const {
    auto next = Clock::now() + std::chrono::milliseconds(kIdlePollMs);
    if (watch_) next = std::min(next, nextFileCheck_);
    if (!delayed_.empty()) next = std::min(next, delayed_.begin()->first);
    // Rounds up to whole milliseconds, so the loop never wakes just before a reply is due. A reply
    // due in 250.3 ms gives 251, and an overdue one gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return std::clamp<long>(left, 0, kIdlePollMs);
}

void Daemon::serveRequests() {
    // Reads every pending request without blocking, and stops on EAGAIN. Frames are gathered while
    // the more flag is set.
    for (;;) {
        std::vector<Quorix::Message> frames;
        do {
            frames.emplace_back();
            if (!router_.receive(frames.back(), ZMQ_DONTWAIT)) {
                if (router_.lastErrno() != EAGAIN) say("receive failed: {}", socketError(router_));
                return;
            }
        } while (zmq_msg_more(frames.back().get()));
        // A REQ peer's request arrives as [peer identity][empty delimiter][message].
        if (frames.size() != 3 || frames[1].size() != 0) {
            // Malformed requests are dropped unanswered; the loop continues with the next one.
            say("ignored a request of {} frames that no REQ socket sent", frames.size());
            continue;
        }
        serve(std::string(reinterpret_cast<const char*>(frames[0].data()), frames[0].size()),
              std::move(frames[2]));
    }
}

void Daemon::serve(const std::string& peer, Quorix::Message request) {
    // Computed now because the request is moved into the intake further down.
    const std::string what = options_.verbose ? summary(request) : std::string();
    ReplyFault fault;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The fault for this type is copied under the lock, so later setFault() calls cannot
        // change it mid-reply.
        fault = faults_.forRequest(request.type());
    }
    // Answered before the push, which moves the request away.
    std::optional<Reply> reply = answer(request);
    // Recorded on the intake's thread; queued before the reply goes, so that whoever was
    // answered finds it in received().
    const bool kept = intake_->push(std::move(request));
    if (metrics_) metrics_->accepted(kept);
    // A swallowed request, or a handler returning nullopt, gets no reply, and the REQ peer waits.
    if (fault.swallow || !reply) {
        if (options_.verbose) say("<- {} (not answered)", what);
        return;
    }
    // Faults layer in order: a nack replaces the whole reply, then replyType and payload override
    // its parts. A nack with a replyType sends the NACK payload under the other type.
    if (fault.nack) *reply = nackReply(fault.nack->code, fault.nack->text);
    if (fault.replyType) reply->type = *fault.replyType;
    if (fault.payload) reply->payload = *fault.payload;

    Quorix::Message out(reply->type, reply->payload.size());
    if (!out.valid()) {
        say("cannot allocate a reply of {} bytes", reply->payload.size());
        return;
    }
    std::copy(reply->payload.begin(), reply->payload.end(), out.payload().data());
    // Rewrites the high nibble of byte 0 to kEnvelopeVersion + 1, keeping the low nibble.
    if (fault.badVersion)
        out.data()[0] =
            static_cast<std::uint8_t>((Quorix::kEnvelopeVersion + 1) << 4 | (out.data()[0] & 0x0F));
    // Writes kProtocolApi + 1 big-endian into bytes 8 to 11 of the envelope.
    if (fault.badApi) Quorix::storeBigEndian32(out.data() + 8, Quorix::kProtocolApi + 1);

    if (options_.verbose)
        say("<- {} -> {}{}", what, Quorix::messageTypeName(reply->type),
            fault.delay.count() > 0 ? fmt::format(" after {} ms", fault.delay.count()) : std::string());
    // A due time means the reply is held in delayed_; nullopt means it is sent now.
    if (const auto due = replyTime(peer, fault.delay))
        delayed_.emplace(*due, Delayed{peer, std::move(out), fault.extraFrames});
    else
        sendReply(peer, out, fault.extraFrames);
}

// A peer may send its next request before the last reply came: its replies go in the
// order of its requests, a delayed one holding up those after it, as a daemon that takes
// that long over each request would.
std::optional<Clock::time_point> Daemon::replyTime(const std::string& peer,
                                                   std::chrono::milliseconds delay) const {
    // Finds the latest due time among this peer's held replies. A 0 delay reuses that time, or
    // sends now when none is held. A reply held until now+300 ms followed by one with a 100 ms
    // delay gives now+400 ms. A 0 delay gives now+300 ms, and the multimap keeps it after the
    // earlier one with the same key.
    std::optional<Clock::time_point> lastHeld;
    for (const auto& [time, held] : delayed_)
        if (held.peer == peer) lastHeld = std::max(lastHeld.value_or(time), time);
    if (delay.count() == 0) return lastHeld;
    return std::max(lastHeld.value_or(Clock::now()), Clock::now()) + delay;
}

std::optional<Reply> Daemon::answer(const Quorix::Message& request) {
    // The envelope is checked before any handler, so every type gets NACK code 2 for a wrong
    // version or API.
    if (request.version() != Quorix::kEnvelopeVersion || request.apiNumber() != Quorix::kProtocolApi)
        return nackReply(2, "invalid envelope version or API number");
    if (const auto handler = handlers_.find(request.type()); handler != handlers_.end())
        return handler->second(request);
    // Per-request messages with no handler get an empty ACK. Anything else is an unknown type.
    if (carriesRequestId(request.type())) return Reply{MessageType::ACK, {}};
    return nackReply(1, fmt::format("unsupported message type {}", request.type()));
}

void Daemon::sendReply(const std::string& peer, Quorix::Message& reply, std::size_t extraFrames) {
    // ROUTER replies need the peer's identity frame and the empty delimiter before the message.
    ZMQ::Message identity(peer.size());
    std::copy(peer.begin(), peer.end(), identity.data());
    ZMQ::Message delimiter(std::size_t{0});
    bool sent = router_.send(identity, ZMQ_SNDMORE | ZMQ_DONTWAIT) &&
                router_.send(delimiter, ZMQ_SNDMORE | ZMQ_DONTWAIT) &&
                router_.send(reply, ZMQ_DONTWAIT | (extraFrames > 0 ? ZMQ_SNDMORE : 0));
    // Sends extraFrames empty frames after the reply, with SNDMORE on all but the last. With 2,
    // the reply and the first extra carry SNDMORE. The loop stops at the first failed send.
    for (std::size_t frame = 1; sent && frame <= extraFrames; ++frame) {
        ZMQ::Message extra(std::size_t{0});
        sent = router_.send(extra, ZMQ_DONTWAIT | (frame < extraFrames ? ZMQ_SNDMORE : 0));
    }
    // A peer that went away meanwhile is skipped silently by the ROUTER socket.
    if (!sent) say("reply not sent: {}", socketError(router_));
}

void Daemon::sendDueReplies() {
    const auto now = Clock::now();
    // delayed_ is sorted by due time, so the loop stops at the first reply not yet due.
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        // Extracting the node moves the held message out without copying it.
        auto node = delayed_.extract(delayed_.begin());
        sendReply(node.mapped().peer, node.mapped().reply, node.mapped().extraFrames);
    }
}

void Daemon::readSubscriptions() {
    for (;;) {
        ZMQ::Message event;
        if (!publisher_.receive(event, ZMQ_DONTWAIT)) return;
        // Byte 1 then the prefix: a subscription; byte 0: one was dropped.
        if (event.size() >= 1 && event.data()[0] == 1) {
            ++subscriptions_;
            if (options_.verbose) say("subscriber joined");
        }
    }
}

void Daemon::runCommands() {
    std::vector<korva::protobuf::Config::Set> sets;
    bool reload;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The queue and the flag are taken under the lock, and the work is done after releasing
        // it. reloadFromFile() locks mutex_ itself, through config() and directly.
        sets.swap(toBroadcast_);
        reload = std::exchange(reloadRequested_, false);
    }
    for (const auto& set : sets)
        broadcast(set);
    if (!reload) return;
    if (options_.configPath.empty())
        say("no configuration file to reload");
    else
        reloadFromFile();
}

void Daemon::reloadFromFile() {
    std::string problem;
    auto parsed = loadConfigFile(options_.configPath, problem);
    // A bad file keeps the configuration already served, and nothing is broadcast.
    if (!parsed) {
        say("{}: {}; configuration {} stays", options_.configPath, problem, config().id());
        return;
    }
    korva::protobuf::Config::Set set = served(std::move(parsed->set));
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The id is chosen under the same lock that installs it, from the current id and the
        // file's own id.
        set.set_id(nextConfigId(config_.id(), parsed->fileId));
        config_ = set;
    }
    say("configuration {} loaded from {}", set.id(), options_.configPath);
    broadcast(set);
}

void Daemon::broadcast(const korva::protobuf::Config::Set& set) {
    if (!publisher_.valid()) return;
    auto message = Quorix::Message::fromProto(MessageType::CONF, set);
    if (!publisher_.send(message, ZMQ_DONTWAIT))
        say("broadcast of configuration {} failed: {}", set.id(), socketError(publisher_));
    else if (options_.verbose)
        say("broadcast CONF {}", set.id());
    // Counts every attempt, whether or not the send worked or anyone listens.
    ++broadcasts_;
}

// ---- the built-in exchanges ------------------------------------------------------------

std::optional<Reply> Daemon::login(const Quorix::Message&) {
    korva::protobuf::Login::Config answer;
    // LOGIN_ACK tells the client which broadcast endpoint to subscribe to; "" when none is
    // announced.
    answer.set_pub_endpoint(announced_);
    return Reply{MessageType::LOGIN_ACK, answer.SerializeAsString()};
}

std::optional<Reply> Daemon::requestId(const Quorix::Message&) {
    // nextRequestId_ is touched only on the daemon thread, so only the fault flag needs the lock.
    // After 0x7FFFFFFF the next id is 1.
    std::uint32_t id = nextRequestId_;
    nextRequestId_ = id >= kLastRequestId ? 1 : id + 1;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (faults_.invalidRequestId) id |= Quorix::ScryMessageWithId::kInternalFlag;
    }
    std::string payload(4, '\0');
    // The reply is the id as four big-endian bytes, with kInternalFlag set when the invalid-id
    // fault is on.
    Quorix::storeBigEndian32(reinterpret_cast<std::uint8_t*>(payload.data()), id);
    return Reply{MessageType::REQUEST_ID, std::move(payload)};
}

std::optional<Reply> Daemon::confId(const Quorix::Message&) {
    korva::protobuf::Config::Set set;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The unconfigured fault reports id 0 while config_ stays as it is.
        set.set_id(faults_.unconfigured ? 0 : config_.id());
    }
    return Reply{MessageType::CONF_ID, set.SerializeAsString()};
}

std::optional<Reply> Daemon::conf(const Quorix::Message&) {
    std::lock_guard<std::mutex> guard(mutex_);
    return Reply{MessageType::CONF, config_.SerializeAsString()};
}

}  // namespace Devd
