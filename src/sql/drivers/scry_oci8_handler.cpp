/*
 * Hooks oci8's functions on leave to record connections, parsed statements, bindings, executions,
 * fetch counts and transactions as Scry SQL objects. Connections and parsed statements are keyed
 * by the handle of their PHP resource. results_ maps an executed statement's resource to the last
 * Statement finalized for it, so later fetches add to its row count until oci_free_statement drops
 * the entry. OCI constants are looked up once when the handler is built; one the extension lacks
 * stays empty and turns off the check that uses it.
 */
#include "sql/drivers/scry_oci8_handler.h"

#include "engine/korvaphp_request.h"
#include "sql/scry_sql_driver_texts.h"
#include "sql/scry_sql_queries.h"
#include "support/klogger.h"

namespace Scry::Sql {

namespace {

std::optional<zend_long> constant(const char* name) {
    // An undefined or non-integer constant yields no value.
    const zval* value = zend_get_constant_str(name, std::strlen(name));
    if (!value || Z_TYPE_P(value) != IS_LONG) return std::nullopt;
    return Z_LVAL_P(value);
}

}  // namespace

Oci8Handler::Oci8Handler(Queries& queries, KorvaPHP::Request& request)
    : HookedHandler(queries, DriverType::Oci8, kOci8Syntax, request),
      commitOnSuccess_(constant("OCI_COMMIT_ON_SUCCESS")),
      noAutoCommit_(constant("OCI_NO_AUTO_COMMIT")),
      sqltInt_(constant("SQLT_INT")),
      sqltBol_(constant("SQLT_BOL")) {
    // oci_connect and oci_pconnect may return a handle already registered, which is then kept;
    // oci_new_connect always registers a new connection.
    on_leave("oci_connect", [this](Frame& frame, Function&) { connected(frame, true); });
    on_leave("oci_pconnect", [this](Frame& frame, Function&) { connected(frame, true); });
    on_leave("oci_new_connect", [this](Frame& frame, Function&) { connected(frame, false); });
    // oci_parse returns a statement resource, which is registered as a prepared query with its
    // SQL.
    on_leave("oci_parse", [this](Frame& frame, Function& function) {
        zval* result = frame.return_value;
        const zval* sql = argument(frame, 1);
        if (!is_resource(result) || !is_string(sql)) return;
        auto connection = connection_of(argument(frame, 0));
        if (!connection) return;
        auto statement = std::make_shared<Statement>(connection, text_of(sql));
        time_by_call(*statement, function);
        statement->set_php_resource(handle_of(result), std::make_unique<HeldZval>(result));
        add_prepared_query(statement, handle_of(result));
    });
    on_leave("oci_bind_by_name", [this](Frame& frame, Function&) { bound(frame); });
    on_leave("oci_execute", [this](Frame& frame, Function& function) { executed(frame, function); });
    for (const char* fetch :
         {"oci_fetch", "oci_fetch_array", "oci_fetch_assoc", "oci_fetch_object", "oci_fetch_row"})
        on_leave(fetch, [this](Frame& frame, Function&) { fetched(frame, false); });
    on_leave("oci_fetch_all", [this](Frame& frame, Function&) { fetched(frame, true); });
    // Once the statement is freed, fetches on its handle are no longer counted.
    on_leave("oci_free_statement",
             [this](Frame& frame, Function&) { results_.erase(handle_of(argument(frame, 0))); });
    on_leave("oci_commit", [this](Frame& frame, Function& function) {
        transaction_step(frame, function, StatementType::Commit);
    });
    on_leave("oci_rollback", [this](Frame& frame, Function& function) {
        transaction_step(frame, function, StatementType::Rollback);
    });
    on_leave("oci_close", [this](Frame& frame, Function&) {
        // The connection record stays registered but lets go of its PHP resource.
        if (auto connection = connection_of(argument(frame, 0))) connection->release_php_resource();
    });
    KLOG(3, "Scry oci8 handler created");
}

std::shared_ptr<Connection> Oci8Handler::connection_of(const zval* resource) const {
    if (!is_resource(resource)) {
        KLOG(0, "Invalid `$connection` argument");
        return nullptr;
    }
    auto connection = queries().get_connection(handle_of(resource));
    if (!connection) KLOG(0, "No Scry SQL Connection object");
    return connection;
}

std::optional<std::string> Oci8Handler::error_text(zval* subject) const {
    // Calls oci_error(subject) and takes its "message" field; a failed call, a non-array result or
    // a non-string message gives no text.
    zval error;
    if (!call_function(&request(), "oci_error", 1, subject, &error)) {
        // A call that failed because of an exception is not logged.
        if (!EG(exception)) KLOG(0, "Failed to call `oci_error`");
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (Z_TYPE(error) == IS_ARRAY) {
        const zval* message = zend_hash_str_find(Z_ARRVAL(error), "message", sizeof("message") - 1);
        if (is_string(message)) text = text_of(message);
    }
    zval_ptr_dtor(&error);
    return text;
}

std::optional<int64_t> Oci8Handler::row_count(zval* statement) const {
    zval rows;
    // Asks oci_num_rows for the count, and a non-integer result gives no value.
    if (!call_function(&request(), "oci_num_rows", 1, statement, &rows)) {
        KLOG(0, "Failed to call `oci_num_rows`");
        return std::nullopt;
    }
    std::optional<int64_t> count;
    if (Z_TYPE(rows) == IS_LONG) count = Z_LVAL(rows);
    zval_ptr_dtor(&rows);
    return count;
}

void Oci8Handler::connected(Frame& frame, bool reuse) {
    zval* resource = frame.return_value;
    if (!is_resource(resource)) return;
    // With reuse, a handle already known keeps its existing connection and DSN.
    if (reuse && queries().get_connection(handle_of(resource))) {
        KLOG(4, "Re-using existing connection");
        return;
    }
    const zval* user = argument(frame, 0);
    // Argument 2 is the connection target: absent or null gives an empty target, and a non-string
    // user gives an empty user.
    const zval* target = argument(frame, 2);
    auto connection =
        std::make_shared<Connection>(*this, DriverType::Oci8, queries().next_connection_id(),
                                     oci8_dsn(is_string(user) ? text_of(user) : "",
                                              target && Z_TYPE_P(target) != IS_NULL ? text_of(target) : ""));
    connection->set_php_resource(handle_of(resource), std::make_unique<HeldZval>(resource));
    queries().add_connection(connection, handle_of(resource), std::nullopt);
}

void Oci8Handler::bound(Frame& frame) {
    if (!frame.return_value || Z_TYPE_P(frame.return_value) != IS_TRUE) return;
    const zval* resource = argument(frame, 0);
    if (!is_resource(resource)) {
        KLOG(0, "Invalid `$statement` argument");
        return;
    }
    auto statement = prepared_query(handle_of(resource));
    if (!statement) {
        KLOG(0, "No Scry SQL Statement object");
        return;
    }
    const zval* name = argument(frame, 1);
    const zval* variable = argument(frame, 2, false);
    if (!is_string(name) || !variable) {
        KLOG(0, "Invalid number of arguments");
        return;
    }
    BoundType type = BoundType::String;
    // The type comes from argument 4: SQLT_INT gives Integer and SQLT_BOL Boolean, while any other
    // value, or a constant the extension lacks, leaves String.
    if (const zval* kind = argument(frame, 4); kind && Z_TYPE_P(kind) == IS_LONG) {
        if (sqltInt_ && Z_LVAL_P(kind) == *sqltInt_) type = BoundType::Integer;
        if (sqltBol_ && Z_LVAL_P(kind) == *sqltBol_) type = BoundType::Boolean;
    }
    std::string placeholder = text_of(name);
    // Placeholders are stored with a leading colon, so "id" and ":id" bind the same name.
    if (placeholder.empty() || placeholder[0] != ':') placeholder = ":" + placeholder;
    statement->boundParams.bind(BoundParam(std::move(placeholder), type, bound_source(variable)));
}

void Oci8Handler::executed(Frame& frame, Function& function) {
    if (!is_bool(frame.return_value)) return;
    zval* resource = argument(frame, 0);
    if (!is_resource(resource)) {
        KLOG(0, "Invalid `$statement` argument");
        return;
    }
    auto prepared = prepared_query(handle_of(resource));
    if (!prepared) {
        KLOG(0, "No Scry SQL Statement object");
        return;
    }
    const zval* mode = argument(frame, 1);
    // A non-integer mode records nothing at all for this execute.
    if (mode && Z_TYPE_P(mode) != IS_LONG) {
        KLOG(0, "Invalid `$mode` argument");
        return;
    }
    // Auto-commit holds unless the mode equals OCI_NO_AUTO_COMMIT; with that constant undefined,
    // every execute counts as auto-committing.
    const bool autoCommit = !mode || !noAutoCommit_ || Z_LVAL_P(mode) != *noAutoCommit_;
    substitute_query_params(*prepared, scanner());
    auto statement = prepared->clone();
    add_call_time(*statement, function);
    const std::shared_ptr<Connection>& connection = statement->connection();
    // Whether a transaction was open is read before this statement can open one.
    const bool wasOpen = connection->innermost_transaction() != nullptr;
    // Without auto-commit the first statement opens the transaction a commit or rollback ends.
    if (!autoCommit && !wasOpen) begin_transaction(*statement);
    if (Z_TYPE_P(frame.return_value) == IS_TRUE) {
        statement->set_succeeded();
        if (auto rows = row_count(resource)) statement->set_affected_rows(*rows);
    } else {
        statement->set_failed(error_text(resource));
    }
    // Keeps a weak link to this execution's Statement for the fetch hooks, replacing the link of
    // any earlier execute of the same resource.
    results_[handle_of(resource)] = Oci8Result{statement};
    finalize_query(statement);
    // A statement that commits on success also commits what was open before it.
    if (autoCommit && wasOpen && statement->status == StatementStatus::Succeeded) end_transaction(*statement);
}

void Oci8Handler::fetched(Frame& frame, bool all) {
    // Single-row fetches add one to the last execution's affected rows, and oci_fetch_all replaces
    // the count with the integer it returns. For example, an execute that counted 0 rows followed
    // by three oci_fetch calls leaves 3. A false return, an unknown handle or a Statement already
    // destroyed changes nothing.
    const zval* result = frame.return_value;
    if (!result || Z_TYPE_P(result) == IS_FALSE) return;
    const auto found = results_.find(handle_of(argument(frame, 0)));
    if (found == results_.end()) return;
    auto statement = found->second.statement.lock();
    if (!statement) return;
    if (!all) {
        statement->add_affected_rows(1);
    } else if (Z_TYPE_P(result) == IS_LONG) {
        statement->reset_affected_rows();
        statement->set_affected_rows(Z_LVAL_P(result));
    }
}

void Oci8Handler::transaction_step(Frame& frame, Function& function, StatementType type) {
    // Commit or rollback becomes a statement of that type on the connection, marked succeeded on
    // true or failed with oci_error's message on false.
    if (!is_bool(frame.return_value)) return;
    zval* resource = argument(frame, 0);
    auto connection = is_resource(resource) ? queries().get_connection(handle_of(resource)) : nullptr;
    if (!connection) {
        KLOG(0, "No Scry Database Connection object");
        return;
    }
    auto statement = std::make_shared<Statement>(connection, type);
    time_by_call(*statement, function);
    if (Z_TYPE_P(frame.return_value) == IS_TRUE) {
        statement->set_succeeded();
    } else {
        statement->set_failed(error_text(resource));
    }
    finalize_query(statement);
}

}  // namespace Scry::Sql
