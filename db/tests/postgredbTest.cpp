// The PostgreSQL driver against the shared PostgreSQL test server.
#include "db/postgredb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "db/DBInterface.h"
#include "testsupport/DBTestServers.h"
#include "testsupport/DBTestSupport.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace {

using test::At;

// Gives each test its own connection and query on the shared server. Tables outlive a test there,
// which is why tests drop theirs before creating them, while session settings such as the time
// zone end with the connection.
class PostgreSQLDriverTest : public ::testing::Test {
protected:
  void SetUp() override {
    GS_REQUIRE_DB_SERVER(test::PostgreSQLServer());
    conn = Connect(test::PostgreSQLServer().ConnectionText());
    query = NewQuery(*conn);
  }

  static std::unique_ptr<TDBConnection> Connect(const std::string& text) { return test::OpenConnection(text); }
  static std::unique_ptr<TDBQuery> NewQuery(TDBConnection& c) { return test::NewQuery(c); }
  static void Run(TDBQuery& q, const std::string& sql, bool open = false) { test::RunSQL(q, sql, open); }
  postgredb::TVariantField& Field(const std::string& name) {
    return static_cast<postgredb::TVariantField&>(*query->FieldByName(name));
  }
  TPostgreSQLQuery& Driver() { return static_cast<TPostgreSQLQuery&>(*query->QueryInstance); }

  // The query is declared after the connection it was created from, so it is destroyed first.
  std::unique_ptr<TDBConnection> conn;
  std::unique_ptr<TDBQuery> query;
};

