/*
 * Implements the bookkeeping that every driver handler shares. Statements prepared under a PHP
 * handle stay in a map until their PHP object can be released. Each finished statement then goes
 * through finalize_query, which takes a missing backtrace and error from the owning Queries,
 * updates the connection's transaction stack, adds its time to its live transaction, lets go of
 * its PHP object and hands it to Queries for reporting.
 */
#include "sql/scry_sql_handler.h"

#include <iterator>

#include "sql/scry_sql_queries.h"
#include "sql/scry_sql_transaction.h"

namespace Scry::Sql {

Handler::Handler(Queries& queries, DriverType driverType, ScannerFlags syntax)
    : queries_(queries), driverType_(driverType), scanner_(syntax) {}

void Handler::cleanup() {
    // Queries::cleanup calls this, so a statement the script has dropped stops being findable by
    // its handle.
    std::erase_if(preparedStatements_,
                  [](const auto& entry) { return entry.second->can_php_resource_released(); });
}

void Handler::substitute_query_params(Statement& statement, const Scanner& scanner) const {
    statement.substitute_query_params(scanner, queries_.options().maxBoundValueSize);
}

void Handler::finalize_query(const std::shared_ptr<Statement>& statement) {
    if (queries_.options().collectBacktrace && !statement->backtrace) {
        statement->backtrace = queries_.request().backtrace();
    }
    // A failure the driver reported without text falls back to the message of the exception caught
    // during the call.
    if (statement->status == StatementStatus::Failed && !statement->errorMessage) {
        statement->errorMessage = queries_.last_exception_message();
    }
    // Only a successful statement on a known connection changes transaction state, so a failed
    // BEGIN opens nothing and a failed COMMIT closes nothing.
    if (statement->status == StatementStatus::Succeeded && statement->connection())
        check_transactions(*statement);
    if (const auto transaction = statement->live_transaction()) transaction->duration += statement->duration;
    // The PHP object is dropped before recording, so Queries keeps only the record and not the
    // script's object.
    statement->release_php_resource();
    queries_.add_statement(statement);
}

void Handler::begin_transaction(Statement& statement) {
    const std::shared_ptr<Connection>& connection = statement.connection();
    if (!connection) return;
    // The innermost open transaction becomes the new one's parent id, so a nested BEGIN records
    // where it sits.
    const std::shared_ptr<Transaction> parent = connection->innermost_transaction();
    auto transaction = std::make_shared<Transaction>(
        connection, queries_.next_transaction_id(),
        parent ? std::optional<uint32_t>(parent->id()) : std::optional<uint32_t>());
    queries_.add_transaction(transaction);
    connection->push_transaction(transaction);
    statement.set_transaction(transaction);
}

void Handler::end_transaction(Statement& statement) {
    if (const std::shared_ptr<Connection>& connection = statement.connection()) connection->pop_transaction();
}

void Handler::check_transactions(Statement& statement) {
    const bool inTransaction = statement.live_transaction() != nullptr;
    if (inTransaction &&
        (statement.type == StatementType::Commit || statement.type == StatementType::Rollback)) {
        end_transaction(statement);
    } else if (!inTransaction && statement.type == StatementType::Begin) {
        begin_transaction(statement);
    }
}

void Handler::add_prepared_query(const std::shared_ptr<Statement>& statement, int64_t handle) {
    // emplace leaves an existing entry for the same handle untouched, so a reused handle needs
    // remove_prepared_query first.
    preparedStatements_.emplace(handle, statement);
}

std::shared_ptr<Statement> Handler::prepared_query(int64_t handle) const {
    const auto found = preparedStatements_.find(handle);
    return found == preparedStatements_.end() ? nullptr : found->second;
}

bool Handler::is_enabled() const {
    return queries_.is_enabled();
}

}  // namespace Scry::Sql
