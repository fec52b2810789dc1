#pragma once

// Statements between a BEGIN and its COMMIT or ROLLBACK (or an implicit transaction a
// driver opens), with their summed rows and time.

#include <cstdint>
#include <memory>
#include <optional>

#include "support/ktime.h"

namespace korva::protobuf::Scry {
class SqlTransaction;
}

namespace Scry::Sql {

class Connection;

class Transaction {
  public:
    Transaction(const std::shared_ptr<Connection>& connection, uint32_t id, std::optional<uint32_t> parentId)
        : connection_(connection), id_(id), parentId_(parentId) {}
    virtual ~Transaction() = default;

    virtual void do_report(korva::protobuf::Scry::SqlTransaction& entry) const;

    uint32_t id() const { return id_; }
    const std::optional<uint32_t>& parent_id() const { return parentId_; }
    std::shared_ptr<Connection> connection() const { return connection_.lock(); }

    // -1 while no statement counted rows.
    int64_t affectedRows = -1;
    KTime duration;

  private:
    std::weak_ptr<Connection> connection_;
    uint32_t id_;
    std::optional<uint32_t> parentId_;
};

}  // namespace Scry::Sql