TEST_F(PostgreSQLDriverTest, ConnectsByAddressNameAndSocketWithValuesKeptWhole) {
  test::TDBServer& server = test::PostgreSQLServer();
  const std::string port = std::to_string(server.Port());
  // SetUp has already connected by address. The second entry is a directory followed by the port,
  // which leads to the server's Unix socket there.
  for (const std::string& host : {"localhost:" + port, server.SocketDir + ":" + port}) {
    auto c = Connect(server.ConnectionText(host));
    EXPECT_TRUE(c->Connected()) << host;
  }
  // The account's password holds a blank, "host=" and a quote; it arrived
  // whole (SetUp connected with it). A name holding "key=" is one name too.
  try {
    // The fields are database, user, password, host with port, kind and driver. If the name were
    // put into the connect string unquoted, "sslmode=disable" would be read as a setting of its
    // own; the server's complaint about the whole name shows that it was not.
    Connect("gsdb sslmode=disable;" + server.User + ";" + server.Password + ";" + server.HostPort() + ";8;7");
    FAIL();
  } catch (const EPostgreSQLException& e) {
    EXPECT_NE(std::string(e.what()).find("\"gsdb sslmode=disable\" does not exist"), std::string::npos) << e.what();
  }
  // A failed logon: the connection is described, never with its password.
  test::TDebugLogCapture log(3);
  const std::string wrong = "wrong pass=word";
  try {
    Connect(server.Database + ";" + server.User + ";" + wrong + ";" + server.HostPort() + ";8;7");
    FAIL();
  } catch (const EPostgreSQLException& e) {
    const std::string text = e.what();
    // The description must come first in the message and names database, host, port and user only.
    // The wrong password holds a blank and "=", so a value cut in two would show up here or in the
    // server's answer.
    EXPECT_EQ(text.rfind("Failed to open database \"dbname=gsdb host=127.0.0.1 port=" + port + " user=gsuser\" : ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos);
  }
  EXPECT_EQ(log.Count("PostgreSQL Internal Connect (dbname=gsdb host=127.0.0.1"), 1u) << log.All();
  // A failed connection fails again when opened again; it never reads as open.
  TDBConnection failed("", dbtDefault);
  failed.SetConnectionString(server.Database + ";" + server.User + ";" + wrong + ";" + server.HostPort() + ";8;7");
  // The second attempt matters: the object left by the first failure must not make Open return as
  // if it were connected.
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_THROW(failed.Open(false), EPostgreSQLException);
  EXPECT_FALSE(failed.Connected());
  EXPECT_EQ(log.All().find(wrong), std::string::npos);
  EXPECT_EQ(log.All().find(server.Password), std::string::npos);
}

// The mode is set for the process, not for a connection, and applies to connections opened
// afterwards. The one from SetUp was opened under "prefer" and shows TLS in use.
TEST_F(PostgreSQLDriverTest, SSLModeIsASetting) {
  EXPECT_EQ(PostgreSQLSSLMode(), "prefer");
  // An unknown mode is refused and the previous one stays in force.
  EXPECT_FALSE(SetPostgreSQLSSLMode("sometimes"));
  EXPECT_EQ(PostgreSQLSSLMode(), "prefer");
  // The test server offers TLS with a self-signed certificate: "prefer"
  // uses it, "disable" does not, "verify-full" refuses the certificate.
  auto usesTLS = [](TDBConnection& c) {
    // pg_stat_ssl has a row per session; filtering by the own process id asks about just the
    // connection passed in. The boolean arrives as the text "True" or "False".
    auto q = test::NewQuery(c);
    test::RunSQL(*q, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", true);
    return q->FieldUTF8ByIndex(0);
  };
  EXPECT_EQ(usesTLS(*conn), "True");
  ASSERT_TRUE(SetPostgreSQLSSLMode("disable"));
  EXPECT_EQ(usesTLS(*Connect(test::PostgreSQLServer().ConnectionText())), "False");
  ASSERT_TRUE(SetPostgreSQLSSLMode("verify-full"));
  EXPECT_THROW(Connect(test::PostgreSQLServer().ConnectionText()), EPostgreSQLException);
  // The setting outlives this test, so it goes back to the default for the tests that follow.
  ASSERT_TRUE(SetPostgreSQLSSLMode(kDefaultPostgreSQLSSLMode));
}

// The kind follows the column's type even when the value is null. A null still reads as a text:
// "False" for a boolean, "0" for an integer, "" for a string. Only IsNull tells the null string sn
// from the empty string se.
TEST_F(PostgreSQLDriverTest, ColumnKindsValuesAndNulls) {
  Run(*query,
      "SELECT true AS bt, false AS bf, NULL::bool AS bn, 9000000000::int8 AS i8, (-7)::int4 AS i4, "
      "NULL::int4 AS i4n, 'x'::text AS s, ''::text AS se, NULL::text AS sn, '\\x00ff00'::bytea AS by, "
      "'2016-01-28 10:20:30.5+02'::timestamptz AS tz, 12.75::numeric AS num",
      true);
  using F = postgredb::TVariantField;
  struct Case {
    const char* name;
    F::TFieldKind kind;
    bool isNull;
    const char* text;
  };
  const Case cases[] = {
      {"bt", F::fkBoolean, false, "True"},   {"bf", F::fkBoolean, false, "False"}, {"bn", F::fkBoolean, true, "False"},
      {"i8", F::fkLargeInt, false, "9000000000"}, {"i4", F::fkInteger, false, "-7"}, {"i4n", F::fkInteger, true, "0"},
      {"s", F::fkString, false, "x"},        {"se", F::fkString, false, ""},       {"sn", F::fkString, true, ""},
      {"num", F::fkString, false, "12.75"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Field(c.name).Kind(), c.kind) << c.name;
    EXPECT_EQ(Field(c.name).IsNull(), c.isNull) << c.name;
    EXPECT_EQ(Field(c.name).AsString(), c.text) << c.name;
  }
  EXPECT_TRUE(Field("bt").AsBoolean());
  EXPECT_FALSE(Field("bn").AsBoolean());
  // Both integer kinds hold 64-bit values.
  EXPECT_EQ(Field("i8").ValueKind(), F::vkInt64);
  EXPECT_EQ(Field("i4").ValueKind(), F::vkInt64);
  EXPECT_EQ(Field("i8").AsLargeInt(), 9000000000LL);
  // The explicit length keeps the zero bytes, which would otherwise end the expected string at
  // once. The field gives the three decoded bytes, not the "\x00ff00" the server prints.
  EXPECT_EQ(Field("by").AsString(), std::string("\0\xff\0", 3));
  EXPECT_EQ(Field("tz").Kind(), F::fkDateTime);
  // 10:20:30.5 at +02 is 08:20:30.500 in UTC. The tolerance is in days: 1e-9 is about 0.09 ms,
  // less than the millisecond the value is rounded to.
  EXPECT_NEAR(Field("tz").AsDateTime(), At(2016, 1, 28, 8, 20, 30, 500), 1e-9);
  // numeric is kept as text, so its digits stay as sent; AsFloat converts on request.
  EXPECT_DOUBLE_EQ(Field("num").AsFloat(), 12.75);
  EXPECT_THROW(query->FieldByName("nope"), EDatabaseError);
}

TEST_F(PostgreSQLDriverTest, TimeStampsConvertToUniversalTime) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    TDateTime expected;
  };
  // The offset is subtracted: 22:20:30 at -05:00 becomes 03:20:30 on the next day, and 10:20:30 at
  // +05:30 becomes 04:50:30. Without an offset the time counts as UTC. Half milliseconds round to
  // the even neighbour, so 0.5 ms gives 0 and 1.5 ms gives 2. Text that is no valid time, such as
  // 30 February or a broken offset, gives 0 and no exception.
  const Case cases[] = {
      {"infinity", inf},
      {"-infinity", -inf},
      {"2016-01-28 10:20:30.5+02", At(2016, 1, 28, 8, 20, 30, 500)},
      {"2016-01-28 10:20:30.123456+00", At(2016, 1, 28, 10, 20, 30, 123)},
      {"2016-01-28 10:20:30.0005+00", At(2016, 1, 28, 10, 20, 30, 0)},  // half to even
      {"2016-01-28 10:20:30.0015+00", At(2016, 1, 28, 10, 20, 30, 2)},
      {"2016-01-28 10:20:30-05", At(2016, 1, 28, 15, 20, 30)},
      {"2016-01-28 22:20:30-05:00", At(2016, 1, 29, 3, 20, 30)},
      {"2016-01-28 10:20:30+05:30", At(2016, 1, 28, 4, 50, 30)},
      {"2016-01-28 10:20:30", At(2016, 1, 28, 10, 20, 30)},
      {"2016-01-28", At(2016, 1, 28, 0, 0, 0)},
      {"2016-02-30 10:20:30+00", 0},
      {"yesterday", 0},
      {"2016-01-28 10:20:30+0x", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    const TDateTime got = TPostgreSQLDatabase::PostgreTimeToDateTime(c.text);
    // Infinity minus infinity is not a number, so a comparison by distance would fail even for
    // equal values.
    if (std::isinf(c.expected))
      EXPECT_EQ(got, c.expected) << c.text;
    else
      EXPECT_NEAR(got, c.expected, 1e-9) << c.text;
  }
  // The server's own text in zones west and east of UTC with minutes.
  for (const char* zone : {"'-05:00'", "INTERVAL '+05:30' HOUR TO MINUTE"}) {
    // The zone changes only how the server writes the instant. Whatever offset its text carries,
    // the conversion must lead back to 10:20:30 UTC.
    Run(*query, std::string("SET TIME ZONE ") + zone);
    Run(*query, "SELECT '2016-01-28 10:20:30+00'::timestamptz AS t", true);
    EXPECT_NEAR(Field("t").AsDateTime(), At(2016, 1, 28, 10, 20, 30), 1e-9) << zone << " " << Field("t").AsString();
    query->Close();
  }
}

TEST_F(PostgreSQLDriverTest, AffectedRowsNavigationAndErrors) {
  Run(*query, "DROP TABLE IF EXISTS nav");
  Run(*query, "CREATE TABLE nav (id int4)");
  Run(*query, "INSERT INTO nav SELECT generate_series(1, 5)");
  EXPECT_EQ(query->AffectedRows(), 5);
  Run(*query, "UPDATE nav SET id = id WHERE id > 2");
  EXPECT_EQ(query->AffectedRows(), 3);
  // Matching no row is a success with a count of 0, not an error.
  Run(*query, "DELETE FROM nav WHERE id > 100");
  EXPECT_EQ(query->AffectedRows(), 0);

  Run(*query, "SELECT id FROM nav ORDER BY id", true);
  // For a SELECT the count is the number of rows in the result.
  EXPECT_EQ(query->AffectedRows(), 5);
  // From row 1 the moves lead to 1, then 1 + 3 = 4, then 4 - 2 = 2. Ten more from there pass the
  // fifth row and stop at Eof.
  query->MoveBy(0);
  EXPECT_EQ(query->FieldUTF8ByName("id"), "1");
  query->MoveBy(3);
  EXPECT_EQ(query->FieldUTF8ByName("id"), "4");
  query->MoveBy(-2);
  EXPECT_EQ(query->FieldUTF8ByName("id"), "2");
  query->MoveBy(10);
  EXPECT_TRUE(query->Eof());
  query->Close();

  Run(*query, "SELECT id FROM nav WHERE id = 3", true);
  EXPECT_FALSE(query->Eof());
  query->Next();
  EXPECT_TRUE(query->Eof());
  query->Close();
  // An empty result is at Eof as soon as it is opened.
  Run(*query, "SELECT id FROM nav WHERE id > 100", true);
  EXPECT_TRUE(query->Eof());
  query->Close();

  struct ErrorCase {
    const char* sql;
    bool open;
    const char* start;
  };
  // Three ways to fail. The first is an error from the server. In the other two the server accepts
  // the statement, but its answer does not fit the call: rows where none were asked for, or no
  // rows where a result was to be opened. The server has no error text then, hence "No message".
  const ErrorCase errors[] = {
      {"SELECT nope FROM nav", true, "Error executing SQL \"SELECT nope FROM nav\" : ERROR:  column \"nope\""},
      {"SELECT id FROM nav", false,
       "Error '' occured while executing SQL statement \"SELECT id FROM nav\" : No message"},
      {"INSERT INTO nav VALUES (9)", true, "Error executing SQL \"INSERT INTO nav VALUES (9)\" : No message"},
  };
  for (const ErrorCase& c : errors) {
    try {
      Run(*query, c.sql, c.open);
      FAIL() << c.sql;
    } catch (const EPostgreSQLException& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.start, 0), 0u) << e.what();
    }
    // Ends the failed run, so that the next case can use the same query.
    query->Close();
  }
  // The INSERT ran before its Open failed.
  Run(*query, "SELECT count(*) AS n FROM nav WHERE id = 9", true);
  EXPECT_EQ(query->FieldUTF8ByName("n"), "1");
}

