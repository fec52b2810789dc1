// A stand-in for the oci8 and sqlsrv extensions, which Debian does not ship: their
// functions under their names and signatures, with the constants scripts and Quorix read,
// over a tiny in-memory database. Built and loaded by the tests only.
//
// The SQL it understands: CREATE TABLE t (a, b, ...), DROP TABLE t, INSERT INTO t VALUES
// (v, ...), SELECT ... FROM t (every row; FROM dual gives one), UPDATE t ... and DELETE
// FROM t (every row). Values are quoted text, numbers, and placeholders: :name for oci8,
// ? for sqlsrv. Anything else fails as the real servers would.

extern "C" {
#include "php.h"
}

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---- the database -------------------------------------------------------------------------

struct Table {
    // Column names are upper-cased when the table is created, and INSERT only adds rows whose
    // value count equals this vector's size.
    std::vector<std::string> columns;
    // Rows are kept in insertion order, every value as text, and SELECT copies them all out in
    // that order.
    std::vector<std::vector<std::string>> rows;
};
using Tables = std::map<std::string, Table>;

// One database per connection string, for the life of the process.
std::map<std::string, Tables>& databases() {
    // A function-local static, built on first use and never cleared, so tables made in one request
    // are still there in the next; table names inside each entry are upper-case.
    static std::map<std::string, Tables> all;
    return all;
}

// The code appears in oci_error's "code" and in sqlsrv_errors; the sqlstate only reaches PHP
// through sqlsrv_errors; the message goes to both.
struct Failure {
    long code;
    std::string sqlstate;
    std::string message;
};

struct Result {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    // INSERT sets 1 and UPDATE or DELETE set the table's full row count; CREATE, DROP and SELECT
    // leave 0.
    long affected = 0;
    // Set for SELECT only: oci_num_rows then reports rows fetched so far, and sqlsrv_rows_affected
    // reports -1.
    bool query = false;
};

// Passes each char through unsigned char before toupper, which keeps bytes above 127 defined; used
// so table, column and bind names compare without regard to case.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    // Length is last minus first plus one, so "  'a b' \n" gives "'a b'".
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        const size_t start = i;
        // A "(" ends the current word even without a space before it, so "t(a)" yields the word
        // "t".
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '(')
            ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
        // Scanning stops at the first "(", so nothing after it becomes a word: "INSERT INTO t
        // VALUES (1, 2)" gives INSERT, INTO, t, VALUES, and "CREATE TABLE t(a)" gives CREATE,
        // TABLE, t.
        if (i < text.size() && text[i] == '(') break;
    }
    return out;
}

// The comma-separated items between the first "(" and the last ")".
std::vector<std::string> parenthesised(const std::string& text) {
    std::vector<std::string> items;
    // The first "(" and the last ")" are used, so an inner pair such as "f(1, 2)" is split at its
    // comma like any other item.
    const size_t open = text.find('('), close = text.rfind(')');
    // With no list, or a ")" before the "(", the result is empty: CREATE then makes a table with
    // no columns, and INSERT builds an empty row.
    if (open == std::string::npos || close == std::string::npos || close < open) return items;
    std::string item;
    bool quoted = false;
    for (size_t i = open + 1; i < close; ++i) {
        // Single quotes toggle a flag and stay in the item, so "('a,b', 2)" gives the two items
        // "'a,b'" and "2".
        if (text[i] == '\'') quoted = !quoted;
        if (text[i] == ',' && !quoted) {
            items.push_back(trim(item));
            item.clear();
        } else {
            item += text[i];
        }
    }
    // The last item is pushed even when empty, so "()" yields one empty item rather than none.
    items.push_back(trim(item));
    return items;
}

// Reads a value: quoted text, a placeholder (through `bound`) or a literal.
template <typename Bound>
std::optional<std::string> value_of(const std::string& item, Bound&& bound) {
    // Only the outer quotes are stripped; anything between them, doubled quotes included, is kept
    // as written.
    if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'')
        return item.substr(1, item.size() - 2);
    // The whole item, marker included, goes to `bound`, which returns nullopt when nothing is
    // bound; run_sql turns that into the "not all variables bound" failure.
    if (!item.empty() && (item[0] == ':' || item[0] == '?')) return bound(item);
    // Numbers and any other unquoted word are stored verbatim as text.
    return item;
}

