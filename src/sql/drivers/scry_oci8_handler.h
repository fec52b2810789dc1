#pragma once

// oci8 as Scry sees it: connections (shared ones reused), parsed statements with their
// bound variables, executions with and without auto-commit, fetched rows, commits and
// rollbacks.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "sql/drivers/scry_sql_engine.h"

namespace Scry::Sql {

// A statement resource whose fetched rows are the affected rows of its last execution.
struct Oci8Result {
    std::weak_ptr<Statement> statement;
};

class Oci8Handler final : public HookedHandler {
  public:
    Oci8Handler(Queries& queries, KorvaPHP::Request& request);

  private:
    void connected(Frame& frame, bool reuse);
    void bound(Frame& frame);
    void executed(Frame& frame, Function& function);
    void fetched(Frame& frame, bool all);
    void transaction_step(Frame& frame, Function& function, StatementType type);

    std::shared_ptr<Connection> connection_of(const zval* resource) const;
    std::optional<std::string> error_text(zval* subject) const;
    std::optional<int64_t> row_count(zval* statement) const;

    // The extension's constants, when it is loaded.
    std::optional<zend_long> commitOnSuccess_, noAutoCommit_, sqltInt_, sqltBol_;
    std::unordered_map<int64_t, Oci8Result> results_;
};

}  // namespace Scry::Sql
