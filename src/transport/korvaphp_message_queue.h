#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/ktime.h"
#include "support/kvariant.h"
#include "transport/quorix_message.h"
#include "transport/zmq_connection_watch.h"
#include "transport/zmq_owners.h"

namespace korva::protobuf::Config {
class Set;
class Value;
}  // namespace korva::protobuf::Config

namespace KorvaPHP {

// Carries the per-request messages of this process to the daemon without ever blocking
// the PHP thread. The PHP thread pushes finished messages into an in-process pipe; a
// worker thread keeps them until the daemon has given their request an id, forwards them
// one at a time on a REQ socket, waits for each acknowledgement and reconnects when the
// daemon stops answering. The same worker logs in, keeps the configuration store up to
// date and follows configuration broadcasts.
//
// Plain C++: nothing here touches the PHP engine, on either thread.
class MessageQueue {
  public:
    // What the queue takes from the settings and the process globals.
    struct Settings {
        std::string daemonUri;                    // "quorix.daemon_uri"
        std::optional<std::string> daemonPubUri;  // "quorix.daemon_pub_uri", when set
        std::optional<std::string> hostName;      // the process host name, when known
        // Fixed at 5 s in the product; tests shorten it to keep reconnect cycles quick.
        KTime replyTimeout = KTime(5, 0);
    };

    struct SendResult {
        bool ok;
        int error;  // errno-style number when not ok
    };

    // What the worker knows of one request.
    struct RqstId {
        static constexpr std::uint64_t kIdRequested = 0x1;  // GET_REQUEST_ID sent
        static constexpr std::uint64_t kIdKnown = 0x2;      // externalId is valid
        static constexpr std::uint64_t kIdFailed = 0x4;     // asking for the id failed
        static constexpr std::uint64_t kEnded = 0x8;        // its RSHUTDOWN has arrived

        std::uint32_t externalId = 0;
        std::uint64_t flags = 0;

        bool has(std::uint64_t flag) const { return (flags & flag) != 0; }
    };

    // Internal request ids: 1, 2, ... up to the largest positive 32-bit value, then 1 again.
    class IdSequence {
      public:
        static constexpr std::uint32_t kLast = 2147483647;
        explicit IdSequence(std::uint32_t first = 1) : next_(first) {}
        std::uint32_t next() {
            const std::uint32_t id = next_;
            next_ = id >= kLast ? 1 : id + 1;
            return id;
        }

      private:
        std::uint32_t next_;
    };

    static constexpr const char* kInprocEndpoint = "inproc://#1";
    // Longest idle wait of the worker; also how soon it notices the stop flag when idle.
    static constexpr long kPollPeriodMs = 1000;
    // How long done() lets a logged-in worker go on forwarding what is still queued.
    static constexpr KTime kDrainLimit = KTime(1, 0);
    // How long a drain waits for a connection whose state is not known yet.
    static constexpr KTime kConnectGrace = KTime(0, 100'000'000);
    static constexpr long kLoginDrainPollMs = 10;

    // The process's queue, or null. Created, used and destroyed on the PHP thread only.
    static MessageQueue* instance();
    // Creates the queue unless it exists; `context` must outlive it.
    static MessageQueue* createInstance(const ZMQ::Context& context, Settings settings);
    static void destroyInstance();

    MessageQueue(const ZMQ::Context& context, Settings settings);
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Prepares the PHP side of the pipe and starts the worker.
    bool init();
    // Ready to take messages (says nothing about the daemon login).
    bool initialized() const { return initialized_; }
    std::uint32_t nextRequestId() { return nextId_.next(); }
    // Hands the message to the worker without waiting; on failure the caller keeps (and
    // drops) it. ENOTSOCK when the queue was never initialised.
    SendResult send(Quorix::ScryMessageWithId&& message);
    // Stops the worker (after it forwarded what it could within kDrainLimit) and closes
    // the PHP side.
    void done();

    // The daemon's configuration `received` is newer than `current`: ids may wrap around.
    static bool confIsNewer(std::uint32_t current, std::uint32_t received);
    // A reply sent at `sentAt` is overdue at `now`: `limit` or more has passed.
    static bool replyTimedOut(const KTime& sentAt, const KTime& now, const KTime& limit);
    static KVariant kvariant_from_protobuf(const korva::protobuf::Config::Value& value);