// A transaction that a failed statement aborted cannot commit: the server
// rolls it back, and COMMIT in any spelling reports that instead of success.
TEST_F(PostgreSQLDriverTest, CommitOfAnAbortedTransactionFails) {
  Run(*query, "DROP TABLE IF EXISTS aborted");
  Run(*query, "CREATE TABLE aborted (id int4 PRIMARY KEY)");
  // The empty text stands for the Commit method; the others go to the server as plain statements.
  // They cover a leading blank, lower case, a trailing semicolon and END, which PostgreSQL takes
  // as COMMIT.
  for (const char* commit : {"", "COMMIT", " commit work;", "END"}) {
    ASSERT_TRUE(query->BeginTransaction());
    Run(*query, "INSERT INTO aborted VALUES (1)");
    // The duplicate key makes the server abort the transaction, while the session stays open.
    EXPECT_THROW(Run(*query, "INSERT INTO aborted VALUES (1)"), EPostgreSQLException);
    if (*commit == 0) {
      EXPECT_FALSE(query->Commit());
      query->Rollback();
    } else {
      try {
        Run(*query, commit);
        FAIL() << commit;
      } catch (const EPostgreSQLException& e) {
        // PostgreSQL answers COMMIT in an aborted transaction with a rollback and no error of its
        // own. The exception therefore has to come from the driver, under the state for a failed
        // transaction.
        EXPECT_EQ(e.SQLState, "25P02") << e.what();
      }
      query->Rollback();
    }
    Run(*query, "SELECT count(*) AS n FROM aborted", true);
    // The first INSERT must be gone as well. The next pass inserts the same key again and would
    // fail too early if it were still there.
    EXPECT_EQ(query->FieldUTF8ByName("n"), "0") << commit;
    query->Close();
  }
  // A transaction without a failure still commits.
  ASSERT_TRUE(query->BeginTransaction());
  Run(*query, "INSERT INTO aborted VALUES (2)");
  EXPECT_TRUE(query->Commit());
  Run(*query, "SELECT count(*) AS n FROM aborted", true);
  EXPECT_EQ(query->FieldUTF8ByName("n"), "1");
  query->Close();
  Run(*query, "DROP TABLE aborted");
}

