/*
 * Turns namespaces of typed values into the development daemon's configuration file text, or into
 * the store's records. Each value is an object with one key naming its kind. config_records
 * converts each value with variant_of, and write_config_cache stores such records under an id in
 * the cache file of the config's "cache" directory.
 */
#include "config_support.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "config/korvaphp_config.h"

namespace harness {

using nlohmann::json;

namespace {

// Exactly one key is accepted. For example, {"int": 5} gives an integer variant of 5, while {},
// two keys or an unknown kind throw invalid_argument.
KVariant variant_of(const json& typed) {
    if (!typed.is_object() || typed.size() != 1)
        throw std::invalid_argument("not a typed value: " + typed.dump());
    const std::string& kind = typed.begin().key();
    const json& value = typed.begin().value();
    // The "json" kind keeps its value as serialized text, so {"json": [1,2]} becomes a variant
    // created from "[1,2]".
    if (kind == "json") return KVariant::createJson(value.dump());
    if (kind == "bool") return KVariant(value.get<bool>());
    if (kind == "int") return KVariant(value.get<int64_t>());
    if (kind == "uint") return KVariant(value.get<uint64_t>());
    if (kind == "double") return KVariant(value.get<double>());
    if (kind == "string") return KVariant(value.get<std::string>());
    // The "empty" kind ignores whatever value it carries.
    if (kind == "empty") return KVariant();
    throw std::invalid_argument("unknown value kind " + kind);
}

}  // namespace

std::string daemon_config_file(const json& namespaces, uint32_t id) {
    return json{{"id", id}, {"namespaces", namespaces}}.dump();
}

KorvaPHP::ConfRecords config_records(const json& namespaces) {
    KorvaPHP::ConfRecords records;
    for (const auto& [space, values] : namespaces.items()) {
        for (const auto& [name, typed] : values.items())
            records[space][name] = variant_of(typed);
    }
    return records;
}

void write_config_cache(const PhpConfig& config, uint32_t id, const KorvaPHP::ConfRecords& records) {
    KorvaPHP::Cache cache(KorvaPHP::Config::kCacheFileName, (config.dir() / "cache").string());
    // ASSERT_TRUE in a void helper only returns from the helper, and the calling test goes on
    // unless it checks for fatal failures.
    ASSERT_TRUE(cache.is_open()) << cache.path();
    ASSERT_TRUE(cache.set_records(id, records));
}

}  // namespace harness
