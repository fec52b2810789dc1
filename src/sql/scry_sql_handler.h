#pragma once

// What every driver handler shares: its scanner, the prepared statements it follows by
// PHP handle, and the bookkeeping once a statement has run (transactions, finalising).
// The drivers add the PHP hooks that feed it.

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "sql/scry_db_connection.h"
#include "sql/scry_sql_scanner.h"
#include "sql/scry_sql_statement.h"

namespace Scry::Sql {

class Queries;

class Handler {
  public:
    Handler(Queries& queries, DriverType driverType, ScannerFlags syntax);
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Forgets prepared statements whose PHP objects the script has let go.
    virtual void cleanup();
    virtual void rshutdown() {}
    virtual StatementType get_statement_type(std::string_view text) const {
        return Sql::get_statement_type(text);
    }
    virtual void substitute_query_params(Statement& statement, const Scanner& scanner) const;
    // A statement has run: its backtrace and error, its transaction, then it is recorded.
    virtual void finalize_query(const std::shared_ptr<Statement>& statement);

    void begin_transaction(Statement& statement);
    void end_transaction(Statement& statement);
    // BEGIN outside a transaction opens one, COMMIT and ROLLBACK inside one end it.
    void check_transactions(Statement& statement);

    void add_prepared_query(const std::shared_ptr<Statement>& statement, int64_t handle);
    void remove_prepared_query(int64_t handle) { preparedStatements_.erase(handle); }
    std::shared_ptr<Statement> prepared_query(int64_t handle) const;

    bool is_enabled() const;
    Queries& queries() const { return queries_; }
    DriverType driver_type() const { return driverType_; }
    const Scanner& scanner() const { return scanner_; }

  private:
    Queries& queries_;
    DriverType driverType_;
    Scanner scanner_;
    std::unordered_map<int64_t, std::shared_ptr<Statement>> preparedStatements_;
};

}  // namespace Scry::Sql
