/*
 * Turns the SQL records one request reported into a text report. ScrySqlView::add collects the
 * connection, transaction and statement arrays from matching records. render hands them to a
 * Renderer, which indexes connections and transaction parents by id and then writes, in order, the
 * totals, each connection with its statements, the transactions and the slowest statements.
 * Statements are numbered from 1 in the order received, and the same number appears in the
 * per-connection list and under Slowest, so the two can be matched.
 */
#include "devd/devd_scry_sql_view.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "devd/devd_scry_json.h"

namespace Devd {

namespace {

using Json = nlohmann::json;
using ScryJson::milliseconds;
using ScryJson::text;

// Slowest statements are shown on one line, cut to this many characters.
constexpr std::size_t kSummaryChars = 100;

// A missing driver reads as PDO and a known name maps to its short form. An unknown string is
// returned as it stands, and a non-string value prints as its JSON, e.g. 3 gives "driver 3".
std::string driverName(const Json& connection) {
    // DRIVER_PDO is the default value, which the records leave out.
    static const std::map<std::string, std::string, std::less<>> names = {
        {"DRIVER_PDO", "PDO"},         {"DRIVER_MYSQLI", "mysqli"}, {"DRIVER_PGSQL", "pgsql"},
        {"DRIVER_SQLITE3", "sqlite3"}, {"DRIVER_SQLSRV", "sqlsrv"}, {"DRIVER_OCI8", "oci8"}};
    const Json driver = connection.value("driver", Json("DRIVER_PDO"));
    if (!driver.is_string()) return "driver " + driver.dump();
    const auto name = names.find(driver.get<std::string>());
    return name == names.end() ? driver.get<std::string>() : name->second;
}

std::string statementType(const Json& query) {
    // STATEMENT_SELECT is the default value, which the records leave out; a type this
    // program does not know shows as its number.
    const Json type = query.value("type", Json("STATEMENT_SELECT"));
    if (!type.is_string()) return "type " + type.dump();
    constexpr std::string_view prefix = "STATEMENT_";
    const auto name = type.get<std::string>();
    // Only the prefix is cut: "STATEMENT_INSERT" gives "INSERT", and a string without the prefix
    // is kept whole.
    return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

bool failed(const Json& query) {
    // Any other status, or none at all, counts as not failed.
    return query.value("status", "") == "STATUS_FAILED";
}

double duration(const Json& query) {
    return milliseconds(query.value("duration", Json()));
}

// A negative count means nothing was counted; otherwise the noun agrees with the number, so 1
// gives "1 row" and 0 gives "0 rows".
std::string rows(std::int64_t count) {
    if (count < 0) return "no row count";
    return fmt::format("{} row{}", count, count == 1 ? "" : "s");
}

// Every line of `text` behind `indent`.
void indented(std::string& out, const std::string& text, std::string_view indent) {
    // Each pass writes the text up to the next newline. At the last piece find gives npos, substr
    // takes the rest and start becomes npos, which stops the loop. So empty text still gives one
    // indented line, and a trailing newline gives a final line holding only the indent.
    std::size_t start = 0;
    do {
        const std::size_t end = text.find('\n', start);
        out += fmt::format("{}{}\n", indent, text.substr(start, end - start));
        start = end == std::string::npos ? end : end + 1;
    } while (start != std::string::npos);
}

std::string oneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    // Tabs and line breaks become spaces first so the entry stays on one row. A longer text keeps
    // 97 characters plus "...", 100 in all, e.g. 250 characters become the first 97 and the dots.
    if (text.size() > kSummaryChars) text = text.substr(0, kSummaryChars - 3) + "...";
    return text;
}

// Holds references to the vectors and options it was built from, so it must not outlive them;
// ScrySqlView::render builds one per call and discards it.
class Renderer {
  public:
    Renderer(const std::vector<Json>& connections, const std::vector<Json>& transactions,
             const std::vector<Json>& queries, const SqlViewOptions& options)
        : transactions_(transactions), queries_(queries), options_(options) {
        // Connections and transactions are keyed by their id, 0 when absent; with a repeated id,
        // emplace keeps the first entry.
        for (const auto& connection : connections)
            connections_.emplace(connection.value("id", 0U), connection);
        for (const auto& transaction : transactions)
            parents_.emplace(transaction.value("id", 0U), transaction.value("parent", Json()));
    }

    std::string render() const {
        // Transactions alone do not produce a report: with no statement and no connection the
        // result is empty.
        if (queries_.empty() && connections_.empty()) return {};
        std::string out;
        totals(out);
        for (const auto id : connectionIds())
            connection(out, id);
        transactions(out);
        slowest(out);
        return out;
    }

  private:
    void totals(std::string& out) const {
        const double total =
            std::accumulate(queries_.begin(), queries_.end(), 0.0,
                            [](double sum, const Json& query) { return sum + duration(query); });
        // For example, three statements of 2, 3.5 and 7 ms with one failure give "== SQL: 3
        // statements, 12.500 ms, 1 failed".
        const auto failures = std::count_if(queries_.begin(), queries_.end(), failed);
        out += fmt::format("== SQL: {} statement{}, {:.3f} ms, {} failed\n", queries_.size(),
                           queries_.size() == 1 ? "" : "s", total, failures);
    }

    // In the order they were opened: the reported connections and those only statements
    // name (let go by the script before the end).
    std::set<std::uint32_t> connectionIds() const {
        // The set yields ids in ascending numeric order and merges an id that is both reported and
        // named by statements; statements without a connection field fall under 0.
        std::set<std::uint32_t> ids;
        for (const auto& [id, connection] : connections_)
            ids.insert(id);
        for (const auto& query : queries_)
            ids.insert(query.value("connection", 0U));
        return ids;
    }

