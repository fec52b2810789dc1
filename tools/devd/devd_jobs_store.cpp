/*
 * Keeps queues and jobs in two SQLite tables, creating the tables and the default queue when the
 * store opens. Every public method except the constructor takes mutex_ for the whole statement, so
 * threads sharing the one connection run one statement at a time and lastInsertId reads belong to
 * the insert just made. Job reads join the queues table to fill each job's queue name and status.
 * Times are stored as integer nanoseconds, with NULL for an absent optional time.
 */
#include "devd/devd_jobs_store.h"

#include <fmt/format.h>

namespace Devd::Jobs {

namespace {

// Deleting a queue cascades to its jobs only while foreign_keys is on, which the constructor
// ensures. The partial index covers only rows with a next run time, which are the rows dueJobs
// searches.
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

// readJob reads these by position 0 to 15, so the list and readJob must change together. Positions
// 2 and 3 come from the joined queue.
constexpr const char* kJobColumns =
    "j.id, j.queue_id, q.name, q.status, j.name, j.type, j.status, j.retry_count, j.priority, j.attributes, "
    "j.body, "
    "j.output, j.created_ns, j.scheduled_ns, j.completed_ns, j.next_run_ns";

std::int64_t toNanos(KTime time) {
    // sec 2 with nsec 5 becomes 2 × kNanosPerSecond + 5.
    return time.sec * KTime::kNanosPerSecond + time.nsec;
}

std::optional<std::int64_t> toNanos(const std::optional<KTime>& time) {
    return time ? std::optional<std::int64_t>(toNanos(*time)) : std::nullopt;
}

KTime fromNanos(std::int64_t nanos) {
    return KTime(0, nanos);
}

std::optional<KTime> timeAt(const Sqlite::Statement& row, int column) {
    // A NULL column gives nullopt, which is how unset scheduled, completed and next-run times come
    // back.
    return row.isNull(column) ? std::nullopt : std::optional<KTime>(fromNanos(row.integer(column)));
}

}  // namespace

namespace {

QueueRow readQueue(const Sqlite::Statement& row) {
    // Positions follow kQueueColumns: id, name, status, priority, definition, is_default.
    return {row.integer(0),
            row.text(1),
            static_cast<QueueStatus>(row.integer(2)),
            static_cast<int>(row.integer(3)),
            row.text(4),
            row.integer(5) != 0};
}

JobRow readJob(const Sqlite::Statement& row) {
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
    job.scheduled = timeAt(row, 13);
    job.completed = timeAt(row, 14);
    job.nextRun = timeAt(row, 15);
    return job;
}

constexpr const char* kQueueColumns = "id, name, status, priority, definition, is_default";

}  // namespace

Store::Store(const std::string& path) : db_(path, Sqlite::Threads::Many) {
    // SQLite enforces foreign keys per connection, so this must run on every open for ON DELETE
    // CASCADE to work.
    db_.execute("PRAGMA foreign_keys = ON");
    db_.execute(kSchema);
    // The schema uses IF NOT EXISTS, so reopening a file keeps its data. The default queue is
    // inserted only when no row is flagged is_default, with Running status 0 and an empty
    // definition.
    if (!statement("SELECT 1 FROM queues WHERE is_default = 1").step())
        statement(
            "INSERT INTO queues (name, status, priority, definition, is_default) VALUES (?, 0, ?, '', 1)")
            .bind(std::string(kDefaultQueueName))
            .bind(std::int64_t{kPriorityNormal})
            .run();
}

Store::~Store() = default;

Sqlite::Statement Store::statement(const std::string& sql) const {
    return Sqlite::Statement(db_, sql, Sqlite::Strings::Blob);
}

QueueRow Store::defaultQueue() {
    std::lock_guard<std::mutex> guard(mutex_);
    auto select = statement(fmt::format("SELECT {} FROM queues WHERE is_default = 1", kQueueColumns));
    // A store without its default queue throws StoreError, which answer() reports as a server
    // error.
    if (!select.step()) throw StoreError("the default queue is missing");
    return readQueue(select);
}

std::optional<QueueRow> Store::queueById(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto select = statement(fmt::format("SELECT {} FROM queues WHERE id = ?", kQueueColumns));
    select.bind(id);
    if (!select.step()) return std::nullopt;
    return readQueue(select);
}

std::optional<QueueRow> Store::queueByName(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto select = statement(fmt::format("SELECT {} FROM queues WHERE name = ?", kQueueColumns));
    select.bind(name);
    if (!select.step()) return std::nullopt;
    return readQueue(select);
}

std::vector<QueueRow> Store::queues() {
    std::lock_guard<std::mutex> guard(mutex_);
    auto select = statement(fmt::format("SELECT {} FROM queues ORDER BY id", kQueueColumns));
    std::vector<QueueRow> rows;
    while (select.step())
        rows.push_back(readQueue(select));
    return rows;
}

QueueRow Store::addQueue(const std::string& name, int priority, const std::string& definition) {
    std::lock_guard<std::mutex> guard(mutex_);
    statement("INSERT INTO queues (name, status, priority, definition) VALUES (?, 0, ?, ?)")
        .bind(name)
        .bind(std::int64_t{priority})
        .bind(definition)
        .run();
    // lastInsertId is read while the lock is still held, so no other insert can change it. The
    // status is Running to match the 0 just inserted.
    return {db_.lastInsertId(), name, QueueStatus::Running, priority, definition, false};
}

void Store::updateQueue(std::int64_t id, int priority, const std::string& definition) {
    std::lock_guard<std::mutex> guard(mutex_);
    statement("UPDATE queues SET priority = ?, definition = ? WHERE id = ?")
        .bind(std::int64_t{priority})
        .bind(definition)
        .bind(id)
        .run();
}

void Store::setQueueStatus(std::int64_t id, QueueStatus status) {
    std::lock_guard<std::mutex> guard(mutex_);
    statement("UPDATE queues SET status = ? WHERE id = ?")
        .bind(std::int64_t{static_cast<int>(status)})
        .bind(id)
        .run();
}

void Store::deleteQueue(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The queue's jobs go with it through ON DELETE CASCADE.
    statement("DELETE FROM queues WHERE id = ?").bind(id).run();
}

JobRow Store::addJob(JobRow job) {
    std::lock_guard<std::mutex> guard(mutex_);
    statement(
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
        .bind(toNanos(job.scheduled))
        .bind(toNanos(job.completed))
        .bind(toNanos(job.nextRun))
        .run();
    // The rest of the row is returned as passed in, including the caller's queueName and
    // queueStatus.
    job.id = db_.lastInsertId();
    return job;
}

// Callers must already hold mutex_. The where text follows the join, and bind fills its
// placeholders.
std::vector<JobRow> Store::selectJobs(const std::string& where,
                                      const std::function<void(Sqlite::Statement&)>& bind) {
    auto select = statement(
        fmt::format("SELECT {} FROM jobs j JOIN queues q ON q.id = j.queue_id {}", kJobColumns, where));
    bind(select);
    std::vector<JobRow> rows;
    while (select.step())
        rows.push_back(readJob(select));
    return rows;
}

std::optional<JobRow> Store::job(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto rows = selectJobs("WHERE j.id = ?", [id](Sqlite::Statement& s) { s.bind(id); });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<JobRow> Store::jobs(std::optional<std::int64_t> queueId, const std::optional<std::string>& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    // ?1 and ?2 are each reused, so binding NULL turns off that filter. A nullopt queue with name
    // x returns jobs named x from every queue.
    return selectJobs("WHERE (?1 IS NULL OR j.queue_id = ?1) AND (?2 IS NULL OR j.name = ?2) ORDER BY j.id",
                      [&](Sqlite::Statement& s) { s.bind(queueId).bind(name); });
}

std::vector<JobRow> Store::newestJobs(std::size_t limit) {
    std::lock_guard<std::mutex> guard(mutex_);
    return selectJobs("ORDER BY j.id DESC LIMIT ?",
                      [limit](Sqlite::Statement& s) { s.bind(static_cast<std::int64_t>(limit)); });
}

void Store::updateJob(const JobRow& job) {
    std::lock_guard<std::mutex> guard(mutex_);
    statement(
        "UPDATE jobs SET status = ?, retry_count = ?, output = ?, scheduled_ns = ?, completed_ns = ?, "
        "next_run_ns = ? WHERE id = ?")
        .bind(std::int64_t{static_cast<int>(job.status)})
        .bind(std::int64_t{job.retryCount})
        .bind(job.output)
        .bind(toNanos(job.scheduled))
        .bind(toNanos(job.completed))
        .bind(toNanos(job.nextRun))
        .bind(job.id)
        .run();
}

std::vector<JobRow> Store::dueJobs(KTime now) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The status numbers are formatted into the SQL text. A NULL next_run_ns fails the comparison,
    // so finished jobs never match. Ties fall back from queue priority to job priority, then
    // earliest due, then lowest id.
    return selectJobs(
        fmt::format("WHERE j.next_run_ns <= ? AND j.status IN ({}, {}) AND q.status = {} "
                    "ORDER BY q.priority DESC, j.priority DESC, j.next_run_ns, j.id",
                    static_cast<int>(JobStatus::Created), static_cast<int>(JobStatus::Scheduled),
                    static_cast<int>(QueueStatus::Running)),
        [now](Sqlite::Statement& s) { s.bind(toNanos(now)); });
}

std::vector<std::int64_t> Store::failInterrupted(KTime now, const std::string& note) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::int64_t> ids;
    // Selecting the ids and updating under the same lock makes the returned ids exactly the rows
    // updated.
    auto select =
        statement(fmt::format("SELECT id FROM jobs WHERE status = {}", static_cast<int>(JobStatus::Running)));
    while (select.step())
        ids.push_back(select.integer(0));
    // COALESCE turns a NULL output into an empty string so that the note can be appended. Clearing
    // next_run_ns keeps these jobs out of dueJobs.
    statement(fmt::format("UPDATE jobs SET status = {}, completed_ns = ?, next_run_ns = NULL, "
                          "output = COALESCE(output, '') || ? WHERE status = {}",
                          static_cast<int>(JobStatus::FailedWorkerError),
                          static_cast<int>(JobStatus::Running)))
        .bind(toNanos(now))
        .bind(note)
        .run();
    return ids;
}

}  // namespace Devd::Jobs
