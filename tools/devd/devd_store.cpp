/*
 * Keeps the console's request records in a SQLite store. add queues each JSON record, and a writer
 * thread drains the queue in batches, writing each batch in one transaction. That transaction
 * groups records under request rows, keeps the summary columns in step and applies the retention
 * bounds. Readers take the database mutex to list filtered pages of requests, fetch one request's
 * records or read a job's events, and waitForChange lets them block until a batch is written. The
 * queue mutex guards the pending records and counters; the database mutex guards every use of the
 * connection.
 */
#include "devd/devd_store.h"

#include <fmt/format.h>

namespace Devd::Console {

namespace {

// WAL with NORMAL sync lets readers work while the writer commits. Every statement is IF NOT
// EXISTS, so running the script on each open leaves an existing store as it is.
constexpr const char* kSchema = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS requests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_ref INTEGER NOT NULL,
    received_ms INTEGER NOT NULL,
    method TEXT NOT NULL DEFAULT '',
    url TEXT NOT NULL DEFAULT '',
    host TEXT NOT NULL DEFAULT '',
    status INTEGER,
    duration_ms REAL,
    peak_memory INTEGER,
    events INTEGER NOT NULL DEFAULT 0,
    trace INTEGER NOT NULL DEFAULT 0,
    collected INTEGER NOT NULL DEFAULT 0,
    has_sql INTEGER NOT NULL DEFAULT 0,
    rules TEXT NOT NULL DEFAULT '',
    bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS requests_by_ref ON requests(request_ref, id);
CREATE INDEX IF NOT EXISTS requests_by_time ON requests(received_ms);
CREATE TABLE IF NOT EXISTS records (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id INTEGER NOT NULL,
    json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS records_by_request ON records(request_id, seq);
CREATE TABLE IF NOT EXISTS job_events (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    received_ms INTEGER NOT NULL,
    json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS job_events_by_job ON job_events(job_id, seq);
)";

// A trigram index of the URLs, so that "URL contains" does not read every row. Stores made
// before it get it built from their rows.
constexpr const char* kUrlIndex = R"(
CREATE VIRTUAL TABLE request_urls USING fts5(url, content='requests', content_rowid='id', tokenize='trigram');
CREATE TRIGGER request_urls_insert AFTER INSERT ON requests BEGIN
    INSERT INTO request_urls (rowid, url) VALUES (new.id, new.url);
END;
CREATE TRIGGER request_urls_delete AFTER DELETE ON requests BEGIN
    INSERT INTO request_urls (request_urls, rowid, url) VALUES ('delete', old.id, old.url);
END;
CREATE TRIGGER request_urls_update AFTER UPDATE OF url ON requests BEGIN
    INSERT INTO request_urls (request_urls, rowid, url) VALUES ('delete', old.id, old.url);
    INSERT INTO request_urls (rowid, url) VALUES (new.id, new.url);
END;
INSERT INTO request_urls (request_urls) VALUES ('rebuild');
PRAGMA user_version = 1;
)";

// The trigram index finds texts of at least this many characters.
constexpr std::size_t kIndexedUrlText = 3;
// Job events kept, newest first (besides the age bound of the requests).
constexpr std::int64_t kJobEventsKept = 100000;

// The column order here is the order readSummary reads by index, so both must change together.
constexpr const char* kSummaryColumns =
    "id, request_ref, received_ms, method, url, host, status, duration_ms, peak_memory, events, trace, "
    "collected, has_sql, rules, bytes";

// The top bit of a 32-bit id separates internal request ids from the daemon's ids.
constexpr std::int64_t kInternalFlag = 0x80000000LL;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The request a record belongs to: the daemon's id, or its internal one flagged.
std::optional<std::int64_t> requestRef(const nlohmann::json& record) {
    const auto number = [&](const char* key) -> std::optional<std::int64_t> {
        const auto id = record.find(key);
        if (id == record.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0)
            return std::nullopt;
        // Masking clears the flag bit, so a daemon id can never look internal.
        return id->get<std::int64_t>() & ~kInternalFlag;
    };
    if (const auto id = number("request_id")) return id;
    // For example, internal_request_id 5 gives 5 | 0x80000000 = 2147483653, while request_id 5
    // gives 5; request_id wins when both are present.
    if (const auto id = number("internal_request_id")) return *id | kInternalFlag;
    return std::nullopt;
}

std::string text(const nlohmann::json& payload, const char* key) {
    const auto value = payload.find(key);
    return value != payload.end() && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::int64_t> integer(const nlohmann::json& payload, const char* key) {
    const auto value = payload.find(key);
    if (value == payload.end() || !value->is_number_integer()) return std::nullopt;
    return value->get<std::int64_t>();
}

// A protocol-buffer Duration as decoded: {"seconds": S, "nanos": N}, either part absent when 0.
std::optional<double> durationMs(const nlohmann::json& payload) {
    const auto duration = payload.find("duration");
    if (duration == payload.end() || !duration->is_object()) return std::nullopt;
    // For example, seconds 1 and nanos 500000000 give 1000 + 500 = 1500 ms; an object with neither
    // gives 0.
    return static_cast<double>(integer(*duration, "seconds").value_or(0)) * 1e3 +
           static_cast<double>(integer(*duration, "nanos").value_or(0)) / 1e6;
}

std::string escapeLike(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        // Escapes the LIKE wildcards and the escape character itself to match ESCAPE '\\': 50%_off
        // becomes 50\%\_off.
        if (c == '%' || c == '_' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// `text` as one FTS5 phrase: with the trigram index, the rows that contain it.
std::string phrase(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // FTS5 doubles a quote inside a phrase: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

// The connection and the lock every use takes.
class Store::Database {
  public:
    // The schema runs first. The URL index script runs only for a store whose user_version is
    // below 1, and it sets that version to 1 inside the same transaction.
    explicit Database(const std::string& path) : connection_(path, Sqlite::Threads::One) {
        connection_.execute(kSchema);
        if (version() < 1) {
            connection_.execute("BEGIN");
            connection_.execute(kUrlIndex);
            connection_.execute("COMMIT");
        }
    }

    void execute(const char* sql) { connection_.execute(sql); }
    Sqlite::Statement prepare(const std::string& sql) const { return Sqlite::Statement(connection_, sql); }
    std::int64_t lastInsertId() const { return connection_.lastInsertId(); }

    std::mutex mutex;

    std::int64_t version() const {
        auto version = prepare("PRAGMA user_version");
        return version.step() ? version.integer(0) : 0;
    }

    static RequestSummary readSummary(const Sqlite::Statement& row) {
        RequestSummary summary;
        summary.id = row.integer(0);
        summary.requestRef = row.integer(1);
        summary.receivedMs = row.integer(2);
        summary.method = row.text(3);
        summary.url = row.text(4);
        summary.host = row.text(5);
        if (!row.isNull(6)) summary.status = row.integer(6);
        if (!row.isNull(7)) summary.durationMs = row.real(7);
        if (!row.isNull(8)) summary.peakMemory = row.integer(8);
        summary.events = row.integer(9);
        summary.trace = row.integer(10) != 0;
        summary.collected = row.integer(11) != 0;
        summary.sql = row.integer(12) != 0;
        summary.rules = row.text(13);
        summary.bytes = row.integer(14);
        return summary;
    }

  private:
    Sqlite::Connection connection_;
};

namespace {

// What one record changes in its request's row.
struct RowUpdate {
    // Empty optionals leave the stored value in place through COALESCE.
    std::optional<std::int64_t> status;
    std::optional<double> durationMs;
    std::optional<std::int64_t> peakMemory;
    // Added to the row's running count of events.
    std::int64_t events = 0;
    bool trace = false;
    bool collected = false;
    bool sql = false;
    // Appended to the row's rules when not empty.
    std::string rule;
};

RowUpdate updateFor(const std::string& type, const nlohmann::json& record) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const auto found = record.find("payload");
    const auto& payload = found != record.end() && found->is_object() ? *found : kEmpty;
    RowUpdate update;
    if (type == "RSHUTDOWN_DATA") {
        update.status = integer(payload, "http_response_code");
        update.durationMs = durationMs(payload);
        if (const auto peak = payload.find("peak_memory_usage"); peak != payload.end() && peak->is_number())
            update.peakMemory = peak->get<std::int64_t>();
    } else if (type.starts_with("MON_") && type != "MON_SERVER_VARS") {
        update.events = 1;
        update.rule = text(payload, "rule_name");
    } else if (type.starts_with("SCRY_")) {
        update.collected = true;
        update.sql = type == "SCRY_SQL_QUERIES";
    }
    // A record of any type that carries a trace field marks the row.
    update.trace = record.contains("trace");
    return update;
}

}  // namespace

Store::Store(const std::string& path, Retention retention)
    : retention_(retention), database_(std::make_unique<Database>(path)) {
    // The thread starts only after database_ is open, since run writes through it.
    writer_ = std::thread([this] { run(); });
}

Store::~Store() {
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        // The flag is set under the queue mutex so the writer cannot miss it between checking and
        // waiting.
        stopping_ = true;
    }
    queueChanged_.notify_all();
    // run returns only once the queue is empty, so records already added are written before the
    // destructor finishes.
    writer_.join();
}

void Store::add(nlohmann::json record) {
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        // A full queue drops the new record rather than blocking the caller; dropped() reports how
        // many were dropped.
        if (pending_.size() >= retention_.maxPending) {
            ++dropped_;
            return;
        }
        pending_.push_back(std::move(record));
    }
    queueChanged_.notify_one();
}

void Store::flush() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    // Returns once every record queued so far is in the database or was lost with a failed batch.
    written_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

std::uint64_t Store::dropped() const {
    std::lock_guard<std::mutex> guard(queueMutex_);
    return dropped_;
}

void Store::run() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        queueChanged_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        // The queue can be empty here only when stopping, since the wait needs one or the other.
        if (pending_.empty()) return;
        std::vector<nlohmann::json> batch(std::make_move_iterator(pending_.begin()),
                                          std::make_move_iterator(pending_.end()));
        pending_.clear();
        writing_ = true;
        // The queue lock is released while writing, so add never waits on the disk.
        lock.unlock();
        try {
            write(batch);
        } catch (const StoreError&) {
            // A full disk or a damaged file loses this batch; the daemon goes on answering.
        }
        lock.lock();
        writing_ = false;
        // version_ advances for every batch, written or lost, and so wakes waitForChange.
        ++version_;
        written_.notify_all();
    }
}

void Store::write(std::vector<nlohmann::json>& batch) {
    std::lock_guard<std::mutex> guard(database_->mutex);
    // One transaction per batch: all its records land together, or none do.
    database_->execute("BEGIN");
    try {
        for (auto& record : batch) {
            // A record with a job_id and an event goes to the job history and touches no request
            // row.
            if (const auto job = integer(record, "job_id"); job && record.contains("event")) {
                database_->prepare("INSERT INTO job_events (job_id, received_ms, json) VALUES (?, ?, ?)")
                    .bind(*job)
                    .bind(nowMs())
                    .bind(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                    .run();
                continue;
            }
            const auto ref = requestRef(record);
            const auto type = record.find("type");
            // Records with no usable request reference or no string type are skipped.
            if (!ref || type == record.end() || !type->is_string()) continue;
            const std::string typeName = type->get<std::string>();
            static const nlohmann::json kEmpty = nlohmann::json::object();
            const auto found = record.find("payload");
            const auto& payload = found != record.end() && found->is_object() ? *found : kEmpty;
            // RINIT opens a request; its facts (RINIT_DATA) fill the row it opened. Anything
            // else belongs to the latest request of its reference.
            std::optional<std::int64_t> row;
            if (typeName != "RINIT") {
                auto latest = database_->prepare(
                    "SELECT id, method = '' AND url = '' AND status IS NULL FROM requests WHERE request_ref "
                    "= ? "
                    "ORDER BY id DESC LIMIT 1");
                latest.bind(*ref);
                // RINIT always opens a new row. RINIT_DATA reuses the latest row only while it is
                // still blank (no method, url or status), so a RINIT followed by its data fills
                // one row, while data for a reference whose latest row is already filled opens a
                // new one. Other types join the latest row, or open one when the reference has
                // none.
                if (latest.step() && (typeName != "RINIT_DATA" || latest.integer(1) != 0))
                    row = latest.integer(0);
            }
            if (!row) {
                database_->prepare("INSERT INTO requests (request_ref, received_ms) VALUES (?, ?)")
                    .bind(*ref)
                    .bind(nowMs())
                    .step();
                row = database_->lastInsertId();
            }
            if (typeName == "RINIT_DATA") {
                database_->prepare("UPDATE requests SET method = ?, url = ?, host = ? WHERE id = ?")
                    .bind(text(payload, "method"))
                    .bind(text(payload, "url"))
                    .bind(text(payload, "node_name"))
                    .bind(*row)
                    .step();
            }
            // A token is a credential: whoever reads the store must not be able to replay it.
            if (auto payload = record.find("payload"); payload != record.end() && payload->is_object())
                payload->erase("access_token");
            // The JSON is written without the token, and with invalid UTF-8 replaced so that dump
            // does not throw; its size counts toward bytes and toward the retention bound.
            const std::string json = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            database_->prepare("INSERT INTO records (request_id, json) VALUES (?, ?)")
                .bind(*row)
                .bind(json)
                .step();
            const RowUpdate update = updateFor(typeName, record);
            // For rules, an empty rule keeps the stored value, a first rule replaces the empty
            // value, and a later one is joined by a newline character, e.g. a then b gives a,
            // newline, b.
            database_
                ->prepare(
                    "UPDATE requests SET status = COALESCE(?, status), "
                    "duration_ms = COALESCE(?, duration_ms), peak_memory = COALESCE(?, peak_memory), "
                    "events = events + ?, trace = trace OR ?, collected = collected OR ?, "
                    "has_sql = has_sql OR ?, rules = CASE WHEN ? = '' THEN rules WHEN rules = '' THEN ? "
                    "ELSE rules || char(10) || ? END, bytes = bytes + ? WHERE id = ?")
                .bind(update.status)
                .bind(update.durationMs)
                .bind(update.peakMemory)
                .bind(update.events)
                .bind(static_cast<std::int64_t>(update.trace))
                .bind(static_cast<std::int64_t>(update.collected))
                .bind(static_cast<std::int64_t>(update.sql))
                .bind(update.rule)
                .bind(update.rule)
                .bind(update.rule)
                .bind(static_cast<std::int64_t>(json.size()))
                .bind(*row)
                .step();
        }
        // Retention: everything up to the newest row any bound rules out goes, records first.
        auto cutoff = database_->prepare(
            "SELECT MAX(c) FROM ("
            " SELECT (SELECT id FROM requests ORDER BY id DESC LIMIT 1 OFFSET ?) AS c"
            " UNION ALL SELECT (SELECT MAX(id) FROM requests WHERE received_ms < ?)"
            " UNION ALL SELECT (SELECT id FROM (SELECT id, SUM(bytes) OVER (ORDER BY id DESC) AS kept"
            "  FROM requests) WHERE kept > ? ORDER BY id DESC LIMIT 1))");
        // There are three candidates: the id just past the newest maxRequests rows, the newest row
        // older than maxAge, and the newest row at which the running byte total, counted from the
        // newest, exceeds maxBytes. The largest wins. For example, 1005 rows with ids 1 to 1005
        // and a maxRequests of 1000 give id 5, so ids 1 to 5 go. When no bound rules anything out,
        // the result is NULL and nothing is deleted.
        cutoff.bind(retention_.maxRequests)
            .bind(nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(retention_.maxAge).count())
            .bind(retention_.maxBytes);
        if (cutoff.step() && !cutoff.isNull(0)) {
            const std::int64_t last = cutoff.integer(0);
            database_->prepare("DELETE FROM records WHERE request_id <= ?").bind(last).step();
            database_->prepare("DELETE FROM requests WHERE id <= ?").bind(last).step();
        }
        // Job events go when they are older than maxAge or more than kJobEventsKept behind the
        // newest seq: with 150000 as the newest, seq 50000 and below go.
        database_
            ->prepare(
                "DELETE FROM job_events WHERE received_ms < ? OR seq <= (SELECT MAX(seq) FROM job_events) - "
                "?")
            .bind(nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(retention_.maxAge).count())
            .bind(kJobEventsKept)
            .run();
        database_->execute("COMMIT");
    } catch (const StoreError&) {
        // The batch is rolled back and the error is passed on to run, which discards the batch.
        database_->execute("ROLLBACK");
        throw;
    }
}

RequestPage Store::requests(const RequestFilter& filter) const {
    std::string where = " WHERE 1";
    // URL texts of 3 or more characters are first narrowed by the trigram index; LIKE still checks
    // every candidate, and it is the only test for shorter texts.
    const bool indexed = filter.urlText.size() >= kIndexedUrlText;
    if (indexed) where += " AND id IN (SELECT rowid FROM request_urls WHERE request_urls MATCH ?)";
    if (!filter.urlText.empty()) where += " AND url LIKE '%' || ? || '%' ESCAPE '\\'";
    if (filter.status) where += " AND status = ?";
    if (filter.minDurationMs) where += " AND duration_ms >= ?";
    if (!filter.rule.empty()) where += " AND rules LIKE '%' || ? || '%' ESCAPE '\\'";
    if (filter.sinceMs) where += " AND received_ms >= ?";
    if (filter.untilMs) where += " AND received_ms <= ?";
    // Binds must follow the order in which the clauses were appended above, so a new filter has to
    // be added at the same place in both.
    const auto bindFilter = [&](Sqlite::Statement& statement) {
        if (indexed) statement.bind(phrase(filter.urlText));
        if (!filter.urlText.empty()) statement.bind(escapeLike(filter.urlText));
        if (filter.status) statement.bind(*filter.status);
        if (filter.minDurationMs) statement.bind(*filter.minDurationMs);
        if (!filter.rule.empty()) statement.bind(escapeLike(filter.rule));
        if (filter.sinceMs) statement.bind(*filter.sinceMs);
        if (filter.untilMs) statement.bind(*filter.untilMs);
    };
    std::lock_guard<std::mutex> guard(database_->mutex);
    RequestPage page;
    // Count and page run under one lock, so the total matches the rows the page was taken from.
    auto count = database_->prepare("SELECT COUNT(*) FROM requests" + where);
    bindFilter(count);
    if (count.step()) page.total = count.integer(0);
    auto rows = database_->prepare(
        fmt::format("SELECT {} FROM requests{} ORDER BY id DESC LIMIT ? OFFSET ?", kSummaryColumns, where));
    bindFilter(rows);
    // Pages count from 1: page 3 at 50 per page skips 100 rows.
    rows.bind(filter.perPage).bind((filter.page - 1) * filter.perPage);
    while (rows.step())
        page.rows.push_back(Database::readSummary(rows));
    return page;
}

std::optional<RequestDetail> Store::request(std::int64_t id) const {
    std::lock_guard<std::mutex> guard(database_->mutex);
    auto row = database_->prepare(fmt::format("SELECT {} FROM requests WHERE id = ?", kSummaryColumns));
    row.bind(id);
    if (!row.step()) return std::nullopt;
    RequestDetail detail{Database::readSummary(row), {}};
    auto records = database_->prepare("SELECT json FROM records WHERE request_id = ? ORDER BY seq");
    records.bind(id);
    while (records.step()) {
        // Stored JSON that does not parse is left out rather than failing the whole request.
        auto record = nlohmann::json::parse(records.text(0), nullptr, false);
        if (!record.is_discarded()) detail.records.push_back(std::move(record));
    }
    return detail;
}

std::uint64_t Store::waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(queueMutex_);
    // Callers pass the version they last saw. The call returns on a newer batch, on stopping or at
    // the timeout, and gives the current version in each case.
    written_.wait_for(lock, timeout, [&] { return version_ != seen || stopping_; });
    return version_;
}

std::int64_t Store::storedBytes() const {
    std::lock_guard<std::mutex> guard(database_->mutex);
    // Sums the stored JSON sizes, the same measure the byte retention bound uses.
    auto row = database_->prepare("SELECT COALESCE(SUM(bytes), 0) FROM requests");
    return row.step() ? row.integer(0) : 0;
}

std::vector<JobEvent> Store::jobHistory(std::int64_t jobId) const {
    std::lock_guard<std::mutex> guard(database_->mutex);
    auto rows = database_->prepare("SELECT received_ms, json FROM job_events WHERE job_id = ? ORDER BY seq");
    rows.bind(jobId);
    std::vector<JobEvent> events;
    while (rows.step()) {
        auto event = nlohmann::json::parse(rows.text(1), nullptr, false);
        // Each event comes with the time it was received; events whose JSON does not parse are
        // skipped.
        if (!event.is_discarded()) events.push_back({rows.integer(0), std::move(event)});
    }
    return events;
}

}  // namespace Devd::Console