    void connection(std::string& out, std::uint32_t id) const {
        const auto reported = connections_.find(id);
        // An id that only statements name has no driver or DSN to show.
        if (reported == connections_.end()) {
            out += fmt::format("Connection {}: let go by the script before the request ended\n", id);
        } else {
            const std::string dsn = text(reported->second, "dsn");
            out += fmt::format("Connection {}: {}{}\n", id, driverName(reported->second),
                               dsn.empty() ? "" : " " + dsn);
        }
        // All statements are scanned for each connection, which keeps their received order within
        // it.
        for (std::size_t i = 0; i < queries_.size(); ++i)
            if (queries_[i].value("connection", 0U) == id) statement(out, i);
    }

    void statement(std::string& out, std::size_t index) const {
        const Json& query = queries_[index];
        // index + 1 is the same number the Slowest list prints for this statement.
        out += fmt::format("  #{} {}, {:.3f} ms", index + 1, statementType(query), duration(query));
        if (query.contains("affected_rows"))
            out += ", " + rows(query.value("affected_rows", std::int64_t{0}));
        // Bit 1 of flags marks an asynchronous statement; other bits are not shown.
        if (query.value("flags", 0ULL) & 1) out += ", asynchronous";
        if (failed(query)) {
            const std::string message = text(query.value("error", Json::object()), "message");
            out += message.empty() ? ", failed" : ", failed: " + message;
        } else if (query.value("status", "") == "STATUS_UNDETERMINED") {
            out += ", outcome unknown";
        }
        if (query.contains("transaction")) out += ", transaction " + transactionName(query["transaction"]);
        out += "\n";
        indented(out, text(query, "sql"), "     ");
        if (options_.backtraces && query.contains("backtrace")) backtrace(out, query["backtrace"]);
    }

    std::string transactionName(const Json& id) const {
        const auto parent = parents_.find(id.get<std::uint32_t>());
        // A transaction without a parent, or one whose record was not reported, shows only its id;
        // a nested one shows e.g. "4 (in 2)".
        if (parent == parents_.end() || parent->second.is_null()) return id.dump();
        return fmt::format("{} (in {})", id.dump(), parent->second.dump());
    }

    static void backtrace(std::string& out, const Json& trace) {
        // Each frame gives its index, function and arguments, keyed ones as key: value, then the
        // file and line when a file is present.
        for (const auto& frame : trace.value("frames", Json::array())) {
            std::string arguments;
            for (const auto& argument :
                 frame.value("arguments", Json::object()).value("elements", Json::array())) {
                if (!arguments.empty()) arguments += ", ";
                if (argument.contains("key")) arguments += text(argument, "key") + ": ";
                arguments += ScryJson::phpValue(argument.value("value", Json()));
            }
            out +=
                fmt::format("       #{} {}({})", frame.value("index", 0), text(frame, "function"), arguments);
            if (frame.contains("file"))
                out += fmt::format(" at {}:{}", text(frame, "file"), frame.value("line", 0));
            out += "\n";
        }
    }

    void transactions(std::string& out) const {
        // No heading is written when the request reported no transactions.
        if (transactions_.empty()) return;
        out += "Transactions\n";
        for (const auto& transaction : transactions_) {
            // The records leave a count of 0 out; -1 says nothing was counted.
            out += fmt::format("  {}: {}, {:.3f} ms\n", transactionName(transaction.value("id", Json(0))),
                               rows(transaction.value("affected_rows", std::int64_t{0})),
                               milliseconds(transaction.value("duration", Json())));
        }
    }

    void slowest(std::string& out) const {
        if (queries_.empty() || options_.slowest == 0) return;
        std::vector<std::size_t> order(queries_.size());
        std::iota(order.begin(), order.end(), 0);
        // stable_sort keeps statements of equal duration in received order, and sorting indices
        // rather than records keeps the numbering of queues_.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return duration(queries_[a]) > duration(queries_[b]);
        });
        // With fewer statements than options_.slowest, all are listed, e.g. 3 statements under a
        // limit of 5.
        order.resize(std::min(order.size(), options_.slowest));
        out += "Slowest\n";
        for (const auto index : order)
            out += fmt::format("  {:>10.3f} ms  #{} {}\n", duration(queries_[index]), index + 1,
                               oneLine(text(queries_[index], "sql")));
    }

    const std::vector<Json>& transactions_;
    const std::vector<Json>& queries_;
    const SqlViewOptions& options_;
    std::map<std::uint32_t, Json> connections_;
    std::map<std::uint32_t, Json> parents_;
};

}  // namespace

void ScrySqlView::add(const std::string& type, const nlohmann::json& payload) {
    // Entries are appended, so several records of one type add up; a payload without the field
    // adds nothing.
    const auto append = [&](std::vector<Json>& to, const char* field) {
        for (const auto& entry : payload.value(field, Json::array()))
            to.push_back(entry);
    };
    if (type == "SCRY_SQL_CONNECTIONS") append(connections_, "connections");
    if (type == "SCRY_SQL_TRANSACTIONS") append(transactions_, "transactions");
    if (type == "SCRY_SQL_QUERIES") append(queries_, "queries");
}

std::string ScrySqlView::render(const SqlViewOptions& options) const {
    return Renderer(connections_, transactions_, queries_, options).render();
}

}  // namespace Devd
