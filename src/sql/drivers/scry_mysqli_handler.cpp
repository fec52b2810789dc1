/*
 * Hooks mysqli's constructors, methods and procedural functions on leave, and turns what they did
 * into Scry SQL connections and statements. Connections are registered with Queries under the
 * handle of their mysqli object, and prepared statements are kept under the handle of their
 * mysqli_stmt. Each hook reads the return value to tell a completed call from a failed one, builds
 * or updates a Statement with its SQL, timing and bound parameters, settles it with decide and
 * hands it to finalize. Executing a prepared statement finalizes a clone, so the prepared record
 * stays for the next execute.
 */
#include "sql/drivers/scry_mysqli_handler.h"

#include <string>

#include "engine/korvaphp_request.h"
#include "sql/scry_sql_driver_texts.h"
#include "sql/scry_sql_queries.h"
#include "support/klogger.h"

namespace Scry::Sql {

namespace {

std::optional<std::string> optional_text(const zval* value) {
    // An absent or null argument gives no value, so the DSN leaves that part out; any other value
    // is taken as text.
    if (!value || Z_TYPE_P(value) == IS_NULL) return std::nullopt;
    return text_of(value);
}

}  // namespace

MysqliHandler::MysqliHandler(Queries& queries, KorvaPHP::Request& request)
    : HookedHandler(queries, DriverType::Mysqli, kMysqliSyntax, request) {
    // The constructor connects `this`; an exception means it failed, so no connection is
    // registered.
    on_leave("mysqli::__construct", [this](Frame& frame, Function& function) {
        if (!EG(exception)) connected(frame.this_, Call{frame, function, frame.this_, 0});
    });
    // mysqli_connect returns the link or false, and the instance check filters out false.
    on_leave("mysqli_connect", [this](Frame& frame, Function& function) {
        if (is_instance(frame.return_value, "mysqli")) {
            connected(frame.return_value, Call{frame, function, frame.return_value, 0});
        }
    });
    on_leave("mysqli_init", [this](Frame& frame, Function&) {
        if (is_instance(frame.return_value, "mysqli")) initialised(frame.return_value);
    });
    // The method form initialises `this`: classes that extend mysqli (Adminer's) call it from
    // their own constructor instead of mysqli's.
    on_leave("mysqli::init", [this](Frame& frame, Function&) {
        if (!EG(exception) && is_instance(frame.this_, "mysqli")) initialised(frame.this_);
    });
    // Adapts a member-function pointer into a Callback bound to this handler.
    const auto member = [this](void (MysqliHandler::*callback)(const Call&)) {
        return [this, callback](const Call& call) { (this->*callback)(call); };
    };
    // connect has no procedural twin, so only the method is hooked.
    on_both("connect", nullptr, member(&MysqliHandler::reconnected));
    on_both("real_connect", "mysqli_real_connect", member(&MysqliHandler::reconnected));
    // The three query forms share one hook, and each twin name is "mysqli_" plus the method, e.g.
    // mysqli_multi_query.
    for (const char* query : {"query", "real_query", "multi_query"}) {
        const std::string function = std::string("mysqli_") + query;
        on_both(query, function.c_str(), member(&MysqliHandler::queried));
    }
    on_both("execute_query", "mysqli_execute_query", member(&MysqliHandler::queried_with_params));
    on_both("prepare", "mysqli_prepare", member(&MysqliHandler::prepared));
    on_both("stmt_init", "mysqli_stmt_init", member(&MysqliHandler::statement_created));
    // new mysqli_stmt($link, $sql) registers a prepared statement as prepare does; without SQL
    // text it starts as StatementType::Other until a later prepare gives it SQL.
    on_leave("mysqli_stmt::__construct", [this](Frame& frame, Function& function) {
        if (EG(exception) || !is_instance(frame.this_, "mysqli_stmt")) return;
        auto connection = connection_of(argument(frame, 0));
        if (!connection) return;
        const zval* sql = argument(frame, 1);
        auto statement = is_string(sql) ? std::make_shared<Statement>(connection, text_of(sql))
                                        : std::make_shared<Statement>(connection, StatementType::Other);
        time_by_call(*statement, function);
        statement->set_php_resource(handle_of(frame.this_), std::make_unique<HeldZval>(frame.this_));
        add_prepared_query(statement, handle_of(frame.this_));
    });
    on_both("mysqli_stmt::prepare", "mysqli_stmt_prepare", member(&MysqliHandler::statement_prepared));
    on_both("mysqli_stmt::bind_param", "mysqli_stmt_bind_param", member(&MysqliHandler::bound));
    on_both("mysqli_stmt::execute", "mysqli_stmt_execute", member(&MysqliHandler::executed));
    on_both("autocommit", "mysqli_autocommit", member(&MysqliHandler::autocommit_set));
    on_both("begin_transaction", "mysqli_begin_transaction",
            [this](const Call& call) { transaction_step(call, StatementType::Begin); });
    on_both("commit", "mysqli_commit",
            [this](const Call& call) { transaction_step(call, StatementType::Commit); });
    on_both("rollback", "mysqli_rollback",
            [this](const Call& call) { transaction_step(call, StatementType::Rollback); });
    KLOG(3, "Scry mysqli handler created");
}

void MysqliHandler::on_both(const char* method, const char* function, const Callback& callback) {
    // A bare method name is qualified with "mysqli::", while a name that already has "::" (the
    // mysqli_stmt methods) is used as given.
    const std::string name = std::string(method).find("::") == std::string::npos
                                 ? std::string("mysqli::") + method
                                 : std::string(method);
    on_leave(name.c_str(), [callback](Frame& frame, Function& called) {
        callback(Call{frame, called, frame.this_, 0});
    });
    if (function) {
        on_leave(function, [callback](Frame& frame, Function& called) {
            // In the procedural form the link or statement is the first argument, so the Call's
            // own arguments start at index 1.
            callback(Call{frame, called, Scry::Sql::argument(frame, 0), 1});
        });
    }
}

std::shared_ptr<MysqliConnection> MysqliHandler::connection_of(zval* link) const {
    // Returns null, with a log, both for a non-mysqli value and for a link with no registered
    // connection.
    if (!is_instance(link, "mysqli")) {
        KLOG(0, "Invalid `$mysql` argument");
        return nullptr;
    }
    auto connection = queries().get_connection<MysqliConnection>(handle_of(link));
    if (!connection) KLOG(0, "No Scry SQL Connection object");
    return connection;
}

std::shared_ptr<Statement> MysqliHandler::prepared_of(zval* statement) const {
    if (!is_instance(statement, "mysqli_stmt")) {
        KLOG(0, "Invalid `$statement` argument");
        return nullptr;
    }
    auto prepared = prepared_query(handle_of(statement));
    if (!prepared) KLOG(0, "No Scry SQL Statement object");
    return prepared;
}

void MysqliHandler::initialised(zval* link) {
    // Registers the link with no DSN, so a later real_connect can fill it in.
    auto connection = std::make_shared<MysqliConnection>(*this, DriverType::Mysqli,
                                                         queries().next_connection_id(), std::nullopt);
    connection->set_php_resource(handle_of(link), std::make_unique<HeldZval>(link));
    queries().add_connection(connection, handle_of(link), std::nullopt);
}

void MysqliHandler::connected(zval* link, const Call& call) {
    auto connection = std::make_shared<MysqliConnection>(*this, DriverType::Mysqli,
                                                         queries().next_connection_id(), std::nullopt);
    // Arguments follow mysqli's order of host, username, password, database, port and socket;
    // index 2 (password) is never read, and the port counts only when it is an integer.
    const zval* port = call.argument(4);
    connection->set_dsn(mysqli_dsn(
        {optional_text(call.argument(0)), optional_text(call.argument(1)), optional_text(call.argument(3)),
         port && Z_TYPE_P(port) == IS_LONG ? std::optional<int64_t>(Z_LVAL_P(port)) : std::nullopt,
         optional_text(call.argument(5))}));
    connection->set_php_resource(handle_of(link), std::make_unique<HeldZval>(link));
    queries().add_connection(connection, handle_of(link), std::nullopt);
}

void MysqliHandler::reconnected(const Call& call) {
    // Only updates the DSN of a link already registered; an unknown link is logged and skipped.
    auto connection = connection_of(call.subject);
    if (!connection) return;
    const zval* port = call.argument(4);
    connection->set_dsn(mysqli_dsn(
        {optional_text(call.argument(0)), optional_text(call.argument(1)), optional_text(call.argument(3)),
         port && Z_TYPE_P(port) == IS_LONG ? std::optional<int64_t>(Z_LVAL_P(port)) : std::nullopt,
         optional_text(call.argument(5))}));
}

void MysqliHandler::decide(Statement& statement, bool succeeded, zval* subject) const {
    if (succeeded) {
        statement.set_succeeded();
        // affected_rows is read from the subject after the call, and a failed read leaves the
        // count unset.
        if (auto rows = read_long_property(&request(), subject, "affected_rows"))
            statement.set_affected_rows(*rows);
    } else {
        statement.set_failed(read_text_property(&request(), subject, "error"));
    }
}

void MysqliHandler::finalize(const std::shared_ptr<Statement>& statement) {
    // A statement on a MysqliConnection is finalized through that connection; any other goes to
    // the handler's own finalize_query.
    if (auto connection = std::dynamic_pointer_cast<MysqliConnection>(statement->connection())) {
        connection->finalize_query(statement);
    } else {
        finalize_query(statement);
    }
}

void MysqliHandler::queried(const Call& call) {
    const zval* result = call.frame.return_value;
    // Only a bool or an object return marks a completed call; any other return, or none, records
    // nothing.
    if (!result || (!is_bool(result) && Z_TYPE_P(result) != IS_OBJECT)) return;
    const zval* sql = call.argument(0);
    if (!is_string(sql)) {
        KLOG(0, "Invalid `$query` argument");
        return;
    }
    auto connection = connection_of(call.subject);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, call.function);
    // false means failure, while true and a result object both mean success.
    decide(*statement, Z_TYPE_P(result) != IS_FALSE, call.subject);
    finalize(statement);
}