// Dispatches on the first word, changes `tables` in place, fills `result`, and returns the failure
// or nullopt; `bound` resolves placeholders found in INSERT values.
template <typename Bound>
std::optional<Failure> run_sql(Tables& tables, const std::string& sql, Bound&& bound, Result& result) {
    const std::vector<std::string> w = words(sql);
    const std::string verb = w.empty() ? "" : upper(w[0]);
    // Looks up word i, upper-cased, and gives nullptr when the statement is too short or the table
    // is unknown.
    const auto table_at = [&](size_t i) -> Table* {
        if (w.size() <= i) return nullptr;
        const auto found = tables.find(upper(w[i]));
        return found == tables.end() ? nullptr : &found->second;
    };
    const Failure missing{942, "42S02", "ORA-00942: table or view does not exist"};
    // Resetting first keeps columns, rows or counts from an earlier run out of a failed or
    // non-query result.
    result = Result();
    if (verb == "CREATE" && w.size() >= 3 && upper(w[1]) == "TABLE") {
        if (table_at(2))
            return Failure{955, "42S01", "ORA-00955: name is already used by an existing object"};
        Table table;
        for (const std::string& column : parenthesised(sql))
            table.columns.push_back(upper(words(column).empty() ? column : words(column)[0]));
        tables[upper(w[2])] = table;
    } else if (verb == "DROP" && w.size() >= 3 && upper(w[1]) == "TABLE") {
        // erase returns 0 when no such table exists.
        if (!tables.erase(upper(w[2]))) return missing;
    } else if (verb == "INSERT" && w.size() >= 3 && upper(w[1]) == "INTO") {
        Table* table = table_at(2);
        if (!table) return missing;
        std::vector<std::string> row;
        for (const std::string& item : parenthesised(sql)) {
            const std::optional<std::string> value = value_of(item, bound);
            if (!value) return Failure{1008, "07002", "ORA-01008: not all variables bound"};
            row.push_back(*value);
        }
        // Both too many and too few values give this same failure.
        if (row.size() != table->columns.size()) return Failure{913, "21S01", "ORA-00913: too many values"};
        table->rows.push_back(row);
        result.affected = 1;
    } else if (verb == "SELECT") {
        const auto from =
            std::find_if(w.begin(), w.end(), [](const std::string& x) { return upper(x) == "FROM"; });
        // Without FROM, `from` is end() and `at` is past the words, so table_at returns nullptr
        // and the statement fails as a missing table.
        const size_t at = static_cast<size_t>(from - w.begin()) + 1;
        result.query = true;
        // FROM dual yields one column DUMMY holding one row "X"; no table has to exist.
        if (from != w.end() && at < w.size() && upper(w[at]) == "DUAL") {
            result.columns = {"DUMMY"};
            result.rows = {{"X"}};
        } else if (Table* table = table_at(at)) {
            result.columns = table->columns;
            result.rows = table->rows;
        } else {
            return missing;
        }
    } else if (verb == "UPDATE" || (verb == "DELETE" && w.size() >= 3 && upper(w[1]) == "FROM")) {
        // UPDATE names its table in word 1 and DELETE FROM in word 2.
        Table* table = table_at(verb == "UPDATE" ? 1 : 2);
        if (!table) return missing;
        // The count is the whole table; only DELETE changes the stored rows.
        result.affected = static_cast<long>(table->rows.size());
        if (verb == "DELETE") table->rows.clear();
    } else {
        // Any other verb, the empty SQL text included, ends here.
        return Failure{900, "42000", "ORA-00900: invalid SQL statement"};
    }
    return std::nullopt;
}

// ---- connections and statements ---------------------------------------------------------------

struct Connection {
    // Index into databases(): the oci8 connection target, or the sqlsrv server name with "/" and
    // the Database option appended.
    std::string key;
    // The tables as the last commit left them, while changes are not committed.
    std::optional<Tables> committed;
    std::optional<Failure> failure;

    // operator[] makes an empty database the first time a key is used.
    Tables& tables() { return databases()[key]; }
    // The snapshot is taken only once, at the first change, so a rollback returns to the state
    // before that first change however many statements follow.
    void change() {
        if (!committed) committed = tables();
    }
    // Changes are already in the shared tables, so committing only drops the snapshot.
    void commit() { committed.reset(); }
    // Copies the snapshot back over the tables of this key, which also undoes changes other
    // connections with the same key made since the snapshot.
    void rollback() {
        if (committed) tables() = *committed;
        committed.reset();
    }
};

// One parsed statement with its binds, parameters and last result; owned by a PHP resource and
// deleted by free_statement.
struct Statement {
    // new_statement adds a reference to this resource, and the destructor drops it, so the
    // connection outlives each of its statements.
    zend_resource* connection;  // counted
    std::string sql;
    // Keys are upper-case without the colon; each value is a counted copy of the bound variable,
    // dereferenced at execute time so the current value is used.
    std::map<std::string, zval> binds;  // oci8: by name, each a reference
    // UNDEF until sqlsrv_statement copies the parameter array in; execute then treats every "?" as
    // unbound.
    zval params;                        // sqlsrv: the parameter array
    Result result;
    // Index of the next row to hand out; execute resets it to 0.
    size_t fetched = 0;
    // True only after a successful execute; before that, fetches return no row and counts return
    // false.
    bool executed = false;
    std::optional<Failure> failure;

    // Releases the bound values and the parameter array, then the connection reference; an UNDEF
    // params is not refcounted, so its release does nothing.
    ~Statement() {
        for (auto& [name, value] : binds)
            zval_ptr_dtor(&value);
        zval_ptr_dtor(&params);
        // Drops the reference taken in new_statement; when it is the last one, free_connection
        // runs.
        zend_list_delete(connection);
    }
};

// Resource type ids set in MINIT; fetches check against them so an oci8 handle is refused by
// sqlsrv functions and the reverse.
int ociConnectionType, ociStatementType, sqlsrvConnectionType, sqlsrvStatementType;
// Set by each execute and sqlsrv failure and by a failed connect, cleared by a successful connect,
// prepare or transaction step, and reset at request end.
std::optional<Failure> lastFailure;                    // oci_error() without argument, sqlsrv_errors()
// Keyed by "user@target"; only oci_connect and oci_pconnect add or reuse entries.
std::map<std::string, zend_resource*> ociConnections;  // oci_connect hands out one per arguments

// Shared by both connection resource types; for sqlsrv connections the map scan finds nothing.
void free_connection(zend_resource* resource) {
    auto* connection = static_cast<Connection*>(resource->ptr);
    for (auto it = ociConnections.begin(); it != ociConnections.end();)
        it = it->second == resource ? ociConnections.erase(it) : std::next(it);
    // Changes not yet committed when the connection is freed are undone.
    connection->rollback();
    delete connection;
}

void free_statement(zend_resource* resource) {
    delete static_cast<Statement*>(resource->ptr);
}

