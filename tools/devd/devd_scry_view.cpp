/*
 * Renders what Scry collected for one request as text, read from the daemon's JSON records.
 * scryRequestIds lists the requests that have Scry records. renderScryRequest walks the records of
 * one request in file order and writes each known section as its record appears. SQL, errors and
 * plugin storage are gathered along the way and appended after all records, and base64Decode backs
 * the two body sections.
 */
#include "devd/devd_scry_view.h"

#include "devd/devd_scry_plugin_view.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fmt/format.h>

#include "devd/devd_scry_json.h"

namespace Devd {

namespace {

using Json = nlohmann::json;

bool isScry(const Json& record) {
    return record.value("type", "").starts_with("SCRY_");
}

std::optional<std::uint32_t> requestOf(const Json& record) {
    const auto id = record.find("request_id");
    // Only an unsigned number counts as an id; a negative, string or missing id leaves the record
    // with no request.
    if (id == record.end() || !id->is_number_unsigned()) return std::nullopt;
    return id->get<std::uint32_t>();
}

using ScryJson::milliseconds;
using ScryJson::phpValue;
using ScryJson::text;

void lines(std::string& out, const Json& payload) {
    for (const auto& line : payload.value("lines", Json::array()))
        out += "  " + (line.is_string() ? line.get<std::string>() : line.dump()) + "\n";
}

void body(std::string& out, const Json& payload, std::size_t bodyChars) {
    const auto decoded = base64Decode(text(payload, "body"));
    // A body that does not decode is flagged instead of shown.
    if (!decoded) {
        out += "  <not Base64>\n";
        return;
    }
    const std::string type = text(payload, "content_type");
    out += fmt::format("  {} bytes{}\n", decoded->size(), type.empty() ? "" : ", " + type);
    // The cut is in bytes of the decoded body: 5000 bytes with a bodyChars of 2000 show the first
    // 2000 bytes and then the full size.
    out += "  " + decoded->substr(0, bodyChars);
    if (decoded->size() > bodyChars) out += fmt::format("\n  ... ({} bytes in all)", decoded->size());
    out += "\n";
}

void superglobals(std::string& out, const Json& payload) {
    for (const auto& variable : payload.value("variables", Json::array())) {
        out += "  $" + text(variable, "name") + "\n";
        for (const auto& value : variable.value("values", Json::array())) {
            out += fmt::format("    {} = {}", text(value, "key"), phpValue(value.value("value", Json())));
            // previous_value is present only for a changed value, which then gets the old value
            // beside it.
            if (value.contains("previous_value"))
                out += fmt::format("   [changed, was {}]", phpValue(value["previous_value"]));
            out += "\n";
        }
    }
}

void error(std::string& out, const Json& payload) {
    const std::string type = text(payload, "type_name");
    const std::string className = text(payload, "class_name");
    out +=
        fmt::format("  {}{}: {}", type, className.empty() ? "" : " " + className, text(payload, "message"));
    if (payload.contains("file"))
        out += fmt::format(" in {}:{}", text(payload, "file"), payload.value("line", 0));
    out += "\n";
    for (const auto& frame : payload.value("backtrace", Json::object()).value("frames", Json::array())) {
        out += fmt::format("    #{} {}", frame.value("index", 0), text(frame, "function"));
        if (frame.contains("file"))
            out += fmt::format(" at {}:{}", text(frame, "file"), frame.value("line", 0));
        out += "\n";
    }
}

void functions(std::string& out, const Json& payload) {
    // value returns a copy, so sorting leaves the payload untouched; stable_sort keeps equal
    // inclusive times in received order.
    auto all = payload.value("functions", Json::array());
    std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) {
        return milliseconds(a.value("duration_inclusive", Json())) >
               milliseconds(b.value("duration_inclusive", Json()));
    });
    out += fmt::format("  {:>8} {:>12} {:>12}  {}\n", "calls", "incl. ms", "excl. ms", "function");
    for (const auto& function : all) {
        out +=
            fmt::format("  {:>8} {:>12.3f} {:>12.3f}  {}\n", function.value("call_count", 0ULL),
                        milliseconds(function.value("duration_inclusive", Json())),
                        milliseconds(function.value("duration_exclusive", Json())), text(function, "name"));
    }
}

}  // namespace

