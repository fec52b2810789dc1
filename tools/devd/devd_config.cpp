/*
 * Reads the daemon's JSON configuration into a ParsedConfig: parseConfig parses with a depth
 * limit, parseDocument checks the top-level members and builds the protobuf set namespace by
 * namespace through fillValue, and servePublicKeys then adds the public half of any signing keys
 * to the "scry" namespace. Problems are thrown internally as ConfigError and become nullopt with
 * an error text in parseConfig, which loadConfigFile wraps for a file and configFromJson for
 * callers that want an exception. nextConfigId picks the id after a reload, and FileWatch tells
 * from stat data whether the file changed between calls to changed().
 */
#include "devd/devd_config.h"

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace Devd {

namespace {

using Json = nlohmann::ordered_json;
using korva::protobuf::Config::Value;

// Beyond any real configuration and the extension's own limit, and far from the stack's:
// writing a "json" value out again recurses once per level.
constexpr int kMaxDepth = 512;

constexpr const char* kSigningKeysMember = "token_signing_keys";
constexpr const char* kScryNamespace = "scry";
constexpr const char* kPublicKeysValue = "token_public_keys";

// A type of its own, so that parseConfig can tell validation failures, worded "where: what", from
// JSON syntax errors.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ConfigError(where + ": " + what);
}

// The spec is an object with exactly one member whose key names the kind: {"int": -5} gives
// KIND_INT64 holding -5.
void fillValue(const std::string& where, const Json& spec, Value& value) {
    if (!spec.is_object() || spec.size() != 1)
        fail(where, "expected an object with one member: empty, bool, int, uint, double, string or json");
    const std::string& kind = spec.begin().key();
    const Json& data = spec.begin().value();
    if (kind == "empty") {
        if (!data.is_null()) fail(where, "\"empty\" takes null");
        value.set_kind(Value::KIND_EMPTY);
    } else if (kind == "bool") {
        if (!data.is_boolean()) fail(where, "expected true or false");
        value.set_kind(Value::KIND_BOOL);
        value.set_bool_value(data.get<bool>());
    } else if (kind == "int") {
        if (!data.is_number_integer()) fail(where, "expected an integer");
        // Unsigned JSON above INT64_MAX is refused because get<int64_t> would wrap it:
        // 9223372036854775808 fails, while 5, held as unsigned, passes.
        if (data.is_number_unsigned() && data.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
            fail(where, "integer out of range");
        value.set_kind(Value::KIND_INT64);
        value.set_int64_value(data.get<std::int64_t>());
    } else if (kind == "uint") {
        // Both -5 and 5.0 are refused here: the first is signed, the second a float.
        if (!data.is_number_unsigned()) fail(where, "expected a non-negative integer");
        value.set_kind(Value::KIND_UINT64);
        value.set_uint64_value(data.get<std::uint64_t>());
    } else if (kind == "double") {
        if (!data.is_number()) fail(where, "expected a number");
        value.set_kind(Value::KIND_DOUBLE);
        value.set_double_value(data.get<double>());
    } else if (kind == "string") {
        if (!data.is_string()) fail(where, "expected a string");
        value.set_kind(Value::KIND_STRING);
        value.set_string_value(data.get<std::string>());
    } else if (kind == "json") {
        value.set_kind(Value::KIND_JSON);
        // Any JSON is accepted and stored as its serialised text.
        value.set_json_value(data.dump());
    } else {
        fail(where, "unknown kind \"" + kind + "\"");
    }
}

// PHP processes get the public keys only, as "scry"/"token_public_keys": they can check a
// token but not make one.
void servePublicKeys(ParsedConfig& parsed) {
    const KAccessKeys keys = parsed.signingKeys.publicKeys();
    // Nothing is added when neither public key is present; when only one is, the other is served
    // as an empty string.
    if (!keys.publicCurrent() && !keys.publicPrevious()) return;
    Json ring = Json::object();
    const auto hex = [](const std::optional<KEd25519Key>& key) { return key ? ked25519_key_hex(*key) : ""; };
    ring["current"] = hex(keys.publicCurrent());
    ring["previous"] = hex(keys.publicPrevious());
    korva::protobuf::Config::Namespace* scry = nullptr;
    for (auto& space : *parsed.set.mutable_namespaces()) {
        if (space.name() == kScryNamespace) scry = &space;
    }
    if (!scry) {
        scry = parsed.set.add_namespaces();
        scry->set_name(kScryNamespace);
    }
    // A file that sets token_public_keys itself is refused, so the served keys come only from
    // token_signing_keys.
    for (const auto& value : scry->values()) {
        if (value.name() == kPublicKeysValue)
            fail(std::string("namespaces.scry.") + kPublicKeysValue, "is made from \"token_signing_keys\"");
    }
    auto& value = *scry->add_values();
    value.set_name(kPublicKeysValue);
    value.set_kind(Value::KIND_JSON);
    value.set_json_value(ring.dump());
}

ParsedConfig parseDocument(const Json& document) {
    if (!document.is_object()) fail("configuration", "expected a JSON object");
    ParsedConfig parsed;
    for (const auto& [key, member] : document.items()) {
        if (key == "id") {
            // Negative numbers and floats fail is_number_unsigned; larger values do not fit a
            // 32-bit id.
            if (!member.is_number_unsigned() || member.get<std::uint64_t>() > 0xFFFFFFFFu)
                fail("id", "expected an integer from 0 to 4294967295");
            parsed.fileId = static_cast<std::uint32_t>(member.get<std::uint64_t>());
        } else if (key == kSigningKeysMember) {
            auto keys = KSigningKeys::fromJson(member.dump());
            if (!keys)
                fail(key,
                     "expected {\"current\": KEY, \"previous\": KEY}, Ed25519 private keys of 64 hex digits");
            parsed.signingKeys = *keys;
        } else if (key != "namespaces") {
            fail(key, "unknown member (expected \"id\", \"namespaces\" and \"token_signing_keys\")");
        }
    }
    // The set carries 0 when the file names no id, while fileId stays empty so that nextConfigId
    // can tell the two apart.
    parsed.set.set_id(parsed.fileId.value_or(0));
    const auto namespaces = document.find("namespaces");
    if (namespaces == document.end()) {
        servePublicKeys(parsed);
        return parsed;
    }
    if (!namespaces->is_object()) fail("namespaces", "expected an object of namespaces");
    for (const auto& [spaceName, values] : namespaces->items()) {
        const std::string where = "namespaces." + spaceName;
        if (!values.is_object()) fail(where, "expected an object of values");
        auto& space = *parsed.set.add_namespaces();
        space.set_name(spaceName);
        for (const auto& [valueName, spec] : values.items()) {
            auto& value = *space.add_values();
            value.set_name(valueName);
            fillValue(where + "." + valueName, spec, value);
        }
    }
    servePublicKeys(parsed);
    return parsed;
}

}  // namespace

std::optional<ParsedConfig> parseConfig(std::string_view text, std::string& error) {
    // Called by the parser at each event; throwing at the start of an object or array at depth 512
    // stops parsing before the document gets any deeper.
    const auto limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth)
            fail("configuration", fmt::format("nested deeper than {} levels", kMaxDepth));
        return true;
    };
    try {
        return parseDocument(Json::parse(text, limitDepth));
    } catch (const ConfigError& problem) {
        error = problem.what();
    } catch (const Json::exception& problem) {
        error = std::string("invalid JSON: ") + problem.what();
    }
    return std::nullopt;
}

