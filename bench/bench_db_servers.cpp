// The MySQL and PostgreSQL drivers against their client libraries used
// directly, on the same table of the same server in one run: reading
// 1,000,000 rows (an integer, a double and a short text) through TDBQuery
// against mysql_fetch_row over a stored result and against PQexec with
// PQgetvalue. Both sides use TLS (the test servers offer it), convert the
// numbers from the rows' text, copy each text into a string and sum them.
// The servers are started here, on loopback, as the database tests start
// them.
//
// Then the migration to each server kind: 1,000,000 rows (two integers and
// a short text) copied from an SQLite file with MigrateDBTables against the
// same rows read with sqlite3_step and written with multi-row INSERTs of
// bound values in one transaction, through one statement prepared once
// (PQprepare, mysql_stmt_prepare) for full batches of 500 rows. Both sides
// drop and create the target table first; the target's rows, their sums
// and text bytes are printed beside each time. The server does much of the
// work in its own process: wall time is the figure to read.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/DBReadBench.h"
#include "db/DBInterface.h"
#include "db/DBMigration.h"
#include "plugin/UnitTable.h"
#include "testsupport/DBTestServers.h"

namespace {

using namespace gs::bench;

// Connection texts of the two servers, started and filled once.
struct TServers {
  std::string PostgreSQL, MariaDB;
  gs::test::TDBServer* PG = nullptr;
  gs::test::TDBServer* My = nullptr;

  TServers() {
    gs::InitializeUnits();
    PG = &gs::test::PostgreSQLServer();
    My = &gs::test::MariaDBServer();
    if (!PG->Started) Fail(PG->Error);
    if (!My->Started) Fail(My->Error);
    std::fprintf(stderr, "PostgreSQL started in %d ms, MariaDB in %d ms\n", PG->StartMs, My->StartMs);
    PostgreSQL = PG->ConnectionText();
    MariaDB = My->ConnectionText();
    Fill(PostgreSQL, "CREATE TABLE t (id int4, amount float8, name varchar(40))",
         "INSERT INTO t SELECT g, g * 0.5, 'user' || g FROM generate_series(1, 1000000) g");
    Fill(MariaDB, "CREATE TABLE t (id INT, amount DOUBLE, name VARCHAR(40))",
         "INSERT INTO t SELECT seq, seq * 0.5, CONCAT('user', seq) FROM seq_1_to_1000000");
  }
  ~TServers() { gs::test::StopDBServers(); }

