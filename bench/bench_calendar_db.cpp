// The groupware query pool on a one-row SELECT, 100,000 rounds of
// GetGWQuery, OpenGWQuery and ReleaseGWQuery (the value read as text each
// round), against the client libraries used directly on one kept handle:
// SQLite's sqlite3_step, sqlite3_column_text and sqlite3_reset on a
// statement prepared once, and libpq's PQexec, PQgetvalue and PQclear on one
// kept connection to the same PostgreSQL server, started here on loopback
// as the database tests start it. Read the CPU medians; PostgreSQL's own
// work runs in the server's process.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "bench/BenchMain.h"
#include "bench/DBReadBench.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/DBTestServers.h"

namespace {

using namespace gs::bench;

constexpr int kRounds = 100000;
constexpr const char* kSelect = "SELECT name FROM one WHERE id = 1";
constexpr const char* kValue = "groupware";

std::string SQLiteFile() { return ScratchRoot("gsbenchcalendar") + "gw.db"; }

// Points the pool at a database: a fresh pool of four slots.
void UsePool(const std::string& connection) {
  gs::CloseAllGWQueries();
  gs::MailServer().Set(gs::TMailServer::GroupwareDBConnection, connection);
  gs::MailServer().Set(gs::TMailServer::Cache, 4);
  gs::PublishGroupwareRecordsSettings(gs::MailServer());
  gs::ResetCalendarCore();
}

std::string PoolRound() {
  gs::TCDBQuery* q = gs::GetGWQuery();
  if (!gs::OpenGWQuery(kSelect, q, false)) Fail(gs::GetGWLastDBError());
  std::string value = q->GetString(0);
  gs::ReleaseGWQuery(q);
  return value;
}

void Fill(const std::string& connection) {
  UsePool(connection);
  for (const char* sql : {"DROP TABLE IF EXISTS one", "CREATE TABLE one (id INTEGER, name VARCHAR(40))",
                          "INSERT INTO one VALUES (1, 'groupware')"})
    if (!gs::ExecGWSQL(sql, nullptr, "")) Fail(gs::GetGWLastDBError());
}

gs::test::TDBServer& PG() {
  gs::test::TDBServer& server = gs::test::PostgreSQLServer();
  if (!server.Started) Fail(server.Error);
  return server;
}

PGconn* ConnectPG() {
  const gs::test::TDBServer& s = PG();
  const std::string port = std::to_string(s.Port());
  const char* keywords[] = {"dbname", "hostaddr", "port", "user", "password", nullptr};
  const char* values[] = {s.Database.c_str(), "127.0.0.1", port.c_str(), s.User.c_str(), s.Password.c_str(), nullptr};
  PGconn* db = PQconnectdbParams(keywords, values, 0);
  if (PQstatus(db) != CONNECTION_OK) Fail(PQerrorMessage(db));
  return db;
}

void RunPool(benchmark::State& state, const std::string& connection) {
  UsePool(connection);
  size_t bytes = 0;
  for (auto _ : state) bytes += PoolRound().size();
  if (bytes != static_cast<size_t>(state.iterations()) * std::string(kValue).size()) state.SkipWithError("wrong value");
  gs::CloseAllGWQueries();
}

void BM_GWQueryPool_SQLite(benchmark::State& state) { RunPool(state, SQLiteFile() + ";;;;7;3"); }

void BM_SQLiteStepReset(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open(SQLiteFile().c_str(), &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr) != SQLITE_OK)
    Fail(sqlite3_errmsg(db));
  size_t bytes = 0;
  for (auto _ : state) {
    if (sqlite3_step(stmt) != SQLITE_ROW) Fail(sqlite3_errmsg(db));
    const std::string value(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                            static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    bytes += value.size();
    sqlite3_reset(stmt);
  }
  if (bytes != static_cast<size_t>(state.iterations()) * std::string(kValue).size()) state.SkipWithError("wrong value");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void BM_GWQueryPool_PostgreSQL(benchmark::State& state) { RunPool(state, PG().ConnectionText()); }

void BM_PQexecGetvalue(benchmark::State& state) {
  PGconn* db = ConnectPG();
  size_t bytes = 0;
  for (auto _ : state) {
    PGresult* res = PQexec(db, kSelect);
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) Fail(PQerrorMessage(db));
    const std::string value(PQgetvalue(res, 0, 0), static_cast<size_t>(PQgetlength(res, 0, 0)));
    bytes += value.size();
    PQclear(res);
  }
  if (bytes != static_cast<size_t>(state.iterations()) * std::string(kValue).size()) state.SkipWithError("wrong value");
  PQfinish(db);
}

// Both databases hold the row, and the pool reads it from each.
bool Agree() {
  gs::SetConfigPath(ScratchRoot("gsbenchcalendar"));
  Fill(SQLiteFile() + ";;;;7;3");
  const bool sqlite = PoolRound() == kValue;
  Fill(PG().ConnectionText());
  const bool pg = PoolRound() == kValue;
  gs::CloseAllGWQueries();
  return sqlite && pg;
}

BENCHMARK(BM_GWQueryPool_SQLite)->Iterations(kRounds)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SQLiteStepReset)->Iterations(kRounds)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GWQueryPool_PostgreSQL)->Iterations(kRounds)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PQexecGetvalue)->Iterations(kRounds)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const int result = RunBenchmarks(argc, argv, Agree);
  gs::test::StopDBServers();
  return result;
}
