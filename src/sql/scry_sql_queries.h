#pragma once

// The SQL activity of one collected request: connections, statements and transactions
// as the driver handlers record them, and the three reports made of them at request end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/scry_db_connection.h"
#include "sql/scry_sql_handler.h"
#include "sql/scry_sql_statement.h"
#include "sql/scry_sql_transaction.h"

namespace korva::protobuf::Scry {
class SqlConnections;
class SqlTransactions;
class SqlQueries;
}  // namespace korva::protobuf::Scry

namespace Scry::Sql {

// The bound-value cut in bytes from the setting in KiB: N > 0 is N KiB, 0 the smallest
// useful 32 bytes, a negative value the built-in 1 KiB.
size_t max_bound_value_size(int64_t settingKiB);

// What the recorder needs of the request that collects it.
class CollectedRequest {
  public:
    virtual ~CollectedRequest() = default;
    // The request is collected and its calls are traced right now.
    virtual bool collecting() const = 0;
    // The PHP stack with call arguments, as it is now.
    virtual std::shared_ptr<const Backtrace> backtrace() = 0;
    virtual std::string_view access_token() const = 0;
    // The monotonic time the request started.
    virtual KTime started() const = 0;
};

struct QueriesOptions {
    bool collectBacktrace = true;
    size_t maxBoundValueSize = 1024;
};

class Queries {
  public:
    Queries(CollectedRequest& request, QueriesOptions options) : request_(request), options_(options) {}
    Queries(const Queries&) = delete;
    Queries& operator=(const Queries&) = delete;

    void add_handler(std::unique_ptr<Handler> handler) { handlers_.push_back(std::move(handler)); }
    void rinit() {}
    bool is_enabled() const { return request_.collecting(); }
    const QueriesOptions& options() const { return options_; }
    CollectedRequest& request() const { return request_; }

    uint32_t next_connection_id() { return nextConnectionId_++; }
    uint32_t next_transaction_id() { return nextTransactionId_++; }

    void add_connection(const std::shared_ptr<Connection>& connection, std::optional<int64_t> handle,
                        std::optional<std::string> key);
    // The connection still held for this PHP handle, when it is of the driver's class.
    template <typename DriverConnection = Connection>
    std::shared_ptr<DriverConnection> get_connection(int64_t handle) const {
        std::shared_ptr<Connection> connection = held(byHandle_, handle);
        // A released connection's handle may have gone to a new PHP object since.
        if (!connection || connection->handle() != handle) return nullptr;
        return std::dynamic_pointer_cast<DriverConnection>(connection);
    }
    std::shared_ptr<Connection> get_connection_by_key(const std::string& key) const;
    void add_transaction(const std::shared_ptr<Transaction>& transaction) {
        transactions_.push_back(transaction);
    }
    void add_statement(const std::shared_ptr<Statement>& statement);

    // The message of an exception thrown inside the database call now running.
    void set_last_exception_message(std::optional<std::string> message) {
        lastExceptionMessage_ = std::move(message);
    }
    const std::optional<std::string>& last_exception_message() const { return lastExceptionMessage_; }

    // Lets go of what the script no longer holds; a connection it let go finishes first.
    void cleanup();
    void rshutdown();
    // Each fills its report and tells whether there is anything to send.
    bool report_connections(korva::protobuf::Scry::SqlConnections& message) const;
    bool report_transactions(korva::protobuf::Scry::SqlTransactions& message) const;
    bool report_queries(korva::protobuf::Scry::SqlQueries& message) const;
    void reset();

    const std::vector<std::shared_ptr<Connection>>& connections() const { return connections_; }
    const std::vector<std::shared_ptr<Transaction>>& transactions() const { return transactions_; }
    const std::vector<std::shared_ptr<Statement>>& statements() const { return statements_; }

  private:
    template <typename Key, typename Map>
    static std::shared_ptr<Connection> held(const Map& map, const Key& key) {
        const auto found = map.find(key);
        return found == map.end() ? nullptr : found->second.lock();
    }

    CollectedRequest& request_;
    QueriesOptions options_;
    std::vector<std::unique_ptr<Handler>> handlers_;
    uint32_t nextConnectionId_ = 1;
    uint32_t nextTransactionId_ = 1;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::unordered_map<int64_t, std::weak_ptr<Connection>> byHandle_;
    std::unordered_map<std::string, std::weak_ptr<Connection>> byKey_;
    std::vector<std::shared_ptr<Transaction>> transactions_;
    std::vector<std::shared_ptr<Statement>> statements_;
    std::optional<std::string> lastExceptionMessage_;
    bool cleaning_ = false;
};

}  // namespace Scry::Sql
