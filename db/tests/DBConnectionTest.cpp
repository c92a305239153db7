// Failover, reloads, lost connections and the date-time texts of
// TDBConnection; the retry of TDBQuery on a lost connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Components/Lib/UtilsUnit.h"
#include "db/DBInterface.h"
#include "db/sqlitedb.h"
#include "testsupport/DBTestSupport.h"
#include "platform/DateTimeCore.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

class DBFailoverTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A primary whose folder is a plain file cannot open.
    ASSERT_TRUE(SaveStringToFile("x", tmp / "file", false, false, true, false));
    primary = tmp / "file/primary.db;;" + WrapDBPassword("primarypw", true) + ";;7;3";
    backup = tmp / "backup.db;;backuppw;";
  }
  test::TempDir tmp;
  std::string primary, backup;
};

TEST_F(DBFailoverTest, FallsOverToTheBackupOnceAndReloadsAfterFiveMinutes) {
  TDBConnection conn(tmp.Path(), dbtDefault);
  const std::string text = primary + "|" + backup;
  conn.SetConnectionString(text);
  test::TErrorLogCapture errors;
  test::TDebugLogCapture debug(3);
  conn.Open(true);
  EXPECT_TRUE(conn.Connected());
  EXPECT_EQ(errors.Lines(), std::vector<std::string>{"Primary DB connection failed, trying the backup connection."});
  EXPECT_TRUE(conn.FBackup);
  EXPECT_EQ(conn.GetConnectionString(), tmp / "backup.db;;backuppw;");
  EXPECT_EQ(conn.DBType, dbtSQLite);
  // Neither password reaches a log line.
  EXPECT_EQ(debug.All().find("primarypw"), std::string::npos) << debug.All();
  EXPECT_EQ(debug.All().find("backuppw"), std::string::npos) << debug.All();
  EXPECT_EQ(debug.All().find(WrapDBPassword("primarypw", true)), std::string::npos);
  EXPECT_GE(debug.Count("Opening new connection ("), 2u);

  EXPECT_FALSE(conn.ReloadNeeded(text));
  conn.OpenTime -= 4.0 / (24 * 60);
  EXPECT_FALSE(conn.ReloadNeeded(text));
  conn.OpenTime -= 2.0 / (24 * 60);
  EXPECT_TRUE(conn.ReloadNeeded(text));
  EXPECT_EQ(debug.Count("Reload is needded because backup connection was used longer than 300000 ms."), 1u);
  EXPECT_EQ(errors.Lines().size(), 1u);
}

TEST_F(DBFailoverTest, NoSwitchWithoutBackupOrWhenNotFirst) {
  test::TErrorLogCapture errors;
  TDBConnection alone(tmp.Path(), dbtDefault);
  alone.SetConnectionString(primary);
  EXPECT_THROW(alone.Open(true), ESQLiteException);
  TDBConnection notFirst(tmp.Path(), dbtDefault);
  notFirst.SetConnectionString(primary + "|" + backup);
  EXPECT_THROW(notFirst.Open(false), ESQLiteException);
  EXPECT_FALSE(notFirst.FBackup);
  EXPECT_TRUE(errors.Lines().empty());

  // Both texts failing: one switch, and the backup's error is raised.
  TDBConnection both(tmp.Path(), dbtDefault);
  both.SetConnectionString(primary + "|" + tmp / "file/b.db;;;");
  EXPECT_THROW(both.Open(true), ESQLiteException);
  EXPECT_EQ(errors.Lines().size(), 1u);
}

TEST_F(DBFailoverTest, ReloadNeededComparesTextsExactly) {
  TDBConnection conn(tmp.Path(), dbtDefault);
  const std::string text = tmp / "a.db;;;;7;3";
  conn.SetConnectionString(text);
  EXPECT_FALSE(conn.ReloadNeeded(" " + text + " "));
  EXPECT_TRUE(conn.ReloadNeeded(tmp / "A.db;;;;7;3"));
  EXPECT_TRUE(conn.ReloadNeeded(text + "|" + backup));
  test::TDebugLogCapture debug(3);
  conn.SetConnectionString(text + "|" + tmp / "b.db;;secretpw;");
  EXPECT_TRUE(conn.ReloadNeeded(text));
  EXPECT_EQ(debug.Count("Reload is needded because ("), 1u);
  EXPECT_EQ(debug.All().find("secretpw"), std::string::npos);
}

