// quorixinfo()'s engine-free half: the round-trip text, the mean of the two round trips
// and the daemon test against the development daemon, with every failure text.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "devd/devd_daemon.h"
#include "info/quorix_info.h"
#include "param_names.h"

namespace {

using Quorix::Info;
using Quorix::MessageType;

// Builds a KTime from raw parts so that rows can hold both normalised values and ones with
// nanoseconds at or above a second, or with signs that disagree.
KTime raw_duration(int64_t seconds, int32_t nanoseconds) {
    KTime time;  // fields set directly: the constructor would normalise them
    time.sec = seconds;
    time.nsec = nanoseconds;
    return time;
}

// One row for round_trip_text: a duration split into whole seconds and nanoseconds, and the exact
// text expected for it.
struct TextCase {
    int64_t seconds;
    int32_t nanoseconds;
    const char* text;
};

// The rows walk the unit boundaries. Below 500 ns the text stays in whole nanoseconds, at 500 ns
// it switches to microseconds with three decimals, at 500000 ns to milliseconds, and at a whole
// second to seconds. 999999999 ns is still below a second, so it prints in milliseconds and rounds
// up to 1000.000 ms, while 12 s 345600000 ns rounds to 12.346 s.
TEST(QuorixInfoRoundTripText, PicksTheUnitByTheSize) {
    const TextCase cases[] = {
        {0, 0, "0 ns"},          {0, 250, "250 ns"},        {0, 499, "499 ns"},
        {0, 500, "0.500 µs"},    {0, 3000, "3.000 µs"},     {0, 499999, "499.999 µs"},
        {0, 500000, "0.500 ms"}, {0, 700000, "0.700 ms"},   {0, 999999999, "1000.000 ms"},
        {1, 0, "1.000 s"},       {1, 500000000, "1.500 s"}, {12, 345600000, "12.346 s"},
    };
    for (const auto& c : cases) {
        // The streamed seconds and nanoseconds name the failing row, since these rows carry no
        // label of their own.
        EXPECT_EQ(Info::round_trip_text(raw_duration(c.seconds, c.nanoseconds)), c.text)
            << c.seconds << " s " << c.nanoseconds << " ns";
    }
}

// Each row has a label for failure output, two inputs, and the mean expected from mean_round_trip.
struct MeanCase {
    const char* name;
    KTime first;
    KTime second;
    KTime mean;
};

// Worked rows: 3.9 s and 0.2 s sum to 4.1 s, whose half is 2 s 50000000 ns, the odd second carried
// down as half a billion nanoseconds. 1.999999999 s plus 0.999999999 s gives 1.499999999 s. When
// one input is invalid, the expected mean is the other input unchanged.
TEST(QuorixInfoMeanRoundTrip, AveragesValidDurationsAndLeavesOutInvalidOnes) {
    // One billion nanoseconds is a full second, out of range for the nanosecond field.
    const KTime invalidNanos = raw_duration(0, 1000000000);
    // Positive seconds with negative nanoseconds.
    const KTime invalidSign = raw_duration(1, -5);
    const MeanCase cases[] = {
        {"both below a second", raw_duration(0, 300), raw_duration(0, 100), raw_duration(0, 200)},
        {"odd total of seconds", raw_duration(1, 0), raw_duration(2, 0), raw_duration(1, 500000000)},
        {"odd seconds carry into the next second", raw_duration(3, 900000000), raw_duration(0, 200000000),
         raw_duration(2, 50000000)},
        {"nanoseconds near the limit", raw_duration(1, 999999999), raw_duration(0, 999999999),
         raw_duration(1, 499999999)},
        {"equal", raw_duration(0, 700000), raw_duration(0, 700000), raw_duration(0, 700000)},
        {"first has too many nanoseconds", invalidNanos, raw_duration(0, 800), raw_duration(0, 800)},
        {"second has too many nanoseconds", raw_duration(0, 800), invalidNanos, raw_duration(0, 800)},
        {"first has signs that disagree", invalidSign, raw_duration(2, 0), raw_duration(2, 0)},
        {"second has signs that disagree", raw_duration(2, 0), invalidSign, raw_duration(2, 0)},
    };
    for (const auto& c : cases) {
        // sec and nsec are compared separately, so a failure shows which field is off.
        const KTime mean = Info::mean_round_trip(c.first, c.second);
        EXPECT_EQ(mean.sec, c.mean.sec) << c.name;
        EXPECT_EQ(mean.nsec, c.mean.nsec) << c.name;
    }
}

// ---- the daemon test --------------------------------------------------------------------

struct DaemonCase {
    const char* name;
    std::optional<MessageType> faultOn;  // the request whose reply is spoiled
    // What the development daemon does to that reply; each helper below fills a single field of
    // it.
    Devd::ReplyFault fault;
    std::string error;  // expected failure text
};

// gtest calls this to print a parameter, and paramLabel keeps the printed text to plain
// characters.
void PrintTo(const DaemonCase& c, std::ostream* out) {
    *out << paramLabel(c.name);
}

// A fault that makes the daemon answer with a NACK carrying this code and text.
Devd::ReplyFault nack(int32_t code, std::string text) {
    Devd::ReplyFault fault;
    fault.nack = Devd::Nack{code, std::move(text)};
    return fault;
}

// Keeps the reply but sends it under another message type.
Devd::ReplyFault retyped(MessageType type) {
    Devd::ReplyFault fault;
    fault.replyType = type;
    return fault;
}

// Replaces the reply's payload with these bytes.
Devd::ReplyFault payload(std::string bytes) {
    Devd::ReplyFault fault;
    fault.payload = std::move(bytes);
    return fault;
}

Devd::ReplyFault bad_version() {
    Devd::ReplyFault fault;
    fault.badVersion = true;
    return fault;
}

Devd::ReplyFault bad_api() {
    Devd::ReplyFault fault;
    fault.badApi = true;
    return fault;
}

// A NACK whose payload is replaced by a single byte that the client is expected to fail to parse,
// as the unparsable nack row checks.
Devd::ReplyFault unparsable_nack() {
    Devd::ReplyFault fault = nack(1, "");
    fault.payload = "\xff";
    return fault;
}

// Builds the client's text for a reply of the wrong type, with both types given as their numeric
// values.
std::string unexpected(MessageType got, MessageType expected) {
    return "daemon responded with an unexpected message " + std::to_string(static_cast<int>(got)) +
           " (expected " + std::to_string(static_cast<int>(expected)) + ")";
}

class QuorixInfoDaemonTest : public testing::Test {
  protected:
    // Both endpoints use port * on loopback so each test binds a free port. announce is handed to
    // the daemon as given, and the empty string is used below to announce nothing.
    void start(std::optional<std::string> announce = std::nullopt) {
        Devd::Options options;
        options.endpoint = "tcp://127.0.0.1:*";
        options.pubEndpoint = "tcp://127.0.0.1:*";
        options.announce = std::move(announce);
        daemon_ = std::make_unique<Devd::Daemon>(std::move(options));
        ASSERT_TRUE(daemon_->start()) << daemon_->error();
    }
    // Runs the client's daemon test against the endpoint the daemon actually bound; std::nullopt
    // as hostName stands for a host name that cannot be determined.
    Info::DaemonTest test(const std::optional<std::string>& hostName = "info-host") {
        return Info::test_daemon(&context_, daemon_->endpoint(), hostName);
    }