std::optional<std::string> base64Decode(const std::string& text) {
    // Standard Base64 comes in groups of 4 characters making 3 bytes each, so other lengths are
    // refused and the buffer holds 3 bytes per group.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // The decoder counts padding as zero bytes.
    std::size_t padding = 0;
    for (auto c = text.rbegin(); c != text.rend() && *c == '=' && padding < 2; ++c)
        ++padding;
    // For example, 8 characters ending in "==" decode to 6 bytes, of which 4 are kept; empty text
    // gives an empty string.
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

std::vector<std::uint32_t> scryRequestIds(const std::vector<nlohmann::json>& records) {
    std::vector<std::uint32_t> ids;
    for (const auto& record : records) {
        const auto id = requestOf(record);
        // The linear find keeps first-appearance order while dropping duplicates; non-Scry records
        // such as RINIT_DATA add no id.
        if (id && isScry(record) && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
    return ids;
}

std::string renderScryRequest(const std::vector<nlohmann::json>& records, std::uint32_t requestId,
                              std::size_t bodyChars, const SqlViewOptions& sqlOptions) {
    std::string out = fmt::format("Scry request {}\n", requestId);
    std::string errors;
    ScrySqlView sql;
    PluginStorageView plugins;
    for (const auto& record : records) {
        // requestOf gives nullopt for records without an id, which never equals requestId.
        if (requestOf(record) != requestId) continue;
        const std::string type = record.value("type", "");
        // A missing or non-object payload becomes an empty object so every helper can look up its
        // fields.
        const Json& payload =
            record.contains("payload") && record["payload"].is_object() ? record["payload"] : Json::object();
        // Every record is offered to the SQL view, which keeps only its own types.
        sql.add(type, payload);
        if (type == "RINIT_DATA") {
            out += fmt::format("{} {}\n", text(payload, "method"), text(payload, "url"));
        } else if (type == "SCRY_REQUEST_HEADERS") {
            out += "== Request headers\n";
            lines(out, payload);
        } else if (type == "SCRY_RAW_POST_DATA") {
            out += "== Request body\n";
            if (payload.contains("content_length"))
                out += "  Content-Length: " + payload["content_length"].dump() + "\n";
            body(out, payload, bodyChars);
        } else if (type == "SCRY_SUPERGLOBALS") {
            out += "== Superglobals\n";
            superglobals(out, payload);
        } else if (type == "SCRY_RESPONSE_HEADERS") {
            out += "== Response headers\n";
            lines(out, payload);
        } else if (type == "SCRY_RESPONSE_BODY") {
            out += "== Response body\n";
            body(out, payload, bodyChars);
        } else if (type == "SCRY_ERROR") {
            // Errors go to their own buffer so they appear together after the SQL, wherever they
            // sit in the file.
            error(errors, payload);
        } else if (type == "SCRY_STORAGE") {
            plugins.add(payload);
        } else if (type == "SCRY_FUNCTIONS") {
            out += "== Functions by inclusive time\n";
            functions(out, payload);
        }
    }
    out += sql.render(sqlOptions);
    if (!errors.empty()) out += "== Errors and exceptions\n" + errors;
    out += plugins.render();
    return out;
}

std::string scryHelpText() {
    return R"(Usage: quorix-devd scry RECORDS [--request ID] [--backtraces]
Shows what Scry collected for one request, read from RECORDS (the file a daemon started
with --output RECORDS writes): request and response headers, the bodies, the superglobals
with changed values marked, errors and exceptions with their backtraces, the functions
by inclusive time, the SQL: each connection (driver and DSN) with its statements (text
with the bound values in place, type, duration, affected rows, outcome and error,
transaction), the transactions, the totals and the five slowest statements (SQL is
recorded for PDO, mysqli, pgsql, sqlite3, oci8 and sqlsrv), and what Scry plugins stored,
as one table per plugin and key.
  --request ID   that request; without it, the last request with Scry data
  --backtraces   each statement's backtrace with the call arguments
)";
}

}  // namespace Devd
