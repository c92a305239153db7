// Finding an account's record by alias among 100,000 accounts of one domain:
// FindAccountRecordIndex on the file road (users.cfg's alias index, checked
// against the file's stamp on every call; no account cache in front of it),
// and the record number as the account list cache holds it (the domain's
// change stamp checked, the alias looked up under the cache's lock), against
// an indexed SQLite lookup of the same accounts' ids ("SELECT U_ID FROM Users
// WHERE U_Mailbox = ?", index umailboxtype). All look up the same names in
// the same order; the record number and the id are checked against each
// other once before the timing. The file is read from the page cache, as a
// busy server reads it, and was last written more than a second before the
// timing (a busy server's users.cfg stands still between writes).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "Components/Lib/ThreadLocks.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitCaches.h"
#include "accounts/AccountUnitListCache.h"
#include "accounts/DomainUnit.h"
#include "bench/AccountsBenchDB.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using gs::bench::kAccounts;
using gs::bench::Mailbox;
using gs::bench::Pick;
constexpr const char* kDomain = "example.org";
constexpr const char* kDirectSQL = "SELECT U_ID FROM Users WHERE U_Mailbox = ? AND U_Type = 0";

gs::bench::TAccountsBenchDB& BenchDB() {
  static gs::bench::TAccountsBenchDB db;
  return db;
}

// users.cfg of the same accounts, record n holding "user<n>" (U_ID n + 1).
void WriteUsersFile() {
  const std::string folder = BenchDB().Dir + "/config/" + kDomain;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(kAccounts) * gs::TUserSetting::kSize);
  for (int i = 0; i < kAccounts; ++i) {
    gs::TUserSetting user;
    const std::string box = Mailbox(i);
    user.Set(gs::TUserSetting::Alias, box);
    user.Set(gs::TUserSetting::Name, "User " + box);
    user.Set(gs::UserFields::MailBox, box);
    user.Set(gs::UserFields::Password, "secret");
    user.Set(gs::UserFields::MailBoxPath, box + "/");
    std::string image;
    if (!gs::AccountFileImage(user, image)) std::abort();
    bytes += image;
  }
  mkdir((BenchDB().Dir + "/config").c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  std::ofstream(folder + "/users.cfg", std::ios::binary) << bytes;
  // The change stamp the account list cache keeps the domain by.
  std::ofstream(folder + "/domain.cfg", std::ios::binary) << gs::DomainConfigFileImage(gs::TDomainConfig());
}

// The record number of the alias from the account list cache; -1 when the
// cache does not hold it.
int32_t CachedRecordIndex(const std::string& alias) {
  gs::TAccountListDomain* entry = gs::ProcessAccountListCache()->GetListDomain(kDomain);
  gs::TThreadLockGuard lock(12, "bench_account_records");
  if (!entry->IsCache || !entry->Loaded) return -1;
  const gs::TAccountListAccount* account = entry->FindLocked(gs::LowerCaseAscii(alias));
  return account ? account->Index : -1;
}

void BM_FileRoad_FindAccountRecordIndex(benchmark::State& state) {
  uint64_t n = 0, found = 0;
  for (auto _ : state) {
    const int pick = Pick(n++);
    found += gs::FindAccountRecordIndex(kDomain, Mailbox(pick)) == pick;
  }
  if (found != n) state.SkipWithError("account not found");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_ListCache_RecordIndex(benchmark::State& state) {
  uint64_t n = 0, found = 0;
  for (auto _ : state) {
    const int pick = Pick(n++);
    found += CachedRecordIndex(Mailbox(pick)) == pick;
  }
  if (found != n) state.SkipWithError("account not found");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_SQLiteIndexed_LookupID(benchmark::State& state) {
  sqlite3* db = BenchDB().Open();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kDirectSQL, -1, &stmt, nullptr);
  uint64_t n = 0, found = 0;
  for (auto _ : state) {
    const int pick = Pick(n++);
    const std::string box = Mailbox(pick);
    sqlite3_bind_text(stmt, 1, box.c_str(), static_cast<int>(box.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) found += sqlite3_column_int(stmt, 0) == pick + 1;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (found != n) state.SkipWithError("account not found");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

}  // namespace

BENCHMARK(BM_FileRoad_FindAccountRecordIndex)->Name("FindAccountRecordIndex/users.cfg, 100000 accounts, no cache")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListCache_RecordIndex)->Name("account list cache record number/100000 accounts")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteIndexed_LookupID)->Name("SQLite indexed SELECT U_ID/100000 accounts")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  BenchDB();  // the units, the database and the folder
  gs::SetConfigPath(BenchDB().Dir + "/config/");
  gs::MailServer().Set(gs::TMailServer::AccountStorage, 0);
  gs::ClearDomainList();
  gs::AddDomain(kDomain, 1);
  gs::TAccountCacheSettings caches;
  caches.SimpleAccountCacheSize = kAccounts;
  gs::SetAccountCacheSettings(caches);
  gs::InitializeAccountCaches();
  WriteUsersFile();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The same answers on both sides, outside the timing: first, middle, last.
  sqlite3* db = BenchDB().Open();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kDirectSQL, -1, &stmt, nullptr);
  for (int pick : {0, kAccounts / 2, kAccounts - 1}) {
    const std::string box = Mailbox(pick);
    sqlite3_bind_text(stmt, 1, box.c_str(), static_cast<int>(box.size()), SQLITE_TRANSIENT);
    const int id = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_reset(stmt);
    const int32_t record = gs::FindAccountRecordIndex(kDomain, box);
    if (record + 1 != id || CachedRecordIndex(box) != record) {
      std::fprintf(stderr, "answers differ for %s: record %d, id %d\n", box.c_str(), record, id);
      return 1;
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeAccountCaches();
  std::remove((BenchDB().Dir + "/config/" + kDomain + "/users.cfg").c_str());
  std::remove((BenchDB().Dir + "/config/" + kDomain + "/domain.cfg").c_str());
  rmdir((BenchDB().Dir + "/config/" + kDomain).c_str());
  rmdir((BenchDB().Dir + "/config").c_str());
  return 0;
}
