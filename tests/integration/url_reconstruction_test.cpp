// The URL a request announces in RINIT_DATA is rebuilt from $_SERVER: scheme
// from HTTPS, host, port (from the host, SERVER_PORT or the scheme's default)
// and REQUEST_URI. RINIT_DATA goes out before the first monitoring event.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine_probe.h"
#include "korvaphp.pb.h"

namespace {

using harness::CgiRequest;
using harness::MonitoredPool;
using Quorix::MessageType;

// Gives the scripts' monitor_custom_event() calls a rule to match, so each request produces a
// monitoring event and, ahead of it, the RINIT_DATA message these tests read.
constexpr const char* kRules =
    R"([{"rule_id": 1, "rule_type": "custom", "rule_name": "Custom Event",
         "conditions": [{"condition_id": 1, "severity": "notice"}]}])";

// One table row: the CGI variables sent as the request's environment and the URL expected in
// RINIT_DATA; name labels the row in SCOPED_TRACE.
struct UrlCase {
    const char* name;
    std::map<std::string, std::string> server;  // CGI variables
    const char* url;
};

const UrlCase kUrls[] = {
    {"https_on_with_server_port",
     {{"HTTPS", "on"}, {"HTTP_HOST", "shop.example"}, {"SERVER_PORT", "8443"}, {"REQUEST_URI", "/cart?id=1"}},
     "https://shop.example:8443/cart?id=1"},
    {"https_on_without_server_port",
     {{"HTTPS", "on"}, {"HTTP_HOST", "shop.example"}, {"REQUEST_URI", "/a"}},
     "https://shop.example:443/a"},
    {"https_in_any_case",
     {{"HTTPS", "On"}, {"HTTP_HOST", "shop.example"}, {"REQUEST_URI", "/a"}},
     "https://shop.example:443/a"},
    {"https_upper_case_off",
     {{"HTTPS", "OFF"}, {"HTTP_HOST", "shop.example"}, {"REQUEST_URI", "/a"}},
     "http://shop.example:80/a"},
    {"https_off_with_server_port",
     {{"HTTPS", "off"}, {"HTTP_HOST", "shop.example"}, {"SERVER_PORT", "8080"}, {"REQUEST_URI", "/a"}},
     "http://shop.example:8080/a"},
    // What nginx passes for plain requests with "fastcgi_param HTTPS $https".
    {"https_empty",
     {{"HTTPS", ""}, {"HTTP_HOST", "shop.example"}, {"REQUEST_URI", "/a"}},
     "http://shop.example:80/a"},
    {"https_absent_without_server_port",
     {{"HTTP_HOST", "shop.example"}, {"REQUEST_URI", "/a"}},
     "http://shop.example:80/a"},
    {"host_with_port_keeps_it",
     {{"HTTP_HOST", "shop.example:8080"}, {"SERVER_PORT", "9999"}, {"REQUEST_URI", "/a"}},
     "http://shop.example:8080/a"},
    {"secure_host_with_port_keeps_it",
     {{"HTTPS", "on"}, {"HTTP_HOST", "[::1]:8443"}, {"REQUEST_URI", "/a"}},
     "https://[::1]:8443/a"},
    {"no_host", {{"SERVER_PORT", "8080"}, {"REQUEST_URI", "/a"}}, "http://:8080/a"},
    {"empty_request_uri",
     {{"HTTP_HOST", "shop.example"}, {"SERVER_PORT", "81"}, {"REQUEST_URI", ""}},
     "http://shop.example:81"},
    {"request_uri_is_taken_as_sent",
     {{"HTTP_HOST", "shop.example"}, {"REQUEST_URI", "/caf%C3%A9/index.php?q=a%20b&r[]=1#x"}},
     "http://shop.example:80/caf%C3%A9/index.php?q=a%20b&r[]=1#x"},
};

