// The ODBC driver through unixODBC: SQLite files (Debian's SQLite ODBC
// driver) and the test PostgreSQL (its ODBC driver), both set up by
// testsupport's private odbcinst.ini and odbc.ini.
#include "db/odbcdb.h"

#include <gtest/gtest.h>

#include "db/DBInterface.h"
#include "db/postgredb.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/DBTestServers.h"

namespace gs {
namespace {

// ParseParameters rewrites the markers and fills names with one entry per "?", in the order of the
// text. A name used twice therefore takes two positions: the third case has ":n" in SET and in
// WHERE and gives {"n", "n"}. The list is what ties a bound name to its positions, so neither
// order nor duplicates may be lost.
TEST(ODBCTextTest, NamedMarkersBecomePositions) {
  struct Case {
    const char* sql;
    const char* parsed;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE a = :myvariable_1 AND b = :myvariable_2", "SELECT a FROM t WHERE a = ? AND b = ?",
       {"myvariable_1", "myvariable_2"}},
      // Quoted text, casts and a lone colon stay.
      {"SELECT ':x', \"a:b\", c::int, 'it''s :y' FROM t WHERE d = :v", "SELECT ':x', \"a:b\", c::int, 'it''s :y' FROM t WHERE d = ?",
       {"v"}},
      {"UPDATE t SET a = : 1, b = :n WHERE c = :n", "UPDATE t SET a = : 1, b = ? WHERE c = ?", {"n", "n"}},
      {"SELECT 1", "SELECT 1", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(TOEQuery::ParseParameters(c.sql, names), c.parsed) << c.sql;
    EXPECT_EQ(names, c.names) << c.sql;
  }
}

TEST(ODBCTextTest, DataSourceAttributesAndTheConnectText) {
  struct Case {
    const char* text;
    const char* source;
    std::vector<std::string> attributes;
    const char* shown;
  };
  // Each text is split at ";": data source with options after "?", user, password, a field left
  // empty here, database kind and driver number. The options, separated by "&", end up in one
  // attribute string joined by CR LF. The description shows "***" for a password and leaves PWD
  // out when there is none, as in the second and third cases.
  const Case cases[] = {
      {"MailDSN?Database=mail&App=x;sa;pw;;2;1", "MailDSN", {"Database=mail\r\nApp=x"},
       "DSN=MailDSN;UID=sa;PWD=***;Database=mail;App=x;"},
      // A closing "&" is no pair.
      {"MailDSN?Database=mail&;sa;;;2;5", "MailDSN", {"Database=mail"}, "DSN=MailDSN;UID=sa;Database=mail;"},
      {"Plain;u;;;0;1", "Plain", {}, "DSN=Plain;UID=u;"},
  };
  for (const Case& c : cases) {
    // Nothing is opened here. Setting the text is enough to create the driver object, so the data
    // source names need not exist. The cast below is unchecked and relies on driver numbers 1 and
    // 5 both giving a THdbc.
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString(c.text);
    auto& odbc = static_cast<THdbc&>(*conn.ConnectionInstance);
    EXPECT_EQ(odbc.DataSource, c.source) << c.text;
    EXPECT_EQ(odbc.Attributes, c.attributes) << c.text;
    EXPECT_EQ(odbc.DescribeConnection(), c.shown) << c.text;
    EXPECT_EQ(odbc.Prompt, 0);
  }
  THdbc odbc;
  // The settings arrive already split, so the password may hold ";" and "}". The option value
  // {x};y holds characters with a meaning in an ODBC connect string: it is put in braces and its
  // own "}" is doubled, which gives {{x}};y}.
  odbc.ApplySettings({"D?K={x};y", "u", "p;w}", ""});
  EXPECT_EQ(odbc.DescribeConnection(), "DSN=D;UID=u;PWD=***;K={{x}};y};");
}

class ODBCDriverTest : public ::testing::Test {
protected:
  void SetUp() override { GS_REQUIRE_ODBC(test::ODBCSetup(), test::ODBCSetup().Ready); }
  // Builds for example "<dsn>?Database=<tmp>/odbc.db;;;;7;1", with user and password empty. The
  // path is the same throughout one test, so connections opened one after another see the same
  // tables.
  std::string SQLiteText(const std::string& kindAndDriver) {
    return test::ODBCSetup().SQLiteDSN + "?Database=" + (tmp / "odbc.db") + ";;;;" + kindAndDriver;
  }
  std::string PostgreSQLText(const std::string& dsn, const std::string& driver) {
    const test::TDBServer& pg = test::PostgreSQLServer();
    return dsn + ";" + pg.User + ";" + pg.Password + ";;8;" + driver;
  }
  test::TempDir tmp;
};

// The cases share one database file and each adds a row, then reads back the rows of the earlier
// cases too. The third pass reads rows 1 to 3, so text written through one interface is also read
// through the other.
TEST_F(ODBCDriverTest, CursorLibraryFollowsTheKindAndAnsiAndUnicodeReadTheSameText) {
  // Characters beyond the 16-bit plane are left out: the SQLite driver's
  // wide interface converts single UTF-16 units only.
  const std::string text = "Grüße ✓ it's";
  struct Case {
    const char* kindAndDriver;
    int32_t cursorLibrary;
    bool unicode;
  };
  // SQLite dialect through ANSI and Unicode ODBC; the MySQL kind does
  // without the driver manager's cursor library.
  const Case cases[] = {{"7;1", 1, false}, {"7;5", 1, true}, {"3;1", 0, false}};
  int id = 0;
  for (const Case& c : cases) {
    auto conn = test::OpenConnection(SQLiteText(c.kindAndDriver));
    auto& odbc = static_cast<THdbc&>(*conn->ConnectionInstance);
    EXPECT_EQ(odbc.CursorLibrary, c.cursorLibrary) << c.kindAndDriver;
    EXPECT_EQ(odbc.Unicode, c.unicode) << c.kindAndDriver;
    auto q = test::NewQuery(*conn);
    // id is still 0 only on the first pass; it is raised while the INSERT below is built. Later
    // connections find the table in the file.
    if (id == 0) test::RunSQL(*q, "CREATE TABLE t (id INTEGER, s VARCHAR(50), d DOUBLE, ts TIMESTAMP)");
    TDBQueryBuilder b;
    b.Append("INSERT INTO t (id, s, d, ts) VALUES (%s, %s, 2.5, '2016-01-28 10:20:30')", {++id, text});
    std::string err;
    ASSERT_TRUE(b.ProcessQuery(*q, err, false, nullptr, false, true)) << err;
    test::RunSQL(*q, "SELECT id, s, d, ts FROM t ORDER BY id", true);
    for (int row = 1; row <= id; ++row) {
      ASSERT_FALSE(q->Eof()) << c.kindAndDriver;
      EXPECT_EQ(q->FieldByName("id")->AsLargeInt(), row);
      EXPECT_EQ(q->FieldUTF8ByName("s"), text) << c.kindAndDriver << " row " << row;
      EXPECT_DOUBLE_EQ(q->FieldByName("d")->AsFloat(), 2.5);
      EXPECT_EQ(q->FieldUTF8ByName("ts"), "2016-01-28 10:20:30");
      q->Next();
    }
    EXPECT_TRUE(q->Eof());
    q->Close();
  }
}

// Starting at row 1, the moves give 1 + 2 = 3, then 3 - 1 = 2, then 2 again, and 9 more runs past
// the fifth row to Eof. A step back runs the statement again, so the ORDER BY matters: without it
// a row number need not mean the same row in the second run.
TEST_F(ODBCDriverTest, ForwardOnlyCursorMovesBackByRunningAgain) {
  auto conn = test::OpenConnection(SQLiteText("7;1"));
  auto q = test::NewQuery(*conn);
  test::RunSQL(*q, "CREATE TABLE t (id INTEGER)");
  for (int i = 1; i <= 5; ++i) test::RunSQL(*q, "INSERT INTO t VALUES (" + std::to_string(i) + ")");
  // Set before the SELECT runs, because the cursor type belongs to the statement being opened; the
  // check below reads it from the driver afterwards.
  q->SetForwardOnlyCursorType();
  test::RunSQL(*q, "SELECT id FROM t ORDER BY id", true);
  EXPECT_EQ(static_cast<TOEQuery&>(*q->QueryInstance).CursorType(), SQL_CURSOR_FORWARD_ONLY);
  auto row = [&] { return q->FieldUTF8ByIndex(0); };
  EXPECT_EQ(row(), "1");
  q->MoveBy(2);
  EXPECT_EQ(row(), "3");
  q->MoveBy(-1);
  EXPECT_EQ(row(), "2");
  q->MoveBy(0);
  EXPECT_EQ(row(), "2");
  q->MoveBy(9);
  EXPECT_TRUE(q->Eof());
  q->Close();
}

TEST_F(ODBCDriverTest, OracleKindBindsNamedParametersAndTransactionsRollBack) {
  // Kind 5 (Oracle) over ODBC: the builder writes ":myvariable_n" markers.
  auto conn = test::OpenConnection(SQLiteText("5;1"));
  ASSERT_EQ(conn->DBType, dbtOracle);
  EXPECT_TRUE(conn->IsPrepareSupported());
  auto q = test::NewQuery(*conn);
  test::RunSQL(*q, "CREATE TABLE t (id INTEGER, s VARCHAR(50))");
  std::string sql, err;
  TDBQueryBuilder b;
  // The value would end the literal and drop the table if it were pasted into the text. It is
  // bound instead, so it must come back unchanged below.
  b.Append("INSERT INTO t (id, s) VALUES (%s, %s)", {7, std::string("x'); DROP TABLE t; --")});
  ASSERT_TRUE(b.ProcessQuery(*q, err, false, &sql, false, true)) << err;
  // rfind with position 0 is a prefix test; text after the statement is allowed.
  EXPECT_EQ(sql.rfind("INSERT INTO t (id, s) VALUES (:myvariable_1, :myvariable_2)", 0), 0u) << sql;
  TDBQueryBuilder sel;
  sel.Append("SELECT s FROM t WHERE id = %s", {7});
  ASSERT_TRUE(sel.ProcessQuery(*q, err, true, nullptr, false, true)) << err;
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldUTF8ByIndex(0), "x'); DROP TABLE t; --");
  q->Close();
  // A name the statement does not have is an error.
  q->SQL().Clear();
  q->SQL().Add("SELECT s FROM t WHERE id = :wanted");
  q->Prepare();
  EXPECT_THROW(q->BindInt64("other", 1), EODBC);
  // Driver-level transactions.
  ASSERT_TRUE(q->BeginTransaction());
  test::RunSQL(*q, "INSERT INTO t (id, s) VALUES (8, 'gone')");
  q->Rollback();
  // Only row 7 is left, as row 8 went with the rollback. After the commit below the count is 2.
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS n FROM t", *q, "n", false, true), 1);
  ASSERT_TRUE(q->BeginTransaction());
  test::RunSQL(*q, "INSERT INTO t (id, s) VALUES (9, 'kept')");
  EXPECT_TRUE(q->Commit());
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS n FROM t", *q, "n", false, true), 2);
}

TEST_F(ODBCDriverTest, PostgreSQLUnicodeAnsiAndALostConnection) {
  test::TODBCSetup& odbc = test::ODBCSetup(true);
  GS_REQUIRE_ODBC(odbc, odbc.PostgreSQLReady);
  // Outside the BMP too: the Unicode driver takes surrogate pairs.
  const std::string text = "Grüße it's \xF0\x9F\x98\x80";
  for (const auto& [dsn, driver] : {std::pair<std::string, std::string>{odbc.PostgreSQLAnsiDSN, "1"},
                                    std::pair<std::string, std::string>{odbc.PostgreSQLDSN, "5"}}) {
    auto conn = test::OpenConnection(PostgreSQLText(dsn, driver));
    auto q = test::NewQuery(*conn);
    TDBQueryBuilder b;
    b.Append("SELECT CAST(%s AS VARCHAR(40)) AS s, pg_backend_pid() AS pid", {text});
    std::string err;
    ASSERT_TRUE(b.ProcessQuery(*q, err, true, nullptr, false, true)) << err;
    EXPECT_EQ(q->FieldUTF8ByName("s"), text) << dsn;
    // The process id names the server session, so a different id later shows that a new session
    // was opened.
    const std::string pid = q->FieldUTF8ByName("pid");
    q->Close();
    // The server ends the session; the driver reports an 08 state.
    auto killer = test::OpenConnection(test::PostgreSQLServer().ConnectionText());
    auto k = test::NewQuery(*killer);
    test::RunSQL(*k, "SELECT pg_terminate_backend(" + pid + ")", true);
    k->Close();
    q->SQL().Clear();
    q->SQL().Add("SELECT pg_backend_pid() AS pid");
    try {
      // The third argument is the retry. With false the lost connection reaches the caller as an
      // exception, whose text starts with the SQLSTATE; class 08 stands for connection errors.
      q->ExecSQL(true, false, false, false);
      FAIL() << dsn;
    } catch (const EODBC& e) {
      EXPECT_TRUE(IsConnectionLost(e.what(), dbtPostgre)) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("08", 0), 0u) << e.what();
    }
    // With the retry the connection is opened again and the statement runs.
    q->ExecSQL(true, false, true, false);
    EXPECT_NE(q->FieldUTF8ByName("pid"), pid);
    q->Close();
  }
}

}  // namespace
}  // namespace gs
