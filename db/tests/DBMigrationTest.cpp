// Copying tables between databases: order of the passes, values, ignore
// flags, indexes, the progress log, refusal of a copy onto itself and a copy
// killed half-way.
#include "db/DBMigration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/DBInterface.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildSource = "GS_MIGRATION_SOURCE";
constexpr const char* kChildTarget = "GS_MIGRATION_TARGET";
constexpr const char* kChildLog = "GS_MIGRATION_LOG";
constexpr const char* kChildBase = "GS_MIGRATION_BASE";

// The log's lines without their "hh:nn:ss " stamps; every line must have one
// and end in CR LF.
std::vector<std::string> LogMessages(const std::string& file) {
  const std::string text = LoadFileToString(file, false, false, false);
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find("\r\n", from);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line in " << text;
      break;
    }
    const std::string line = text.substr(from, end - from);
    EXPECT_TRUE(line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') << line;
    out.push_back(line.size() > 9 ? line.substr(9) : line);
    from = end + 2;
  }
  return out;
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return i;
  ADD_FAILURE() << "missing log line: " << line;
  return lines.size();
}

// The database a test server was started with, beside the suite's own.
std::string StartDatabase(const test::TDBServer& server) {
  return server.Database + ";" + server.User + ";" + server.Password + ";" + server.HostPort() + ";" +
         server.KindAndDriver;
}

// The target of a migration test, read through its own unpooled query.
class TMigrationTarget {
public:
  TMigrationTarget(const std::string& basePath, const std::string& text)
      : FQuery(TDBQueryCache::GetQueryWithoutCache(basePath, text)) {}
  ~TMigrationTarget() { TDBQueryCache::CloseQueryWithoutCache(FQuery); }
  TMigrationTarget(const TMigrationTarget&) = delete;
  TMigrationTarget& operator=(const TMigrationTarget&) = delete;

  TDBQuery& Query() { return *FQuery; }
  // The field "v" of the first row; a failed read throws, so a test shows
  // why it failed rather than an empty value.
  std::string Scalar(const std::string& sql) {
    return TDBQueryCache::GeneralProcessStringQuery(sql, *FQuery, "v", false, true);
  }

private:
  TDBQuery* FQuery;
};

// Names shared by the migration tests: the fixture's database is the source.
#define GS_MIGRATION_SETUP                           \
  const std::string source = Text("kind");           \
  const std::string target = Text("target");         \
  const std::string logFile = tmp / "migration.log"; \
  TMigrationTarget dst(tmp.Path(), target)

TEST_P(DBKindTest, MigrationCopiesTablesRowsAndIndexes) {
  // Two databases of the kind are needed; the test servers hold one each.
  if (GetParam().Server) GTEST_SKIP() << "needs a second database of this kind";
  // The SQLite ODBC driver hands a blob in a text column over as its X'..'
  // literal, so the stray-byte repair below has nothing to repair.
  if (GetParam().ODBC) GTEST_SKIP() << "the SQLite ODBC driver shows blobs as literals";
  GS_MIGRATION_SETUP;
  // The fixture's source table "users" stays out; two tables of our own.
  Exec("CREATE TABLE parent (id INTEGER, name VARCHAR(50), born DATETIME)");
  Exec("CREATE TABLE child (id INTEGER, parent_id INTEGER, note VARCHAR(50))");
  Exec("INSERT INTO parent VALUES (1, 'O''Brien', '2016-01-28 10:20:30')");
  Exec("INSERT INTO parent VALUES (2, '%VARCHAR% stays', '2016-02-29 00:00:00')");
  Exec("INSERT INTO parent VALUES (NULL, 'no id', NULL)");
  Exec("INSERT INTO child VALUES (10, 1, 'a')");
  Exec("INSERT INTO child VALUES (11, 2, X'4EE96F')");  // a stray Latin-1 byte
  // The target holds stale versions that the drop pass removes.
  ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE parent (x INTEGER)", dst.Query(), true));
  ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE child (x INTEGER)", dst.Query(), true));

  const std::vector<std::string> tables = {
      "CREATE TABLE parent (id INTEGER, name %VARCHAR%(50), born %DATETIME%)",
      "CREATE  TABLE   child\n(id INTEGER, parent_id INTEGER, note VARCHAR(50))"};
  const std::vector<std::string> indexes = {"CREATE INDEX broken ON nothere (x)",
                                            "CREATE INDEX ix_child ON child (parent_id)"};
  TDBMigrationStatus status;
  EXPECT_TRUE(MigrateDBTables(source, target, tables, indexes, logFile, tmp.Path(), true, &status));

  EXPECT_EQ(dst.Scalar("SELECT COUNT(*) AS v FROM parent"), "3");  // the NULL id row too
  EXPECT_EQ(dst.Scalar("SELECT name AS v FROM parent WHERE id = 1"), "O'Brien");
  EXPECT_EQ(dst.Scalar("SELECT name AS v FROM parent WHERE id = 2"), "%VARCHAR% stays");
  EXPECT_EQ(dst.Scalar("SELECT born AS v FROM parent WHERE id = 1"), "2016-01-28 10:20:30");
  EXPECT_EQ(dst.Scalar("SELECT note AS v FROM child WHERE id = 11"), "N o");  // repaired
  EXPECT_EQ(status.Table, "child");
  EXPECT_EQ(status.Total, 2);
  EXPECT_EQ(status.Current, 2);
  if (GetParam().Kind == dbtSQLite) {
    EXPECT_EQ(dst.Scalar("SELECT COUNT(*) AS v FROM sqlite_master WHERE type = 'index' AND name = 'ix_child'"),
              "1");
  }

  const std::vector<std::string> log = LogMessages(logFile);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "The database migration process has started");
  EXPECT_EQ(log.back(), "The database migration process has finished");
  // Dropped in the reverse of their creation order, then copied in order.
  EXPECT_LT(IndexOf(log, "Table child will be dropped"), IndexOf(log, "Table parent will be dropped"));
  EXPECT_LT(IndexOf(log, "Table parent will be dropped"), IndexOf(log, "Table parent is being migrated"));
  // The count covers only rows with a first column; every row is copied.
  EXPECT_LT(IndexOf(log, "Table parent migrated (3 rows)"), IndexOf(log, "Table child is being migrated"));
  IndexOf(log, "Table child migrated (2 rows)");

  // Without repair the bytes arrive as they were.
  EXPECT_TRUE(MigrateDBTables(source, target, {tables[1]}, {}, logFile, tmp.Path(), false));
  EXPECT_EQ(dst.Scalar("SELECT note AS v FROM child WHERE id = 11"), "N\xE9o");
}

