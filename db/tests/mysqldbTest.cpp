// The MySQL driver against the shared MariaDB test server.
#include "db/mysqldb.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/DBInterface.h"
#include "testsupport/DBTestServers.h"
#include "testsupport/DBTestSupport.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace {

using test::At;

// Runs the MySQL driver against a live MariaDB server. Each fixture test starts with a fresh
// connection and one query on it, builds the tables it needs, and reads results through the
// general query interface or, by casts, through the driver's own classes. Column and navigation
// checks run twice, once with plain statements and once prepared, because both ways must give the
// same values. Tables are dropped before they are created, so one left over from an earlier run
// does no harm. The last test checks the text conversions alone and needs no server.
class MySQLDriverTest : public ::testing::Test {
protected:
  void SetUp() override {
    GS_REQUIRE_DB_SERVER(test::MariaDBServer());
    // The connection comes first, as the query is created on it.
    conn = Connect(test::MariaDBServer().ConnectionText());
    query = NewQuery(*conn);
  }

  static std::unique_ptr<TDBConnection> Connect(const std::string& text) { return test::OpenConnection(text); }
  static std::unique_ptr<TDBQuery> NewQuery(TDBConnection& c) { return test::NewQuery(c); }
  static void Run(TDBQuery& q, const std::string& sql, bool open = false) { test::RunSQL(q, sql, open); }
  // Opens a SELECT plainly or as a prepared statement with no values.
  void OpenBoth(const std::string& sql, bool prepared) {
    if (!prepared) return Run(*query, sql, true);
    TDBQueryBuilder b;
    b.Append(sql);
    std::string err;
    // A fatal assertion in a helper leaves only the helper; the test that called it goes on, so
    // the lines after it may then fail as well.
    ASSERT_TRUE(b.ProcessQuery(*query, err, true, nullptr, false, false)) << err;
  }
  // The cast is unchecked. It holds because the connections of this fixture use the MySQL driver,
  // whose fields have this type.
  TMySQLField& Field(const std::string& name) { return static_cast<TMySQLField&>(*query->FieldByName(name)); }
  TMySQLDataset& Dataset() { return static_cast<TMySQLDataset&>(*query->QueryInstance); }

  // Members are destroyed in reverse order, so the query goes before the connection it runs on.
  // Keep this order.
  std::unique_ptr<TDBConnection> conn;
  std::unique_ptr<TDBQuery> query;
};

TEST_F(MySQLDriverTest, ConnectsByHostPortAndSocketWithoutShowingThePassword) {
  test::TDBServer& server = test::MariaDBServer();
  // The same server is reached in two ways: by host and port, and by giving the socket's folder in
  // the place of the host.
  for (const std::string& host : {server.HostPort(), server.SocketDir}) {
    auto c = Connect(server.ConnectionText(host));
    EXPECT_TRUE(c->Connected()) << host;
    auto& db = static_cast<TMySQLDatabase&>(*c->ConnectionInstance);
    EXPECT_NE(db.FServerInfo.find("MariaDB"), std::string::npos);
    EXPECT_FALSE(db.GetClientInfo().empty());
    EXPECT_NE(db.GetServerStatus().find("Uptime"), std::string::npos);
  }
  test::TDebugLogCapture log(3);
  // The blank and the quote make sure that odd characters do not break the hiding. A semicolon
  // could not be used, as it separates the parts of the connection text.
  const std::string wrong = "wrong pass'word";
  try {
    Connect(server.Database + ";" + server.User + ";" + wrong + ";" + server.HostPort() + ";3;2");
    // Reached just when the wrong password was accepted; it ends the test at once.
    FAIL();
  } catch (const EDatabaseError& e) {
    const std::string text = e.what();
    // Searching backwards from position 0 can match at the start alone, so this tests for a prefix
    // and leaves the server's own ending open.
    EXPECT_EQ(text.rfind("Server connect failed: Access denied for user 'gsuser'", 0), 0u) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos);
  }
  // The connect is logged once, with stars in the password's place; the next two checks look for
  // the real texts in the whole log.
  EXPECT_EQ(log.Count("Mysql Internal Connect (" + server.HostPort() + ",gsuser,***)"), 1u) << log.All();
  EXPECT_EQ(log.All().find(wrong), std::string::npos);
  EXPECT_EQ(log.All().find(server.Password), std::string::npos);

  try {
    // The login is right this time and just the database is wrong, so the error must name the
    // later step.
    Connect("nodb;" + server.User + ";" + server.Password + ";" + server.HostPort() + ";3;2");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to select database: Access denied", 0), 0u) << e.what();
  }
}

