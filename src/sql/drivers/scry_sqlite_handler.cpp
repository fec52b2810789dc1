/*
 * Records what a script does through SQLite3, SQLite3Stmt and SQLite3Result by hooking their
 * methods as they return. Opening creates a Connection keyed by the SQLite3 object's handle. exec,
 * query and querySingle each record one statement at once. prepare records a prepared statement
 * keyed by the SQLite3Stmt handle; binds collect onto it, and each execute records a clone with
 * the bound values substituted. Results of row-producing statements are kept in results_ by
 * handle, so each fetched row adds one to that run's row count.
 */
#include "sql/drivers/scry_sqlite_handler.h"

#include "engine/korvaphp_request.h"
#include "sql/scry_sql_driver_texts.h"
#include "sql/scry_sql_queries.h"
#include "support/klogger.h"

namespace Scry::Sql {

namespace {

// SQLite3's bind types.
constexpr zend_long kInteger = 1;
constexpr zend_long kFloat = 2;
constexpr zend_long kBlob = 4;
constexpr zend_long kNull = 5;

// Without a type argument SQLite3 binds by the PHP type of the value as given: a variable
// bound by reference arrives as a reference and is text.
BoundType type_of_value(const zval* value) {
    // Booleans count as integers here, and any other type, a reference included, falls to String.
    switch (Z_TYPE_P(value)) {
        case IS_LONG:
        case IS_TRUE:
        case IS_FALSE:
            return BoundType::Integer;
        case IS_DOUBLE:
            return BoundType::Double;
        case IS_NULL:
            return BoundType::Null;
        default:
            return BoundType::String;
    }
}

// Only these four types take SQLite's change count; other statements get 0 or count fetched rows.
bool counts_changes(StatementType type) {
    return type == StatementType::Insert || type == StatementType::Update || type == StatementType::Delete ||
           type == StatementType::Replace;
}

}  // namespace

SqliteHandler::SqliteHandler(Queries& queries, KorvaPHP::Request& request)
    : HookedHandler(queries, DriverType::Sqlite3, kSqliteSyntax, request) {
    // Both the constructor and open lead to opened, which records nothing when an exception is
    // pending, which is how a failed open shows here.
    on_leave("SQLite3::__construct", [this](Frame& frame, Function&) { opened(frame); });
    on_leave("SQLite3::open", [this](Frame& frame, Function&) { opened(frame); });
    on_leave("SQLite3::close", [this](Frame& frame, Function&) { closed(frame); });
    on_leave("SQLite3::exec",
             [this](Frame& frame, Function& function) { executed_directly(frame, function); });
    on_leave("SQLite3::query", [this](Frame& frame, Function& function) { queried(frame, function); });
    on_leave("SQLite3::querySingle",
             [this](Frame& frame, Function& function) { queried_single(frame, function); });
    on_leave("SQLite3::prepare", [this](Frame& frame, Function& function) {
        // For prepare the statement object is the return value and the database is $this; for the
        // SQLite3Stmt constructor the statement is $this and the database is its first argument.
        prepared(frame, function, frame.return_value, frame.this_);
    });
    on_leave("SQLite3Stmt::__construct", [this](Frame& frame, Function& function) {
        // A constructor that threw left no usable statement object to record.
        if (!EG(exception)) prepared(frame, function, frame.this_, argument(frame, 0));
    });
    on_leave("SQLite3Stmt::bindParam", [this](Frame& frame, Function&) { bound(frame, true); });
    on_leave("SQLite3Stmt::bindValue", [this](Frame& frame, Function&) { bound(frame, false); });
    on_leave("SQLite3Stmt::clear", [this](Frame& frame, Function&) { cleared(frame); });
    on_leave("SQLite3Stmt::close", [this](Frame& frame, Function&) { cleared(frame); });
    on_leave("SQLite3Stmt::execute", [this](Frame& frame, Function& function) { executed(frame, function); });
    on_leave("SQLite3Result::fetchArray", [this](Frame& frame, Function&) { fetched(frame); });
    on_leave("SQLite3Result::reset", [this](Frame& frame, Function&) {
        // Resetting a result makes its rows readable again, so the count goes back to zero and the
        // rows read again are not counted twice; the statement may already be gone, hence the weak
        // lock.
        const auto found = results_.find(handle_of(frame.this_));
        if (found == results_.end()) return;
        if (auto statement = found->second.statement.lock()) statement->reset_affected_rows();
    });
    on_leave("SQLite3Result::finalize",
             [this](Frame& frame, Function&) { results_.erase(handle_of(frame.this_)); });
    KLOG(3, "Scry sqlite3 handler created");
}

std::shared_ptr<Connection> SqliteHandler::connection_of(zval* database) const {
    if (!is_instance(database, "sqlite3")) {
        KLOG(0, "No PHP SQLite3 object");
        return nullptr;
    }
    auto connection = queries().get_connection(handle_of(database));
    if (!connection) KLOG(0, "No Scry SQL Connection object");
    return connection;
}

std::shared_ptr<Statement> SqliteHandler::prepared_of_this(Frame& frame) const {
    if (!is_instance(frame.this_, "sqlite3stmt")) {
        KLOG(0, "No PHP SQLite3Stmt object");
        return nullptr;
    }
    auto statement = prepared_query(handle_of(frame.this_));
    if (!statement) KLOG(0, "No Scry SQL Statement object");
    return statement;
}

std::optional<std::string> SqliteHandler::last_error(zval* database) const {
    zval message;
    // The call bypasses subclass overrides and hooks; a failure while an exception is pending is
    // expected and not logged.
    if (!call(database, "lastErrorMsg", &message)) {
        if (!EG(exception)) KLOG(0, "Failed to call `SQLite3::lastErrorMsg`");
        return std::nullopt;
    }
    std::optional<std::string> text;
    // A message that is not a string leaves the failed statement without one.
    if (is_string(&message)) text = text_of(&message);
    zval_ptr_dtor(&message);
    return text;
}

void SqliteHandler::set_changes(Statement& statement, zval* database) const {
    zval changes;
    if (!call(database, "changes", &changes)) {
        KLOG(0, "Failed to call `SQLite3::changes`");
        return;
    }
    // A non-integer result leaves the statement's affected rows as they were.
    if (Z_TYPE(changes) == IS_LONG) statement.set_affected_rows(Z_LVAL(changes));
    zval_ptr_dtor(&changes);
}

void SqliteHandler::opened(Frame& frame) {
    if (EG(exception)) return;  // the database could not be opened
    KLOG(4, "SQLite3::open");
    if (!is_instance(frame.this_, "sqlite3")) {
        KLOG(0, "No PHP SQLite3 object");
        return;
    }
    const zval* file = argument(frame, 0);
    if (!is_string(file)) return;
    const int64_t handle = handle_of(frame.this_);
    // Opened again: the record of the database it had before lets go of the object.
    if (auto previous = queries().get_connection(handle)) previous->release_php_resource();
    // Every open gets a fresh connection id, so reopening one object yields a second connection
    // record.
    auto connection = std::make_shared<Connection>(*this, DriverType::Sqlite3, queries().next_connection_id(),
                                                   sqlite3_dsn(text_of(file)));
    // The counted copy of the SQLite3 object keeps it alive and lets execute reach it later
    // through held_zval.
    connection->set_php_resource(handle, std::make_unique<HeldZval>(frame.this_));
    queries().add_connection(connection, handle, std::nullopt);
}

void SqliteHandler::closed(Frame& frame) {
    KLOG(4, "SQLite3::close");
    // Only a close that returned true releases the object.
    if (!frame.return_value || Z_TYPE_P(frame.return_value) != IS_TRUE) return;
    if (auto connection = connection_of(frame.this_)) connection->release_php_resource();
}

// Example: exec returning false fails with lastErrorMsg; query of a SELECT returning an object
// succeeds and leaves rows to fetched; an UPDATE takes changes(); exec of CREATE TABLE gets 0.
void SqliteHandler::decide(Statement& statement, const zval* result, zval* database) {
    if (result && Z_TYPE_P(result) == IS_FALSE) {
        statement.set_failed(last_error(database));
        return;
    }
    statement.set_succeeded();
    // Rows of a result are counted as the script reads them.
    if (result && Z_TYPE_P(result) == IS_OBJECT && !counts_changes(statement.type)) return;
    // SQLite's count stays that of the last INSERT, UPDATE or DELETE through any other statement.
    if (counts_changes(statement.type)) {
        set_changes(statement, database);
    } else {
        statement.set_affected_rows(0);
    }
}

void SqliteHandler::executed_directly(Frame& frame, Function& function) {
    KLOG(4, "SQLite3::exec");
    const zval* result = frame.return_value;
    // exec returns a bool; anything else means there was no completed call to record.
    if (!result || (Z_TYPE_P(result) != IS_TRUE && Z_TYPE_P(result) != IS_FALSE)) return;
    const zval* sql = argument(frame, 0);
    if (!is_string(sql)) return;
    auto connection = connection_of(frame.this_);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    decide(*statement, result, frame.this_);
    finalize_query(statement);
}

void SqliteHandler::queried(Frame& frame, Function& function) {
    KLOG(4, "SQLite3::query");
    const zval* result = frame.return_value;
    if (!result || (Z_TYPE_P(result) != IS_OBJECT && Z_TYPE_P(result) != IS_FALSE)) return;
    const zval* sql = argument(frame, 0);
    if (!is_string(sql)) return;
    auto connection = connection_of(frame.this_);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    decide(*statement, result, frame.this_);
    // Only row-producing statements are tracked, because the others already have their count from
    // changes().
    if (Z_TYPE_P(result) == IS_OBJECT && !counts_changes(statement->type)) {
        results_[handle_of(result)] = SqliteResult{statement};
    }
    finalize_query(statement);
}

void SqliteHandler::queried_single(Frame& frame, Function& function) {
    KLOG(4, "SQLite3::querySingle");
    const zval* result = frame.return_value;
    const zval* sql = argument(frame, 0);
    if (!result || !is_string(sql)) return;
    auto connection = connection_of(frame.this_);
    if (!connection) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    // querySingle returns false on failure and null when no row was found; a non-null scalar or a
    // non-empty array counts as one row, so "SELECT count(*)" returning 5 records 1 row.
    if (Z_TYPE_P(result) == IS_FALSE) {
        statement->set_failed(last_error(frame.this_));
    } else {
        statement->set_succeeded();
        const bool row = Z_TYPE_P(result) == IS_ARRAY ? zend_hash_num_elements(Z_ARRVAL_P(result)) > 0
                                                      : Z_TYPE_P(result) != IS_NULL;
        statement->set_affected_rows(row ? 1 : 0);
    }
    finalize_query(statement);
}

void SqliteHandler::prepared(Frame& frame, Function& function, zval* statementObject, zval* database) {
    KLOG(4, "SQLite3::prepare");
    if (!is_instance(statementObject, "sqlite3stmt")) return;
    // prepare takes the SQL as argument 0; the SQLite3Stmt constructor takes the database first
    // and the SQL as argument 1.
    const zval* sql = argument(frame, frame.function->function_name.view() == "prepare" ? 0 : 1);
    auto connection = connection_of(database);
    if (!connection || !is_string(sql)) return;
    auto statement = std::make_shared<Statement>(connection, text_of(sql));
    time_by_call(*statement, function);
    // The held copy keeps the statement object alive, so its handle cannot pass to another object
    // while this record holds it.
    statement->set_php_resource(handle_of(statementObject), std::make_unique<HeldZval>(statementObject));
    add_prepared_query(statement, handle_of(statementObject));
}

void SqliteHandler::bound(Frame& frame, bool byReference) {
    KLOG(4, "SQLite3Stmt::bind");
    // A bind that returned false is not recorded.
    if (!frame.return_value || Z_TYPE_P(frame.return_value) != IS_TRUE) return;
    auto statement = prepared_of_this(frame);
    if (!statement) return;
    const zval* key = argument(frame, 0);
    // bindParam's value is kept as a reference, so its variable is read when the statement runs;
    // bindValue's is followed now.
    const zval* value = argument(frame, 1, !byReference);
    if (!value) {
        KLOG(0, "Invalid `&$var` argument");
        return;
    }
    const zval* kind = argument(frame, 2);
    // With a type argument the default is String, and only the four constants above change it;
    // without one, the value's own type decides.
    BoundType type = kind ? BoundType::String : type_of_value(value);
    if (kind && Z_TYPE_P(kind) == IS_LONG) {
        switch (Z_LVAL_P(kind)) {
            case kInteger:
                type = BoundType::Integer;
                break;
            case kFloat:
                type = BoundType::Double;
                break;
            case kBlob:
                type = BoundType::LargeObject;
                break;
            case kNull:
                type = BoundType::Null;
                break;
            default:
                break;
        }
    }
    if (is_string(key)) {
        std::string name = text_of(key);
        // Names get a leading ':' unless they start with ':' or '@': "id" becomes ":id", "@id"
        // stays, and an empty name becomes ":".
        if (name.empty() || (name[0] != ':' && name[0] != '@')) name = ":" + name;
        statement->boundParams.bind(BoundParam(std::move(name), type, bound_source(value)));
    } else if (key && Z_TYPE_P(key) == IS_LONG) {
        // SQLite3 positions count from 1 and are stored from 0: position 1 becomes index 0.
        statement->boundParams.bind(BoundParam(Z_LVAL_P(key) - 1, type, bound_source(value)));
    } else {
        KLOG(0, "Invalid `$param` argument");
    }
}

void SqliteHandler::cleared(Frame& frame) {
    // Both clear and close drop the recorded binds.
    if (auto statement = prepared_of_this(frame)) statement->boundParams.clear();
}

void SqliteHandler::executed(Frame& frame, Function& function) {
    KLOG(4, "SQLite3Stmt::execute");
    const zval* result = frame.return_value;
    if (!result || (Z_TYPE_P(result) != IS_OBJECT && Z_TYPE_P(result) != IS_FALSE)) return;
    auto prepared = prepared_of_this(frame);
    if (!prepared) return;
    // The bound values are substituted into the prepared record first, so the clone taken next
    // carries this run's values.
    substitute_query_params(*prepared, scanner());
    auto statement = prepared->clone();
    // The clone keeps the start time from prepare and adds this execute call's duration.
    add_call_time(*statement, function);
    // The database comes from the connection's held object; once it has been let go, as after
    // close or a reopen, the run is not recorded.
    zval* database = held_zval(*statement->connection());
    if (!database) {
        KLOG(0, "No PHP SQLite3 object");
        return;
    }
    decide(*statement, result, database);
    if (Z_TYPE_P(result) == IS_OBJECT && !counts_changes(statement->type)) {
        results_[handle_of(result)] = SqliteResult{statement};
    }
    finalize_query(statement);
}

void SqliteHandler::fetched(Frame& frame) {
    // fetchArray returns false after the last row, so only arrays count: three rows followed by
    // false add 3.
    if (!frame.return_value || Z_TYPE_P(frame.return_value) != IS_ARRAY) return;
    const auto found = results_.find(handle_of(frame.this_));
    if (found == results_.end()) return;
    if (auto statement = found->second.statement.lock()) statement->add_affected_rows(1);
}

}  // namespace Scry::Sql
