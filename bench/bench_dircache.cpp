// The mailbox directory cache against its peers:
// - GetFolderInfo of the memory level over one cached tree of 100,000
//   folders (100 domains x 100 accounts x 10 folders), against a
//   std::unordered_map of the same folders keyed by the full path. Both look
//   up the same 100,000 paths in the same order; the map is given its keys
//   exactly as stored, so it does no normalising of its own.
// - The totals of a subtree of 10,000 folders (in a table of 20,000) read
//   through the cache's statement runner (cross-process lock, bound values,
//   the database layer) against the same SQL run with the SQLite library.
// The answers of both sides are compared once, before timing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "platform/RuntimeFolder.h"
#include "plugin/UnitTable.h"

namespace {

// Times two separate pairs of benchmarks, each pair sharing one fixture that is built at the first
// call of its accessor and lives until the program exits. The lookup pair goes round one list of
// query paths, one side through the cached tree and the other through the map. The totals pair
// reads a database file that its fixture fills and later deletes; one builder supplies the SQL for
// both sides, so their statements stay alike. Building and comparing happen before the timed
// loops.
constexpr const char* kMailRoot = "/bench/Mail/";
constexpr int kDomains = 100, kAccounts = 100, kFolders = 10;
constexpr int kSubtreeFolders = 10000;

struct TPeerInfo {
  int32_t Flags = 0;
  bool HasSubfolders = false;
};

// The memory level's side and the map's, built once.
struct TTreeBench {
  gs::TMemoryCache Memory;
  gs::TDirectoryTreeRef Tree;
  std::unordered_map<std::string, TPeerInfo> Map;
  std::vector<std::string> Queries;

  TTreeBench() {
    gs::InitializeUnits();
    gs::TDirCacheSettings settings;
    settings.MailRoot = kMailRoot;
    gs::SetDirCacheSettings(settings);
    // Lookups must not expire while the benchmark runs.
    gs::SetDirCacheClock([] { return int64_t{1}; });
    Tree = gs::TDirectoryTreeRef(new gs::TDirectoryTree("", gs::kMailRootId, ""));
    // Collects 100 domains, 10,000 accounts and 100,000 leaf folders, 110,100 paths in total, with
    // each parent added before its children.
    std::vector<std::string> all;
    for (int d = 0; d < kDomains; ++d) {
      const std::string domain = "Domain" + std::to_string(d);
      Add(domain + "\\", domain, true, 1, &all);
      for (int a = 0; a < kAccounts; ++a) {
        const std::string account = "User" + std::to_string(a);
        const std::string rel = domain + "\\" + account + "\\";
        Add(rel, account, true, 1, &all);
        for (int f = 0; f < kFolders; ++f) {
          const std::string folder = f == 0 ? "INBOX" : "Folder" + std::to_string(f);
          // Folders 0, 3, 6 and 9 get flags 3 and the others 1, so the flag sums depend on which
          // folders were looked up.
          Add(rel + folder + "\\", folder, false, f % 3 == 0 ? 3 : 1, &all);
        }
      }
    }
    Memory.SetItem(kMailRoot, Tree.Get());
    // The fixed seed gives the same queries on each run. Paths are drawn with replacement, so some
    // folders can repeat and others be left out.
    std::mt19937 random(42);
    for (int i = 0; i < kDomains * kAccounts * kFolders; ++i) Queries.push_back(all[random() % all.size()]);
  }