TEST_F(PostgreSQLDriverTest, EscapingAndByteaRoundTrip) {
  EXPECT_EQ(query->EscapeStringData("it's"), "it''s");
  // Text is cleaned as UTF-8 first: a stray byte and a control become blanks.
  EXPECT_EQ(query->EscapeStringData(std::string("a\xff") + "b\x01" + "c\r\n"), "a b c\r\n");

  // Seven bytes with those that need care: zeros, a control, a quote, a backslash and 0xFF. The
  // length is given because the first byte is already a zero.
  const std::string bytes("\0\x01'\\\xff\0z", 7);
  const std::string literal = query->EscapeBinaryData(bytes);
  EXPECT_EQ(query->UnEscapeBinaryData(literal), bytes);
  // The check above undoes the escaping locally; this one has the server read the literal, so both
  // must agree on the format.
  Run(*query, "SELECT '" + literal + "'::bytea AS b", true);
  EXPECT_EQ(query->FieldUTF8ByName("b"), bytes);
  query->Close();
  // "\x" with no digits is the hex form of an empty bytea.
  EXPECT_EQ(query->UnEscapeBinaryData("\\x"), "");
}

TEST_F(PostgreSQLDriverTest, NotificationsWaitAndSessionPid) {
  auto other = Connect(test::PostgreSQLServer().ConnectionText());
  auto sender = NewQuery(*other);

  Run(*query, "SELECT pg_backend_pid() AS pid", true);
  // The server's own answer is the reference for GetSessionPid, which must name the session of
  // this query's connection and not the sender's.
  const int32_t pid = query->FieldByName("pid")->AsInteger();
  query->Close();
  EXPECT_EQ(query->GetSessionPid(), pid);
  EXPECT_NE(sender->GetSessionPid(), pid);

  Run(*query, "LISTEN gs_channel");
  // LISTEN comes before the first NOTIFY, since a session gets only what is sent after it began to
  // listen. With nothing sent yet the list is empty, not null.
  EXPECT_EQ(query->PickupNotifications()->Count(), 0);
  Run(*sender, "NOTIFY gs_channel, 'first'");
  Run(*sender, "NOTIFY gs_channel");
  // The notifications were sent before the wait: it returns at once. The
  // second may follow in a later packet; pick up until both are in.
  struct TSeen {
    std::string Channel, Extra;
    int32_t Pid;
  };
  std::vector<TSeen> seen;
  auto pickUp = [&] {
    std::unique_ptr<TDBNotificationList> list = query->PickupNotifications();
    // The list is gone when pickUp returns, so channel, extra text and process id are copied into
    // seen.
    for (int32_t i = 0; i < list->Count(); ++i) seen.push_back({(*list)[i]->Channel, (*list)[i]->Extra, (*list)[i]->Pid});
  };
  query->WaitForActivity();
  pickUp();
  // At most 250 rounds of 20 ms, about five seconds, so a missing notification ends in the size
  // check below and not in an endless loop.
  for (int attempt = 0; seen.size() < 2 && attempt < 250; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pickUp();
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Channel, "gs_channel");
  EXPECT_EQ(seen[0].Extra, "first");
  // Pid is that of the session that sent the notification, not of the one listening.
  EXPECT_EQ(seen[0].Pid, sender->GetSessionPid());
  EXPECT_EQ(seen[1].Extra, "");
  // Picking up takes notifications out, so none is delivered twice.
  EXPECT_EQ(query->PickupNotifications()->Count(), 0);

  // A closed connection has no socket to wait on. The call must report that at once, as a wait
  // could never end.
  conn->Close();
  try {
    query->WaitForActivity();
    FAIL();
  } catch (const EPostgreSQLException& e) {
    EXPECT_STREQ(e.what(), "WaitForActivity - PQsocket");
  }
}