TEST_P(DBKindTest, MigrationFailedInsertsFailTheTableUnlessIgnored) {
  // Two databases of the kind are needed; the test servers hold one each.
  if (GetParam().Server) GTEST_SKIP() << "needs a second database of this kind";
  GS_MIGRATION_SETUP;
  Exec("CREATE TABLE dup (k INTEGER, v VARCHAR(10))");
  Exec("INSERT INTO dup VALUES (1, 'a')");
  Exec("INSERT INTO dup VALUES (1, 'b')");
  Exec("INSERT INTO dup VALUES (2, 'c')");
  Exec("CREATE TABLE ok (k INTEGER)");
  Exec("INSERT INTO ok VALUES (5)");
  const std::vector<std::string> tables = {"CREATE TABLE ok (k INTEGER)",
                                           "CREATE TABLE dup (k INTEGER PRIMARY KEY, v VARCHAR(10))"};

  EXPECT_FALSE(MigrateDBTables(source, target, tables, {}, logFile, tmp.Path(), false));
  // The rest of the rows still went over, and the other table counts.
  EXPECT_EQ(dst.Scalar("SELECT COUNT(*) AS v FROM dup"), "2");
  EXPECT_EQ(dst.Scalar("SELECT COUNT(*) AS v FROM ok"), "1");
  std::vector<std::string> log = LogMessages(logFile);
  IndexOf(log, "Table ok migrated (1 rows)");
  IndexOf(log, "Table dup migrated with error (2 rows out of 3 migrated)");
  size_t errors = 0;
  for (const std::string& line : log) errors += line.rfind("Table dup migration error: ", 0) == 0;
  EXPECT_EQ(errors, 1u);

  const TIgnoreInsertErrorFlags flags = {false, true};
  std::remove(logFile.c_str());
  EXPECT_TRUE(MigrateDBTables(source, target, tables, {}, logFile, tmp.Path(), false, nullptr, &flags));
  log = LogMessages(logFile);
  IndexOf(log, "Table dup migrated (2 rows)");

  // A table missing at the source fails, the others go on.
  EXPECT_FALSE(MigrateDBTables(source, target, {"CREATE TABLE nothere (a INTEGER)", tables[0]}, {}, logFile,
                               tmp.Path(), false));
  EXPECT_EQ(dst.Scalar("SELECT COUNT(*) AS v FROM ok"), "1");
}

TEST_P(DBKindTest, MigrationBetweenSQLiteFilesKeepsValuesExactly) {
  if (GetParam().Kind != dbtSQLite || GetParam().ODBC) GTEST_SKIP() << "the copy inside SQLite files";
  GS_MIGRATION_SETUP;
  Exec("CREATE TABLE vals (id INTEGER, amount REAL, note VARCHAR(40), raw BLOB)");
  Exec("INSERT INTO vals VALUES (1, 0.1, 'O''Brien \"q\"', X'01FF7F80')");
  Exec("INSERT INTO vals VALUES (2, 1.0 / 3, 'trailing blanks   ', X'')");
  Exec("INSERT INTO vals VALUES (NULL, NULL, NULL, NULL)");
  Exec("INSERT INTO vals SELECT id + 10, amount, note, raw FROM vals");
  Exec("CREATE TABLE pos (a INTEGER, b VARCHAR(10), extra INTEGER)");
  Exec("INSERT INTO pos VALUES (7, 'x', 1)");
  const std::string everything =
      "SELECT group_concat(quote(id) || quote(amount) || quote(note) || quote(raw), '|') AS v FROM "
      "(SELECT * FROM vals ORDER BY rowid)";
  const std::string before = Scalar(everything);

  // Another layout maps the columns by position, as the row copy does.
  const std::vector<std::string> tables = {"CREATE TABLE vals (id INTEGER, amount REAL, note VARCHAR(40), raw BLOB)",
                                           "CREATE TABLE pos (x INTEGER, y VARCHAR(10))"};
  TDBMigrationStatus status;
  ASSERT_TRUE(MigrateDBTables(source, target, tables, {}, logFile, tmp.Path(), false, &status));
  EXPECT_EQ(dst.Scalar(everything), before);  // NULLs, blanks, bytes and doubles as they were
  EXPECT_EQ(dst.Scalar("SELECT typeof(raw) AS v FROM vals WHERE id = 1"), "blob");
  EXPECT_EQ(dst.Scalar("SELECT x || '/' || y AS v FROM pos"), "7/x");
  EXPECT_EQ(status.Table, "pos");
  EXPECT_EQ(status.Current, 1);
  const std::vector<std::string> log = LogMessages(logFile);
  IndexOf(log, "Table vals migrated (6 rows)");
  IndexOf(log, "Table pos migrated (1 rows)");
  // A watched copy still counts the rows with a first column.
  int32_t rows = 0;
  ASSERT_TRUE(MigrateTable(source, target, tables[0], "vals", rows, logFile, tmp.Path(), false, &status, true, false));
  EXPECT_EQ(rows, 6);
  EXPECT_EQ(status.Current, 6);
  EXPECT_EQ(status.Total, 4);

  // A copy that fails as a whole goes row by row: the rows that fit arrive
  // and the failed ones are logged, as before.
  Exec("CREATE TABLE dup (k INTEGER, v VARCHAR(10))");
  Exec("INSERT INTO dup VALUES (1, 'a'), (1, 'b'), (2, 'c')");
  std::remove(logFile.c_str());
  EXPECT_FALSE(MigrateDBTables(source, target, {"CREATE TABLE dup (k INTEGER PRIMARY KEY, v VARCHAR(10))"}, {},
                               logFile, tmp.Path(), false));
  EXPECT_EQ(dst.Scalar("SELECT COUNT(*) AS v FROM dup"), "2");
  IndexOf(LogMessages(logFile), "Table dup migrated with error (2 rows out of 3 migrated)");
}

