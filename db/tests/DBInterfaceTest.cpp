// The connection, query and query builder on each database kind: SQLite and
// the real servers of testsupport/DBTestServers.h.
#include "db/DBInterface.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/DBMainUnitRows.h"
#include "db/FBLSimple.h"
#include "db/mysqldb.h"
#include "db/postgredb.h"
#include "db/sqlitedb.h"
#include "testsupport/DBTestServers.h"
#include "testsupport/DBTestSupport.h"
#include "platform/DateTimeCore.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

TEST_P(DBKindTest, WalksRowsAndCountsForTheCloseLine) {
  AddUser(1, "ann", "2016-01-28 10:20:30");
  AddUser(2, "bob", "2016-01-28");
  test::TDebugLogCapture log(3);
  query->SQL().Clear();
  query->SQL().Add("SELECT id, name, stamp FROM users ORDER BY id");
  query->Open();
  std::vector<std::string> names;
  while (!query->Eof()) {
    names.push_back(query->FieldUTF8ByName("name"));
    query->Next();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "bob"}));
  query->MoveBy(-5);
  EXPECT_EQ(query->FieldUTF8ByIndex(1), "ann");
  TDateTime expected = 0, time = 0;
  TryEncodeDate(2016, 1, 28, expected);
  TryEncodeTime(10, 20, 30, 0, time);
  EXPECT_DOUBLE_EQ(query->FieldDateTimeByName("stamp"), expected + time);
  EXPECT_DOUBLE_EQ(query->FieldDateTimeByIndex(2), expected + time);
  query->Close();
  EXPECT_EQ(log.Count("(NEXT called 2 times, SurelyNotEmpty=1 ),"), 1u) << log.All();

  query->SQL().Clear();
  query->SQL().Add("SELECT id FROM users WHERE id > 5");
  query->Open();
  EXPECT_TRUE(query->Eof());
  EXPECT_FALSE(query->NotEmpty);
  query->Close();
  EXPECT_EQ(log.Count("(NEXT called 0 times, SurelyNotEmpty=0 ),"), 1u) << log.All();
  // Every statement logs itself and its run time.
  EXPECT_GE(log.Count(")->SELECT id FROM users WHERE id > 5"), 1u);
  EXPECT_GE(log.Count(" ms]"), 2u);
}

// The statement line quotes the text (its first 500 bytes when shortened);
// a failed statement logs the error followed by the text.
TEST_P(DBKindTest, StatementLinesQuoteTheTextAndFailures) {
  const std::string sql = "SELECT id FROM users WHERE name = '" + std::string(600, 'x') + "'";
  test::TDebugLogCapture log(1);
  for (const bool shorten : {false, true}) {
    query->SQL().Clear();
    query->SQL().Add(sql);
    query->ExecSQL(true, false, true, shorten);
    query->Close();
  }
  std::vector<size_t> quoted;
  for (const std::string& line : log.Lines())
    if (const size_t at = line.find(")->SELECT id FROM users"); at != std::string::npos) {
      EXPECT_EQ(sql.compare(0, line.size() - at - 3, line, at + 3), 0) << line;
      quoted.push_back(line.size() - at - 3);
    }
  EXPECT_EQ(quoted, (std::vector<size_t>{sql.size(), 500}));

  const std::string bad = "SELECT nosuchcolumn FROM users";
  query->SQL().Clear();
  query->SQL().Add(bad);
  EXPECT_ANY_THROW(query->ExecSQL(true, false, true, false));
  size_t failures = 0;
  for (const std::string& line : log.Lines())
    failures += line.find(")->") == std::string::npos && line.size() > bad.size() &&
                line.compare(line.size() - bad.size() - 1, std::string::npos, " " + bad) == 0;
  EXPECT_EQ(failures, 1u) << log.All();
}

TEST_P(DBKindTest, TransactionsCommitAndRollBack) {
  EXPECT_TRUE(query->BeginTransaction());
  EXPECT_TRUE(query->InTransaction);
  AddUser(1, "a");
  query->Rollback();
  EXPECT_FALSE(query->InTransaction);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "0");

  EXPECT_TRUE(query->BeginTransaction());
  AddUser(2, "b");
  EXPECT_TRUE(query->Commit());
  EXPECT_FALSE(query->InTransaction);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "1");
  // A commit without a transaction fails by its result, not by raising
  // (the servers accept it with a warning, the ODBC driver manager's call
  // outside a transaction succeeds).
  if (GetParam().Kind == dbtSQLite && !GetParam().ODBC) {
    EXPECT_FALSE(query->Commit());
  }
}

// Ends the server session of a query's connection from a second connection
// of the same account (MariaDB tells socket and TCP users apart).
void EndSession(TDBType kind, const std::string& text, TDBQuery& victim) {
  const char* sessionSQL = kind == dbtPostgre ? "SELECT pg_backend_pid()"
                           : kind == dbtMySQL ? "SELECT CONNECTION_ID()"
                                              : "SELECT CURRENT_CONNECTION FROM RDB$DATABASE";
  test::RunSQL(victim, sessionSQL, true);
  const std::string session = victim.FieldUTF8ByIndex(0);
  victim.Close();
  auto killer = test::OpenConnection(text);
  auto k = test::NewQuery(*killer);
  if (kind == dbtPostgre)
    test::RunSQL(*k, "SELECT pg_terminate_backend(" + session + ")", true);
  else if (kind == dbtMySQL)
    test::RunSQL(*k, "KILL " + session);
  else
    test::RunSQL(*k, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + session);
  k->Close();
}

