#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `quorix-devd purge`: removes what a user asks to forget from what the daemon keeps.
namespace Devd {

// One request's data, or everything received before a time (seconds since the epoch).
struct PurgeRequest {
    std::optional<std::uint32_t> requestId{};
    std::optional<std::int64_t> before{};
};

// A place the daemon keeps request data in. Each store of the daemon has one.
class PurgeTarget {
  public:
    virtual ~PurgeTarget() = default;
    virtual std::string name() const = 0;
    // The number of entries removed, or nullopt with `error`.
    virtual std::optional<std::size_t> purge(const PurgeRequest& request, std::string& error) = 0;
};

// A record file (--output): its lines of the request, or older than the time.
class RecordFilePurge final : public PurgeTarget {
  public:
    explicit RecordFilePurge(std::string path) : path_(std::move(path)) {}
    std::string name() const override { return path_; }
    std::optional<std::size_t> purge(const PurgeRequest& request, std::string& error) override;

  private:
    std::string path_;
};

struct PurgeCommand {
    PurgeRequest request;
    std::vector<std::unique_ptr<PurgeTarget>> targets;
};

// The arguments after "purge"; nullopt with `error` on a bad one.
std::optional<PurgeCommand> parsePurgeArguments(const std::vector<std::string_view>& arguments,
                                                std::string& error);

// "1765650000" or "2026-12-13T18:20:00Z"; nullopt when it is neither.
std::optional<std::int64_t> parsePurgeTime(std::string_view text);

std::string purgeHelpText();

}  // namespace Devd
