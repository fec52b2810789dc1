#include "sql/scry_db_connection.h"

#include "scry.pb.h"
#include "sql/scry_sql_transaction.h"

namespace Scry::Sql {

Connection::Connection(Handler& handler, DriverType driverType, uint32_t id, std::optional<std::string> dsn)
    : handler_(handler), driverType_(driverType), id_(id), dsn_(std::move(dsn)) {}

void Connection::report(korva::protobuf::Scry::SqlConnections& connections) const {
    do_report(*connections.add_connections());
}

void Connection::do_report(korva::protobuf::Scry::SqlConnection& entry) const {
    entry.set_id(id_);
    entry.set_driver(static_cast<korva::protobuf::Scry::SqlConnection::DriverType>(driverType_));
    if (dsn_) entry.set_dsn(*dsn_);
}

std::shared_ptr<Transaction> Connection::innermost_transaction() const {
    for (auto open = transactions_.rbegin(); open != transactions_.rend(); ++open) {
        if (auto transaction = open->lock()) return transaction;
    }
    return nullptr;
}

void Connection::push_transaction(const std::shared_ptr<Transaction>& transaction) {
    transactions_.push_back(transaction);
}

void Connection::pop_transaction() {
    if (!transactions_.empty()) transactions_.pop_back();
}

}  // namespace Scry::Sql
