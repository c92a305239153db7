// The database servers of the database suites: one PostgreSQL, one MariaDB
// and one Firebird server per test process, started on first use on a free loopback
// port with a throw-away data folder, each with a test user, and stopped when
// the process's tests end. Every test suite gets a database of its own on
// each server (made when the suite first asks for a connection text), so two
// suites never meet in one table, whatever order they run in.
#pragma once

#include <functional>
#include <mutex>
#include <map>
#include <string>

#include "testsupport/TestServer.h"

namespace gs::test {

struct TDBServer {
  TTestServer Server;
  std::string Database, User, Password;  // Database: the one made at start-up
  std::string KindAndDriver;  // the connection text's kind and driver fields
  std::string SocketDir;  // the folder (PostgreSQL) or file (MariaDB) of the local socket
  std::string Error;      // why it did not start
  bool Started = false;
  int StartMs = 0;        // how long the start took, initialisation included

  int Port() const { return Server.Port(); }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(Server.Port()); }
  // A connection text of the database layer for this server, naming the
  // running test suite's own database (outside a test: Database).
  std::string ConnectionText(const std::string& host);
  std::string ConnectionText() { return ConnectionText(HostPort()); }
  // The running test suite's database (its file for Firebird), made on first
  // use; Database outside a test or when it cannot be made (the test then
  // fails on the missing database, named in the error).
  std::string SuiteDatabase();

  // Makes a database of the given name (set by the server's start).
  std::function<bool(TDBServer&, const std::string& name, std::string& path, std::string& error)> CreateDatabase;

private:
  std::mutex FLock;
  std::map<std::string, std::string> FMade;  // name -> database or file
};

// The started server (Started False with Error set when it did not come up).
TDBServer& PostgreSQLServer();
TDBServer& MariaDBServer();
// A private Firebird 3 server: its own root folder, configuration and
// security database (administrator SYSDBA with the test password); Database
// is the test database file, reached as "127.0.0.1/port:file".
TDBServer& FirebirdServer();
// The ODBC driver manager set up for the tests: a private odbcinst.ini and
// odbc.ini (ODBCSYSINI and ODBCINI point at them) with a DSN for SQLite
// files (the database named with "?Database=<file>") and, when asked with
// withPostgreSQL (which starts the test PostgreSQL), a Unicode and an ANSI
// DSN for it.
struct TODBCSetup {
  std::string SQLiteDSN, PostgreSQLDSN, PostgreSQLAnsiDSN;
  std::string Error;  // why it is not ready
  bool Ready = false;
  bool PostgreSQLReady = false;
};
// Fails (under CI) or skips the calling test when ODBC is not ready.
#define GS_REQUIRE_ODBC(setup, ready)                                    \
  do {                                                                   \
    if (!(ready)) {                                                      \
      if (::gs::test::UnderCI()) FAIL() << (setup).Error;                \
      GTEST_SKIP() << (setup).Error;                                     \
    }                                                                    \
  } while (0)
TODBCSetup& ODBCSetup(bool withPostgreSQL = false);

// Stops every server and removes its data folder.
void StopDBServers();

// Fails (under CI) or skips the calling test when the server is not up.
#define GS_REQUIRE_DB_SERVER(server)                                      \
  do {                                                                   \
    if (!(server).Started) {                                             \
      if (::gs::test::UnderCI()) FAIL() << (server).Error;               \
      GTEST_SKIP() << (server).Error;                                    \
    }                                                                    \
  } while (0)

}  // namespace gs::test
