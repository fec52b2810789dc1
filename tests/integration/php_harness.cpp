/*
 * Starts PHP binaries, servers and client tools as child processes for integration tests. run
 * forks, connects three pipes and polls them until the child closes its output or a deadline
 * passes; Server forks into a new process group so stop can signal the whole tree. PhpConfig
 * collects ini settings and writes them to php.ini each time ini_file is called, so each command
 * or server start reads the settings as they are at that moment. Every child inherits our
 * environment with the PHP ini scan directory emptied, plus an optional preload library for PHP
 * binaries only.
 */
#include "php_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_paths.h"

// The process environment, copied into each child.
extern char** environ;

namespace harness {

namespace {

// Pointers into the given strings with a terminating null for execve; they stay valid only while
// those strings are neither changed nor destroyed.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The environment of a child: ours, without any PHP ini scan directory, plus `extra`.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // An empty scan directory keeps PHP from reading additional ini directories, so only the
    // generated php.ini applies.
    variables["PHP_INI_SCAN_DIR"] = "";
    // Variables from the caller replace inherited ones with the same name.
    for (const auto& [key, value] : extra)
        variables[key] = value;
    std::vector<std::string> result;
    for (const auto& [key, value] : variables)
        result.push_back(key + "=" + value);
    return result;
}

// Libraries that PHP binaries and servers start with, not the tools that talk to them nor
// the database servers the tests start (the sanitized run preloads the sanitizer runtime
// into PHP only).
std::map<std::string, std::string> with_php_preload(const std::vector<std::string>& argv,
                                                    std::map<std::string, std::string> env) {
    const char* preload = std::getenv("QUORIX_TEST_PHP_PRELOAD");
    // Tools are recognized by exact path and the database script by suffix; everything else
    // started through exec_child counts as PHP.
    const bool tool = argv[0] == test_paths::kCurl || argv[0] == test_paths::kCgiFcgi ||
                      argv[0].ends_with("/scripts/test-db.sh");
    if (preload && *preload && !tool) env["LD_PRELOAD"] = preload;
    return env;
}

// Runs only in the forked child; when exec fails it reports on the child's stderr and exits with
// 127, which run then returns as the exit code.
[[noreturn]] void exec_child(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    auto environment = child_environment(with_php_preload(argv, env));
    auto args = c_strings(argv);
    auto envp = c_strings(environment);
    execve(args[0], args.data(), envp.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

// The extension under test: this build's, or another build of it (the sanitized one) named
// by QUORIX_TEST_EXTENSION.
std::string extension_library() {
    const char* other = std::getenv("QUORIX_TEST_EXTENSION");
    return other && *other ? other : test_paths::kExtension;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& input, std::chrono::milliseconds timeout) {
    // All pipes are close-on-exec; the copies dup2 makes on 0, 1 and 2 lose that flag, so the
    // program keeps only its standard streams.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        exec_child(argv, env);
    }
    // The parent closes the child's ends, so its reads see end of file once the child and its
    // descendants close theirs.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ProcessResult result;
    size_t written = 0;
    // With no input the child's stdin is closed at once, so it reads end of file instead of
    // waiting.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true, killed = false;
    while (outOpen || errOpen) {
        // Both output pipes are read in the same loop, so a child that fills one pipe is not stuck
        // while the other is being read; stdin is written in pieces as the pipe accepts them.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // On timeout the child is killed and unread output is dropped; killed keeps exitCode at
        // -1.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // Without stdin the third entry is left out of the poll; an interrupted poll simply goes
        // round again, and any other failure ends the loop.
        if (poll(fds, in[1] >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // A read of zero or an error marks that stream closed; a child writing 100 KiB to
            // stdout is read as 64 KiB, then 36 KiB, then end of file.
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else {
                (i == 0 ? outOpen : errOpen) = false;
                fds[i].fd = -1;
            }
        }
        // Writes whatever part the pipe takes; stdin is closed after the last byte or a failed
        // write, so the child sees end of file.
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n <= 0 || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        if (!outOpen && out[0] >= 0) {
            close(out[0]);
            out[0] = -1;
        }
        if (!errOpen && err[0] >= 0) {
            close(err[0]);
            err[0] = -1;
        }
        if (outOpen && out[0] < 0) outOpen = false;
        if (errOpen && err[0] < 0) errOpen = false;
    }
    // Closes whatever is still open after a timeout or a poll failure.
    for (int fd : {in[1], out[0], err[0]}) {
        if (fd >= 0) close(fd);
    }
    int status = 0;
    // Blocks until the child ends; after SIGKILL this reaps it.
    waitpid(pid, &status, 0);
    // A killed child reports only its signal, never an exit code.
    if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// Binding to port 0 lets the kernel pick a free port, read back with getsockname; the socket is
// closed before returning, so the port is only free at that moment.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Counts matches that do not overlap: "aaaa" holds "aa" twice, not three times.
size_t count(const std::string& text, const std::string& needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++found;
    return found;
}

// ---- directories and settings ------------------------------------------------------

TempDir::TempDir() {
    // mkdtemp replaces the trailing six X characters in place, hence the mutable copy.
    std::string pattern = (fs::temp_directory_path() / "quorix-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    // Apache workers run as an unprivileged user and must reach scripts, logs and cache.
    fs::permissions(path_, fs::perms::all);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Creates missing parent directories, overwrites an existing file and opens the file to all users.
fs::path TempDir::write(const std::string& relative, const std::string& content) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    // Opens each directory between the file and the root; for "a/b/c.php" that is b, then a, and
    // stops at path_, which the constructor already opened.
    for (fs::path dir = file.parent_path(); dir != path_ && dir.has_parent_path(); dir = dir.parent_path()) {
        fs::permissions(dir, fs::perms::all);
    }
    fs::permissions(file, fs::perms::all);
    return file;
}

PhpConfig::PhpConfig(const TempDir& dir) : dir_(dir.path()) {
    fs::create_directories(dir_ / "cache");
    fs::permissions(dir_ / "cache", fs::perms::all);
    // The log file exists before PHP runs so it can be opened to all users, including Apache
    // workers under another account.
    std::ofstream(log_file()).flush();
    fs::permissions(log_file(), fs::perms::all);
    // Defaults only: set() can replace any of them.
    settings_ = {
        {"quorix.log_file", log_file().string()},
        {"quorix.log_file_cli", log_file().string()},
        {"quorix.log_verbosity_level", "5"},
        {"quorix.cache_dir", (dir_ / "cache").string()},
        {"quorix.tmp_dir", dir_.string()},
        {"quorix.daemon_uri", "tcp://127.0.0.1:1"},
        {"display_errors", "1"},
        {"error_reporting", "-1"},
        {"html_errors", "0"},
    };
}

PhpConfig& PhpConfig::set(const std::string& key, const std::string& value) {
    // A repeated key keeps the last value; returning *this lets calls chain.
    settings_[key] = value;
    return *this;
}

PhpConfig& PhpConfig::without_extension() {
    extension_ = false;
    return *this;
}

PhpConfig& PhpConfig::with_opcache() {
    opcache_ = true;
    return *this;
}

PhpConfig& PhpConfig::with_zend_extension(const fs::path& library, bool beforeQuorix) {
    (beforeQuorix ? loadedBefore_ : loadedAfter_).push_back(library);
    return *this;
}

PhpConfig& PhpConfig::with_extension(const std::string& extension) {
    extensions_.push_back(extension);
    return *this;
}

// Rewrites php.ini on every call, so changes made after a server started reach only processes
// started later. Order: ordinary extensions, opcache, engine extensions asked before Quorix,
// Quorix itself, those asked after, then the settings.
fs::path PhpConfig::ini_file() const {
    const fs::path file = dir_ / "php.ini";
    std::ofstream ini(file);
    for (const auto& extension : extensions_)
        ini << "extension=" << extension << "\n";
    // The build of 8.5 has opcache inside; older ones load it as an engine extension.
    const fs::path opcache = fs::path(test_paths::kPhpExtensionDir) / "opcache.so";
    if (opcache_ && fs::exists(opcache)) ini << "zend_extension=" << opcache.string() << "\n";
    // Scripts that a test has just written are cached at once.
    if (opcache_) ini << "opcache.enable=1\nopcache.enable_cli=1\nopcache.file_update_protection=0\n";
    // Built into PHP 8.5 and on by default in servers: without it means switched off.
    if (!opcache_) ini << "opcache.enable=0\n";
    for (const auto& library : loadedBefore_)
        ini << "zend_extension=" << library.string() << "\n";
    if (extension_) ini << "zend_extension=" << extension_library() << "\n";
    for (const auto& library : loadedAfter_)
        ini << "zend_extension=" << library.string() << "\n";
    // Settings come last, sorted by key, each value in double quotes.
    for (const auto& [key, value] : settings_)
        ini << key << "=\"" << value << "\"\n";
    ini.close();
    fs::permissions(file, fs::perms::all);
    return file;
}

fs::path PhpConfig::log_file() const {
    return dir_ / "quorix.log";
}

std::string PhpConfig::log() const {
    return read_file(log_file());
}

// ---- commands -------------------------------------------------------------------------

namespace {

// REDIRECT_STATUS satisfies php-cgi's force-redirect check, without which it refuses to run the
// script.
std::map<std::string, std::string> cgi_environment(const CgiRequest& request) {
    std::map<std::string, std::string> env = {
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_METHOD", request.method},
        {"SCRIPT_FILENAME", request.script},
        {"SCRIPT_NAME", "/" + fs::path(request.script).filename().string()},
        {"QUERY_STRING", request.query},
        {"SERVER_NAME", "localhost"},
        {"REDIRECT_STATUS", "200"},
    };
    // Script /tmp/x/a.php with query "q=1" and no requestUri gives "/a.php?q=1".
    env["REQUEST_URI"] = !request.requestUri.empty() ? request.requestUri
                         : request.query.empty()     ? env["SCRIPT_NAME"]
                                                     : env["SCRIPT_NAME"] + "?" + request.query;
    // A body is announced as a form post of its exact byte length.
    if (!request.body.empty()) {
        env["CONTENT_LENGTH"] = std::to_string(request.body.size());
        env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    }
    // Request variables come last and can replace any of the above.
    for (const auto& [key, value] : request.env)
        env[key] = value;
    return env;
}

}  // namespace

ProcessResult run_cgi(const PhpConfig& config, const CgiRequest& request) {
    auto env = cgi_environment(request);
    // PHPRC and -c name the same file; ini_file is called twice and writes it both times.
    env["PHPRC"] = config.ini_file().string();
    return run({test_paths::kPhpCgi, "-c", config.ini_file().string()}, env, request.body);
}

ProcessResult run_cli(const PhpConfig& config, const std::string& script,
                      const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test_paths::kPhpCli, "-c", config.ini_file().string(), script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

ProcessResult run_cli_code(const PhpConfig& config, const std::string& code) {
    // The code is passed as a single argument to -r without a shell, so it needs no shell quoting.
    return run({test_paths::kPhpCli, "-c", config.ini_file().string(), "-r", code});
}

// ---- servers ----------------------------------------------------------------------------

Server::~Server() {
    stop();
}

bool Server::running() const {
    if (pid_ <= 0) return false;
    // Ended but not yet waited for is not running (kill() would still find it).
    siginfo_t info{};
    // With WNOWAIT the ended child stays waitable for stop(); si_pid stays 0 while it has not
    // exited.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void Server::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const fs::path& output) {
    // Returns at once in the parent; callers then wait for the port.
    pid_ = fork();
    if (pid_ == 0) {
        // The child leads its own process group so stop can signal every worker it forks.
        setpgid(0, 0);
        // Standard output and errors both append to one file in the test directory.
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        dup2(fd, 1);
        dup2(fd, 2);
        exec_child(argv, env);
    }
}

// Sends SIGTERM to the whole group and polls for the leader's exit for up to 500 × 10 ms = 5 s
// before SIGKILL; afterwards pid_ is -1, so a second call returns at once.
void Server::stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

HttpResponse HttpServer::get(const std::string& path, const std::vector<std::string>& curlArgs) const {
    // -i puts the response headers into the output, split from the body at the first blank line;
    // --max-time limits curl to 30 seconds, under run's 60-second default.
    std::vector<std::string> argv = {test_paths::kCurl, "-s", "-i", "--max-time", "30"};
    argv.insert(argv.end(), curlArgs.begin(), curlArgs.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    const ProcessResult result = run(argv);
    HttpResponse response;
    const auto split = result.out.find("\r\n\r\n");
    response.headers = result.out.substr(0, split);
    if (split != std::string::npos) response.body = result.out.substr(split + 4);
    // The status starts after "HTTP/1.1 " at offset 9: "HTTP/1.1 404 Not Found" gives 404. Output
    // without a blank line counts as headers only.
    if (response.headers.size() > 12) response.status = std::atoi(response.headers.c_str() + 9);
    return response;
}

HttpResponse HttpServer::fetch(const std::string& path, const std::string& headers) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 30-second receive timeout bounds each read.
    const timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string raw;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // An HTTP/1.0 request makes the server close the connection after responding, which ends
        // the read loop.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
                raw.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    HttpResponse response;
    const auto split = raw.find("\r\n\r\n");
    // A failed connect, write or read, or a response without a blank line, leaves status 0.
    if (split == std::string::npos) return response;
    response.headers = raw.substr(0, split);
    response.body = raw.substr(split + 4);
    if (response.headers.size() > 12) response.status = std::atoi(response.headers.c_str() + 9);
    return response;
}

void Server::wait_for_port(int port) {
    // Tries a connect every 20 ms for eventually's default 10 seconds, then throws.
    const bool up = eventually([&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return connected;
    });
    if (!up) throw std::runtime_error("server did not start listening on port " + std::to_string(port));
}

BuiltinServer::BuiltinServer(const PhpConfig& config, const fs::path& docroot) {
    port_ = free_port();
    // -S runs PHP's built-in web server on docroot; the server gets no extra environment
    // variables, and its output goes to the config directory.
    start({test_paths::kPhpCli, "-c", config.ini_file().string(), "-S", "127.0.0.1:" + std::to_string(port_),
           "-t", docroot.string()},
          {}, config.dir() / "builtin-server.out");
    wait_for_port(port_);
}

BuiltinServer::~BuiltinServer() {
    stop();
}

bool ApacheServer::available() {
    // Available only when all three configured paths are non-empty.
    return *test_paths::kApache && *test_paths::kApachePhpModule && *test_paths::kCurl;
}

ApacheServer::ApacheServer(const PhpConfig& config, const fs::path& docroot, const TempDir& dir) {
    port_ = free_port();
    configFile_ = dir.path() / "httpd.conf";
    // Modules other than PHP are loaded from this fixed directory.
    const std::string modules = "/usr/lib/apache2/modules/";
    std::ofstream conf(configFile_);
    // Pid file, mutexes and error log stay inside the test directory; prefork runs at most four
    // workers as nobody, which is why TempDir opens its files to all users.
    conf << "ServerRoot " << dir.path().string() << "\n"
         << "ServerName localhost\n"
         << "Listen 127.0.0.1:" << port_ << "\n"
         << "PidFile " << (dir.path() / "httpd.pid").string() << "\n"
         << "DefaultRuntimeDir " << dir.path().string() << "\n"
         << "Mutex file:" << dir.path().string() << " default\n"
         << "ErrorLog " << (dir.path() / "httpd-error.log").string() << "\n"
         << "LoadModule mpm_prefork_module " << modules << "mod_mpm_prefork.so\n"
         << "LoadModule authz_core_module " << modules << "mod_authz_core.so\n"
         << "LoadModule dir_module " << modules << "mod_dir.so\n"
         << "LoadModule php_module " << test_paths::kApachePhpModule << "\n"
         << "User nobody\nGroup nogroup\n"
         << "StartServers 2\nMinSpareServers 2\nMaxSpareServers 4\nMaxRequestWorkers 4\n"
         << "PHPIniDir " << config.ini_file().parent_path().string() << "\n"
         << "DocumentRoot " << docroot.string() << "\n"
         << "<Directory " << docroot.string() << ">\n  Require all granted\n</Directory>\n"
         << "<FilesMatch \"\\.php$\">\n  SetHandler application/x-httpd-php\n</FilesMatch>\n";
    conf.close();
    // -DFOREGROUND keeps Apache's parent as the forked child, so stop's group signal reaches its
    // workers.
    start({test_paths::kApache, "-f", configFile_.string(), "-DFOREGROUND"}, {}, dir.path() / "httpd.out");
    wait_for_port(port_);
}

ApacheServer::~ApacheServer() {
    stop();
}

bool FpmPool::available() {
    return *test_paths::kPhpFpm && *test_paths::kCgiFcgi;
}

FpmPool::FpmPool(const PhpConfig& config, const TempDir& dir, int workers, const std::string& user,
                 int maxRequests) {
    port_ = free_port();
    const fs::path conf = dir.path() / "php-fpm.conf";
    // daemonize = no and -F keep the master as the forked process; clear_env = no passes the
    // inherited environment, preload included, on to the workers.
    std::ofstream(conf) << "[global]\n"
                        << "error_log = " << (dir.path() / "fpm.log").string() << "\n"
                        << "pid = " << (dir.path() / "fpm.pid").string() << "\n"
                        << "daemonize = no\n"
                        << "[www]\n"
                        << "listen = 127.0.0.1:" << port_ << "\n"
                        << "pm = static\n"
                        << "pm.max_children = " << workers << "\n"
                        << "pm.max_requests = " << maxRequests << "\n"
                        << "catch_workers_output = yes\n"
                        << "clear_env = no\n"
                        << (user.empty() ? "" : "user = " + user + "\n");
    // -R lets the master run as root, needed when workers switch to another user.
    start({test_paths::kPhpFpm, "-c", config.ini_file().string(), "-y", conf.string(), "-F", "-R"}, {},
          dir.path() / "fpm.out");
    wait_for_port(port_);
}

FpmPool::~FpmPool() {
    stop();
}

ProcessResult FpmPool::request(const CgiRequest& request) const {
    // cgi-fcgi sends one FastCGI request carrying the CGI variables and the body; its output holds
    // the response headers and body.
    return run({test_paths::kCgiFcgi, "-bind", "-connect", "127.0.0.1:" + std::to_string(port_)},
               cgi_environment(request), request.body);
}

}  // namespace harness
