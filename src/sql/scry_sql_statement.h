#pragma once

// The records of one statement: its text, bound values, outcome and timing. Engine values
// are reached only through the small interfaces below, so the records are plain C++.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/scry_sql_scanner.h"
#include "support/ktime.h"

namespace korva::protobuf::KorvaPHP {
class StackTrace;
}
namespace korva::protobuf::Scry {
class SqlQuery;
}

namespace Scry::Sql {

class Connection;
class Transaction;

enum class StatementType : uint8_t {
    Select = 0,
    Insert = 1,
    Update = 2,
    Replace = 3,
    Delete = 4,
    Create = 5,
    Alter = 6,
    Drop = 7,
    Begin = 8,
    Commit = 9,
    Rollback = 10,
    Grant = 11,
    Call = 12,
    Other = 13,
};

// Decided by the first keyword, after white space and comments.
StatementType get_statement_type(std::string_view text);

// Bound values as SQL literals. A string goes in single quotes with its quotes doubled and a
// blob in hexadecimal (X'0141'); either is cut to `maxSize` bytes with "...cut..." marking
// the cut, which a blob's literal carries in a comment after it.
std::string string_literal(std::string_view text, size_t maxSize);
std::string blob_literal(std::string_view bytes, size_t maxSize);
// The shortest text that reads back as the same double, as PHP writes it.
std::string double_literal(double number);

enum class StatementStatus : uint8_t { Succeeded = 0, Failed = 1, Undetermined = 2 };

enum StatementFlags : uint64_t { kAsynchronous = 1 };

// How a driver was told to send a bound value.
enum class BoundType : uint8_t {
    String = 0,
    Integer = 1,
    Double = 2,
    Boolean = 3,
    LargeObject = 4,
    Null = 5
};

// A bound value as read when the statement runs: null, or converted to what its type
// needs (integer, double, boolean; text for strings and the rest).
using BoundValue = std::variant<std::monostate, int64_t, double, bool, std::string>;

// Where a bound value comes from. A variable bound by reference is read when the
// statement runs, not when it was bound.
class BoundSource {
  public:
    virtual ~BoundSource() = default;
    virtual BoundValue read(BoundType type) const = 0;
};

// A value known when it is bound.
class FixedBoundSource final : public BoundSource {
  public:
    explicit FixedBoundSource(BoundValue value) : value_(std::move(value)) {}
    BoundValue read(BoundType) const override { return value_; }

  private:
    BoundValue value_;
};

class BoundParam {
  public:
    BoundParam(std::string name, BoundType type, std::shared_ptr<const BoundSource> source);
    BoundParam(int64_t position, BoundType type, std::shared_ptr<const BoundSource> source);

    const std::optional<std::string>& name() const { return name_; }
    int64_t position() const { return position_; }
    BoundType type() const { return type_; }
    void set_name(std::string name);
    void set_position(int64_t position);

    // The text shown in place of its placeholder; strings longer than `maxSize` bytes are
    // cut to that size (at least 9) ending in "...cut...".
    std::string render(size_t maxSize) const;

  private:
    std::optional<std::string> name_;
    int64_t position_ = -1;
    BoundType type_;
    std::shared_ptr<const BoundSource> source_;
};

// The bound parameters of a statement; binding a name or position again replaces it.
class BoundParams {
  public:
    void bind(BoundParam param);
    void clear() { params_.clear(); }
    bool empty() const { return params_.empty(); }
    size_t size() const { return params_.size(); }
    const BoundParam* by_name(std::string_view name) const;
    // Only a parameter without a name is found by position.
    const BoundParam* by_position(int64_t position) const;

  private:
    std::vector<BoundParam> params_;
};

// The extension's own counted copy of an observed PHP object or resource.
class HeldValue {
  public:
    virtual ~HeldValue() = default;
    // True when nothing but this copy holds the value: the script has let it go.
    virtual bool only_holder() const = 0;
};

// A record that follows a PHP object or resource (by its handle) while the script uses it.
class Resource {
  public:
    virtual ~Resource() = default;
    int64_t handle() const { return handle_; }
    void set_php_resource(int64_t handle, std::unique_ptr<HeldValue> value);
    virtual bool can_php_resource_released() const { return value_ && value_->only_holder(); }
    virtual void release_php_resource();
    HeldValue* held_value() const { return value_.get(); }

  private:
    int64_t handle_ = -1;
    std::unique_ptr<HeldValue> value_;
};

// A stack trace taken when a statement ran, written into a report on demand.
class Backtrace {
  public:
    virtual ~Backtrace() = default;
    virtual void fill(korva::protobuf::KorvaPHP::StackTrace& trace) const = 0;
};

class Statement : public Resource {
  public:
    Statement(std::shared_ptr<Connection> connection, std::string sql);
    Statement(std::shared_ptr<Connection> connection, StatementType type);

    // A new run of a prepared statement (see the definition).
    virtual std::shared_ptr<Statement> clone();
    virtual void do_report(korva::protobuf::Scry::SqlQuery& query) const;

    const std::shared_ptr<Connection>& connection() const { return connection_; }
    std::shared_ptr<Transaction> live_transaction() const { return transaction_.lock(); }
    void set_transaction(const std::shared_ptr<Transaction>& transaction) { transaction_ = transaction; }

    // Sets the text and its type, and forgets the values bound for the previous one.
    void set_sql(std::string sql);
    const std::string& sql() const { return sql_; }
    const std::optional<std::string>& substituted_sql() const { return substitutedSql_; }
    // Puts the bound values in place of the placeholders `scanner` finds.
    void substitute_query_params(const Scanner& scanner, size_t maxBoundValueSize);

    void set_succeeded();
    void set_failed(std::optional<std::string> errorMessage);
    void set_undetermined() { status = StatementStatus::Undetermined; }

    int64_t affected_rows() const { return affectedRows_; }
    void set_affected_rows(int64_t rows);
    void add_affected_rows(int64_t rows);
    void reset_affected_rows();

    StatementType type;
    StatementStatus status = StatementStatus::Undetermined;
    uint64_t flags = 0;
    std::string name;
    KTime duration;
    KTime started;  // monotonic, when its (first) call began; zero when it was not timed
    std::optional<std::string> errorMessage;
    std::shared_ptr<const Backtrace> backtrace;
    BoundParams boundParams;

  private:
    std::shared_ptr<Connection> connection_;
    std::weak_ptr<Transaction> transaction_;
    std::string sql_;
    std::optional<std::string> substitutedSql_;
    // The placeholders of sql_ and the syntax they were read in: a prepared statement that
    // runs again and again is scanned once.
    std::vector<Placeholder> placeholders_;
    std::optional<ScannerFlags> scannedIn_;
    int64_t affectedRows_ = -1;
};

}  // namespace Scry::Sql
