#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devd/devd_store.h"

// The console's requests list: its filter as the page sends it, its rows as the page reads them.
namespace Devd::Console {

// The parameters of the list's query string (already decoded):
// url, status, min_ms, rule, since, until (milliseconds since the epoch), page, per_page.
// Unknown ones are ignored; nullopt with `error` naming a bad one.
std::optional<RequestFilter> parseRequestFilter(const std::multimap<std::string, std::string>& parameters,
                                                std::string& error);

nlohmann::json summaryJson(const RequestSummary& summary);

}  // namespace Devd::Console
