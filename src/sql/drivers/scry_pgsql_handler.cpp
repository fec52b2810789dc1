/*
 * Hooks pgsql extension functions on leave and turns connections, queries, prepared statements,
 * executions, asynchronous sends and the convenience functions into Scry statements. Connections
 * are PgsqlConnection records keyed by DSN and object handle. The last one opened or reused
 * becomes the default for calls that leave out the connection argument. Synchronous calls go
 * through record(), which sets the outcome and affected rows and finalizes the statement on its
 * connection. Asynchronous sends are queued with send_query, and result_arrived() takes a pending
 * statement each time pg_get_result returns a result, flushing the connection when it returns
 * false.
 */
#include "sql/drivers/scry_pgsql_handler.h"

#include "engine/korvaphp_request.h"
#include "sql/scry_sql_queries.h"
#include "support/klogger.h"

namespace Scry::Sql {

namespace {

// The bit of pg_connect's second argument that makes the DSN record an asynchronous connection.
constexpr zend_long kConnectAsync = 4;

bool is_result(const zval* value) {
    return is_instance(value, "pgsql\\result");
}

// Scalars keep their PHP type and references are followed. Strings, arrays and objects all go
// through text_of, so an array or object becomes an empty string.
BoundValue bound_value(const zval* value) {
    ZVAL_DEREF(value);
    switch (Z_TYPE_P(value)) {
        case IS_NULL:
            return std::monostate{};
        case IS_LONG:
            return static_cast<int64_t>(Z_LVAL_P(value));
        case IS_DOUBLE:
            return Z_DVAL_P(value);
        case IS_TRUE:
            return true;
        case IS_FALSE:
            return false;
        default:
            return text_of(value);
    }
}

}  // namespace

// String keys become column names and integer keys their decimal text, so ['id' => 5, 0 => 'x']
// gives ("id", 5) and ("0", "x"). A missing or non-array argument gives no pairs.
ColumnValues column_values(const zval* array) {
    ColumnValues values;
    if (!array || Z_TYPE_P(array) != IS_ARRAY) return values;
    zend_string* key;
    zend_ulong index;
    zval* value;
    ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(array), index, key, value) {
        values.emplace_back(key ? std::string(ZSTR_VAL(key), ZSTR_LEN(key)) : std::to_string(index),
                            bound_value(value));
    }
    ZEND_HASH_FOREACH_END();
    return values;
}

PgsqlHandler::PgsqlHandler(Queries& queries, KorvaPHP::Request& request)
    : HookedHandler(queries, DriverType::Pgsql, kPgsqlSyntax, request) {
    on_leave("pg_connect", [this](Frame& frame, Function&) { connected(frame); });
    on_leave("pg_pconnect", [this](Frame& frame, Function&) { connected(frame); });
    // Both names share one hook. With 2 arguments the connection comes first; with 1 the default
    // connection is used.
    for (const char* name : {"pg_query", "pg_exec"}) {
        on_leave(name,
                 [this](Frame& frame, Function& function) { queried(frame, function, 2, false, false); });
    }
    on_leave("pg_query_params",
             [this](Frame& frame, Function& function) { queried(frame, function, 3, true, false); });
    on_leave("pg_prepare", [this](Frame& frame, Function&) { prepared(frame, 3); });
    on_leave("pg_execute", [this](Frame& frame, Function& function) { executed(frame, function, 3, false); });
    // The asynchronous variants always take the connection as argument 0, so their fullCount only
    // matters for the synchronous path.
    on_leave("pg_send_query",
             [this](Frame& frame, Function& function) { queried(frame, function, 2, false, true); });
    on_leave("pg_send_query_params",
             [this](Frame& frame, Function& function) { queried(frame, function, 3, true, true); });
    on_leave("pg_send_prepare", [this](Frame& frame, Function&) { prepared(frame, 3); });
    on_leave("pg_send_execute",
             [this](Frame& frame, Function& function) { executed(frame, function, 3, true); });
    on_leave("pg_get_result", [this](Frame& frame, Function& function) { result_arrived(frame, function); });
    // The recorded SQL is rebuilt from the table name (argument 1) and the values array (argument
    // 2) by pg_insert_sql, not taken from the extension.
    on_leave("pg_insert", [this](Frame& frame, Function& function) {
        convenience(frame, function,
                    pg_insert_sql(text_of(argument(frame, 1)), column_values(argument(frame, 2))));
    });
    on_leave("pg_select", [this](Frame& frame, Function& function) {
        convenience(frame, function,
                    pg_select_sql(text_of(argument(frame, 1)), column_values(argument(frame, 2))));
    });
    on_leave("pg_update", [this](Frame& frame, Function& function) {
        convenience(frame, function,
                    pg_update_sql(text_of(argument(frame, 1)), column_values(argument(frame, 2)),
                                  column_values(argument(frame, 3))));
    });
    on_leave("pg_delete", [this](Frame& frame, Function& function) {
        convenience(frame, function,
                    pg_delete_sql(text_of(argument(frame, 1)), column_values(argument(frame, 2))));
    });
    KLOG(3, "Scry pgsql handler created");
}