// A statement outside a transaction whose connection the server ended runs
// again once on a new connection: PostgreSQL and MariaDB over TCP speak TLS
// here, where the client's texts for the loss differ from the plain ones.
TEST_P(DBKindTest, ALostConnectionIsReopenedForOneStatement) {
  if (!GetParam().Server) GTEST_SKIP() << "server kinds only";
  const std::string text = Text("kind");
  auto c = test::OpenConnection(text);
  auto q = test::NewQuery(*c);
  EndSession(GetParam().Kind, text, *q);
  TDBQueryBuilder b;
  b.Append("INSERT INTO users (id, name) VALUES (%s, %s)", {1, std::string("t")});
  std::string err;
  EXPECT_TRUE(b.ProcessQuery(*q, err, false, nullptr, false, true)) << err;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "1");
}

// The server drops a connection in the middle of a transaction: what ran of
// it is gone, nothing more of it may run in autocommit on a new connection,
// and the commit fails. (SQLite: DBRetryTest.)
TEST_P(DBKindTest, ALostConnectionEndsTheTransaction) {
  if (!GetParam().Server) GTEST_SKIP() << "server kinds only";
  test::TDBServer& server = GetParam().Server();
  // MariaDB through its local socket, where the loss was first seen.
  const TDBType kind = GetParam().Kind;
  const std::string text = kind == dbtMySQL ? server.ConnectionText(server.SocketDir) : Text("kind");
  auto c = test::OpenConnection(text);
  auto q = test::NewQuery(*c);
  const auto insert = [&](int32_t id) {
    TDBQueryBuilder b;
    b.Append("INSERT INTO users (id, name) VALUES (%s, %s)", {id, std::string("t")});
    std::string err;
    return b.ProcessQuery(*q, err, false, nullptr, false, true);
  };
  ASSERT_TRUE(q->BeginTransaction());
  ASSERT_TRUE(insert(1));
  EndSession(kind, text, *q);
  EXPECT_FALSE(insert(2));
  EXPECT_FALSE(insert(3));
  EXPECT_FALSE(q->Commit());
  EXPECT_FALSE(q->InTransaction);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "0");
  // After it the query reconnects for a statement of its own.
  EXPECT_TRUE(insert(4));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "1");
}

TEST_P(DBKindTest, BuilderBindsValuesAndReportsTheStatement) {
  const std::string tricky = "it's a \\ back'slash";
  AddUser(1, tricky);
  AddUser(2, "dom1");
  TDBQueryBuilder b;
  b.Append("SELECT id FROM users WHERE name = %s OR name = %s", {tricky, std::string("dom1")});
  std::string err, sql;
  int64_t affected = -1;
  ASSERT_TRUE(b.ProcessQuery(*query, err, true, &sql, false, true, &affected)) << err;
  EXPECT_EQ(sql, "SELECT id FROM users WHERE name = " + SQLParameterMarker(GetParam().Kind, 1) + " OR name = " +
                     SQLParameterMarker(GetParam().Kind, 2) + tricky + ",dom1,");
  int rows = 0;
  for (; !query->Eof(); query->Next()) ++rows;
  EXPECT_EQ(rows, 2);
  query->Close();

  // The literal form, for logs: escaped by the kind's rules.
  TDBDetails details;
  GetDBDetails(GetParam().Kind, details);
  EXPECT_EQ(b.FormatSQL(*query), "SELECT id FROM users WHERE name = '" + EscapeSQLString(tricky, details, false) +
                                     "' OR name = 'dom1'");

  TDBQueryBuilder update;
  update.Append("UPDATE users SET stamp = %s WHERE id > %s", {std::string("x"), int64_t{0}});
  ASSERT_TRUE(update.ProcessQuery(*query, err, false, nullptr, false, true, &affected)) << err;
  EXPECT_EQ(affected, 2);

  TDBQueryBuilder failing;
  failing.Append("SELECT nope FROM users WHERE id = %s", {1});
  EXPECT_FALSE(failing.ProcessQuery(*query, err, true, nullptr, false, true));
  // Firebird names the column in capitals.
  EXPECT_TRUE(err.find("nope") != std::string::npos || err.find("NOPE") != std::string::npos) << err;
  EXPECT_THROW(failing.ProcessQuery(*query, err, true, nullptr, true, true), EDatabaseError);
}

// Rows inserted one after another through the builder reuse the query's
// statement and its bind records: each row keeps its own values across a
// failed row and a statement of another parameter count in between.
TEST_P(DBKindTest, BuilderRowsKeepTheirOwnValues) {
  DropTable("p");
  Exec("CREATE TABLE p (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(300))");
  struct Row {
    int id;
    std::string name;  // empty: the id alone is inserted (name NULL)
    bool fails;
  };
  const Row rows[] = {{1, std::string(250, 'l'), false}, {2, "two", false}, {1, "dup", true},
                      {3, "", false},                    {4, "four", false}, {5, "", false}};
  std::string err;
  for (const Row& row : rows) {
    TDBQueryBuilder b;
    if (row.name.empty())
      b.Append("INSERT INTO p (id) VALUES (%s)", {row.id});
    else
      b.Append("INSERT INTO p (id, name) VALUES (%s, %s)", {row.id, row.name});
    EXPECT_EQ(b.ProcessQuery(*query, err, false, nullptr, false, true), !row.fails) << row.id << " " << err;
  }
  query->SQL().Clear();
  query->SQL().Add("SELECT id, name FROM p ORDER BY id");
  query->Open();
  std::vector<std::string> stored;
  for (; !query->Eof(); query->Next())
    stored.push_back(query->FieldUTF8ByIndex(0) + ":" + query->FieldUTF8ByIndex(1));
  query->Close();
  EXPECT_EQ(stored, (std::vector<std::string>{"1:" + std::string(250, 'l'), "2:two", "3:", "4:four", "5:"}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM p WHERE name IS NULL"), "2");
}

// A builder run again with the same template keeps the statement text it
// left on the query unless something changed that text in between; then
// its own statement runs again, whatever the change was.
TEST_P(DBKindTest, BuilderRunsItsOwnStatementWhateverRanBetween) {
  struct Between {
    const char* what;
    std::function<void()> run;
  };
  const Between betweens[] = {
      {"nothing", [] {}},
      {"a statement of the caller", [&] { Scalar(SelectConstants("1")); }},
      {"the text edited in place", [&] { query->SQL().SetStrings(0, "DELETE FROM users"); }},
      {"a transaction",
       [&] {
         ASSERT_TRUE(query->BeginTransaction());
         ASSERT_TRUE(query->Commit());
       }},
  };
  int32_t id = 0;
  for (const Between& between : betweens) {
    AddUser(++id, "a");
    between.run();
    AddUser(++id, between.what);
    // The query's text is the statement that ran (error lines quote it).
    EXPECT_EQ(query->SQL().Text().rfind("INSERT INTO users", 0), 0u) << between.what;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), std::to_string(id)) << between.what;
    EXPECT_EQ(Scalar("SELECT name FROM users WHERE id = " + std::to_string(id)), between.what);
  }
}

