#pragma once

// Runs the built extension in real PHP binaries: php-cgi and the CLI as
// commands, `php -S`, php-fpm and Apache with mod_php as servers, each with a
// private working directory, log file and ini settings.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

struct ProcessResult {
    int exitCode = -1;  // -1 when killed by a signal or timed out
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs a program to completion (killed after `timeout`), feeding `input` to its stdin.
ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  const std::string& input = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// A private directory, removed with its content when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path write(const std::string& relative, const std::string& content) const;

  private:
    fs::path path_;
};

// The ini settings a test runs PHP with: the extension, a log file at the most
// detailed level, a private cache and temporary directory, the daemon endpoint.
class PhpConfig {
  public:
    explicit PhpConfig(const TempDir& dir);
    PhpConfig& set(const std::string& key, const std::string& value);
    PhpConfig& without_extension();
    PhpConfig& with_opcache();
    // Loads an ordinary PHP extension (a name from the extension directory, or a path),
    // in the order of the calls and ahead of the engine extensions.
    PhpConfig& with_extension(const std::string& extension);
    // Loads another engine extension, before or after Quorix.
    PhpConfig& with_zend_extension(const fs::path& library, bool beforeQuorix);
    const std::map<std::string, std::string>& settings() const { return settings_; }
    // Writes the settings to the private php.ini and returns its path.
    fs::path ini_file() const;
    const fs::path& dir() const { return dir_; }
    fs::path log_file() const;
    std::string log() const;

  private:
    fs::path dir_;
    bool extension_ = true;
    bool opcache_ = false;
    std::vector<std::string> extensions_;
    std::vector<fs::path> loadedBefore_;
    std::vector<fs::path> loadedAfter_;
    std::map<std::string, std::string> settings_;
};

// One CGI request through php-cgi (the cgi-fcgi SAPI) or one CLI run.
struct CgiRequest {
    explicit CgiRequest(std::string scriptPath, std::string requestMethod = "GET",
                        std::string queryString = "")
        : script(std::move(scriptPath)), method(std::move(requestMethod)), query(std::move(queryString)) {}

    std::string script;  // path of the script
    std::string method;
    std::string query;
    std::string requestUri;  // defaults to the script name and the query
    std::string body;
    std::map<std::string, std::string> env;  // more CGI variables (HTTP_HOST, HTTPS, ...)
};

ProcessResult run_cgi(const PhpConfig& config, const CgiRequest& request);
ProcessResult run_cli(const PhpConfig& config, const std::string& script,
                      const std::vector<std::string>& args = {});
ProcessResult run_cli_code(const PhpConfig& config, const std::string& code);

// A response of an HTTP server under test.
struct HttpResponse {
    int status = 0;
    std::string headers;
    std::string body;
};

// A server process in the background, stopped (and waited for) on destruction.
class Server {
  public:
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    bool running() const;
    // The process started: the server itself, or its parent for servers with workers.
    pid_t pid() const { return pid_; }

  protected:
    Server() = default;
    void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const fs::path& output);
    void stop();
    // Waits until something accepts connections on the local port.
    static void wait_for_port(int port);
    pid_t pid_ = -1;
};

// An HTTP server (php -S or Apache) serving a document root on a local port.
class HttpServer : public Server {
  public:
    HttpResponse get(const std::string& path, const std::vector<std::string>& curlArgs = {}) const;
    // One plain HTTP/1.0 GET over a socket, without starting curl: for tests that send
    // thousands of requests. `headers` are more request header lines, each ending in CRLF.
    // Status 0 when the connection failed.
    HttpResponse fetch(const std::string& path, const std::string& headers = {}) const;
    int port() const { return port_; }

  protected:
    int port_ = 0;
};

class BuiltinServer : public HttpServer {
  public:
    BuiltinServer(const PhpConfig& config, const fs::path& docroot);
    ~BuiltinServer() override;
};

class ApacheServer : public HttpServer {
  public:
    ApacheServer(const PhpConfig& config, const fs::path& docroot, const TempDir& dir);
    ~ApacheServer() override;
    static bool available();

  private:
    fs::path configFile_;
};

// A php-fpm pool of `workers` static workers on a local FastCGI port. The master runs as
// the caller; the workers as `user` when one is given (the caller must be root). With
// `maxRequests`, a worker is replaced after that many requests (pm.max_requests).
class FpmPool : public Server {
  public:
    FpmPool(const PhpConfig& config, const TempDir& dir, int workers = 2, const std::string& user = "",
            int maxRequests = 0);
    ~FpmPool() override;
    ProcessResult request(const CgiRequest& request) const;
    static bool available();

  private:
    int port_ = 0;
};

// Waits until `condition` holds or `timeout` passes; true when it held.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Number of occurrences of `needle` in `text`.
size_t count(const std::string& text, const std::string& needle);

}  // namespace harness
