#pragma once

// Connections of the drivers that keep transaction state of their own: mysqli's implicit
// transactions while autocommit is off, and pgsql's prepared names and asynchronous queue.

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "sql/scry_db_connection.h"

namespace Scry::Sql {

class MysqliConnection final : public Connection, public std::enable_shared_from_this<MysqliConnection> {
  public:
    using Connection::Connection;

    bool autocommit() const { return autocommit_; }
    // The server opens a transaction with the first statement after autocommit is turned
    // off, and commits it when autocommit is turned back on.
    void autocommit_turned_off() { autocommit_ = false; }
    void autocommit_turned_on();
    // Records `statement`; without autocommit it joins the implicit transaction.
    void finalize_query(const std::shared_ptr<Statement>& statement);

  private:
    bool autocommit_ = true;
    std::shared_ptr<Transaction> implicitTransaction_;
};

class PgsqlConnection final : public Connection, public std::enable_shared_from_this<PgsqlConnection> {
  public:
    using Connection::Connection;

    void cleanup() override {
        flush();
        forget();
    }
    void forget() override {
        prepared_.clear();
        pending_.clear();
    }
    void rshutdown() override { flush(); }

    void add_prepared(const std::string& name, const std::shared_ptr<Statement>& statement);
    std::shared_ptr<Statement> prepared(const std::string& name) const;

    // A statement that ran synchronously; its success means earlier results were consumed.
    void finalize_synchronous(const std::shared_ptr<Statement>& statement);
    // A statement sent without waiting: its outcome comes with a later result. A text of
    // several statements gives one pending statement per part, in one transaction.
    void send_query(const std::shared_ptr<Statement>& statement);
    // The oldest statement still waiting for its result, taken off the queue.
    std::shared_ptr<Statement> take_pending();
    // Records everything still waiting, with an undetermined outcome.
    void flush();

  private:
    std::unordered_map<std::string, std::shared_ptr<Statement>> prepared_;
    std::deque<std::shared_ptr<Statement>> pending_;
};

}  // namespace Scry::Sql
