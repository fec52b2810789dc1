// The development daemon's command line and the faults it is told to inject.
#include <gtest/gtest.h>

#include "devd/devd_command_line.h"

namespace {

using Quorix::MessageType;

// Thin wrapper so the cases can pass brace lists; error receives the message when parsing fails.
std::optional<Devd::CommandLine> parse(std::vector<std::string_view> arguments, std::string& error) {
    return Devd::parseCommandLine(arguments, error);
}

// With no arguments every option takes its default. The socket mode 0660 is octal: owner and group
// may read and write.
TEST(DevdOptions, DefaultsOfTheProgram) {
    std::string error;
    const auto line = parse({}, error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->options.endpoint, "ipc:///run/quorix/daemon.sock");
    EXPECT_EQ(line->options.pubEndpoint, "ipc:///run/quorix/daemon-pub.sock");
    EXPECT_EQ(line->options.access.socketMode, 0660u);
    EXPECT_EQ(line->options.access.socketGroup, "");
    EXPECT_FALSE(line->options.access.beyondLoopback);
    EXPECT_TRUE(line->options.publish);
    // Publishing is on by default, and no announce address is set.
    EXPECT_FALSE(line->options.announce);
    EXPECT_EQ(line->options.output, "-");
    EXPECT_FALSE(line->options.record);
    EXPECT_FALSE(line->options.verbose);
    EXPECT_FALSE(line->help);
    EXPECT_EQ(line->options.jobs.databasePath, "");
    // By default the job scheduler ticks once a second and runs at most 4 jobs, at most 2 of them
    // per queue.
    EXPECT_EQ(line->options.jobs.tick, std::chrono::milliseconds(1000));
    EXPECT_EQ(line->options.jobs.maxRunning, 4u);
    EXPECT_EQ(line->options.jobs.maxRunningPerQueue, 2u);
    EXPECT_EQ(line->options.metrics.address, "");
}

// Options with values are given both as "--name value" and as "--name=value"; flags take no value.
// --help does not stop parsing, so every option after it still applies.
TEST(DevdOptions, EveryOptionInBothSpellings) {
    std::string error;
    const auto line = parse({"--endpoint",
                             "tcp://127.0.0.1:1",
                             "--pub-endpoint=tcp://127.0.0.1:2",
                             "--no-pub",
                             "--announce",
                             "tcp://h:3",
                             "--config",
                             "c.json",
                             "--output=o.jsonl",
                             "--verbose",
                             "--invalid-request-id",
                             "--unconfigured",
                             "--help",
                             "--jobs-db",
                             "jobs.sqlite",
                             "--jobs-tick=20",
                             "--jobs-max-running",
                             "7",
                             "--jobs-max-per-queue=3",
                             "--socket-mode",
                             "0600",
                             "--socket-group=www-data",
                             "--listen-beyond-loopback"},
                            error);
    ASSERT_TRUE(line) << error;
    const auto& o = line->options;
    EXPECT_EQ(o.endpoint, "tcp://127.0.0.1:1");
    EXPECT_EQ(o.pubEndpoint, "tcp://127.0.0.1:2");
    EXPECT_FALSE(o.publish);
    EXPECT_EQ(o.announce, "tcp://h:3");
    EXPECT_EQ(o.configPath, "c.json");
    EXPECT_EQ(o.output, "o.jsonl");
    EXPECT_TRUE(o.verbose);
    EXPECT_TRUE(o.faults.invalidRequestId);
    EXPECT_TRUE(o.faults.unconfigured);
    EXPECT_TRUE(line->help);
    EXPECT_EQ(o.jobs.databasePath, "jobs.sqlite");
    // A bare tick number is read as milliseconds: 20 becomes 20 ms.
    EXPECT_EQ(o.jobs.tick, std::chrono::milliseconds(20));
    EXPECT_EQ(o.jobs.maxRunning, 7u);
    EXPECT_EQ(o.jobs.maxRunningPerQueue, 3u);
    // The string "0600" is read as octal, matching the 0600u literal.
    EXPECT_EQ(o.access.socketMode, 0600u);
    EXPECT_EQ(o.access.socketGroup, "www-data");
    EXPECT_TRUE(o.access.beyondLoopback);
    // --no-announce on its own leaves an empty announce address.
    EXPECT_EQ(parse({"--no-announce"}, error)->options.announce, "");
    // The metrics options are checked on a command line of their own, one in each spelling.
    const auto metrics = parse({"--metrics", "127.0.0.1:9464", "--metrics-password-file=/etc/m"}, error);
    ASSERT_TRUE(metrics) << error;
    EXPECT_EQ(metrics->options.metrics.address, "127.0.0.1:9464");
    EXPECT_EQ(metrics->options.metrics.passwordFile, "/etc/m");
}

TEST(DevdOptions, HelpNamesEveryOption) {
    const std::string help = Devd::helpText();
    // Every option must appear in the help text, including --fault and --no-announce, which the
    // parsing test above does not use.
    for (const char* option : {"--endpoint",
                               "--pub-endpoint",
                               "--no-pub",
                               "--announce",
                               "--no-announce",
                               "--config",
                               "--output",
                               "--fault",
                               "--invalid-request-id",
                               "--unconfigured",
                               "--verbose",
                               "--help",
                               "--jobs-db",
                               "--jobs-tick",
                               "--jobs-max-running",
                               "--jobs-max-per-queue",
                               "--socket-mode",
                               "--socket-group",
                               "--listen-beyond-loopback",
                               "--metrics",
                               "--metrics-password-file"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(DevdOptions, BadArguments) {
    // Each argument list must make parsing fail with a message. The cases cover an unknown option,
    // --config without its value, and a value on a flag. For --fault they cover an unknown action
    // or message type, delay and nack values that are not numbers, an odd count of hex digits, a
    // value on swallow, an unknown reply type and a negative frame count. The rest are a socket
    // mode that is not octal or exceeds 07777, a tick or job limit that is zero, negative or not a
    // whole number, and a metrics address with no host.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--bogus"},
        {"--config"},
        {"--verbose=yes"},
        {"--fault", "LOGIN:explode"},
        {"--fault", "NOPE:swallow"},
        {"--fault", "delay=soon"},
        {"--fault", "nack=x"},
        {"--fault", "payload=abc"},
        {"--fault", "swallow=1"},
        {"--fault", "reply-type=99"},
        {"--fault", "extra-frames=-1"},
        {"--socket-mode", "0999"},
        {"--socket-mode", "rw"},
        {"--socket-mode", "17777"},
        {"--jobs-tick", "0"},
        {"--jobs-tick", "-5"},
        {"--jobs-max-running", "many"},
        {"--jobs-max-per-queue", "2x"},
        {"--jobs-max-per-queue", "0"},
        {"--metrics", "9464"},
    };
    for (const auto& arguments : cases) {
        std::string error;
        // The last argument identifies a failing case in the output.
        EXPECT_FALSE(parse(arguments, error)) << arguments.back();
        EXPECT_FALSE(error.empty());
    }
}

// Fault specs accumulate. Several specs for one target merge into its entry, and a target can be a
// message type name or number. A spec without a target applies to every request that has no entry
// of its own.
TEST(DevdFaults, SpecsAddUpPerTarget) {
    Devd::Faults faults;
    std::string error;
    // "10:" names its target by number; the checks below read that nack back through RINIT. The
    // nack text runs from the first comma to the end, with later commas kept. The payload is hex
    // digits, two per byte.
    for (const char* spec : {"LOGIN:delay=250", "LOGIN:bad-version", "10:nack=7,not now, sorry", "swallow",
                             "GET_CONF:reply-type=ACK", "GET_CONF:payload=ff00", "CONF_ID:bad-api",
                             "RSHUTDOWN_DATA:extra-frames=2"})
        ASSERT_TRUE(Devd::parseFaultSpec(spec, faults, error)) << spec << ": " << error;

    const auto login = faults.forRequest(MessageType::LOGIN);
    EXPECT_EQ(login.delay, std::chrono::milliseconds(250));
    EXPECT_TRUE(login.badVersion);
    // LOGIN has its own entry, so the targetless "swallow" does not reach it.
    EXPECT_FALSE(login.swallow);  // its own entry hides the one for every request

    const auto rinit = faults.forRequest(MessageType::RINIT);
    ASSERT_TRUE(rinit.nack);
    EXPECT_EQ(rinit.nack->code, 7);
    EXPECT_EQ(rinit.nack->text, "not now, sorry");

    const auto conf = faults.forRequest(MessageType::GET_CONF);
    EXPECT_EQ(conf.replyType, MessageType::ACK);
    // "ff00" gives the two bytes 0xff and 0x00. The length argument keeps the NUL byte in the
    // expected string.
    EXPECT_EQ(conf.payload, std::string("\xff\x00", 2));
    EXPECT_TRUE(faults.forRequest(MessageType::CONF_ID).badApi);
    // RSHUTDOWN has no entry of its own and falls back to the targetless swallow.
    EXPECT_TRUE(faults.forRequest(MessageType::RSHUTDOWN).swallow);
    EXPECT_EQ(faults.forRequest(MessageType::RSHUTDOWN_DATA).extraFrames, 2u);

    // clear drops the per-target entries and the entry for every request alike.
    faults.clear();
    EXPECT_FALSE(faults.forRequest(MessageType::RSHUTDOWN).swallow);
    EXPECT_FALSE(faults.forRequest(MessageType::LOGIN).badVersion);
}

// Names must match exactly in upper case. Numbers are decimal and must name a known type: 53 is
// JQ_DONE, and 54 is refused.
TEST(DevdFaults, MessageTypesByNameOrNumber) {
    EXPECT_EQ(Devd::parseMessageType("RINIT"), MessageType::RINIT);
    EXPECT_EQ(Devd::parseMessageType("53"), MessageType::JQ_DONE);
    EXPECT_FALSE(Devd::parseMessageType("54"));
    EXPECT_FALSE(Devd::parseMessageType("INVALID"));
    EXPECT_FALSE(Devd::parseMessageType("rinit"));
    EXPECT_FALSE(Devd::parseMessageType(""));
}

}  // namespace
