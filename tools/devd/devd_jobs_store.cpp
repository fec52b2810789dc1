#include "devd/devd_jobs_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "devd/devd_record_file.h"

namespace Devd::Jobs {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS queues (
    id INTEGER PRIMARY KEY,
    name BLOB NOT NULL UNIQUE,
    status INTEGER NOT NULL,
    priority INTEGER NOT NULL,
    definition BLOB NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY,
    queue_id INTEGER NOT NULL REFERENCES queues(id) ON DELETE CASCADE,
    name BLOB NOT NULL,
    type INTEGER NOT NULL,
    status INTEGER NOT NULL,
    retry_count INTEGER NOT NULL,
    priority INTEGER NOT NULL,
    attributes BLOB NOT NULL,
    body BLOB NOT NULL,
    output BLOB,
    created_ns INTEGER NOT NULL,
    scheduled_ns INTEGER,
    completed_ns INTEGER,
    next_run_ns INTEGER
);
CREATE INDEX IF NOT EXISTS jobs_by_queue ON jobs(queue_id, id);
CREATE INDEX IF NOT EXISTS jobs_waiting ON jobs(next_run_ns) WHERE next_run_ns IS NOT NULL;
)";

constexpr const char* kJobColumns =
    "j.id, j.queue_id, q.name, q.status, j.name, j.type, j.status, j.retry_count, j.priority, j.attributes, "
    "j.body, "
    "j.output, j.created_ns, j.scheduled_ns, j.completed_ns, j.next_run_ns";

std::int64_t toNanos(KTime time) {
    return time.sec * KTime::kNanosPerSecond + time.nsec;
}

KTime fromNanos(std::int64_t nanos) {
    return KTime(0, nanos);
}

}  // namespace

