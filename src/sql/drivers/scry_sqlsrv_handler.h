#pragma once

// sqlsrv as Scry sees it: connections, queries and prepared statements with their
// parameter arrays, and transactions.

#include <memory>
#include <optional>
#include <string>

#include "sql/drivers/scry_sql_engine.h"

namespace Scry::Sql {

class SqlsrvHandler final : public HookedHandler {
  public:
    SqlsrvHandler(Queries& queries, KorvaPHP::Request& request);

  private:
    void connected(Frame& frame);
    void queried(Frame& frame, Function& function);
    void prepared(Frame& frame, Function& function);
    void executed(Frame& frame, Function& function);
    void transaction_step(Frame& frame, Function& function, StatementType type);

    std::shared_ptr<Connection> connection_of(zval* resource) const;
    void bind_params(Statement& statement, zval* params) const;
    void decide(Statement& statement, const zval* result) const;
    // The first of sqlsrv_errors(), as "SQLSTATE[...] [...] ...".
    std::optional<std::string> error_text() const;
};

}  // namespace Scry::Sql