// zend_fetch_resource_ex returns null when the zval is not a resource of `type`, and callers then
// return with RETURN_THROWS.
Connection* connection_of(zval* value, int type) {
    return static_cast<Connection*>(zend_fetch_resource_ex(value, "connection", type));
}
Statement* statement_of(zval* value, int type) {
    return static_cast<Statement*>(zend_fetch_resource_ex(value, "statement", type));
}
// No type check: every statement holds a live connection reference, taken in new_statement.
Connection& connection_of(Statement& statement) {
    return *static_cast<Connection*>(statement.connection->ptr);
}

// Uses PHP's string conversion, so 42 gives "42" and false gives ""; the temporary string is
// copied and then released.
std::string text_of(zval* value) {
    zend_string* text = zval_get_string(value);
    std::string out(ZSTR_VAL(text), ZSTR_LEN(text));
    zend_string_release(text);
    return out;
}

void new_statement(zval* return_value, zval* connectionValue, const std::string& sql, int type) {
    auto* statement = new Statement{Z_RES_P(connectionValue), sql, {}, {}, {}, 0, false, std::nullopt};
    // The aggregate leaves params zeroed; UNDEF marks it as empty for the destructor and for
    // execute.
    ZVAL_UNDEF(&statement->params);
    // Balanced by zend_list_delete in ~Statement.
    GC_ADDREF(Z_RES_P(connectionValue));
    RETVAL_RES(zend_register_resource(statement, type));
}

// Runs a statement; `autocommit` commits its changes at once.
bool execute(Statement& statement, bool autocommit, bool positional) {
    Connection& connection = connection_of(statement);
    // Each "?" takes the next array index in the order it appears in the VALUES list: the first
    // gets index 0, the second index 1.
    size_t next = 0;
    const auto bound = [&](const std::string& placeholder) -> std::optional<std::string> {
        if (positional) {
            // A missing or non-array parameter set leaves the placeholder unbound, which fails the
            // INSERT.
            if (Z_TYPE(statement.params) != IS_ARRAY) return std::nullopt;
            zval* param = zend_hash_index_find(Z_ARRVAL(statement.params), static_cast<zend_ulong>(next++));
            if (!param) return std::nullopt;
            // Dereferencing reads the current value of a parameter passed by reference.
            ZVAL_DEREF(param);
            // A parameter given as an array, such as [$value, SQLSRV_PARAM_IN], uses its element 0
            // as the value.
            if (Z_TYPE_P(param) == IS_ARRAY) param = zend_hash_index_find(Z_ARRVAL_P(param), 0);
            if (!param) return std::nullopt;
            ZVAL_DEREF(param);
            return text_of(param);
        }
        // Drops the leading ':' and upper-cases to match oci_bind_by_name's keys, so ":Name" finds
        // "NAME".
        const auto found = statement.binds.find(upper(placeholder.substr(1)));
        if (found == statement.binds.end()) return std::nullopt;
        zval* value = &found->second;
        ZVAL_DEREF(value);
        return text_of(value);
    };
    // Every statement not starting with SELECT counts as a change, CREATE, DROP and failing ones
    // included, and the snapshot is taken before it runs so a rollback covers it.
    const bool changes = !words(statement.sql).empty() && upper(words(statement.sql)[0]) != "SELECT";
    if (changes) connection.change();
    statement.failure = run_sql(connection.tables(), statement.sql, bound, statement.result);
    // Executing again restarts fetching from the first row.
    statement.fetched = 0;
    statement.executed = !statement.failure;
    // A success sets this to nullopt, so the global error always reflects the latest execute.
    lastFailure = statement.failure;
    // Runs after failures too; with oci_execute's default mode, or sqlsrv outside a transaction,
    // the snapshot is dropped and the changes stay.
    if (changes && autocommit) connection.commit();
    return !statement.failure;
}

// The next row, or none past the end.
const std::vector<std::string>* next_row(Statement& statement) {
    // Returns nullptr before a successful execute and after the last row; otherwise it returns the
    // current row and advances.
    if (!statement.executed || statement.fetched >= statement.result.rows.size()) return nullptr;
    return &statement.result.rows[statement.fetched++];
}

// Registered as PHP constants in MINIT; fetch modes are bit flags where Both equals Assoc | Num,
// and row_array tests each bit separately.
constexpr zend_long kOciAssoc = 1, kOciNum = 2, kOciBoth = 3, kOciFetchByRow = 32;
constexpr zend_long kOciCommitOnSuccess = 32, kOciNoAutoCommit = 0;
constexpr zend_long kSqltChr = 1, kSqltInt = 3, kSqltBol = 252;
constexpr zend_long kSqlsrvFetchNumeric = 1, kSqlsrvFetchAssoc = 2, kSqlsrvFetchBoth = 3;

// Adds a numeric key, a column-name key or both per value, depending on the mode bits; mode 3 on
// the dual row gives [0 => "X", "DUMMY" => "X"], and mode 0 gives an empty array.
void row_array(zval* out, const Statement& statement, const std::vector<std::string>& row, zend_long mode) {
    array_init(out);
    for (size_t i = 0; i < row.size(); ++i) {
        if (mode & kOciNum) add_index_stringl(out, i, row[i].data(), row[i].size());
        if (mode & kOciAssoc) {
            const std::string& column = statement.result.columns[i];
            add_assoc_stringl_ex(out, column.data(), column.size(), row[i].data(), row[i].size());
        }
    }
}

// Shape of oci_error's result; sqltext is the statement's SQL, or "" for the global error.
void failure_array(zval* out, const Failure& failure, const std::string& sql) {
    array_init(out);
    add_assoc_long(out, "code", failure.code);
    add_assoc_stringl(out, "message", failure.message.data(), failure.message.size());
    // The offset is 0 for every failure.
    add_assoc_long(out, "offset", 0);
    add_assoc_stringl(out, "sqltext", sql.data(), sql.size());
}

}  // namespace