// Statements with bound values, run through the layer as every caller does.
class PostgreSQLPreparedTest : public PostgreSQLDriverTest {
protected:
  // The base SetUp has to run first because it opens the connection and creates the query used
  // here.
  void SetUp() override {
    PostgreSQLDriverTest::SetUp();
    Run(*query, "DROP TABLE IF EXISTS prep");
    Run(*query, "CREATE TABLE prep (id int4 PRIMARY KEY, name text)");
  }
  // Runs sql with the values bound in order, numbers as integers.
  static void RunBound(TDBQuery& q, const std::string& sql, const std::vector<std::string>& values, bool open = false,
                       bool retry = false) {
    // The order is fixed: the text is set first, Prepare works on that text, and the values are
    // bound after it. The second argument of ExecSQL tells it that the statement has bound values.
    q.SQL().Clear();
    q.SQL().Add(sql);
    q.Prepare(retry);
    // Positions start at 1, so values[0] goes to $1. Values are passed as text, also for the int4
    // column, which is why "x" as an id fails only when the statement runs.
    for (size_t i = 0; i < values.size(); ++i) q.BindString(static_cast<int32_t>(i + 1), values[i]);
    q.ExecSQL(open, true, retry, false);
  }
  // How many statements the session holds prepared on the server.
  std::string ServerPrepared(const std::string& like = "%") {
    // pg_prepared_statements shows only the session that asks, so the count needs a query on the
    // same connection. It is a query of its own, which leaves the text and result of the test's
    // query alone.
    auto q = NewQuery(*conn);
    Run(*q, "SELECT count(*) AS n FROM pg_prepared_statements WHERE statement LIKE '" + like + "'", true);
    const std::string n = q->FieldUTF8ByName("n");
    q->Close();
    return n;
  }
  TPostgreSQLDatabase& Database() { return static_cast<TPostgreSQLDatabase&>(*conn->ConnectionInstance); }

