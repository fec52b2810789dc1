#include "sql/scry_sql_queries.h"

#include <limits>

#include "korvaphp.pb.h"
#include "scry.pb.h"

namespace Scry::Sql {

namespace {

// The backtraces of the report last filled into `message`, taken out of it emptied, their
// frames kept: clearing the report would drop them into its arena, and this report's
// frames would take new space, strings and all.
std::vector<korva::protobuf::KorvaPHP::StackTrace*> spare_backtraces(
    korva::protobuf::Scry::SqlQueries& message) {
    std::vector<korva::protobuf::KorvaPHP::StackTrace*> spare;
    // Off an arena, a released message would be ours to delete.
    if (!message.GetArena()) return spare;
    spare.reserve(static_cast<size_t>(message.queries_size()));
    for (auto& query : *message.mutable_queries()) {
        if (!query.has_backtrace()) continue;
        spare.push_back(query.unsafe_arena_release_backtrace());
        spare.back()->Clear();
    }
    return spare;
}

}  // namespace

size_t max_bound_value_size(int64_t settingKiB) {
    constexpr size_t kBuiltIn = 1024;
    constexpr size_t kSmallest = 32;
    if (settingKiB < 0) return kBuiltIn;
    if (settingKiB == 0) return kSmallest;
    constexpr auto kLargest = static_cast<int64_t>(std::numeric_limits<size_t>::max() / 1024);
    return settingKiB > kLargest ? std::numeric_limits<size_t>::max()
                                 : static_cast<size_t>(settingKiB) * 1024;
}

void Queries::add_connection(const std::shared_ptr<Connection>& connection, std::optional<int64_t> handle,
                             std::optional<std::string> key) {
    connections_.push_back(connection);
    if (handle) byHandle_[*handle] = connection;
    if (key) byKey_[std::move(*key)] = connection;
    cleanup();
}

std::shared_ptr<Connection> Queries::get_connection_by_key(const std::string& key) const {
    return held(byKey_, key);
}

void Queries::add_statement(const std::shared_ptr<Statement>& statement) {
    statements_.push_back(statement);
    cleanup();
}

void Queries::cleanup() {
    // Finishing what a closing connection left pending records statements, which cleans up again.
    if (cleaning_) return;
    cleaning_ = true;
    for (const auto& handler : handlers_)
        handler->cleanup();
    std::vector<std::shared_ptr<Connection>> closing;
    std::erase_if(connections_, [&closing](const std::shared_ptr<Connection>& connection) {
        if (!connection->can_php_resource_released()) return false;
        closing.push_back(connection);
        return true;
    });
    // Dropping our copy lets the PHP object close; its statements still name its id.
    for (const auto& connection : closing) {
        connection->cleanup();
        connection->release_php_resource();
    }
    cleaning_ = false;
}

void Queries::rshutdown() {
    for (const auto& connection : connections_)
        connection->rshutdown();
    for (const auto& handler : handlers_)
        handler->rshutdown();
}

bool Queries::report_connections(korva::protobuf::Scry::SqlConnections& message) const {
    if (connections_.empty()) return false;
    message.Clear();
    message.set_access_token(std::string(request_.access_token()));
    for (const auto& connection : connections_)
        connection->report(message);
    return true;
}

bool Queries::report_transactions(korva::protobuf::Scry::SqlTransactions& message) const {
    if (transactions_.empty()) return false;
    message.Clear();
    message.set_access_token(std::string(request_.access_token()));
    for (const auto& transaction : transactions_)
        transaction->do_report(*message.add_transactions());
    return true;
}

bool Queries::report_queries(korva::protobuf::Scry::SqlQueries& message) const {
    if (statements_.empty()) return false;
    std::vector<korva::protobuf::KorvaPHP::StackTrace*> spare = spare_backtraces(message);
    message.Clear();
    message.set_access_token(std::string(request_.access_token()));
    for (const auto& statement : statements_) {
        auto& query = *message.add_queries();
        if (statement->backtrace && !spare.empty()) {
            query.unsafe_arena_set_allocated_backtrace(spare.back());
            spare.pop_back();
        }
        statement->do_report(query);
        // From the request's start, so that the daemon can place it in the request's time.
        if (statement->started > request_.started()) {
            const KTime offset = statement->started - request_.started();
            query.mutable_started()->set_seconds(offset.sec);
            query.mutable_started()->set_nanos(offset.nsec);
        }
    }
    return true;
}

void Queries::reset() {
    lastExceptionMessage_.reset();
    statements_.clear();
    transactions_.clear();
    for (const auto& connection : connections_)
        connection->forget();
    byHandle_.clear();
    byKey_.clear();
    connections_.clear();
    handlers_.clear();
}

}  // namespace Scry::Sql