std::shared_ptr<PgsqlConnection> PgsqlHandler::connection_of(const zval* link) const {
    if (!is_instance(link, "pgsql\\connection")) {
        KLOG(0, "Invalid `$connection` argument");
        return nullptr;
    }
    auto connection = queries().get_connection<PgsqlConnection>(handle_of(link));
    if (!connection) KLOG(0, "No Scry SQL Connection object");
    return connection;
}

// With fullCount or more arguments the connection is argument 0 and the SQL starts at 1. For
// example, pg_query($c, "SELECT 1") has 2 arguments with fullCount 2, so first = 1;
// pg_query("SELECT 1") gives first = 0 and uses the default. The default is held weakly, so once
// it is gone this returns null.
std::shared_ptr<PgsqlConnection> PgsqlHandler::connection_for(Frame& frame, uint32_t fullCount,
                                                              uint32_t& first) const {
    if (frame.argument_count() >= fullCount) {
        first = 1;
        return connection_of(argument(frame, 0));
    }
    first = 0;
    auto connection = defaultConnection_.lock();
    if (!connection) KLOG(0, "No default database connection");
    return connection;
}

// Gives no text when the call fails or returns something other than a string, such as false.
std::optional<std::string> PgsqlHandler::call_text(const char* function, zval* subject) const {
    zval text;
    if (!call_function(&request(), function, 1, subject, &text)) {
        if (!EG(exception)) KLOG(0, "Failed to call `{}`", function);
        return std::nullopt;
    }
    std::optional<std::string> out;
    if (Z_TYPE(text) == IS_STRING) out = text_of(&text);
    zval_ptr_dtor(&text);
    return out;
}

// The record is reused only when both the DSN and the link's handle match. A matching DSN on a
// different link gets a new record, which then owns that DSN's key.
void PgsqlHandler::connected(Frame& frame) {
    zval* link = frame.return_value;
    const zval* text = argument(frame, 0);
    if (!is_instance(link, "pgsql\\connection")) return;
    if (!is_string(text)) {
        KLOG(0, "Failed to build DSN");
        return;
    }
    const zval* flags = argument(frame, 1);
    const std::string dsn =
        pgsql_dsn(text_of(text), flags && Z_TYPE_P(flags) == IS_LONG && (Z_LVAL_P(flags) & kConnectAsync));
    auto existing = std::dynamic_pointer_cast<PgsqlConnection>(queries().get_connection_by_key(dsn));
    if (existing && existing->handle() == handle_of(link)) {
        KLOG(3, "Re-using existing pgsql connection with dsn {}", dsn);
        defaultConnection_ = existing;
        return;
    }
    KLOG(3, "Creating new pgsql connection with dsn {}", dsn);
    auto connection =
        std::make_shared<PgsqlConnection>(*this, DriverType::Pgsql, queries().next_connection_id(), dsn);
    connection->set_php_resource(handle_of(link), std::make_unique<HeldZval>(link));
    queries().add_connection(connection, handle_of(link), dsn);
    defaultConnection_ = connection;
}

// Values take positions 0, 1, ... in array order whatever their keys, so [5 => 'a', 'x' => 'b']
// binds 'a' at 0 and 'b' at 1. A missing or non-array argument leaves the earlier binds in place.
void PgsqlHandler::bind_params(Statement& statement, const zval* params) const {
    if (!params || Z_TYPE_P(params) != IS_ARRAY) return;
    statement.boundParams.clear();
    int64_t position = 0;
    zval* value;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(params), value) {
        statement.boundParams.bind(BoundParam(position++, BoundType::String, bound_source(value)));
    }
    ZEND_HASH_FOREACH_END();
}

void PgsqlHandler::record(const std::shared_ptr<PgsqlConnection>& connection,
                          const std::shared_ptr<Statement>& statement, const zval* result, zval* link,
                          bool asynchronous) {
    // A missing result or false is a failure. Its text comes from pg_last_error on the link, if
    // there is one.
    const bool failed = !result || Z_TYPE_P(result) == IS_FALSE;
    if (failed) {
        statement->set_failed(link ? call_text("pg_last_error", link) : std::nullopt);
    } else {
        statement->set_succeeded();
    }
    // An asynchronous send is queued before any row count is read, because its rows only come with
    // a later pg_get_result.
    if (asynchronous) {
        connection->send_query(statement);
        return;
    }
    // Affected rows are read only from a real result object; a success of another type is
    // finalized without them.
    if (!failed && is_result(result)) {
        zval rows;
        if (call_function(&request(), "pg_affected_rows", 1, const_cast<zval*>(result), &rows)) {
            if (Z_TYPE(rows) == IS_LONG) statement->set_affected_rows(Z_LVAL(rows));
            zval_ptr_dtor(&rows);
        } else {
            KLOG(0, "Failed to call `pg_affected_rows`");
        }
    }
    connection->finalize_synchronous(statement);
}

