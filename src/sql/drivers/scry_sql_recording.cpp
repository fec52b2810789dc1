/*
 * Builds the SQL recorder for one collected request and later sends what it recorded.
 * make_recorder creates a Queries from the settings' backtrace and bound-value-size options, then
 * adds one handler for each database extension this process has loaded, judged by whether a class
 * or function of that extension is registered with the engine. send_reports fills the three
 * reusable messages from that recorder and sends each one only when the recorder reports it has
 * content.
 */
#include "sql/drivers/scry_sql_recording.h"

#include <string_view>

#include "core/korvaphp_messages.h"
#include "core/php_engine.h"
#include "engine/korvaphp_utils.h"
#include "scry.pb.h"
#include "scry/scry_settings.h"
#include "sql/drivers/scry_mysqli_handler.h"
#include "sql/drivers/scry_oci8_handler.h"
#include "sql/drivers/scry_pdo_handler.h"
#include "sql/drivers/scry_pgsql_handler.h"
#include "sql/drivers/scry_sqlite_handler.h"
#include "sql/drivers/scry_sqlsrv_handler.h"

namespace Scry::Sql {

namespace {

// Whether the process has the database extension that defines `name`: the handler of one it
// lacks would register call callbacks for functions that never run.
bool has_function(std::string_view name) {
    // The engine's function and class tables are keyed by lowercase names, so callers pass
    // lowercase text such as "pdo" for the PDO class.
    return zend_hash_str_exists(CG(function_table), name.data(), name.size());
}
bool has_class(std::string_view lowerName) {
    return zend_hash_str_exists(CG(class_table), lowerName.data(), lowerName.size());
}

}  // namespace

std::unique_ptr<Queries> make_recorder(CollectedRequest& collected, KorvaPHP::Request& request) {
    const QueriesOptions options{Settings::collect_backtrace_sql_queries(),
                                 max_bound_value_size(Settings::max_bound_value_size())};
    // Each handler keeps a reference to *queries, so the recorder lives on the heap, where its
    // address stays the same when the unique_ptr is returned.
    auto queries = std::make_unique<Queries>(collected, options);
    if (has_class("pdo")) queries->add_handler(std::make_unique<PdoHandler>(*queries, request));
    if (has_function("mysqli_connect"))
        queries->add_handler(std::make_unique<MysqliHandler>(*queries, request));
    if (has_function("pg_connect")) queries->add_handler(std::make_unique<PgsqlHandler>(*queries, request));
    if (has_class("sqlite3")) queries->add_handler(std::make_unique<SqliteHandler>(*queries, request));
    if (has_function("oci_execute")) queries->add_handler(std::make_unique<Oci8Handler>(*queries, request));
    if (has_function("sqlsrv_query"))
        queries->add_handler(std::make_unique<SqlsrvHandler>(*queries, request));
    follow_exception_messages(*queries, request);
    return queries;
}

void send_reports(const Queries& queries, uint16_t requestId, KorvaPHP::Messages& messages) {
    auto& connections = messages.scrySqlConnections();
    // Each report_* call fills its message and returns whether it has entries; a message with none
    // is not sent.
    if (queries.report_connections(connections))
        KorvaPHP::send_to_daemon(Quorix::MessageType::SCRY_SQL_CONNECTIONS, requestId, &connections);
    auto& transactions = messages.scrySqlTransactions();
    if (queries.report_transactions(transactions))
        KorvaPHP::send_to_daemon(Quorix::MessageType::SCRY_SQL_TRANSACTIONS, requestId, &transactions);
    auto& statements = messages.scrySqlQueries();
    if (queries.report_queries(statements))
        KorvaPHP::send_to_daemon(Quorix::MessageType::SCRY_SQL_QUERIES, requestId, &statements);
}

}  // namespace Scry::Sql