  // Puts one folder into both structures and its path into the query pool. The tree is not given
  // hasSub, which goes to the map alone, so SameAnswers tests what the memory level works out by
  // itself.
  void Add(const std::string& rel, const std::string& name, bool hasSub, int32_t flags,
           std::vector<std::string>* all) {
    Tree->Add(rel, name, 0, 0, 0, 0, flags);
    std::string key = std::string(kMailRoot) + rel;
    for (char& c : key) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Map[key] = TPeerInfo{flags, hasSub};
    all->push_back(key);
  }
};

TTreeBench& TreeBench() {
  static TTreeBench bench;
  return bench;
}

// Both sides must give the same answers: compared once, outside the timing.
bool SameAnswers() {
  // -1 means not compared yet, 0 differs, 1 agrees. The library may call a benchmark function
  // several times while it settles the iteration count, so the result is kept.
  static int verdict = -1;
  if (verdict >= 0) return verdict == 1;
  TTreeBench& b = TreeBench();
  int64_t flagsMemory = 0, flagsMap = 0, subMemory = 0, subMap = 0;
  for (const std::string& path : b.Queries) {
    bool exists = false, sub = false;
    int32_t flags = 0;
    if (!b.Memory.GetFolderInfo(path, exists, flags, sub) || !exists) {
      verdict = 0;
      return false;
    }
    flagsMemory += flags;
    subMemory += sub;
    // at() would throw on a missing key, but the queries come from the same keys that Add stored
    // in the map.
    const TPeerInfo& info = b.Map.at(path);
    flagsMap += info.Flags;
    subMap += info.HasSubfolders;
  }
  std::printf("memory level and map agree on %zu lookups: flags %lld/%lld, with sub-folders %lld/%lld\n",
              b.Queries.size(), static_cast<long long>(flagsMemory), static_cast<long long>(flagsMap),
              static_cast<long long>(subMemory), static_cast<long long>(subMap));
  verdict = flagsMemory == flagsMap && subMemory == subMap;
  return verdict == 1;
}

void BM_MemoryLevel_GetFolderInfo(benchmark::State& state) {
  TTreeBench& b = TreeBench();
  // An error set before the loop keeps the loop from running, so no time is reported for wrong
  // answers.
  if (!SameAnswers()) state.SkipWithError("the memory level and the map disagree");
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    bool exists = false, sub = false;
    int32_t flags = 0;
    b.Memory.GetFolderInfo(b.Queries[i], exists, flags, sub);
    found += exists;
    // Wrapping by comparison spares the timed loop a division.
    if (++i == b.Queries.size()) i = 0;
  }
  // Using the sum keeps the compiler from dropping the lookups as dead code.
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryLevel_GetFolderInfo);

