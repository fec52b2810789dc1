#pragma once

// SQLite3 as Scry sees it: connections from the constructor and open(), statements from
// exec, query, querySingle and prepared statements, and rows counted as results are read.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "sql/drivers/scry_sql_engine.h"

namespace Scry::Sql {

// A result object whose fetched rows are the affected rows of the statement behind it.
struct SqliteResult {
    std::weak_ptr<Statement> statement;
};

class SqliteHandler final : public HookedHandler {
  public:
    SqliteHandler(Queries& queries, KorvaPHP::Request& request);

  private:
    void opened(Frame& frame);
    void closed(Frame& frame);
    void executed_directly(Frame& frame, Function& function);
    void queried(Frame& frame, Function& function);
    void queried_single(Frame& frame, Function& function);
    void prepared(Frame& frame, Function& function, zval* statementObject, zval* database);
    void bound(Frame& frame, bool byReference);
    void cleared(Frame& frame);
    void executed(Frame& frame, Function& function);
    void fetched(Frame& frame);

    std::shared_ptr<Connection> connection_of(zval* database) const;
    std::shared_ptr<Statement> prepared_of_this(Frame& frame) const;
    // The outcome of a statement that returned `result` on `database`.
    void decide(Statement& statement, const zval* result, zval* database);
    std::optional<std::string> last_error(zval* database) const;
    void set_changes(Statement& statement, zval* database) const;

    std::unordered_map<int64_t, SqliteResult> results_;
};

}  // namespace Scry::Sql
