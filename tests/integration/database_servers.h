#pragma once

// Real database servers for the tests: a private PostgreSQL cluster and MariaDB instance
// started by scripts/test-db.sh, and PHP's database extensions loaded to reach them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "php_harness.h"

namespace harness {

class DatabaseServers {
  public:
    // Starts both servers; failed() tells why when they could not be started.
    DatabaseServers();
    ~DatabaseServers();
    DatabaseServers(const DatabaseServers&) = delete;
    DatabaseServers& operator=(const DatabaseServers&) = delete;

    const std::string& failed() const { return error_; }
    // QUORIX_TEST_PGSQL_* and QUORIX_TEST_MYSQL_* (host, port, user, database, statement
    // log, ...), for a script's environment.
    const std::map<std::string, std::string>& variables() const { return variables_; }
    std::string variable(const std::string& name) const;
    // What the server logged of the statements it ran.
    std::string pgsql_statement_log() const;
    std::string mysql_statement_log() const;

  private:
    std::map<std::string, std::string> variables_;
    std::string error_;
};

// Loads pdo, mysqlnd, mysqli, pdo_mysql, pgsql, pdo_pgsql, sqlite3 and pdo_sqlite.
PhpConfig& with_database_extensions(PhpConfig& config);

// A test suite whose tests share one pair of servers.
class DatabaseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    static DatabaseServers& servers() { return *servers_; }

  private:
    static std::unique_ptr<DatabaseServers> servers_;
};

}  // namespace harness