// ---- oci8 -------------------------------------------------------------------------------------

static void oci_connect_to(INTERNAL_FUNCTION_PARAMETERS, bool shared) {
    char *user, *password, *where = nullptr, *charset = nullptr;
    size_t userLength, passwordLength, whereLength = 0, charsetLength = 0;
    zend_long mode = 0;
    // The third argument may be null, giving an empty target; the encoding and session mode are
    // parsed but do not affect the connection.
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ss|s!sl", &user, &userLength, &password, &passwordLength,
                              &where, &whereLength, &charset, &charsetLength, &mode) == FAILURE) {
        RETURN_THROWS();
    }
    // Tables are keyed by target alone, so different users connecting to one target share a
    // database, while the reuse key also includes the user.
    const std::string target = where ? std::string(where, whereLength) : "";
    const std::string key = std::string(user, userLength) + "@" + target;
    // The user name "fail" makes the connect return false with the logon failure stored in
    // lastFailure, and no resource is created.
    if (std::string(user, userLength) == "fail") {
        lastFailure = Failure{1017, "28000", "ORA-01017: invalid username/password; logon denied"};
        RETURN_FALSE;
    }
    lastFailure.reset();
    if (shared) {
        if (const auto found = ociConnections.find(key); found != ociConnections.end()) {
            // The same resource is returned again, so it gains one reference per returned handle.
            GC_ADDREF(found->second);
            RETURN_RES(found->second);
        }
    }
    zend_resource* resource =
        zend_register_resource(new Connection{target, std::nullopt, std::nullopt}, ociConnectionType);
    // Only shared connects are remembered; oci_new_connect always makes a separate connection with
    // its own snapshot over the same tables.
    if (shared) ociConnections[key] = resource;
    RETURN_RES(resource);
}

// oci_connect and oci_pconnect behave alike here: both reuse a connection with the same user and
// target within the request.
PHP_FUNCTION(oci_connect) {
    oci_connect_to(INTERNAL_FUNCTION_PARAM_PASSTHRU, true);
}
PHP_FUNCTION(oci_pconnect) {
    oci_connect_to(INTERNAL_FUNCTION_PARAM_PASSTHRU, true);
}
PHP_FUNCTION(oci_new_connect) {
    oci_connect_to(INTERNAL_FUNCTION_PARAM_PASSTHRU, false);
}

PHP_FUNCTION(oci_parse) {
    zval* connection;
    char* sql;
    size_t sqlLength;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "rs", &connection, &sql, &sqlLength) == FAILURE)
        RETURN_THROWS();
    if (!connection_of(connection, ociConnectionType)) RETURN_THROWS();
    new_statement(return_value, connection, std::string(sql, sqlLength), ociStatementType);
}

PHP_FUNCTION(oci_bind_by_name) {
    zval *statementValue, *variable;
    char* name;
    size_t nameLength;
    zend_long maxLength = -1, type = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "rsz|ll", &statementValue, &name, &nameLength, &variable,
                              &maxLength, &type) == FAILURE) {
        RETURN_THROWS();
    }
    Statement* statement = statement_of(statementValue, ociStatementType);
    if (!statement) RETURN_THROWS();
    // ":id", "id" and "ID" all bind to the key "ID".
    std::string key = upper(std::string(name, nameLength));
    if (!key.empty() && key[0] == ':') key.erase(0, 1);
    // Binding a name again releases the earlier copy first, so each name holds one reference.
    if (auto found = statement->binds.find(key); found != statement->binds.end())
        zval_ptr_dtor(&found->second);
    // With REF arg info the zval is a reference, so assignments to the PHP variable after binding
    // are seen at execute.
    ZVAL_COPY(&statement->binds[key], variable);
    RETURN_TRUE;
}

PHP_FUNCTION(oci_execute) {
    zval* statementValue;
    // Any mode other than 0 commits; OCI_DEFAULT is registered as 0 too, so it keeps the snapshot
    // until oci_commit or oci_rollback.
    zend_long mode = kOciCommitOnSuccess;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r|l", &statementValue, &mode) == FAILURE) RETURN_THROWS();
    Statement* statement = statement_of(statementValue, ociStatementType);
    if (!statement) RETURN_THROWS();
    RETURN_BOOL(execute(*statement, mode != kOciNoAutoCommit, false));
}

static void oci_end_transaction(INTERNAL_FUNCTION_PARAMETERS, bool commit) {
    zval* connectionValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &connectionValue) == FAILURE) RETURN_THROWS();
    Connection* connection = connection_of(connectionValue, ociConnectionType);
    if (!connection) RETURN_THROWS();
    // Without open changes both steps do nothing, and either way the result is true.
    commit ? connection->commit() : connection->rollback();
    RETURN_TRUE;
}

PHP_FUNCTION(oci_commit) {
    oci_end_transaction(INTERNAL_FUNCTION_PARAM_PASSTHRU, true);
}
PHP_FUNCTION(oci_rollback) {
    oci_end_transaction(INTERNAL_FUNCTION_PARAM_PASSTHRU, false);
}

PHP_FUNCTION(oci_num_rows) {
    zval* statementValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &statementValue) == FAILURE) RETURN_THROWS();
    Statement* statement = statement_of(statementValue, ociStatementType);
    if (!statement) RETURN_THROWS();
    if (!statement->executed) RETURN_FALSE;
    // For a query, the rows fetched so far: after fetching 2 of 5 rows this returns 2.
    RETURN_LONG(statement->result.query ? static_cast<zend_long>(statement->fetched)
                                        : statement->result.affected);
}

