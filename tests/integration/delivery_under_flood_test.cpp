// A rule that fires thousands of times a page must not cost a developer the requests they
// asked to see: the collected requests of a flooding page arrive whole under `php -S`,
// whether each rule's events are capped per request or not, and what was left out is
// counted in what the daemon receives. A php-fpm worker recycled after every request still
// delivers its last request whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "korvaphp.pb.h"
#include "monitor_support.h"
#include "scry_support.h"

namespace {

using harness::Sapi;
using harness::monitor::json;
using harness::monitor::rule;
using Quorix::MessageType;

// 20,000 failing calls thirty frames deep, each a function-error event of the rule ".*".
constexpr const char* kFloodingPage = R"(<?php
function deep($depth) {
    if ($depth > 0) return deep($depth - 1);
    $found = 0;
    for ($i = 0; $i < 20000; $i++) $found += (int) in_array($i, [-1]);
    return $found;
}
echo deep(30);
)";
constexpr int kRequests = 4;
constexpr unsigned kEventsPerRequest = 20000;

struct FloodCase {
    const char* name;
    const char* cap;  // quorix.monitor.max_events_per_rule
};

class DeliveryUnderFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(DeliveryUnderFlood, CollectedRequestsOfAFloodingPageArriveWhole) {
    if (!harness::sapi_available(Sapi::BuiltinServer)) GTEST_SKIP() << "php -S is not available";
    const json rules =
        json::array({rule("function-error", 1, "Anything failed",
                          json::array({harness::monitor::condition(1, "notice")}), {{"regex_match", ".*"}})});
    harness::scry::ScrySetup setup(Sapi::BuiltinServer,
                                   {{"quorix.monitor.max_events_per_rule", GetParam().cap}},
                                   harness::monitor::rules_namespace(rules));
    setup.script(kFloodingPage);
    harness::scry::HttpRequest request;
    request.headers["Cookie"] = "scrytok=" + harness::scry::token();
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(setup.collected(request)) << "request " << i << "\n" << setup.config().log();

    const auto& daemon = setup.daemon();
    const auto starts = daemon.of_type(MessageType::RINIT);
    ASSERT_EQ(starts.size(), static_cast<size_t>(kRequests));
    for (const auto& start : starts) {
        const auto types = daemon.types_of_request(start.requestId.value_or(0));
        SCOPED_TRACE("request " + std::to_string(start.requestId.value_or(0)));
        for (const char* type : {"RINIT_DATA", "SCRY_FUNCTIONS", "SCRY_SUPERGLOBALS", "SCRY_REQUEST_HEADERS",
                                 "SCRY_RESPONSE_BODY", "RSHUTDOWN_DATA"})
            EXPECT_EQ(std::count(types.begin(), types.end(), type), 1) << type;
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(types.front(), "RINIT");
        EXPECT_EQ(types.back(), "RSHUTDOWN");
    }

    // Every event was sent, capped or dropped, and each one left out is counted.
    unsigned capped = 0;
    korva::protobuf::KorvaPHP::RShutdownData last;
    for (const auto& end : daemon.of_type(MessageType::RSHUTDOWN_DATA)) {
        ASSERT_TRUE(last.ParseFromString(end.payload));
        capped += last.events_capped();
    }
    const auto sent = static_cast<unsigned>(daemon.of_type(MessageType::MON_FUNCTION_ERROR).size());
    if (std::string(GetParam().cap) != "0") {
        EXPECT_EQ(sent, kRequests * 100u);
        EXPECT_EQ(capped, kRequests * (kEventsPerRequest - 100));
    } else {
        EXPECT_EQ(capped, 0u);
        EXPECT_LE(sent, kRequests * kEventsPerRequest);
        // The running total a request reports counts what its process dropped until then.
        EXPECT_LE(last.dropped_messages(), kRequests * kEventsPerRequest - sent);
        if (sent < (kRequests - 1) * kEventsPerRequest) {
            EXPECT_GT(last.dropped_messages(), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Caps, DeliveryUnderFlood,
                         testing::Values(FloodCase{"capped_per_rule", "100"}, FloodCase{"uncapped", "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryAtExit, AWorkerRecycledAfterEachRequestDeliversItWhole) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    const json rules =
        json::array({rule("custom", 1, "Checkout", json::array({harness::monitor::condition(1, "warning")}),
                          {{"actions", json::array({{{"action_id", 1}, {"action_type", "codetrace"}}})}})});
    harness::scry::ScrySetup setup(Sapi::Fpm, {}, harness::monitor::rules_namespace(rules));
    setup.recycle_fpm_worker_after(1);
    setup.script(R"(<?php
function pay($cents) { return monitor_custom_event_ex("checkout", "paid $cents", "Checkout"); }
for ($i = 0; $i < 200; $i++) pay($i);
echo getmypid();
)");
    harness::scry::HttpRequest request;
    request.headers["Cookie"] = "scrytok=" + harness::scry::token();
    std::set<std::string> workers;
    for (int i = 0; i < 5; ++i) {
        harness::scry::HttpResult result;
        ASSERT_TRUE(setup.collected(request, &result)) << "request " << i << "\n" << setup.config().log();
        workers.insert(result.body);
    }
    EXPECT_EQ(workers.size(), 5u) << "a new worker for each request";

    const auto& daemon = setup.daemon();
    for (const auto& start : daemon.of_type(MessageType::RINIT)) {
        const auto types = daemon.types_of_request(start.requestId.value_or(0));
        SCOPED_TRACE("request " + std::to_string(start.requestId.value_or(0)));
        for (const char* type : {"RINIT_DATA", "CT_REQUESTED", "CT_HEADER", "CT_DATA", "SCRY_FUNCTIONS",
                                 "SCRY_SUPERGLOBALS", "SCRY_RESPONSE_BODY", "RSHUTDOWN_DATA"})
            EXPECT_EQ(std::count(types.begin(), types.end(), type), 1) << type;
        EXPECT_EQ(std::count(types.begin(), types.end(), "MON_CUSTOM_EVENT"), 200);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.back(), "RSHUTDOWN");
    }
}

}  // namespace
