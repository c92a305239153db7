// The directory cache's write cache against writing each change at once.
// 100,000 file additions spread over 1,000 account folders (10 domains x 100
// accounts under one mail root):
// - ours: AddFile for each file as the message stores call it, in the
//   control process, so the deltas are summed in the write cache; then one
//   forced flush writes them (one statement per changed folder, one per
//   distinct ancestor list, one per root);
// - peer: the same changes as one UPDATE per file (the folder's own counters
//   and its ancestors' children totals in one statement), prepared once and
//   run with the SQLite library in one transaction.
// Each side starts from the same table in its own database file; both must
// end with the same totals, compared once before timing. The statements
// each side runs per round are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "accounts/dircache/DirectoryCacheWriteCache.h"
#include "platform/RuntimeFolder.h"
#include "plugin/UnitTable.h"

namespace {

constexpr const char* kMailRoot = "/bench/Mail/";
constexpr int kDomains = 10, kAccounts = 100, kFiles = 100000;

std::atomic<int64_t> gNow{1000000};

struct TFile {
  int Domain, Account;
  int64_t Size;
};

// The files of a round, spread over the folders in turn.
const std::vector<TFile>& Files() {
  static const std::vector<TFile> files = [] {
    std::vector<TFile> out;
    for (int i = 0; i < kFiles; ++i) {
      const int folder = i % (kDomains * kAccounts);
      out.push_back({folder / kAccounts, folder % kAccounts, 1000 + (i * 37) % 5000});
    }
    return out;
  }();
  return files;
}

std::string Domain(int d) { return "d" + std::to_string(d); }
std::string Account(int a) { return "u" + std::to_string(a); }

struct TWriteCacheBench {
  std::string Dir;
  std::string OursFile, PeerFile;
  std::string OursConnection;
  gs::TDirectoryCache Cache;
  gs::TWriteCacheWrapper* Wrapper = nullptr;
  std::vector<std::string> Paths;  // full file path of each file
  size_t OurStatements = 0;