void PgsqlHandler::queried(Frame& frame, Function& function, uint32_t fullCount, bool withParams,
                           bool asynchronous) {
    const zval* result = frame.return_value;
    // A null or undefined return records nothing, while false is recorded as a failed query.
    if (!result || (Z_TYPE_P(result) == IS_NULL || Z_TYPE_P(result) == IS_UNDEF)) return;
    uint32_t first = 0;
    auto connection =
        asynchronous ? connection_of(argument(frame, 0)) : connection_for(frame, fullCount, first);
    if (asynchronous) first = 1;
    const zval* sql = argument(frame, first);
    if (!connection || !is_string(sql)) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    if (withParams) {
        bind_params(*statement, argument(frame, first + 1));
        substitute_query_params(*statement, scanner());
    }
    // The link for pg_last_error comes from the connection's held zval, because the call may not
    // have passed one.
    record(connection, statement, result, held_zval(*connection), asynchronous);
}

// A successful prepare is only stored on its connection under its name, for pg_execute to find; it
// is never finalized itself.
void PgsqlHandler::prepared(Frame& frame, uint32_t fullCount) {
    const zval* result = frame.return_value;
    if (!result || Z_TYPE_P(result) == IS_FALSE || Z_TYPE_P(result) == IS_NULL) return;
    uint32_t first = 0;
    auto connection = connection_for(frame, fullCount, first);
    const zval* name = argument(frame, first);
    const zval* sql = argument(frame, first + 1);
    if (!connection || !is_string(name) || !is_string(sql)) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    statement->name = text_of(name);
    connection->add_prepared(statement->name, statement);
}

void PgsqlHandler::executed(Frame& frame, Function& function, uint32_t fullCount, bool asynchronous) {
    const zval* result = frame.return_value;
    if (!result || Z_TYPE_P(result) == IS_NULL || Z_TYPE_P(result) == IS_UNDEF) return;
    uint32_t first = 0;
    auto connection = connection_for(frame, fullCount, first);
    const zval* name = argument(frame, first);
    if (!connection || !is_string(name)) return;
    auto prepared = connection->prepared(text_of(name));
    if (!prepared) {
        KLOG(0, "No Scry SQL Statement object with the name {}", text_of(name));
        return;
    }
    // Parameters are bound and substituted on the stored statement and then cloned, so the clone
    // carries the substituted text while the stored one keeps these binds until the next execute.
    bind_params(*prepared, argument(frame, first + 1));
    substitute_query_params(*prepared, scanner());
    auto statement = prepared->clone();
    add_call_time(*statement, function);
    record(connection, statement, result, held_zval(*connection), asynchronous);
}

// false from pg_get_result means no more results, so the connection is flushed. Each result
// finalizes the pending statement that the connection hands out, timed with this call added.
void PgsqlHandler::result_arrived(Frame& frame, Function& function) {
    zval* result = frame.return_value;
    auto connection = connection_of(argument(frame, 0));
    if (!connection || !result) return;
    if (Z_TYPE_P(result) == IS_FALSE) {
        connection->flush();
        return;
    }
    if (!is_result(result)) return;
    auto statement = connection->take_pending();
    if (!statement) return;
    add_call_time(*statement, function);
    // pg_result_error returns an empty string for a result with no error, so only non-empty text
    // marks a failure.
    const std::optional<std::string> error = call_text("pg_result_error", result);
    if (error && !error->empty()) {
        statement->set_failed(error);
    } else {
        statement->set_succeeded();
        zval rows;
        if (call_function(&request(), "pg_affected_rows", 1, result, &rows)) {
            if (Z_TYPE(rows) == IS_LONG) statement->set_affected_rows(Z_LVAL(rows));
            zval_ptr_dtor(&rows);
        }
    }
    finalize_query(statement);
}

// These functions always take the connection as argument 0, and it is also the link used for
// pg_last_error.
void PgsqlHandler::convenience(Frame& frame, Function& function, const std::string& sql) {
    const zval* result = frame.return_value;
    if (!result || Z_TYPE_P(result) == IS_NULL || Z_TYPE_P(result) == IS_UNDEF) return;
    auto connection = connection_of(argument(frame, 0));
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, sql);
    time_by_call(*statement, function);
    record(connection, statement, result, argument(frame, 0), false);
}

}  // namespace Scry::Sql
