#include "sql/drivers/scry_sqlsrv_handler.h"

#include <utility>
#include <vector>

#include "engine/korvaphp_request.h"
#include "sql/scry_sql_driver_texts.h"
#include "sql/scry_sql_queries.h"
#include "support/klogger.h"

namespace Scry::Sql {

namespace {

// sqlsrv's PHP types of a parameter given as [value, direction, type].
constexpr zend_long kPhpNull = 1;
constexpr zend_long kPhpInt = 2;
constexpr zend_long kPhpFloat = 3;

}  // namespace

SqlsrvHandler::SqlsrvHandler(Queries& queries, KorvaPHP::Request& request)
    : HookedHandler(queries, DriverType::Sqlsrv, kSqlsrvSyntax, request) {
    on_leave("sqlsrv_connect", [this](Frame& frame, Function&) { connected(frame); });
    on_leave("sqlsrv_query", [this](Frame& frame, Function& function) { queried(frame, function); });
    on_leave("sqlsrv_prepare", [this](Frame& frame, Function& function) { prepared(frame, function); });
    on_leave("sqlsrv_execute", [this](Frame& frame, Function& function) { executed(frame, function); });
    on_leave("sqlsrv_free_stmt", [this](Frame& frame, Function&) {
        if (const zval* statement = argument(frame, 0); is_resource(statement)) {
            remove_prepared_query(handle_of(statement));
        }
    });
    on_leave("sqlsrv_begin_transaction", [this](Frame& frame, Function& function) {
        transaction_step(frame, function, StatementType::Begin);
    });
    on_leave("sqlsrv_commit", [this](Frame& frame, Function& function) {
        transaction_step(frame, function, StatementType::Commit);
    });
    on_leave("sqlsrv_rollback", [this](Frame& frame, Function& function) {
        transaction_step(frame, function, StatementType::Rollback);
    });
    on_leave("sqlsrv_close", [this](Frame& frame, Function&) {
        if (!frame.return_value || Z_TYPE_P(frame.return_value) != IS_TRUE) return;
        if (auto connection = connection_of(argument(frame, 0))) connection->release_php_resource();
    });
    KLOG(3, "Scry sqlsrv handler created");
}

std::shared_ptr<Connection> SqlsrvHandler::connection_of(zval* resource) const {
    if (!is_resource(resource)) {
        KLOG(0, "Invalid `$conn` argument");
        return nullptr;
    }
    auto connection = queries().get_connection(handle_of(resource));
    if (!connection) KLOG(0, "No Scry SQL Connection object");
    return connection;
}

std::optional<std::string> SqlsrvHandler::error_text() const {
    zval errors;
    if (!call_function(&request(), "sqlsrv_errors", 0, nullptr, &errors)) {
        if (!EG(exception)) KLOG(0, "Failed to call `sqlsrv_errors`");
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (Z_TYPE(errors) == IS_ARRAY) {
        const zval* first = zend_hash_index_find(Z_ARRVAL(errors), 0);
        if (first && Z_TYPE_P(first) == IS_ARRAY) {
            const zval* state = zend_hash_str_find(Z_ARRVAL_P(first), "SQLSTATE", sizeof("SQLSTATE") - 1);
            const zval* code = zend_hash_str_find(Z_ARRVAL_P(first), "code", sizeof("code") - 1);
            const zval* message = zend_hash_str_find(Z_ARRVAL_P(first), "message", sizeof("message") - 1);
            text = sqlstate_error(is_string(state) ? text_of(state) : "?",
                                  code && Z_TYPE_P(code) == IS_LONG ? Z_LVAL_P(code) : -1,
                                  is_string(message) ? text_of(message) : "");
        }
    }
    zval_ptr_dtor(&errors);
    return text;
}

void SqlsrvHandler::connected(Frame& frame) {
    zval* resource = frame.return_value;
    const zval* server = argument(frame, 0);
    if (!is_resource(resource) || !is_string(server)) return;
    std::vector<std::pair<std::string, std::string>> options;
    if (const zval* info = argument(frame, 1); info && Z_TYPE_P(info) == IS_ARRAY) {
        zend_string* key;
        zval* value;
        ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(info), key, value) {
            ZVAL_DEREF(value);
            if (key && Z_TYPE_P(value) == IS_STRING) {
                options.emplace_back(std::string(ZSTR_VAL(key), ZSTR_LEN(key)), text_of(value));
            }
        }
        ZEND_HASH_FOREACH_END();
    }
    auto connection = std::make_shared<Connection>(*this, DriverType::Sqlsrv, queries().next_connection_id(),
                                                   sqlsrv_dsn(text_of(server), options));
    connection->set_php_resource(handle_of(resource), std::make_unique<HeldZval>(resource));
    queries().add_connection(connection, handle_of(resource), std::nullopt);
}

void SqlsrvHandler::bind_params(Statement& statement, zval* params) const {
    if (!params || Z_TYPE_P(params) != IS_ARRAY) return;
    statement.boundParams.clear();
    int64_t position = 0;
    zval* param;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(params), param) {
        const zval* value = param;
        BoundType type = BoundType::String;
        zval* plain = param;
        ZVAL_DEREF(plain);
        if (Z_TYPE_P(plain) == IS_ARRAY) {
            value = zend_hash_index_find(Z_ARRVAL_P(plain), 0);
            const zval* phpType = zend_hash_index_find(Z_ARRVAL_P(plain), 2);
            if (phpType && Z_TYPE_P(phpType) == IS_LONG) {
                type = Z_LVAL_P(phpType) == kPhpNull    ? BoundType::Null
                       : Z_LVAL_P(phpType) == kPhpInt   ? BoundType::Integer
                       : Z_LVAL_P(phpType) == kPhpFloat ? BoundType::Double
                                                        : BoundType::String;
            }
        }
        if (value) statement.boundParams.bind(BoundParam(position, type, bound_source(value)));
        ++position;
    }
    ZEND_HASH_FOREACH_END();
}