void MysqliHandler::bind_array(Statement& statement, zval* params) const {
    // A missing or non-array argument keeps the bindings already made, e.g. by bind_param.
    if (!params || Z_TYPE_P(params) != IS_ARRAY) return;
    statement.boundParams.clear();
    int64_t position = 0;
    zval* value;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(params), value) {
        // Values bind at positions 0, 1, 2… in iteration order, all typed String, replacing
        // earlier bindings.
        statement.boundParams.bind(BoundParam(position++, BoundType::String, bound_source(value)));
    }
    ZEND_HASH_FOREACH_END();
}

void MysqliHandler::queried_with_params(const Call& call) {
    const zval* result = call.frame.return_value;
    if (!result || (!is_bool(result) && Z_TYPE_P(result) != IS_OBJECT)) return;
    const zval* sql = call.argument(0);
    if (!is_string(sql)) {
        KLOG(0, "Invalid `$query` argument");
        return;
    }
    auto connection = connection_of(call.subject);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, call.function);
    bind_array(*statement, call.argument(1));
    // Parameters are substituted into the SQL text only after they are bound.
    substitute_query_params(*statement, scanner());
    decide(*statement, Z_TYPE_P(result) != IS_FALSE, call.subject);
    finalize(statement);
}

void MysqliHandler::prepared(const Call& call) {
    zval* statementObject = call.frame.return_value;
    if (!is_instance(statementObject, "mysqli_stmt")) return;
    const zval* sql = call.argument(0);
    auto connection = connection_of(call.subject);
    if (!connection || !is_string(sql)) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, call.function);
    // The statement is keyed by its mysqli_stmt handle, which prepared_of later looks up.
    statement->set_php_resource(handle_of(statementObject), std::make_unique<HeldZval>(statementObject));
    add_prepared_query(statement, handle_of(statementObject));
}