  static constexpr const char* kInsert = "INSERT INTO prep (id, name) VALUES ($1, $2)";
  static constexpr const char* kSelect = "SELECT * FROM prep WHERE id = $1";
};

TEST_F(PostgreSQLPreparedTest, RepeatedTextsArePreparedOnceAndKeepTheirValues) {
  // Values that could go wrong on the way: a quote, text that looks like a marker, an empty string
  // that must not turn into null, and a letter beyond ASCII.
  const std::vector<std::vector<std::string>> rows = {
      {"1", "first"}, {"2", "it's"}, {"3", "$1"}, {"4", ""}, {"5", "fünf"}};
  for (const auto& row : rows) RunBound(*query, kInsert, row);
  // Run once, the text went unprepared; from its second run on, one prepared
  // statement served each of the others.
  EXPECT_EQ(ServerPrepared("INSERT INTO prep%"), "1");
  // Two passes over five rows are ten runs of one text with changing values. Each must show the
  // name of its own row, not one left from an earlier run.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& row : rows) {
      RunBound(*query, kSelect, {row[0]}, true);
      EXPECT_EQ(query->FieldUTF8ByName("name"), row[1]) << row[0];
      query->Close();
    }
  }
  EXPECT_EQ(ServerPrepared("SELECT * FROM prep%"), "1");
  Run(*query, "SELECT count(*) AS n, sum(id) AS s FROM prep", true);
  EXPECT_EQ(query->FieldUTF8ByName("n") + " " + query->FieldUTF8ByName("s"), "5 15");
  query->Close();

  // Many texts each run twice: the least recently used make room, and the
  // server keeps no more than the connection knows of.
  for (int i = 0; i < 100; ++i) {
    const std::string sql = "SELECT $1::int4 + " + std::to_string(i) + " AS v";
    for (int run = 0; run < 2; ++run) {
      RunBound(*query, sql, {std::to_string(run)}, true);
      EXPECT_EQ(query->FieldUTF8ByName("v"), std::to_string(i + run));
      query->Close();
    }
  }
  EXPECT_LE(Database().PreparedCount(), 64u);
  // Equal counts show that a statement dropped from the connection's list was released on the
  // server too, and did not pile up there.
  EXPECT_EQ(ServerPrepared(), std::to_string(Database().PreparedCount()));
}

