#pragma once

// A message queue worker of this process against an in-process development daemon, with
// the log captured and a configuration store of its own.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache_file_bytes.h"
#include "config/korvaphp_config.h"
#include "devd/devd_daemon.h"
#include "korvaphp.pb.h"
#include "log_capture.h"
#include "monitor.pb.h"
#include "transport/korvaphp_message_queue.h"

namespace MessageQueueHarness {

using KorvaPHP::MessageQueue;
using Quorix::MessageType;

// Generous: a bound on hangs, not a measure of speed.
inline constexpr auto kPatience = std::chrono::seconds(30);
// Keeps reconnect cycles short; the 5-second default is checked on its own.
inline constexpr KTime kShortReplyTimeout = KTime(0, 300'000'000);

inline bool eventually(
    const std::function<bool()>& condition,
    std::chrono::milliseconds patience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::size_t countOf(const std::vector<Devd::Received>& received, MessageType type) {
    return std::count_if(received.begin(), received.end(),
                         [type](const Devd::Received& message) { return message.type == type; });
}

inline std::vector<Devd::Received> ofType(const std::vector<Devd::Received>& received, MessageType type) {
    std::vector<Devd::Received> matching;
    std::copy_if(received.begin(), received.end(), std::back_inserter(matching),
                 [type](const Devd::Received& message) { return message.type == type; });
    return matching;
}

// The messages one request produces, in the order a request sends them.
inline const std::vector<MessageType> kRequestSequence = {
    MessageType::RINIT, MessageType::RINIT_DATA, MessageType::MON_SLOW_REQUEST, MessageType::RSHUTDOWN_DATA,
    MessageType::RSHUTDOWN};

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    close(probe);
    return bound ? ntohs(address.sin_port) : 0;
}

class WorkerTest : public testing::Test {
  protected:
    void SetUp() override { KorvaPHP::Config::minit(cacheDir_.path()); }
    void TearDown() override {
        MessageQueue::destroyInstance();
        daemon_.reset();
        KorvaPHP::Config::mshutdown();
    }

    // Starts the daemon on ports the system chooses; `options` may set anything but the
    // endpoints. A daemon stopped later starts again on the same ports, as a restarted
    // quorixd would.
    void startDaemon(Devd::Options options = {}) {
        options.endpoint = "tcp://127.0.0.1:*";
        options.pubEndpoint = "tcp://127.0.0.1:*";
        daemon_ = std::make_unique<Devd::Daemon>(std::move(options));
        ASSERT_TRUE(daemon_->start()) << daemon_->error();
    }

    MessageQueue::Settings settings() const {
        return {daemon_->endpoint(), std::nullopt, std::string("testhost"), kShortReplyTimeout};
    }

    void startQueue(MessageQueue::Settings queueSettings) {
        queue_ = MessageQueue::createInstance(context_, std::move(queueSettings));
        ASSERT_TRUE(queue_->init());
    }
    void startQueue() { startQueue(settings()); }

    void waitForLogin(std::size_t logins = 1) {
        ASSERT_TRUE(eventually([&] { return log_.count("Connected to the Quorix daemon", 2) >= logins; }));
    }
    void waitForLog(const std::string& message, std::size_t times = 1) {
        ASSERT_TRUE(eventually([&] { return log_.count(message) >= times; })) << "never logged: " << message;
    }
    // Waits until the daemon has received `count` messages of `type`.
    void waitForReceived(MessageType type, std::size_t count = 1) {
        ASSERT_TRUE(daemon_->waitFor([&](const auto& received) { return countOf(received, type) >= count; },
                                     kPatience))
            << "the daemon never received " << count << " x " << Quorix::messageTypeName(type) << "\n"
            << log_.text();
    }

    static Quorix::ScryMessageWithId build(MessageType type, std::uint32_t id) {
        switch (type) {
            case MessageType::RINIT_DATA: {
                korva::protobuf::KorvaPHP::RInitData data;
                data.set_url("http://example.test/request/" + std::to_string(id));
                data.set_method("GET");
                return Quorix::ScryMessageWithId::fromProto(type, id, data);
            }
            case MessageType::RSHUTDOWN_DATA: {
                korva::protobuf::KorvaPHP::RShutdownData data;
                data.set_http_response_code(200);
                return Quorix::ScryMessageWithId::fromProto(type, id, data);
            }
            case MessageType::MON_SLOW_REQUEST: {
                korva::protobuf::Monitor::Event event;
                event.set_event_type(korva::protobuf::Monitor::Event::EVENT_REQUEST_SLOW_EXEC);
                event.set_rule_name("slow");
                return Quorix::ScryMessageWithId::fromProto(type, id, event);
            }
            default:
                return Quorix::ScryMessageWithId(type, id, 0);
        }
    }

    void send(MessageType type, std::uint32_t id) {
        const auto result = queue_->send(build(type, id));
        ASSERT_TRUE(result.ok) << "send failed with " << result.error;
    }
    void sendAll(const std::vector<MessageType>& types, std::uint32_t id) {
        for (MessageType type : types)
            send(type, id);
    }
    void sendRequest(std::uint32_t id) { sendAll(kRequestSequence, id); }

    // The external ids under which the daemon received messages of `type`.
    std::vector<std::uint32_t> idsOf(MessageType type) const {
        std::vector<std::uint32_t> ids;
        for (const auto& message : ofType(daemon_->received(), type))
            ids.push_back(message.requestId.value_or(0));
        return ids;
    }

    LogCapture log_{5};
    CacheFileBytes::TempDirectory cacheDir_;
    ZMQ::Context context_;
    std::unique_ptr<Devd::Daemon> daemon_;
    MessageQueue* queue_ = nullptr;
};

}  // namespace MessageQueueHarness
