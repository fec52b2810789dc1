/*
 * Classifies and renders SQL statements for the report. get_statement_type reads the first keyword
 * after white space and comments. BoundParam turns a bound value into an SQL literal cut to a size
 * limit, and BoundParams keeps one parameter per name or per position. Statement holds the text,
 * bound params, the placeholders a Scanner found, timing, status and affected rows, and keeps its
 * live transaction's affected-row total in step with its own. substitute_query_params fills the
 * placeholders from the bound params and builds the text that do_report sends in place of the raw
 * SQL.
 */
#include "sql/scry_sql_statement.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>

#include "korvaphp.pb.h"
#include "scry.pb.h"
#include "sql/scry_db_connection.h"
#include "sql/scry_sql_scanner.h"
#include "sql/scry_sql_transaction.h"

namespace Scry::Sql {

namespace {

struct Keyword {
    std::string_view text;
    StatementType type;
};

// START maps to Begin, as in START TRANSACTION. A keyword only matches as a whole word, so the
// order of entries does not matter.
constexpr std::array<Keyword, 14> kKeywords = {{
    {"SELECT", StatementType::Select},
    {"INSERT", StatementType::Insert},
    {"UPDATE", StatementType::Update},
    {"REPLACE", StatementType::Replace},
    {"DELETE", StatementType::Delete},
    {"CREATE", StatementType::Create},
    {"ALTER", StatementType::Alter},
    {"DROP", StatementType::Drop},
    {"BEGIN", StatementType::Begin},
    {"START", StatementType::Begin},
    {"COMMIT", StatementType::Commit},
    {"ROLLBACK", StatementType::Rollback},
    {"GRANT", StatementType::Grant},
    {"CALL", StatementType::Call},
}};

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Past white space and comments, where the first keyword starts.
size_t first_word(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (text.substr(i, 2) == "--") {
            // A comment with no end swallows the rest, so the type becomes Other.
            const size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (text.substr(i, 2) == "/*") {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
        } else {
            break;
        }
    }
    return i;
}

constexpr std::string_view kCut = "...cut...";

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '\'';
    // Quotes are doubled, as SQL writes them, so the shown text reads as it ran.
    for (size_t start = 0; start < text.size();) {
        // npos is clamped to the text's end, so the last piece is copied and the loop stops.
        const size_t quote = std::min(text.find('\'', start), text.size());
        out.append(text.substr(start, quote - start));
        if (quote == text.size()) break;
        out += "''";
        start = quote + 1;
    }
    out += '\'';
}

// The room a cut value keeps before its marker.
size_t kept_before_cut(size_t maxSize) {
    // With maxSize 32, 23 characters stay before the 9-character marker; any limit of 9 or less
    // keeps nothing but the marker.
    return std::max(maxSize, kCut.size()) - kCut.size();
}

}  // namespace

std::string string_literal(std::string_view text, size_t maxSize) {
    std::string out;
    // Quotes and doubled quotes are not counted. With maxSize 32, a 40-character text becomes its
    // first 23 characters plus "...cut...", 32 in all, inside quotes.
    if (text.size() <= std::max(maxSize, kCut.size())) {
        append_quoted(out, text);
    } else {
        append_quoted(out, std::string(text.substr(0, kept_before_cut(maxSize))) + std::string(kCut));
    }
    return out;
}

std::string blob_literal(std::string_view bytes, size_t maxSize) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    // Two digits a byte; a cut keeps the literal whole and marks the cut after it.
    const bool cut = bytes.size() * 2 > std::max(maxSize, kCut.size());
    const std::string_view shown = cut ? bytes.substr(0, kept_before_cut(maxSize) / 2) : bytes;
    std::string out;
    // Three characters for X'' and four for the comment marks around the marker.
    out.reserve(shown.size() * 2 + 3 + (cut ? kCut.size() + 4 : 0));
    out += "X'";
    for (const char byte : shown) {
        const auto value = static_cast<unsigned char>(byte);
        out += kHex[value >> 4];
        out += kHex[value & 0x0f];
    }
    out += '\'';
    if (cut) out.append("/*").append(kCut).append("*/");
    return out;
}

