#include "db/sqlitedb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/Streams.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

class SQLiteDriverTest : public ::testing::Test {
protected:
  void SetUp() override {
    db.Database = tmp / "driver.db";
    db.Connect();
  }

  // Runs a statement that returns rows on a fresh driver query.
  std::unique_ptr<TSQLiteQuery> OpenQuery(const std::string& sql) {
    auto q = std::make_unique<TSQLiteQuery>(&db);
    q->SQL().Add(sql);
    q->Open();
    return q;
  }

  std::string Single(const std::string& sql) { return OpenQuery(sql)->Fields()[0]->AsString(); }

  test::TempDir tmp;
  TSQLiteDatabase db;
};

TEST_F(SQLiteDriverTest, ConnectSetsPragmasAndPlacesRelativeNames) {
  EXPECT_TRUE(db.Connected);
  EXPECT_EQ(Single("PRAGMA synchronous"), "0");
  EXPECT_EQ(Single("PRAGMA temp_store"), "2");
  EXPECT_EQ(Single("PRAGMA read_uncommitted"), "1");
  EXPECT_EQ(Single("PRAGMA foreign_keys"), "1");
  EXPECT_FALSE(db.Version().empty());

  // A relative name goes under the base folder; missing folders are made.
  const std::string before = SQLiteBasePath();
  SetSQLiteBasePath(tmp.Path());
  TSQLiteDatabase rel;
  rel.ApplySettings({"sub\\dir/rel.db", "", "", ""});
  rel.Connect();
  SetSQLiteBasePath(before);
  EXPECT_EQ(rel.Database, tmp / "sub/dir/rel.db");
  EXPECT_TRUE(FileExistsUtf8(tmp / "sub/dir/rel.db", true));
  rel.Disconnect();
  EXPECT_FALSE(rel.Connected);
  EXPECT_EQ(rel.fDB, nullptr);
}

