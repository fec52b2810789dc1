#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The SQL part of `quorix-devd scry`: the connections, statements and transactions one
// collected request reported, grouped by connection, with totals and the slowest statements.
namespace Devd {

struct SqlViewOptions {
    bool backtraces = false;  // each statement's backtrace, with the call arguments
    std::size_t slowest = 5;  // statements listed by duration under the totals
};

class ScrySqlView {
  public:
    // Keeps the payload of SCRY_SQL_CONNECTIONS, SCRY_SQL_TRANSACTIONS and SCRY_SQL_QUERIES
    // records; records of other types are ignored.
    void add(const std::string& type, const nlohmann::json& payload);

    // "" when the request reported no statement and no connection.
    std::string render(const SqlViewOptions& options) const;

  private:
    std::vector<nlohmann::json> connections_;
    std::vector<nlohmann::json> transactions_;
    std::vector<nlohmann::json> queries_;
};

}  // namespace Devd
