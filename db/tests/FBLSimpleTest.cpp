// The Firebird driver: the client library's probing and version class, and
// statements against the private Firebird server of testsupport.
#include "db/FBLSimple.h"

#include <gtest/gtest.h>

#include "db/DBInterface.h"
#include "db/FBLibrary.h"
#include "testsupport/DBTestSupport.h"
#include "platform/DateTimeCore.h"
#include "testsupport/DBTestServers.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

using test::At;

// The candidate list goes back to the defaults after each test.
class FirebirdLibraryTest : public ::testing::Test {
protected:
  void TearDown() override { SetFirebirdLibraryNames({}); }
};

TEST_F(FirebirdLibraryTest, ProbesNamesInOrderAndTellsTheVersionClass) {
  // The first name that loads wins, even when a later one would too.
  SetFirebirdLibraryNames({"libgs-no-such-fbembed.so", "libfbclient.so.2", "libfbclient.so"});
  if (!LoadFirebird()) {
    if (test::UnderCI()) FAIL() << "libfbclient.so.2 does not load";
    GTEST_SKIP() << "libfbclient.so.2 is not installed";
  }
  EXPECT_EQ(FirebirdLibraryName(), "libfbclient.so.2");
  // Debian's client is Firebird 3: it has the retaining rollback and tells
  // its version (numbered 6.3 in the old scheme).
  EXPECT_EQ(FirebirdClientVersion(), 7);
  // The one client in the process: the tests link it as well.
  EXPECT_EQ(FirebirdClientMajorVersion(), ::isc_get_client_major_version());
  EXPECT_EQ(FirebirdClientMajorVersion(), 6);
  EXPECT_EQ(FirebirdClientMinorVersion(), 3);
  EXPECT_NE(FirebirdClientVersionText().find("Firebird 3.0"), std::string::npos) << FirebirdClientVersionText();
}

TEST_F(FirebirdLibraryTest, NothingLoadsOrALibraryLacksEntryPoints) {
  {
    test::TErrorLogCapture errors;
    SetFirebirdLibraryNames({"libgs-none-a.so", "libgs-none-b.so"});
    EXPECT_FALSE(LoadFirebird());
    ASSERT_EQ(errors.Lines().size(), 1u);
    EXPECT_EQ(errors.Lines()[0], "Cannot load one of libraries: libgs-none-a.so/libgs-none-b.so");
    try {
      CheckFirebirdClient();
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Library libgs-none-b.so not found");
    }
    // A connection reports the same failure when it opens.
    auto conn = std::make_unique<TDBConnection>("", dbtDefault);
    conn->SetConnectionString("/x.fdb;SYSDBA;pw;127.0.0.1:1;6;4");
    EXPECT_THROW(conn->Open(false), Exception);
    EXPECT_FALSE(conn->Connected());
  }
  // The C library loads but is no Firebird client: the first missing entry
  // point is named, nothing counts as loaded, and the next check tries again.
  SetFirebirdLibraryNames({"libc.so.6"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      LoadFirebird();
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unable to locate symbol \"isc_sqlcode\"");
    }
    EXPECT_EQ(FirebirdLibraryName(), "");
  }
  EXPECT_EQ(XSQLDALength(0), 24);
  EXPECT_EQ(XSQLDALength(3), 24 + 480);
}

TEST(FirebirdConnectionTest, DatabaseFileIsAlwaysTheHostForm) {
  struct Case {
    const char* text;
    const char* file;
  };
  const Case cases[] = {
      {"/data/acc.fdb;sysdba;;fbhost:3050;6;4", "fbhost/3050:/data/acc.fdb"},
      {"/data/acc.fdb;sysdba;;;6;4", "127.0.0.1:/data/acc.fdb"},
      {"\\data\\acc.fdb;sysdba;;fbhost;0;4", "fbhost:/data/acc.fdb"},
  };
  for (const Case& c : cases) {
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString(c.text);
    EXPECT_EQ(conn.DBDriver, dbdFireBird) << c.text;
    EXPECT_EQ(conn.DBType, dbtFireBird) << c.text;
    EXPECT_EQ(static_cast<TFireBirdDatabase&>(*conn.ConnectionInstance).FDBFile, c.file) << c.text;
  }
}

class FirebirdDriverTest : public ::testing::Test {
protected:
  void SetUp() override {
    GS_REQUIRE_DB_SERVER(test::FirebirdServer());
    conn = test::OpenConnection(test::FirebirdServer().ConnectionText());
    query = test::NewQuery(*conn);
    Drop("fbt");
  }
  void Drop(const std::string& table) {
    try {
      test::RunSQL(*query, "DROP TABLE " + table);
    } catch (const EFirebirdError&) {
    }
  }
  std::string Count(TDBQuery& q, const std::string& table) {
    test::RunSQL(q, "SELECT COUNT(*) FROM " + table, true);
    const std::string n = q.FieldUTF8ByIndex(0);
    q.Close();
    return n;
  }
  TFireBirdField& Field(const std::string& name) { return static_cast<TFireBirdField&>(*query->FieldByName(name)); }

