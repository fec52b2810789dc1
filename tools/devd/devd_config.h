#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "config.pb.h"
#include "support/kaccess_token.h"

// The daemon's configuration file, JSON:
//
//   {"id": 3,
//    "namespaces": {
//      "monitor": {"rules": {"json": [ ... ]}},
//      "demo": {"flag": {"bool": true}, "n": {"int": -5}, "u": {"uint": 5},
//               "d": {"double": 1.5}, "s": {"string": "x"}, "nothing": {"empty": null}}}}
//
// Each value is an object with exactly one member naming its kind; "json" carries any JSON
// value, which is served as JSON text. "id" is optional; namespaces and values keep the
// order of the file. "token_signing_keys" ({"current": KEY, "previous": KEY}, Ed25519
// private keys of 64 hex digits) stays with the daemon: the configuration it serves carries
// their public keys as "scry"/"token_public_keys" instead.
namespace Devd {

struct ParsedConfig {
    korva::protobuf::Config::Set set;  // its id is the file's, or 0 when the file gives none
    std::optional<std::uint32_t> fileId;
    KSigningKeys signingKeys;  // never part of `set`
};

// Parses the file format; nullopt with `error` (naming the offending member) on failure.
std::optional<ParsedConfig> parseConfig(std::string_view text, std::string& error);
std::optional<ParsedConfig> loadConfigFile(const std::string& path, std::string& error);

// The set described by `text` with the id it names (0 when none); throws
// std::invalid_argument on a malformed text. For code that builds configurations in place.
korva::protobuf::Config::Set configFromJson(std::string_view text);

// The id a reloaded configuration gets: the file's when it names one other than
// `previous`, else `previous` + 1 (skipping 0, which means "not configured").
std::uint32_t nextConfigId(std::uint32_t previous, std::optional<std::uint32_t> fileId);

// Notices when a file changes, by its modification time, size and inode.
class FileWatch {
  public:
    explicit FileWatch(std::string path);
    // True when the file looks different from the last call (or construction); a file
    // that disappears counts as a change once.
    bool changed();

  private:
    struct Signature {
        bool exists = false;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const Signature& other) const;
    };
    Signature read() const;

    std::string path_;
    Signature last_;
};

}  // namespace Devd
