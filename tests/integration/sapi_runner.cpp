#include "sapi_runner.h"

namespace harness {

namespace {

ProcessResult from_http(const HttpResponse& response) {
    ProcessResult result;
    result.exitCode = response.status == 200 ? 0 : response.status;
    result.out = response.body;
    return result;
}

}  // namespace

const char* sapi_name(Sapi sapi) {
    switch (sapi) {
        case Sapi::Cli: return "cli";
        case Sapi::Cgi: return "cgi-fcgi";
        case Sapi::BuiltinServer: return "cli-server";
        case Sapi::Fpm: return "fpm-fcgi";
        case Sapi::Apache: return "apache2handler";
    }
    return "";
}

bool sapi_available(Sapi sapi) {
    switch (sapi) {
        case Sapi::Fpm: return FpmPool::available();
        case Sapi::Apache: return ApacheServer::available();
        default: return true;
    }
}

std::vector<Sapi> available_sapis() {
    std::vector<Sapi> sapis;
    for (const Sapi sapi : {Sapi::Cli, Sapi::Cgi, Sapi::BuiltinServer, Sapi::Fpm, Sapi::Apache}) {
        if (sapi_available(sapi)) sapis.push_back(sapi);
    }
    return sapis;
}

ProcessResult run_script(Sapi sapi, const PhpConfig& config, const TempDir& dir, const std::string& code,
                         const std::string& file) {
    const std::string script = dir.write(file, code).string();
    switch (sapi) {
        case Sapi::Cli: return run_cli(config, script);
        case Sapi::Cgi: return run_cgi(config, CgiRequest(script));
        case Sapi::BuiltinServer: return from_http(BuiltinServer(config, dir.path()).get("/" + file));
        case Sapi::Fpm: return FpmPool(config, dir, 1).request(CgiRequest(script));
        case Sapi::Apache: return from_http(ApacheServer(config, dir.path(), dir).get("/" + file));
    }
    return {};
}

}  // namespace harness