TEST_F(MySQLDriverTest, TLSIsASetting) {
  EXPECT_EQ(MySQLTLSMode(), "prefer");
  // An unknown mode is refused by the return value, and the mode in force stays, as the next check
  // relies on "prefer".
  EXPECT_FALSE(SetMySQLTLSMode("maybe"));
  // The test server offers TLS with a self-signed certificate: "prefer"
  // uses it, "disable" does not, "verify" refuses the certificate.
  auto cipher = [](TDBConnection& c) { return static_cast<TMySQLDatabase&>(*c.ConnectionInstance).TLSCipher(); };
  // The fixture's connection was opened in SetUp, when the default mode applied, so it already has
  // a cipher.
  EXPECT_NE(cipher(*conn), "");
  ASSERT_TRUE(SetMySQLTLSMode("disable"));
  // The mode is set for the driver and not for one connection, so a new connection is opened for
  // each mode.
  EXPECT_EQ(cipher(*Connect(test::MariaDBServer().ConnectionText())), "");
  ASSERT_TRUE(SetMySQLTLSMode("verify"));
  try {
    Connect(test::MariaDBServer().ConnectionText());
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("TLS/SSL"), std::string::npos) << e.what();
  }
  // The setting outlives the test, and "verify" would make the next fixture fail to connect to
  // this server.
  ASSERT_TRUE(SetMySQLTLSMode(kDefaultMySQLTLSMode));
}

TEST_F(MySQLDriverTest, TypeTableOnBothProtocols) {
  // With an empty mode the server takes the zero time stamp below, whatever its own configuration
  // says about zero dates.
  Run(*query, "SET SESSION sql_mode = ''");
  Run(*query, "DROP TABLE IF EXISTS types");
  Run(*query,
      "CREATE TABLE types (k INT, i INT, u INT UNSIGNED, b BIGINT, d DOUBLE, dc DECIMAL(10,2), dt DATE, tm TIME, "
      "dtm DATETIME, ts TIMESTAMP NULL DEFAULT NULL, s VARCHAR(20), bl BLOB, y YEAR, bt BIT(8))");
  // The first row goes past the narrow types: 4000000000 is above the signed 32-bit limit of
  // 2147483647, and the blob has zero bytes inside. The second row is NULL apart from its key, and
  // the third has zeros and the text "0", which must not be taken for NULL.
  Run(*query,
      "INSERT INTO types VALUES (1, -5, 4000000000, -9000000000, 1.5, 12.75, '2016-01-28', '10:20:30', "
      "'2016-01-28 10:20:30', '0000-00-00 00:00:00', '', 0x00FF00, 2016, 1), "
      "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(3, 0, 0, 0, 0, 13.00, NULL, NULL, NULL, NULL, '0', NULL, NULL, NULL)");
  // Plain statements return columns as text and prepared ones in binary form, so each type has two
  // ways of being decoded.
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "plain");
    OpenBoth("SELECT * FROM types ORDER BY k", prepared);
    struct Case {
      const char* name;
      TMySQLField::TFieldKind kind;
    };
    const Case kinds[] = {{"i", TMySQLField::fkInteger},  {"u", TMySQLField::fkCardinal}, {"b", TMySQLField::fkLargeInt},
                          {"d", TMySQLField::fkFloat},    {"dc", TMySQLField::fkFloat},   {"dt", TMySQLField::fkDate},
                          {"tm", TMySQLField::fkTime},    {"dtm", TMySQLField::fkDateTime},
                          {"ts", TMySQLField::fkDateTime}, {"s", TMySQLField::fkString},  {"bl", TMySQLField::fkString}};
    for (const Case& c : kinds) EXPECT_EQ(Field(c.name).Kind(), c.kind) << c.name;
    EXPECT_EQ(Field("i").AsInteger(), -5);
    EXPECT_EQ(Field("u").AsLargeInt(), 4000000000LL);
    EXPECT_EQ(Field("b").AsLargeInt(), -9000000000LL);
    EXPECT_DOUBLE_EQ(Field("d").AsFloat(), 1.5);
    EXPECT_DOUBLE_EQ(Field("dc").AsFloat(), 12.75);
    EXPECT_NEAR(Field("dt").AsDateTime(), At(2016, 1, 28), 1e-9);
    // A time is a fraction of a day: 10:20:30 is 37230 seconds out of 86400, about 0.4309.
    EXPECT_NEAR(Field("tm").AsDateTime(), (10 * 3600 + 20 * 60 + 30) / 86400.0, 1e-9);
    EXPECT_NEAR(Field("dtm").AsDateTime(), At(2016, 1, 28, 10, 20, 30), 1e-9);
    EXPECT_NEAR(query->FieldDateTimeByName("dtm"), At(2016, 1, 28, 10, 20, 30), 1e-9);
    // A zero time stamp is the date-time 0, not NULL; an empty string is a value.
    EXPECT_FALSE(Field("ts").IsNull());
    EXPECT_EQ(Field("ts").AsDateTime(), 0);
    EXPECT_FALSE(Field("s").IsNull());
    EXPECT_EQ(Field("s").AsString(), "");
    // The length is given because the value starts with a zero byte, at which a plain literal
    // would end.
    EXPECT_EQ(Field("bl").AsString(), std::string("\0\xff\0", 3));
    // YEAR and BIT give no field.
    for (const char* name : {"y", "bt"}) {
      try {
        query->FieldByName(name);
        ADD_FAILURE() << name;
      } catch (const EDatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Field '") + name + "' not found");
      }
    }
    query->Next();
    for (const char* name : {"i", "u", "b", "d", "dc", "dt", "tm", "dtm", "ts", "s", "bl"}) {
      EXPECT_TRUE(Field(name).IsNull()) << name;
      EXPECT_EQ(Field(name).AsString(), "") << name;
    }
    // NULL reads as 0 and as empty text, so IsNull is needed to tell it from a stored 0 or "".
    EXPECT_EQ(Field("i").AsInteger(), 0);
    query->Next();
    EXPECT_FALSE(Field("s").IsNull());
    EXPECT_EQ(Field("s").AsString(), "0");
    query->Close();

    // Averages are decimals: their fraction stays.
    OpenBoth("SELECT AVG(dc) AS a, SUM(dc) AS t FROM types", prepared);
    // The row with NULL does not count: (12.75 + 13.00) / 2 = 12.875. Read as a whole number, the
    // fraction would be lost.
    EXPECT_DOUBLE_EQ(Field("a").AsFloat(), 12.875);
    EXPECT_DOUBLE_EQ(Field("t").AsFloat(), 25.75);
    query->Close();
  }
}

