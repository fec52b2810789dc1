#pragma once

// PDO as Scry sees it: connections from PDO's constructor, statements from query, exec and
// prepared statements, bound values, and transactions from their three methods.

#include <functional>
#include <optional>
#include <string>

#include "sql/drivers/scry_sql_engine.h"

namespace KorvaPHP {
class Request;
}

namespace Scry::Sql {

// Keeps `queries` told of the message of an exception thrown inside the call that runs.
void follow_exception_messages(Queries& queries, KorvaPHP::Request& request);

class PdoHandler final : public HookedHandler {
  public:
    PdoHandler(Queries& queries, KorvaPHP::Request& request);

  private:
    void connected(Frame& frame);
    void transaction_step(Frame& frame, Function& function, StatementType type);
    void prepared(Frame& frame, Function& function);
    void queried(Frame& frame, Function& function);
    void executed_directly(Frame& frame, Function& function);
    void bound(Frame& frame, bool byReference);
    void executing(Frame& frame);
    void executed(Frame& frame, Function& function);

    void connect(zval* object, zval* dsn);
    std::shared_ptr<Connection> connection_of_this(Frame& frame) const;
    std::shared_ptr<Statement> prepared_of_this(Frame& frame) const;
    // errorInfo of a PDO or PDOStatement object, as "SQLSTATE[...] [...] ...".
    std::optional<std::string> error_text(zval* object) const;
    void set_row_count(Statement& statement, zval* pdoStatement) const;
};

}  // namespace Scry::Sql