void SqlsrvHandler::decide(Statement& statement, const zval* result) const {
    if (!result || Z_TYPE_P(result) == IS_FALSE) {
        statement.set_failed(error_text());
        return;
    }
    statement.set_succeeded();
}

void SqlsrvHandler::queried(Frame& frame, Function& function) {
    const zval* result = frame.return_value;
    if (!result || (!is_resource(result) && Z_TYPE_P(result) != IS_FALSE)) return;
    const zval* sql = argument(frame, 1);
    if (!is_string(sql)) {
        KLOG(0, "Invalid `$sql` argument");
        return;
    }
    auto connection = connection_of(argument(frame, 0));
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    bind_params(*statement, argument(frame, 2));
    substitute_query_params(*statement, scanner());
    decide(*statement, result);
    finalize_query(statement);
}

void SqlsrvHandler::prepared(Frame& frame, Function& function) {
    zval* result = frame.return_value;
    const zval* sql = argument(frame, 1);
    if (!is_resource(result) || !is_string(sql)) return;
    auto connection = connection_of(argument(frame, 0));
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    bind_params(*statement, argument(frame, 2));
    statement->set_php_resource(handle_of(result), std::make_unique<HeldZval>(result));
    add_prepared_query(statement, handle_of(result));
}

void SqlsrvHandler::executed(Frame& frame, Function& function) {
    if (!is_bool(frame.return_value)) return;
    const zval* resource = argument(frame, 0);
    if (!is_resource(resource)) {
        KLOG(0, "Invalid `$stmt` argument");
        return;
    }
    auto prepared = prepared_query(handle_of(resource));
    if (!prepared) {
        KLOG(0, "No Scry SQL Statement object");
        return;
    }
    substitute_query_params(*prepared, scanner());
    auto statement = prepared->clone();
    add_call_time(*statement, function);
    decide(*statement, frame.return_value);
    finalize_query(statement);
}

void SqlsrvHandler::transaction_step(Frame& frame, Function& function, StatementType type) {
    if (!is_bool(frame.return_value)) return;
    auto connection = connection_of(argument(frame, 0));
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, type);
    time_by_call(*statement, function);
    decide(*statement, frame.return_value);
    finalize_query(statement);
}

}  // namespace Scry::Sql