TEST(DBConnectionTest, RecognisesLostConnections) {
  struct Case {
    const char* text;
    TDBType kind;
    bool lost;
  };
  const Case cases[] = {
      {"08S01 Communication link failure", dbtDefault, true},
      {"08001 no server", dbtPostgre, true},
      {"HY000 ORA-03114: not connected", dbtOracle, true},
      {"HY000 ORA-03114: not connected", dbtMySQL, false},
      {"ORA-12170 timeout", dbtOracle, true},
      {"MySQL server has gone away", dbtMySQL, true},
      {"Lost connection to MySQL server", dbtSQLite, true},
      {"Unable to read from file buffer", dbtMSSQL, true},
      {"Unable to read from file buffer", dbtMySQL, false},
      {"[x] Invalid ODBC Handle", dbtDefault, true},
      {"Duplicate entry 'a' for key 'PRIMARY'", dbtMySQL, false},
      {"x08S01", dbtDefault, false},
      {"", dbtDefault, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsConnectionLost(c.text, c.kind), c.lost) << c.text;

  // A driver's error by its codes first, whatever its text.
  struct CodeCase {
    const char* text;
    const char* state;
    int32_t code;
    TDBType kind;
    bool lost;
  };
  const CodeCase codeCases[] = {
      {"TLS/SSL error: unexpected eof while reading", "", 2026, dbtMySQL, true},
      {"Connection was killed", "70100", 1927, dbtMySQL, true},
      {"Duplicate entry", "23000", 1062, dbtMySQL, false},
      {"SSL connection has been closed unexpectedly", "08006", 0, dbtPostgre, true},
      {"terminating connection due to administrator command", "57P01", 0, dbtPostgre, true},
      {"x", "57P01", 0, dbtMySQL, false},
      {"duplicate key value", "23505", 1927, dbtPostgre, false},
      {"Lost connection to MySQL server", "", 0, dbtMySQL, true},  // the text still counts
  };
  for (const CodeCase& c : codeCases)
    EXPECT_EQ(IsConnectionLost(EDatabaseError(c.text, c.state, c.code), c.kind), c.lost) << c.text;
}

TEST(DBConnectionTest, DateTimeTextsBothWays) {
  TDateTime day = 0, time = 0;
  TryEncodeDate(2016, 1, 28, day);
  TryEncodeTime(10, 20, 30, 5, time);
  EXPECT_DOUBLE_EQ(TDBConnection::SQLDateTimeToTDateTime("2016-01-28 10:20:30.5"), day + time);
  EXPECT_DOUBLE_EQ(TDBConnection::SQLDateTimeToTDateTime("2016-01-28"), day);
  try {
    TDBConnection::SQLDateTimeToTDateTime("2016/01/28");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Not numeric character: \"/\" in \"2016/01/28\"");
  }
  for (const char* bad : {"2016-01-28 10:20:30.123456", "2016-00-28", "2016-01-28 24:00:00", "", "2016-01-28 1:2:3.4.5",
                          "99999999999999999999-01-01"})
    EXPECT_THROW(TDBConnection::SQLDateTimeToTDateTime(bad), EConvertError) << bad;

  TDateTime t = 0;
  TryEncodeTime(10, 20, 30, 123, t);
  struct Case {
    TDBType kind;
    bool time, ms;
    const char* expected;
  };
  const Case cases[] = {
      {dbtMSSQL, true, true, "2016-01-28T10:20:30.123"},   {dbtSQLite, true, true, "2016-01-28 10:20:30.123"},
      {dbtMSSQL, true, false, "2016-01-28T10:20:30"},      {dbtMySQL, true, false, "2016-01-28 10:20:30"},
      {dbtMSSQL, false, true, "20160128"},                 {dbtPostgre, false, true, "2016-01-28"},
  };
  for (const Case& c : cases) {
    TDBConnection conn("", c.kind);
    EXPECT_EQ(conn.TDateTimeToSQLDateTime(day + t, c.time, c.ms), c.expected);
    EXPECT_DOUBLE_EQ(TDBConnection::SQLDateTimeToTDateTime(conn.TDateTimeToSQLDateTime(day + t, true, true)
                                                               .replace(10, 1, " ")),
                     day + t);
  }
}