PHP_FUNCTION(oci_error) {
    zval* subject = nullptr;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "|r!", &subject) == FAILURE) RETURN_THROWS();
    // A statement reports its own failure along with its SQL, or false when its last execute
    // succeeded or it has not run.
    if (subject && Z_RES_P(subject)->type == ociStatementType) {
        auto* statement = static_cast<Statement*>(Z_RES_P(subject)->ptr);
        if (!statement->failure) RETURN_FALSE;
        failure_array(return_value, *statement->failure, statement->sql);
        return;
    }
    // Any resource other than an oci8 connection or statement is a type error.
    if (subject && Z_RES_P(subject)->type != ociConnectionType) {
        zend_argument_type_error(1, "must be a valid OCI8 resource");
        RETURN_THROWS();
    }
    // A connection argument always gives false; with no argument the request-wide lastFailure is
    // reported.
    if (subject || !lastFailure) RETURN_FALSE;
    failure_array(return_value, *lastFailure, "");
}

static void oci_fetch_into(INTERNAL_FUNCTION_PARAMETERS, zend_long defaultMode, bool object) {
    zval* statementValue;
    zend_long mode = defaultMode;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r|l", &statementValue, &mode) == FAILURE) RETURN_THROWS();
    Statement* statement = statement_of(statementValue, ociStatementType);
    if (!statement) RETURN_THROWS();
    const std::vector<std::string>* row = next_row(*statement);
    if (!row) RETURN_FALSE;
    row_array(return_value, *statement, *row,
              object ? kOciAssoc : (mode & kOciBoth ? mode & kOciBoth : kOciBoth));
    // convert_to_object turns the column-keyed array into an object whose properties are the
    // column names.
    if (object) convert_to_object(return_value);
}

PHP_FUNCTION(oci_fetch_array) {
    oci_fetch_into(INTERNAL_FUNCTION_PARAM_PASSTHRU, kOciBoth, false);
}
PHP_FUNCTION(oci_fetch_assoc) {
    oci_fetch_into(INTERNAL_FUNCTION_PARAM_PASSTHRU, kOciAssoc, false);
}
PHP_FUNCTION(oci_fetch_row) {
    oci_fetch_into(INTERNAL_FUNCTION_PARAM_PASSTHRU, kOciNum, false);
}
PHP_FUNCTION(oci_fetch_object) {
    oci_fetch_into(INTERNAL_FUNCTION_PARAM_PASSTHRU, kOciAssoc, true);
}

// Advances the cursor without returning the row; oci_num_rows counts the rows passed over this way
// too.
PHP_FUNCTION(oci_fetch) {
    zval* statementValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &statementValue) == FAILURE) RETURN_THROWS();
    Statement* statement = statement_of(statementValue, ociStatementType);
    if (!statement) RETURN_THROWS();
    RETURN_BOOL(next_row(*statement) != nullptr);
}

PHP_FUNCTION(oci_fetch_all) {
    zval *statementValue, *output;
    // Defaults to OCI_FETCHSTATEMENT_BY_COLUMN with column-name keys; the return is -1-free, since
    // limit -1 means no limit.
    zend_long offset = 0, limit = -1, flags = 16 | kOciAssoc;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "rz|lll", &statementValue, &output, &offset, &limit, &flags) ==
        FAILURE) {
        RETURN_THROWS();
    }
    Statement* statement = statement_of(statementValue, ociStatementType);
    if (!statement) RETURN_THROWS();
    zval all;
    array_init(&all);
    const std::vector<std::string>* row;
    zend_long count = 0;
    // Skipped rows are consumed through next_row, so they count in oci_num_rows but not in the
    // returned count; the loop stops early when rows run out.
    for (zend_long skipped = 0; skipped < offset && next_row(*statement); ++skipped) {
    }
    // A negative limit means no limit, and `count` counts only the rows actually copied.
    while ((limit < 0 || count < limit) && (row = next_row(*statement))) {
        ++count;
        // By row, each row becomes a column-keyed array appended in order; no other flag bit
        // changes that shape.
        if (flags & kOciFetchByRow) {
            zval entry;
            row_array(&entry, *statement, *row, kOciAssoc);
            add_next_index_zval(&all, &entry);
            continue;
        }
        // By column, each column name maps to a list of its values: rows (1, 'a') and (2, 'b') in
        // columns A, B give ["A" => ["1", "2"], "B" => ["a", "b"]].
        for (size_t i = 0; i < row->size(); ++i) {
            const std::string& column = statement->result.columns[i];
            zval* values = zend_hash_str_find(Z_ARRVAL(all), column.data(), column.size());
            if (!values) {
                zval fresh;
                array_init(&fresh);
                // zend_hash_str_update returns the stored zval, so the appends below go into the
                // array held by `all`.
                values = zend_hash_str_update(Z_ARRVAL(all), column.data(), column.size(), &fresh);
            }
            add_next_index_stringl(values, (*row)[i].data(), (*row)[i].size());
        }
    }
    // Assigns through the by-reference output argument, which takes over the array.
    ZEND_TRY_ASSIGN_REF_VALUE(output, &all);
    RETURN_LONG(count);
}

PHP_FUNCTION(oci_free_statement) {
    zval* statementValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &statementValue) == FAILURE) RETURN_THROWS();
    if (!statement_of(statementValue, ociStatementType)) RETURN_THROWS();
    // zend_list_close runs free_statement now, even when other zvals still hold this handle, which
    // releases its binds and its connection reference.
    zend_list_close(Z_RES_P(statementValue));
    RETURN_TRUE;
}

PHP_FUNCTION(oci_close) {
    zval* connectionValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &connectionValue) == FAILURE) RETURN_THROWS();
    // Only checks the handle; the connection lives until its last reference is released.
    if (!connection_of(connectionValue, ociConnectionType)) RETURN_THROWS();
    RETURN_TRUE;
}