  TWriteCacheBench() {
    gs::InitializeUnits();
    char pattern[] = "/tmp/gsbenchwritecache.XXXXXX";
    Dir = mkdtemp(pattern);
    gs::SetRuntimeFolder(Dir);
    OursFile = Dir + "/ours.db";
    PeerFile = Dir + "/peer.db";
    OursConnection = OursFile + ";;;;7;3";
    // A clock the benchmark moves: no flush inside a round, a forced one
    // due at its end.
    gs::SetDirCacheClock([] { return gNow.load(); });
    for (const std::string& file : {OursFile, PeerFile}) {
      if (!gs::TDirectoryCache::UpdateDB(file + ";;;;7;3")) std::abort();
      Fill(file);
    }
    gs::TDirCacheSettings settings;
    settings.MailRoot = kMailRoot;
    settings.DirectoryCacheConnectionString = OursConnection;
    settings.DBPoolSize = 4;
    gs::SetDirCacheSettings(settings);
    auto wrapper = std::make_unique<gs::TWriteCacheWrapper>(Cache);
    wrapper->SetControlTest([] { return true; });
    Wrapper = wrapper.get();
    Cache.SetWriteCache(std::move(wrapper));
    if (!Cache.DBCacheInit(false)) std::abort();
    for (const TFile& f : Files())
      Paths.push_back(std::string(kMailRoot) + Domain(f.Domain) + "/" + Account(f.Account) + "/" +
                      std::to_string(Paths.size()) + ".imap");
    // The statements one flush of a round runs, counted on a cache of its own.
    gs::TWriteCache counted;
    for (const TFile& f : Files()) {
      const std::string base = Domain(f.Domain) + "\\";
      counted.AddItem(f.Size, 1, gs::kMailRootId, gs::TDirectoryNode::ComposePath(base, Account(f.Account)), true);
      counted.AddItem(f.Size, 1, gs::kMailRootId,
                      gs::TDirectoryCache::BuildAncestorList(nullptr, base, Account(f.Account), false, false, ""),
                      false);
    }
    std::vector<gs::TDBQueryBuilder> a, b, c;
    counted.GetSQLLists(gs::dbtSQLite, a, b, c);
    OurStatements = a.size() + b.size() + c.size();
    std::printf("statements per round: write cache %zu (%zu own, %zu ancestor lists, %zu roots), peer %d\n",
                OurStatements, a.size(), b.size(), c.size(), kFiles);
  }
  ~TWriteCacheBench() {
    Cache.ClearConnections();
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  static sqlite3* Open(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    return db;
  }
  // The root, the domains and the account folders, all at zero.
  static void Fill(const std::string& file) {
    sqlite3* db = Open(file);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO DirectoryCache (root_id, search_path, dirname, depth, ownsize, owncount, "
                       "childrensize, childrencount, flags) VALUES (1, ?, ?, ?, 0, 0, 0, 0, 1)",
                       -1, &insert, nullptr);
    auto add = [&](const std::string& path, const std::string& name, int depth) {
      sqlite3_bind_text(insert, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, depth);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    };
    add("", "", 0);
    for (int d = 0; d < kDomains; ++d) {
      add(Domain(d) + "\\", Domain(d), 1);
      for (int a = 0; a < kAccounts; ++a) add(Domain(d) + "\\" + Account(a) + "\\", Account(a), 2);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Every row's counters, summed with weights, so both sides can be compared.
  static std::string Totals(const std::string& file) {
    sqlite3* db = Open(file);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT SUM(ownsize), SUM(owncount), SUM(childrensize), SUM(childrencount), "
                       "SUM(LENGTH(search_path) * (ownsize + childrensize)) FROM DirectoryCache",
                       -1, &stmt, nullptr);
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW)
      for (int i = 0; i < 5; ++i) out += std::to_string(sqlite3_column_int64(stmt, i)) + " ";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  // One round of ours: every file reported, then the flush.
  bool OursRound() {
    bool ok = true;
    for (size_t i = 0; i < Paths.size(); ++i) ok = Cache.AddFile(Paths[i], Files()[i].Size, false) && ok;
    gNow += 2000;
    return Wrapper->Flush(true, false) && ok;
  }
};

TWriteCacheBench& Bench() {
  static TWriteCacheBench bench;
  return bench;
}

// The peer's statement: the folder's own counters and its ancestors'
// children totals by the file, in one UPDATE.
constexpr const char* kPeerUpdate =
    "UPDATE DirectoryCache SET "
    "ownsize = ownsize + CASE WHEN search_path = ?1 THEN ?3 ELSE 0 END, "
    "owncount = owncount + CASE WHEN search_path = ?1 THEN 1 ELSE 0 END, "
    "childrensize = childrensize + CASE WHEN search_path = ?1 THEN 0 ELSE ?3 END, "
    "childrencount = childrencount + CASE WHEN search_path = ?1 THEN 0 ELSE 1 END "
    "WHERE root_id = 1 AND search_path IN (?1, ?2, '')";

struct TPeer {
  sqlite3* DB;
  sqlite3_stmt* Update = nullptr;
  std::vector<std::string> Own, Parent;
  explicit TPeer(const std::string& file) : DB(TWriteCacheBench::Open(file)) {
    sqlite3_prepare_v2(DB, kPeerUpdate, -1, &Update, nullptr);
    for (const TFile& f : Files()) {
      Parent.push_back(Domain(f.Domain) + "\\");
      Own.push_back(Parent.back() + Account(f.Account) + "\\");
    }
  }
  ~TPeer() {
    sqlite3_finalize(Update);
    sqlite3_close(DB);
  }
  bool Round() {
    bool ok = sqlite3_exec(DB, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = 0; i < Own.size(); ++i) {
      sqlite3_bind_text(Update, 1, Own[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(Update, 2, Parent[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(Update, 3, Files()[i].Size);
      ok = sqlite3_step(Update) == SQLITE_DONE && ok;
      sqlite3_reset(Update);
    }
    return sqlite3_exec(DB, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  }
};

// One round on each side, then the same totals on both.
bool SameTotals() {
  static int verdict = -1;
  if (verdict >= 0) return verdict == 1;
  TWriteCacheBench& b = Bench();
  TPeer peer(b.PeerFile);
  const bool ran = b.OursRound() && peer.Round();
  const std::string ours = TWriteCacheBench::Totals(b.OursFile), theirs = TWriteCacheBench::Totals(b.PeerFile);
  std::printf("after one round: write cache %s| peer %s\n", ours.c_str(), theirs.c_str());
  verdict = ran && ours == theirs;
  return verdict == 1;
}

void BM_WriteCache_AddFilesAndFlush(benchmark::State& state) {
  TWriteCacheBench& b = Bench();
  if (!SameTotals()) state.SkipWithError("the write cache and the peer disagree");
  for (auto _ : state)
    if (!b.OursRound()) state.SkipWithError("a change failed");
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["statements"] = static_cast<double>(b.OurStatements);
}
BENCHMARK(BM_WriteCache_AddFilesAndFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SQLite_UpdatePerFile(benchmark::State& state) {
  TWriteCacheBench& b = Bench();
  TPeer peer(b.PeerFile);
  for (auto _ : state)
    if (!peer.Round()) state.SkipWithError("an update failed");
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["statements"] = kFiles;
}
BENCHMARK(BM_SQLite_UpdatePerFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
