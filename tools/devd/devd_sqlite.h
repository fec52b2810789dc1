#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// The daemon's SQLite files (the job store, the console's store): one connection and its
// prepared statements, failing by exception.
namespace Devd::Sqlite {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Who may use a connection at once.
enum class Threads : std::uint8_t {
    One,   // the owner serializes every use itself
    Many,  // SQLite serializes them
};

class Connection {
  public:
    // Opens, creating when needed, the database at `path`, or an in-memory one for "".
    Connection(const std::string& path, Threads threads);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements that bind nothing.
    void execute(const char* sql);
    std::int64_t lastInsertId() const;
    [[noreturn]] void fail(const char* what) const;

    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// How a statement stores the strings it binds.
enum class Strings : std::uint8_t {
    Text,  // valid UTF-8 the database may compare and search
    Blob,  // any bytes, kept as they are
};

// One prepared statement; binds count from 1 in the order they are added.
class Statement {
  public:
    Statement(const Connection& connection, const std::string& sql, Strings strings = Strings::Text);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(std::int64_t value);
    Statement& bind(double value);
    Statement& bind(const std::string& value);
    template <typename T>
    Statement& bind(const std::optional<T>& value) {
        return value ? bind(*value) : bindNull();
    }
    Statement& bindNull();

    // True while there is a row to read.
    bool step();
    // Steps through to the end.
    void run();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const {
        return isNull(column) ? std::nullopt : std::optional<std::string>(text(column));
    }

  private:
    void check(int result) const;

    const Connection& connection_;
    sqlite3_stmt* statement_ = nullptr;
    Strings strings_;
    int bound_ = 0;
};

}  // namespace Devd::Sqlite