// A zero byte in bound text would reach some servers cut short ("ann\0x"
// stored or matched as "ann"), and SQLite's text reading stops there: the
// value is refused on every kind instead.
TEST_P(DBKindTest, TextWithAZeroByteIsRefused) {
  AddUser(1, "ann");
  const std::string withZero("ann\0evil", 8);
  std::string err;
  TDBQueryBuilder insert;
  insert.Append("INSERT INTO users (id, name) VALUES (%s, %s)", {2, withZero});
  EXPECT_FALSE(insert.ProcessQuery(*query, err, false, nullptr, false, true));
  EXPECT_NE(err.find("zero byte"), std::string::npos) << err;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "1");

  TDBQueryBuilder select;
  select.Append("SELECT id FROM users WHERE name = %s", {withZero});
  EXPECT_FALSE(select.ProcessQuery(*query, err, true, nullptr, false, true));
  EXPECT_NE(err.find("zero byte"), std::string::npos) << err;
  // The query stays usable.
  EXPECT_EQ(Scalar("SELECT name FROM users"), "ann");
}

TEST_P(DBKindTest, BuilderClosesUnlessOpenIsAsked) {
  AddUser(1, "a");
  test::TDebugLogCapture log(3);
  TDBQueryBuilder b;
  b.Append("SELECT name FROM users WHERE id = %s", {1});
  std::string err;
  ASSERT_TRUE(b.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  EXPECT_EQ(log.Count("Query.Close("), 1u);
  ASSERT_TRUE(b.ProcessQuery(*query, err, true, nullptr, false, true)) << err;
  EXPECT_EQ(log.Count("Query.Close("), 1u);
  EXPECT_EQ(query->FieldUTF8ByName("name"), "a");
  query->Close();
}

// Asked for its text or not, ProcessQuery runs the same statement: the
// same rows change and are counted. A value that does not bind runs
// nothing either way, and the count is left as it was.
TEST_P(DBKindTest, BuilderRunsTheSameWhetherItsTextIsAskedOrNot) {
  AddUser(1, "a");
  AddUser(2, "b");
  for (const bool withText : {false, true}) {
    SCOPED_TRACE(withText ? "with the text" : "without the text");
    const std::string stamp = withText ? "t" : "n";
    std::string err, sql;
    int64_t affected = -1;
    TDBQueryBuilder update;
    update.Append("UPDATE users SET stamp = %s WHERE id >= %s", {stamp, 1});
    ASSERT_TRUE(update.ProcessQuery(*query, err, false, withText ? &sql : nullptr, false, true, &affected)) << err;
    EXPECT_EQ(affected, 2);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users WHERE stamp = '" + stamp + "'"), "2");

    TDBQueryBuilder refused;
    refused.Append("UPDATE users SET stamp = %s WHERE id = %s", {std::string("r"), true});
    EXPECT_FALSE(refused.ProcessQuery(*query, err, false, withText ? &sql : nullptr, false, true, &affected));
    EXPECT_EQ(err, "Invalid arguments to ProcessQuery");
    EXPECT_EQ(affected, 2);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users WHERE stamp = 'r'"), "0");
  }
}

TEST_P(DBKindTest, BuilderParameterKinds) {
  TDBQueryBuilder b;
  b.Append("SELECT %s", {true});
  EXPECT_EQ(b.GetVarList().size(), 1u);
  try {
    b.FormatSQL(*query);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid arguments to FormatSQL");
  }
  std::string err;
  EXPECT_FALSE(b.ProcessQuery(*query, err, true, nullptr, false, true));
  EXPECT_EQ(err, "Invalid arguments to ProcessQuery");

  TDBQueryBuilder c;
  c.Append("a = %s", {1});
  try {
    c.Append(" AND b = %s AND c = %s", {2, 1.5});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "incorrect call to querybuilder");
  }
  EXPECT_EQ(c.GetQueryPattern(), "a = %s");
  EXPECT_EQ(c.GetVarList().size(), 2u);

  TDBQueryBuilder cond;
  cond.AppendStringCondition("WHERE", "A_Name", "");
  EXPECT_EQ(cond.GetQueryPattern(), "WHERE (A_Name = '') ");
  EXPECT_TRUE(cond.GetVarList().empty());
  TDBQueryBuilder cond2;
  cond2.AppendStringCondition("WHERE", "A_Name", "x");
  EXPECT_EQ(cond2.GetQueryPattern(), "WHERE (A_Name=%s) ");
  EXPECT_EQ(cond2.GetVarList().size(), 1u);

  TDBQueryBuilder joined;
  EXPECT_TRUE(joined.IsEmpty());
  joined.Append("SELECT id FROM users WHERE ");
  joined.Append(cond2);
  EXPECT_EQ(joined.GetQueryPattern(), "SELECT id FROM users WHERE WHERE (A_Name=%s) ");

  // An undoubled "%" fails the format step: logged, and the statement fails.
  test::TErrorLogCapture errors;
  TDBQueryBuilder percent;
  percent.Append("SELECT id FROM users WHERE name LIKE '100%' AND id = %s", {1});
  EXPECT_FALSE(percent.ProcessQuery(*query, err, true, nullptr, false, true));
  ASSERT_EQ(errors.Lines().size(), 1u);
  EXPECT_EQ(errors.Lines()[0].rfind("Invalid variable in strings.dat -", 0), 0u);
}

