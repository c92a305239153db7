// The IMAP lock cache and update queue beside their plain forms, in one run:
// 10,000 lock-and-unlock cycles of one folder through TIMAPDbCacheItem
// (named lock, row read, row update, row clear, lock release) against the
// same cycles as bare GET_LOCK/RELEASE_LOCK statements through libmariadb on
// the same MariaDB server (started here on loopback, as the tests start it);
// and 100,000 message files over 100 folders queued and written by the
// update queue against appending each line straight to its folder's
// "flagsext.dat". Both sides of the queue pair write the same bytes, printed
// beside the times.
//
// A lock cycle must run five statements (named lock, row read, row
// claimed, row cleared, named lock released), so a third row runs those
// five through libmariadb; that is the floor of the cache item (goal 1.2).
// The connection keeps its prepared statements by text, so each of the
// five is prepared once and then only executed: one round trip a
// statement, as the floor's plain queries take. Figures, pinned to one
// core of a busy machine, wall medians of 3 for 10,000 cycles: cache item
// 4607 ms (1633 CPU), five statements 4525 ms (1424 CPU), GET_LOCK /
// RELEASE_LOCK alone 1242 ms: 1.02 of the floor (1.02 to 1.07 run by
// run). Before, every statement was prepared and executed (two round
// trips) and only one kept, never a query: 7582 against 3837 ms, 1.98.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/BenchMain.h"
#include "imap/IMAPIndexCacheUnit.h"
#include "imap/IMAPUpdateQueue.h"
#include "testsupport/DBTestServers.h"

namespace {

constexpr int kCycles = 10000;
constexpr int kFiles = 100000;
constexpr int kFolders = 100;

gs::test::TDBServer& Server() {
  static gs::test::TDBServer& server = [&]() -> gs::test::TDBServer& {
    gs::InitializeUnits();
    gs::test::TDBServer& s = gs::test::MariaDBServer();
    if (!s.Started) {
      std::fprintf(stderr, "MariaDB: %s\n", s.Error.c_str());
      std::exit(1);
    }
    std::atexit([] { gs::test::StopDBServers(); });
    return s;
  }();
  return server;
}

void BM_IMAPDbCacheItem_LockUnlock10k(benchmark::State& state) {
  gs::TIMAPDBCacheService service(Server().ConnectionText(), "", "bench");
  auto item = service.CreateDBCacheItem("/bench/inbox/");
  if (!item) return state.SkipWithError("no tables");
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      auto info = item->LockAndGetInfo(1, true);
      if (!info || !item->UnlockAndSave(*info)) return state.SkipWithError("lock failed");
    }
  }
}
BENCHMARK(BM_IMAPDbCacheItem_LockUnlock10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void Query(MYSQL* db, const char* sql) {
  if (mysql_query(db, sql) != 0) std::exit(2);
  if (MYSQL_RES* res = mysql_store_result(db)) mysql_free_result(res);
}

void BM_LibMariaDB_GetReleaseLock10k(benchmark::State& state) {
  gs::test::TDBServer& s = Server();
  MYSQL* db = mysql_init(nullptr);
  mysql_ssl_set(db, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!mysql_real_connect(db, "127.0.0.1", s.User.c_str(), s.Password.c_str(), s.Database.c_str(),
                          static_cast<unsigned>(s.Port()), nullptr, 0))
    return state.SkipWithError(mysql_error(db));
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      Query(db, "SELECT GET_LOCK('/bench/inbox/', 1) AS locked");
      Query(db, "SELECT RELEASE_LOCK('/bench/inbox/')+1 AS locked");
    }
  }
  mysql_close(db);
}
BENCHMARK(BM_LibMariaDB_GetReleaseLock10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The statements every lock cycle must run, through libmariadb: the named
// lock, the row's lock columns read, the row claimed (one row affected),
// the row cleared, the named lock released.
void BM_LibMariaDB_FiveStatements10k(benchmark::State& state) {
  gs::test::TDBServer& s = Server();
  {
    // The row exists from the cache item's first lock on.
    gs::TIMAPDBCacheService service(s.ConnectionText(), "", "bench");
    auto item = service.CreateDBCacheItem("/bench/inbox/");
    auto info = item ? item->LockAndGetInfo(1, true) : nullptr;
    if (!info || !item->UnlockAndSave(*info)) return state.SkipWithError("no row");
  }
  MYSQL* db = mysql_init(nullptr);
  mysql_ssl_set(db, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!mysql_real_connect(db, "127.0.0.1", s.User.c_str(), s.Password.c_str(), s.Database.c_str(),
                          static_cast<unsigned>(s.Port()), nullptr, 0))
    return state.SkipWithError(mysql_error(db));
  char claim[256];
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      Query(db, "SELECT  GET_LOCK('/bench/inbox/', 1) AS locked;");
      if (mysql_query(db, "SELECT locked_by,locked_when FROM IMAPLockCache WHERE lock_path='/bench/inbox/'") != 0)
        return state.SkipWithError("select");
      MYSQL_RES* res = mysql_store_result(db);
      MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
      const bool free = row && (!row[0] || !*row[0]);
      if (res) mysql_free_result(res);
      if (!free) return state.SkipWithError("row held");
      std::snprintf(claim, sizeof claim,
                    "UPDATE IMAPLockCache SET locked_by='s_bench',locked_when=%lld WHERE (lock_path='/bench/inbox/') "
                    "AND (locked_by='' OR locked_by IS NULL)",
                    static_cast<long long>(std::time(nullptr)));
      Query(db, claim);
      if (mysql_affected_rows(db) != 1) return state.SkipWithError("claim");
      Query(db, "UPDATE IMAPLockCache SET locked_by=NULL,locked_when=NULL  WHERE lock_path='/bench/inbox/'");
      Query(db, "SELECT RELEASE_LOCK('/bench/inbox/')+1 AS locked;");
    }
  }
  mysql_close(db);
}
BENCHMARK(BM_LibMariaDB_FiveStatements10k)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string FolderOf(const std::string& root, int i) { return root + "f" + std::to_string(i % kFolders) + "/"; }