TEST_F(PostgreSQLPreparedTest, FailuresAfterPreparingAreReportedAndTheStatementStaysUsable) {
  // Two runs are needed before the text is prepared, so the failures below hit the prepared
  // statement.
  RunBound(*query, kInsert, {"1", "a"});
  RunBound(*query, kInsert, {"2", "b"});
  ASSERT_EQ(ServerPrepared("INSERT INTO prep%"), "1");
  struct TCase {
    std::vector<std::string> values;
    const char* state;
    const char* message;
  };
  // The first fails on the table's key, the second on turning "x" into an integer. Both must carry
  // the server's state and the statement's text, as the caller would see without preparing.
  const TCase failures[] = {
      {{"1", "again"}, "23505", "duplicate key value violates unique constraint"},
      {{"x", "y"}, "22P02", "invalid input syntax for type integer"},
  };
  for (const TCase& c : failures) {
    try {
      RunBound(*query, kInsert, c.values);
      FAIL() << c.values[0];
    } catch (const EPostgreSQLException& e) {
      EXPECT_EQ(e.SQLState, c.state);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(kInsert), std::string::npos) << e.what();
    }
  }
  // Inside a transaction the failure aborts it as an unprepared one would.
  ASSERT_TRUE(query->BeginTransaction());
  RunBound(*query, kInsert, {"3", "c"});
  EXPECT_THROW(RunBound(*query, kInsert, {"3", "c"}), EPostgreSQLException);
  try {
    RunBound(*query, kInsert, {"4", "d"});
    FAIL();
  } catch (const EPostgreSQLException& e) {
    // Key 4 is free, so the refusal comes from the aborted transaction and not from the row.
    EXPECT_EQ(e.SQLState, "25P02") << e.what();
  }
  query->Rollback();
  // The rollback removed the first row 3 as well, so the same key goes in now, through the same
  // statement.
  RunBound(*query, kInsert, {"3", "c"});

  // A table changed under a prepared SELECT: it is prepared again and shows
  // the new column.
  RunBound(*query, kSelect, {"1"}, true);
  query->Close();
  RunBound(*query, kSelect, {"1"}, true);
  query->Close();
  Run(*query, "ALTER TABLE prep ADD COLUMN extra int4 DEFAULT 7");
  // PostgreSQL refuses a prepared statement whose result columns have changed. The caller must not
  // notice: row 1 comes back with its name "a" and the new column's default 7, hence "a7".
  RunBound(*query, kSelect, {"1"}, true);
  EXPECT_EQ(query->FieldUTF8ByName("name") + query->FieldUTF8ByName("extra"), "a7");
  query->Close();
  // The statement that was replaced must not stay behind on either side.
  EXPECT_EQ(ServerPrepared(), std::to_string(Database().PreparedCount()));
  Run(*query, "SELECT count(*) AS n FROM prep", true);
  EXPECT_EQ(query->FieldUTF8ByName("n"), "3");
}

TEST_F(PostgreSQLPreparedTest, AReconnectedSessionPreparesAgain) {
  for (const std::string& id : {"1", "2"}) RunBound(*query, kInsert, {id, "before"});
  ASSERT_EQ(Database().PreparedCount(), 1u);
  // Closed and opened: the new session has none of the old statements.
  conn->Close();
  conn->Open(false);
  // Prepared statements end with their session. A count kept over the reconnect would make the
  // driver run names the new session does not know.
  EXPECT_EQ(Database().PreparedCount(), 0u);
  for (const std::string& id : {"3", "4"}) RunBound(*query, kInsert, {id, "reopened"});
  // The server ends the session: the query's retry opens a new one.
  auto killer = Connect(test::PostgreSQLServer().ConnectionText());
  auto kill = NewQuery(*killer);
  // The process id is read before the session ends. A second connection ends it, so the query
  // finds out only at its next run.
  Run(*kill, "SELECT pg_terminate_backend(" + std::to_string(query->GetSessionPid()) + ")", true);
  kill->Close();
  // Row 5 meets the dead session and is run again in a new one; row 6 then runs there, where the
  // text has to be prepared anew.
  for (const std::string& id : {"5", "6"}) RunBound(*query, kInsert, {id, "retried"}, false, true);
  EXPECT_EQ(ServerPrepared(), std::to_string(Database().PreparedCount()));
  Run(*query, "SELECT string_agg(id || name, ',' ORDER BY id) AS r FROM prep", true);
  // Each id appears once with the right word, so the retry neither lost a row nor inserted one
  // twice.
  EXPECT_EQ(query->FieldUTF8ByName("r"), "1before,2before,3reopened,4reopened,5retried,6retried");
}

}  // namespace
}  // namespace gs