TEST_P(DBKindTest, SecretsStayOutOfLogsAndTexts) {
  const std::string secret = "Pa55-word'x";
  test::TDebugLogCapture log(3);
  TDBQueryBuilder b;
  b.Append("INSERT INTO users (id, name) VALUES (%s, ", {7});
  b.AppendSecret("%s)", secret);
  std::string err, sql;
  ASSERT_TRUE(b.ProcessQuery(*query, err, false, &sql, false, true)) << err;
  EXPECT_EQ(sql.find(secret), std::string::npos);
  EXPECT_NE(sql.find("7,***,"), std::string::npos) << sql;
  EXPECT_EQ(b.FormatSQL(*query), "INSERT INTO users (id, name) VALUES (7, '***')");
  EXPECT_EQ(log.All().find(secret), std::string::npos) << log.All();
  EXPECT_EQ(log.Count("Bind(2)->***"), 1u) << log.All();
  EXPECT_EQ(Scalar("SELECT name FROM users WHERE id = 7"), secret);
}

// Each bound value has its debug line, in order; a value refused for a
// zero byte has none, and neither has any value after it.
TEST_P(DBKindTest, BuilderLogsEveryBindUpToARefusedValue) {
  struct Case {
    std::vector<TVarRec> params;
    bool runs;
    std::vector<const char*> lines;  // the "Bind(" lines, in order
  };
  const Case cases[] = {
      {{7, std::string("ann"), std::string()}, true, {"Bind(1)->7", "Bind(2)->ann", "Bind(3)->"}},
      // Run again on the kept statement, its binds are logged the same.
      {{10, std::string("bob"), std::string("x")}, true, {"Bind(1)->10", "Bind(2)->bob", "Bind(3)->x"}},
      {{8, std::string("a\0b", 3), std::string("s")}, false, {"Bind(1)->8"}},
      {{std::string("x\0", 2), 9, std::string("t")}, false, {}},
  };
  for (const Case& c : cases) {
    test::TDebugLogCapture log(1);
    TDBQueryBuilder b;
    b.AppendVariantArray("INSERT INTO users (id, name, stamp) VALUES (%s, %s, %s)", c.params);
    std::string err;
    EXPECT_EQ(b.ProcessQuery(*query, err, false, nullptr, false, true), c.runs) << err;
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines())
      if (const size_t at = line.find("Bind("); at != std::string::npos) lines.push_back(line.substr(at));
    EXPECT_EQ(lines, std::vector<std::string>(c.lines.begin(), c.lines.end())) << log.All();
  }
}

TEST_P(DBKindTest, OracleNamedBindsAndEmptyStringRewrite) {
  // Named markers (":name") are SQL only to SQLite among these drivers.
  if (GetParam().Kind != dbtSQLite) GTEST_SKIP() << "named parameters are an Oracle and SQLite form";
  AddUser(1, "user1");
  AddUser(2, "dom1");
  Exec("INSERT INTO users (id, name) VALUES (3, NULL)");
  // The named-parameter path of the Oracle kind, on this kind's driver.
  const TDBType kind = conn->DBType;
  conn->DBType = dbtOracle;
  TDBQueryBuilder b;
  b.Append("SELECT id FROM users WHERE name = %s OR name = %s ORDER BY id", {"user1", "dom1"});
  std::string err, sql;
  ASSERT_TRUE(b.ProcessQuery(*query, err, true, &sql, false, true)) << err;
  EXPECT_EQ(sql, "SELECT id FROM users WHERE name = :myvariable_1 OR name = :myvariable_2 ORDER BY id" "user1,dom1,");
  EXPECT_EQ(query->FieldUTF8ByIndex(0), "1");
  query->Close();

  TDBQueryBuilder empty;
  empty.Append("SELECT id FROM users");
  empty.AppendStringCondition(" WHERE", "name", "");
  ASSERT_TRUE(empty.ProcessQuery(*query, err, true, &sql, false, true)) << err;
  EXPECT_EQ(SQLText(query->SQL()), "SELECT id FROM users WHERE (name IS NULL) ");
  EXPECT_EQ(query->FieldUTF8ByIndex(0), "3");
  query->Close();
  conn->DBType = kind;
}

