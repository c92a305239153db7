// A plain-password login of an existing account among 100,000: the whole
// authentication (login name normalised, the account found by its mailbox
// name through the account cache, the password compared, the login policy's
// check of login.dat, the domain's bindings), against the same lookup in a
// std::unordered_map and one constant-time compare (OpenSSL's CRYPTO_memcmp).
//
// The account cache is the server's own: the process's account caches with
// the domain's list loaded from users.cfg (file storage) and kept by the
// domain's change stamp (domain.cfg), as a service process serves logins.
// Further rows show where the time goes: the login with the login policy
// off; the same with the domain's stamp read through a small-files cache
// (memory) instead of a look at domain.cfg on every login; and the login
// with no cache at all, from the accounts database (SQLite). The last row
// is the floor the file checks set: every login with the policy on asks
// whether the account's login.dat exists (the count is shared with the other
// server processes, so no process may remember the answer), and a process
// without a small-files cache reads the domain's stamp from domain.cfg; the
// row makes the same two calls on the same paths for the same accounts,
// and nothing else. The peer of the login with the policy on is the map
// row with those two checks added before its compare: the same lookup,
// the same file checks, one constant-time compare.
//
// Both sides log in the same accounts in the same order; the successes are
// counted and compared once after the timed loop.
//
// Every account has its mailbox folder, as on a server. Each login records
// its access time, and the access-time writer stores the records as files in
// the accounts' folders every few seconds (about 1 GB for 100,000 accounts);
// it stores only between timed rows (see TCutShortFileAccessTimes), so no
// row is timed while the writer's synced writes share its processor. When
// the rows are done the writer is ended, its
// write in hand cut short and what it still holds dropped, so that the
// program leaves no folder behind and does not spend minutes at exit writing
// files nobody reads; a program stopped by a signal removes its folder on the
// way out as well.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Components/Lib/SmallFilesCache.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitCaches.h"
#include "accounts/AccountUnitListCache.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/DomainUnit.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/UserAccess.h"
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

// A store for access times that keeps nothing.
class TDroppedAccessTimes final : public gs::TUserAccess::TStorage {
public:
  bool GetAccessInfo(const gs::TUserSetting&, gs::TUserAccess::TUserAccessInfo&) override { return false; }
  bool GetLastPOPIMAPLogin(const gs::TUserSetting&, gs::TDateTime&, std::string&) override { return false; }
  void StoreCacheLines(gs::TUserAccess::TCacheLines&) override {}
};

// The server's file store of access times, handed the lines a few at a time
// so that the end of the program can cut a write short: one write of every
// account logged in since the last is a synced file per account, minutes for
// 100,000, and the writer's halt waits for the write in hand. While a row is
// timed the writer waits between batches: on a server it writes from another
// processor, and here its synced writes would land on the one processor the
// rows share, in whichever row happened to run after its first wake. The
// logins still record their times (the lines the writer takes in are made
// again, as on a server); only the storing waits for the gap between rows.
class TCutShortFileAccessTimes final : public gs::TUserAccess::TFileSystemStorage {
public:
  void StoreCacheLines(gs::TUserAccess::TCacheLines& lines) override {
    constexpr size_t kBatch = 32;
    gs::TUserAccess::TCacheLines batch;
    for (auto& [key, line] : lines) {
      if (!AwaitTurn()) return;
      batch.Add(std::move(key), std::move(line));
      if (batch.size() < kBatch) continue;
      TFileSystemStorage::StoreCacheLines(batch);
      gs::TUserAccess::TCacheLines empty;
      batch.swap(empty);
    }
    if (AwaitTurn()) TFileSystemStorage::StoreCacheLines(batch);
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(Gate);
    Stopped = true;
    Turn.notify_all();
  }
  void SetQuiet(bool quiet) {
    std::lock_guard<std::mutex> lock(Gate);
    Quiet = quiet;
    Turn.notify_all();
  }

private:
  // Waits while a row is timed; false once the program ends.
  bool AwaitTurn() {
    std::unique_lock<std::mutex> lock(Gate);
    Turn.wait(lock, [&] { return Stopped || !Quiet; });
    return !Stopped;
  }
  std::mutex Gate;
  std::condition_variable Turn;
  bool Quiet = false;
  bool Stopped = false;
};

// The folder a signal handler removes: a path and an argument vector made
// before any signal can come, since the handler may only fork and exec.
char gRemovePath[256];
char* gRemoveArgs[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), const_cast<char*>("--"), gRemovePath,
                       nullptr};

void RemoveFolderAndExit(int signal) {
  if (fork() == 0) {
    char* const environment[] = {nullptr};
    execve("/bin/rm", gRemoveArgs, environment);
    _exit(127);
  }
  _exit(128 + signal);
}

