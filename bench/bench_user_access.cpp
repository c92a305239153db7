// 100,000 logins of 10,000 accounts recorded in the accounts database:
// through the access-time write-behind cache (each login a change in
// memory, the changed accounts written as one batch of UPDATEs in one
// transaction when the cache is flushed) against one prepared UPDATE per
// login run directly with the SQLite library, committed in transactions of
// kDirectBatch. Both sides work on the same file with the same pragmas and
// the same steady state (every account has its row); the statements each
// side ran and the rows the last round left are printed beside the times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "accounts/DomainUnit.h"
#include "accounts/UserAccess.h"
#include "bench/AccountsBenchDB.h"
#include "db/DBInterface.h"
#include "db/DBMainUnit.h"
#include "db/StructureUnit.h"

namespace {

constexpr int kLogins = 100000;
constexpr int kLoginAccounts = 10000;
constexpr int kDirectBatch = 1000;
constexpr const char* kDirectUpdate = "UPDATE UserAccess SET UA_LastLogin=?,UA_LastIP=? WHERE (UA_U_ID=?)";
constexpr const char* kExtraSQL =
    "INSERT INTO UserAccess (UA_U_ID) SELECT U_ID FROM Users WHERE U_ID <= 10000;"
    "INSERT INTO Domains (D_ID, D_Domain) VALUES (1, 'example.org');";

struct TBenchDB : gs::bench::TAccountsBenchDB {
  TBenchDB() : TAccountsBenchDB(kExtraSQL) {
    ServeAsAccountsDB();
    gs::AddDomain("example.org", 1);
  }
  ~TBenchDB() { gs::DBCloseAll(); }
};

TBenchDB& BenchDB() {
  static TBenchDB db;
  return db;
}

// The accounts that log in, as the login code hands them over.
const std::vector<gs::TUserSetting>& LoginAccounts() {
  static const std::vector<gs::TUserSetting> accounts = [] {
    std::vector<gs::TUserSetting> list(kLoginAccounts);
    for (int i = 0; i < kLoginAccounts; ++i) {
      gs::TUserSetting& a = list[static_cast<size_t>(i)];
      a.Set(gs::TUserSetting::Attribute, gs::aaUser);
      a.Set(gs::TUserSetting::Alias, gs::bench::Mailbox(i));
      a.Set(gs::UserFields::MailBox, gs::bench::Mailbox(i));
      a.Set(gs::UserFields::MailBoxPath, gs::bench::Mailbox(i) + "/");
      a.Set(gs::TUserSetting::TrueDomainIndex, 1);
      gs::SetUserSettingID(a, i + 1);
    }
    return list;
  }();
  return accounts;
}

// Login n: the account (a spread over the 10,000) and its address.
int LoginAccount(int64_t n) { return static_cast<int>((n * 7919) % kLoginAccounts); }
std::string LoginIP(int64_t n) { return "192.0.2." + std::to_string(n % 250); }

int64_t RowsWithLogin() {
  sqlite3* db = BenchDB().Open();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM UserAccess WHERE UA_LastIP <> ''", -1, &stmt, nullptr);
  int64_t rows = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

void BM_WriteBehind_Logins(benchmark::State& state) {
  BenchDB();
  const std::vector<gs::TUserSetting>& accounts = LoginAccounts();
  std::vector<std::string> ips;
  for (int64_t n = 0; n < kLogins; ++n) ips.push_back(LoginIP(n));
  gs::TUserAccess access(std::make_unique<gs::TUserAccess::TDBStorage>());
  uint64_t writes = 0, updates = 0;
  for (auto _ : state) {
    const uint64_t writesBefore = access.WriteCount(), linesBefore = access.StoredLineCount();
    for (int64_t n = 0; n < kLogins; ++n)
      access.UpdateLastLogin(accounts[static_cast<size_t>(LoginAccount(n))], ips[static_cast<size_t>(n)]);
    access.Flush();
    writes += access.WriteCount() - writesBefore;
    updates += access.StoredLineCount() - linesBefore;
  }
  access.Stop();
  const double rounds = static_cast<double>(state.iterations());
  state.counters["logins"] = kLogins;
  state.counters["UPDATEs"] = static_cast<double>(updates) / rounds;
  state.counters["transactions"] = static_cast<double>(writes) / rounds;
  state.counters["rows_with_login"] = static_cast<double>(RowsWithLogin());
}

void BM_Direct_PreparedUpdatePerLogin(benchmark::State& state) {
  BenchDB();
  sqlite3* db = BenchDB().Open();
  sqlite3_stmt* update = nullptr;
  if (sqlite3_prepare_v2(db, kDirectUpdate, -1, &update, nullptr) != SQLITE_OK) std::abort();
  std::vector<std::string> ips;
  for (int64_t n = 0; n < kLogins; ++n) ips.push_back(LoginIP(n));
  uint64_t statements = 0, transactions = 0;
  for (auto _ : state) {
    for (int64_t n = 0; n < kLogins; ++n) {
      if (n % kDirectBatch == 0) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        ++transactions;
      }
      // The login's time in the text form the layer writes.
      const std::string when = "2025-12-09 10:00:" + std::to_string(10 + n % 50);
      sqlite3_bind_text(update, 1, when.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(update, 2, ips[static_cast<size_t>(n)].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(update, 3, LoginAccount(n) + 1);
      if (sqlite3_step(update) != SQLITE_DONE) std::abort();
      sqlite3_reset(update);
      ++statements;
      if (n % kDirectBatch == kDirectBatch - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_finalize(update);
  sqlite3_close(db);
  const double rounds = static_cast<double>(state.iterations());
  state.counters["logins"] = kLogins;
  state.counters["UPDATEs"] = static_cast<double>(statements) / rounds;
  state.counters["transactions"] = static_cast<double>(transactions) / rounds;
  state.counters["rows_with_login"] = static_cast<double>(RowsWithLogin());
}

BENCHMARK(BM_WriteBehind_Logins)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Direct_PreparedUpdatePerLogin)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