// Shortest digits that read back as the same double, laid out as PHP's zend_gcvt does with
// serialize_precision -1: plain notation from 1.0E-4 up to 17 integer digits, else the
// mantissa with at least one fractional digit and a signed exponent ("1.0E+25").
std::string double_literal(double number) {
    if (std::isnan(number)) return "NAN";
    if (std::isinf(number)) return number < 0 ? "-INF" : "INF";
    char scientific[64];
    const char* end =
        std::to_chars(scientific, std::end(scientific), number, std::chars_format::scientific).ptr;
    const std::string_view text(scientific, static_cast<size_t>(end - scientific));
    const size_t exponentAt = text.find('e');
    // Scientific output of a finite double always has an 'e', so exponentAt is found.
    const char* exponentText = text.data() + exponentAt + 1;
    // from_chars takes a leading minus but not a plus, so the plus is stepped over.
    if (*exponentText == '+') ++exponentText;
    int exponent = 0;
    std::from_chars(exponentText, text.data() + text.size(), exponent);
    const bool negative = text.front() == '-';
    std::string digits;
    // The bool counts as 0 or 1, which skips the sign when there is one.
    for (const char c : text.substr(negative, exponentAt - negative)) {
        if (c != '.') digits += c;
    }
    // Digits before the decimal point, or zeros after it when negative (zend_dtoa's decpt).
    const int point = exponent + 1;
    constexpr int kPlainDigits = 17;
    std::string out(negative ? "-" : "");
    // Worked examples: 1e25 gives "1e+25", exponent 25 and point 26, so the result is "1.0E+25".
    // 0.00012 gives "1.2e-04" and point -3, so it is written "0.00012". 100.0 gives digits "1" and
    // point 3, padded to "100" with no fraction.
    if (point < -3 || point > kPlainDigits) {
        out += digits.front();
        out += '.';
        out += digits.size() > 1 ? digits.substr(1) : "0";
        out += exponent < 0 ? "E-" : "E+";
        out += std::to_string(exponent < 0 ? -exponent : exponent);
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else {
        const auto whole = static_cast<size_t>(point);
        out += digits.substr(0, whole);
        if (digits.size() < whole) out.append(whole - digits.size(), '0');
        if (digits.size() > whole) out.append(".").append(digits.substr(whole));
    }
    return out;
}

StatementType get_statement_type(std::string_view text) {
    const std::string_view rest = text.substr(first_word(text));
    for (const Keyword& keyword : kKeywords) {
        if (rest.size() < keyword.text.size()) continue;
        // A longer word with the same start, such as SELECTED, is not the keyword. Only the text
        // is upper-cased, since the table is already upper case.
        if (rest.size() > keyword.text.size() && is_word_char(rest[keyword.text.size()])) continue;
        if (std::equal(keyword.text.begin(), keyword.text.end(), rest.begin(),
                       [](char want, char have) { return want == upper(have); })) {
            return keyword.type;
        }
    }
    return StatementType::Other;
}

BoundParam::BoundParam(std::string name, BoundType type, std::shared_ptr<const BoundSource> source)
    : name_(std::move(name)), type_(type), source_(std::move(source)) {}

BoundParam::BoundParam(int64_t position, BoundType type, std::shared_ptr<const BoundSource> source)
    : position_(position), type_(type), source_(std::move(source)) {}

void BoundParam::set_name(std::string name) {
    name_ = std::move(name);
    // A parameter has either a name or a position, never both. Position -1 marks the named kind.
    position_ = -1;
}

void BoundParam::set_position(int64_t position) {
    position_ = position;
    name_.reset();
}

std::string BoundParam::render(size_t maxSize) const {
    const BoundValue value = source_ ? source_->read(type_) : BoundValue{};
    struct Renderer {
        size_t maxSize;
        bool blob;
        // A PHP null goes to the database as NULL whatever the bound type.
        std::string operator()(std::monostate) const { return "NULL"; }
        std::string operator()(int64_t number) const { return std::to_string(number); }
        std::string operator()(double number) const { return double_literal(number); }
        // Booleans render as 1 and 0.
        std::string operator()(bool truth) const { return truth ? "1" : "0"; }
        std::string operator()(const std::string& text) const {
            return blob ? blob_literal(text, maxSize) : string_literal(text, maxSize);
        }
    };
    // Strings bound as large objects render as hex blob literals; all other strings render as
    // quoted text.
    return std::visit(Renderer{maxSize, type_ == BoundType::LargeObject}, value);
}

void BoundParams::bind(BoundParam param) {
    // Named params match only by name, and positional ones only among unnamed params. A name and a
    // position therefore never replace each other, and a rebind replaces the old entry in its
    // place.
    const auto same = [&param](const BoundParam& bound) {
        return param.name() ? bound.name() == param.name()
                            : !bound.name() && bound.position() == param.position();
    };
    const auto found = std::find_if(params_.begin(), params_.end(), same);
    if (found != params_.end()) {
        *found = std::move(param);
    } else {
        params_.push_back(std::move(param));
    }
}

const BoundParam* BoundParams::by_name(std::string_view name) const {
    for (const BoundParam& param : params_) {
        if (param.name() && *param.name() == name) return &param;
    }
    return nullptr;
}

const BoundParam* BoundParams::by_position(int64_t position) const {
    for (const BoundParam& param : params_) {
        if (!param.name() && param.position() == position) return &param;
    }
    return nullptr;
}

void Resource::set_php_resource(int64_t handle, std::unique_ptr<HeldValue> value) {
    handle_ = handle;
    value_ = std::move(value);
}

void Resource::release_php_resource() {
    value_.reset();
    // -1 marks that no PHP handle is held.
    handle_ = -1;
}

Statement::Statement(std::shared_ptr<Connection> connection, std::string sql)
    : type(get_statement_type(sql)), connection_(std::move(connection)), sql_(std::move(sql)) {
    // The transaction is fixed when the statement is made, so it joins the transaction open at
    // that moment.
    if (connection_) transaction_ = connection_->innermost_transaction();
}

Statement::Statement(std::shared_ptr<Connection> connection, StatementType type)
    : type(type), connection_(std::move(connection)) {
    if (connection_) transaction_ = connection_->innermost_transaction();
}

// A prepared statement that runs several times is recorded once per run; only the
// first run carries the time its preparation took.
std::shared_ptr<Statement> Statement::clone() {
    // The copy takes its transaction afresh from the connection and gets no bound params,
    // placeholders or affected rows. This statement's duration and start are zeroed afterwards, so
    // later runs measure only themselves.
    auto copy = std::make_shared<Statement>(connection_, type);
    copy->sql_ = sql_;
    copy->substitutedSql_ = substitutedSql_;
    copy->flags = flags;
    copy->status = status;
    copy->errorMessage = errorMessage;
    copy->backtrace = backtrace;
    copy->duration = duration;
    copy->started = started;
    duration = KTime();
    started = KTime();
    return copy;
}

void Statement::set_sql(std::string sql) {
    sql_ = std::move(sql);
    // Everything derived from the old text is dropped, bound params included, because the
    // placeholders viewed into it.
    type = get_statement_type(sql_);
    substitutedSql_.reset();
    placeholders_.clear();
    scannedIn_.reset();
    boundParams.clear();
}

void Statement::substitute_query_params(const Scanner& scanner, size_t maxBoundValueSize) {
    if (boundParams.empty() || sql_.empty()) return;
    // The scan is cached by the flags it used. Its placeholder names point into sql_, which
    // set_sql clears along with them.
    if (scannedIn_ != scanner.flags()) {
        placeholders_ = scanner.scan_params(sql_);
        scannedIn_ = scanner.flags();
    }
    for (Placeholder& placeholder : placeholders_) {
        // A :name placeholder that was bound by position is still found by its running index.
        const BoundParam* param = placeholder.name ? boundParams.by_name(*placeholder.name) : nullptr;
        if (!param) param = boundParams.by_position(placeholder.index);
        if (param) {
            placeholder.set_value(*param, maxBoundValueSize);
        } else {
            placeholder.value.reset();  // bound in an earlier run only
        }
    }
    substitutedSql_ = substitute(sql_, placeholders_);
}

void Statement::set_succeeded() {
    status = StatementStatus::Succeeded;
    errorMessage.reset();
}

void Statement::set_failed(std::optional<std::string> message) {
    status = StatementStatus::Failed;
    errorMessage = std::move(message);
}

void Statement::set_affected_rows(int64_t rows) {
    // A negative count is ignored. The first real count replaces the transaction's negative value
    // rather than adding to it.
    if (rows < 0) return;
    affectedRows_ = rows;
    if (const auto transaction = live_transaction()) {
        transaction->affectedRows = transaction->affectedRows < 0 ? rows : transaction->affectedRows + rows;
    }
}

void Statement::add_affected_rows(int64_t rows) {
    const auto grow = [rows](int64_t count) {
        // A negative count counts as 0 and the result never drops below 0. For example, -1 plus 5
        // gives 5, and 3 minus 5 gives 0.
        return std::max<int64_t>(0, std::max<int64_t>(count, 0) + rows);
    };
    affectedRows_ = grow(affectedRows_);
    if (const auto transaction = live_transaction())
        transaction->affectedRows = grow(transaction->affectedRows);
}

void Statement::reset_affected_rows() {
    if (affectedRows_ < 0) return;
    if (const auto transaction = live_transaction(); transaction && transaction->affectedRows >= 0) {
        // This statement's rows are taken back out of the transaction's total, for example 10
        // minus 4 leaves 6, floored at 0.
        transaction->affectedRows = std::max<int64_t>(0, transaction->affectedRows - affectedRows_);
    }
    affectedRows_ = -1;
}

void Statement::do_report(korva::protobuf::Scry::SqlQuery& query) const {
    if (connection_) query.set_connection(connection_->id());
    if (const auto transaction = live_transaction()) query.set_transaction(transaction->id());
    query.set_type(static_cast<korva::protobuf::Scry::SqlQuery::StatementType>(type));
    query.set_flags(flags);
    query.set_sql(substitutedSql_ ? *substitutedSql_ : sql_);
    query.mutable_duration()->set_seconds(duration.sec);
    query.mutable_duration()->set_nanos(duration.nsec);
    if (affectedRows_ >= 0) query.set_affected_rows(affectedRows_);
    query.set_status(static_cast<korva::protobuf::Scry::SqlQuery::Status>(status));
    // A failed query always carries an error, with an empty message when none was kept.
    if (status == StatementStatus::Failed) query.mutable_error()->set_message(errorMessage.value_or(""));
    // report_queries may already have attached a reused, cleared backtrace message here, which
    // fill then writes into.
    if (backtrace) backtrace->fill(*query.mutable_backtrace());
}

}  // namespace Scry::Sql