TEST_P(DBKindTest, MigrationOfAMatchingSQLiteDatabaseCopiesItsPages) {
  if (GetParam().Kind != dbtSQLite || GetParam().ODBC) GTEST_SKIP() << "the copy inside SQLite files";
  const std::string source = Text("whole");
  const std::string logFile = tmp / "migration.log";
  const std::vector<std::string> tables = {
      "CREATE TABLE parent (id INTEGER PRIMARY KEY AUTOINCREMENT, name %VARCHAR%(50))",
      "CREATE TABLE child (id INTEGER, parent_id INTEGER, raw BLOB, UNIQUE (id))"};
  const std::vector<std::string> indexes = {"CREATE INDEX ix_child ON child (parent_id)"};
  const std::string rows =
      "SELECT (SELECT group_concat(quote(id) || quote(name), '|') FROM parent) || '/' || "
      "(SELECT group_concat(quote(id) || quote(parent_id) || quote(raw), '|') FROM child) || '/' || "
      "(SELECT group_concat(name || seq) FROM sqlite_sequence) AS v";
  const std::string schema =
      "SELECT group_concat(type || ':' || name, ',') AS v FROM (SELECT * FROM sqlite_master WHERE name <> 'other' "
      "ORDER BY name)";
  std::string before, sourceSchema;
  {
    TMigrationTarget src(tmp.Path(), source);
    // A page size of its own shows which way a copy went: the page copy
    // keeps it, a new database made table by table has the default.
    std::string err;
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("PRAGMA page_size = 8192", src.Query(), err)) << err;
    src.Query().SQLTypesProcessing = true;  // the statements' macros, as the migration reads them
    for (const std::string& sql : tables) ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(sql, src.Query(), err)) << err;
    src.Query().SQLTypesProcessing = false;
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(indexes[0], src.Query(), false));
    for (const char* sql : {"INSERT INTO parent (name) VALUES ('a'), ('b'), (NULL)", "DELETE FROM parent WHERE id = 3",
                            "INSERT INTO child VALUES (1, 1, X'00FF'), (2, 3, NULL)"})
      ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(sql, src.Query(), false)) << sql;
    before = src.Scalar(rows);
    sourceSchema = src.Scalar(schema);
  }
  ASSERT_EQ(before, "1'a'|2'b'/11X'00FF'|23NULL/parent3");

  struct Case {
    const char* name;
    const char* targetTable;  // an unrelated table already in the target, or null
    std::vector<std::string> indexes;
    bool pageCopy;
  };
  const Case cases[] = {
      {"matching", nullptr, indexes, true},
      {"target in use", "CREATE TABLE other (a INTEGER)", indexes, false},
      {"index not asked for", nullptr, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Text(std::string("target_") + (c.pageCopy ? "page" : c.targetTable ? "used" : "noix"));
    TMigrationTarget dst(tmp.Path(), target);
    if (c.targetTable) {
      ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(c.targetTable, dst.Query(), false));
    }
    std::remove(logFile.c_str());
    TDBMigrationStatus status;
    ASSERT_TRUE(MigrateDBTables(source, target, tables, c.indexes, logFile, tmp.Path(), false, &status));

    EXPECT_EQ(dst.Scalar("SELECT page_size AS v FROM pragma_page_size()"), c.pageCopy ? "8192" : "4096");
    // The table copy gives the sequence the highest id it inserted.
    EXPECT_EQ(dst.Scalar(rows), c.pageCopy ? before : "1'a'|2'b'/11X'00FF'|23NULL/parent2");
    EXPECT_EQ(dst.Scalar(schema),
              c.indexes.empty() ? "table:child,table:parent,index:sqlite_autoindex_child_1,table:sqlite_sequence"
                                : sourceSchema);
    if (c.targetTable) {
      EXPECT_EQ(dst.Scalar("SELECT COUNT(*) AS v FROM other"), "0");
    }
    EXPECT_EQ(status.Table, "child");
    EXPECT_EQ(status.Total, 2);
    EXPECT_EQ(status.Current, 2);
    const std::vector<std::string> log = LogMessages(logFile);
    EXPECT_LT(IndexOf(log, "Table parent will be dropped"), IndexOf(log, "Table parent is being migrated"));
    EXPECT_LT(IndexOf(log, "Table parent migrated (2 rows)"), IndexOf(log, "Table child is being migrated"));
    EXPECT_LT(IndexOf(log, "Table child migrated (2 rows)"), IndexOf(log, "The database migration process has finished"));
  }
}

