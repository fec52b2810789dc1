#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devd/devd_scry_sql_view.h"

// `quorix-devd scry`: what Scry collected for one request, read from the daemon's records
// (one JSON object per line, as --output writes them) and shown for a person to read.
namespace Devd {

// Request ids that have Scry records, in the order they first appear.
std::vector<std::uint32_t> scryRequestIds(const std::vector<nlohmann::json>& records);

// The readable view of request `requestId`: headers, bodies (decoded, cut to `bodyChars`
// characters with the full size given), superglobals with changed values marked, errors
// and exceptions with their backtraces, the functions by inclusive time, and the SQL.
std::string renderScryRequest(const std::vector<nlohmann::json>& records, std::uint32_t requestId,
                              std::size_t bodyChars = 2000, const SqlViewOptions& sqlOptions = {});

// Decodes standard Base64; nullopt when the text is not Base64.
std::optional<std::string> base64Decode(const std::string& text);

std::string scryHelpText();

}  // namespace Devd
