/*
 * Decides whether a job may be queued or a connection opened. checkCommand finds a command-line
 * job's program on kJobPath, then requires a plain absolute path that matches one of the policy's
 * fnmatch patterns. httpRefusal takes the URL's host through libcurl's URL parser, checks it
 * against the allowed hosts and refuses address literals in the blocked ranges. addressRefusal
 * applies the same range test to each socket address a host resolves to. Both range checks go
 * through refused_address, which treats IPv4-mapped IPv6 as IPv4.
 */
#include "devd/devd_jobs_policy.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

namespace Devd::Jobs {

namespace {

// Address blocks no job reaches unless allowed: link-local, and where clouds serve instance
// metadata and credentials.
struct Block {
    // Only the first `bits` bits of `prefix` count; the rest of the array stays zero.
    int family;
    std::array<unsigned char, 16> prefix;
    unsigned bits;
};

// Each block is tested only against addresses of its own family.
const std::array<Block, 4> kRefusedBlocks = {{
    {AF_INET, {169, 254}, 16},                 // link-local, 169.254.169.254 metadata
    {AF_INET, {100, 100, 100, 200}, 32},       // Alibaba Cloud metadata
    {AF_INET6, {0xfe, 0x80}, 10},              // link-local
    {AF_INET6, {0xfd, 0x00, 0x0e, 0xc2}, 32},  // AWS metadata, fd00:ec2::254
}};

// Compares bits/8 whole bytes, then the top bits%8 bits of the next byte under a mask. For a
// 10-bit block, one byte is compared and then the next under 0xff << 6, which keeps 0xc0. So
// 0xfe,0x80 and 0xfe,0xbf both match, because 0xbf & 0xc0 is 0x80. For a 16-bit block, rest is 0
// and two bytes decide.
bool in_block(const unsigned char* address, const Block& block) {
    const unsigned whole = block.bits / 8;
    if (std::memcmp(address, block.prefix.data(), whole) != 0) return false;
    const unsigned rest = block.bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (address[whole] & mask) == (block.prefix[whole] & mask);
}

// The bytes of an address and its family, IPv4-mapped IPv6 taken as the IPv4 it is.
bool refused_address(int family, const unsigned char* bytes) {
    // An IPv4-mapped address (ten zero bytes, then 0xff 0xff) is checked on its last four bytes
    // against the IPv4 blocks, so a blocked IPv4 address cannot pass by being written as IPv6.
    if (family == AF_INET6) {
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) return refused_address(AF_INET, bytes + 12);
    }
    return std::any_of(kRefusedBlocks.begin(), kRefusedBlocks.end(),
                       [&](const Block& block) { return block.family == family && in_block(bytes, block); });
}

std::string address_text(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    // "?" stands in the refusal text when inet_ntop cannot format the bytes.
    return inet_ntop(family, bytes, text, sizeof text) ? text : "?";
}

std::string refusal_of(const std::string& text) {
    return fmt::format("The address {} is link-local or serves cloud metadata; the daemon refuses it", text);
}

// Deleters for the libcurl handle and strings, so url_host frees them on every return path.
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlText {
    void operator()(char* text) const { curl_free(text); }
};

// The host of an http(s) URL, without the brackets of an IPv6 literal; empty when there is none.
std::string url_host(const std::string& target) {
    const std::unique_ptr<CURLU, UrlFree> url(curl_url());
    char* host = nullptr;
    // A failed allocation, an unparsable URL or a URL without a host all give an empty host, which
    // httpRefusal reports as not a valid url.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    const std::unique_ptr<char, CurlText> owned(host);
    std::string text = host;
    // "[::1]" becomes "::1", so inet_pton can read an IPv6 literal and allowedHosts entries are
    // compared without brackets.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    return text;
}

// Exact match apart from letter case; the four-iterator std::equal also requires equal lengths, so
// no patterns or subdomains are allowed.
bool same_host(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The program as an absolute path: itself when it has a "/", else the first executable of
// that name on the job PATH.
std::string resolve(const std::string& program) {
    // Any slash returns the name unchanged, relative ones included; plain_absolute then rejects
    // those that do not start with "/".
    if (program.find('/') != std::string::npos) return program;
    std::string_view path = kJobPath;
    // Tries each colon-separated entry in order. For "ls", that is /usr/local/bin/ls, then
    // /usr/bin/ls, then /bin/ls, and the first that access() finds executable wins.
    while (!path.empty()) {
        const std::size_t colon = path.find(':');
        const std::string candidate = std::string(path.substr(0, colon)) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    }
    return {};
}

// "/usr/bin/../../tmp/x" would pass a pattern of "/usr/bin/*".
bool plain_absolute(const std::string& path) {
    // Every component after a slash must be non-empty and not "." or "..". "/usr/bin" passes
    // through "usr" and "bin", while "//x", "/a/" and "/a/./b" are refused.
    if (!path.starts_with('/')) return false;
    std::string_view rest = path;
    while (!rest.empty()) {
        rest.remove_prefix(1);
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return true;
}

}  // namespace

// Checks run in order: enabled, non-empty command line, found on the PATH, then allowed. Only the
// program path is matched; the remaining arguments are not checked.
CommandCheck checkCommand(const JobSpec& job, const CommandPolicy& policy) {
    if (!policy.enabled) return {{}, "Command-line jobs are disabled in the daemon's configuration"};
    if (job.arguments.empty()) return {{}, "The job has no command line"};
    const std::string executable = resolve(job.arguments.front());
    if (executable.empty())
        return {{}, fmt::format("'{}' is not found on the job PATH {}", job.arguments.front(), kJobPath)};
    const bool allowed =
        plain_absolute(executable) &&
        std::any_of(policy.allowed.begin(), policy.allowed.end(), [&](const std::string& pattern) {
            return ::fnmatch(pattern.c_str(), executable.c_str(), 0) == 0;
        });
    if (!allowed) return {{}, fmt::format("'{}' is not among the commands the daemon allows", executable)};
    return {executable, {}};
}

// A host name passes here unless the allowlist excludes it; its resolved addresses are checked as
// the connection is opened.
std::string httpRefusal(const JobSpec& job, const HttpPolicy& policy) {
    const std::string host = url_host(job.target);
    if (host.empty()) return "Not a valid url";
    if (!policy.allowedHosts.empty() &&
        std::none_of(policy.allowedHosts.begin(), policy.allowedHosts.end(),
                     [&](const std::string& allowed) { return same_host(allowed, host); }))
        return fmt::format("The host '{}' is not among the hosts the daemon allows", host);
    if (policy.allowLinkLocal) return {};
    unsigned char bytes[16] = {};
    // inet_pton returns 1 only for a valid literal of that family, so only address literals reach
    // the range test.
    for (const int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, host.c_str(), bytes) == 1 && refused_address(family, bytes))
            return refusal_of(address_text(family, bytes));
    }
    return {};
}

std::string addressRefusal(const sockaddr* address, const HttpPolicy& policy) {
    // A null address is allowed, and so is any family other than AF_INET and AF_INET6.
    if (policy.allowLinkLocal || !address) return {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // sin_addr holds the address in network byte order, so its bytes compare directly with the
        // block prefixes.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
        if (refused_address(AF_INET, bytes)) return refusal_of(address_text(AF_INET, &v4->sin_addr));
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (refused_address(AF_INET6, v6->sin6_addr.s6_addr))
            return refusal_of(address_text(AF_INET6, &v6->sin6_addr));
    }
    return {};
}

}  // namespace Devd::Jobs
