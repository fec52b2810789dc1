#pragma once

// pgsql as Scry sees it: connections (the last one opened is the default), plain and
// parameterised queries, named prepared statements, asynchronous queries whose results
// come later, and the statements behind pg_insert, pg_select, pg_update and pg_delete.

#include <memory>
#include <optional>
#include <string>

#include "sql/drivers/scry_sql_engine.h"
#include "sql/scry_sql_driver_connections.h"
#include "sql/scry_sql_driver_texts.h"

namespace Scry::Sql {

class PgsqlHandler final : public HookedHandler {
  public:
    PgsqlHandler(Queries& queries, KorvaPHP::Request& request);

  private:
    void connected(Frame& frame);
    // A query of `textIndex` (and `paramsIndex`) in a call whose connection argument may be
    // left out: calls with `fullCount` arguments name it first.
    void queried(Frame& frame, Function& function, uint32_t fullCount, bool withParams, bool asynchronous);
    void prepared(Frame& frame, uint32_t fullCount);
    void executed(Frame& frame, Function& function, uint32_t fullCount, bool asynchronous);
    void result_arrived(Frame& frame, Function& function);
    void convenience(Frame& frame, Function& function, const std::string& sql);

    // The connection named by the first argument, or the default one.
    std::shared_ptr<PgsqlConnection> connection_for(Frame& frame, uint32_t fullCount, uint32_t& first) const;
    std::shared_ptr<PgsqlConnection> connection_of(const zval* link) const;
    void bind_params(Statement& statement, const zval* params) const;
    void record(const std::shared_ptr<PgsqlConnection>& connection,
                const std::shared_ptr<Statement>& statement, const zval* result, zval* link,
                bool asynchronous);
    std::optional<std::string> call_text(const char* function, zval* subject) const;

    std::weak_ptr<PgsqlConnection> defaultConnection_;
};

// A PHP array's entries as column-value pairs.
ColumnValues column_values(const zval* array);

}  // namespace Scry::Sql
