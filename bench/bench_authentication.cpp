// A plain-password login of an existing account among 100,000: the whole
// authentication (login name normalised, the account found by its mailbox
// name through the account cache, the password compared, the login policy's
// check of login.dat, the domain's bindings), against the same lookup in a
// std::unordered_map and one constant-time compare (OpenSSL's CRYPTO_memcmp).
//
// The account cache is a map of the same kind served behind the cache
// interface, as the server's account list cache would be. Two further rows
// show where the time goes: the login with the login policy off, and the
// login with no cache at all, from the accounts database (SQLite).
//
// Both sides log in the same accounts in the same order; the successes are
// counted and compared once after the timed loop.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <string>
#include <unordered_map>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "bench/AccountsBenchDB.h"
#include "db/DBMainUnit.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using gs::bench::kAccounts;
using gs::bench::Mailbox;
using gs::bench::Pick;
constexpr const char* kDomain = "example.org";
constexpr const char* kPassword = "secret";

// The account list cache of the benchmark: every account of the domain in a
// list, indexed by mailbox name (as the server's cache indexes its list).
class TMapAccountCache final : public gs::IAccountListCache {
public:
  bool Begin(const std::string&, gs::TAccountEnumeration&, int32_t) override { return false; }
  bool Next(gs::TAccountEnumeration&) override { return true; }
  void End(gs::TAccountEnumeration&) override {}
  bool FindMailbox(const std::string&, const std::string&, gs::TUserSetting&, bool&) override { return false; }
  bool GetMailboxAccounts(const std::string& domain, const std::string& name,
                          std::vector<gs::TUserSetting>& accounts) override {
    if (domain != kDomain) return false;
    const auto found = ByMailbox.find(name);
    if (found != ByMailbox.end()) accounts.push_back(List[found->second]);
    return true;
  }
  std::vector<gs::TUserSetting> List;
  std::unordered_map<std::string, size_t> ByMailbox;
};

struct TBench {
  // The database road reads the domain list from its table on the first login.
  TBench() : Database("INSERT INTO Domains (D_ID, D_Domain, D_IP, D_Set) VALUES (1, 'example.org', '', '1');") {
    gs::SetConfigPath(Database.Dir + "/config/");
    gs::MailServer().Set(gs::TMailServer::MailPath, Database.Dir + "/mail/");
    gs::MailServer().Set(gs::TMailServer::PathStyle, 1);
    gs::PublishMailServerSettings();
    gs::AddDomain(kDomain, 1);
    for (int i = 0; i < kAccounts; ++i) {
      gs::TUserSetting a;
      a.Set(gs::TUserSetting::Attribute, gs::aaUser);
      a.Set(gs::TUserSetting::Alias, Mailbox(i));
      a.Set(gs::TUserSetting::TrueDomainIndex, 1);
      a.Set(gs::UserFields::MailBox, Mailbox(i));
      a.Set(gs::UserFields::MailBoxPath, std::string(kDomain) + "/" + Mailbox(i) + "/");
      a.Set(gs::UserFields::Password, kPassword);
      Cache.ByMailbox.emplace(Mailbox(i), Cache.List.size());
      Cache.List.push_back(a);
      Passwords.emplace(Mailbox(i), kPassword);
    }
    // A delay would only measure the sleeper.
    gs::SetLoginClock(nullptr, [](uint32_t) {});
  }
  void Policy(bool on) {
    gs::TLoginSettings s = *gs::LoginSettings();
    s.LoginPolicyEnabled = on;
    s.LoginPolicyAttempts = on ? 5 : 0;
    s.LoginPolicyBlockMinutes = 30;
    gs::SetLoginSettings(s);
  }

  gs::bench::TAccountsBenchDB Database;
  TMapAccountCache Cache;
  std::unordered_map<std::string, std::string> Passwords;
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

bool Login(const std::string& name) {
  gs::TUserSetting account;
  std::string domain;
  return gs::AuthenticateUser(gs::gmPASS, name, kPassword, "", account, domain, "", true, false, true, nullptr,
                              gs::stPOP3, "192.0.2.1", nullptr);
}

void RunLogins(benchmark::State& state) {
  uint64_t n = 0, passed = 0;
  for (auto _ : state) passed += Login(Mailbox(Pick(n++)));
  if (passed != n) state.SkipWithError("a login failed");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_Authenticate_CachedAccount(benchmark::State& state) {
  Bench().Policy(true);
  gs::IAccountListCache* previous = gs::SetAccountListCache(&Bench().Cache);
  RunLogins(state);
  gs::SetAccountListCache(previous);
}

void BM_Authenticate_CachedAccountNoPolicy(benchmark::State& state) {
  Bench().Policy(false);
  gs::IAccountListCache* previous = gs::SetAccountListCache(&Bench().Cache);
  RunLogins(state);
  gs::SetAccountListCache(previous);
}

void BM_Authenticate_AccountsDatabase(benchmark::State& state) {
  Bench().Policy(true);
  Bench().Database.ServeAsAccountsDB();
  RunLogins(state);
  gs::DBCloseAll();
  gs::MailServer().Set(gs::TMailServer::AccountStorage, 0);
}

void BM_UnorderedMap_Compare(benchmark::State& state) {
  const auto& passwords = Bench().Passwords;
  const std::string given = kPassword;
  uint64_t n = 0, passed = 0;
  for (auto _ : state) {
    const auto found = passwords.find(Mailbox(Pick(n++)));
    passed += found != passwords.end() && found->second.size() == given.size() &&
              CRYPTO_memcmp(found->second.data(), given.data(), given.size()) == 0;
  }
  if (passed != n) state.SkipWithError("a login failed");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

}  // namespace

BENCHMARK(BM_Authenticate_CachedAccount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Authenticate_CachedAccountNoPolicy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Authenticate_AccountsDatabase)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnorderedMap_Compare)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
