// Stopping the worker: what a request sent just before done() still delivers, and how
// long done() may take.
#include "message_queue_harness.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <fmt/format.h>

#include "transport/worker_thread.h"

namespace {

using namespace MessageQueueHarness;

class MessageQueueShutdownTest : public WorkerTest {
  protected:
    // Runs done() and returns how long it took.
    std::chrono::steady_clock::duration timedDone() {
        const auto started = std::chrono::steady_clock::now();
        queue_->done();
        return std::chrono::steady_clock::now() - started;
    }
    // Errors and warnings logged.
    std::vector<std::string> problems() const {
        std::vector<std::string> found;
        for (const auto& line : log_.lines())
            if (line.level <= 1) found.push_back(line.message);
        return found;
    }
    // Well below the 5-second reply time-out, well above the 1-second drain.
    static constexpr auto kBound = std::chrono::seconds(4);
};

TEST_F(MessageQueueShutdownTest, LastRequestReachesTheDaemonBeforeTheWorkerStops) {
    Devd::Options options;
    // Every exchange takes a while, so the request is still on its way when done() comes.
    options.faults.set(std::nullopt, Devd::ReplyFault{.delay = std::chrono::milliseconds(20)});
    startDaemon(std::move(options));
    startQueue();
    waitForLogin();
    sendRequest(1);
    queue_->done();
    const auto received = daemon_->received();
    for (MessageType type : kRequestSequence)
        EXPECT_EQ(countOf(received, type), 1u) << Quorix::messageTypeName(type);
    EXPECT_EQ(log_.count("stopping with 5 message(s) not forwarded"), 0u);
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

// php-cgi runs one request per process: done() comes while the worker is still logging in.
TEST_F(MessageQueueShutdownTest, LoginUnderWayAtShutdownStillDeliversTheRequest) {
    startDaemon();
    startQueue();
    sendRequest(1);
    queue_->done();
    const auto received = daemon_->received();
    for (MessageType type : kRequestSequence)
        EXPECT_EQ(countOf(received, type), 1u) << Quorix::messageTypeName(type) << "\n" << log_.text();
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(MessageQueueShutdownTest, DrainStopsAtItsBoundWhenTheDaemonStopsAnswering) {
    Devd::Options options;
    options.faults.set(MessageType::RINIT_DATA, Devd::ReplyFault{.swallow = true});
    startDaemon(std::move(options));
    auto queueSettings = settings();
    queueSettings.replyTimeout = KTime(5, 0);
    startQueue(std::move(queueSettings));
    waitForLogin();
    sendRequest(2);
    waitForReceived(MessageType::RSHUTDOWN);
    EXPECT_LT(timedDone(), kBound);
    // Everything went on its way; one answer never came, and the worker stopped waiting.
    EXPECT_TRUE(log_.contains(1, "Exit drain out of time: 0 request(s) not delivered, 0 message(s) dropped"))
        << log_.text();
    for (MessageType type : kRequestSequence)
        EXPECT_EQ(countOf(daemon_->received(), type), 1u) << Quorix::messageTypeName(type);
    EXPECT_EQ(log_.count("Timed out waiting for ACK from the daemon"), 0u);
}

// A recycled worker whose last request is too long to forward within the drain: the daemon
// still sees that request end, and a request not begun there is left out whole.
TEST_F(MessageQueueShutdownTest, OutOfTimeTheDrainStillEndsTheRequestUnderWay) {
    Devd::Options options;
    // 200 events, answered one per 20 ms, take longer than the 1-second drain.
    options.faults.set(std::nullopt, Devd::ReplyFault{.delay = std::chrono::milliseconds(20)});
    startDaemon(std::move(options));
    startQueue();
    waitForLogin();
    sendAll({MessageType::RINIT, MessageType::RINIT_DATA}, 1);
    waitForReceived(MessageType::RINIT);
    constexpr std::size_t kEvents = 200;
    for (std::size_t i = 0; i < kEvents; ++i)
        send(MessageType::MON_FUNCTION_ERROR, 1);
    sendAll({MessageType::RSHUTDOWN_DATA, MessageType::RSHUTDOWN}, 1);
    sendRequest(2);
    EXPECT_LT(timedDone(), kBound);

    const auto received = daemon_->received();
    EXPECT_EQ(idsOf(MessageType::RINIT), std::vector<std::uint32_t>{1}) << "request 2 left out whole";
    EXPECT_EQ(idsOf(MessageType::RSHUTDOWN_DATA), std::vector<std::uint32_t>{1});
    EXPECT_EQ(idsOf(MessageType::RSHUTDOWN), std::vector<std::uint32_t>{1});
    const std::size_t events = countOf(received, MessageType::MON_FUNCTION_ERROR);
    EXPECT_LT(events, kEvents);
    const std::string cut =
        fmt::format("Exit drain out of time: 1 request(s) not delivered, {} message(s) dropped",
                    kEvents - events + kRequestSequence.size());
    EXPECT_EQ(log_.count(cut, 1), 1u) << log_.text();
    EXPECT_EQ(queue_->droppedMessages(), kEvents - events + kRequestSequence.size());
}

TEST_F(MessageQueueShutdownTest, DoneIsPromptWhenTheDaemonIsDown) {
    startDaemon();
    const std::string nobody = daemon_->endpoint();
    daemon_.reset();
    queue_ = MessageQueue::createInstance(context_, {nobody, std::nullopt, std::string("testhost")});
    ASSERT_TRUE(queue_->init());
    sendRequest(3);
    EXPECT_LT(timedDone(), kBound);
    EXPECT_TRUE(log_.contains(3, "stopping with 5 message(s) not forwarded"));
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(MessageQueueShutdownTest, DoneClosesEverythingAndLaterSendsFail) {
    startDaemon();
    startQueue();
    waitForLogin();
    EXPECT_TRUE(queue_->initialized());
    EXPECT_LT(timedDone(), kBound);
    EXPECT_FALSE(queue_->initialized());
    for (const char* line :
         {"terminating worker", "ZeroMQ worker is finished", "closing inproc server socket",
          "closing daemon SUB socket", "closing daemon REQ socket", "closing inproc client"})
        EXPECT_TRUE(log_.contains(3, line)) << line;
    EXPECT_EQ(problems(), std::vector<std::string>{});
    const auto result = queue_->send(build(MessageType::RINIT, 1));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ENOTSOCK);
}

// The threads of this process, by id.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(task.path().filename().string());
    return ids;
}

// The signals thread `id` blocks, from its "SigBlk" status line; bit n - 1 is signal n.
std::uint64_t blockedSignals(const std::string& id) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// Signals that servers send their processes and that a handler may take on any thread.
constexpr int kProcessSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                                   SIGPIPE, SIGALRM, SIGTERM, SIGCHLD};

// Apache's SIGTERM, handled on the worker thread, once ended the process from there; module
// shutdown then waited for that very thread.
TEST_F(MessageQueueShutdownTest, TheWorkerThreadNeverTakesAProcessSignal) {
    startDaemon();
    const auto before = threadIds();
    startQueue();
    waitForLogin();
    std::size_t started = 0;
    for (const auto& id : threadIds()) {
        if (before.count(id)) continue;
        ++started;
        const std::uint64_t blocked = blockedSignals(id);
        for (int signal : kProcessSignals)
            EXPECT_TRUE(blocked & (std::uint64_t{1} << (signal - 1)))
                << "thread " << id << ", signal " << signal;
    }
    EXPECT_GE(started, 1u);
    // The thread that started the worker keeps its own mask.
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

TEST(WorkerThread, AskedToWaitForItselfItLetsGo) {
    LogCapture log;
    KorvaPHP::WorkerThread thread;
    std::promise<void> finished;
    std::string error;
    ASSERT_TRUE(thread.start(
        [&] {
            thread.join();
            finished.set_value();
        },
        error))
        << error;
    finished.get_future().wait();
    EXPECT_FALSE(thread.running());
    EXPECT_TRUE(log.contains(0, "A worker thread cannot wait for itself; letting it go"));
}

}  // namespace
