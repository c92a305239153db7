// The database layer against the SQLite library used directly, on the same
// file in one run: reading 1,000,000 rows of mixed columns through TDBQuery
// against sqlite3_step with sqlite3_column_*, and 100,000 single-row inserts
// in one transaction through the query builder against one prepared
// statement reused (with prepare and bind through TDBQuery alone between
// them, to show where the time goes). Both sides copy each text and blob into a string and sum
// the numbers; both open the file with the same pragmas.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/DBInterface.h"
#include "db/sqlitedb.h"
#include "plugin/UnitTable.h"

namespace {

constexpr int kReadRows = 1000000;
constexpr int kInsertRows = 100000;
const char* const kPragmas = "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA read_uncommitted = 1;";

struct TBenchDB {
  std::string Dir, File;
  TBenchDB() {
    gs::InitializeUnits();
    char pattern[] = "/tmp/gsbenchdb.XXXXXX";
    Dir = mkdtemp(pattern);
    File = Dir + "/bench.db";
    sqlite3* db = Open();
    sqlite3_exec(db,
                 "CREATE TABLE t (id INTEGER, amount REAL, name TEXT, data BLOB);"
                 "CREATE TABLE ins (id INTEGER, amount REAL, name TEXT);"
                 "BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &stmt, nullptr);
    const std::string blob(32, '\x5a');
    for (int i = 0; i < kReadRows; ++i) {
      const std::string name = "user" + std::to_string(i);
      sqlite3_bind_int64(stmt, 1, i);
      sqlite3_bind_double(stmt, 2, i * 0.5);
      sqlite3_bind_text(stmt, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(stmt, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~TBenchDB() {
    unlink(File.c_str());
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
  sqlite3* Open() const {
    sqlite3* db = nullptr;
    if (sqlite3_open(File.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr);
    return db;
  }
};

TBenchDB& BenchDB() {
  static TBenchDB db;
  return db;
}

// Our connection and query on the benchmark file.
struct TOurSide {
  gs::TDBConnection Conn{"", gs::dbtDefault};
  gs::TDBQuery Query;
  TOurSide() {
    Conn.SetConnectionString(BenchDB().File + ";;;;7;3");
    Conn.Open(true);
    Query.Connection = &Conn;
  }
  ~TOurSide() { Query.QueryInstance.reset(); }
  // Empties the insert table outside the timed part.
  void ClearInserts(benchmark::State& state) {
    state.PauseTiming();
    Query.SQL().Clear();
    Query.SQL().Add("DELETE FROM ins");
    Query.ExecSQL(false, false, true, false);
    state.ResumeTiming();
  }
};

struct TSums {
  int64_t Ints = 0;
  double Floats = 0;
  size_t Bytes = 0;
};

void BM_TDBQuery_Read1M(benchmark::State& state) {
  TOurSide ours;
  gs::TDBQuery& query = ours.Query;
  for (auto _ : state) {
    TSums sums;
    query.SQL().Clear();
    query.SQL().Add("SELECT id, amount, name, data FROM t");
    query.Open();
    int rows = 0;
    while (!query.Eof()) {
      sums.Ints += query.FieldByIndex(0)->AsLargeInt();
      sums.Floats += query.FieldByIndex(1)->AsFloat();
      sums.Bytes += query.FieldUTF8ByIndex(2).size() + query.FieldUTF8ByIndex(3).size();
      query.Next();
      ++rows;
    }
    query.Close();
    if (rows != kReadRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sums);
    state.counters["bytes"] = static_cast<double>(sums.Bytes);
  }
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

void BM_SQLiteStep_Read1M(benchmark::State& state) {
  sqlite3* db = BenchDB().Open();
  for (auto _ : state) {
    TSums sums;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, amount, name, data FROM t", -1, &stmt, nullptr);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sums.Ints += sqlite3_column_int64(stmt, 0);
      sums.Floats += sqlite3_column_double(stmt, 1);
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      const std::string name(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 2)));
      const int blobBytes = sqlite3_column_bytes(stmt, 3);
      const std::string blob(static_cast<const char*>(sqlite3_column_blob(stmt, 3)), static_cast<size_t>(blobBytes));
      sums.Bytes += name.size() + blob.size();
      ++rows;
    }
    sqlite3_finalize(stmt);
    if (rows != kReadRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sums);
    state.counters["bytes"] = static_cast<double>(sums.Bytes);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

void BM_QueryBuilder_Insert100k(benchmark::State& state) {
  TOurSide ours;
  gs::TDBQuery& query = ours.Query;
  std::string err;
  for (auto _ : state) {
    query.BeginTransaction();
    for (int i = 0; i < kInsertRows; ++i) {
      gs::TDBQueryBuilder b;
      b.Append("INSERT INTO ins (id, amount, name) VALUES (%s, %s, %s)", {i, int64_t{i} * 3, "name" + std::to_string(i)});
      if (!b.ProcessQuery(query, err, false, nullptr, false, true)) state.SkipWithError(err.c_str());
    }
    query.Commit();
    ours.ClearInserts(state);
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

void BM_TDBQueryPrepared_Insert100k(benchmark::State& state) {
  TOurSide ours;
  gs::TDBQuery& query = ours.Query;
  for (auto _ : state) {
    query.BeginTransaction();
    for (int i = 0; i < kInsertRows; ++i) {
      query.SQL().Clear();
      query.SQL().Add("INSERT INTO ins (id, amount, name) VALUES (?, ?, ?)");
      query.Prepare();
      query.BindInt64(1, i);
      query.BindInt64(2, int64_t{i} * 3);
      query.BindString(3, "name" + std::to_string(i));
      query.ExecSQL(false, true, true, false);
      query.Close();
    }
    query.Commit();
    ours.ClearInserts(state);
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

void BM_SQLitePrepared_Insert100k(benchmark::State& state) {
  sqlite3* db = BenchDB().Open();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO ins (id, amount, name) VALUES (?, ?, ?)", -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kInsertRows; ++i) {
      const std::string name = "name" + std::to_string(i);
      sqlite3_bind_int64(stmt, 1, i);
      sqlite3_bind_int64(stmt, 2, int64_t{i} * 3);
      sqlite3_bind_text(stmt, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert");
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM ins", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

}  // namespace

BENCHMARK(BM_TDBQuery_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteStep_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryBuilder_Insert100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TDBQueryPrepared_Insert100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLitePrepared_Insert100k)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