TEST_P(DBKindTest, MigrationRefusesToCopyADatabaseOntoItself) {
  GS_MIGRATION_SETUP;
  Exec("CREATE TABLE keep (a INTEGER)");
  Exec("INSERT INTO keep VALUES (1)");
  // The same text on every kind, and other routes to the same database that
  // only the server (or SQLite's own file list) can tell: another spelling
  // of the file, localhost for 127.0.0.1, the local socket for TCP.
  std::vector<std::string> others = {source};
  ASSERT_EQ(0, std::system(("mkdir -p '" + tmp.Path() + "/sub'").c_str()));
  const std::string otherSpelling = tmp.Path() + "/./sub/../kind.db";
  if (GetParam().ODBC) others.push_back(test::ODBCSetup().SQLiteDSN + "?Database=" + otherSpelling + ";;;;7;1");
  else if (GetParam().Kind == dbtSQLite)
    others.insert(others.end(), {otherSpelling + ";;;;7;3", std::string("kind.db;;;;7;3")});
  if (GetParam().Server) {
    test::TDBServer& server = GetParam().Server();
    const std::string port = std::to_string(server.Port());
    // MariaDB's client takes "localhost" for its default socket, not ours.
    if (GetParam().Kind != dbtMySQL) others.push_back(server.ConnectionText("localhost:" + port));
    if (GetParam().Kind == dbtPostgre) others.push_back(server.ConnectionText(server.SocketDir + ":" + port));
    if (GetParam().Kind == dbtMySQL) others.push_back(server.ConnectionText(server.SocketDir));
    if (GetParam().Kind == dbtFireBird) {
      std::string file = server.SuiteDatabase();
      file.insert(file.rfind('/'), "/.");
      others.push_back(file + ";" + server.User + ";" + server.Password + ";" + server.HostPort() + ";" +
                       server.KindAndDriver);
    }
  }
  for (const std::string& other : others) {
    EXPECT_FALSE(
        MigrateDBTables(source, other, {"CREATE TABLE keep (a INTEGER)"}, {}, logFile, tmp.Path(), false))
        << other;
  }
  EXPECT_FALSE(FileExistsUtf8(logFile, true));  // nothing ran, nothing logged
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM keep"), "1");
}