    // The client's ZeroMQ context, passed to each test_daemon call.
    ZMQ::Context context_;
    std::unique_ptr<Devd::Daemon> daemon_;
};

TEST_F(QuorixInfoDaemonTest, LogsInAndReportsTheConfigurationIdAndTheAnnouncedEndpoint) {
    start();
    // The configuration id is set to 41 so the test can tell the daemon's id from any default.
    auto set = daemon_->config();
    set.set_id(41);
    daemon_->setConfig(set);

    const auto result = test();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.configId, 41u);
    EXPECT_EQ(result.announcedEndpoint, daemon_->pubEndpoint());
    // The measured round trip must be a normalised duration above zero milliseconds.
    EXPECT_TRUE(result.roundTrip.normalised());
    EXPECT_GT(result.roundTrip.milliseconds(), 0.0);

    // Waits up to five seconds for the daemon to record at least two requests before reading them.
    // LOGIN must come first, with the host name in its JSON payload, followed by GET_CONF_ID.
    ASSERT_TRUE(daemon_->waitFor([](const auto& all) { return all.size() >= 2; }, std::chrono::seconds(5)));
    const auto received = daemon_->received();
    EXPECT_EQ(received[0].type, MessageType::LOGIN);
    EXPECT_EQ(received[0].json["payload"]["host_name"], "info-host") << received[0].json.dump();
    EXPECT_EQ(received[1].type, MessageType::GET_CONF_ID);
}

