// Helpers of the database tests: debug-log capture at a chosen level and the
// suite fixture that takes the database kind as its parameter.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "db/DBInterface.h"
#include "platform/DateTimeCore.h"
#include "testsupport/DBServersEnvironment.h"
#include "testsupport/DBTestServers.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

// A date-time from its parts.
inline TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
  EXPECT_TRUE(TryEncodeTime(h, mi, s, ms, time));
  return date + time;
}

// An open connection from a connection text (no switch to a backup).
inline std::unique_ptr<TDBConnection> OpenConnection(const std::string& text) {
  auto c = std::make_unique<TDBConnection>("", dbtDefault);
  c->SetConnectionString(text);
  c->Open(false);
  return c;
}

inline std::unique_ptr<TDBQuery> NewQuery(TDBConnection& c) {
  auto q = std::make_unique<TDBQuery>();
  q->Connection = &c;
  return q;
}

// Runs one statement, opened (rows) or executed, without a retry.
inline void RunSQL(TDBQuery& q, const std::string& sql, bool open = false) {
  q.SQL().Clear();
  q.SQL().Add(sql);
  q.ExecSQL(open, false, false, false);
}

// Routes LogDebug into a list and sets the debug level for the lifetime of
// the object (one at a time).
class TDebugLogCapture : public TLineCaptureBase<TDebugLogCapture> {
public:
  explicit TDebugLogCapture(int32_t level) {
    DebugLogLevel = level;
    DebugLogCallback = [](const char* text) {
      Current()->Add(text);
      return true;
    };
  }
  ~TDebugLogCapture() {
    DebugLogCallback = nullptr;
    DebugLogLevel = 0;
  }

  // The number of lines that contain part.
  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos;
    return n;
  }
  std::string All() const {
    std::string out;
    for (const std::string& line : Lines()) out += line + "\n";
    return out;
  }
};

}  // namespace gs::test

namespace gs {

// One database kind of the suite: SQLite and the real servers of
// testsupport/DBTestServers.h. Every suite file adds TEST_Ps;
// DBInterfaceTest.cpp instantiates them all.
struct TDBKindSetup {
  const char* Name;
  TDBType Kind;
  // The connection text of a fresh database in the given folder (a server
  // kind has one test database, whatever the name).
  std::function<std::string(const test::TempDir&, const std::string& name)> ConnectionText;
  // The shared server of a server kind (nullptr for SQLite).
  test::TDBServer& (*Server)() = nullptr;
  // Reached through the ODBC driver manager of testsupport.
  bool ODBC = false;
};

inline const TDBKindSetup kSQLite{
    "SQLite", dbtSQLite,
    [](const test::TempDir& dir, const std::string& name) { return dir / (name + ".db") + ";;;;7;3"; }};
inline const TDBKindSetup kPostgreSQL{
    "PostgreSQL", dbtPostgre,
    [](const test::TempDir&, const std::string&) { return test::PostgreSQLServer().ConnectionText(); },
    test::PostgreSQLServer};
inline const TDBKindSetup kMariaDB{
    "MariaDB", dbtMySQL,
    [](const test::TempDir&, const std::string&) { return test::MariaDBServer().ConnectionText(); },
    test::MariaDBServer};
inline const TDBKindSetup kFirebird{
    "Firebird", dbtFireBird,
    [](const test::TempDir&, const std::string&) { return test::FirebirdServer().ConnectionText(); },
    test::FirebirdServer};
// SQLite files through the driver manager: the DSN names the file with
// "?Database=", the SQL dialect is SQLite's, the driver ANSI ODBC.
inline const TDBKindSetup kODBCSQLite{
    "ODBCSQLite", dbtSQLite,
    [](const test::TempDir& dir, const std::string& name) {
      return test::ODBCSetup().SQLiteDSN + "?Database=" + (dir / (name + ".db")) + ";;;;7;1";
    },
    nullptr, true};

class DBKindTest : public ::testing::TestWithParam<TDBKindSetup> {
protected:
  void SetUp() override {
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    if (GetParam().ODBC) GS_REQUIRE_ODBC(test::ODBCSetup(), test::ODBCSetup().Ready);
    conn = std::make_unique<TDBConnection>(tmp.Path(), dbtDefault);
    conn->SetConnectionString(GetParam().ConnectionText(tmp, "kind"));
    conn->Open(true);
    query = std::make_unique<TDBQuery>();
    query->Connection = conn.get();
    // A server keeps its tables from test to test.
    if (GetParam().Server)
      for (const char* table : {"users", "e", "p"}) DropTable(table);
    Exec("CREATE TABLE users (id INTEGER, name VARCHAR(100), stamp VARCHAR(30))");
  }
  void TearDown() override {
    query.reset();
    conn.reset();
  }

  // The connection text of another fresh database of this kind.
  std::string Text(const std::string& name) const { return GetParam().ConnectionText(tmp, name); }
  // A SELECT of constants: Firebird selects them from its one-row table.
  std::string SelectConstants(const std::string& list) const {
    return "SELECT " + list + (GetParam().Kind == dbtFireBird ? " FROM RDB$DATABASE" : "");
  }
  // Firebird 3 has no DROP TABLE IF EXISTS: a missing table is an error there.
  void DropTable(const std::string& table) {
    if (GetParam().Kind != dbtFireBird) return Exec("DROP TABLE IF EXISTS " + table);
    try {
      Exec("DROP TABLE " + table);
    } catch (const std::exception&) {
    }
  }
  void Exec(const std::string& sql) {
    query->SQL().Clear();
    query->SQL().Add(sql);
    query->ExecSQL(false, false, true, false);
  }
  std::string Scalar(const std::string& sql) {
    query->SQL().Clear();
    query->SQL().Add(sql);
    query->Open();
    const std::string value = query->FieldUTF8ByIndex(0);
    query->Close();
    return value;
  }
  // Inserts one user row through the builder.
  void AddUser(int32_t id, const std::string& name, const std::string& stamp = "") {
    TDBQueryBuilder b;
    b.Append("INSERT INTO users (id, name, stamp) VALUES (%s, %s, %s)", {id, name, stamp});
    std::string err;
    ASSERT_TRUE(b.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  }

  test::TempDir tmp;
  std::unique_ptr<TDBConnection> conn;
  std::unique_ptr<TDBQuery> query;
};

}  // namespace gs
