// The database layer against the SQLite library used directly, on the same
// file in one run: reading 1,000,000 rows of mixed columns through TDBQuery
// against sqlite3_step with sqlite3_column_*, and 100,000 single-row inserts
// in one transaction through the query builder against one prepared
// statement reused (with prepare and bind through TDBQuery alone between
// them, to show where the time goes). Both sides copy each text and blob into a string and sum
// the numbers; both open the file with the same pragmas. The sums of a read
// and the rows each insert way leaves are compared once before timing.
//
// The builder's row does more than the peer's: each row the caller makes a
// builder, a template and a list of values, and the builder checks the
// template against the statement it kept before it binds; the peer only
// binds. The nearest floor of ours is the driver row: the same driver calls
// the builder's run makes for a kept statement (bind every value, step,
// reset), without the builder. Against the peer it shows the driver's own
// cost; against the builder row, what the builder per row costs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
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
    // Our driver turns the library's shared cache on for the whole process
    // when it loads; loaded first, every connection of either side opens
    // the same way, the comparison before timing included.
    if (!gs::LoadSQLite()) std::abort();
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

// One read of the table each way; the rows counted and the columns summed.
TSums ReadOurs(gs::TDBQuery& query, int& rows) {
  TSums sums;
  query.SQL().Clear();
  query.SQL().Add("SELECT id, amount, name, data FROM t");
  query.Open();
  rows = 0;
  while (!query.Eof()) {
    sums.Ints += query.FieldByIndex(0)->AsLargeInt();
    sums.Floats += query.FieldByIndex(1)->AsFloat();
    sums.Bytes += query.FieldUTF8ByIndex(2).size() + query.FieldUTF8ByIndex(3).size();
    query.Next();
    ++rows;
  }
  query.Close();
  return sums;
}

TSums ReadPeer(sqlite3* db, int& rows) {
  TSums sums;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, amount, name, data FROM t", -1, &stmt, nullptr);
  rows = 0;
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
  return sums;
}

// The 100,000 rows in one transaction, three ways; each leaves the same rows.
// Row i as the product's callers insert it: a builder made for the row.
bool InsertRowThroughBuilder(gs::TDBQuery& query, int i, std::string& err) {
  gs::TDBQueryBuilder b;
  b.Append("INSERT INTO ins (id, amount, name) VALUES (%s, %s, %s)", {i, int64_t{i} * 3, "name" + std::to_string(i)});
  return b.ProcessQuery(query, err, false, nullptr, false, true);
}

bool InsertThroughBuilder(gs::TDBQuery& query, std::string& err) {
  query.BeginTransaction();
  bool ok = true;
  for (int i = 0; i < kInsertRows && ok; ++i) ok = InsertRowThroughBuilder(query, i, err);
  query.Commit();
  return ok;
}

// The floor under the builder: our driver alone, on the statement the
// builder's first row leaves kept, each further row bound whole and run in
// its two calls (the ones the builder's run makes), with no builder,
// template or query bookkeeping. What the builder costs is the gap between
// its row and this one.
bool InsertThroughKeptDriver(gs::TDBQuery& query, std::string& err) {
  query.BeginTransaction();
  bool ok = InsertRowThroughBuilder(query, 0, err);
  gs::TDBQueryParam params[3];
  params[0].Kind = gs::TDBQueryParam::pkInteger;
  params[1].Kind = gs::TDBQueryParam::pkInt64;
  params[2].Kind = gs::TDBQueryParam::pkString;
  try {
    gs::TDBDriverQuery& driver = *query.QueryInstance;
    for (int i = 1; i < kInsertRows && ok; ++i) {
      params[0].Int = i;
      params[1].Int = int64_t{i} * 3;
      params[2].Str = "name" + std::to_string(i);
      ok = driver.PrepareKept(params);
      if (ok) driver.ExecKept();
      else err = "the driver kept no statement";
    }
  } catch (const std::exception& e) {
    err = e.what();
    ok = false;
  }
  query.Commit();
  return ok;
}

void InsertThroughPreparedQuery(gs::TDBQuery& query) {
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
}