void RemoveFolderOnSignals(const std::string& dir) {
  if (dir.size() >= sizeof(gRemovePath)) return;
  std::memcpy(gRemovePath, dir.c_str(), dir.size() + 1);
  struct sigaction action {};
  action.sa_handler = RemoveFolderAndExit;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGXCPU}) sigaction(signal, &action, nullptr);
}

struct TBench {
  // The database road reads the domain list from its table on the first login.
  TBench() : Database("INSERT INTO Domains (D_ID, D_Domain, D_IP, D_Set) VALUES (1, 'example.org', '', '1');") {
    gs::SetConfigPath(Database.Dir + "/config/");
    gs::MailServer().Set(gs::TMailServer::MailPath, Database.Dir + "/mail/");
    gs::MailServer().Set(gs::TMailServer::PathStyle, 1);
    gs::MailServer().Set(gs::TMailServer::AccountStorage, 0);
    gs::PublishMailServerSettings();
    gs::AddDomain(kDomain, 1);
    const std::string folder = Database.Dir + "/config/" + kDomain;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/domain.cfg", std::ios::binary) << gs::DomainConfigFileImage(gs::TDomainConfig());
    std::ofstream users(folder + "/users.cfg", std::ios::binary);
    std::string image;
    for (int i = 0; i < kAccounts; ++i) {
      gs::TUserSetting a;
      a.Set(gs::TUserSetting::Attribute, gs::aaUser);
      a.Set(gs::TUserSetting::Alias, Mailbox(i));
      a.Set(gs::TUserSetting::TrueDomainIndex, 1);
      a.Set(gs::UserFields::MailBox, Mailbox(i));
      a.Set(gs::UserFields::MailBoxPath, std::string(kDomain) + "/" + Mailbox(i) + "/");
      a.Set(gs::UserFields::Password, kPassword);
      if (!gs::AccountFileImage(a, image)) std::abort();
      users << image;
      Passwords.emplace(Mailbox(i), kPassword);
      const std::string mailbox = Database.Dir + "/mail/" + kDomain + "/" + Mailbox(i) + "/";
      std::filesystem::create_directories(mailbox);
      LoginFiles.push_back(mailbox + gs::kLoginPolicyFile);
    }
    DomainFile = folder + "/" + gs::kDomainConfigFile;
    users.close();
    gs::TAccountCacheSettings caches;
    caches.SimpleAccountCacheSize = kAccounts;
    gs::SetAccountCacheSettings(caches);
    gs::InitializeAccountCaches();
    // The list loaded before the timing, as a running server holds it.
    gs::TAccountListDomain* entry = gs::ProcessAccountListCache()->GetListDomain(kDomain);
    if (!entry->IsCache || !entry->Loaded) std::abort();
    // A delay would only measure the sleeper.
    gs::SetLoginClock(nullptr, [](uint32_t) {});
    auto accessTimes = std::make_unique<TCutShortFileAccessTimes>();
    AccessTimes = accessTimes.get();
    gs::TUserAccess::GetInstance().ReplaceStorageWith(std::move(accessTimes));
    RemoveFolderOnSignals(Database.Dir);
  }
  // Ends the access-time writer, cutting its write in hand short, and drops
  // its pending records.
  void StopAccessTimes() {
    gs::TUserAccess& access = gs::TUserAccess::GetInstance();
    AccessTimes->Stop();
    access.Halt();
    access.ReplaceStorageWith(std::make_unique<TDroppedAccessTimes>());
  }
  void Policy(bool on) {
    gs::TLoginSettings s = *gs::LoginSettings();
    s.LoginPolicyEnabled = on;
    s.LoginPolicyAttempts = on ? 5 : 0;
    s.LoginPolicyBlockMinutes = 30;
    gs::SetLoginSettings(s);
  }

  gs::bench::TAccountsBenchDB Database;
  std::unordered_map<std::string, std::string> Passwords;
  // Where the login policy and the account list cache look, per account.
  std::vector<std::string> LoginFiles;
  std::string DomainFile;
  TCutShortFileAccessTimes* AccessTimes = nullptr;  // owned by the access-time writer
};

bool gBenchMade = false;

TBench& Bench() {
  static TBench bench;
  gBenchMade = true;
  return bench;
}

// Keeps the access-time writer from storing while a row is timed.
class TQuietAccessTimes {
public:
  TQuietAccessTimes() { Bench().AccessTimes->SetQuiet(true); }
  ~TQuietAccessTimes() { Bench().AccessTimes->SetQuiet(false); }
  TQuietAccessTimes(const TQuietAccessTimes&) = delete;
  TQuietAccessTimes& operator=(const TQuietAccessTimes&) = delete;
};