std::optional<ParsedConfig> loadConfigFile(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // An empty file inserts no characters, which sets failbit on text, so it is reported as
    // unreadable rather than as invalid JSON.
    if (!(file && text << file.rdbuf())) {
        error = "cannot read the file";
        return std::nullopt;
    }
    return parseConfig(text.str(), error);
}

korva::protobuf::Config::Set configFromJson(std::string_view text) {
    std::string error;
    auto parsed = parseConfig(text, error);
    if (!parsed) throw std::invalid_argument(error);
    return std::move(parsed->set);
}

std::uint32_t nextConfigId(std::uint32_t previous, std::optional<std::uint32_t> fileId) {
    // A new file id wins, otherwise the id counts on: previous 3 with file id 7 gives 7, with file
    // id 3 or none gives 4, and 4294967295 wraps to 0, which is skipped for 1.
    if (fileId && *fileId != previous) return *fileId;
    const std::uint32_t next = previous + 1;
    return next == 0 ? 1 : next;
}

// ---- FileWatch ----------------------------------------------------------------

bool FileWatch::Signature::operator==(const Signature& other) const {
    // A new inode counts as a change even at equal size and time, so a file replaced by a rename
    // is noticed.
    return exists == other.exists && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

// last_ starts at the current state, so changed() reports only what happens after construction.
FileWatch::FileWatch(std::string path) : path_(std::move(path)), last_(read()) {}

FileWatch::Signature FileWatch::read() const {
    struct stat status {};
    Signature signature;
    // A failed stat, a missing file included, returns the signature as it was default-constructed.
    if (::stat(path_.c_str(), &status) != 0) return signature;
    signature.exists = true;
    signature.inode = status.st_ino;
    signature.size = status.st_size;
    signature.modified = status.st_mtim;
    return signature;
}

// last_ moves to the new state, so each change is reported once.
bool FileWatch::changed() {
    const Signature now = read();
    if (now == last_) return false;
    last_ = now;
    return true;
}

}  // namespace Devd