TEST(DBConnectionTest, FormatSQLEscapesByTheKindsQuoting) {
  TDBConnection mysql("", dbtDefault);
  mysql.SetConnectionString("mail;u;;;3;2");
  TDBQuery query;
  query.Connection = &mysql;
  TDBQueryBuilder b;
  b.Append("SELECT * FROM Users WHERE U_Mailbox = %s AND U_Domain = %s AND n = %s%%",
           {std::string("o'k\\"), std::string("dom1"), int64_t{-5}});
  EXPECT_EQ(b.FormatSQL(query), "SELECT * FROM Users WHERE U_Mailbox = 'o''k\\\\' AND U_Domain = 'dom1' AND n = -5%");
}

TEST(DBConnectionTest, RunTimeLineShowsSecondsAsStars) {
  EXPECT_EQ(DBRunTimeLine(0), " [0 ms]");
  EXPECT_EQ(DBRunTimeLine(499), " [499 ms]");
  EXPECT_EQ(DBRunTimeLine(1500), "** [1500 ms]");
  EXPECT_EQ(DBRunTimeLine(2500), "** [2500 ms]");
  EXPECT_EQ(DBRunTimeLine(2600), "*** [2600 ms]");
  EXPECT_EQ(DBRunTimeLine(150000), std::string(100, '*') + " [150000 ms]");
}

// ---- retry on a lost connection --------------------------------------------------

// A function that reports a lost connection the first `gFailures` calls.
int gFailures = 0;
int gConnects = 0;

void RegisterLoseFunction(sqlite3* db) {
  ++gConnects;
  sqlite3_create_function(
      db, "lose", 0, SQLITE_UTF8, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value**) {
        if (gFailures > 0) {
          --gFailures;
          sqlite3_result_error(ctx, "lost the connection to the server", -1);
        } else {
          sqlite3_result_int(ctx, 1);
        }
      },
      nullptr, nullptr);
}

class DBRetryTest : public ::testing::Test {
protected:
  void SetUp() override {
    SQLiteConnectHook = RegisterLoseFunction;
    gConnects = 0;
    conn.SetConnectionString(tmp / "retry.db;;;;7;3");
    conn.Open(true);
    query.Connection = &conn;
  }
  void TearDown() override { SQLiteConnectHook = nullptr; }

  void Run(const std::string& sql, bool retry, bool prepared = false) {
    query.SQL().Clear();
    query.SQL().Add(sql);
    if (prepared) {
      query.Prepare();
      query.BindInt64(1, 5);
    }
    query.ExecSQL(true, prepared, retry, false);
  }

  test::TempDir tmp;
  TDBConnection conn{"", dbtDefault};
  TDBQuery query;
};

TEST_F(DBRetryTest, RetriesOnceAfterReconnecting) {
  gFailures = 1;
  Run("SELECT lose()", true);
  EXPECT_EQ(query.FieldUTF8ByIndex(0), "1");
  EXPECT_EQ(gConnects, 2);
  query.Close();

  // Bound values are bound again on the new connection.
  gFailures = 1;
  Run("SELECT lose() + ?", true, true);
  EXPECT_EQ(query.FieldUTF8ByIndex(0), "6");
  EXPECT_EQ(gConnects, 3);
  query.Close();

  gFailures = 2;
  EXPECT_THROW(Run("SELECT lose()", true), ESQLiteException);
  EXPECT_EQ(gConnects, 4);
}

