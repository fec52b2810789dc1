#pragma once

// Scry in tests: a daemon and a PHP configuration that share a token key, and HTTP
// requests with a chosen method, query, headers and body under php-cgi, php-fpm, php -S
// or Apache, so that one test states what Scry does under every web SAPI.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "php_harness.h"
#include "sapi_runner.h"
#include "scry.pb.h"
#include "support/kaccess_token.h"

namespace harness::scry {

// The daemon's private key; PHP is given its public key only.
inline const KSigningKeys kSigningKeys(KEd25519Key{0x5c, 0x01, 0x7e, 0x42}, std::nullopt);

// A token signed with `keys`, valid for `ttl` seconds from now (negative: expired).
std::string token(long long ttl = 3600, bool paused = false, const KSigningKeys& keys = kSigningKeys);

struct HttpRequest {
    std::string method = "GET";
    std::string query;
    std::map<std::string, std::string> headers;  // "Cookie", "scrytok", ...
    std::string body;
    std::string contentType = "application/x-www-form-urlencoded";
    std::map<std::string, std::string> cgiEnv;  // php-cgi and php-fpm only (HTTPS, ...)
};

struct HttpResult {
    int status = 0;
    // php-cgi only: its exit code, and the signal that ended it (0: none).
    int exitCode = 0;
    int signal = 0;
    std::vector<std::string> headers;  // lines, without the status line and Date/server stamps
    std::string body;
    // The header lines named `name` (case-insensitive), values only.
    std::vector<std::string> values(const std::string& name) const;
};

// A daemon configured with the key, PHP pointed at it with the key in its cache (so the
// first request of a process knows it), and a way to send requests to `script`.
// `namespaces`: more of the configuration (monitoring rules), served and cached with the key.
class ScrySetup {
  public:
    explicit ScrySetup(Sapi sapi, const std::map<std::string, std::string>& settings = {},
                       const nlohmann::json& namespaces = nlohmann::json::object());
    ~ScrySetup();

    // Writes the script the requests run.
    void script(const std::string& code);
    // Before the first request: php-fpm replaces its worker after every `requests` requests.
    void recycle_fpm_worker_after(int requests) { fpmMaxRequests_ = requests; }
    HttpResult send(const HttpRequest& request);
    // Sends the request and waits until the daemon has its end; true when Scry collected it.
    bool collected(const HttpRequest& request, HttpResult* result = nullptr);

    DaemonFixture& daemon() { return daemon_; }
    const PhpConfig& config() const { return config_; }
    // Before the first request: the server reads the configuration when it starts.
    PhpConfig& config() { return config_; }
    // Scry messages of `type` received so far, parsed.
    template <typename Message>
    std::vector<Message> messages(Quorix::MessageType type) const {
        std::vector<Message> parsed;
        for (const auto& received : daemon_.of_type(type)) {
            Message message;
            if (message.ParseFromString(received.payload)) parsed.push_back(std::move(message));
        }
        return parsed;
    }
    template <typename Message>
    Message last(Quorix::MessageType type) const {
        const auto all = messages<Message>(type);
        return all.empty() ? Message() : all.back();
    }

  private:
    void start_server();

    Sapi sapi_;
    DaemonFixture daemon_;
    TempDir dir_;
    PhpConfig config_;
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<FpmPool> fpm_;
    int fpmMaxRequests_ = 0;
    size_t ended_ = 0;
};

// The web SAPIs this machine has.
std::vector<Sapi> web_sapis();

}  // namespace harness::scry
