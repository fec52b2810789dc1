// The worker keeps the configuration store in step with the daemon: the CONF_ID check
// after every login, the CONF fetch and configuration broadcasts.
#include "message_queue_harness.h"

#include <fmt/format.h>

#include "devd/devd_config.h"

namespace {

using namespace MessageQueueHarness;
using KorvaPHP::Config;

// Fixture over WorkerTest that seeds and reads the process-wide Config store and serves
// configurations through the development daemon.
class MessageQueueConfigTest : public WorkerTest {
  protected:
    // Writes an id and the local value demo/s in one transaction, so a test can tell whether a
    // later fetch replaced the store.
    static void publish(std::uint32_t id) {
        const auto store = Config::instance();
        store->transaction();
        store->set_id(id);
        store->set_value("demo", "s", KVariant(std::string("local")));
        store->commit();
    }
    static std::uint32_t storeId() { return Config::instance()->id(); }
    static KVariant storeValue(const std::string& space, const std::string& name) {
        return Config::instance()->get_value(space, name);
    }
    // Serves a new configuration and waits until the daemon has broadcast it: a worker that
    // subscribes afterwards learns of it only through its CONF_ID check.
    void serve(const std::string& json) {
        // Reads the broadcast count first, so the wait below ends only after this configuration's
        // broadcast, not an earlier one.
        const std::size_t before = daemon_->broadcasts();
        daemon_->setConfig(Devd::configFromJson(json));
        ASSERT_TRUE(eventually([&] { return daemon_->broadcasts() > before; }));
    }
};

// store is the id published before the worker starts, where 0 means nothing is published. daemon
// is the id served, and newer is whether the worker should judge it newer and fetch it.
struct ConfIdCase {
    const char* name;
    std::uint32_t store;
    std::uint32_t daemon;
    bool newer;
};

class MessageQueueConfIdTest : public MessageQueueConfigTest,
                               public testing::WithParamInterface<ConfIdCase> {};

TEST_P(MessageQueueConfIdTest, FetchesOnlyANewerConfiguration) {
    const auto& c = GetParam();
    if (c.store != 0) publish(c.store);
    startDaemon();
    serve(
        fmt::format(R"({{"id": {}, "namespaces": {{"demo": {{"s": {{"string": "daemon"}}}}}}}})", c.daemon));
    startQueue();
    // The logged current id is the store's, which is 0 when nothing was published.
    waitForLog(fmt::format("Current CONF ID: {}, new CONF ID: {}; new CONF is {}newer", c.store, c.daemon,
                           c.newer ? "" : "NOT "));
    // Otherwise, a full request reaching RSHUTDOWN shows the worker kept forwarding while it
    // fetched nothing.
    if (c.newer) {
        ASSERT_TRUE(eventually([&] { return storeId() == c.daemon; }));
        EXPECT_EQ(storeValue("demo", "s"), KVariant(std::string("daemon")));
        EXPECT_TRUE(log_.contains(3, fmt::format("New configuration with ID {}", c.daemon)));
    } else {
        // The worker goes on forwarding without fetching anything.
        sendRequest(1);
        waitForReceived(MessageType::RSHUTDOWN);
        EXPECT_EQ(countOf(daemon_->received(), MessageType::GET_CONF), 0u);
        EXPECT_EQ(storeId(), c.store);
        EXPECT_EQ(storeValue("demo", "s"), KVariant(std::string("local")));
    }
}

// The wrap cases expect more than plain unsigned order: 1 counts as newer than 4294967295, and
// 4294967295 as not newer than 1.
INSTANTIATE_TEST_SUITE_P(Ids, MessageQueueConfIdTest,
                         testing::Values(ConfIdCase{"NothingLoaded", 0, 5, true},
                                         ConfIdCase{"Equal", 5, 5, false}, ConfIdCase{"Newer", 5, 6, true},
                                         ConfIdCase{"Older", 7, 5, false},
                                         ConfIdCase{"WrapAround", 4294967295u, 1, true},
                                         ConfIdCase{"WrapAroundBack", 1, 4294967295u, false}),
                         [](const testing::TestParamInfo<ConfIdCase>& info) {
                             // The case name becomes the test's suffix.
                             return std::string(info.param.name);
                         });

TEST_F(MessageQueueConfigTest, FetchedConfigurationFillsTheStoreWithEveryKind) {
    startDaemon();
    // One configuration with every value kind, to check how each one is stored.
    serve(R"({"id": 12, "namespaces": {
        "monitor": {"rules": {"json": [{"name": "slow", "threshold": 2.5}]}},
        "demo": {"flag": {"bool": true}, "n": {"int": -5}, "u": {"uint": 18446744073709551615},
                 "d": {"double": 1.5}, "s": {"string": "x"}, "none": {"empty": null}}}})");
    startQueue();
    ASSERT_TRUE(eventually([&] { return storeId() == 12; }));
    // The JSON value is stored compacted: the spaces of the served text are gone.
    EXPECT_EQ(storeValue("monitor", "rules"), KVariant::createJson(R"([{"name":"slow","threshold":2.5}])"));
    EXPECT_EQ(storeValue("demo", "flag"), KVariant(true));
    EXPECT_EQ(storeValue("demo", "n"), KVariant(std::int64_t{-5}));
    EXPECT_EQ(storeValue("demo", "u"), KVariant(std::uint64_t{18446744073709551615u}));
    EXPECT_EQ(storeValue("demo", "d"), KVariant(1.5));
    EXPECT_EQ(storeValue("demo", "s"), KVariant(std::string("x")));
    // A value served as "empty": null reads back as an empty variant, not as null.
    EXPECT_TRUE(storeValue("demo", "none").isEmpty());
    // The worker logs it once the store holds the values: a moment after they show.
    EXPECT_TRUE(eventually([&] { return log_.contains(2, "Applied new CONF with ID 12"); }));
}