// The binds of a statement are recorded in slots reused by the next one;
// a retry binds again exactly what this statement bound, each value with
// its own kind, whatever an earlier statement left in the slot.
TEST_F(DBRetryTest, RetryBindsAgainTheValuesOfItsOwnStatement) {
  struct Case {
    const char* sql;
    std::vector<std::pair<int64_t, const char*>> binds;  // text when not null, else the number
    const char* result;
  };
  const Case cases[] = {
      {"SELECT lose() || '|' || ? || '|' || ?", {{5, nullptr}, {0, "ab"}}, "1|5|ab"},
      {"SELECT lose() || '|' || ? || '|' || ?", {{0, "cd"}, {7, nullptr}}, "1|cd|7"},
      {"SELECT lose() || '|' || typeof(?) || '|' || ?", {{8, nullptr}, {0, "x"}}, "1|integer|x"},
      {"SELECT lose() || '|' || ?", {{0, ""}}, "1|"},
  };
  int connects = gConnects;
  for (const Case& c : cases) {
    gFailures = 1;
    query.SQL().Clear();
    query.SQL().Add(c.sql);
    query.Prepare();
    int32_t position = 0;
    for (const auto& [number, text] : c.binds) {
      if (text)
        query.BindString(++position, text);
      else
        query.BindInt64(++position, number);
    }
    query.ExecSQL(true, true, true, false);
    EXPECT_EQ(query.FieldUTF8ByIndex(0), c.result) << c.sql;
    EXPECT_EQ(gConnects, ++connects) << c.sql;
    query.Close();
  }
}

// A builder's statement is bound from the builder's own values, which the
// query does not copy: a retry binds them again while the builder's call
// runs. Run again after that call, the statement has no values to bind: a
// lost connection is then raised, never healed by a run without them.
TEST_F(DBRetryTest, BuilderRetryBindsItsOwnValuesWhileTheyLive) {
  struct Case {
    const char* templ;
    std::vector<TVarRec> params;
    const char* result;
  };
  const Case cases[] = {
      {"SELECT lose() || '|' || %s || '|' || %s", {5, std::string("ab")}, "1|5|ab"},
      {"SELECT lose() || '|' || %s || '|' || %s", {std::string("cd"), int64_t{7}}, "1|cd|7"},
      {"SELECT lose() || '|' || typeof(%s) || '|' || %s", {8, std::string("x")}, "1|integer|x"},
      {"SELECT lose() || '|' || %s", {std::string()}, "1|"},
  };
  int connects = gConnects;
  std::string err;
  for (const Case& c : cases) {
    gFailures = 1;
    TDBQueryBuilder b;
    b.AppendVariantArray(c.templ, c.params);
    ASSERT_TRUE(b.ProcessQuery(query, err, true, nullptr, false, true)) << err;
    EXPECT_EQ(query.FieldUTF8ByIndex(0), c.result) << c.templ;
    EXPECT_EQ(gConnects, ++connects) << c.templ;
    query.Close();
  }

  TDBQueryBuilder b;
  b.Append("SELECT lose() || '|' || %s FROM (SELECT 1 UNION ALL SELECT 2)", {5});
  ASSERT_TRUE(b.ProcessQuery(query, err, true, nullptr, false, true)) << err;
  EXPECT_EQ(query.FieldUTF8ByIndex(0), "1|5");
  gFailures = 1;
  EXPECT_THROW(query.ExecSQL(true, true, true, false), ESQLiteException);
  EXPECT_EQ(gConnects, connects);
  query.Close();
}