// ---- sqlsrv -----------------------------------------------------------------------------------

static bool sqlsrv_failed(const Failure& failure) {
    // Returns false so a caller can report the failure and its result in one step, as
    // sqlsrv_transaction does.
    lastFailure = failure;
    return false;
}

PHP_FUNCTION(sqlsrv_connect) {
    char* server;
    size_t serverLength;
    HashTable* options = nullptr;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "s|h", &server, &serverLength, &options) == FAILURE)
        RETURN_THROWS();
    std::string key(server, serverLength);
    // The server name "fail" makes the connect return false with the stored connection error, and
    // no resource is created.
    if (key == "fail") {
        sqlsrv_failed(Failure{-1, "08001", "TCP Provider: Error code 0x2749"});
        RETURN_FALSE;
    }
    lastFailure.reset();
    if (options) {
        if (zval* database = zend_hash_str_find(options, "Database", sizeof("Database") - 1)) {
            // Server "srv" with Database "app" gives the key "srv/app", so each database name gets
            // its own tables.
            key += "/" + text_of(database);
        }
    }
    // No reuse for sqlsrv: every connect registers a new resource.
    RETURN_RES(zend_register_resource(new Connection{key, std::nullopt, std::nullopt}, sqlsrvConnectionType));
}

PHP_FUNCTION(sqlsrv_close) {
    zval* connectionValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &connectionValue) == FAILURE) RETURN_THROWS();
    if (!connection_of(connectionValue, sqlsrvConnectionType)) RETURN_THROWS();
    // Frees the connection now, so a transaction still open is rolled back.
    zend_list_close(Z_RES_P(connectionValue));
    RETURN_TRUE;
}

// A statement of `sql` with its parameters, left in return_value; false when it cannot run.
static Statement* sqlsrv_statement(INTERNAL_FUNCTION_PARAMETERS) {
    // Returns null on bad arguments or a wrong resource type; on success return_value already
    // holds the new statement resource, and the options array is accepted.
    zval *connectionValue, *params = nullptr, *options = nullptr;
    char* sql;
    size_t sqlLength;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "rs|a!a!", &connectionValue, &sql, &sqlLength, &params,
                              &options) == FAILURE) {
        return nullptr;
    }
    if (!connection_of(connectionValue, sqlsrvConnectionType)) return nullptr;
    new_statement(return_value, connectionValue, std::string(sql, sqlLength), sqlsrvStatementType);
    auto* statement = static_cast<Statement*>(Z_RES_P(return_value)->ptr);
    // The parameter array gains a reference here, released in ~Statement.
    if (params) ZVAL_COPY(&statement->params, params);
    return statement;
}

PHP_FUNCTION(sqlsrv_query) {
    Statement* statement = sqlsrv_statement(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    if (!statement) RETURN_THROWS();
    // Changes are committed at once unless sqlsrv_begin_transaction left a snapshot open.
    if (!execute(*statement, !connection_of(*statement).committed.has_value(), true)) {
        // The failed statement's resource is released and false returned, with its failure left in
        // lastFailure for sqlsrv_errors.
        zval_ptr_dtor(return_value);
        RETURN_FALSE;
    }
}

PHP_FUNCTION(sqlsrv_prepare) {
    if (!sqlsrv_statement(INTERNAL_FUNCTION_PARAM_PASSTHRU)) RETURN_THROWS();
    // Prepare runs nothing; clearing the global error makes sqlsrv_errors return null after it.
    lastFailure.reset();
}

PHP_FUNCTION(sqlsrv_execute) {
    zval* statementValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &statementValue) == FAILURE) RETURN_THROWS();
    Statement* statement = statement_of(statementValue, sqlsrvStatementType);
    if (!statement) RETURN_THROWS();
    // Runs again with the current values of the parameter array, so variables passed by reference
    // can change between executions.
    RETURN_BOOL(execute(*statement, !connection_of(*statement).committed.has_value(), true));
}

PHP_FUNCTION(sqlsrv_free_stmt) {
    zval* statementValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &statementValue) == FAILURE) RETURN_THROWS();
    if (!statement_of(statementValue, sqlsrvStatementType)) RETURN_THROWS();
    zend_list_close(Z_RES_P(statementValue));
    RETURN_TRUE;
}

enum class Transaction { Begin, Commit, Rollback };

static void sqlsrv_transaction(INTERNAL_FUNCTION_PARAMETERS, Transaction step) {
    zval* connectionValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &connectionValue) == FAILURE) RETURN_THROWS();
    Connection* connection = connection_of(connectionValue, sqlsrvConnectionType);
    if (!connection) RETURN_THROWS();
    const bool open = connection->committed.has_value();
    // Beginning while open, or committing or rolling back while closed, fails: sqlsrv_commit
    // without a begin returns false with code 3903.
    if ((step == Transaction::Begin) == open) {
        RETURN_BOOL(sqlsrv_failed(Failure{
            open ? 3902 : 3903, "25000",
            open ? "Cannot begin a transaction inside another" : "No corresponding BEGIN TRANSACTION"}));
    }
    lastFailure.reset();
    // The snapshot taken here makes later executes skip autocommit until commit or rollback drops
    // it.
    if (step == Transaction::Begin) connection->change();
    if (step == Transaction::Commit) connection->commit();
    if (step == Transaction::Rollback) connection->rollback();
    RETURN_TRUE;
}

PHP_FUNCTION(sqlsrv_begin_transaction) {
    sqlsrv_transaction(INTERNAL_FUNCTION_PARAM_PASSTHRU, Transaction::Begin);
}
PHP_FUNCTION(sqlsrv_commit) {
    sqlsrv_transaction(INTERNAL_FUNCTION_PARAM_PASSTHRU, Transaction::Commit);
}
PHP_FUNCTION(sqlsrv_rollback) {
    sqlsrv_transaction(INTERNAL_FUNCTION_PARAM_PASSTHRU, Transaction::Rollback);
}

