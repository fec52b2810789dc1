#pragma once

// mysqli as Scry sees it, through its methods and its procedural twins alike: connections,
// queries, prepared statements with their bound variables, autocommit and transactions.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sql/drivers/scry_sql_engine.h"
#include "sql/scry_sql_driver_connections.h"

namespace Scry::Sql {

class MysqliHandler final : public HookedHandler {
  public:
    MysqliHandler(Queries& queries, KorvaPHP::Request& request);

  private:
    // A call on a link or statement: `subject` is `this` for a method and the first argument
    // of the procedural twin, whose other arguments come one later.
    struct Call {
        Frame& frame;
        Function& function;
        zval* subject;
        uint32_t first;
        zval* argument(uint32_t index) const { return Scry::Sql::argument(frame, first + index); }
    };
    using Callback = std::function<void(const Call&)>;
    // Follows the mysqli `method` (or "class::method") and its procedural twin `function`.
    void on_both(const char* method, const char* function, const Callback& callback);

    // A link made without connecting (mysqli_init): real_connect gives it its DSN later.
    void initialised(zval* link);
    void connected(zval* link, const Call& call);
    void reconnected(const Call& call);
    void queried(const Call& call);
    void queried_with_params(const Call& call);
    void prepared(const Call& call);
    void statement_created(const Call& call);
    void statement_prepared(const Call& call);
    void bound(const Call& call);
    void executed(const Call& call);
    void autocommit_set(const Call& call);
    void transaction_step(const Call& call, StatementType type);

    std::shared_ptr<MysqliConnection> connection_of(zval* link) const;
    std::shared_ptr<Statement> prepared_of(zval* statement) const;
    void bind_array(Statement& statement, zval* params) const;
    // Success with the subject's affected rows, or failure with its error.
    void decide(Statement& statement, bool succeeded, zval* subject) const;
    void finalize(const std::shared_ptr<Statement>& statement);
};

}  // namespace Scry::Sql
