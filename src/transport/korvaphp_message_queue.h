#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "support/ktime.h"
#include "transport/korvaphp_message_queue_backlog.h"
#include "transport/korvaphp_message_queue_config_sync.h"
#include "transport/korvaphp_message_queue_log_once.h"
#include "transport/korvaphp_message_queue_session.h"
#include "transport/korvaphp_message_queue_settings.h"
#include "transport/korvaphp_message_queue_state.h"
#include "transport/quorix_message.h"
#include "transport/worker_thread.h"
#include "transport/zmq_owners.h"

namespace KorvaPHP {

// Carries the per-request messages of this process to the daemon without ever blocking
// the PHP thread. The PHP thread pushes finished messages into an in-process pipe; a
// worker thread keeps them until the daemon has given their request an id, forwards them
// in order, up to kWindow of them before their acknowledgements come, and reconnects when
// the daemon stops answering. The same worker logs in (DaemonSession) and keeps the
// configuration store up to date (ConfigSync).
//
// Plain C++: nothing here touches the PHP engine, on either thread.
class MessageQueue {
  public:
    using Settings = MessageQueueSettings;
    using RqstId = RequestBacklog::RqstId;

    struct SendResult {
        bool ok;
        int error;  // errno-style number when not ok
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
    // After it, how long the ends of the requests under way may still take.
    static constexpr KTime kEndGrace = KTime(1, 0);
    // How long a drain waits for a connection whose state is not known yet.
    static constexpr KTime kConnectGrace = KTime(0, 100'000'000);
    static constexpr long kLoginDrainPollMs = 10;
    // Messages on their way to the daemon at once: a round trip per message would hold
    // forwarding to the daemon's answering rate.
    static constexpr std::size_t kWindow = 64;

    // The rules the worker follows, for tests.
    static constexpr auto confIsNewer = &ConfigSync::confIsNewer;
    static constexpr auto replyTimedOut = &DaemonSession::replyTimedOut;
    static constexpr auto kvariant_from_protobuf = &ConfigSync::kvariant_from_protobuf;
    // The external id a REQUEST_ID reply carries; 0 for anything unusable.
    static std::uint32_t externalIdFrom(const Quorix::Message& reply);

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
    // drops) it: ENOTSOCK when the queue was never initialised, ENOBUFS when the messages
    // the worker has not taken yet already fill Settings::pipeLimit.
    SendResult send(Quorix::ScryMessageWithId&& message);
    // Messages dropped in this process: those send() failed to hand over, and those the
    // worker dropped from its backlog; and those send() failed to hand over since the last
    // endRequest().
    std::uint64_t droppedMessages() const {
        return droppedTotal_ + backlogDropped_.load(std::memory_order_relaxed);
    }
    std::uint64_t droppedInRequest() const { return droppedInRequest_; }
    // Logs the messages of the request that ended that were dropped, as one line.
    void endRequest();
    // Stops the worker (after it forwarded what it could within kDrainLimit) and closes
    // the PHP side.
    void done();

  private:
    // ---- worker thread ----
    void run();
    bool winit();
    void wdone();
    void loop();
    bool keepRunning();
    bool drainWanted();
    void cutDrain();
    bool loggingIn() const;
    long pollTimeout(long stateTimeout) const;
    long runAction();
    WorkerState action(WorkerState current);
    WorkerState receive(WorkerState current);
    void moveTo(WorkerState next);
    // Waits up to `timeoutMs` for input, reading connection events as they come.
    bool poll(long timeoutMs);
    bool pollOnce(long timeoutMs);

    WorkerState receiveFromPhp();
    void acceptFromPhp(Quorix::ScryMessageWithId&& message);

    WorkerState sendMessage();
    // Sends the messages that are ready while the window has room; Forward when they are
    // all sent, or where a failed send leads.
    WorkerState fillWindow();
    WorkerState getRequestId();
    WorkerState recvRequestId();
    WorkerState recvAck();
    // Where an acknowledgement leads: on waiting while messages are on their way, with the
    // window filled again; to Forward once they are all answered.
    WorkerState afterAck();
    WorkerState cleanup();

    const Settings settings_;
    std::atomic<bool> stop_{false};
    bool initialized_ = false;
    IdSequence nextId_;
    const ZMQ::Context* context_;
    WorkerThread worker_;
    LogOnce logOnce_;
    DaemonSession session_;
    ConfigSync configSync_;
    ZMQ::Socket inprocServer_;
    ZMQ::Socket inprocClient_;
    // Bytes sent by the PHP thread and not yet taken by the worker.
    std::atomic<std::size_t> pipeBytes_{0};
    // PHP thread only.
    std::uint64_t droppedTotal_ = 0;
    std::atomic<std::uint64_t> backlogDropped_{0};  // written by the worker
    std::uint64_t droppedInRequest_ = 0;
    RequestBacklog backlog_;
    WorkerState state_ = WorkerState::Idle;
    std::uint32_t waitingId_ = 0;

    // Readiness reported by the last poll.
    bool inprocReadable_ = false;
    bool replyReadable_ = false;
    bool subReadable_ = false;
    bool connectionEventsReadable_ = false;
    // Stop was requested and the worker forwards what it can until drainDeadline_.
    bool draining_ = false;
    bool drainCut_ = false;  // the backlog was cut down to the ends of requests under way
    KTime drainStart_;
    KTime drainDeadline_;

    static std::unique_ptr<MessageQueue> s_instance;
};

}  // namespace KorvaPHP