bool InsertThroughSQLite(sqlite3* db, sqlite3_stmt* stmt) {
  bool ok = true;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kInsertRows; ++i) {
    const std::string name = "name" + std::to_string(i);
    sqlite3_bind_int64(stmt, 1, i);
    sqlite3_bind_int64(stmt, 2, int64_t{i} * 3);
    sqlite3_bind_text(stmt, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(stmt) == SQLITE_DONE && ok;
    sqlite3_reset(stmt);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return ok;
}

void BM_TDBQuery_Read1M(benchmark::State& state) {
  TOurSide ours;
  for (auto _ : state) {
    int rows = 0;
    const TSums sums = ReadOurs(ours.Query, rows);
    if (rows != kReadRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sums);
    state.counters["bytes"] = static_cast<double>(sums.Bytes);
  }
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

void BM_SQLiteStep_Read1M(benchmark::State& state) {
  sqlite3* db = BenchDB().Open();
  for (auto _ : state) {
    int rows = 0;
    const TSums sums = ReadPeer(db, rows);
    if (rows != kReadRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sums);
    state.counters["bytes"] = static_cast<double>(sums.Bytes);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

// Times one of our insert ways that reports its failure in err.
void TimeOurInserts(benchmark::State& state, bool (*insert)(gs::TDBQuery&, std::string&)) {
  TOurSide ours;
  std::string err;
  for (auto _ : state) {
    if (!insert(ours.Query, err)) state.SkipWithError(err.c_str());
    ours.ClearInserts(state);
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

void BM_QueryBuilder_Insert100k(benchmark::State& state) { TimeOurInserts(state, InsertThroughBuilder); }

void BM_DriverKept_Insert100k(benchmark::State& state) { TimeOurInserts(state, InsertThroughKeptDriver); }

void BM_TDBQueryPrepared_Insert100k(benchmark::State& state) {
  TOurSide ours;
  for (auto _ : state) {
    InsertThroughPreparedQuery(ours.Query);
    ours.ClearInserts(state);
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

void BM_SQLitePrepared_Insert100k(benchmark::State& state) {
  sqlite3* db = BenchDB().Open();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO ins (id, amount, name) VALUES (?, ?, ?)", -1, &stmt, nullptr);
  for (auto _ : state) {
    if (!InsertThroughSQLite(db, stmt)) state.SkipWithError("insert");
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM ins", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

// What the insert table holds: rows, the sums and the types of the columns.
std::string InsertedDigest(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT count(*), sum(id), sum(amount), total(length(name)), "
                     "group_concat(DISTINCT typeof(id) || typeof(amount) || typeof(name)) FROM ins",
                     -1, &stmt, nullptr);
  std::string digest;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < 5; ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      digest += (i ? " " : "") + std::string(text ? text : "null");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "DELETE FROM ins", nullptr, nullptr, nullptr);
  return digest;
}

// Both sides' results, once, before anything is timed: a difference is
// printed and ends the program.
bool SameResults() {
  sqlite3* db = BenchDB().Open();
  TOurSide ours;
  int ourRows = 0, peerRows = 0;
  const TSums a = ReadOurs(ours.Query, ourRows), b = ReadPeer(db, peerRows);
  std::printf("read: ours %d rows, %lld, %.1f, %zu bytes; sqlite3_step %d rows, %lld, %.1f, %zu bytes\n", ourRows,
              static_cast<long long>(a.Ints), a.Floats, a.Bytes, peerRows, static_cast<long long>(b.Ints), b.Floats,
              b.Bytes);
  bool same = ourRows == peerRows && a.Ints == b.Ints && a.Floats == b.Floats && a.Bytes == b.Bytes;
  std::string err;
  InsertThroughBuilder(ours.Query, err);
  const std::string builder = InsertedDigest(db);
  InsertThroughKeptDriver(ours.Query, err);
  const std::string kept = InsertedDigest(db);
  InsertThroughPreparedQuery(ours.Query);
  const std::string prepared = InsertedDigest(db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO ins (id, amount, name) VALUES (?, ?, ?)", -1, &stmt, nullptr);
  InsertThroughSQLite(db, stmt);
  sqlite3_finalize(stmt);
  const std::string peer = InsertedDigest(db);
  std::printf("inserted: builder [%s], kept driver [%s], prepared TDBQuery [%s], sqlite3 [%s]\n", builder.c_str(),
              kept.c_str(), prepared.c_str(), peer.c_str());
  same = same && builder == peer && kept == peer && prepared == peer;
  sqlite3_close(db);
  return same;
}

}  // namespace

BENCHMARK(BM_TDBQuery_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteStep_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryBuilder_Insert100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverKept_Insert100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TDBQueryPrepared_Insert100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLitePrepared_Insert100k)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
  if (!SameResults()) {
    std::printf("the results differ: no timing\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