void BM_UnorderedMap_Lookup(benchmark::State& state) {
  TTreeBench& b = TreeBench();
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    auto it = b.Map.find(b.Queries[i]);
    // Reads the entry as well as finding it. Stored flags are 1 or 3, so each hit counts.
    found += it != b.Map.end() && (it->second.Flags != 0 || it->second.HasSubfolders);
    if (++i == b.Queries.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMap_Lookup);

// ---- subtree totals from SQLite ---------------------------------------------------

struct TSubtreeBench {
  std::string Dir, File;
  gs::TDirectoryCache Cache;
  std::string SQL;  // the statement both sides run, "?" for its values
  std::string Bound;  // its one text value

  TSubtreeBench() {
    gs::InitializeUnits();
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/gsbenchdircache.XXXXXX";
    Dir = mkdtemp(pattern);
    File = Dir + "/cache.db";
    gs::SetRuntimeFolder(Dir);
    gs::TDirCacheSettings settings;
    settings.MailRoot = kMailRoot;
    settings.DirectoryCacheConnectionString = File + ";;;;7;3";
    settings.DBPoolSize = 4;
    gs::SetDirCacheSettings(settings);
    // The folder is new and the file empty, so the table must be created here before the INSERT
    // below can be prepared.
    if (!gs::TDirectoryCache::UpdateDB(settings.DirectoryCacheConnectionString)) std::abort();
    sqlite3* db = Open();
    // One transaction for the 20,000 rows; otherwise each insert would be a commit of its own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO DirectoryCache (root_id, search_path, dirname, depth, ownsize, owncount, "
                       "childrensize, childrencount, flags) VALUES (1, ?, ?, ?, ?, ?, 0, 0, 1)",
                       -1, &insert, nullptr);
    // The subtree big\ and a sibling of the same size around it.
    for (const char* top : {"big", "other"}) {
      for (int i = 0; i < kSubtreeFolders; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::string path = std::string(top) + "\\" + (i == 0 ? "" : "g" + std::to_string(i % 100) + "\\" + name + "\\");
        sqlite3_bind_text(insert, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, i == 0 ? 1 : 3);
        sqlite3_bind_int64(insert, 4, 1000 + i);
        sqlite3_bind_int64(insert, 5, 1 + i % 7);
        sqlite3_step(insert);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(insert);
      }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    gs::TDBQueryBuilder builder = Statement();
    // Keeps the first non-empty text value; DirectTotals derives the upper bound from it.
    for (const gs::TDBQueryParam& p : builder.GetVarList())
      if (p.Kind == gs::TDBQueryParam::pkString && Bound.empty()) Bound = p.Str;
    SQL = builder.GetQueryPattern();
    // Turns the builder's %s marks into SQLite parameters. Searching from the start again ends,
    // since the inserted ? never forms a new %s.
    for (size_t at = SQL.find("%s"); at != std::string::npos; at = SQL.find("%s")) SQL.replace(at, 2, "?");
  }
  // Connections are dropped before their file is deleted, and the error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~TSubtreeBench() {
    Cache.ClearConnections();
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  // Each call opens a new connection that the caller must close, after finalizing its statements.
  sqlite3* Open() const {
    sqlite3* db = nullptr;
    if (sqlite3_open(File.c_str(), &db) != SQLITE_OK) std::abort();
    return db;
  }
  // The totals of the subtree of big\ as the cache selects subtrees.
  static gs::TDBQueryBuilder Statement() {
    // Called again for each reading through the cache, so building the statement is part of that
    // side's time.
    gs::TDBQueryBuilder builder;
    builder.Append("SELECT SUM(ownsize) AS s, SUM(owncount) AS c FROM DirectoryCache WHERE ");
    std::string searchPath;
    gs::TDirectoryCache::AppendSubtreeCondition(builder, gs::kMailRootId, "", "big", 0, searchPath, false,
                                                gs::dbtSQLite);
    return builder;
  }
};

TSubtreeBench& SubtreeBench() {
  static TSubtreeBench bench;
  return bench;
}

// One reading of the totals through the cache, as its reads run.
bool CacheTotals(gs::TDirectoryCache& cache, int64_t& size, int64_t& count) {
  gs::TDBQuery* query = cache.GetQuery();
  if (!query) return false;
  bool ok = false;
  // Taken outside the try block, so that both success and a caught exception reach the release
  // below. The query is handed back last because releasing the lock still uses it.
  cache.EnterTransactionLock(*query, false);
  try {
    cache.ExecuteBuilderQuery(TSubtreeBench::Statement(), *query);
    size = query->FieldByName("s")->AsLargeInt();
    count = query->FieldByName("c")->AsLargeInt();
    query->Close();
    ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  cache.LeaveTransactionLock(*query, false);
  cache.CloseQuery(query);
  return ok;
}

// Expects a statement with three parameters (root id, lower bound, upper bound) and a non-empty
// bound, since back() on an empty string is undefined.
bool DirectTotals(sqlite3_stmt* stmt, const std::string& bound, int64_t& size, int64_t& count) {
  sqlite3_bind_int(stmt, 1, gs::kMailRootId);
  sqlite3_bind_text(stmt, 2, bound.c_str(), -1, SQLITE_STATIC);
  std::string upper = bound;
  upper.back() = ']';
  // SQLite must copy this local string, because the statement outlives it; the caller's bound
  // stays alive and needs no copy.
  sqlite3_bind_text(stmt, 3, upper.c_str(), -1, SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(stmt) == SQLITE_ROW;
  if (ok) {
    size = sqlite3_column_int64(stmt, 0);
    count = sqlite3_column_int64(stmt, 1);
  }
  // Comes after the columns are read, as a reset invalidates them, and readies the statement for
  // the next call's binds.
  sqlite3_reset(stmt);
  return ok;
}

void BM_Cache_SubtreeTotals(benchmark::State& state) {
  TSubtreeBench& b = SubtreeBench();
  sqlite3* db = b.Open();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, b.SQL.c_str(), -1, &stmt, nullptr);
  int64_t size = 0, count = 0, directSize = 0, directCount = 0;
  static bool compared = false;
  if (!compared) {
    // Set before the check, so later calls of this function skip it whatever its outcome.
    compared = true;
    if (!CacheTotals(b.Cache, size, count) || !DirectTotals(stmt, b.Bound, directSize, directCount) ||
        size != directSize || count != directCount)
      state.SkipWithError("the cache and SQLite disagree");
    std::printf("subtree of %d folders: size %lld, files %lld on both sides\n", kSubtreeFolders,
                static_cast<long long>(size), static_cast<long long>(count));
  }
  // The comparison's own connection is closed before timing starts.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  for (auto _ : state) CacheTotals(b.Cache, size, count);
  state.counters["folders"] = kSubtreeFolders;
}
BENCHMARK(BM_Cache_SubtreeTotals)->Unit(benchmark::kMicrosecond);

void BM_SQLite_SubtreeTotals(benchmark::State& state) {
  TSubtreeBench& b = SubtreeBench();
  sqlite3* db = b.Open();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, b.SQL.c_str(), -1, &stmt, nullptr);
  int64_t size = 0, count = 0;
  // Preparation stays outside the loop, so an iteration only binds, steps and resets.
  for (auto _ : state) DirectTotals(stmt, b.Bound, size, count);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.counters["folders"] = kSubtreeFolders;
}
BENCHMARK(BM_SQLite_SubtreeTotals)->Unit(benchmark::kMicrosecond);

}  // namespace


// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
