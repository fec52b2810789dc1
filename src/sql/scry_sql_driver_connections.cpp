#include "sql/scry_sql_driver_connections.h"

#include <optional>
#include <string_view>
#include <vector>

#include "sql/scry_sql_handler.h"
#include "sql/scry_sql_queries.h"
#include "sql/scry_sql_transaction.h"

namespace Scry::Sql {

namespace {

bool ends_transaction(const Statement& statement) {
    return statement.type == StatementType::Commit || statement.type == StatementType::Rollback;
}

std::shared_ptr<Transaction> new_transaction(Handler& handler,
                                             const std::shared_ptr<Connection>& connection) {
    auto transaction =
        std::make_shared<Transaction>(connection, handler.queries().next_transaction_id(), std::nullopt);
    handler.queries().add_transaction(transaction);
    return transaction;
}

}  // namespace

void MysqliConnection::autocommit_turned_on() {
    autocommit_ = true;
    implicitTransaction_.reset();
}

void MysqliConnection::finalize_query(const std::shared_ptr<Statement>& statement) {
    if (!autocommit_ && !statement->live_transaction()) {
        if (!implicitTransaction_ && !ends_transaction(*statement)) {
            implicitTransaction_ = new_transaction(handler(), shared_from_this());
        }
        if (implicitTransaction_) {
            statement->set_transaction(implicitTransaction_);
            const int64_t rows = statement->affected_rows();
            if (rows >= 0) {
                implicitTransaction_->affectedRows =
                    implicitTransaction_->affectedRows < 0 ? rows : implicitTransaction_->affectedRows + rows;
            }
        }
    }
    handler().finalize_query(statement);
    if (ends_transaction(*statement)) implicitTransaction_.reset();
}

void PgsqlConnection::add_prepared(const std::string& name, const std::shared_ptr<Statement>& statement) {
    prepared_[name] = statement;
}

std::shared_ptr<Statement> PgsqlConnection::prepared(const std::string& name) const {
    const auto found = prepared_.find(name);
    return found == prepared_.end() ? nullptr : found->second;
}

void PgsqlConnection::finalize_synchronous(const std::shared_ptr<Statement>& statement) {
    if (statement->status == StatementStatus::Succeeded) flush();
    handler().finalize_query(statement);
}

void PgsqlConnection::send_query(const std::shared_ptr<Statement>& statement) {
    statement->flags |= kAsynchronous;
    if (statement->status == StatementStatus::Failed) {
        handler().finalize_query(statement);
        return;
    }
    flush();
    const std::string& text = statement->substituted_sql() ? *statement->substituted_sql() : statement->sql();
    std::vector<std::string_view> parts;
    size_t position = 0;
    for (std::string_view part = handler().scanner().get_next_statement(text, position); !part.empty();
         part = handler().scanner().get_next_statement(text, position)) {
        parts.push_back(part);
    }
    if (parts.size() < 2) {
        pending_.push_back(statement);
        return;
    }
    const auto transaction = new_transaction(handler(), shared_from_this());
    for (const std::string_view part : parts) {
        auto single = std::make_shared<Statement>(statement->connection(), std::string(part));
        single->flags = statement->flags;
        single->backtrace = statement->backtrace;
        single->set_transaction(transaction);
        pending_.push_back(std::move(single));
    }
    // The time of sending belongs to the first part.
    pending_[pending_.size() - parts.size()]->duration = statement->duration;
    pending_[pending_.size() - parts.size()]->started = statement->started;
}

std::shared_ptr<Statement> PgsqlConnection::take_pending() {
    if (pending_.empty()) return nullptr;
    auto statement = std::move(pending_.front());
    pending_.pop_front();
    return statement;
}

void PgsqlConnection::flush() {
    // Taken first: recording a statement may come back here.
    std::deque<std::shared_ptr<Statement>> waiting;
    waiting.swap(pending_);
    for (const auto& statement : waiting) {
        statement->set_undetermined();
        handler().finalize_query(statement);
    }
}

}  // namespace Scry::Sql