    // What the worker reads from the daemon's replies; each logs why a reply is unusable.
    // The external id a REQUEST_ID reply carries; 0 for anything unusable.
    static std::uint32_t externalIdFrom(const Quorix::Message& reply);
    // The configuration a CONF_ID or CONF reply carries; nullopt for another type or an
    // unreadable payload.
    static std::optional<korva::protobuf::Config::Set> setFrom(const Quorix::Message& reply,
                                                               Quorix::MessageType expected,
                                                               const char* parseFailureText);
    // Makes `set` the configuration of the process's store, when there is one.
    static bool applyConf(const korva::protobuf::Config::Set& set);

  private:
    // Bits of logOnce_: each warning is logged once until the next login or RINIT_DATA.
    enum LogOnce : std::uint64_t {
        kLogLoginTimeout = 0x1,
        kLogLoginType = 0x2,
        kLogLoginNack = 0x4,
        kLogRequestIdTimeout = 0x8,
        kLogConfIdTimeout = 0x10,
        kLogConfTimeout = 0x20,
        kLogAckTimeout = 0x40,
        kLogSockets = 0x80,
        kLogEnvelope = 0x100,
    };

    // How a waiting state treats the reply to its request.
    struct ReplyWait {
        int state;                     // the waiting state
        std::uint64_t timeoutBit;      // logOnce_ bit of its time-out warning
        const char* timeoutText;       // the warning
        const char* receiveErrorText;  // "...: {}" for the socket's error
    };

    // ---- worker thread ----
    void run();
    bool winit();
    void wdone();
    void loop();
    bool keepRunning();
    bool drainWanted();
    bool loggingIn() const { return !connected_ && (state_ == 0 || state_ == 1 || state_ == 2); }
    bool canForwardOldest() const;
    long pollTimeout(long stateTimeout) const;
    long runAction();
    void runReceive();
    int action(int current);
    int receive(int current);
    void moveTo(int next);
    bool poll(long timeoutMs);

    int receiveFromPhp();
    void acceptFromPhp(Quorix::ScryMessageWithId&& message);

    int sendMessage();
    int getRequestId();
    int recvRequestId();
    int recvAck();
    int reconnect();
    int cleanup();

    bool createReqSocket(const std::string& uri);
    bool createSubSocket(const std::string& endpoint);
    void closeReqSocket(const char* failureText);
    void closeSubSocket(const char* failureText);
    int sendLogin();
    int recvLoginAck();
    int getConfId();
    int recvConfId();
    int getConf();
    int recvConf();
    int recvSubMessages();

    // Sends a request on reqSocket_ and notes the time; false on a send error.
    bool sendRequest(Quorix::Message&& request);
    // True with `reply` once it has arrived; else false with `next`: the waiting state
    // while time remains, 11 after the time-out (warned once) and -1 on a receive error.
    bool takeReply(const ReplyWait& wait, Quorix::Message& reply, int& next);
    // True the first time since logOnce_ was cleared; sets `bit`.
    bool firstTime(std::uint64_t bit);
    // Logs `text` at level 1 unless `bit` is set in logOnce_, then sets it.
    void warnOnce(std::uint64_t bit, const char* text);
    bool logsSockets() const { return (logOnce_ & kLogSockets) == 0; }
    const char* reqError() const { return ZMQ::errnoAsString(reqSocket_.lastErrno()); }

    // Fields in the order the design lists them; the worker owns all but the PHP side.
    std::atomic<bool> stop_{false};
    std::string daemonUri_;
    std::optional<std::string> subEndpoint_;
    bool initialized_ = false;
    IdSequence nextId_;
    const ZMQ::Context* context_;
    std::thread worker_;
    ZMQ::Socket reqSocket_;
    // Whether reqSocket_'s connection is up: a login under way at shutdown may finish then.
    ZMQ::ConnectionWatch reqWatch_;
    ZMQ::Socket subSocket_;
    bool reqConnected_ = false;
    std::uint64_t logOnce_ = 0;
    ZMQ::Socket inprocServer_;
    ZMQ::Socket inprocClient_;
    std::map<std::uint32_t, RqstId> requests_;
    std::deque<Quorix::ScryMessageWithId> pending_;
    int state_ = 0;
    KTime sentAt_;
    std::uint32_t waitingId_ = 0;
    bool connected_ = false;
    std::string hostName_;

    const Settings settings_;
    // Readiness reported by the last poll.
    bool inprocReadable_ = false;
    bool reqReadable_ = false;
    bool subReadable_ = false;
    // Stop was requested and the worker forwards what it can until drainDeadline_.
    bool draining_ = false;
    KTime drainStart_;
    KTime drainDeadline_;

    static std::unique_ptr<MessageQueue> s_instance;
};

}  // namespace KorvaPHP
