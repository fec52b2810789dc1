/*
 * Runs Scry tests end to end: ScrySetup builds a daemon and a PHP configuration that both carry
 * the current public key, writes the script, and sends requests either as a CGI environment to
 * php-cgi or php-fpm or through curl to a built-in or Apache server. The server starts on the
 * first send. Every path ends in split_response, which reduces raw output to a status, the header
 * lines that are not per-response stamps, and a body. token issues signed access tokens from the
 * wall clock.
 */
#include "scry_support.h"

#include <algorithm>
#include <ctime>

#include "config_support.h"
#include "support/kaccess_token.h"
#include "test_paths.h"

namespace harness::scry {

namespace {

// Gives the daemon and PHP's cache the same namespaces: "scry" with the current public key in hex
// and an empty previous key, then the caller's namespaces on top; update replaces whole top-level
// entries, so a caller's own "scry" entry would drop the key.
nlohmann::json key_namespace(const nlohmann::json& more) {
    const std::string publicKey = ked25519_key_hex(*kSigningKeys.publicKeys().publicCurrent());
    nlohmann::json namespaces = {
        {"scry", {{"token_public_keys", {{"json", {{"current", publicKey}, {"previous", ""}}}}}}}};
    namespaces.update(more);
    return namespaces;
}

std::string lower(std::string text) {
    // Goes through unsigned char because std::tolower on a negative char, which bytes above 0x7F
    // are where char is signed, is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Stamps that differ from one response to the next, whatever the script does.
bool stamp(const std::string& line) {
    // Only the name before the first colon counts, case-insensitively; a line without a colon is
    // taken whole, so it is a stamp only if it is exactly one of these words.
    const std::string name = lower(line.substr(0, line.find(':')));
    return name == "date" || name == "server" || name == "connection" || name == "host" ||
           name == "keep-alive" || name == "x-powered-by";
}

// Splits at the first blank line; without one, everything is head and the body stays empty. The
// status defaults to 200.
HttpResult split_response(const std::string& raw, bool withStatusLine) {
    HttpResult result;
    result.status = 200;
    const auto end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, end);
    if (end != std::string::npos) result.body = raw.substr(end + 4);
    size_t start = 0;
    bool first = true;
    // Looping while start <= size keeps a last line that has no CRLF after it; an empty head
    // yields one empty line, which is skipped.
    while (start <= head.size()) {
        auto stop = head.find("\r\n", start);
        if (stop == std::string::npos) stop = head.size();
        const std::string line = head.substr(start, stop - start);
        start = stop + 2;
        if (first && withStatusLine) {
            // A status line such as "HTTP/1.1 404 Not Found" has its code at offset 9; a line of
            // 12 characters or fewer leaves 200.
            if (line.size() > 12) result.status = std::atoi(line.c_str() + 9);
        } else if (lower(line).starts_with("status:")) {
            // atoi skips the space after the colon, so "Status: 302 Found" gives 302.
            result.status = std::atoi(line.c_str() + 7);
        } else if (!line.empty() && !stamp(line)) {
            result.headers.push_back(line);
        }
        first = false;
    }
    return result;
}

std::string cgi_header_name(const std::string& name) {
    // "X-Forwarded-For" becomes HTTP_X_FORWARDED_FOR.
    std::string variable = "HTTP_";
    for (const char c : name)
        variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return variable;
}

}  // namespace

std::string token(long long ttl, bool paused, const KSigningKeys& keys) {
    // Expiry is now plus ttl, so a negative ttl issues a token that has already expired.
    const long long now = std::time(nullptr);
    return *KAccessToken::issue(keys, now + ttl, paused ? KAccessToken::kPaused : 0, "tester");
}

std::vector<std::string> HttpResult::values(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& line : headers) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
            // Leading spaces after the colon are dropped; trailing ones stay.
            found.push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
        }
    }
    return found;
}

ScrySetup::ScrySetup(Sapi sapi, const std::map<std::string, std::string>& settings,
                     const nlohmann::json& namespaces)
    : sapi_(sapi), daemon_(daemon_config_file(key_namespace(namespaces), 5)), config_(dir_) {
    daemon_.connect(config_);
    for (const auto& [key, value] : settings)
        config_.set(key, value);
    write_config_cache(config_, 5, key_namespace(namespaces));
}

ScrySetup::~ScrySetup() = default;

