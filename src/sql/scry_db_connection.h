#pragma once

// A database connection the script opened, and the transactions open on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/scry_sql_statement.h"

namespace korva::protobuf::Scry {
class SqlConnection;
class SqlConnections;
}  // namespace korva::protobuf::Scry

namespace Scry::Sql {

class Handler;
class Transaction;

enum class DriverType : uint8_t { Pdo = 0, Mysqli = 1, Pgsql = 2, Sqlite3 = 3, Sqlsrv = 4, Oci8 = 5 };

class Connection : public Resource {
  public:
    Connection(Handler& handler, DriverType driverType, uint32_t id, std::optional<std::string> dsn);

    // The script let the connection go: finish what is still pending on it.
    virtual void cleanup() {}
    virtual void rshutdown() {}
    // Drops the statements it keeps for later use (they point back at it).
    virtual void forget() {}
    void report(korva::protobuf::Scry::SqlConnections& connections) const;
    virtual void do_report(korva::protobuf::Scry::SqlConnection& entry) const;

    Handler& handler() const { return handler_; }
    DriverType driver_type() const { return driverType_; }
    uint32_t id() const { return id_; }
    const std::optional<std::string>& dsn() const { return dsn_; }
    void set_dsn(std::optional<std::string> dsn) { dsn_ = std::move(dsn); }

    // The innermost transaction still open, if any.
    std::shared_ptr<Transaction> innermost_transaction() const;
    void push_transaction(const std::shared_ptr<Transaction>& transaction);
    void pop_transaction();

  private:
    Handler& handler_;
    DriverType driverType_;
    uint32_t id_;
    std::optional<std::string> dsn_;
    // Open transactions, innermost last; the recorder owns them.
    std::vector<std::weak_ptr<Transaction>> transactions_;
};

}  // namespace Scry::Sql
