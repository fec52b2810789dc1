#pragma once

// Runs one PHP script once under a chosen SAPI: the command line, php-cgi, php -S,
// php-fpm or Apache's mod_php, so that a test can state its expectations per SAPI.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "php_harness.h"

namespace harness {

enum class Sapi { Cli, Cgi, BuiltinServer, Fpm, Apache };

// The name PHP_SAPI reports.
const char* sapi_name(Sapi sapi);
// That name as a test name: "cgi_fcgi".
std::string sapi_test_name(Sapi sapi);
bool sapi_available(Sapi sapi);
// Every SAPI that this machine has.
std::vector<Sapi> available_sapis();

// Writes `code` to `<dir>/<file>` and runs it once (a server only for this request). `out`
// is the response body (with the CGI headers for php-cgi); exitCode is php's for the
// commands and 0 for servers that answered 200. `afterResponse` runs once the response is
// in, before a server is stopped (a server's workers may die with what they had not sent).
ProcessResult run_script(Sapi sapi, const PhpConfig& config, const TempDir& dir, const std::string& code,
                         const std::string& file = "script.php",
                         const std::function<void()>& afterResponse = {});

// A test that runs once per SAPI, skipped where the SAPI is not installed; instantiate it
// with `SapiTestName` for readable names.
class PerSapi : public testing::TestWithParam<Sapi> {
  protected:
    void SetUp() override {
        if (!sapi_available(GetParam())) GTEST_SKIP() << sapi_name(GetParam()) << " is not installed";
    }
};

struct SapiTestName {
    std::string operator()(const testing::TestParamInfo<Sapi>& info) const {
        return sapi_test_name(info.param);
    }
};

}  // namespace harness