void ScrySetup::script(const std::string& code) {
    dir_.write("scry.php", code);
}

void ScrySetup::start_server() {
    // At most one server per setup; CGI starts none and runs a fresh php-cgi for each request.
    if (http_ || fpm_) return;
    if (sapi_ == Sapi::BuiltinServer) http_ = std::make_unique<BuiltinServer>(config_, dir_.path());
    if (sapi_ == Sapi::Apache) http_ = std::make_unique<ApacheServer>(config_, dir_.path(), dir_);
    if (sapi_ == Sapi::Fpm) fpm_ = std::make_unique<FpmPool>(config_, dir_, 1, "", fpmMaxRequests_);
}

HttpResult ScrySetup::send(const HttpRequest& request) {
    start_server();
    if (sapi_ == Sapi::Cgi || sapi_ == Sapi::Fpm) {
        CgiRequest cgi((dir_.path() / "scry.php").string(), request.method, request.query);
        cgi.body = request.body;
        if (!request.body.empty()) cgi.env["CONTENT_TYPE"] = request.contentType;
        // Headers become HTTP_ variables first and cgiEnv entries are set after them, so a cgiEnv
        // entry wins over a header mapping to the same name.
        for (const auto& [name, value] : request.headers)
            cgi.env[cgi_header_name(name)] = value;
        for (const auto& [name, value] : request.cgiEnv)
            cgi.env[name] = value;
        const ProcessResult result = fpm_ ? fpm_->request(cgi) : run_cgi(config_, cgi);
        HttpResult split = split_response(result.out, false);
        // Exit code and signal are filled only for php-cgi; through the pool they stay 0.
        if (!fpm_) {
            split.exitCode = result.exitCode;
            split.signal = result.signal;
        }
        return split;
    }
    std::vector<std::string> curl;
    if (request.method == "HEAD") {
        curl.push_back("-I");
    } else if (request.method != "GET") {
        curl.insert(curl.end(), {"-X", request.method});
    }
    for (const auto& [name, value] : request.headers)
        curl.insert(curl.end(), {"-H", name + ": " + value});
    if (!request.body.empty()) {
        const fs::path body = dir_.write("request-body", request.body);
        curl.insert(curl.end(),
                    {"-H", "Content-Type: " + request.contentType, "--data-binary", "@" + body.string()});
    }
    const std::string path = "/scry.php" + (request.query.empty() ? "" : "?" + request.query);
    HttpResponse response = http_->get(path, curl);
    // An interim "100 Continue" comes before the response to a large body.
    while (response.status >= 100 && response.status < 200) {
        const auto split = response.body.find("\r\n\r\n");
        response.headers = response.body.substr(0, split);
        response.body = split == std::string::npos ? std::string() : response.body.substr(split + 4);
        // Each interim block is peeled off and the status read anew from what follows; an
        // unreadable status becomes 0 and ends the loop.
        response.status = response.headers.size() > 12 ? std::atoi(response.headers.c_str() + 9) : 0;
    }
    // Headers and body are joined again so that split_response reads the final status line.
    return split_response(response.headers + "\r\n\r\n" + response.body, true);
}

bool ScrySetup::collected(const HttpRequest& request, HttpResult* result) {
    // Collection is judged by whether a SCRY_FUNCTIONS message arrived during this request,
    // compared with the count before sending.
    const size_t functionsBefore = daemon_.of_type(Quorix::MessageType::SCRY_FUNCTIONS).size();
    HttpResult response = send(request);
    ++ended_;
    // ended_ counts the requests sent through this method, and the wait is for that many end
    // messages; a failed wait is reported but the method still returns.
    EXPECT_TRUE(daemon_.wait_for(Quorix::MessageType::RSHUTDOWN, ended_)) << "the request never ended";
    if (result) *result = std::move(response);
    return daemon_.of_type(Quorix::MessageType::SCRY_FUNCTIONS).size() > functionsBefore;
}

std::vector<Sapi> web_sapis() {
    std::vector<Sapi> sapis;
    // Keeps this fixed order, dropping the SAPIs this machine lacks.
    for (const Sapi sapi : {Sapi::Cgi, Sapi::BuiltinServer, Sapi::Fpm, Sapi::Apache}) {
        if (sapi_available(sapi)) sapis.push_back(sapi);
    }
    return sapis;
}

}  // namespace harness::scry