TEST_F(MySQLDriverTest, NavigationSeekAndRecordSize) {
  Run(*query, "DROP TABLE IF EXISTS nav");
  Run(*query, "CREATE TABLE nav (id INT, big MEDIUMTEXT)");
  Run(*query, "INSERT INTO nav (id) VALUES (1), (2), (3), (4), (5)");
  EXPECT_EQ(query->AffectedRows(), 5);
  // Found rows, not changed rows.
  Run(*query, "UPDATE nav SET id = id WHERE id > 2");
  // The update writes the values that are already there, yet the three matching rows 3, 4 and 5
  // are counted.
  EXPECT_EQ(query->AffectedRows(), 3);
  const std::string big(70000, 'x');
  TDBQueryBuilder b;
  // The long text is passed as a value and not written into the statement. At 70000 bytes it would
  // not fit a TEXT column, hence MEDIUMTEXT.
  b.Append("UPDATE nav SET big = %s WHERE id = 4", {big});
  std::string err;
  ASSERT_TRUE(b.ProcessQuery(*query, err, false, nullptr, false, false)) << err;

  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "plain");
    OpenBoth("SELECT id, big FROM nav ORDER BY id", prepared);
    TMySQLDataset& ds = Dataset();
    EXPECT_EQ(ds.RecordCount(), 5);
    EXPECT_EQ(ds.GetRecNo(), 1);
    // The record holds the whole long value: size above 65535.
    EXPECT_EQ(ds.RecordSize(), (1 + 4) + (1 + 70000 + 1));
    ds.SetRecNo(4);
    EXPECT_EQ(query->FieldUTF8ByName("id"), "4");
    EXPECT_EQ(query->FieldUTF8ByName("big"), big);
    ds.SetRecNo(0);
    // Rows count from 1 to 5, so 0 and 6 are both out of range and leave the position at 4.
    ds.SetRecNo(6);
    EXPECT_EQ(ds.GetRecNo(), 4);
    ds.SetRecNo(5);
    EXPECT_EQ(query->FieldUTF8ByName("id"), "5");
    // Three back from row 5 is row 2, whose long text was never set.
    query->MoveBy(-3);
    EXPECT_EQ(query->FieldUTF8ByName("id"), "2");
    EXPECT_TRUE(static_cast<TMySQLField*>(query->FieldByName("big"))->IsNull());
    query->Next();
    // Two steps from row 2 lead to row 4, so the long value must be found again after a NULL was
    // read in between.
    query->Next();
    EXPECT_EQ(query->FieldUTF8ByName("big"), big);
    // Moving too far stops at the last row and sets Eof; the row stays readable.
    query->MoveBy(10);
    EXPECT_TRUE(query->Eof());
    EXPECT_EQ(query->FieldUTF8ByName("id"), "5");
    // Moving back too far stops at the first row and clears Eof again.
    query->MoveBy(-10);
    EXPECT_FALSE(query->Eof());
    EXPECT_EQ(query->FieldUTF8ByName("id"), "1");
    query->Close();
  }
  OpenBoth("SELECT id FROM nav WHERE id > 100", false);
  EXPECT_TRUE(query->Eof());
  // In an empty result there is no current row, which shows as row number 0.
  EXPECT_EQ(Dataset().GetRecNo(), 0);
  query->Close();
}

