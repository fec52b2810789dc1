#include "devd/devd_endpoint.h"

#include <arpa/inet.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace Devd {

namespace {

constexpr std::string_view kIpc = "ipc://";
constexpr std::string_view kTcp = "tcp://";
// These are the setuid, setgid, sticky and rwx bits; parseSocketMode rejects any value above them.
constexpr mode_t kPermissionBits = 07777;

std::string system_error(int number) {
    return std::strerror(number);
}

// The host of tcp://HOST:PORT, brackets of an IPv6 literal removed.
std::string_view tcp_host(std::string_view endpoint) {
    std::string_view rest = endpoint.substr(kTcp.size());
    const std::size_t colon = rest.rfind(':');
    std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

bool loopback(std::string_view host) {
    if (host == "localhost") return true;
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool group_id(const std::string& name, gid_t& gid, std::string& error) {
    unsigned long number = 0;
    const auto [end, problem] = std::from_chars(name.data(), name.data() + name.size(), number);
    // Text made only of decimal digits is taken as a numeric gid without a lookup. "1000" gives
    // 1000, while "1000x" goes to getgrnam_r.
    if (problem == std::errc() && end == name.data() + name.size()) {
        gid = static_cast<gid_t>(number);
        return true;
    }
    std::array<char, 16384> buffer{};
    group entry{};
    group* found = nullptr;
    // getgrnam_r returns 0 with found null when the group does not exist. The error therefore gets
    // a system message only on a real failure, such as an entry that does not fit the buffer.
    const int failure = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (!found) {
        error = fmt::format("no group '{}'{}", name, failure ? ": " + system_error(failure) : "");
        return false;
    }
    gid = found->gr_gid;
    return true;
}

// Sets the process umask for the life of the object.
class UmaskScope {
  public:
    // umask returns the previous mask, which the destructor restores. The mask is per process, so
    // files created by other threads during the scope get it too.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t previous_;
};

// The directory of a socket file, made (searchable by all, like /run) when missing.
bool ensure_directory(const std::filesystem::path& socketPath, std::string& error) {
    const std::filesystem::path directory = socketPath.parent_path();
    // A bare file name lives in the current directory, so there is nothing to create.
    if (directory.empty()) return true;
    std::error_code problem;
    if (std::filesystem::is_directory(directory, problem)) return true;
    // Only the last directory level is created. EEXIST covers another process creating the
    // directory between the check and mkdir.
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = fmt::format("cannot create {}: {}", directory.string(), system_error(errno));
        return false;
    }
    return true;
}

bool bind_ipc(ZMQ::Socket& socket, const std::string& endpoint, const EndpointAccess& access,
              std::string& error) {
    const std::string path = endpoint.substr(kIpc.size());
    // Abstract ('@') and wildcard names have no file to chown or chmod, so they are refused.
    if (path.starts_with('@') || path == "*") {
        error = fmt::format(
            "{}: the socket needs a file of its own, whose mode and group say who may connect", endpoint);
        return false;
    }
    // Passing -1 to chown leaves the group unchanged when no group is configured.
    gid_t gid = static_cast<gid_t>(-1);
    if (!access.socketGroup.empty() && !group_id(access.socketGroup, gid, error)) return false;
    if (!ensure_directory(path, error)) return false;
    {
        // With mask 0177, the new socket file gets mode 0600 at most, so no other user can connect
        // before chmod runs.
        const UmaskScope closed(0177);
        if (!socket.bind(endpoint)) {
            error = fmt::format("cannot bind {}: {}", endpoint, ZMQ::errnoAsString(socket.lastErrno()));
            return false;
        }
    }
    if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
        ::chmod(path.c_str(), access.socketMode) != 0) {
        error = fmt::format("cannot give {} the group '{}' and mode {:04o}: {}", path, access.socketGroup,
                            access.socketMode, system_error(errno));
        // The bind is undone so that a socket file with the wrong group or mode is not left
        // listening.
        socket.unbind(endpoint);
        return false;
    }
    return true;
}

}  // namespace

bool endpointAllowed(const std::string& endpoint, const EndpointAccess& access, std::string& error) {
    // Transports other than TCP pass without any check.
    if (!endpoint.starts_with(kTcp) || access.beyondLoopback || loopback(tcp_host(endpoint))) return true;
    error = fmt::format(
        "{} is not a loopback address: any host that reaches it could run jobs here "
        "(--listen-beyond-loopback allows it)",
        endpoint);
    return false;
}

bool bindEndpoint(ZMQ::Socket& socket, const std::string& endpoint, const EndpointAccess& access,
                  std::string& error) {
    if (!endpointAllowed(endpoint, access, error)) return false;
    if (endpoint.starts_with(kIpc)) return bind_ipc(socket, endpoint, access, error);
    if (!socket.bind(endpoint)) {
        error = fmt::format("cannot bind {}: {}", endpoint, ZMQ::errnoAsString(socket.lastErrno()));
        return false;
    }
    return true;
}

bool parseSocketMode(const std::string& text, mode_t& mode) {
    unsigned value = 0;
    // The text is read in base 8, so "0660" and "660" both give 0660. "8" and "-1" fail to parse,
    // and "10000" exceeds kPermissionBits.
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    if (text.empty() || problem != std::errc() || end != text.data() + text.size() || value > kPermissionBits)
        return false;
    mode = static_cast<mode_t>(value);
    return true;
}

}  // namespace Devd