// Client text that tries to leave its value: stored and found as it is, and
// nothing else in the table changes.
TEST_P(DBKindTest, InjectionTableChangesNothingElse) {
  const std::string attacks[] = {
      "' OR '1'='1",
      "x'); DROP TABLE users; --",
      "a\\' OR 1=1 --",
      "1 UNION SELECT name FROM sqlite_master",
      "admin'--",
      "\"; DELETE FROM users; --",
      "/* comment */ name",
      "%",
      "_",
      "%admin%",
  };
  AddUser(1, "admin");
  AddUser(2, "100% sure");
  int32_t id = 10;
  for (const std::string& attack : attacks) AddUser(id++, attack);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), IntToStrA(id - 10 + 2));

  const std::vector<std::string> columns = {"id", "name"};
  id = 10;
  for (const std::string& attack : attacks) {
    TDBQueryBuilder b;
    b.Append("SELECT id, name FROM users");
    ASSERT_TRUE(b.AppendFilter(" WHERE", columns, "NAME", "=", attack, GetParam().Kind));
    std::string err;
    ASSERT_TRUE(b.ProcessQuery(*query, err, true, nullptr, false, true)) << err;
    ASSERT_FALSE(query->Eof()) << attack;
    EXPECT_EQ(query->FieldUTF8ByName("id"), IntToStrA(id++)) << attack;
    EXPECT_EQ(query->FieldUTF8ByName("name"), attack);
    query->Next();
    EXPECT_TRUE(query->Eof()) << attack;
    query->Close();
  }

  // LIKE with the pattern escaped: "%" matches only the row holding one.
  TDBQueryBuilder like;
  like.Append("SELECT COUNT(*) FROM users");
  ASSERT_TRUE(like.AppendFilter(" WHERE", columns, "name", "like", "%" + EscapeLikePattern("%", GetParam().Kind) + "%",
                                GetParam().Kind));
  std::string err;
  ASSERT_TRUE(like.ProcessQuery(*query, err, true, nullptr, false, true)) << err;
  EXPECT_EQ(query->FieldUTF8ByIndex(0), "3");  // "100% sure", "%", "%admin%"
  query->Close();

  // Columns and operators outside the whitelists are refused.
  TDBQueryBuilder refused;
  EXPECT_FALSE(refused.AppendFilter(" WHERE", columns, "name = name OR 1", "=", "x", GetParam().Kind));
  EXPECT_FALSE(refused.AppendFilter(" WHERE", columns, "stamp", "=", "x", GetParam().Kind));
  EXPECT_FALSE(refused.AppendFilter(" WHERE", columns, "name", "= 1 OR 1 =", "x", GetParam().Kind));
  EXPECT_FALSE(refused.AppendFilter(" WHERE", columns, "name", ";", "x", GetParam().Kind));
  EXPECT_TRUE(refused.IsEmpty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), IntToStrA(id - 10 + 2));

  // Sorting from client text: whitelisted columns and directions only.
  struct Sort {
    const char* client;
    const char* orderBy;
  };
  const Sort sorts[] = {
      {"NAME desc, id", "name DESC, id"},
      {" id  ASC ", "id ASC"},
      {"name desc; drop table users", ""},
      {"name, (select 1)", ""},
      {"stamp", ""},
      {"name collate nocase", ""},
      {"id,", ""},
      {"", ""},
  };
  for (const Sort& sort : sorts) EXPECT_EQ(SafeOrderBy(sort.client, columns), sort.orderBy) << sort.client;
  EXPECT_EQ(Scalar("SELECT name FROM users WHERE id < 3 ORDER BY " + SafeOrderBy("name DESC", columns)), "admin");
}

TEST_P(DBKindTest, ExportsCSV) {
  Exec("CREATE TABLE e (a INTEGER, b VARCHAR(10))");
  query->SQL().Clear();
  query->SQL().Add("SELECT a, b FROM e");
  query->Open();
  EXPECT_FALSE(query->ExportToCSV(tmp / "empty.csv", ';'));
  EXPECT_FALSE(FileExistsUtf8(tmp / "empty.csv", true));
  query->Close();

  Exec("INSERT INTO e VALUES (1, 'x;y')");
  Exec("INSERT INTO e VALUES (2, 'q\"r')");
  query->SQL().Clear();
  query->SQL().Add("SELECT a, b FROM e ORDER BY a");
  query->Open();
  ASSERT_TRUE(query->ExportToCSV(tmp / "e.csv", ';'));
  query->Close();
  // Firebird names unquoted columns in capitals.
  const std::string header = GetParam().Kind == dbtFireBird ? "A;B;" : "a;b;";
  EXPECT_EQ(LoadFileToString(tmp / "e.csv", false, true, false, nullptr),
            header + "\r\n1;\"x;y\";\r\n2;\"q\"\"r\";\r\n");
}

TEST_P(DBKindTest, DialectPlaceholders) {
  query->SQLTypesProcessing = true;
  Exec("CREATE TABLE p (%FIELDSEP%id%FIELDSEP% %BIGINT%, t %VARCHAR%(10) %ASCII%, d %DATETIME% DEFAULT "
       "'%DATETIME_DEFAULT%')");
  Exec("INSERT INTO p (%FIELDSEP%id%FIELDSEP%, t) VALUES (1, 'x')");
  EXPECT_EQ(Scalar("SELECT d FROM p"), "1970-01-01 00:00:00");

  struct Case {
    TDBType kind;
    const char* expected;
  };
  const std::string text = "%FIELDSEP%id%FIELDSEP% %BIGINT%, %VARCHAR% %ASCII%, %DATETIME% '%DATETIME_DEFAULT%'";
  const Case cases[] = {
      {dbtFireBird, "\"id\" BIGINT, VARCHAR , TIMESTAMP '1970-01-01 00:00:00'"},
      {dbtMySQL, "id BIGINT, VARCHAR ASCII, DATETIME '1970-01-01 00:00:00'"},
      {dbtOracle, "id NUMBER(19), VARCHAR2 , TIMESTAMP '1970-01-01 00:00:00'"},
      {dbtMSSQL, "id BIGINT, VARCHAR , DATETIME '1970-01-01T00:00:00'"},
      {dbtSQLite, "id BIGINT, VARCHAR , DATETIME '1970-01-01 00:00:00'"},
      {dbtPostgre, "id BIGINT, VARCHAR , TIMESTAMP '1970-01-01 00:00:00'"},
  };
  const TDBType kind = conn->DBType;
  for (const Case& c : cases) {
    conn->DBType = c.kind;
    EXPECT_EQ(query->ProcessTypesSQLFunc(text), c.expected) << c.kind;
  }
  conn->DBType = kind;
}

