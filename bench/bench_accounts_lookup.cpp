// Account lookup by mailbox on an accounts database of 100,000 accounts:
// through the accounts rows layer (bound SELECT, the row mapped onto the
// account record), on a held query and through the pool with the accounts
// lock, against the same bound SELECT run directly with the SQLite library,
// which copies every column's text of the row. Both look up the
// same mailboxes in the same order on the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "db/DBInterface.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitUsers.h"
#include "db/StructureUnit.h"
#include "plugin/UnitTable.h"

namespace {

constexpr int kAccounts = 100000;
constexpr const char* kLookupSQL = "SELECT * FROM Users WHERE U_Mailbox = %s AND U_Type = 0";
constexpr const char* kDirectSQL = "SELECT * FROM Users WHERE U_Mailbox = ? AND U_Type = 0";

std::string Mailbox(int i) { return "user" + std::to_string(i); }
// A spread of mailboxes, the same sequence for both sides.
int Pick(uint64_t n) { return static_cast<int>((n * 7919u) % kAccounts); }

struct TBenchDB {
  std::string Dir, File;
  TBenchDB() {
    gs::InitializeUnits();
    char pattern[] = "/tmp/gsbenchacct.XXXXXX";
    Dir = mkdtemp(pattern);
    File = Dir + "/accounts.db";
    // The accounts schema with its indexes (umailboxtype among them).
    if (!gs::CreateSchemaDatabase(File + ";;;;7;3", gs::kCopyAccounts)) std::abort();
    gs::DBCloseAll();
    sqlite3* db = nullptr;
    if (sqlite3_open(File.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO Users (U_Type, U_ID, U_Alias, U_Domain, U_Name, U_Mailbox, U_Password, "
                       "U_MailboxPath, U_AccountValid, U_NULL, U_ETRN, U_ForceFromAddress, U_NumberSendLimit) "
                       "VALUES (0, ?, ?, 'example.org', ?, ?, 'secret', ?, '1', '5', '3', 'a@x|b@x|3|1', 25602)",
                       -1, &stmt, nullptr);
    for (int i = 0; i < kAccounts; ++i) {
      const std::string box = Mailbox(i), alias = ";" + box + ";", name = "User " + box, path = box + "/";
      sqlite3_bind_int(stmt, 1, i + 1);
      sqlite3_bind_text(stmt, 2, alias.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, box.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 5, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~TBenchDB() {
    unlink(File.c_str());
    rmdir(Dir.c_str());
  }
};

TBenchDB& BenchDB() {
  static TBenchDB db;
  return db;
}

void BM_Layer_LookupByMailbox(benchmark::State& state) {
  gs::TDBConnection conn("", gs::dbtDefault);
  conn.SetConnectionString(BenchDB().File + ";;;;7;3");
  conn.Open(false);
  gs::TDBQuery query;
  query.Connection = &conn;
  uint64_t n = 0, found = 0;
  gs::TUserSetting setting;
  std::string domain;
  for (auto _ : state) {
    gs::TDBQueryBuilder builder;
    builder.Append(kLookupSQL, {Mailbox(Pick(n++))});
    std::string err;
    if (!builder.ProcessQuery(query, err, true, nullptr, false, true)) state.SkipWithError(err.c_str());
    int32_t id = 0;
    if (!query.Eof() && gs::DBReadUserRow(&query, setting, domain, id, false)) ++found;
    query.Close();
  }
  if (found != n) state.SkipWithError("account not found");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The whole road of a lookup: a pooled accounts query with the accounts
// database lock, the statement, the row mapped, the query given back.
void BM_LayerPool_LookupByMailbox(benchmark::State& state) {
  const std::string text = BenchDB().File + ";;;;7;3";
  gs::TMailServer& settings = gs::MailServer();
  settings.Set(gs::TMailServer::AccountsDBConnection, text);
  settings.Set(gs::TMailServer::AccountStorage, gs::kAccountStorageDatabase);
  settings.Set(gs::TMailServer::DBPoolSize, 10);
  gs::SetInstallPath(BenchDB().Dir + "/");
  gs::SetAccountsConnection(text);
  uint64_t n = 0, found = 0;
  gs::TUserSetting setting;
  std::string domain;
  for (auto _ : state) {
    gs::TDBQuery* query = gs::GetAccountsQueryLocked();
    if (!query) {
      state.SkipWithError("no accounts query");
      break;
    }
    gs::TDBQueryBuilder builder;
    builder.Append(kLookupSQL, {Mailbox(Pick(n++))});
    std::string err;
    int32_t id = 0;
    if (builder.ProcessQuery(*query, err, true, nullptr, false, true) && !query->Eof() &&
        gs::DBReadUserRow(query, setting, domain, id, false))
      ++found;
    gs::UnlockAndReleaseQuery(query);
  }
  gs::DBCloseAll();
  if (found != n) state.SkipWithError("account not found");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_SQLiteDirect_LookupByMailbox(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(BenchDB().File.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kDirectSQL, -1, &stmt, nullptr);
  uint64_t n = 0, found = 0, bytes = 0;
  for (auto _ : state) {
    const std::string box = Mailbox(Pick(n++));
    sqlite3_bind_text(stmt, 1, box.c_str(), static_cast<int>(box.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      ++found;
      const int columns = sqlite3_column_count(stmt);
      for (int c = 0; c < columns; ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        std::string value(text ? reinterpret_cast<const char*>(text) : "", sqlite3_column_bytes(stmt, c));
        bytes += value.size();
      }
    }
    sqlite3_reset(stmt);
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (found != n) state.SkipWithError("account not found");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

}  // namespace

BENCHMARK(BM_Layer_LookupByMailbox)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerPool_LookupByMailbox)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteDirect_LookupByMailbox)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
