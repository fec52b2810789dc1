// The development daemon's Scry commands: minting tokens under the configured key, and
// the readable view of what Scry collected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devd/devd_decode.h"
#include "devd/devd_scry_token.h"
#include "devd/devd_scry_view.h"
#include "scry.pb.h"
#include "support/kutils.h"

namespace {

namespace fs = std::filesystem;
namespace pb = korva::protobuf;

class ConfigFile {
  public:
    explicit ConfigFile(const std::string& text)
        : path_(fs::temp_directory_path() / ("devd-scry-" + std::to_string(::getpid()) + ".json")) {
        std::ofstream(path_) << text;
    }
    ~ConfigFile() { fs::remove(path_); }
    std::string path() const { return path_.string(); }

  private:
    fs::path path_;
};

constexpr const char* kConfig =
    R"({"namespaces": {"scry": {"token_keys": {"json": {"current": "devd-unit-test-key-0123"}}}}})";

TEST(DevdScryToken, MintsATokenTheKeyValidates) {
    const ConfigFile config(kConfig);
    std::string error;
    const auto request = Devd::parseTokenArguments(
        {"--config", config.path(), "--ttl", "60", "--paused", "--holder", "ann"}, error);
    ASSERT_TRUE(request) << error;
    const auto text = Devd::mintToken(*request, 1'000'000, error);
    ASSERT_TRUE(text) << error;
    const KAccessToken token(text->data(), text->size(), KAccessKeys("devd-unit-test-key-0123"), 1'000'059);
    EXPECT_TRUE(token.valid());
    EXPECT_TRUE(token.paused());
    EXPECT_EQ(token.holder(), "ann");
    EXPECT_EQ(token.expiry(), 1'000'060);
}

TEST(DevdScryToken, RefusesWhatItCannotSign) {
    std::string error;
    EXPECT_FALSE(Devd::parseTokenArguments({"--ttl", "60"}, error));
    EXPECT_FALSE(Devd::parseTokenArguments({"--config", "x", "--ttl", "0"}, error));
    EXPECT_FALSE(Devd::parseTokenArguments({"--config", "x", "--ttl", "1h"}, error));
    EXPECT_FALSE(Devd::parseTokenArguments({"--config", "x", "--what"}, error));
    const ConfigFile keyless(R"({"namespaces": {"scry": {"token_keys": {"json": {"current": "short"}}}}})");
    const auto request = Devd::parseTokenArguments({"--config", keyless.path()}, error);
    ASSERT_TRUE(request);
    EXPECT_FALSE(Devd::mintToken(*request, 0, error));
    EXPECT_NE(error.find("token_keys"), std::string::npos) << error;
    const ConfigFile config(kConfig);
    auto badHolder = *Devd::parseTokenArguments({"--config", config.path(), "--holder", "a b"}, error);
    EXPECT_FALSE(Devd::mintToken(badHolder, 0, error));
}

TEST(DevdScryView, Base64RoundTrip) {
    for (const std::string& text :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(Devd::base64Decode(KUtils::base64Encode(text)), text);
    EXPECT_FALSE(Devd::base64Decode("abc"));
    EXPECT_FALSE(Devd::base64Decode("a*c="));
}

nlohmann::json record(const char* type, const google::protobuf::Message& payload, uint32_t request = 7) {
    return {{"type", type}, {"request_id", request}, {"payload", Devd::protoToJson(payload)}};
}

TEST(DevdScryView, ShowsOneRequestReadably) {
    pb::Scry::ResponseBody body;
    body.set_content_type("text/plain");
    body.set_body(KUtils::base64Encode(std::string(50, 'x')));
    pb::Scry::Superglobals globals;
    auto& cookies = *globals.add_variables();
    cookies.set_name("_COOKIE");
    auto& cookie = *cookies.add_values();
    cookie.set_key("a");
    cookie.mutable_value()->set_type(pb::KorvaPHP::ZVal::TYPE_STRING);
    cookie.mutable_value()->set_string_value("b");
    cookie.mutable_previous_value()->set_type(pb::KorvaPHP::ZVal::TYPE_STRING);
    cookie.mutable_previous_value()->set_string_value("c");
    pb::Scry::Error error;
    error.set_type_name("EXCEPTION");
    error.set_class_name("LogicException");
    error.set_message("bad");
    auto& frame = *error.mutable_backtrace()->add_frames();
    frame.set_function("fail");
    frame.set_file("/app/x.php");
    frame.set_line(3);
    pb::Scry::Functions functions;
    for (const auto& [name, inclusive] : {std::pair{"fast", 1'000'000}, std::pair{"slow", 9'000'000}}) {
        auto& function = *functions.add_functions();
        function.set_name(name);
        function.set_call_count(2);
        function.mutable_duration_inclusive()->set_nanos(inclusive);
    }
    const std::vector<nlohmann::json> records = {
        record("SCRY_RESPONSE_BODY", body), record("SCRY_SUPERGLOBALS", globals), record("SCRY_ERROR", error),
        record("SCRY_FUNCTIONS", functions), record("SCRY_RESPONSE_BODY", body, 8)};
    EXPECT_EQ(Devd::scryRequestIds(records), (std::vector<uint32_t>{7, 8}));
    const std::string view = Devd::renderScryRequest(records, 7, 10);
    EXPECT_NE(view.find("50 bytes, text/plain\n  xxxxxxxxxx\n  ... (50 bytes in all)"), std::string::npos)
        << view;
    EXPECT_NE(view.find("a = \"b\"   [changed, was \"c\"]"), std::string::npos) << view;
    EXPECT_NE(view.find("EXCEPTION LogicException: bad"), std::string::npos) << view;
    EXPECT_NE(view.find("#0 fail at /app/x.php:3"), std::string::npos) << view;
    EXPECT_LT(view.find("slow"), view.find("fast")) << "sorted by inclusive time";
}

}  // namespace