// The accounts rows read their columns by name. A wide row (more columns
// than are searched one by one) with a name two columns share: the shared
// name gives the column nearest after the last one read, as a search
// outwards from there does; the others their own column, trimmed; a
// missing one nothing.
TEST_P(DBKindTest, RowReaderFindsColumnsByNameFromTheLastRead) {
  std::string list = "'first' AS c0, ' padded ' AS c1";
  for (int i = 2; i < 9; ++i) list += ", 'v" + std::to_string(i) + "' AS c" + std::to_string(i);
  list += ", 'second' AS c0, 7 AS n";
  query->SQL().Clear();
  query->SQL().Add(SelectConstants(list));
  query->Open();
  ASSERT_FALSE(query->Eof());
  struct Read {
    const char* column;
    const char* expected;
  };
  // One reader through the table: each read starts where the last ended.
  // After c4 the search outwards reaches the second c0 before the first;
  // after c3 the first before the second.
  const Read reads[] = {
      {"c0", "first"}, {"C8", "v8"},     {"c0", "second"}, {"c1", "padded"}, {"c0", "first"},
      {"N", "7"},      {"c5", "v5"},     {"nothing", ""},  {"c0", "second"}, {"c3", "v3"},
      {"c4", "v4"},    {"c0", "second"}, {"c3", "v3"},     {"c0", "first"},
  };
  dbrows::TRowReader row(*query);
  for (const Read& read : reads) EXPECT_EQ(row.Text(read.column), read.expected) << read.column;
  EXPECT_EQ(row.Int("n"), 7);
  EXPECT_EQ(row.Int("absent"), 0);
  query->Close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DBKindTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB, kFirebird, kODBCSQLite),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

// Only the SQLite driver runs a kept statement in one call (the servers'
// drivers make the single calls either way): these run on the kinds of a
// database file, through it and through ODBC.
class DBFileKindTest : public DBKindTest {};

// Rows of one template, run where no statement line is logged (level 2,
// which logs failures) and where every bind is (level 1), store, report and
// refuse the same, whatever comes between them: a refused value, a failed
// row, another statement, a new connection, a transaction.
TEST_P(DBFileKindTest, BuilderRowsRunTheSameWhetherBindsAreLoggedOrNot) {
  const std::string templ = "INSERT INTO p (id, name) VALUES (%s, %s)";
  const std::vector<std::function<void()>> between = {
      [&] { Exec("UPDATE p SET name = 'z' WHERE id = 1"); },
      [&] {
        conn->Close();
        conn->Open(true);
      },
      [&] { ASSERT_TRUE(query->BeginTransaction()); },
      [&] { ASSERT_TRUE(query->Commit()); },
  };
  struct Row {
    std::vector<TVarRec> params;
    size_t before;  // the step of between run first, when below its size
  };
  const Row rows[] = {
      {{1, std::string("a")}, 9},          {{2, std::string("b")}, 9},  {{3, std::string("x\0y", 3)}, 9},
      {{4, true}, 9},                      {{5, std::string("e")}, 9},  {{6, std::string("f")}, 9},
      {{6, std::string("dup")}, 9},        {{7, std::string("g")}, 9},  {{8, std::string("h")}, 0},
      {{9, std::string("i")}, 9},          {{10, std::string("j")}, 1}, {{11, std::string("k")}, 9},
      {{12, std::string("l")}, 2},         {{13, std::string("m")}, 9}, {{int64_t{14}, std::string()}, 3},
  };
  auto run = [&](int32_t level, std::vector<std::string>& failures) {
    DropTable("p");
    // Named, so that the failure's text is the same in both runs.
    Exec("CREATE TABLE p (id INTEGER NOT NULL, name VARCHAR(100), CONSTRAINT p_key PRIMARY KEY (id))");
    test::TDebugLogCapture log(level);
    std::vector<std::string> outcomes;
    for (const Row& row : rows) {
      if (row.before < between.size()) between[row.before]();
      TDBQueryBuilder b;
      b.AppendVariantArray(templ, row.params);
      std::string err;
      int64_t affected = -1;
      const bool ok = b.ProcessQuery(*query, err, false, nullptr, false, true, &affected);
      outcomes.push_back(std::to_string(ok) + " " + std::to_string(affected) + " " + query->LastSQLState + " " +
                         std::to_string(query->LastNativeError) + " " + err);
    }
    for (const std::string& line : log.Lines())
      if (line.find("INSERT INTO p") != std::string::npos && line.find(")->") == std::string::npos)
        failures.push_back(line);
    outcomes.push_back(Scalar("SELECT COUNT(*) FROM p"));
    query->SQL().Clear();
    query->SQL().Add("SELECT id, name FROM p ORDER BY id");
    query->Open();
    for (; !query->Eof(); query->Next())
      outcomes.push_back(query->FieldUTF8ByIndex(0) + ":" + query->FieldUTF8ByIndex(1));
    query->Close();
    return outcomes;
  };
  std::vector<std::string> quietFailures, loggedFailures;
  const std::vector<std::string> quiet = run(2, quietFailures), logged = run(1, loggedFailures);
  EXPECT_EQ(quiet, logged);
  EXPECT_EQ(quietFailures, loggedFailures);
  // The row that failed in the database logged its failure with the text;
  // the values refused before it ran did not.
  EXPECT_EQ(quietFailures.size(), 1u);
  ASSERT_EQ(quiet.size(), std::size(rows) + 13);
  std::string oks;
  for (size_t i = 0; i < std::size(rows); ++i) oks += quiet[i][0];
  EXPECT_EQ(oks, "110011011111111");
  EXPECT_EQ(quiet[0].substr(0, 4), "1 1 ");
  EXPECT_EQ(quiet[std::size(rows)], "12");
  EXPECT_EQ(quiet[std::size(rows) + 1], "1:z");
  EXPECT_EQ(quiet.back(), "14:");
}

