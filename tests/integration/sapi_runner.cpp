#include "sapi_runner.h"

#include <algorithm>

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
        case Sapi::Cli:
            return "cli";
        case Sapi::Cgi:
            return "cgi-fcgi";
        case Sapi::BuiltinServer:
            return "cli-server";
        case Sapi::Fpm:
            return "fpm-fcgi";
        case Sapi::Apache:
            return "apache2handler";
    }
    return "";
}

std::string sapi_test_name(Sapi sapi) {
    std::string name = sapi_name(sapi);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

bool sapi_available(Sapi sapi) {
    switch (sapi) {
        case Sapi::Fpm:
            return FpmPool::available();
        case Sapi::Apache:
            return ApacheServer::available();
        default:
            return true;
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
                         const std::string& file, const std::function<void()>& afterResponse) {
    const std::string script = dir.write(file, code).string();
    // Runs while a server is still up: its destructor comes after the return value.
    const auto after = [&](ProcessResult result) {
        if (afterResponse) afterResponse();
        return result;
    };
    switch (sapi) {
        case Sapi::Cli:
            return after(run_cli(config, script));
        case Sapi::Cgi:
            return after(run_cgi(config, CgiRequest(script)));
        case Sapi::BuiltinServer: {
            const BuiltinServer server(config, dir.path());
            return after(from_http(server.get("/" + file)));
        }
        case Sapi::Fpm: {
            const FpmPool pool(config, dir, 1);
            return after(pool.request(CgiRequest(script)));
        }
        case Sapi::Apache: {
            const ApacheServer server(config, dir.path(), dir);
            return after(from_http(server.get("/" + file)));
        }
    }
    return {};
}

}  // namespace harness