TEST_F(MessageQueueConfigTest, UnconfiguredDaemonLeavesTheStoreAlone) {
    publish(3);
    Devd::Options options;
    // The daemon reports that it is unconfigured, so the worker logs this, sends no GET_CONF and
    // leaves the published id 3 in place.
    options.faults.unconfigured = true;
    startDaemon(std::move(options));
    startQueue();
    waitForLog("Quorix is not configured");
    sendRequest(1);
    waitForReceived(MessageType::RSHUTDOWN);
    EXPECT_EQ(storeId(), 3u);
    EXPECT_EQ(countOf(daemon_->received(), MessageType::GET_CONF), 0u);
}

TEST_F(MessageQueueConfigTest, BroadcastIsAppliedEvenWhenOlder) {
    startDaemon();
    serve(R"({"id": 10, "namespaces": {"demo": {"s": {"string": "ten"}}}})");
    startQueue();
    ASSERT_TRUE(eventually([&] { return storeId() == 10; }));
    // Waits for the subscription, because a publisher drops anything sent before one reaches it.
    ASSERT_TRUE(eventually([&] { return daemon_->subscriptions() >= 1; }));
    // Id 4 is older than 10, yet the broadcast is applied: only the CONF_ID check at login
    // compares ids.
    serve(R"({"id": 4, "namespaces": {"demo": {"s": {"string": "four"}}}})");
    ASSERT_TRUE(eventually([&] { return storeId() == 4; }));
    EXPECT_EQ(storeValue("demo", "s"), KVariant(std::string("four")));
    EXPECT_TRUE(log_.contains(3, "New configuration BROADCAST with ID 4"));
    // The broadcast arrives as message 9, the CONF type.
    EXPECT_TRUE(log_.contains(5, "RECV BROADCAST msg 9"));
}

// A publisher drops what it sends before a subscription reaches it: a configuration
// broadcast between the login's CONF_ID check and that moment must not be missed.
TEST_F(MessageQueueConfigTest, AConfigurationBroadcastBeforeTheSubscriptionTookHoldIsFetched) {
    startDaemon();
    serve(R"({"id": 1, "namespaces": {"demo": {"s": {"string": "one"}}}})");
    // Nothing listens at the broadcast endpoint yet, so the subscription cannot take hold.
    const std::string publisherUri = "tcp://127.0.0.1:" + std::to_string(freePort());
    auto queueSettings = settings();
    queueSettings.daemonPubUri = publisherUri;
    startQueue(std::move(queueSettings));
    ASSERT_TRUE(eventually([&] { return storeId() == 1; }));
    // Id 2 is broadcast while no publisher is bound at the worker's endpoint, so the worker cannot
    // receive it.
    serve(R"({"id": 2, "namespaces": {"demo": {"s": {"string": "two"}}}})");

    // Binding now lets the SUB socket connect. The worker sees that this happened after its
    // CONF_ID check, so it fetches the configuration and reaches id 2.
    ZMQ::Socket publisher(context_, ZMQ_PUB);
    ASSERT_TRUE(publisher.bind(publisherUri));
    ASSERT_TRUE(eventually([&] { return storeId() == 2; })) << log_.text();
    EXPECT_EQ(storeValue("demo", "s"), KVariant(std::string("two")));
    EXPECT_TRUE(log_.contains(3, "The daemon SUB socket connected after the CONF ID check"));
}

TEST_F(MessageQueueConfigTest, NothingAnnouncedMeansNoSubscription) {
    Devd::Options options;
    // With no announced endpoint the worker creates no SUB socket, yet it still runs the CONF_ID
    // check.
    options.announce = "";
    startDaemon(std::move(options));
    startQueue();
    waitForLogin();
    waitForLog("Current CONF ID: 0, new CONF ID: 1; new CONF is newer");
    EXPECT_EQ(log_.count("Creating daemon SUB socket"), 0u);
    EXPECT_EQ(daemon_->subscriptions(), 0u);
}

TEST_F(MessageQueueConfigTest, ConfiguredBroadcastEndpointWinsOverTheAnnouncedOne) {
    Devd::Options options;
    // Nothing listens on port 1. Id 21 can only arrive if the worker subscribes at the configured
    // endpoint rather than the announced one.
    options.announce = "tcp://127.0.0.1:1";
    startDaemon(std::move(options));
    auto queueSettings = settings();
    queueSettings.daemonPubUri = daemon_->pubEndpoint();
    startQueue(std::move(queueSettings));
    waitForLogin();
    EXPECT_TRUE(log_.contains(3, "Daemon SUB endpoint: " + daemon_->pubEndpoint()));
    ASSERT_TRUE(eventually([&] { return daemon_->subscriptions() >= 1; }));
    // A configuration with only an id is enough to change the store's id.
    serve(R"({"id": 21})");
    ASSERT_TRUE(eventually([&] { return storeId() == 21; }));
}

}  // namespace