PHP_FUNCTION(sqlsrv_rows_affected) {
    zval* statementValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &statementValue) == FAILURE) RETURN_THROWS();
    Statement* statement = statement_of(statementValue, sqlsrvStatementType);
    if (!statement) RETURN_THROWS();
    if (!statement->executed) RETURN_FALSE;
    // -1 for a SELECT; otherwise the rows counted by the last successful execute.
    RETURN_LONG(statement->result.query ? -1 : statement->result.affected);
}

PHP_FUNCTION(sqlsrv_errors) {
    // Whatever `which` holds, only lastFailure is reported, as a list of at most one error.
    zend_long which = 2;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "|l", &which) == FAILURE) RETURN_THROWS();
    if (!lastFailure) RETURN_NULL();
    zval error;
    array_init(&error);
    const Failure& failure = *lastFailure;
    // Each field appears under both a numeric and a named key: [0 => sqlstate, "SQLSTATE" =>
    // sqlstate, 1 => code, "code" => code, 2 => message, "message" => message].
    add_index_stringl(&error, 0, failure.sqlstate.data(), failure.sqlstate.size());
    add_assoc_stringl(&error, "SQLSTATE", failure.sqlstate.data(), failure.sqlstate.size());
    add_index_long(&error, 1, failure.code);
    add_assoc_long(&error, "code", failure.code);
    add_index_stringl(&error, 2, failure.message.data(), failure.message.size());
    add_assoc_stringl(&error, "message", failure.message.data(), failure.message.size());
    array_init(return_value);
    // The error array is wrapped in an outer list.
    add_next_index_zval(return_value, &error);
}

PHP_FUNCTION(sqlsrv_fetch_array) {
    zval* statementValue;
    zend_long type = kSqlsrvFetchBoth;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r|l", &statementValue, &type) == FAILURE) RETURN_THROWS();
    Statement* statement = statement_of(statementValue, sqlsrvStatementType);
    if (!statement) RETURN_THROWS();
    const std::vector<std::string>* row = next_row(*statement);
    // At the end of the rows, or before a successful execute, the result is null rather than
    // false.
    if (!row) RETURN_NULL();
    row_array(return_value, *statement, *row,
              (type & kSqlsrvFetchNumeric ? kOciNum : 0) | (type & kSqlsrvFetchAssoc ? kOciAssoc : 0));
}

PHP_FUNCTION(sqlsrv_fetch) {
    zval* statementValue;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "r", &statementValue) == FAILURE) RETURN_THROWS();
    Statement* statement = statement_of(statementValue, sqlsrvStatementType);
    if (!statement) RETURN_THROWS();
    // Advances the cursor without returning the row, with null at the end.
    if (!next_row(*statement)) RETURN_NULL();
    RETURN_TRUE;
}

// ---- registration -----------------------------------------------------------------------------

#define ARGS(name, required) ZEND_BEGIN_ARG_INFO_EX(arginfo_##name, 0, 0, required)
#define ARG(name) ZEND_ARG_INFO(0, name)
// Passed by reference, so oci_bind_by_name sees the caller's variable and oci_fetch_all can write
// its output.
#define REF(name) ZEND_ARG_INFO(1, name)

// clang-format off
ARGS(oci_connect, 2) ARG(username) ARG(password) ARG(connection_string) ARG(encoding) ARG(session_mode)
ZEND_END_ARG_INFO()
ARGS(oci_parse, 2) ARG(connection) ARG(sql) ZEND_END_ARG_INFO()
ARGS(oci_bind_by_name, 3) ARG(statement) ARG(param) REF(var) ARG(max_length) ARG(type) ZEND_END_ARG_INFO()
ARGS(oci_execute, 1) ARG(statement) ARG(mode) ZEND_END_ARG_INFO()
ARGS(oci_connection, 1) ARG(connection) ZEND_END_ARG_INFO()
ARGS(oci_statement, 1) ARG(statement) ZEND_END_ARG_INFO()
ARGS(oci_statement_mode, 1) ARG(statement) ARG(mode) ZEND_END_ARG_INFO()
ARGS(oci_error, 0) ARG(connection_or_statement) ZEND_END_ARG_INFO()
ARGS(oci_fetch_all, 2) ARG(statement) REF(output) ARG(offset) ARG(limit) ARG(flags) ZEND_END_ARG_INFO()
ARGS(sqlsrv_connect, 1) ARG(serverName) ARG(connectionInfo) ZEND_END_ARG_INFO()
ARGS(sqlsrv_conn, 1) ARG(conn) ZEND_END_ARG_INFO()
ARGS(sqlsrv_query, 2) ARG(conn) ARG(sql) ARG(params) ARG(options) ZEND_END_ARG_INFO()
ARGS(sqlsrv_stmt, 1) ARG(stmt) ZEND_END_ARG_INFO()
ARGS(sqlsrv_fetch_array, 1) ARG(stmt) ARG(fetchType) ZEND_END_ARG_INFO()
ARGS(sqlsrv_errors, 0) ARG(errorsAndOrWarnings) ZEND_END_ARG_INFO()

