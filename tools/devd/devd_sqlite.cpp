/*
 * Wraps a SQLite connection and its prepared statements so that every failure becomes a
 * Sqlite::Error. A Connection opens or creates the database file, which is first made with
 * restricted permissions. A Statement prepared on it binds parameters in order, steps and reads
 * columns. Each Statement keeps a reference to its Connection to report errors, so it must not
 * outlive it.
 */
#include "devd/devd_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "devd/devd_record_file.h"

namespace Devd::Sqlite {

namespace {

// The stores hold request data, job URLs, headers and outputs: their files are readable by
// the daemon's user and group only (SQLite gives its journals the same mode).
void createPrivately(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the final path component. The file is made here,
    // before SQLite opens it, so that SQLite finds it already with this mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kRecordFileMode);
    if (fd < 0) throw Error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    const bool restricted = restrictRegularFile(fd);
    ::close(fd);
    if (!restricted) throw Error(fmt::format("cannot restrict {}: {}", path, std::strerror(errno)));
}

}  // namespace

Connection::Connection(const std::string& path, Threads threads) {
    // An empty path opens a private in-memory database and creates no file.
    const std::string target = path.empty() ? ":memory:" : path;
    if (!path.empty()) createPrivately(path);
    // Threads::Many asks for SQLite's serialized mode, and Threads::One for no internal mutex.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                      (threads == Threads::Many ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
    if (sqlite3_open_v2(target.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 may return a handle even on failure; that handle carries the message and
        // must still be closed. A null handle means allocation failed.
        const std::string problem = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw Error(fmt::format("cannot open {}: {}", target, problem));
    }
    // Another process on the same file waits its turn instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection() {
    sqlite3_close(db_);
}

void Connection::execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string problem = message ? message : sqlite3_errmsg(db_);
        // The message sqlite3_exec allocates is freed before throwing; without one, the
        // connection's own message is used.
        sqlite3_free(message);
        throw Error("SQLite: " + problem);
    }
}

std::int64_t Connection::lastInsertId() const {
    return sqlite3_last_insert_rowid(db_);
}

void Connection::fail(const char* what) const {
    throw Error(fmt::format("SQLite {}: {}", what, sqlite3_errmsg(db_)));
}

Statement::Statement(const Connection& connection, const std::string& sql, Strings strings)
    : connection_(connection), strings_(strings) {
    if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK)
        connection.fail("prepare");
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement& Statement::bind(std::int64_t value) {
    // Pre-increment makes the first bind use index 1 and the second index 2, matching the ?
    // placeholders in order.
    check(sqlite3_bind_int64(statement_, ++bound_, value));
    return *this;
}

Statement& Statement::bind(double value) {
    check(sqlite3_bind_double(statement_, ++bound_, value));
    return *this;
}

Statement& Statement::bind(const std::string& value) {
    const int size = static_cast<int>(value.size());
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before step.
    check(strings_ == Strings::Blob
              ? sqlite3_bind_blob(statement_, ++bound_, value.data(), size, SQLITE_TRANSIENT)
              : sqlite3_bind_text(statement_, ++bound_, value.data(), size, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bindNull() {
    check(sqlite3_bind_null(statement_, ++bound_));
    return *this;
}

bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    // Any result other than a row or done, such as busy after the timeout, throws.
    if (result != SQLITE_DONE) connection_.fail("step");
    return false;
}

void Statement::run() {
    while (step()) {
    }
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string Statement::text(int column) const {
    // Reading as a blob gives the bytes as stored, text or blob alike.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    // A NULL column has no bytes and reads as an empty string; isNull or optionalText tells it
    // apart from ''.
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
}

void Statement::check(int result) const {
    if (result != SQLITE_OK) connection_.fail("bind");
}

}  // namespace Devd::Sqlite
