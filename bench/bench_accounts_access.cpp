// The login lookup among 100,000 accounts and the flush of 10,000 access
// records, through the accounts database layer (pooled query, accounts lock,
// bound statements, the rows mapped onto the records) against the same
// bound statements run directly with the SQLite library. Both sides work on
// the same file with the same pragmas, look up the same logins in the same
// order and write the same values; the rows found and written are printed
// beside the times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench/AccountsBenchDB.h"
#include "db/DBInterface.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitAccess.h"
#include "db/DBMainUnitLookup.h"
#include "db/StructureUnit.h"

namespace {

using gs::bench::Mailbox;
using gs::bench::Pick;
constexpr int kFlushLines = 10000;
constexpr const char* kDirectLogin =
    "SELECT U_ID, U_Alias, U_Password, U_MailboxPath, U_Mailbox, U_AuthMode, U_AuthModeValue, U_Domain FROM Users "
    "WHERE U_Type = 0 And U_Mailbox = ?";
constexpr const char* kDirectUpdate = "UPDATE UserAccess SET UA_LastLogin=?,UA_LastIP=? WHERE (UA_U_ID=?)";
constexpr const char* kDirectInsert = "INSERT INTO UserAccess (UA_LastLogin,UA_LastIP,UA_U_ID) VALUES (?,?,?)";
// The domain the login reads its domain list from, and the access rows of
// the flushed accounts, which a running server has already:
// both sides measure the UPDATE of the steady state.
constexpr const char* kExtraSQL =
    "INSERT INTO UserAccess (UA_U_ID) SELECT U_ID FROM Users WHERE U_ID <= 10000;"
    "INSERT INTO Domains (D_ID, D_Domain) VALUES (1, 'example.org');";

// The file, served as the accounts database through the layer's pool.
struct TBenchDB : gs::bench::TAccountsBenchDB {
  TBenchDB() : TAccountsBenchDB(kExtraSQL) { ServeAsAccountsDB(); }
  ~TBenchDB() { gs::DBCloseAll(); }
};

TBenchDB& BenchDB() {
  static TBenchDB db;
  return db;
}

// The values of flush round n: one login time and address per account.
double LoginTime(int64_t round) { return 45000.0 + static_cast<double>(round) / 86400.0; }
std::string LoginIP(int i) { return "192.0.2." + std::to_string(i % 250); }

void BM_Layer_Login(benchmark::State& state) {
  BenchDB();
  uint64_t n = 0, found = 0;
  gs::TUserSetting setting;
  std::string domain;
  for (auto _ : state) {
    gs::TDBQuery* query = gs::DBOpenLoginQuery(Mailbox(Pick(n++)), false);
    int32_t id = 0;
    if (gs::DBNextLoginRow(query, false, setting, id, domain)) ++found;
    gs::DBLoadLoginAccount(query, false, id, domain, setting);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_Layer_Login);

void BM_Direct_Login(benchmark::State& state) {
  sqlite3* db = BenchDB().Open();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kDirectLogin, -1, &stmt, nullptr);
  uint64_t n = 0, found = 0;
  for (auto _ : state) {
    const std::string box = Mailbox(Pick(n++));
    sqlite3_bind_text(stmt, 1, box.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      ++found;
      // Every column's text, as the layer reads them.
      std::string row;
      for (int c = 0; c < 8; ++c)
        if (const unsigned char* text = sqlite3_column_text(stmt, c)) row += reinterpret_cast<const char*>(text);
      benchmark::DoNotOptimize(row);
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_Direct_Login);

void BM_Layer_FlushAccess(benchmark::State& state) {
  BenchDB();
  gs::THashObjectCollection lines;
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lines.ClearAndFree();
    ++round;
    for (int i = 0; i < kFlushLines; ++i) {
      auto* line = new gs::TUserAccessCacheLine();
      line->FU_ID = i + 1;
      line->FEmail = Mailbox(i) + "@example.org";
      line->FLastLogin = LoginTime(round);
      line->FLastIP = LoginIP(i);
      lines.Add(line->FEmail, line);
    }
    state.ResumeTiming();
    gs::DBSaveUserAccess(lines, nullptr, nullptr);
  }
  lines.ClearAndFree();
  state.counters["lines"] = kFlushLines;
  state.SetItemsProcessed(state.iterations() * kFlushLines);
}
BENCHMARK(BM_Layer_FlushAccess)->Unit(benchmark::kMillisecond);

void BM_Direct_FlushAccess(benchmark::State& state) {
  sqlite3* db = BenchDB().Open();
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kDirectUpdate, -1, &update, nullptr);
  sqlite3_prepare_v2(db, kDirectInsert, -1, &insert, nullptr);
  gs::TDBConnection formatter("", gs::dbtSQLite);
  int64_t round = 1000000;  // other values than the layer's rounds: every UPDATE changes its row
  for (auto _ : state) {
    ++round;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kFlushLines; ++i) {
      // Each line's values turned into text, as the layer does per line.
      const std::string stamp = formatter.TDateTimeToSQLDateTime(LoginTime(round), true, false);
      const std::string ip = LoginIP(i);
      sqlite3_bind_text(update, 1, stamp.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(update, 2, ip.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(update, 3, i + 1);
      sqlite3_step(update);
      sqlite3_reset(update);
      if (sqlite3_changes(db) == 0) {
        sqlite3_bind_text(insert, 1, stamp.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, ip.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, i + 1);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(update);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.counters["lines"] = kFlushLines;
  state.SetItemsProcessed(state.iterations() * kFlushLines);
}
BENCHMARK(BM_Direct_FlushAccess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
