/*
 * Hooks PDO and PDOStatement methods and turns each connection, transaction step, query, exec and
 * prepared-statement execution into Scry Connection and Statement records. Connections are keyed
 * by the PDO object's handle and prepared statements by the PDOStatement's handle, so later calls
 * on those objects find them again. Values from bindValue, bindParam or an execute() array collect
 * in the prepared statement's boundParams. They are substituted into its text when execute() is
 * entered, and a clone is finalized with the call's time and outcome when it returns. Failures
 * carry the object's errorInfo text.
 */
#include "sql/drivers/scry_pdo_handler.h"

#include <cstring>

#include "core/korvaphp_globals.h"
#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_request.h"
#include "sql/drivers/scry_sql_engine.h"
#include "sql/scry_sql_driver_texts.h"
#include "sql/scry_sql_queries.h"
#include "support/klogger.h"

namespace Scry::Sql {

namespace {

// PDO's parameter types.
constexpr zend_long kParamInt = 1;
constexpr zend_long kParamLob = 3;
constexpr zend_long kParamBool = 5;

// Named placeholders are stored with one leading colon, so "id" and ":id" name the same parameter:
// "id" becomes ":id", and ":id" is kept as it is.
std::string with_colon(const zval* name) {
    std::string text(Z_STRVAL_P(name), Z_STRLEN_P(name));
    return !text.empty() && text[0] == ':' ? text : ":" + text;
}

}  // namespace

// Registers two callbacks that share `queries`. The exception callback stores a non-empty message,
// and the entry callback clears it, so the stored message belongs to the internal call that threw
// it.
void follow_exception_messages(Queries& queries, KorvaPHP::Request& request) {
    request.globals().errorHandler().onException([&queries](const KorvaPHP::PhpException& exception) {
        if (exception.message().length() > 0) {
            queries.set_last_exception_message(std::string(exception.message().view()));
        }
    });
    // A message belongs to the call it was thrown in: each internal call starts without one.
    request.globals().execHandler().onEnterInternalFunction(
        [&queries](KorvaPHP::PhpFrame&, KorvaPHP::PhpFunction&) {
            // Runs on entry to every internal function, not only PDO ones.
            queries.set_last_exception_message(std::nullopt);
        });
}

PdoHandler::PdoHandler(Queries& queries, KorvaPHP::Request& request)
    : HookedHandler(queries, DriverType::Pdo, kPdoSyntax, request) {
    // The constructor reports failure by throwing, so connected() checks EG(exception) before it
    // records anything.
    on_leave("PDO::__construct", [this](Frame& frame, Function&) { connected(frame); });
    on_leave("PDO::connect", [this](Frame& frame, Function&) {
        // The static factory returns the new object instead of filling $this, so the connection is
        // keyed by the return value and takes its DSN from argument 0.
        if (is_instance(frame.return_value, "pdo")) connect(frame.return_value, argument(frame, 0));
    });
    on_leave("PDO::beginTransaction", [this](Frame& frame, Function& function) {
        transaction_step(frame, function, StatementType::Begin);
    });
    on_leave("PDO::commit", [this](Frame& frame, Function& function) {
        transaction_step(frame, function, StatementType::Commit);
    });
    on_leave("PDO::rollBack", [this](Frame& frame, Function& function) {
        transaction_step(frame, function, StatementType::Rollback);
    });
    on_leave("PDO::prepare", [this](Frame& frame, Function& function) { prepared(frame, function); });
    on_leave("PDO::query", [this](Frame& frame, Function& function) { queried(frame, function); });
    on_leave("PDO::exec", [this](Frame& frame, Function& function) { executed_directly(frame, function); });
    on_leave("PDOStatement::bindValue", [this](Frame& frame, Function&) { bound(frame, false); });
    on_leave("PDOStatement::bindParam", [this](Frame& frame, Function&) { bound(frame, true); });
    on_leave("PDOStatement::execute",
             [this](Frame& frame, Function& function) { executed(frame, function); });
    // execute() is hooked on both sides. On entry the parameters are substituted while the
    // statement's binds are current; on leave the outcome is recorded on a clone.
    on_enter("PDOStatement::execute", [this](Frame& frame) { executing(frame); });
    KLOG(3, "Scry PDO handler created");
}

void PdoHandler::connected(Frame& frame) {
    if (EG(exception)) return;  // the constructor failed: no connection
    if (!is_instance(frame.this_, "pdo")) {
        KLOG(0, "No PHP PDO object");
        return;
    }
    connect(frame.this_, argument(frame, 0));
}

// A non-string DSN records no connection. The password is stripped from the DSN before it is kept,
// and the connection is added with no reuse key, so every PDO object gets its own record.
void PdoHandler::connect(zval* object, zval* dsn) {
    if (!is_string(dsn)) return;
    auto connection =
        std::make_shared<Connection>(*this, DriverType::Pdo, queries().next_connection_id(),
                                     without_password(std::string_view(Z_STRVAL_P(dsn), Z_STRLEN_P(dsn))));
    connection->set_php_resource(handle_of(object), std::make_unique<HeldZval>(object));
    queries().add_connection(connection, handle_of(object), std::nullopt);
}

std::shared_ptr<Connection> PdoHandler::connection_of_this(Frame& frame) const {
    if (!is_instance(frame.this_, "pdo")) {
        KLOG(0, "No PHP PDO object");
        return nullptr;
    }
    auto connection = queries().get_connection(handle_of(frame.this_));
    if (!connection) KLOG(0, "No Scry SQL Connection object");
    return connection;
}

std::shared_ptr<Statement> PdoHandler::prepared_of_this(Frame& frame) const {
    if (!is_instance(frame.this_, "pdostatement")) {
        KLOG(0, "No PHP PDOStatement object");
        return nullptr;
    }
    auto statement = prepared_query(handle_of(frame.this_));
    if (!statement) KLOG(0, "No Scry SQL Statement object");
    return statement;
}

// errorInfo() returns [SQLSTATE, driver code, message]. A missing or mistyped entry becomes "?",
// -1 or "" in the formatted text, and a non-array result gives no text.
std::optional<std::string> PdoHandler::error_text(zval* object) const {
    zval info;
    if (!call(object, "errorInfo", &info)) {
        // Nothing to ask while an exception is on its way: its message is the error.
        if (!EG(exception)) KLOG(0, "Failed to call PDO[Statement]::errorInfo()");
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (Z_TYPE(info) == IS_ARRAY) {
        const zval* state = zend_hash_index_find(Z_ARRVAL(info), 0);
        const zval* code = zend_hash_index_find(Z_ARRVAL(info), 1);
        const zval* message = zend_hash_index_find(Z_ARRVAL(info), 2);
        text = sqlstate_error(is_string(state) ? text_of(state) : "?",
                              code && Z_TYPE_P(code) == IS_LONG ? Z_LVAL_P(code) : -1,
                              is_string(message) ? text_of(message) : "");
    }
    // The array returned by call() is owned here and must be released on every path after a
    // successful call.
    zval_ptr_dtor(&info);
    return text;
}

// A rowCount() that is not an integer leaves the statement's affected rows unset.
void PdoHandler::set_row_count(Statement& statement, zval* pdoStatement) const {
    zval count;
    if (!call(pdoStatement, "rowCount", &count)) {
        KLOG(0, "Failed to call PDOStatement::rowCount()");
        return;
    }
    if (Z_TYPE(count) == IS_LONG) statement.set_affected_rows(Z_LVAL(count));
    zval_ptr_dtor(&count);
}

// Only true or false counts as a transaction step. Any other return value, such as none after a
// throw, records nothing.
void PdoHandler::transaction_step(Frame& frame, Function& function, StatementType type) {
    if (!frame.return_value ||
        (Z_TYPE_P(frame.return_value) != IS_TRUE && Z_TYPE_P(frame.return_value) != IS_FALSE))
        return;
    auto connection = connection_of_this(frame);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, type);
    time_by_call(*statement, function);
    if (Z_TYPE_P(frame.return_value) == IS_TRUE) {
        statement->set_succeeded();
    } else {
        statement->set_failed(error_text(frame.this_));
    }
    finalize_query(statement);
}

// prepare() only stores the statement under the handle of the returned PDOStatement. Nothing is
// finalized until execute() runs.
void PdoHandler::prepared(Frame& frame, Function& function) {
    if (!is_instance(frame.return_value, "pdostatement")) return;
    zval* sql = argument(frame, 0);
    if (!is_string(sql)) return;
    auto connection = connection_of_this(frame);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    statement->set_php_resource(handle_of(frame.return_value),
                                std::make_unique<HeldZval>(frame.return_value));
    add_prepared_query(statement, handle_of(frame.return_value));
}

void PdoHandler::queried(Frame& frame, Function& function) {
    const zval* result = frame.return_value;
    // query() returns a statement object on success and false on failure. Any other value is
    // ignored.
    if (!result || (Z_TYPE_P(result) != IS_OBJECT && Z_TYPE_P(result) != IS_FALSE)) return;
    zval* sql = argument(frame, 0);
    if (!is_string(sql)) return;
    auto connection = connection_of_this(frame);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    if (Z_TYPE_P(result) == IS_OBJECT) {
        statement->set_succeeded();
        set_row_count(*statement, frame.return_value);
    } else {
        statement->set_failed(error_text(frame.this_));
    }
    finalize_query(statement);
}

void PdoHandler::executed_directly(Frame& frame, Function& function) {
    const zval* result = frame.return_value;
    // exec() returns the affected row count or false. For example, a return of 3 is recorded as
    // success with 3 affected rows.
    if (!result || (Z_TYPE_P(result) != IS_LONG && Z_TYPE_P(result) != IS_FALSE)) return;
    zval* sql = argument(frame, 0);
    if (!is_string(sql)) return;
    auto connection = connection_of_this(frame);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    if (Z_TYPE_P(result) == IS_LONG) {
        statement->set_succeeded();
        statement->set_affected_rows(Z_LVAL_P(result));
    } else {
        statement->set_failed(error_text(frame.this_));
    }
    finalize_query(statement);
}

void PdoHandler::bound(Frame& frame, bool byReference) {
    // Only a bind that returned true is recorded.
    if (!frame.return_value || Z_TYPE_P(frame.return_value) != IS_TRUE) return;
    auto statement = prepared_of_this(frame);
    if (!statement) return;
    if (frame.argument_count() == 0) {
        KLOG(0, "No arguments");
        return;
    }
    if (frame.argument_count() < 2) {
        KLOG(0, "Invalid number of arguments");
        return;
    }
    const zval* key = argument(frame, 0);
    // For bindParam the argument is passed on undereferenced, so the bound source holds the PHP
    // reference rather than the value it had when the bind was made.
    const zval* value = argument(frame, 1, !byReference);
    if (!value) {
        KLOG(0, "Missing parameter value");
        return;
    }
    const zval* typeArgument = argument(frame, 2);
    BoundType type = BoundType::String;
    if (typeArgument && Z_TYPE_P(typeArgument) == IS_LONG) {
        // Only the low 16 bits select the type, so flag bits set above them (such as
        // PDO::PARAM_INPUT_OUTPUT) don't hide it. Every type other than int, LOB and bool is
        // recorded as a string.
        switch (Z_LVAL_P(typeArgument) & 0xFFFF) {
            case kParamInt:
                type = BoundType::Integer;
                break;
            case kParamLob:
                type = BoundType::LargeObject;
                break;
            case kParamBool:
                type = BoundType::Boolean;
                break;
            default:
                break;
        }
    }
    if (key && Z_TYPE_P(key) == IS_STRING) {
        statement->boundParams.bind(BoundParam(with_colon(key), type, bound_source(value)));
    } else if (key && Z_TYPE_P(key) == IS_LONG) {
        // PDO numbers positional parameters from 1 and BoundParam from 0, so bindValue(1, ...)
        // becomes position 0.
        statement->boundParams.bind(BoundParam(Z_LVAL_P(key) - 1, type, bound_source(value)));
    } else {
        KLOG(0, "Missing parameter name or position");
    }
}

// An array passed to execute() replaces all earlier binds. String keys become colon-prefixed names
// and integer keys are used as positions unchanged, because a list's keys already start at 0.
// Without an array, the binds collected by bindValue and bindParam stay in place.
void PdoHandler::executing(Frame& frame) {
    auto statement = prepared_of_this(frame);
    if (!statement) return;
    if (const zval* params = argument(frame, 0); params && Z_TYPE_P(params) == IS_ARRAY) {
        statement->boundParams.clear();
        zend_string* name;
        zend_ulong position;
        zval* value;
        ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(params), position, name, value) {
            if (name) {
                zval text;
                // ZVAL_STR wraps the key without adding a reference, so it can be read by
                // with_colon. Nothing here releases it.
                ZVAL_STR(&text, name);
                statement->boundParams.bind(
                    BoundParam(with_colon(&text), BoundType::String, bound_source(value)));
            } else {
                statement->boundParams.bind(
                    BoundParam(static_cast<int64_t>(position), BoundType::String, bound_source(value)));
            }
        }
        ZEND_HASH_FOREACH_END();
    }
    substitute_query_params(*statement, scanner());
}

void PdoHandler::executed(Frame& frame, Function& function) {
    auto prepared = prepared_of_this(frame);
    if (!prepared) return;
    // Each execution is recorded on a clone, so the prepared statement and its binds stay stored
    // for the next execute(). add_call_time adds this call's time to whatever duration the clone
    // carries.
    auto statement = prepared->clone();
    add_call_time(*statement, function);
    // Any return other than true, including a missing one, is recorded as a failure with the
    // statement's errorInfo text.
    if (frame.return_value && Z_TYPE_P(frame.return_value) == IS_TRUE) {
        statement->set_succeeded();
        set_row_count(*statement, frame.this_);
    } else {
        statement->set_failed(error_text(frame.this_));
    }
    finalize_query(statement);
}

}  // namespace Scry::Sql