TEST_F(MySQLDriverTest, ErrorTextsAndInsertIds) {
  Run(*query, "DROP TABLE IF EXISTS ids");
  Run(*query, "CREATE TABLE ids (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(10))");
  Run(*query, "INSERT INTO ids (name) VALUES ('a')");
  Run(*query, "INSERT INTO ids (name) VALUES ('b')");
  EXPECT_EQ(Dataset().LastInsertID(), 2u);
  struct Case {
    const char* sql;
    bool open;
    const char* start;
  };
  const Case cases[] = {
      {"INSERT INTO ids (name) VALUES ('c')", true, "Error getting result set: "},
      {"SELEKT 1", false, "Error executing query: You have an error in your SQL syntax"},
      {"INSERT INTO ids (id) VALUES (1)", false, "Error executing query: Duplicate entry '1'"},
  };
  for (const Case& c : cases) {
    try {
      Run(*query, c.sql, c.open);
      ADD_FAILURE() << c.sql;
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.start, 0), 0u) << e.what();
    }
  }
  // ErrNo does not pass on the server's number: an error that is no deadlock reads as -1.
  EXPECT_EQ(conn->ErrNo(), -1);  // 1062, not a deadlock
  Run(*query, "SELECT COUNT(*) AS n FROM ids", true);
  EXPECT_EQ(query->FieldUTF8ByName("n"), "3");  // the INSERT ran before its open failed

  TMySQLDatabase never;
  // A database that was never connected also answers -1 and does not fail.
  EXPECT_EQ(never.ErrNo(), -1);
  TMySQLDataset detached;
  try {
    detached.Open();
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Error database not attached");
  }
}