  std::unique_ptr<TDBConnection> conn;
  std::unique_ptr<TDBQuery> query;
};

TEST_F(FirebirdDriverTest, AttachesByHostPortAndKeepsThePasswordOut) {
  test::TDBServer& server = test::FirebirdServer();
  EXPECT_EQ(static_cast<TFireBirdDatabase&>(*conn->ConnectionInstance).FDBFile,
            "127.0.0.1/" + std::to_string(server.Port()) + ":" + server.SuiteDatabase());
  const std::string wrong = "wr0ng-Secret";
  test::TDebugLogCapture log(3);
  try {
    test::OpenConnection(server.Database + ";" + server.User + ";" + wrong + ";" + server.HostPort() + ";6;4");
    FAIL();
  } catch (const EFirebirdError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Your user name and password are not defined"), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  }
  EXPECT_EQ(log.All().find(wrong), std::string::npos);
  EXPECT_EQ(log.All().find(server.Password), std::string::npos);
}

TEST_F(FirebirdDriverTest, FieldKindsAndBoundValues) {
  test::RunSQL(*query,
               "CREATE TABLE fbt (v VARCHAR(50), c CHAR(3), b BLOB SUB_TYPE TEXT, s SMALLINT, l INTEGER, "
               "i BIGINT, d DATE, t TIME, ts TIMESTAMP, dp DOUBLE PRECISION, n NUMERIC(10,2))");
  const std::string big(100000, 'x');
  TDBQueryBuilder b;
  b.Append("INSERT INTO fbt (v, c, b, s, l, i, d, t, ts, dp, n) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s)",
           {std::string("it's Grüße"), std::string("ab"), big, -7, 70000, int64_t(9000000000LL),
            std::string("2016-01-28"), std::string("10:20:30"), std::string("2016-01-28 10:20:30.5"),
            std::string("2.5"), std::string("12.75")});
  std::string err;
  ASSERT_TRUE(b.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  test::RunSQL(*query, "INSERT INTO fbt (v) VALUES (NULL)");
  test::RunSQL(*query, "SELECT * FROM fbt ORDER BY v NULLS LAST", true);
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(Field("V").AsString(), "it's Grüße");
  EXPECT_EQ(Field("C").AsString(), "ab ");  // fixed length, padded
  EXPECT_EQ(Field("B").AsString(), big);
  for (const char* name : {"S", "L", "I"}) EXPECT_EQ(Field(name).Kind(), TDBValueField::vkInt64) << name;
  EXPECT_EQ(Field("S").AsLargeInt(), -7);
  EXPECT_EQ(Field("L").AsLargeInt(), 70000);
  EXPECT_EQ(Field("I").AsLargeInt(), 9000000000LL);
  EXPECT_EQ(Field("D").Kind(), TDBValueField::vkDateTime);
  EXPECT_DOUBLE_EQ(Field("D").AsDateTime(), At(2016, 1, 28));
  EXPECT_NEAR(Field("T").AsDateTime(), At(1899, 12, 30, 10, 20, 30), 1e-9);
  EXPECT_NEAR(Field("TS").AsDateTime(), At(2016, 1, 28, 10, 20, 30, 500), 1e-9);
  EXPECT_EQ(Field("TS").AsString(), "2016-01-28 10:20:30.500");
  // The common layer reads the date-time back from the text too.
  EXPECT_NEAR(query->FieldDateTimeByIndex(8), At(2016, 1, 28, 10, 20, 30, 500), 1e-9);
  EXPECT_NEAR(query->FieldDateTimeByName("ts"), At(2016, 1, 28, 10, 20, 30, 500), 1e-9);
  // Floating and scaled numbers keep their value.
  EXPECT_DOUBLE_EQ(Field("DP").AsFloat(), 2.5);
  EXPECT_EQ(Field("N").AsString(), "12.75");
  query->Next();
  ASSERT_FALSE(query->Eof());
  for (const char* name : {"V", "B", "L", "TS", "DP"}) {
    EXPECT_TRUE(Field(name).IsNull()) << name;
    EXPECT_EQ(Field(name).AsString(), "") << name;
  }
  query->Next();
  EXPECT_TRUE(query->Eof());
  query->Close();
  EXPECT_THROW(query->FieldByName("nope"), EDatabaseError);
}

TEST_F(FirebirdDriverTest, MoveByRunsTheStatementAgainToGoBack) {
  test::RunSQL(*query, "CREATE TABLE fbt (id INTEGER)");
  for (int i = 1; i <= 5; ++i) test::RunSQL(*query, "INSERT INTO fbt VALUES (" + std::to_string(i) + ")");
  test::RunSQL(*query, "SELECT id FROM fbt ORDER BY id", true);
  auto row = [&] { return query->FieldUTF8ByIndex(0); };
  EXPECT_EQ(row(), "1");
  query->MoveBy(0);
  EXPECT_EQ(row(), "1");
  query->MoveBy(2);
  EXPECT_EQ(row(), "3");
  query->MoveBy(-1);
  EXPECT_EQ(row(), "2");
  query->MoveBy(10);
  EXPECT_TRUE(query->Eof());
  query->Close();
}

TEST_F(FirebirdDriverTest, TransactionsAreAtomicAndStatementsVisibleAtOnce) {
  test::RunSQL(*query, "CREATE TABLE fbt (id INTEGER)");
  auto other = test::OpenConnection(test::FirebirdServer().ConnectionText());
  auto otherQuery = test::NewQuery(*other);
  // Outside a transaction a statement is committed when it has run, not
  // only when its query closes.
  test::RunSQL(*query, "INSERT INTO fbt VALUES (1)");
  TDBQueryBuilder b;
  b.Append("UPDATE fbt SET id = %s", {2});
  std::string err;
  int64_t affected = -1;
  ASSERT_TRUE(b.ProcessQuery(*query, err, false, nullptr, false, true, &affected)) << err;
  EXPECT_EQ(affected, 1);
  EXPECT_EQ(Count(*otherQuery, "fbt"), "1");
  // A failed statement leaves no transaction of its own open; inside the
  // caller's transaction it leaves that one to the caller.
  auto& driver = static_cast<TFireBirdQuery&>(*query->QueryInstance);
  EXPECT_THROW(test::RunSQL(*query, "INSERT INTO fbt VALUES ('not a number')"), EFirebirdError);
  EXPECT_FALSE(driver.InTransaction());
  // The builder closes its statement after each insert; the rollback still
  // takes back both.
  ASSERT_TRUE(query->BeginTransaction());
  EXPECT_THROW(test::RunSQL(*query, "INSERT INTO fbt VALUES ('not a number')"), EFirebirdError);
  EXPECT_TRUE(driver.InTransaction());
  for (int id : {10, 11}) {
    TDBQueryBuilder insert;
    insert.Append("INSERT INTO fbt VALUES (%s)", {id});
    ASSERT_TRUE(insert.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  }
  EXPECT_EQ(Count(*otherQuery, "fbt"), "1");
  query->Rollback();
  EXPECT_FALSE(query->InTransaction);
  EXPECT_EQ(Count(*query, "fbt"), "1");
  ASSERT_TRUE(query->BeginTransaction());
  test::RunSQL(*query, "INSERT INTO fbt VALUES (20)");
  query->Close();
  EXPECT_EQ(Count(*otherQuery, "fbt"), "1");
  EXPECT_TRUE(query->Commit());
  EXPECT_EQ(Count(*otherQuery, "fbt"), "2");
}

TEST_F(FirebirdDriverTest, ARefusedCommitIsRolledBack) {
  // The key of a unique constraint over 4,000 UTF-8 characters is too long:
  // the server refuses the table at its commit. Left open, that transaction
  // would hold its locks and the next change of the tables would wait and
  // fail on it.
  auto& driver = static_cast<TFireBirdQuery&>(*query->QueryInstance);
  EXPECT_THROW(test::RunSQL(*query, "CREATE TABLE fbt (p VARCHAR(4000), CONSTRAINT fbt_u UNIQUE(p))"), EFirebirdError);
  EXPECT_FALSE(driver.InTransaction());
  test::RunSQL(*query, "CREATE TABLE fbt (id INTEGER, CONSTRAINT fbt_u UNIQUE(id))");
  test::RunSQL(*query, "INSERT INTO fbt VALUES (1)");
  // A duplicate key carries the server's SQLSTATE and status code.
  try {
    test::RunSQL(*query, "INSERT INTO fbt VALUES (1)");
    ADD_FAILURE();
  } catch (const EFirebirdError& e) {
    EXPECT_EQ(e.SQLState, "23000");
    EXPECT_EQ(e.NativeCode, 335544665);  // unique key violation
  }
}

TEST_F(FirebirdDriverTest, AKilledAttachmentIsReopenedOnce) {
  auto admin = test::OpenConnection(test::FirebirdServer().ConnectionText());
  auto adminQuery = test::NewQuery(*admin);
  test::RunSQL(*query, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE", true);
  const std::string id = query->FieldUTF8ByIndex(0);
  query->Close();
  test::RunSQL(*adminQuery, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + id);
  // Without the retry the lost connection is raised, as an 08 state.
  try {
    query->SQL().Clear();
    query->SQL().Add("SELECT 1 FROM RDB$DATABASE");
    query->ExecSQL(true, false, false, false);
    FAIL();
  } catch (const EFirebirdError& e) {
    EXPECT_TRUE(IsConnectionLost(e.what(), dbtFireBird)) << e.what();
  }
  // With it, the connection is opened again and the statement runs.
  test::RunSQL(*adminQuery, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE", true);
  query->SQL().Clear();
  query->SQL().Add("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  query->ExecSQL(true, false, true, false);
  EXPECT_NE(query->FieldUTF8ByIndex(0), id);
  query->Close();
}

}  // namespace
}  // namespace gs