static const zend_function_entry functions[] = {
    PHP_FE(oci_connect, arginfo_oci_connect)
    PHP_FE(oci_pconnect, arginfo_oci_connect)
    PHP_FE(oci_new_connect, arginfo_oci_connect)
    PHP_FE(oci_parse, arginfo_oci_parse)
    PHP_FE(oci_bind_by_name, arginfo_oci_bind_by_name)
    PHP_FE(oci_execute, arginfo_oci_execute)
    PHP_FE(oci_commit, arginfo_oci_connection)
    PHP_FE(oci_rollback, arginfo_oci_connection)
    PHP_FE(oci_close, arginfo_oci_connection)
    PHP_FE(oci_num_rows, arginfo_oci_statement)
    PHP_FE(oci_error, arginfo_oci_error)
    PHP_FE(oci_fetch, arginfo_oci_statement)
    PHP_FE(oci_fetch_array, arginfo_oci_statement_mode)
    PHP_FE(oci_fetch_assoc, arginfo_oci_statement)
    PHP_FE(oci_fetch_row, arginfo_oci_statement)
    PHP_FE(oci_fetch_object, arginfo_oci_statement_mode)
    PHP_FE(oci_fetch_all, arginfo_oci_fetch_all)
    PHP_FE(oci_free_statement, arginfo_oci_statement)
    PHP_FE(sqlsrv_connect, arginfo_sqlsrv_connect)
    PHP_FE(sqlsrv_close, arginfo_sqlsrv_conn)
    PHP_FE(sqlsrv_query, arginfo_sqlsrv_query)
    PHP_FE(sqlsrv_prepare, arginfo_sqlsrv_query)
    PHP_FE(sqlsrv_execute, arginfo_sqlsrv_stmt)
    PHP_FE(sqlsrv_free_stmt, arginfo_sqlsrv_stmt)
    PHP_FE(sqlsrv_begin_transaction, arginfo_sqlsrv_conn)
    PHP_FE(sqlsrv_commit, arginfo_sqlsrv_conn)
    PHP_FE(sqlsrv_rollback, arginfo_sqlsrv_conn)
    PHP_FE(sqlsrv_rows_affected, arginfo_sqlsrv_stmt)
    PHP_FE(sqlsrv_errors, arginfo_sqlsrv_errors)
    PHP_FE(sqlsrv_fetch_array, arginfo_sqlsrv_fetch_array)
    PHP_FE(sqlsrv_fetch, arginfo_sqlsrv_stmt)
    PHP_FE_END
};
// clang-format on

static PHP_MINIT_FUNCTION(stand_in_drivers) {
    // Both connection types share free_connection and both statement types share free_statement;
    // the ids they return are what the fetch helpers check against.
    ociConnectionType =
        zend_register_list_destructors_ex(free_connection, nullptr, "oci8 connection", module_number);
    ociStatementType =
        zend_register_list_destructors_ex(free_statement, nullptr, "oci8 statement", module_number);
    sqlsrvConnectionType =
        zend_register_list_destructors_ex(free_connection, nullptr, "SQL Server Connection", module_number);
    sqlsrvStatementType =
        zend_register_list_destructors_ex(free_statement, nullptr, "SQL Server Statement", module_number);
    const struct {
        const char* name;
        zend_long value;
    } constants[] = {
        {"OCI_DEFAULT", 0},
        {"OCI_COMMIT_ON_SUCCESS", kOciCommitOnSuccess},
        {"OCI_NO_AUTO_COMMIT", kOciNoAutoCommit},
        {"OCI_ASSOC", kOciAssoc},
        {"OCI_NUM", kOciNum},
        {"OCI_BOTH", kOciBoth},
        {"OCI_RETURN_NULLS", 4},
        {"OCI_FETCHSTATEMENT_BY_COLUMN", 16},
        {"OCI_FETCHSTATEMENT_BY_ROW", kOciFetchByRow},
        {"SQLT_CHR", kSqltChr},
        {"SQLT_INT", kSqltInt},
        {"SQLT_BOL", kSqltBol},
        {"SQLSRV_ERR_ERRORS", 0},
        {"SQLSRV_ERR_WARNINGS", 1},
        {"SQLSRV_ERR_ALL", 2},
        {"SQLSRV_FETCH_NUMERIC", kSqlsrvFetchNumeric},
        {"SQLSRV_FETCH_ASSOC", kSqlsrvFetchAssoc},
        {"SQLSRV_FETCH_BOTH", kSqlsrvFetchBoth},
        {"SQLSRV_PHPTYPE_NULL", 1},
        {"SQLSRV_PHPTYPE_INT", 2},
        {"SQLSRV_PHPTYPE_FLOAT", 3},
        {"SQLSRV_PHPTYPE_DATETIME", 5},
        {"SQLSRV_PARAM_IN", 1},
    };
    // CONST_CS makes the names case-sensitive, and CONST_PERSISTENT keeps them for every request.
    for (const auto& constant : constants)
        zend_register_long_constant(constant.name, strlen(constant.name), constant.value,
                                    CONST_CS | CONST_PERSISTENT, module_number);
    return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(stand_in_drivers) {
    // Clearing the map stops a later request from reusing a connection handed out in an earlier
    // one; databases() is untouched, so tables persist.
    lastFailure.reset();
    ociConnections.clear();
    return SUCCESS;
}

// No MSHUTDOWN, RINIT or MINFO handler is set; RSHUTDOWN only resets the per-request globals.
static zend_module_entry stand_in_drivers_module_entry = {
    STANDARD_MODULE_HEADER,
    "quorix_stand_in_drivers",
    functions,
    PHP_MINIT(stand_in_drivers),
    nullptr,
    nullptr,
    PHP_RSHUTDOWN(stand_in_drivers),
    nullptr,
    "1.0",
    STANDARD_MODULE_PROPERTIES,
};

// Exported with C linkage so that PHP's extension loader can find the module entry when it loads
// this library.
extern "C" ZEND_DLEXPORT zend_module_entry* get_module() {
    return &stand_in_drivers_module_entry;
}
