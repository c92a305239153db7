// The MySQL and PostgreSQL drivers against their client libraries used
// directly, on the same table of the same server in one run: reading
// 1,000,000 rows (an integer, a double and a short text) through TDBQuery
// against mysql_fetch_row over a stored result and against PQexec with
// PQgetvalue. Both sides use TLS (the test servers offer it), convert the
// numbers from the rows' text, copy each text into a string and sum them.
// The servers are started here, on loopback, as the database tests start
// them.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/DBReadBench.h"
#include "db/DBInterface.h"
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

BENCHMARK(BM_TDBQuery_MariaDB_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MySQLFetchRow_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TDBQuery_PostgreSQL_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PQexecGetvalue_Read1M)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