// All tests of the suite share one monitored FPM pool, built once in SetUpTestSuite and destroyed
// in TearDownTestSuite.
class UrlReconstruction : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // pool_ stays null when FPM is not available, so SetUp skips each test instead of failing
        // it.
        if (harness::FpmPool::available()) pool_ = std::make_unique<MonitoredPool>(kRules);
    }
    static void TearDownTestSuite() { pool_.reset(); }
    void SetUp() override {
        if (!pool_) GTEST_SKIP() << "php-fpm or cgi-fcgi is not installed";
        // A pool that never became ready fails the test and prints the pool's log.
        ASSERT_TRUE(pool_->ready()) << pool_->config.log();
        // Rewrites event.php in the shared directory before each test; the script prints
        // bool(true) when the custom event was accepted.
        script_ = pool_->dir.write("event.php", "<?php var_dump(monitor_custom_event('t', 'x'));\n").string();
    }

    static std::unique_ptr<MonitoredPool> pool_;
    std::string script_;
};

std::unique_ptr<MonitoredPool> UrlReconstruction::pool_;

// Parses the request's RINIT_DATA. A count other than one fails the test, and with none an empty
// message comes back, so url() compares as empty rather than crashing.
korva::protobuf::KorvaPHP::RInitData rinit_data(const harness::RequestMessages& request) {
    korva::protobuf::KorvaPHP::RInitData data;
    const auto sent = request.of_type(MessageType::RINIT_DATA);
    EXPECT_EQ(sent.size(), 1u) << request.result.out;
    if (!sent.empty()) {
        EXPECT_TRUE(data.ParseFromString(sent.front().payload));
    }
    return data;
}

TEST_F(UrlReconstruction, RinitDataCarriesTheUrl) {
    // Every row runs in one test against the same pool, and SCOPED_TRACE names the row that
    // failed.
    for (const auto& test : kUrls) {
        SCOPED_TRACE(test.name);
        CgiRequest request(script_);
        request.env = test.server;
        const auto sent = pool_->request(request);
        // Checks that the event was accepted before RINIT_DATA is looked at, so a missing message
        // is not mistaken for a wrong URL.
        ASSERT_NE(sent.result.out.find("bool(true)"), std::string::npos) << sent.result.out;
        EXPECT_EQ(rinit_data(sent).url(), test.url);
    }
}

TEST_F(UrlReconstruction, RinitDataCarriesTheRequestsIdentity) {
    // A POST with a body checks the identity fields of RINIT_DATA and that exactly one
    // RSHUTDOWN_DATA closes the request.
    CgiRequest request(script_, "POST");
    request.env = {{"HTTP_HOST", "shop.example"}};
    request.body = "a=1";
    const auto sent = pool_->request(request);
    const auto data = rinit_data(sent);
    EXPECT_EQ(data.method(), "POST");
    EXPECT_EQ(data.php_version().major_version(), 8u);
    EXPECT_GT(data.pid(), 0u);
    EXPECT_FALSE(data.node_name().empty());
    EXPECT_EQ(data.sapi(), "fpm-fcgi");
    EXPECT_GT(data.start_time().seconds(), 0);
    EXPECT_EQ(sent.of_type(MessageType::RSHUTDOWN_DATA).size(), 1u);
}

// Reading the URL must not build $_SERVER (nor $_ENV with it) for a script that never reads
// them: building them costs every request, and the script would see them in $GLOBALS.
TEST_F(UrlReconstruction, TheUrlIsReadWithoutBuildingServerOrEnvForTheScript) {
    // The script records whether $_SERVER and $_ENV exist in $GLOBALS before it does anything
    // else, so [false,false] means the extension's work so far built neither.
    const std::string script = pool_->dir
                                   .write("untouched.php", R"(<?php
$built = [array_key_exists('_SERVER', $GLOBALS), array_key_exists('_ENV', $GLOBALS)];
monitor_custom_event('t', 'x');
echo json_encode($built);
)")
                                   .string();
    CgiRequest request(script);
    request.env = {{"HTTP_HOST", "shop.example"}, {"SERVER_PORT", "8080"}, {"REQUEST_URI", "/a?b=1"}};
    const auto sent = pool_->request(request);
    EXPECT_NE(sent.result.out.find("[false,false]"), std::string::npos) << sent.result.out;
    // The URL still comes out complete, so it was read from the request's variables without
    // $_SERVER.
    EXPECT_EQ(rinit_data(sent).url(), "http://shop.example:8080/a?b=1");
}

}  // namespace