// A statement prepared again with the same text runs the one the server
// parsed before, on the same connection, also when other statements ran in
// between (a lock cycle's few statements on one query) and for a query that
// names its columns; never on another connection, never for a query of
// "*"; and the connection keeps a bounded number of them.
TEST_F(MySQLDriverTest, ARepeatedStatementIsPreparedOncePerConnection) {
  Run(*query, "DROP TABLE IF EXISTS kept");
  Run(*query, "CREATE TABLE kept (id INT, name VARCHAR(10))");
  // The server counts the prepared statements of each session. The counter is read with a plain
  // statement, so reading it does not change it.
  auto prepares = [&] {
    Run(*query, "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'", true);
    return std::stoi(query->FieldUTF8ByName("Value"));
  };
  auto insert = [&](int id) {
    TDBQueryBuilder b;
    // The values are bound and not written into the text, so the text is the same for each id;
    // that is what lets the statement be found again.
    b.Append("INSERT INTO kept (id, name) VALUES (%s, %s)", {id, "n" + std::to_string(id)});
    std::string err;
    ASSERT_TRUE(b.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  };
  auto open = [&](const std::string& sql) {
    TDBQueryBuilder b;
    b.Append(sql, {});
    std::string err;
    EXPECT_TRUE(b.ProcessQuery(*query, err, true, nullptr, false, true)) << err;
  };
  auto count = [&](const char* where) {
    open(std::string("SELECT COUNT(*) AS n FROM kept WHERE ") + where);
    return query->FieldUTF8ByName("n");
  };
  const int before = prepares();
  for (int id = 1; id <= 3; ++id) insert(id);
  // Three inserts with one text cost one prepare.
  EXPECT_EQ(prepares() - before, 1);
  EXPECT_EQ(count("id > 0"), "3");
  EXPECT_EQ(count("id > 0"), "3");
  // The count's text is new and adds one; its second run adds none.
  EXPECT_EQ(prepares() - before, 2);
  // Taking turns on one query: each text is prepared once.
  for (int id = 4; id <= 6; ++id) {
    insert(id);
    // The rows run from 1 to id, so the count equals id, which shows that a reused statement sees
    // the row just added.
    EXPECT_EQ(count("id > 0"), std::to_string(id));
  }
  EXPECT_EQ(prepares() - before, 2);

  // A query of "*" follows its table: a column added, or one put in the
  // place of another (the server would send no new names to a kept one).
  const int star = prepares();
  open("SELECT * FROM kept WHERE id = 1");
  EXPECT_EQ(query->Fields().Count(), 2);
  Run(*query, "ALTER TABLE kept ADD COLUMN extra INT NOT NULL DEFAULT 7");
  open("SELECT * FROM kept WHERE id = 1");
  ASSERT_EQ(query->Fields().Count(), 3);
  EXPECT_EQ(query->FieldUTF8ByName("extra"), "7");
  Run(*query, "ALTER TABLE kept DROP COLUMN extra, ADD COLUMN note VARCHAR(5) NOT NULL DEFAULT 'x'");
  open("SELECT * FROM kept WHERE id = 1");
  ASSERT_EQ(query->Fields().Count(), 3);
  EXPECT_EQ(query->FieldUTF8ByName("note"), "x");
  EXPECT_EQ(query->FieldUTF8ByName("name"), "n1");
  // All three opens were prepared, although the text did not change.
  EXPECT_EQ(prepares() - star, 3);
  // A kept query naming a column that went fails, and runs again once the
  // column is back.
  open("SELECT note FROM kept WHERE id = 1");
  Run(*query, "ALTER TABLE kept DROP COLUMN note");
  TDBQueryBuilder gone;
  gone.Append("SELECT note FROM kept WHERE id = 1", {});
  std::string err;
  // The failure is expected: the kept statement names a column that the table no longer has.
  EXPECT_FALSE(gone.ProcessQuery(*query, err, true, nullptr, false, true));
  Run(*query, "ALTER TABLE kept ADD COLUMN note VARCHAR(5) NOT NULL DEFAULT 'y'");
  open("SELECT note FROM kept WHERE id = 1");
  EXPECT_EQ(query->FieldUTF8ByName("note"), "y");

  // Past the bound the longest unused goes, and is prepared again.
  auto& db = static_cast<TMySQLDatabase&>(*conn->ConnectionInstance);
  // Counting from 0 up to and including the bound gives one text more than can be kept, so the
  // insert, unused during the loop, is pushed out.
  for (size_t n = 0; n <= TMySQLDatabase::kKeptStatements; ++n) count(("id > " + std::to_string(n)).c_str());
  // The number stays exactly at the bound, although more statements than that were prepared.
  EXPECT_EQ(db.KeptStatements(), TMySQLDatabase::kKeptStatements);
  const int full = prepares();
  insert(7);
  EXPECT_EQ(prepares() - full, 1);

  // A new connection (a new session) prepares the insert again.
  db.SetConnected(false);
  // Prepared statements belong to the server session, so those kept must go with it; their handles
  // would mean nothing in the next one.
  EXPECT_EQ(db.KeptStatements(), 0u);
  db.SetConnected(true);
  insert(8);
  // No earlier value is subtracted: the new session's counter starts at 0, and the insert is its
  // first prepare.
  EXPECT_EQ(prepares(), 1);
  EXPECT_EQ(count("name = 'n8'"), "1");
  Run(*query, "DROP TABLE kept");
}

TEST_F(MySQLDriverTest, DeadlockIsReportedForARetry) {
  Run(*query, "DROP TABLE IF EXISTS locks");
  // The engine is named because the test needs transactions and locks on single rows, which InnoDB
  // has.
  Run(*query, "CREATE TABLE locks (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  Run(*query, "INSERT INTO locks VALUES (1, 0), (2, 0)");
  // Two transactions that block each other need two sessions, so the second query gets its own
  // connection.
  auto other = Connect(test::MariaDBServer().ConnectionText());
  auto q2 = NewQuery(*other);
  ASSERT_TRUE(query->BeginTransaction());
  ASSERT_TRUE(q2->BeginTransaction());
  Run(*query, "UPDATE locks SET v = 1 WHERE id = 1");
  Run(*q2, "UPDATE locks SET v = 2 WHERE id = 2");
  // Each now wants the other's row; the server ends one of them. The error
  // number is read where the statement failed.
  int32_t firstErrNo = 0, secondErrNo = 0;
  // The thread uses just the first connection and the main thread just the second, so no
  // connection is shared while both run.
  std::thread first([&] {
    try {
      Run(*query, "UPDATE locks SET v = 1 WHERE id = 2");
    } catch (const EDatabaseError&) {
      firstErrNo = conn->ErrNo();
    }
  });
  // Gives the thread time to start waiting for row 2, so that the next update closes the circle.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  try {
    Run(*q2, "UPDATE locks SET v = 2 WHERE id = 1");
  } catch (const EDatabaseError& e) {
    secondErrNo = other->ErrNo();
    EXPECT_NE(std::string(e.what()).find("Deadlock"), std::string::npos) << e.what();
    // Ends the failed transaction before the join; a lock still held here would keep the thread
    // waiting.
    q2->Rollback();
  }
  // firstErrNo is written by the thread, so it is read only after the join.
  first.join();
  // Exactly one was ended, and it reads as a deadlock.
  EXPECT_EQ(firstErrNo + secondErrNo, 1);
  // The sum alone would also accept 2 and -1; the product being 0 leaves just 1 and 0, in either
  // order.
  EXPECT_EQ(firstErrNo * secondErrNo, 0);
  // Whichever transaction survived still holds its row locks, and this releases them.
  query->Rollback();
  q2->Rollback();
}

TEST(MySQLTextConversionTest, ColumnTexts) {
  EXPECT_DOUBLE_EQ(MySQLTextToFloat("12.75"), 12.75);
  EXPECT_DOUBLE_EQ(MySQLTextToFloat("12,75"), 12.75);  // any separator
  EXPECT_DOUBLE_EQ(MySQLTextToFloat("+1e3"), 1000);
  EXPECT_DOUBLE_EQ(MySQLTextToFloat("-0.5"), -0.5);
  // No text is read as far as it goes: a second point, a second sign or an empty text raises an
  // error instead of giving a partial number.
  for (const char* bad : {"", "abc", "1.2.3", "--1"}) EXPECT_THROW(MySQLTextToFloat(bad), EConvertError) << bad;

  // The fraction of the second is dropped: 0.123456 seconds would be about 1.4e-6 days, far more
  // than the tolerance of 1e-9.
  EXPECT_NEAR(MySQLTextToDateTime("2016-01-28 10:20:30.123456"), At(2016, 1, 28, 10, 20, 30), 1e-9);
  EXPECT_EQ(MySQLTextToDateTime("0000-00-00 00:00:00"), 0);
  // A zero date counts as day 0, so just the time remains, and noon is half a day.
  EXPECT_NEAR(MySQLTextToDateTime("0000-00-00 12:00:00"), 0.5, 1e-12);
  // A month of 00 gives 0 like a zero date, while the impossible day 2016-02-30 below raises an
  // error.
  EXPECT_EQ(MySQLTextToDate("2016-00-28"), 0);
  EXPECT_NEAR(MySQLTextToTime("23:59:59"), (86400 - 1) / 86400.0, 1e-12);
  for (const char* bad : {"2016-1-28", "2016-02-30", "20x6-01-28", ""})
    EXPECT_THROW(MySQLTextToDate(bad), EConvertError) << bad;
  // A date without its time is refused here, though the date conversion takes that form.
  EXPECT_THROW(MySQLTextToDateTime("2016-01-28"), EConvertError);
  // Each part needs its two digits, as in the dates above.
  EXPECT_THROW(MySQLTextToTime("1:2:3"), EConvertError);
}

}  // namespace
}  // namespace gs