  static void Fill(const std::string& text, const std::string& create, const std::string& insert) {
    gs::TDBConnection conn("", gs::dbtDefault);
    conn.SetConnectionString(text);
    conn.Open(false);
    gs::TDBQuery query;
    query.Connection = &conn;
    for (const std::string& sql : {std::string("DROP TABLE IF EXISTS t"), create, insert}) {
      query.SQL().Clear();
      query.SQL().Add(sql);
      query.ExecSQL(false, false, false, false);
    }
    query.QueryInstance.reset();
  }
};

TServers& Servers() {
  static TServers servers;
  return servers;
}

void BM_TDBQuery_MariaDB_Read1M(benchmark::State& state) { ReadThroughTDBQuery(state, Servers().MariaDB); }

void BM_TDBQuery_PostgreSQL_Read1M(benchmark::State& state) { ReadThroughTDBQuery(state, Servers().PostgreSQL); }

void BM_MySQLFetchRow_Read1M(benchmark::State& state) {
  const gs::test::TDBServer& s = *Servers().My;
  MYSQL* db = mysql_init(nullptr);
  // TLS when offered, as the driver's default asks (libpq's default does too).
  mysql_ssl_set(db, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!mysql_real_connect(db, "127.0.0.1", s.User.c_str(), s.Password.c_str(), s.Database.c_str(),
                          static_cast<unsigned>(s.Port()), nullptr, 2))
    Fail(mysql_error(db));
  for (auto _ : state) {
    TSums sums;
    if (mysql_query(db, kSelect) != 0) state.SkipWithError(mysql_error(db));
    MYSQL_RES* res = mysql_store_result(db);
    int rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      sums.Ints += std::strtoll(row[0], nullptr, 10);
      sums.Floats += std::strtod(row[1], nullptr);
      const std::string name(row[2], lengths[2]);
      sums.Bytes += name.size();
      ++rows;
    }
    mysql_free_result(res);
    EndRun(state, rows, sums);
  }
  mysql_close(db);
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

void BM_PQexecGetvalue_Read1M(benchmark::State& state) {
  const gs::test::TDBServer& s = *Servers().PG;
  const std::string port = std::to_string(s.Port());
  const char* keywords[] = {"dbname", "hostaddr", "port", "user", "password", nullptr};
  const char* values[] = {s.Database.c_str(), "127.0.0.1", port.c_str(), s.User.c_str(), s.Password.c_str(), nullptr};
  PGconn* db = PQconnectdbParams(keywords, values, 0);
  if (PQstatus(db) != CONNECTION_OK) Fail(PQerrorMessage(db));
  for (auto _ : state) {
    TSums sums;
    PGresult* res = PQexec(db, kSelect);
    const int rows = PQntuples(res);
    for (int r = 0; r < rows; ++r) {
      sums.Ints += std::strtoll(PQgetvalue(res, r, 0), nullptr, 10);
      sums.Floats += std::strtod(PQgetvalue(res, r, 1), nullptr);
      const std::string name(PQgetvalue(res, r, 2), static_cast<size_t>(PQgetlength(res, r, 2)));
      sums.Bytes += name.size();
    }
    PQclear(res);
    EndRun(state, rows, sums);
  }
  PQfinish(db);
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

// ---- migration ---------------------------------------------------------------

constexpr int kMigrateRows = 1000000;
constexpr size_t kPeerBatch = 500;
constexpr const char* kMigrateCreate = "CREATE TABLE m (id INTEGER, amount INTEGER, name VARCHAR(40))";

// The SQLite source file, filled once.
struct TMigrationSource {
  std::string Dir, File, Text;
  TMigrationSource() {
    char pattern[] = "/tmp/gsbenchmigrate.XXXXXX";
    Dir = mkdtemp(pattern);
    File = Dir + "/source.db";
    Text = File + ";;;;7;3";
    sqlite3* db = nullptr;
    if (sqlite3_open(File.c_str(), &db) != SQLITE_OK) Fail("cannot open the source file");
    const std::string fill = std::string(kMigrateCreate) +
                             "; INSERT INTO m WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                             std::to_string(kMigrateRows) + ") SELECT x, x * 3, 'name ' || x FROM c";
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    sqlite3_close(db);
  }
  ~TMigrationSource() {
    unlink(File.c_str());
    unlink((Dir + "/migration.log").c_str());
    rmdir(Dir.c_str());
  }
};

TMigrationSource& MigrationSource() {
  static TMigrationSource source;
  return source;
}

// The target table's rows, sums and text bytes, read through TDBQuery.
std::string TargetDigest(const std::string& text) {
  gs::TDBConnection conn("", gs::dbtDefault);
  conn.SetConnectionString(text);
  conn.Open(false);
  gs::TDBQuery query;
  query.Connection = &conn;
  query.SQL().Add("SELECT COUNT(*), SUM(id), SUM(amount), SUM(LENGTH(name)) FROM m");
  query.Open();
  std::string digest;
  for (int i = 0; i < 4; ++i) digest += (i ? " " : "") + query.FieldUTF8ByIndex(i);
  query.Close();
  query.QueryInstance.reset();
  return digest;
}

// Reads the source's rows in order and hands each batch of up to
// kPeerBatch rows (as texts, three a row) to write.
template <typename TWrite>
void ReadSourceBatches(TWrite write) {
  sqlite3* db = nullptr;
  if (sqlite3_open(MigrationSource().File.c_str(), &db) != SQLITE_OK) Fail("cannot open the source file");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, amount, name FROM m", -1, &stmt, nullptr);
  std::vector<std::string> values;
  values.reserve(kPeerBatch * 3);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < 3; ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      values.emplace_back(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    if (values.size() == kPeerBatch * 3) {
      write(values);
      values.clear();
    }
  }
  if (!values.empty()) write(values);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// "INSERT INTO m (id, amount, name) VALUES (..),(..)" for rows rows, with
// each value's marker made by marker(n), n from 1.
template <typename TMarker>
std::string MultiRowInsert(size_t rows, TMarker marker) {
  std::string sql = "INSERT INTO m (id, amount, name) VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (size_t c = 0; c < 3; ++c) sql += (c ? "," : "") + marker(r * 3 + c + 1);
    sql += ")";
  }
  return sql;
}

void BM_MigrateDBTables_1M(benchmark::State& state, const std::string& target) {
  const TMigrationSource& source = MigrationSource();
  const std::string log = source.Dir + "/migration.log";
  for (auto _ : state) {
    if (!gs::MigrateDBTables(source.Text, target, {kMigrateCreate}, {}, log, source.Dir, false))
      state.SkipWithError("migration failed");
  }
  state.SetLabel(TargetDigest(target));
  state.SetItemsProcessed(state.iterations() * kMigrateRows);
}

void BM_MigrateDBTables_PostgreSQL_1M(benchmark::State& state) {
  BM_MigrateDBTables_1M(state, Servers().PostgreSQL);
}

void BM_MigrateDBTables_MariaDB_1M(benchmark::State& state) { BM_MigrateDBTables_1M(state, Servers().MariaDB); }

void PQCheck(PGconn* db, PGresult* res) {
  const ExecStatusType status = PQresultStatus(res);
  PQclear(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(PQerrorMessage(db));
}

void BM_PQMultiRowInsert_1M(benchmark::State& state) {
  const gs::test::TDBServer& s = *Servers().PG;
  const std::string port = std::to_string(s.Port());
  const char* keywords[] = {"dbname", "hostaddr", "port", "user", "password", nullptr};
  const char* values[] = {s.Database.c_str(), "127.0.0.1", port.c_str(), s.User.c_str(), s.Password.c_str(), nullptr};
  const auto marker = [](size_t n) { return "$" + std::to_string(n); };
  const std::string full = MultiRowInsert(kPeerBatch, marker);
  for (auto _ : state) {
    PGconn* db = PQconnectdbParams(keywords, values, 0);
    if (PQstatus(db) != CONNECTION_OK) Fail(PQerrorMessage(db));
    PQclear(PQexec(db, "DROP TABLE IF EXISTS m"));
    PQCheck(db, PQexec(db, kMigrateCreate));
    PQCheck(db, PQexec(db, "BEGIN"));
    PQCheck(db, PQprepare(db, "batch", full.c_str(), static_cast<int>(kPeerBatch * 3), nullptr));
    std::vector<const char*> params;
    ReadSourceBatches([&](const std::vector<std::string>& batch) {
      params.clear();
      for (const std::string& v : batch) params.push_back(v.c_str());
      const int count = static_cast<int>(params.size());
      if (batch.size() == kPeerBatch * 3)
        PQCheck(db, PQexecPrepared(db, "batch", count, params.data(), nullptr, nullptr, 0));
      else
        PQCheck(db, PQexecParams(db, MultiRowInsert(batch.size() / 3, marker).c_str(), count, nullptr,
                                 params.data(), nullptr, nullptr, 0));
    });
    PQCheck(db, PQexec(db, "COMMIT"));
    PQfinish(db);
  }
  state.SetLabel(TargetDigest(Servers().PostgreSQL));
  state.SetItemsProcessed(state.iterations() * kMigrateRows);
}

// One prepared multi-row INSERT for rows rows, its values bound as text.
struct TMyBatch {
  MYSQL_STMT* Stmt = nullptr;
  std::vector<MYSQL_BIND> Binds;
  std::vector<unsigned long> Lengths;
  TMyBatch(MYSQL* db, size_t rows) : Binds(rows * 3), Lengths(rows * 3) {
    Stmt = mysql_stmt_init(db);
    const std::string sql = MultiRowInsert(rows, [](size_t) { return std::string("?"); });
    if (mysql_stmt_prepare(Stmt, sql.data(), sql.size()) != 0) Fail(mysql_stmt_error(Stmt));
  }
  ~TMyBatch() { mysql_stmt_close(Stmt); }
  void Run(const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      MYSQL_BIND& b = Binds[i];
      b = MYSQL_BIND{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(values[i].data());
      Lengths[i] = values[i].size();
      b.buffer_length = Lengths[i];
      b.length = &Lengths[i];
    }
    if (mysql_stmt_bind_param(Stmt, Binds.data()) != 0 || mysql_stmt_execute(Stmt) != 0) Fail(mysql_stmt_error(Stmt));
  }
};

void BM_MySQLMultiRowInsert_1M(benchmark::State& state) {
  const gs::test::TDBServer& s = *Servers().My;
  for (auto _ : state) {
    MYSQL* db = mysql_init(nullptr);
    mysql_ssl_set(db, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!mysql_real_connect(db, "127.0.0.1", s.User.c_str(), s.Password.c_str(), s.Database.c_str(),
                            static_cast<unsigned>(s.Port()), nullptr, 2))
      Fail(mysql_error(db));
    mysql_query(db, "DROP TABLE IF EXISTS m");
    if (mysql_query(db, kMigrateCreate) != 0 || mysql_query(db, "START TRANSACTION") != 0) Fail(mysql_error(db));
    {
      TMyBatch full(db, kPeerBatch);
      ReadSourceBatches([&](const std::vector<std::string>& batch) {
        if (batch.size() == kPeerBatch * 3) {
          full.Run(batch);
        } else {
          TMyBatch last(db, batch.size() / 3);
          last.Run(batch);
        }
      });
    }
    if (mysql_query(db, "COMMIT") != 0) Fail(mysql_error(db));
    mysql_close(db);
  }
  state.SetLabel(TargetDigest(Servers().MariaDB));
  state.SetItemsProcessed(state.iterations() * kMigrateRows);
}

BENCHMARK(BM_TDBQuery_MariaDB_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MySQLFetchRow_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TDBQuery_PostgreSQL_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PQexecGetvalue_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MigrateDBTables_PostgreSQL_1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PQMultiRowInsert_1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MigrateDBTables_MariaDB_1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MySQLMultiRowInsert_1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