// One prepared statement; binds count from 1 in the order they are added.
class Store::Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) fail("prepare");
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(std::int64_t value) {
        check(sqlite3_bind_int64(statement_, ++bound_, value));
        return *this;
    }
    Statement& bind(const std::string& value) {
        check(sqlite3_bind_blob(statement_, ++bound_, value.data(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    template <typename T>
    Statement& bind(const std::optional<T>& value) {
        if (value) return bind(*value);
        check(sqlite3_bind_null(statement_, ++bound_));
        return *this;
    }
    Statement& bind(const std::optional<KTime>& value) {
        return bind(value ? std::optional<std::int64_t>(toNanos(*value)) : std::nullopt);
    }

    // True while there is a row to read.
    bool step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) return true;
        if (result != SQLITE_DONE) fail("step");
        return false;
    }
    void run() {
        while (step()) {
        }
    }

    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::string text(int column) const {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
        return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    std::optional<std::string> optionalText(int column) const {
        return isNull(column) ? std::nullopt : std::optional<std::string>(text(column));
    }
    std::optional<KTime> time(int column) const {
        return isNull(column) ? std::nullopt : std::optional<KTime>(fromNanos(integer(column)));
    }

  private:
    void check(int result) {
        if (result != SQLITE_OK) fail("bind");
    }
    [[noreturn]] void fail(const char* what) const {
        throw StoreError(fmt::format("SQLite {}: {}", what, sqlite3_errmsg(db_)));
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    int bound_ = 0;
};

namespace {

QueueRow readQueue(const auto& row) {
    return {row.integer(0),
            row.text(1),
            static_cast<QueueStatus>(row.integer(2)),
            static_cast<int>(row.integer(3)),
            row.text(4),
            row.integer(5) != 0};
}

JobRow readJob(const auto& row) {
    JobRow job;
    job.id = row.integer(0);
    job.queueId = row.integer(1);
    job.queueName = row.text(2);
    job.queueStatus = static_cast<QueueStatus>(row.integer(3));
    job.name = row.text(4);
    job.type = static_cast<JobType>(row.integer(5));
    job.status = static_cast<JobStatus>(row.integer(6));
    job.retryCount = static_cast<int>(row.integer(7));
    job.priority = static_cast<int>(row.integer(8));
    job.attributes = row.text(9);
    job.body = row.text(10);
    job.output = row.optionalText(11);
    job.created = fromNanos(row.integer(12));
    job.scheduled = row.time(13);
    job.completed = row.time(14);
    job.nextRun = row.time(15);
    return job;
}

constexpr const char* kQueueColumns = "id, name, status, priority, definition, is_default";

// Jobs carry their URLs, headers, bodies and outputs: the file is readable by the daemon's
// user and group only (SQLite gives its journal the same mode).
void createPrivately(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kRecordFileMode);
    if (fd < 0) throw StoreError(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    const bool restricted = ::fchmod(fd, kRecordFileMode) == 0;
    ::close(fd);
    if (!restricted) throw StoreError(fmt::format("cannot restrict {}: {}", path, std::strerror(errno)));
}

}  // namespace

Store::Store(const std::string& path) {
    const std::string target = path.empty() ? ":memory:" : path;
    if (!path.empty()) createPrivately(path);
    if (sqlite3_open_v2(target.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string problem = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError(fmt::format("cannot open {}: {}", target, problem));
    }
    try {
        // Another daemon process on the same file waits its turn instead of failing at once.
        sqlite3_busy_timeout(db_, 5000);
        execute("PRAGMA foreign_keys = ON");
        execute(kSchema);
        if (!Statement(db_, "SELECT 1 FROM queues WHERE is_default = 1").step())
            Statement(
                db_,
                "INSERT INTO queues (name, status, priority, definition, is_default) VALUES (?, 0, ?, '', 1)")
                .bind(std::string(kDefaultQueueName))
                .bind(std::int64_t{kPriorityNormal})
                .run();
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

Store::~Store() {
    sqlite3_close(db_);
}

void Store::execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string problem = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw StoreError("SQLite: " + problem);
    }
}

QueueRow Store::defaultQueue() {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement select(db_, fmt::format("SELECT {} FROM queues WHERE is_default = 1", kQueueColumns));
    if (!select.step()) throw StoreError("the default queue is missing");
    return readQueue(select);
}

std::optional<QueueRow> Store::queueById(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement select(db_, fmt::format("SELECT {} FROM queues WHERE id = ?", kQueueColumns));
    select.bind(id);
    if (!select.step()) return std::nullopt;
    return readQueue(select);
}

std::optional<QueueRow> Store::queueByName(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement select(db_, fmt::format("SELECT {} FROM queues WHERE name = ?", kQueueColumns));
    select.bind(name);
    if (!select.step()) return std::nullopt;
    return readQueue(select);
}

std::vector<QueueRow> Store::queues() {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement select(db_, fmt::format("SELECT {} FROM queues ORDER BY id", kQueueColumns));
    std::vector<QueueRow> rows;
    while (select.step())
        rows.push_back(readQueue(select));
    return rows;
}

QueueRow Store::addQueue(const std::string& name, int priority, const std::string& definition) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement(db_, "INSERT INTO queues (name, status, priority, definition) VALUES (?, 0, ?, ?)")
        .bind(name)
        .bind(std::int64_t{priority})
        .bind(definition)
        .run();
    return {sqlite3_last_insert_rowid(db_), name, QueueStatus::Running, priority, definition, false};
}

void Store::updateQueue(std::int64_t id, int priority, const std::string& definition) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement(db_, "UPDATE queues SET priority = ?, definition = ? WHERE id = ?")
        .bind(std::int64_t{priority})
        .bind(definition)
        .bind(id)
        .run();
}

void Store::setQueueStatus(std::int64_t id, QueueStatus status) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement(db_, "UPDATE queues SET status = ? WHERE id = ?")
        .bind(std::int64_t{static_cast<int>(status)})
        .bind(id)
        .run();
}

void Store::deleteQueue(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement(db_, "DELETE FROM queues WHERE id = ?").bind(id).run();
}

JobRow Store::addJob(JobRow job) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement(
        db_,
        "INSERT INTO jobs (queue_id, name, type, status, retry_count, priority, attributes, body, output, "
        "created_ns, scheduled_ns, completed_ns, next_run_ns) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(job.queueId)
        .bind(job.name)
        .bind(std::int64_t{static_cast<int>(job.type)})
        .bind(std::int64_t{static_cast<int>(job.status)})
        .bind(std::int64_t{job.retryCount})
        .bind(std::int64_t{job.priority})
        .bind(job.attributes)
        .bind(job.body)
        .bind(job.output)
        .bind(toNanos(job.created))
        .bind(job.scheduled)
        .bind(job.completed)
        .bind(job.nextRun)
        .run();
    job.id = sqlite3_last_insert_rowid(db_);
    return job;
}

std::vector<JobRow> Store::selectJobs(const std::string& where, const std::function<void(Statement&)>& bind) {
    Statement select(
        db_, fmt::format("SELECT {} FROM jobs j JOIN queues q ON q.id = j.queue_id {}", kJobColumns, where));
    bind(select);
    std::vector<JobRow> rows;
    while (select.step())
        rows.push_back(readJob(select));
    return rows;
}

std::optional<JobRow> Store::job(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto rows = selectJobs("WHERE j.id = ?", [id](Statement& s) { s.bind(id); });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<JobRow> Store::jobs(std::optional<std::int64_t> queueId, const std::optional<std::string>& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return selectJobs("WHERE (?1 IS NULL OR j.queue_id = ?1) AND (?2 IS NULL OR j.name = ?2) ORDER BY j.id",
                      [&](Statement& s) { s.bind(queueId).bind(name); });
}

void Store::updateJob(const JobRow& job) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement(db_,
              "UPDATE jobs SET status = ?, retry_count = ?, output = ?, scheduled_ns = ?, completed_ns = ?, "
              "next_run_ns = ? WHERE id = ?")
        .bind(std::int64_t{static_cast<int>(job.status)})
        .bind(std::int64_t{job.retryCount})
        .bind(job.output)
        .bind(job.scheduled)
        .bind(job.completed)
        .bind(job.nextRun)
        .bind(job.id)
        .run();
}

std::vector<JobRow> Store::dueJobs(KTime now) {
    std::lock_guard<std::mutex> guard(mutex_);
    return selectJobs(
        fmt::format("WHERE j.next_run_ns <= ? AND j.status IN ({}, {}) AND q.status = {} "
                    "ORDER BY q.priority DESC, j.priority DESC, j.next_run_ns, j.id",
                    static_cast<int>(JobStatus::Created), static_cast<int>(JobStatus::Scheduled),
                    static_cast<int>(QueueStatus::Running)),
        [now](Statement& s) { s.bind(toNanos(now)); });
}

std::vector<std::int64_t> Store::failInterrupted(KTime now, const std::string& note) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::int64_t> ids;
    Statement select(
        db_, fmt::format("SELECT id FROM jobs WHERE status = {}", static_cast<int>(JobStatus::Running)));
    while (select.step())
        ids.push_back(select.integer(0));
    Statement(db_, fmt::format("UPDATE jobs SET status = {}, completed_ns = ?, next_run_ns = NULL, "
                               "output = COALESCE(output, '') || ? WHERE status = {}",
                               static_cast<int>(JobStatus::FailedWorkerError),
                               static_cast<int>(JobStatus::Running)))
        .bind(toNanos(now))
        .bind(note)
        .run();
    return ids;
}

}  // namespace Devd::Jobs