void MysqliHandler::statement_created(const Call& call) {
    zval* statementObject = call.frame.return_value;
    if (!is_instance(statementObject, "mysqli_stmt")) return;
    auto connection = connection_of(call.subject);
    if (!connection) return;
    // stmt_init gives a statement with no SQL; statement_prepared sets it when prepare is called
    // on that object.
    auto statement = std::make_shared<Statement>(connection, StatementType::Other);
    statement->set_php_resource(handle_of(statementObject), std::make_unique<HeldZval>(statementObject));
    add_prepared_query(statement, handle_of(statementObject));
}

void MysqliHandler::statement_prepared(const Call& call) {
    // A non-bool return means the call did not complete, so the statement keeps its old SQL.
    if (!is_bool(call.frame.return_value)) return;
    auto statement = prepared_of(call.subject);
    const zval* sql = call.argument(0);
    if (!statement || !is_string(sql)) return;
    statement->set_sql(text_of(sql));
    time_by_call(*statement, call.function);
}

void MysqliHandler::bound(const Call& call) {
    // Only a true return replaces the bindings.
    if (!call.frame.return_value || Z_TYPE_P(call.frame.return_value) != IS_TRUE) return;
    auto statement = prepared_of(call.subject);
    if (!statement) return;
    const zval* types = call.argument(0);
    if (!is_string(types)) {
        KLOG(0, "Missing `$types` argument");
        return;
    }
    const std::string letters = text_of(types);
    statement->boundParams.clear();
    // Each type letter binds one argument after $types, at the same position: b, d and i give
    // LargeObject, Double and Integer, any other letter String. For example "si" binds the next
    // argument as String at 0 and the one after as Integer at 1.
    for (uint32_t i = 0; i < letters.size(); ++i) {
        const zval* variable = Scry::Sql::argument(call.frame, call.first + 1 + i, false);
        // Stops at the first missing argument, so surplus letters bind nothing.
        if (!variable) break;
        const BoundType type = letters[i] == 'b'   ? BoundType::LargeObject
                               : letters[i] == 'd' ? BoundType::Double
                               : letters[i] == 'i' ? BoundType::Integer
                                                   : BoundType::String;
        statement->boundParams.bind(BoundParam(static_cast<int64_t>(i), type, bound_source(variable)));
    }
}