// A builder's row run on the kept statement in one call is retried as the
// single calls are: prepared on the new connection and bound again from
// the builder's values; the rows after it take the new kept statement.
TEST_F(DBRetryTest, BuilderRowsOnTheKeptStatementAreRetriedWithTheirValues) {
  Run("CREATE TABLE k (id INTEGER, name TEXT)", true);
  std::string err;
  for (int id = 1; id <= 4; ++id) {
    if (id == 3) gFailures = 1;
    TDBQueryBuilder b;
    b.Append("INSERT INTO k SELECT lose() * %s, %s", {id, "n" + std::to_string(id)});
    int64_t affected = 0;
    ASSERT_TRUE(b.ProcessQuery(query, err, false, nullptr, false, true, &affected)) << err;
    EXPECT_EQ(affected, 1) << id;
  }
  EXPECT_EQ(gConnects, 2);
  query.SQL().Clear();
  query.SQL().Add("SELECT group_concat(id || name) FROM k");
  query.Open();
  EXPECT_EQ(query.FieldUTF8ByIndex(0), "1n1,2n2,3n3,4n4");
  query.Close();
}

// Run again on a new connection, the rest of a transaction would commit on
// its own: a lost connection ends the transaction instead.
TEST_F(DBRetryTest, NeverRetriesInsideATransaction) {
  ASSERT_TRUE(query.BeginTransaction());
  gFailures = 1;
  EXPECT_THROW(Run("SELECT lose()", true), ESQLiteException);
  EXPECT_EQ(gConnects, 1);
  // Later statements of it are refused, and the commit fails.
  EXPECT_THROW(Run("SELECT 1", true), EDatabaseError);
  EXPECT_FALSE(query.Commit());
  EXPECT_FALSE(query.InTransaction);
  // Outside it the retry works again, and a new transaction commits.
  gFailures = 1;
  Run("SELECT lose()", true);
  EXPECT_EQ(gConnects, 2);
  query.Close();
  ASSERT_TRUE(query.BeginTransaction());
  Run("SELECT 1", true);
  query.Close();
  EXPECT_TRUE(query.Commit());
}

// Inside a transaction no statement is retried, so what it binds is not
// kept for a retry: should the transaction end before the statement runs,
// a lost connection is raised rather than healed by a run without values.
TEST_F(DBRetryTest, ValuesBoundInsideATransactionAreNotKeptForARetry) {
  ASSERT_TRUE(query.BeginTransaction());
  query.SQL().Clear();
  query.SQL().Add("SELECT lose() + ?");
  query.Prepare();
  query.BindInt64(1, 5);
  ASSERT_TRUE(query.Commit());
  gFailures = 1;
  EXPECT_THROW(query.ExecSQL(true, true, true, false), ESQLiteException);
  EXPECT_EQ(gConnects, 1);
  query.Close();
  // Bound outside one, the same statement is retried with its value.
  Run("SELECT lose() + ?", true, true);
  EXPECT_EQ(gConnects, 1);
  gFailures = 1;
  Run("SELECT lose() + ?", true, true);
  EXPECT_EQ(query.FieldUTF8ByIndex(0), "6");
  EXPECT_EQ(gConnects, 2);
  query.Close();
}

TEST_F(DBRetryTest, RaisesWithoutRetry) {
  gFailures = 1;
  EXPECT_THROW(Run("SELECT lose()", false), ESQLiteException);
  EXPECT_EQ(gConnects, 1);
  // An error that is not a lost connection is never retried.
  EXPECT_THROW(Run("SELECT * FROM missing", true), ESQLiteException);
  EXPECT_EQ(gConnects, 1);

  // A connection that reported itself not connected before the statement:
  // the failure is raised, not passed over as if the statement had run.
  gFailures = 1;
  test::TDebugLogCapture debug(2);
  static_cast<TSQLiteDatabase*>(conn.ConnectionInstance.get())->Connected = false;
  try {
    Run("SELECT lose()", true);
    FAIL();
  } catch (const ESQLiteException& e) {
    EXPECT_NE(std::string(e.what()).find("lost the connection to the server"), std::string::npos);
  }
  EXPECT_EQ(gConnects, 1);
  EXPECT_EQ(debug.Count("lost the connection to the server SELECT lose()"), 1u) << debug.All();
}

}  // namespace
}  // namespace gs