INSTANTIATE_TEST_SUITE_P(FileKinds, DBFileKindTest, ::testing::Values(kSQLite, kODBCSQLite),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

// ---- connection texts, failover and conversions ---------------------------------

TEST(DBConnectionTest, AppliesConnectionTexts) {
  struct Case {
    const char* text;
    TDBDriver driver;
    TDBType kind;
    const char* host;
    bool magicQuotes;
    bool prepare;
  };
  const Case cases[] = {
      {"mail;u;;;3;2", dbdMySQL, dbtMySQL, "127.0.0.1", true, true},
      {"MailDSN;sa;;;5;1", dbdODBC, dbtOracle, "127.0.0.1", false, true},
      {"MailDSN;sa;;;5;5", dbdUnicodeODBC, dbtOracle, "127.0.0.1", false, true},
      {"C:/data/a.db;;;;0;3", dbdSQLite, dbtSQLite, "127.0.0.1", false, true},
      {"/data/acc.fdb;sysdba;;fbhost:3050;6;4", dbdFireBird, dbtFireBird, "fbhost:3050", false, true},
      {"pg;u;;10.0.0.1;3;7", dbdPostgre, dbtPostgre, "10.0.0.1", false, true},
  };
  for (const Case& c : cases) {
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString(c.text);
    EXPECT_EQ(conn.DBDriver, c.driver) << c.text;
    EXPECT_EQ(conn.DBType, c.kind) << c.text;
    EXPECT_EQ(conn.Settings.Host, c.host) << c.text;
    EXPECT_EQ(conn.DBDetails.MagicQuotes, c.magicQuotes) << c.text;
    EXPECT_EQ(conn.IsPrepareSupported(), c.prepare) << c.text;
  }
  TDBConnection sqlite("", dbtDefault);
  sqlite.SetConnectionString("sub\\a.db;;;;0;3");
  EXPECT_EQ(static_cast<TSQLiteDatabase*>(sqlite.ConnectionInstance.get())->Database, "sub/a.db");

  // An unknown data source fails with the driver manager's state; the
  // password shows masked.
  TDBConnection odbc("", dbtDefault);
  odbc.SetConnectionString("NoSuchDSN;sa;pw-s3cret;;5;5");
  try {
    odbc.Open(true);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("IM002 ", 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find("pw-s3cret"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(odbc.Connected());
  EXPECT_EQ(odbc.ErrNo(), -1);

  // Oracle as a driver of its own has no connection object: opening does
  // nothing, and a query on it fails instead of running without a statement.
  TDBConnection oracle("", dbtDefault);
  oracle.SetConnectionString("ORCL;u;;;5;6");
  EXPECT_EQ(oracle.DBDriver, dbdOracle);
  oracle.Open(true);
  EXPECT_FALSE(oracle.Connected());
  TDBQuery query;
  query.Connection = &oracle;
  EXPECT_THROW(query.SQL(), EDatabaseError);
  EXPECT_FALSE(query.BeginTransaction());

  // PostgreSQL-only operations on another driver.
  TDBConnection other("", dbtDefault);
  other.SetConnectionString("a.db;;;;7;3");
  query.Connection = &other;
  try {
    query.GetSessionPid();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "GetSessionPid is not supported");
  }
  EXPECT_THROW(query.EscapeBinaryData("x"), Exception);

  // A driver number beyond the drivers keeps the driver.
  TDBConnection beyond("", dbtDefault);
  beyond.SetConnectionString("a;;;;0;9");
  EXPECT_EQ(beyond.DBDriver, dbdODBC);
  // Opening such a text says what is wrong with it instead of trying a
  // driver it does not name.
  try {
    beyond.Open(true);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "The driver field of the connection text is not one of the drivers 1 to 7");
  }
  EXPECT_FALSE(beyond.Connected());
}

// A query reads its fields through the driver's query, made on first use:
// without a connection every way in raises the same error, and an index
// beyond the row is refused rather than read.
TEST(DBQueryTest, FieldsNeedADriverAndAValidIndex) {
  TDBQuery lone;
  for (const auto& read : std::initializer_list<std::function<void()>>{
           [&] { lone.FieldByIndex(0); }, [&] { lone.Fields(); }, [&] { lone.FieldUTF8ByIndex(0); }}) {
    try {
      read();
      ADD_FAILURE();
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "The query has no connection");
    }
  }
  test::TempDir tmp;
  TDBConnection conn("", dbtDefault);
  conn.SetConnectionString(tmp / "fields.db;;;;7;3");
  conn.Open(false);
  TDBQuery query;
  query.Connection = &conn;
  query.SQL().Add("SELECT 7 AS a, 'x' AS b");
  query.Open();
  EXPECT_EQ(query.FieldByIndex(0)->AsInteger(), 7);
  EXPECT_EQ(query.FieldUTF8ByIndex(1), "x");
  EXPECT_THROW(query.FieldByIndex(2), std::out_of_range);
  EXPECT_THROW(query.FieldByIndex(-1), std::out_of_range);
  query.Close();
}

// The drivers whose clients bind by position only refuse a parameter by
// name, whatever its value, before any statement or connection is needed.
TEST(DBDriverQueryTest, PositionalDriversRefuseNamedParameters) {
  TPostgreSQLQuery pg;
  TMySQLDataset mysql;
  TFireBirdQuery firebird;
  for (TDBDriverQuery* q : std::initializer_list<TDBDriverQuery*>{&pg, &mysql, &firebird}) {
    q->SQL().Add("SELECT 1");
    EXPECT_EQ(SQLText(q->SQL()), "SELECT 1");
    EXPECT_EQ(q->AffectedRows(), 0);
    EXPECT_EQ(q->Fields().Count(), 0);
    try {
      q->BindString("name", "x");
      ADD_FAILURE();
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "Named parameters are not supported");
    }
    EXPECT_THROW(q->BindInt64("name", 1), EDatabaseError);
  }
}