void MysqliHandler::executed(const Call& call) {
    if (!is_bool(call.frame.return_value)) return;
    auto prepared = prepared_of(call.subject);
    if (!prepared) return;
    // execute($params) replaces the bind_param bindings, and with no array those bindings stay.
    bind_array(*prepared, call.argument(0));
    substitute_query_params(*prepared, scanner());
    // A clone is finalized, so each execute reports its own statement while the prepared record
    // keeps its SQL and bindings.
    auto statement = prepared->clone();
    add_call_time(*statement, call.function);
    decide(*statement, Z_TYPE_P(call.frame.return_value) == IS_TRUE, call.subject);
    finalize(statement);
}

void MysqliHandler::autocommit_set(const Call& call) {
    // Recorded as a synthetic SET autocommit statement, always marked succeeded, since only a true
    // return gets this far.
    if (!call.frame.return_value || Z_TYPE_P(call.frame.return_value) != IS_TRUE) return;
    auto connection = connection_of(call.subject);
    const zval* enable = call.argument(0);
    if (!connection) return;
    if (!enable) {
        KLOG(0, "Invalid `$enable` argument");
        return;
    }
    const bool on = zend_is_true(const_cast<zval*>(enable));
    auto statement =
        std::make_shared<Statement>(connection, on ? "SET autocommit = ON" : "SET autocommit = OFF");
    time_by_call(*statement, call.function);
    statement->set_succeeded();
    // Turning on is applied before finalize and turning off after, so the connection learns that
    // autocommit is on before the statement is finalized, but learns that it is off only
    // afterwards.
    if (on) connection->autocommit_turned_on();
    finalize(statement);
    if (!on) connection->autocommit_turned_off();
}

void MysqliHandler::transaction_step(const Call& call, StatementType type) {
    // Begin, commit and rollback each become a statement of that type with no SQL text, failed
    // with the link's error on false.
    if (!is_bool(call.frame.return_value)) return;
    auto connection = connection_of(call.subject);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, type);
    time_by_call(*statement, call.function);
    decide(*statement, Z_TYPE_P(call.frame.return_value) == IS_TRUE, call.subject);
    finalize(statement);
}

}  // namespace Scry::Sql
