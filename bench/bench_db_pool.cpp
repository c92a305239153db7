// The query pool and the migration against the SQLite library used
// directly, in one run: taking and returning a pooled query against opening
// (and closing) a new SQLite connection with the same pragmas, and copying a
// 1,000,000-row table to a new database with MigrateDBTables against
// SQLite's backup API (sqlite3_backup_*, a page copy of the whole file).
// The migration copies pages too when the source holds exactly the schema
// it builds; the other rows show the copy table by table (one INSERT ...
// SELECT, when the statement differs from the source's) and row by row.
// Every copy starts from an empty target file and ends with the same rows
// in it; the row count of the target is printed beside each time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/DBInterface.h"
#include "db/DBMigration.h"
#include "plugin/UnitTable.h"

namespace {

constexpr int kRows = 1000000;
const char* const kPragmas = "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA read_uncommitted = 1;";
const char* const kCreate = "CREATE TABLE t (id INTEGER, amount INTEGER, name VARCHAR(40))";

struct TBenchFiles {
  std::string Dir, Source, Target;
  TBenchFiles() {
    gs::InitializeUnits();
    char pattern[] = "/tmp/gsbenchpool.XXXXXX";
    Dir = mkdtemp(pattern);
    Source = Dir + "/source.db";
    Target = Dir + "/target.db";
    sqlite3* db = Open(Source);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    const std::string fill = "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                             std::to_string(kRows) + ") SELECT x, x * 3, 'name ' || x FROM c";
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
  ~TBenchFiles() {
    unlink(Source.c_str());
    unlink(Target.c_str());
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
  static sqlite3* Open(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr);
    return db;
  }
  std::string Text(const std::string& file) const { return file + ";;;;7;3"; }
  int64_t TargetRows() const {
    sqlite3* db = Open(Target);
    sqlite3_stmt* stmt = nullptr;
    int64_t rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      rows = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
  void RemoveTarget(benchmark::State& state) const {
    state.PauseTiming();
    unlink(Target.c_str());
    state.ResumeTiming();
  }
};

TBenchFiles& Files() {
  static TBenchFiles files;
  return files;
}

void BM_QueryPool_AcquireRelease(benchmark::State& state) {
  const std::string text = Files().Text(Files().Source);
  gs::TDBQueryCache pool(0, Files().Dir);
  gs::TDBQuery* warm = pool.GetQuery(text);  // the first take opens the connection
  pool.CloseQuery(warm);
  for (auto _ : state) {
    gs::TDBQuery* q = pool.GetQuery(text);
    benchmark::DoNotOptimize(q);
    pool.CloseQuery(q);
  }
}

void BM_SQLite_OpenNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = TBenchFiles::Open(Files().Source);
    benchmark::DoNotOptimize(db);
    sqlite3_close(db);
  }
}

// Arg 0: the source's own statement (pages copied). Arg 1: Repair on, so a
// table with a string column goes row by row (every string checked). Arg 2:
// another statement for the same columns (one INSERT ... SELECT).
void BM_MigrateDBTables_1M(benchmark::State& state) {
  TBenchFiles& files = Files();
  const std::string log = files.Dir + "/migration.log";
  const bool rowByRow = state.range(0) == 1;
  const std::string create = state.range(0) == 2 ? "CREATE TABLE t (id INTEGER, amount INTEGER, name TEXT)" : kCreate;
  for (auto _ : state) {
    files.RemoveTarget(state);
    if (!gs::MigrateDBTables(files.Text(files.Source), files.Text(files.Target), {create}, {}, log, files.Dir,
                             rowByRow))
      state.SkipWithError("migration failed");
  }
  state.counters["target_rows"] = static_cast<double>(files.TargetRows());
  state.SetItemsProcessed(state.iterations() * kRows);
  unlink(log.c_str());
}

void BM_SQLiteBackup_1M(benchmark::State& state) {
  TBenchFiles& files = Files();
  for (auto _ : state) {
    files.RemoveTarget(state);
    sqlite3* source = TBenchFiles::Open(files.Source);
    sqlite3* target = TBenchFiles::Open(files.Target);
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    if (!backup || sqlite3_backup_step(backup, -1) != SQLITE_DONE) state.SkipWithError("backup failed");
    sqlite3_backup_finish(backup);
    sqlite3_close(target);
    sqlite3_close(source);
  }
  state.counters["target_rows"] = static_cast<double>(files.TargetRows());
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_QueryPool_AcquireRelease);
BENCHMARK(BM_SQLite_OpenNewConnection);
BENCHMARK(BM_MigrateDBTables_1M)->Name("BM_MigrateDBTables_1M")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MigrateDBTables_1M)
    ->Name("BM_MigrateDBTables_1M_TableCopy")
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_MigrateDBTables_1M)
    ->Name("BM_MigrateDBTables_1M_RowByRow")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_SQLiteBackup_1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
