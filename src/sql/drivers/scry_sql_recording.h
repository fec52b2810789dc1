#pragma once

// The SQL recording of one collected request: the recorder with the handlers of every
// supported database extension, and its three reports sent to the daemon.

#include <cstdint>
#include <memory>

#include "sql/scry_sql_queries.h"

namespace KorvaPHP {
class Messages;
class Request;
}  // namespace KorvaPHP

namespace Scry::Sql {

// Built once the request is known to be collected: the handlers register their call
// callbacks as they are made, so a request that is not collected pays nothing.
std::unique_ptr<Queries> make_recorder(CollectedRequest& collected, KorvaPHP::Request& request);

// SCRY_SQL_CONNECTIONS, SCRY_SQL_TRANSACTIONS and SCRY_SQL_QUERIES, each when it has entries,
// filled into the process's reusable messages, whose parts live in its message arena.
void send_reports(const Queries& queries, uint16_t requestId, KorvaPHP::Messages& messages);

}  // namespace Scry::Sql