// The servers' answer tells two databases of one server apart as well: the
// copy runs.
TEST_P(DBKindTest, MigrationToAnotherDatabaseOfTheSameServerRuns) {
  if (!GetParam().Server) GTEST_SKIP() << "server kinds only";
  const std::string other = StartDatabase(GetParam().Server());
  const std::string logFile = tmp / "migration.log";
  const std::string create = "CREATE TABLE gs_probe (a INTEGER, s VARCHAR(60), d %DATETIME%)";
  query->SQLTypesProcessing = true;
  Exec(create);
  query->SQLTypesProcessing = false;
  // The rows go over bound: quotes, backslashes, "%" and macro look-alikes
  // as they are, date-times in the target's form.
  const std::string tricky = "it's a \\ 100%s %VARCHAR% \"q\"";
  for (const std::string id : {"7", "NULL"}) {
    TDBQueryBuilder row;
    row.Append("INSERT INTO gs_probe (a, s, d) VALUES (" + id + ", %s, '2016-01-28 10:20:30')", {tricky});
    std::string err;
    ASSERT_TRUE(row.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  }
  EXPECT_TRUE(MigrateDBTables(Text("kind"), other, {create}, {}, logFile, tmp.Path(), false))
      << LoadFileToString(logFile, false, false, false);
  {
    auto c = test::OpenConnection(other);
    auto q = test::NewQuery(*c);
    test::RunSQL(*q, "SELECT s FROM gs_probe WHERE a = 7", true);
    EXPECT_EQ(q->FieldUTF8ByIndex(0), tricky);
    q->Close();
    test::RunSQL(*q, "SELECT COUNT(*) FROM gs_probe WHERE d IS NOT NULL", true);
    EXPECT_EQ(q->FieldUTF8ByIndex(0), "2");
    q->Close();
    test::RunSQL(*q, "DROP TABLE gs_probe");
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gs_probe"), "2");
  DropTable("gs_probe");
}

// Enough rows for several multi-row INSERTs and a short last one, with a
// repeated key in the second: that INSERT goes again row by row, so only
// the one row is lost and logged, whatever the kind writes rows with.
TEST_P(DBKindTest, MigrationInBatchesLosesOnlyTheFailingRow) {
  std::string target = Text("target");
  if (GetParam().Server) target = StartDatabase(GetParam().Server());
  const std::string logFile = tmp / "migration.log";
  constexpr int kRows = 1203;
  constexpr int kRepeatedAt = 700;  // the row that repeats key 650
  Exec("CREATE TABLE gs_batch (k INTEGER, s VARCHAR(60))");
  const std::string tricky = "it's a \\ 100%s %VARCHAR% \"q\" ";
  ASSERT_TRUE(query->BeginTransaction());
  for (int i = 1; i <= kRows; ++i) {
    TDBQueryBuilder row;
    row.Append("INSERT INTO gs_batch (k, s) VALUES (%s, %s)",
               {i == kRepeatedAt ? 650 : i, tricky + std::to_string(i)});
    std::string err;
    ASSERT_TRUE(row.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  }
  ASSERT_TRUE(query->Commit());
  const std::vector<std::string> tables = {"CREATE TABLE gs_batch (k INTEGER PRIMARY KEY, s VARCHAR(60))"};
  const TIgnoreInsertErrorFlags ignore = {true};

  for (const bool ignored : {true, false}) {
    std::remove(logFile.c_str());
    EXPECT_EQ(MigrateDBTables(Text("kind"), target, tables, {}, logFile, tmp.Path(), false, nullptr,
                              ignored ? &ignore : nullptr),
              ignored)
        << LoadFileToString(logFile, false, false, false);
    const std::vector<std::string> log = LogMessages(logFile);
    size_t errors = 0;
    for (const std::string& line : log) errors += line.rfind("Table gs_batch migration error: ", 0) == 0;
    auto c = test::OpenConnection(target);
    auto q = test::NewQuery(*c);
    if (ignored) {
      // Every other row is there, once, with its text as it was.
      EXPECT_EQ(errors, 1u) << LoadFileToString(logFile, false, false, false);
      IndexOf(log, "Table gs_batch migrated (" + std::to_string(kRows - 1) + " rows)");
      test::RunSQL(*q, "SELECT COUNT(*), SUM(k) FROM gs_batch", true);
      EXPECT_EQ(q->FieldUTF8ByIndex(0), std::to_string(kRows - 1));
      EXPECT_EQ(q->FieldUTF8ByIndex(1), std::to_string(kRows * (kRows + 1) / 2 - kRepeatedAt));
      q->Close();
      for (const int k : {1, 650, 699, 701, 1001, kRows}) {
        test::RunSQL(*q, "SELECT s FROM gs_batch WHERE k = " + std::to_string(k), true);
        EXPECT_EQ(q->FieldUTF8ByIndex(0), tricky + std::to_string(k));
        q->Close();
      }
    } else {
      // Not let pass, the failure fails the table and is logged; the rows
      // reported as copied are the rows the target holds, on every kind.
      const int copied = kRows - 1;
      EXPECT_GE(errors, 1u);
      IndexOf(log, "Table gs_batch migrated with error (" + std::to_string(copied) + " rows out of " +
                       std::to_string(kRows) + " migrated)");
      test::RunSQL(*q, "SELECT COUNT(*) FROM gs_batch", true);
      EXPECT_EQ(q->FieldUTF8ByIndex(0), std::to_string(copied));
      q->Close();
    }
    test::RunSQL(*q, "DROP TABLE gs_batch");
  }
  DropTable("gs_batch");
}

// Whole numbers and nulls go to PostgreSQL bound, in batches without
// savepoints; what is not a number is null, and a number past 64 bits keeps
// its literal (which fails an INTEGER column: its batch fails, and the page
// goes again row by row through the query builder). Both ways store the
// same values: enough rows for several batches, with nulls at other places
// in each, go once straight and once with a failing row among them.
TEST_P(DBKindTest, MigrationToPostgreSQLKeepsNumberValues) {
  if (GetParam().Kind != dbtPostgre || GetParam().ODBC) GTEST_SKIP() << "PostgreSQL targets";
  const std::string target = StartDatabase(GetParam().Server());
  const std::string source = (tmp / "numbers.db") + ";;;;7;3";
  const std::string logFile = tmp / "migration.log";
  const std::vector<std::string> tables = {"CREATE TABLE gs_numbers (n INTEGER, a INTEGER, t VARCHAR(60))"};
  const TIgnoreInsertErrorFlags ignore = {true};
  auto s = test::OpenConnection(source);
  auto sq = test::NewQuery(*s);
  // Text columns in the source keep the values exactly as written; the
  // twelve rows repeat, n + 100 * k, past the third batch.
  test::RunSQL(*sq, "CREATE TABLE gs_numbers (n INTEGER, a TEXT, t TEXT)");
  test::RunSQL(*sq,
               "INSERT INTO gs_numbers VALUES (1, '7', 'plain'), (2, NULL, NULL), (3, '+7', ''), "
               "(4, '007', 'it''s \"q\" \\ 100%s $1 %VARCHAR%'), (5, '-2147483648', 'ünïcødé ✓'), "
               "(6, 'abc', 'trailing  '), (7, '12.5', '  both  '), (8, '0', 'x'), (9, '+', '%s'), (10, '-', 'null'), "
               "(11, '', 'NULL'), (12, '-0', ' lead')");
  test::RunSQL(*sq,
               "INSERT INTO gs_numbers WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 100) "
               "SELECT n + 100 * k, a, t FROM gs_numbers, c");
  auto c = test::OpenConnection(target);
  auto q = test::NewQuery(*c);
  const auto dump = [&](const std::string& where) {
    test::RunSQL(*q,
                 "SELECT string_agg(n || ':' || coalesce(a::text, 'null') || ':' || coalesce('[' || t || ']', 'NULL'), "
                 "',' ORDER BY n) FROM gs_numbers WHERE " +
                     where,
                 true);
    const std::string text = q->FieldUTF8ByIndex(0);
    q->Close();
    return text;
  };

  EXPECT_TRUE(MigrateDBTables(source, target, tables, {}, logFile, tmp.Path(), false))
      << LoadFileToString(logFile, false, false, false);
  // A NULL text arrives empty, a text ending in blanks trimmed, as always.
  EXPECT_EQ(dump("n < 100"),
            "1:7:[plain],2:null:[],3:7:[],4:7:[it's \"q\" \\ 100%s $1 %VARCHAR%],5:-2147483648:[ünïcødé ✓],"
            "6:null:[trailing],7:null:[both],8:0:[x],9:null:[%s],10:null:[null],11:null:[NULL],12:0:[ lead]");
  const std::string straight = dump("n < 100000");
  // The rows of a page without a failure share their transaction's id:
  // no batch ran in a savepoint (a subtransaction of its own).
  const auto transactions = [&] {
    test::RunSQL(*q, "SELECT COUNT(DISTINCT xmin::text) FROM gs_numbers", true);
    const std::string count = q->FieldUTF8ByIndex(0);
    q->Close();
    return count;
  };
  EXPECT_EQ(transactions(), "1");
  // Every later batch, run by the statement prepared once, stored its rows
  // as the first did.
  test::RunSQL(*q,
               "SELECT COUNT(*), SUM(CASE WHEN x.a IS DISTINCT FROM y.a OR x.t IS DISTINCT FROM y.t THEN 1 ELSE 0 END) "
               "FROM gs_numbers x JOIN gs_numbers y ON y.n = x.n % 100 WHERE x.n >= 100",
               true);
  EXPECT_EQ(q->FieldUTF8ByIndex(0), "1200");
  EXPECT_EQ(q->FieldUTF8ByIndex(1), "0");
  q->Close();

  test::RunSQL(*sq, "INSERT INTO gs_numbers VALUES (100000, '99999999999999999999', 'past 64 bits')");
  std::remove(logFile.c_str());
  EXPECT_TRUE(MigrateDBTables(source, target, tables, {}, logFile, tmp.Path(), false, nullptr, &ignore))
      << LoadFileToString(logFile, false, false, false);
  EXPECT_EQ(dump("n < 100000"), straight);
  EXPECT_NE(transactions(), "1");
  test::RunSQL(*q, "SELECT COUNT(*) FROM gs_numbers WHERE n >= 100000", true);
  EXPECT_EQ(q->FieldUTF8ByIndex(0), "0");
  q->Close();
  IndexOf(LogMessages(logFile), "Table gs_numbers migrated (1212 rows)");
  test::RunSQL(*q, "DROP TABLE gs_numbers");
}

// On MariaDB a batch goes bound straight from the rows read, unless the
// statements are being logged: the query builder then writes each one to
// the debug log, as it always has. Both ways store the same values, for
// every kind of column the copy tells apart (numbers from numbers and from
// texts, date-times, texts, binary), nulls at other places in each batch,
// and log the same lines for a failing row (a null date-time, which the
// server refuses); the straight way runs its full batches through one
// prepared statement.
TEST_P(DBKindTest, MigrationToMariaDBBoundStoresWhatTheBuilderStores) {
  if (GetParam().Kind != dbtMySQL || GetParam().ODBC) GTEST_SKIP() << "MariaDB targets";
  const std::string target = StartDatabase(GetParam().Server());
  const std::string source = (tmp / "kinds.db") + ";;;;7;3";
  const std::string logFile = tmp / "migration.log";
  const std::vector<std::string> tables = {
      "CREATE TABLE gs_kinds (n INTEGER, i INTEGER, a INTEGER, big %BIGINT%, d %DATETIME%, s VARCHAR(60), "
      "b BLOB)"};
  const TIgnoreInsertErrorFlags ignore = {true};
  constexpr int kRows = 12 * 501;  // and the failing one: thirteen batches, the last short
  {
    auto s = test::OpenConnection(source);
    auto sq = test::NewQuery(*s);
    test::RunSQL(*sq, "CREATE TABLE gs_kinds (n INTEGER, i INTEGER, a TEXT, big TEXT, d DATETIME, s TEXT, b BLOB)");
    test::RunSQL(*sq,
                 "INSERT INTO gs_kinds VALUES "
                 "(1, 7, '7', '9223372036854775807', '2016-01-28 10:20:30', 'plain', X'FF01'), "
                 "(2, NULL, NULL, '2', '2001-02-03 04:05:06', NULL, NULL), "
                 "(3, -2147483648, '+7', '-9223372036854775808', '2016-02-29 00:00:00', '', X'20'), "
                 "(4, 2147483647, '007', '12', '1999-12-31 23:59:59', 'it''s \"q\" \\ 100%s $1 ? %VARCHAR%', "
                 "X'C3A9'), "
                 "(5, 0, '-2147483648', '-5', '2037-12-31 23:59:59', 'ünïcødé', X'7F80'), "
                 "(6, -1, 'abc', '0', '2016-01-28 10:20:30', 'trailing  ', X'0A41'), "
                 "(7, 2.5, '12.5', '7', '2000-01-01 00:00:00', '  both  ', X''), "
                 "(8, NULL, '0', '1', '2000-01-01 00:00:00', 'x', NULL), "
                 "(9, 9, '+', '9', '2000-01-01 00:00:00', '%s', NULL), "
                 "(10, 10, '-', '2', '2000-01-01 00:00:00', 'null', X'41'), "
                 "(11, NULL, '', '11', '2000-01-01 00:00:00', 'NULL', NULL), "
                 "(12, 12, '-0', '12', '2000-01-01 00:00:00', ' lead', X'FFFE'), "
                 "(13, 13, '13', '13', NULL, 'no date', NULL)");
    test::RunSQL(*sq,
                 "INSERT INTO gs_kinds WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 500) "
                 "SELECT n + 100 * k, i, a, big, d, s, b FROM gs_kinds, c WHERE n < 13");
  }
  auto c = test::OpenConnection(target);
  auto q = test::NewQuery(*c);
  const auto dump = [&] {
    test::RunSQL(*q,
                 "SELECT CAST(CONCAT(n, ':', COALESCE(i, 'null'), ':', COALESCE(a, 'null'), ':', "
                 "COALESCE(big, 'null'), ':', COALESCE(d, 'null'), ':', COALESCE(CONCAT('[', s, ']'), 'NULL'), ':', "
                 "COALESCE(HEX(b), 'NULL')) AS CHAR(200)) FROM gs_kinds ORDER BY n",
                 true);
    std::string rows;
    for (; !q->Eof(); q->Next()) rows += q->FieldUTF8ByIndex(0) + "\n";
    q->Close();
    return rows;
  };
  const auto prepares = [&] {
    test::RunSQL(*q,
                 "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'",
                 true);
    const long long count = std::stoll(q->FieldUTF8ByIndex(0));
    q->Close();
    return count;
  };
  // Migrates the table: the target's rows, the log's lines and the
  // statements prepared.
  struct TRun {
    std::string Rows;
    std::vector<std::string> Log;
    long long Prepares = 0;
  };
  const auto migrate = [&] {
    std::remove(logFile.c_str());
    TRun run;
    const long long before = prepares();
    EXPECT_TRUE(MigrateDBTables(source, target, tables, {}, logFile, tmp.Path(), false, nullptr, &ignore))
        << LoadFileToString(logFile, false, false, false);
    run.Prepares = prepares() - before;
    run.Rows = dump();
    run.Log = LogMessages(logFile);
    return run;
  };

  TRun logged;
  {
    test::TDebugLogCapture debug(1);
    logged = migrate();
    EXPECT_GE(debug.Count("INSERT INTO gs_kinds"), static_cast<size_t>(kRows / 500));
  }

  const TRun bound = migrate();
  EXPECT_EQ(bound.Rows, logged.Rows);
  EXPECT_EQ(bound.Log, logged.Log);
  IndexOf(bound.Log, "Table gs_kinds migrated (" + std::to_string(kRows) + " rows)");
  size_t errors = 0;
  for (const std::string& line : bound.Log) errors += line.rfind("Table gs_kinds migration error: ", 0) == 0;
  EXPECT_EQ(errors, 1u);
  // A null text arrives empty, a text or binary value ending in bytes up to
  // blank trimmed; a text that is not a whole number is null in a number
  // column, while the source's INTEGER column reads a null as 0 and 2.5 as 2.
  EXPECT_EQ(bound.Rows.substr(0, bound.Rows.find("\n101:")),
            "1:7:7:9223372036854775807:2016-01-28 10:20:30:[plain]:FF\n"
            "2:0:null:2:2001-02-03 04:05:06:[]:\n"
            "3:-2147483648:7:-9223372036854775808:2016-02-29 00:00:00:[]:\n"
            "4:2147483647:7:12:1999-12-31 23:59:59:[it's \"q\" \\ 100%s $1 ? %VARCHAR%]:C3A9\n"
            "5:0:-2147483648:-5:2037-12-31 23:59:59:[ünïcødé]:7F80\n"
            "6:-1:null:0:2016-01-28 10:20:30:[trailing]:0A41\n"
            "7:2:null:7:2000-01-01 00:00:00:[both]:\n"
            "8:0:0:1:2000-01-01 00:00:00:[x]:\n"
            "9:9:null:9:2000-01-01 00:00:00:[%s]:\n"
            "10:10:null:2:2000-01-01 00:00:00:[null]:41\n"
            "11:0:null:11:2000-01-01 00:00:00:[NULL]:\n"
            "12:12:0:12:2000-01-01 00:00:00:[ lead]:FFFE");
  // The builder's batches differ by where their nulls stand: a statement
  // prepared for each text (once a connection where the driver keeps
  // them); the bound ones share one (the last, shorter, its own).
  EXPECT_LE(bound.Prepares, logged.Prepares);
  test::RunSQL(*q, "DROP TABLE gs_kinds");
}

// A number column takes what is a number, signed or with leading zeros,
// and null for anything else: a sign alone too (its literal failed the row).
TEST_P(DBKindTest, MigrationToServerNullsWhatIsNotANumber) {
  if (!GetParam().Server) GTEST_SKIP() << "server kinds only";
  const std::string other = StartDatabase(GetParam().Server());
  const std::string logFile = tmp / "migration.log";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"+", "null"}, {"-", "null"}, {"+7", "7"}, {"-7", "-7"}, {"007", "7"}, {"abc", "null"}, {"", "null"}};
  Exec("CREATE TABLE gs_signs (n INTEGER, a VARCHAR(20))");
  for (size_t i = 0; i < cases.size(); ++i) {
    TDBQueryBuilder row;
    row.Append("INSERT INTO gs_signs (n, a) VALUES (%s, %s)", {static_cast<int32_t>(i), cases[i].first});
    std::string err;
    ASSERT_TRUE(row.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  }
  EXPECT_TRUE(MigrateDBTables(Text("kind"), other, {"CREATE TABLE gs_signs (n INTEGER, a INTEGER)"}, {}, logFile,
                              tmp.Path(), false))
      << LoadFileToString(logFile, false, false, false);
  auto c = test::OpenConnection(other);
  auto q = test::NewQuery(*c);
  test::RunSQL(*q, "SELECT n, CASE WHEN a IS NULL THEN 'null' ELSE CAST(a AS VARCHAR(20)) END AS v FROM gs_signs", true);
  std::vector<std::string> got(cases.size(), "missing");
  for (; !q->Eof(); q->Next()) got.at(static_cast<size_t>(q->FieldByIndex(0)->AsInteger())) = q->FieldUTF8ByIndex(1);
  q->Close();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << "'" << cases[i].first << "'";
  test::RunSQL(*q, "DROP TABLE gs_signs");
  DropTable("gs_signs");
}

// An SQLite INTEGER column is read as numbers, a TEXT column as texts: the
// same values reach a number column of the server alike, bound or as
// literals (the kinds differ), the extremes of 32 bits and signs included.
TEST_P(DBKindTest, MigrationFromSQLiteTakesIntegerColumnsAsTheirTexts) {
  if (!GetParam().Server) GTEST_SKIP() << "server kinds only";
  const std::string target = StartDatabase(GetParam().Server());
  const std::string source = (tmp / "integers.db") + ";;;;7;3";
  const std::string logFile = tmp / "migration.log";
  {
    auto s = test::OpenConnection(source);
    auto sq = test::NewQuery(*s);
    test::RunSQL(*sq, "CREATE TABLE gs_ints (k INTEGER, i INTEGER, t TEXT)");
    test::RunSQL(*sq,
                 "INSERT INTO gs_ints VALUES (1, -2147483648, '-2147483648'), (2, 2147483647, '2147483647'), "
                 "(3, -1, '-1'), (4, 0, '0'), (5, 42, '42')");
  }
  EXPECT_TRUE(MigrateDBTables(source, target, {"CREATE TABLE gs_ints (k INTEGER, i INTEGER, t INTEGER)"}, {},
                              logFile, tmp.Path(), false))
      << LoadFileToString(logFile, false, false, false);
  auto c = test::OpenConnection(target);
  auto q = test::NewQuery(*c);
  test::RunSQL(*q, "SELECT k, i, t FROM gs_ints ORDER BY k", true);
  std::string rows;
  for (; !q->Eof(); q->Next())
    rows += q->FieldUTF8ByIndex(0) + ":" + q->FieldUTF8ByIndex(1) + ":" + q->FieldUTF8ByIndex(2) + " ";
  q->Close();
  EXPECT_EQ(rows, "1:-2147483648:-2147483648 2:2147483647:2147483647 3:-1:-1 4:0:0 5:42:42 ");
  test::RunSQL(*q, "DROP TABLE gs_ints");
}

// A table that fails before its rows are read logs the figures the status
// record holds then, those of the table before it, its count included.
TEST_P(DBKindTest, MigrationFailingBeforeReadingLogsTheFiguresBeforeIt) {
  if (GetParam().Kind != dbtSQLite || GetParam().ODBC) GTEST_SKIP() << "SQLite files";
  GS_MIGRATION_SETUP;
  Exec("CREATE TABLE gs_first (k INTEGER, s VARCHAR(10))");
  Exec("INSERT INTO gs_first VALUES (1, 'a'), (NULL, 'b'), (3, 'c')");
  // Repair on, so the rows go one by one and their count is the source's.
  EXPECT_FALSE(MigrateDBTables(source, target,
                               {"CREATE TABLE gs_first (k INTEGER, s VARCHAR(10))", "CREATE TABLE gs_broken ("}, {},
                               logFile, tmp.Path(), true));
  const std::vector<std::string> log = LogMessages(logFile);
  IndexOf(log, "Table gs_first migrated (3 rows)");
  IndexOf(log, "Table gs_broken migrated with error (3 rows out of 2 migrated)");
}

TEST(DBMigrationNames, SameDatabaseComparesTheParsedParts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"mail;u;;DBHost:3306;3;2", "mail;other;;dbhost:3306;3;2", true},  // user differs: one database
      {"mail;u;;dbhost:3306;3;2", "mail;u;;dbhost:3307;3;2", false},
      {"mail;u;;dbhost;3;2", "Mail;u;;dbhost;3;2", false},
      {"mail;u;;dbhost;3;2", "mail;u;;dbhost;8;7", false},  // MySQL and PostgreSQL
      {"mail;u;;;3;2", "mail;u;;127.0.0.1;3;2", true},
      {"/tmp/A.db;;;;7;3", "/tmp/a.db;;;;7;3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameDatabase(c.a, c.b, "/tmp"), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(MigrationTableName("CREATE   TABLE Users\n(id INTEGER)"), "Users");
  EXPECT_EQ(MigrationTableName("CREATE TABLE t (a INTEGER)"), "t");
}

// Run only as the child of the test below: one long migration.
TEST(DBMigrationChild, DISABLED_Migrates) {
  const char* source = std::getenv(kChildSource);
  ASSERT_NE(source, nullptr);
  // Repair on: the rows go one by one (a copy between SQLite files without
  // it is one statement, over before it could be killed).
  MigrateDBTables(source, std::getenv(kChildTarget), {"CREATE TABLE big (id INTEGER, name VARCHAR(40))"}, {},
                  std::getenv(kChildLog), std::getenv(kChildBase), true);
}

TEST_P(DBKindTest, MigrationKilledHalfWayLeavesTheSourceUntouched) {
  // Two databases of the kind are needed; the test servers hold one each.
  if (GetParam().Server) GTEST_SKIP() << "needs a second database of this kind";
  GS_MIGRATION_SETUP;
  Exec("CREATE TABLE big (id INTEGER, name VARCHAR(40))");
  Exec("INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
       "SELECT x, 'row ' || x FROM c");
  const std::string before = Scalar("SELECT COUNT(*) || '/' || SUM(id) || '/' || MAX(name) FROM big");
  query->Close();

  test::TChildProcess child;
  TSpawnOptions options;
  options.OutputFile = tmp / "child.out";
  options.Environment = {std::string(kChildSource) + "=" + source, std::string(kChildTarget) + "=" + target,
                         std::string(kChildLog) + "=" + logFile, std::string(kChildBase) + "=" + tmp.Path()};
  ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_filter=DBMigrationChild.DISABLED_Migrates",
                           "--gtest_also_run_disabled_tests"},
                          options));
  // Kill it once the rows are being copied, inside the transaction on the
  // target. The log's line comes before the child has even connected, let
  // alone made the table: what tells is the target file. Once the table's
  // creation has committed, a rollback journal beside the file belongs to a
  // later write, the copy's; until then a read may find the file locked.
  const std::string journal = tmp / "target.db-journal";
  const auto tableMade = [&] {
    try {
      return dst.Scalar("SELECT COUNT(*) AS v FROM sqlite_master WHERE type = 'table' AND name = 'big'") == "1";
    } catch (const std::exception&) {
      return false;
    }
  };
  const auto end = std::chrono::steady_clock::now() + 60s;
  bool made = false, copying = false;
  while (!copying && std::chrono::steady_clock::now() < end && child.Running()) {
    if (!made)
      made = tableMade();
    else
      copying = FileExistsUtf8(journal, true);
    std::this_thread::sleep_for(copying ? 100ms : 5ms);
  }
  ASSERT_TRUE(copying) << (made ? "no transaction seen on the target" : "the table never appeared on the target")
                       << "\n" << LoadFileToString(logFile, false, false, false);
  const bool finishedFirst = child.Wait(0);
  child.Signal(SIGKILL);
  ASSERT_TRUE(child.Wait(10000)) << "the killed child lingers";
  ASSERT_FALSE(finishedFirst) << "the copy ended before it could be killed";
  EXPECT_EQ(LoadFileToString(logFile, false, false, false).find("Table big migrated"), std::string::npos);

  EXPECT_EQ(Scalar("SELECT COUNT(*) || '/' || SUM(id) || '/' || MAX(name) FROM big"), before);
  if (GetParam().Kind == dbtSQLite) {
    EXPECT_EQ(Scalar("PRAGMA integrity_check"), "ok");
  }
  // The page was one transaction on the target: nothing of it stayed.
  EXPECT_EQ(dst.Scalar("SELECT COUNT(*) AS v FROM big"), "0");
}

}  // namespace
}  // namespace gs
