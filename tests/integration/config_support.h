#pragma once

// The daemon's configuration in tests: any namespaces of typed values, served by the
// development daemon or prepared in the cache as the worker would write it, so that a
// process starts with them. Namespaces use the development daemon's file format:
//   {"monitor": {"rules": {"json": [...]}}, "demo": {"on": {"bool": true}}}

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/korvaphp_cache.h"
#include "php_harness.h"

namespace harness {

// The development daemon's configuration file with `namespaces` under `id`.
std::string daemon_config_file(const nlohmann::json& namespaces, uint32_t id = 1);

// `namespaces` as the configuration store keeps them.
KorvaPHP::ConfRecords config_records(const nlohmann::json& namespaces);

// Writes the configuration cache of `config`'s cache directory.
void write_config_cache(const PhpConfig& config, uint32_t id, const KorvaPHP::ConfRecords& records);
inline void write_config_cache(const PhpConfig& config, uint32_t id, const nlohmann::json& namespaces) {
    write_config_cache(config, id, config_records(namespaces));
}

}  // namespace harness