// A builder's values, however many and however it came by them (several
// parts, another builder, a copy, a move, an assignment over a builder
// that held more, a builder cleared and filled again), stand in their
// order with their own kind; so does its template, short or long enough to
// leave the builder's own room for it (exactly filling it, outgrowing it by
// its first or a later part).
TEST(DBQueryBuilderTest, ValuesKeepTheirOrderAndKindThroughGrowthCopiesAndMoves) {
  TDBQuery noConnection;
  // Part i holds values i*10+1 ... ; odd parts hold texts, even parts numbers.
  auto build = [](const std::vector<size_t>& parts) {
    TDBQueryBuilder b;
    int part = 0;
    for (size_t count : parts) {
      std::vector<TVarRec> values;
      std::string text;
      for (size_t i = 1; i <= count; ++i) {
        const int v = part * 10 + static_cast<int>(i);
        if (part % 2)
          values.emplace_back("t'" + std::to_string(v));
        else
          values.emplace_back(int64_t{v});
        text += (text.empty() ? "" : ",") + std::string("%s");
      }
      b.AppendVariantArray("(" + text + ")", values);
      ++part;
    }
    return b;
  };
  // The statement build(parts) stands for, with its values written in.
  auto literal = [](const std::vector<size_t>& parts) {
    std::string sql;
    for (size_t part = 0; part < parts.size(); ++part) {
      sql += "(";
      for (size_t i = 1; i <= parts[part]; ++i) {
        const std::string v = std::to_string(part * 10 + i);
        sql += (i > 1 ? "," : "") + (part % 2 ? "'t''" + v + "'" : v);
      }
      sql += ")";
    }
    return sql;
  };
  struct Case {
    std::vector<size_t> parts;
    std::string sql;
  };
  const Case cases[] = {
      {{3}, "(1,2,3)"},
      {{4}, "(1,2,3,4)"},
      {{5}, "(1,2,3,4,5)"},
      {{2, 2}, "(1,2)('t''11','t''12')"},
      {{3, 2}, "(1,2,3)('t''11','t''12')"},
      {{1, 1, 1, 1, 1, 1}, "(1)('t''11')(21)('t''31')(41)('t''51')"},
      {{4, 0, 6}, "(1,2,3,4)()(21,22,23,24,25,26)"},
      {{13, 13, 13}, literal({13, 13, 13})},
      {{13, 13, 14}, literal({13, 13, 14})},
      {{40}, literal({40})},
      {{2, 45, 1}, literal({2, 45, 1})},
  };
  for (const Case& c : cases) {
    const TDBQueryBuilder b = build(c.parts);
    EXPECT_EQ(b.FormatSQL(noConnection), c.sql);
    TDBQueryBuilder copy(b), moved(build(c.parts)), joined = build({3});
    EXPECT_EQ(copy.FormatSQL(noConnection), c.sql);
    TDBQueryBuilder target = std::move(moved);
    EXPECT_EQ(target.FormatSQL(noConnection), c.sql);
    EXPECT_TRUE(moved.IsEmpty());
    EXPECT_TRUE(moved.GetVarList().empty());
    joined.Append(b);
    EXPECT_EQ(joined.FormatSQL(noConnection), "(1,2,3)" + std::string(c.sql));
    // Assigned a smaller builder, one that held more grows again from it.
    TDBQueryBuilder big = build({3, 40, 3});
    big = build({2});
    big.AppendSecret(" %s", "s");
    big.Append(" %s %s %s", {7, "x", 9});
    EXPECT_EQ(big.FormatSQL(noConnection), "(1,2) '***' 7 'x' 9");
    big = b;
    big.Append(" %s", {"y"});
    EXPECT_EQ(big.FormatSQL(noConnection), std::string(c.sql) + " 'y'");
    // Cleared, a builder that held more or fewer values is filled as a new one.
    for (TDBQueryBuilder reused : {build({3, 3, 3}), build({2})}) {
      reused.Clear();
      EXPECT_TRUE(reused.IsEmpty());
      EXPECT_TRUE(reused.GetVarList().empty());
      reused.Append(b);
      EXPECT_EQ(reused.FormatSQL(noConnection), c.sql);
      EXPECT_EQ(reused.GetVarList().size(), b.GetVarList().size());
    }
    TDBQueryBuilder twice = b;
    twice.Append(twice);
    EXPECT_EQ(twice.FormatSQL(noConnection), c.sql + c.sql);
  }
  TDBQueryBuilder self = build({3});
  self.Append(self);
  EXPECT_EQ(self.FormatSQL(noConnection), "(1,2,3)(1,2,3)");
  EXPECT_EQ(self.GetVarList().size(), 6u);
  // The builder's own slots are built as they are taken. Texts too long to
  // sit inside a string: a slot torn down twice, built over a live one or
  // never torn down shows in the sanitizer's checks; a slot taken again
  // holds nothing of its last value (the secret mark included).
  const std::string longText(40, 'L');
  const std::string twoValues = "'***' '" + longText + "1'";
  TDBQueryBuilder slots;
  slots.AppendSecret("%s", longText);
  slots.Append(" %s", {longText + "1"});
  TDBQueryBuilder copied(slots), assigned = build({1, 1, 1}), smaller = build({1});
  assigned = slots;
  smaller = slots;
  EXPECT_EQ(copied.FormatSQL(noConnection), twoValues);
  EXPECT_EQ(assigned.FormatSQL(noConnection), twoValues);
  EXPECT_EQ(smaller.FormatSQL(noConnection), twoValues);
  TDBQueryBuilder movedTo(std::move(copied));
  EXPECT_EQ(movedTo.FormatSQL(noConnection), twoValues);
  slots.Clear();
  slots.Append("%s %s %s", {longText, 5, "x"});
  EXPECT_EQ(slots.FormatSQL(noConnection), "'" + longText + "' 5 'x'");
  smaller = build({1});
  EXPECT_EQ(smaller.FormatSQL(noConnection), "(1)");
}

}  // namespace
}  // namespace gs
