#pragma once

// Runs one PHP script once under a chosen SAPI: the command line, php-cgi, php -S,
// php-fpm or Apache's mod_php, so that a test can state its expectations per SAPI.

#include <string>
#include <vector>

#include "php_harness.h"

namespace harness {

enum class Sapi { Cli, Cgi, BuiltinServer, Fpm, Apache };

// The name PHP_SAPI reports.
const char* sapi_name(Sapi sapi);
bool sapi_available(Sapi sapi);
// Every SAPI that this machine has.
std::vector<Sapi> available_sapis();

// Writes `code` to `<dir>/<file>` and runs it once (a server only for this request). `out`
// is the response body (with the CGI headers for php-cgi); exitCode is php's for the
// commands and 0 for servers that answered 200.
ProcessResult run_script(Sapi sapi, const PhpConfig& config, const TempDir& dir, const std::string& code,
                         const std::string& file = "script.php");

}  // namespace harness
