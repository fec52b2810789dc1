/*
 * Starts the test database servers with scripts/test-db.sh, keeps its KEY=VALUE output as
 * variables and stops them from the destructor. DatabaseTest builds one instance per suite, and
 * each test's SetUp fails if startup recorded an error.
 */
#include "database_servers.h"

#include <fstream>
#include <sstream>

#include "test_paths.h"

namespace harness {

namespace {

std::string script() {
    return std::string(test_paths::kSourceDir) + "/scripts/test-db.sh";
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

DatabaseServers::DatabaseServers() {
    const ProcessResult started = run({script(), "start"}, {}, {}, std::chrono::seconds(120));
    // A nonzero exit keeps stderr as the error and leaves variables empty, so the destructor stops
    // nothing.
    if (started.exitCode != 0) {
        error_ = "scripts/test-db.sh start failed: " + started.err;
        return;
    }
    std::istringstream lines(started.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        // Splits at the first '=', so values may hold '='; lines without one are skipped and
        // repeated keys keep the last value.
        if (equals != std::string::npos) variables_[line.substr(0, equals)] = line.substr(equals + 1);
    }
    if (!variables_.count("QUORIX_TEST_DB_DIR")) error_ = "scripts/test-db.sh start printed no directory";
}

DatabaseServers::~DatabaseServers() {
    if (variables_.count("QUORIX_TEST_DB_DIR")) run({script(), "stop", variables_["QUORIX_TEST_DB_DIR"]});
}

std::string DatabaseServers::variable(const std::string& name) const {
    const auto found = variables_.find(name);
    // A missing name yields an empty string rather than an error.
    return found == variables_.end() ? std::string() : found->second;
}

std::string DatabaseServers::pgsql_statement_log() const {
    return read_all(variable("QUORIX_TEST_PGSQL_LOG"));
}

std::string DatabaseServers::mysql_statement_log() const {
    return read_all(variable("QUORIX_TEST_MYSQL_LOG"));
}

PhpConfig& with_database_extensions(PhpConfig& config) {
    for (const char* extension :
         {"pdo", "mysqlnd", "mysqli", "pdo_mysql", "pgsql", "pdo_pgsql", "sqlite3", "pdo_sqlite"}) {
        config.with_extension(extension);
    }
    return config;
}

std::unique_ptr<DatabaseServers> DatabaseTest::servers_;

void DatabaseTest::SetUpTestSuite() {
    servers_ = std::make_unique<DatabaseServers>();
}

void DatabaseTest::TearDownTestSuite() {
    servers_.reset();
}

void DatabaseTest::SetUp() {
    // Every test in the suite fails with the script's message when startup failed.
    ASSERT_TRUE(servers_->failed().empty()) << servers_->failed();
}

}  // namespace harness