TEST_F(QuorixInfoDaemonTest, NoAnnouncedEndpointLeavesItEmpty) {
    // An empty announce string leaves the reported endpoint empty, while the test as a whole still
    // succeeds.
    start("");
    const auto result = test();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.announcedEndpoint, "");
}

TEST_F(QuorixInfoDaemonTest, FailsWithoutAHostNameBeforeConnecting) {
    start();
    const auto result = test(std::nullopt);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "cannot determine local hostname");
    // No request reached the daemon, because the host name is checked before anything is sent.
    EXPECT_TRUE(daemon_->received().empty());
}

TEST(QuorixInfoConnector, ReportsAnUnusableContextOrEndpoint) {
    // With no context the socket cannot be created. Only the start of the error text is checked,
    // since rfind at position 0 tests for a prefix.
    const auto noContext = Info::test_daemon(nullptr, "tcp://127.0.0.1:1", std::string("host"));
    EXPECT_FALSE(noContext.ok);
    EXPECT_EQ(noContext.error.rfind("failed to create ZeroMQ socket: ", 0), 0u) << noContext.error;

    ZMQ::Context context;
    // An endpoint with no transport part fails at connect, and the error quotes the endpoint.
    const auto badEndpoint = Info::test_daemon(&context, "no-such-transport", std::string("host"));
    EXPECT_FALSE(badEndpoint.ok);
    EXPECT_EQ(badEndpoint.error, "failed to connect to the daemon endpoint 'no-such-transport'");
}

class QuorixInfoDaemonFault : public QuorixInfoDaemonTest, public testing::WithParamInterface<DaemonCase> {};

TEST_P(QuorixInfoDaemonFault, FailsWithTheTextOfTheFault) {
    start();
    // The fault applies to the reply to the request type in faultOn; every row names LOGIN or
    // GET_CONF_ID.
    daemon_->setFault(GetParam().faultOn, GetParam().fault);
    const auto result = test();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, GetParam().error);
}

// A bad_api reply carries an API number one above kProtocolApi, so the expected text is built from
// that constant rather than written out.
const std::string kApiMismatch = "received invalid message API version " +
                                 std::to_string(Quorix::kProtocolApi + 1) + " (expected " +
                                 std::to_string(Quorix::kProtocolApi) + ") from the daemon";

// Each row pairs a spoiled reply with the exact error text. The version rows expect version 4
// where 3 is wanted, and the reply-type rows use the text from unexpected(). Test names come from
// paramLabel, so login nack becomes login_nack.
INSTANTIATE_TEST_SUITE_P(
    Faults, QuorixInfoDaemonFault,
    testing::Values(DaemonCase{"login nack", MessageType::LOGIN, nack(7, "go away"),
                               "daemon rejected our message with code 7: go away"},
                    DaemonCase{"conf id nack", MessageType::GET_CONF_ID, nack(12, "not now"),
                               "daemon rejected our message with code 12: not now"},
                    DaemonCase{"unparsable nack", MessageType::LOGIN, unparsable_nack(),
                               "failed to parse NACK message from the daemon"},
                    DaemonCase{"login version", MessageType::LOGIN, bad_version(),
                               "received invalid message version 4 (expected 3) from the daemon"},
                    DaemonCase{"conf id version", MessageType::GET_CONF_ID, bad_version(),
                               "received invalid message version 4 (expected 3) from the daemon"},
                    DaemonCase{"login api", MessageType::LOGIN, bad_api(), kApiMismatch},
                    DaemonCase{"conf id api", MessageType::GET_CONF_ID, bad_api(), kApiMismatch},
                    DaemonCase{"login reply type", MessageType::LOGIN, retyped(MessageType::CONF_ID),
                               unexpected(MessageType::CONF_ID, MessageType::LOGIN_ACK)},
                    DaemonCase{"conf id reply type", MessageType::GET_CONF_ID, retyped(MessageType::ACK),
                               unexpected(MessageType::ACK, MessageType::CONF_ID)},
                    DaemonCase{"login payload", MessageType::LOGIN, payload("\xff"),
                               "failed to parse LOGIN ACK message from the daemon"},
                    DaemonCase{"conf id payload", MessageType::GET_CONF_ID, payload("\xff"),
                               "failed to parse CONF_ID message from the daemon"}),
    [](const auto& info) { return paramLabel(info.param.name); });

}  // namespace