TEST_F(SQLiteDriverTest, FailedOpenReportsAndKeepsNoHandle) {
  ASSERT_TRUE(SaveStringToFile("x", tmp / "plain", false, false, true, false));
  TSQLiteDatabase bad;
  bad.Database = tmp / "plain/a.db";
  try {
    bad.Connect();
    FAIL() << "no error";
  } catch (const ESQLiteException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open database \"" + tmp / "plain/a.db" + "\" : ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(bad.fDB, nullptr);
  EXPECT_FALSE(bad.Connected);
}

TEST_F(SQLiteDriverTest, ColumnKindsFollowDeclaredTypes) {
  db.ExecSQL(
      "CREATE TABLE k (a INTEGER, b BOOLEAN, c boolean, d INT, e BIGINT, f NUMERIC, g REAL, h BLOB, i TEXT);"
      "INSERT INTO k VALUES (9000000000, 1, 7, 8, 9, 2.5, 0.25, x'00ff', 'text');"
      "INSERT INTO k VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);");
  // Exact, case-sensitive names decide ("boolean" is text); the library
  // itself spells its standard names (INT, INTEGER, REAL, TEXT, BLOB) in
  // capitals whatever the declaration says.
  auto q = OpenQuery("SELECT a, b, c, d, e, f, g, h, i, 1+1 AS expr FROM k");
  struct Expect {
    const char* name;
    TVariantField::TKind kind;
    const char* value;
    const char* nullValue;
  };
  const Expect expect[] = {
      {"a", TVariantField::vkInt64, "9000000000", "0"}, {"b", TVariantField::vkInt64, "1", "0"},
      {"c", TVariantField::vkString, "7", ""},          {"d", TVariantField::vkString, "8", ""},
      {"e", TVariantField::vkString, "9", ""},          {"f", TVariantField::vkDouble, "2.5", "0"},
      {"g", TVariantField::vkDouble, "0.25", "0"},      {"h", TVariantField::vkString, "\0\xff", ""},
      {"i", TVariantField::vkString, "text", ""},       {"expr", TVariantField::vkString, "2", "2"},
  };
  for (const char* pass : {"value", "null"}) {
    ASSERT_FALSE(q->GetEOF());
    for (const Expect& e : expect) {
      auto* f = static_cast<TVariantField*>(q->FieldByName(e.name));
      EXPECT_EQ(f->Kind(), e.kind) << e.name;
      const bool isNull = std::string(pass) == "null";
      const std::string want = !isNull && e.name[0] == 'h' ? std::string("\0\xff", 2) : (isNull ? e.nullValue : e.value);
      EXPECT_EQ(f->AsString(), want) << e.name << " " << pass;
    }
    q->Next();
  }
  EXPECT_TRUE(q->GetEOF());
  EXPECT_EQ(q->FieldByName("a")->AsLargeInt(), 0);
  try {
    q->FieldByName("nope");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'nope' not found");
  }
}

TEST_F(SQLiteDriverTest, BlobsRoundTripAndTextStopsAtZero) {
  db.ExecSQL("CREATE TABLE b (id INTEGER, data BLOB, t TEXT); INSERT INTO b VALUES (1, NULL, NULL)");
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
  TStringStream stream(bytes);
  db.UpdateBlob("UPDATE b SET data = ? WHERE id = 1", stream);
  db.ExecSQL("UPDATE b SET t = CAST(x'610062' AS TEXT)");
  auto q = OpenQuery("SELECT data, t FROM b");
  EXPECT_EQ(q->Fields()[0]->AsString(), bytes);
  EXPECT_EQ(q->Fields()[1]->AsString(), "a");

  struct Case {
    const char* sql;
    std::string data;
    const char* message;
  };
  const Case failures[] = {
      {"UPDATE b SET data = x'00'", "abc", "SQL must include a ? parameter \"UPDATE b SET data = x'00'\" : "},
      {"UPDATE b SET data = ? WHERE id = 1", "",
       "Error getting memory to save blob \"UPDATE b SET data = ? WHERE id = 1\" : Error"},
      {"UPDATE nosuch SET data = ?", "abc", "Could not prepare SQL statement \"UPDATE nosuch SET data = ?\" : no such table"},
  };
  for (const Case& c : failures) {
    TStringStream s(c.data);
    try {
      db.UpdateBlob(c.sql, s);
      ADD_FAILURE() << c.sql;
    } catch (const ESQLiteException& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST_F(SQLiteDriverTest, RowsEmptyResultsAndMoveBy) {
  db.ExecSQL("CREATE TABLE r (n INTEGER)");
  auto insert = OpenQuery("INSERT INTO r VALUES (1), (2), (3), (4), (5)");
  EXPECT_TRUE(insert->GetEOF());
  EXPECT_EQ(insert->Fields().Count(), 0);
  EXPECT_EQ(Single("SELECT COUNT(*) FROM r"), "5");

  auto none = OpenQuery("SELECT n, n * 2 AS twice FROM r WHERE n > 10");
  EXPECT_TRUE(none->GetEOF());
  EXPECT_FALSE(none->Next());
  EXPECT_EQ(none->Fields().Count(), 2);

  auto q = OpenQuery("SELECT n FROM r ORDER BY n");
  auto n = [&] { return q->Fields()[0]->AsInteger(); };
  EXPECT_EQ(n(), 1);
  q->Next();
  q->Next();
  EXPECT_EQ(n(), 3);
  q->MoveBy(0);
  EXPECT_EQ(n(), 3);
  q->MoveBy(-5);
  EXPECT_EQ(n(), 1);
  q->MoveBy(3);
  EXPECT_EQ(n(), 4);
  q->MoveBy(5);
  EXPECT_TRUE(q->GetEOF());

  db.ExecSQL("UPDATE r SET n = 0 WHERE n > 100");
  EXPECT_EQ(db.FAffectedRows, 0);
  TSQLiteQuery exec(&db);
  exec.SQL().Add("UPDATE r SET n = n + 1 WHERE n < 3");
  exec.ExecSQL();
  EXPECT_EQ(exec.AffectedRows(), 2);
}

// A field keeps one buffer across rows: each row's value stands whole
// whatever the lengths before it (growing past the buffer, shrinking to
// nothing, NULL after a long value), and the last row's values stay
// readable after the end of the rows and after Close.
TEST_F(SQLiteDriverTest, RowValuesStandWholeAcrossRowsAndOutliveTheStatement) {
  db.ExecSQL("CREATE TABLE v (n INTEGER, t TEXT, b BLOB)");
  const std::string longText(100, 'L'), longerText(5000, 'M');
  std::string blob = "a";
  blob += '\0';
  blob += std::string(40, 'b');
  struct Row {
    const char* t;  // nullptr for NULL
    std::string b;  // empty for NULL
  };
  const Row rows[] = {
      {"short", "xy"}, {longText.c_str(), blob}, {"", ""}, {nullptr, ""}, {longerText.c_str(), blob + blob}, {"z", "q"},
  };
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.Handle(), "INSERT INTO v VALUES (?, ?, ?)", -1, &insert, nullptr), SQLITE_OK);
  for (size_t i = 0; i < std::size(rows); ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    if (rows[i].t) sqlite3_bind_text(insert, 2, rows[i].t, -1, SQLITE_TRANSIENT);
    if (!rows[i].b.empty())
      sqlite3_bind_blob(insert, 3, rows[i].b.data(), static_cast<int>(rows[i].b.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  sqlite3_finalize(insert);
  auto q = OpenQuery("SELECT n, t, b FROM v ORDER BY n");
  for (size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_FALSE(q->GetEOF()) << i;
    EXPECT_EQ(q->Fields()[0]->AsLargeInt(), static_cast<int64_t>(i));
    EXPECT_EQ(q->Fields()[1]->AsString(), rows[i].t ? rows[i].t : "") << i;
    EXPECT_EQ(q->Fields()[2]->AsString(), rows[i].b) << i;
    q->Next();
  }
  EXPECT_TRUE(q->GetEOF());
  EXPECT_FALSE(q->Next());
  EXPECT_EQ(q->Fields()[1]->AsString(), "z");
  q->Close();
  EXPECT_EQ(q->Fields()[0]->AsLargeInt(), 5);
  EXPECT_EQ(q->Fields()[2]->AsString(), "q");
  // Reopened, the fields read the new result from its first row.
  q->SQL().Clear();
  q->SQL().Add("SELECT t FROM v WHERE n = 4");
  q->Open();
  EXPECT_EQ(q->Fields()[0]->AsString(), longerText);
}

// A statement run again with the same text is the one kept from its last
// run, holding that run's values: each row must store only its own, with
// a parameter left unbound NULL, after a failed row and after the table
// changed under it.
TEST_F(SQLiteDriverTest, AReusedStatementStoresOnlyItsOwnValues) {
  db.ExecSQL("CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)");
  struct Row {
    int64_t id;
    const char* name;  // nullptr: not bound
    int64_t n;         // -1: not bound
    bool fails;
  };
  const std::string longName(200, 'x');
  const Row rows[] = {
      {1, longName.c_str(), 10, false}, {2, nullptr, 20, false}, {1, "dup", 30, true},
      {3, "c", -1, false},              {4, "d", 40, false},     {5, nullptr, -1, false},
  };
  TSQLiteQuery q(&db);
  q.SQL().Add("INSERT INTO r (id, name, n) VALUES (?, ?, ?)");
  for (const Row& row : rows) {
    q.Prepare();
    q.BindInt64(1, row.id);
    if (row.name) q.BindString(2, row.name);
    if (row.n >= 0) q.BindInt64(3, row.n);
    if (row.fails)
      EXPECT_THROW(q.ExecPrepared(), ESQLiteException) << row.id;
    else
      EXPECT_NO_THROW(q.ExecPrepared()) << row.id;
    q.Close();
  }
  const char* const digest =
      "SELECT group_concat(id || ':' || ifnull(name, 'null') || ':' || ifnull(n, 'null'), ' ') "
      "FROM (SELECT * FROM r ORDER BY id)";
  EXPECT_EQ(Single(digest), "1:" + longName + ":10 2:null:20 3:c:null 4:d:40 5:null:null");

  // A column added between two runs: the kept insert fills the old ones,
  // and a kept SELECT * reads the new column too.
  TSQLiteQuery select(&db);
  select.SQL().Add("SELECT * FROM r WHERE id = ?");
  select.Prepare();
  select.BindInt64(1, 4);
  select.OpenPrepared();
  EXPECT_EQ(select.Fields().Count(), 3);
  select.Close();
  db.ExecSQL("ALTER TABLE r ADD extra TEXT DEFAULT 'dflt'");
  q.Prepare();
  q.BindInt64(1, 6);
  q.BindString(2, "f");
  q.BindInt64(3, 60);
  q.ExecPrepared();
  q.Close();
  select.Prepare();
  select.BindInt64(1, 6);
  select.OpenPrepared();
  ASSERT_EQ(select.Fields().Count(), 4);
  EXPECT_EQ(select.Fields()[1]->AsString(), "f");
  EXPECT_EQ(select.Fields()[3]->AsString(), "dflt");
  select.Close();
}

// A statement kept from a handle closed since is not run again: the query
// prepares it anew on the new handle, inside that handle's transaction.
TEST_F(SQLiteDriverTest, AKeptStatementOfAClosedHandleIsPreparedAgain) {
  db.ExecSQL("CREATE TABLE k (n INTEGER)");
  TSQLiteQuery q(&db);
  q.SQL().Add("INSERT INTO k VALUES (?)");
  for (const int64_t n : {1, 2}) {
    if (n == 2) {
      db.Disconnect();
      db.Connect();
      db.BeginTransaction();
    }
    q.Prepare();
    q.BindInt64(1, n);
    q.ExecPrepared();
    q.Close();
  }
  db.Rollback();
  EXPECT_EQ(Single("SELECT group_concat(n) FROM k"), "1");
}

// PrepareKept takes only the statement kept from the last run of the same
// text, on the same handle, open for no run, with a value it can bind for
// each parameter; otherwise it does nothing and the single calls run the
// row. Either way every row stores its own values and nothing else.
TEST_F(SQLiteDriverTest, PrepareKeptTakesOnlyAKeptStatementItCanBindWhole) {
  db.ExecSQL("CREATE TABLE k (id INTEGER PRIMARY KEY, name TEXT)");
  const std::string insert = "INSERT INTO k (id, name) VALUES (?, ?)";
  TSQLiteQuery q(&db);
  q.SQL().Add(insert);
  // The id, then the name (of kind) unless it is left out.
  auto row = [](int64_t id, std::optional<std::string> name, TDBQueryParam::TKind kind = TDBQueryParam::pkString) {
    std::vector<TDBQueryParam> params{{TDBQueryParam::pkInt64, id, "", false}};
    if (name) params.push_back({kind, 1, *name, false});
    return params;
  };
  struct Step {
    std::function<void()> before;
    std::vector<TDBQueryParam> params;
    bool taken;
    const char* failure;  // the start of what the run raises, or null
  };
  const Step steps[] = {
      {nullptr, row(1, "a"), false, nullptr},  // nothing kept yet
      {nullptr, row(2, "b"), true, nullptr},
      {nullptr, row(3, std::nullopt), false, nullptr},  // the name left out: NULL
      {nullptr, row(4, std::string("x\0y", 3)), false, nullptr},
      {nullptr, row(5, "", TDBQueryParam::pkBoolean), false, nullptr},
      {[&] { sqlite3_limit(db.Handle(), SQLITE_LIMIT_LENGTH, 100); }, row(6, std::string(200, 'x')), false,
       "Error binding parameter"},
      // The failed bind left the statement open.
      {[&] { sqlite3_limit(db.Handle(), SQLITE_LIMIT_LENGTH, 1000000); }, row(7, "g"), false, nullptr},
      {nullptr, row(8, "h"), true, nullptr},
      {nullptr, row(8, "dup"), true, "Could not retrieve data"},
      {nullptr, row(9, "i"), false, nullptr},  // the failed run left it open
      {[&] { q.SQL().Clear(), q.SQL().Add(insert); }, row(10, "j"), false, nullptr},
      {nullptr, row(11, "k"), true, nullptr},
      {[&] { db.Disconnect(), db.Connect(); }, row(12, "l"), false, nullptr},
      {nullptr, row(13, std::string(300, 'm')), true, nullptr},
      {nullptr, row(14, ""), true, nullptr},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (step.before) step.before();
    const bool taken = q.PrepareKept(step.params);
    EXPECT_EQ(taken, step.taken) << i;
    const TDBQueryParam::TKind kind = step.params.back().Kind;
    std::string failure;
    try {
      if (taken) {
        q.ExecKept();
      } else if (kind != TDBQueryParam::pkBoolean && step.params.back().Str.find('\0') == std::string::npos) {
        q.Prepare();
        q.BindParams(step.params);
        q.ExecPrepared();
        q.Close();
      }
    } catch (const ESQLiteException& e) {
      failure = e.what();
    }
    if (step.failure)
      EXPECT_EQ(failure.rfind(step.failure, 0), 0u) << i << " " << failure;
    else
      EXPECT_EQ(failure, "") << i;
  }
  q.Close();
  EXPECT_EQ(Single("SELECT group_concat(id || ':' || ifnull(length(name) || name, 'null'), ' ') FROM k"),
            "1:1a 2:1b 3:null 7:1g 8:1h 9:1i 10:1j 11:1k 12:1l 13:300" + std::string(300, 'm') + " 14:0");
}

// A text bound on the prepared statement is the caller's value at the time
// of the bind, whatever the caller does with its string afterwards, over
// rows whose texts grow and shrink (an empty text stays text, not NULL).
// A bind on a statement that is running is refused and leaves the value
// the running statement compares with as it was.
TEST_F(SQLiteDriverTest, BoundTextsAreTheCallersValuesAtTheBind) {
  db.ExecSQL("CREATE TABLE b (id INTEGER, name TEXT)");
  const std::string values[] = {"", "a", std::string(300, 'x'), "bb", "", std::string(40, 'y')};
  TSQLiteQuery q(&db);
  q.SQL().Add("INSERT INTO b (id, name) VALUES (?, ?)");
  for (size_t i = 0; i < std::size(values); ++i) {
    q.Prepare();
    q.BindInt64(1, static_cast<int64_t>(i));
    std::string text = values[i];
    q.BindString(2, text);
    text.assign(500, 'z');
    q.ExecPrepared();
    q.Close();
  }
  std::string expected;
  for (size_t i = 0; i < std::size(values); ++i)
    expected += std::to_string(i) + ":text:" + values[i] + " ";
  EXPECT_EQ(Single("SELECT group_concat(id || ':' || typeof(name) || ':' || name, ' ') || ' ' FROM "
                   "(SELECT * FROM b ORDER BY id)"),
            expected);

  TSQLiteQuery select(&db);
  select.SQL().Add("SELECT id FROM b WHERE name = ? ORDER BY id");
  select.Prepare();
  select.BindString(1, "");
  select.OpenPrepared();
  ASSERT_FALSE(select.GetEOF());
  EXPECT_EQ(select.Fields()[0]->AsLargeInt(), 0);
  EXPECT_THROW(select.BindString(1, "bb"), ESQLiteException);
  EXPECT_TRUE(select.Next());
  EXPECT_EQ(select.Fields()[0]->AsLargeInt(), 4);
  EXPECT_FALSE(select.Next());
  select.Close();
}

// The statement kept from the last Prepare is taken again without looking
// at the text while nobody has touched it; every way of changing the text
// makes the next Prepare run the new one.
TEST_F(SQLiteDriverTest, EveryChangeOfTheTextReachesTheKeptStatement) {
  db.ExecSQL("CREATE TABLE e (n INTEGER)");
  const std::string plain = "INSERT INTO e (n) VALUES (?)";
  const std::string plus = "INSERT INTO e (n) VALUES (? + 100)";
  struct Edit {
    const char* how;
    std::function<void(TDBStatementList&)> apply;  // leaves plus as the text
  };
  const Edit edits[] = {
      {"put", [&](TDBStatementList& l) { l.SetStrings(0, plus); }},
      {"clear and add", [&](TDBStatementList& l) { l.Clear(), l.Add(plus); }},
      {"set text", [&](TDBStatementList& l) { l.SetTextStr(plus); }},
      {"second line", [&](TDBStatementList& l) { l.SetStrings(0, plain.substr(0, plain.size() - 1)), l.Add("+ 100)"); }},
      {"insert and delete", [&](TDBStatementList& l) { l.Insert(0, plus), l.Delete(1); }},
  };
  TSQLiteQuery q(&db);
  auto run = [&](int64_t value) {
    q.Prepare();
    q.BindInt64(1, value);
    q.ExecPrepared();
    q.Close();
  };
  int64_t value = 0;
  std::string expected;
  for (const Edit& edit : edits) {
    q.SQL().Clear();
    q.SQL().Add(plain);
    run(++value);
    run(++value);
    edit.apply(q.SQL());
    run(++value);
    expected += std::to_string(value - 2) + " " + std::to_string(value - 1) + " " + std::to_string(value + 100) + " ";
    EXPECT_EQ(Single("SELECT group_concat(n, ' ') || ' ' FROM (SELECT n FROM e ORDER BY rowid)"), expected)
        << edit.how;
  }
}

// A SELECT run again on its kept statement must show what a statement
// prepared afresh shows: the fields of a run without rows hold no values
// of the run before, and a table made anew under the same text (same
// number of columns, other names and types; the library prepares the
// statement again) gives the new columns.
TEST_F(SQLiteDriverTest, AKeptSelectShowsWhatAFreshOneShows) {
  const std::string select = "SELECT * FROM s WHERE id = ?";
  auto describe = [](TSQLiteQuery& q) {
    std::string out = q.GetEOF() ? "eof" : "row";
    for (int32_t i = 0; i < q.Fields().Count(); ++i) {
      auto* f = static_cast<TVariantField*>(q.Fields()[i]);
      out += " " + f->FieldName() + "=" + f->AsString() + "/" + std::to_string(f->Kind()) + "/" +
             std::to_string(q.ColTypes.at(static_cast<size_t>(i)));
    }
    return out;
  };
  auto run = [&](TSQLiteQuery& q, int64_t id) {
    q.Prepare();
    q.BindInt64(1, id);
    q.OpenPrepared();
    const std::string seen = describe(q);
    q.Close();
    return seen;
  };
  struct Step {
    const char* schema;  // run before the lookup, or nullptr
    int64_t id;
    const char* expected;
  };
  const Step steps[] = {
      {"CREATE TABLE s (id INTEGER, name TEXT); INSERT INTO s VALUES (1, 'ann'), (2, 'bob');", 1,
       "row id=1/1/1 name=ann/3/3"},
      {nullptr, 3, "eof id=/0/1 name=/0/3"},
      {nullptr, 2, "row id=2/1/1 name=bob/3/3"},
      {"DROP TABLE s; CREATE TABLE s (id INTEGER, label REAL); INSERT INTO s VALUES (2, 2.5);", 2,
       "row id=2/1/1 label=2.5/2/2"},
      {nullptr, 9, "eof id=/0/1 label=/0/2"},
  };
  TSQLiteQuery kept(&db);
  kept.SQL().Add(select);
  for (const Step& step : steps) {
    if (step.schema) db.ExecSQL(step.schema);
    TSQLiteQuery fresh(&db);
    fresh.SQL().Add(select);
    EXPECT_EQ(run(fresh, step.id), step.expected);
    EXPECT_EQ(run(kept, step.id), step.expected);
  }
}

// A statement kept and run row after row on a query that opens other
// statements in between: every failure names the statement that failed.
TEST_F(SQLiteDriverTest, FailuresOfAKeptStatementNameItsOwnText) {
  db.ExecSQL("CREATE TABLE k (id INTEGER PRIMARY KEY)");
  const std::string insert = "INSERT INTO k (id) VALUES (:id)";
  const std::string overflow = "SELECT abs(-9223372036854775807 - 1)";
  TSQLiteQuery q(&db);
  auto prepare = [&] {
    q.SQL().Clear();
    q.SQL().Add(insert);
    q.Prepare();
  };
  auto failure = [&](const std::function<void()>& step) -> std::string {
    try {
      step();
    } catch (const ESQLiteException& e) {
      q.Close();
      return e.what();
    }
    q.Close();
    return "";
  };
  struct Step {
    std::function<void()> run;
    std::string message;  // empty: succeeds
  };
  const Step steps[] = {
      {[&] { prepare(), q.BindInt64("id", 1), q.ExecPrepared(); }, ""},
      {[&] { q.SQL().Clear(), q.SQL().Add(overflow), q.Open(); },
       "Could not retrieve data \"" + overflow + "\" : integer overflow"},
      {[&] { prepare(), q.BindInt64("id", 1), q.ExecPrepared(); },
       "Could not retrieve data \"" + insert + "\" : UNIQUE constraint failed: k.id"},
      {[&] { prepare(), q.BindInt64("name", 2); }, "Unknown parameter \"" + insert + "\" : name"},
      {[&] { q.SQL().Clear(), q.SQL().Add("SELECT count(*) FROM k"), q.Open(); }, ""},
      {[&] { prepare(), q.BindInt64("id", 2), q.ExecPrepared(); }, ""},
      {[&] { prepare(), q.BindInt64(2, 3); }, "Error binding parameter \"" + insert + "\" : column index out of range"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(failure(steps[i].run), steps[i].message) << i;
  EXPECT_EQ(Single("SELECT group_concat(id) FROM k"), "1,2");
}

TEST_F(SQLiteDriverTest, StatementErrorsCarryStatementAndLibraryText) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"SELEC 1", "Error executing SQL \"SELEC 1\" : near \"SELEC\": syntax error"},
      {"-- nothing", "Could not prepare SQL statement \"-- nothing\" : No message"},
      {"SELECT abs(-9223372036854775807 - 1)", "Could not retrieve data \"SELECT abs(-9223372036854775807 - 1)\" : "
                                               "integer overflow"},
  };
  for (const Case& c : cases) {
    try {
      OpenQuery(c.sql);
      ADD_FAILURE() << c.sql;
    } catch (const ESQLiteException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    db.ExecSQL("INSERT INTO missing VALUES (1)");
    FAIL();
  } catch (const ESQLiteException& e) {
    EXPECT_STREQ(e.what(),
                 "Error 'no such table: missing' occured while executing SQL statement \"INSERT INTO missing VALUES "
                 "(1)\" : no such table: missing");
  }
}

TEST_F(SQLiteDriverTest, TransactionsAndDisconnectRollback) {
  db.ExecSQL("CREATE TABLE t (n INTEGER)");
  db.BeginTransaction();
  try {
    db.BeginTransaction();
    FAIL();
  } catch (const ESQLiteException& e) {
    EXPECT_STREQ(e.what(), "Transaction already open");
  }
  db.ExecSQL("INSERT INTO t VALUES (1)");
  db.Disconnect();
  db.Connect();
  EXPECT_EQ(Single("SELECT COUNT(*) FROM t"), "0");
  db.BeginTransaction();
  db.ExecSQL("INSERT INTO t VALUES (2)");
  db.Commit();
  EXPECT_EQ(Single("SELECT COUNT(*) FROM t"), "1");
}

TEST_F(SQLiteDriverTest, BusyStepRaisesBusyMessage) {
  db.ExecSQL("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)");
  const std::string sql = "SELECT n FROM t";
  OpenQuery(sql);  // schema loaded before the lock
  // A second handle outside the shared cache, as another process would be.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.Database.c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
  db.SetTimeout(50);
  try {
    OpenQuery(sql);
    ADD_FAILURE() << "not busy";
  } catch (const ESQLiteException& e) {
    EXPECT_STREQ(e.what(), "Could not prepare SQL statement \"SELECT n FROM t\" : SQLite is Busy");
  }
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(Single("SELECT COUNT(*) FROM t"), "2");
}

}  // namespace
}  // namespace gs