bool Login(const std::string& name) {
  gs::TUserSetting account;
  std::string domain;
  return gs::AuthenticateUser(gs::gmPASS, name, kPassword, "", account, domain, "", true, false, true, nullptr,
                              gs::stPOP3, "192.0.2.1", nullptr);
}

// One timed login, kept out of line so that a profiler can count the timed
// logins apart from the one before the timing (which may load the list).
[[gnu::noinline]] bool TimedLogin(uint64_t n) { return Login(Mailbox(Pick(n))); }

void RunLogins(benchmark::State& state) {
  // Outside the timing: a row that reads the domain's stamp another way
  // than the row before sees it as moved and loads the list once.
  Login(Mailbox(Pick(0)));
  uint64_t n = 0, passed = 0;
  const TQuietAccessTimes quiet;
  for (auto _ : state) passed += TimedLogin(n++);
  if (passed != n) state.SkipWithError("a login failed");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_Authenticate_CachedAccount(benchmark::State& state) {
  Bench().Policy(true);
  RunLogins(state);
}

void BM_Authenticate_CachedAccountNoPolicy(benchmark::State& state) {
  Bench().Policy(false);
  RunLogins(state);
}

void BM_Authenticate_CachedAccountNoPolicyStampInMemory(benchmark::State& state) {
  Bench().Policy(false);
  gs::TSmallFilesCache files(64 << 20, 1 << 20, true);
  gs::SetDomainSmallFilesCache(&files);
  RunLogins(state);
  gs::SetDomainSmallFilesCache(nullptr);
}

void BM_Authenticate_AccountsDatabase(benchmark::State& state) {
  Bench().Policy(true);
  gs::IAccountListCache* cache = gs::SetAccountListCache(nullptr);
  Bench().Database.ServeAsAccountsDB();
  RunLogins(state);
  gs::SetAccountListCache(cache);
  gs::DBCloseAll();
  gs::MailServer().Set(gs::TMailServer::AccountStorage, 0);
}

void BM_UnorderedMap_Compare(benchmark::State& state) {
  const auto& passwords = Bench().Passwords;
  const std::string given = kPassword;
  uint64_t n = 0, passed = 0;
  const TQuietAccessTimes quiet;
  for (auto _ : state) {
    const auto found = passwords.find(Mailbox(Pick(n++)));
    passed += found != passwords.end() && found->second.size() == given.size() &&
              CRYPTO_memcmp(found->second.data(), given.data(), given.size()) == 0;
  }
  if (passed != n) state.SkipWithError("a login failed");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The two file checks of a login with the policy on, alone: whether the
// account's login.dat exists, and the date of the domain's domain.cfg.
void BM_FileChecksOfALogin(benchmark::State& state) {
  const TBench& bench = Bench();
  Login(Mailbox(Pick(0)));
  uint64_t n = 0, absent = 0;
  struct stat info {};
  const TQuietAccessTimes quiet;
  for (auto _ : state) {
    absent += lstat(bench.LoginFiles[Pick(n++)].c_str(), &info) != 0;
    benchmark::DoNotOptimize(stat(bench.DomainFile.c_str(), &info));
  }
  // No login failed, so no account has a count on file.
  if (absent != n) state.SkipWithError("a login.dat exists");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The peer of the login with the policy on: the same lookup and compare as
// the map row, with the same two file checks as the row above before the
// compare, in the order the login makes them.
void BM_UnorderedMap_FileChecks_Compare(benchmark::State& state) {
  const TBench& bench = Bench();
  const std::string given = kPassword;
  uint64_t n = 0, passed = 0;
  struct stat info {};
  const TQuietAccessTimes quiet;
  for (auto _ : state) {
    const int i = Pick(n++);
    const auto found = bench.Passwords.find(Mailbox(i));
    const bool unblocked = lstat(bench.LoginFiles[i].c_str(), &info) != 0;
    benchmark::DoNotOptimize(stat(bench.DomainFile.c_str(), &info));
    passed += unblocked && found != bench.Passwords.end() && found->second.size() == given.size() &&
              CRYPTO_memcmp(found->second.data(), given.data(), given.size()) == 0;
  }
  if (passed != n) state.SkipWithError("a login failed");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

}  // namespace

// The peers first, before any access-time file is written.
BENCHMARK(BM_UnorderedMap_Compare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnorderedMap_FileChecks_Compare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Authenticate_CachedAccount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Authenticate_CachedAccountNoPolicy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Authenticate_CachedAccountNoPolicyStampInMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Authenticate_AccountsDatabase)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChecksOfALogin)->Unit(benchmark::kMicrosecond);
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The folder itself goes with the bench's state at exit.
  if (gBenchMade) Bench().StopAccessTimes();
  return 0;
}