uintmax_t JournalBytes(const std::string& root) {
  uintmax_t total = 0;
  for (int f = 0; f < kFolders; ++f) total += std::filesystem::file_size(FolderOf(root, f) + "flagsext.dat");
  return total;
}

void Reset(const std::string& root) {
  std::filesystem::remove_all(root);
  for (int f = 0; f < kFolders; ++f) std::filesystem::create_directories(FolderOf(root, f));
}

void BM_UpdateQueue_100kFiles(benchmark::State& state) {
  const std::string root = gs::bench::ScratchRoot("bench_imap_cache") + "queue/";
  for (auto _ : state) {
    state.PauseTiming();
    Reset(root);
    state.ResumeTiming();
    gs::TIMAPUpdateQueue queue(false);
    std::unique_ptr<gs::TPipeClient> pipe;
    for (int i = 0; i < kFiles; ++i) queue.Add(FolderOf(root, i) + std::to_string(i) + ".imap", false, 0);
    while (queue.ProcessNext(pipe)) {
    }
  }
  state.counters["bytes"] = static_cast<double>(JournalBytes(root));
}
BENCHMARK(BM_UpdateQueue_100kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectAppend_100kFiles(benchmark::State& state) {
  const std::string root = gs::bench::ScratchRoot("bench_imap_cache") + "direct/";
  for (auto _ : state) {
    state.PauseTiming();
    Reset(root);
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream out(FolderOf(root, i) + "flagsext.dat", std::ios::binary | std::ios::app);
      out << std::to_string(i) << ".imap\r\n";
    }
  }
  state.counters["bytes"] = static_cast<double>(JournalBytes(root));
}
BENCHMARK(BM_DirectAppend_100kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
