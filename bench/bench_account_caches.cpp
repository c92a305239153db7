// The account caches. Address lookups: 1,000,000 lookups through the
// account list cache over a domain of 100,000 accounts (users.cfg loaded
// once; each lookup checks the domain's stamp through the small-files cache,
// as a service process does, finds the alias and copies the 2848-byte
// record), against an absl::flat_hash_map of the same lower-cased aliases to
// the same records, which copies the record too. Group membership:
// GetMemberOfGroups for one account over 1,000 groups of 100 members each
// (member files in the configuration folder, dated an hour back as those of
// a running server are), answered from the groups unit's own reverse index
// (kept current by checking the domains' stamps and each member file's
// date on every call), against a reverse index (member -> groups) built
// once in the bench that gives the same lines. Both sides of each pair must
// give the same answers, checked once before the timing.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Components/Lib/SmallFilesCache.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "db/StructureUnit.h"
#include "plugin/UnitTable.h"
#include "runtime/CommandUnitHooks.h"

namespace {

constexpr int kAccounts = 100000;
constexpr int kLookups = 1000000;
constexpr int kGroups = 1000;
constexpr int kMembers = 100;
constexpr const char* kDomain = "example.org";
constexpr const char* kGroupsDomain = "groups.org";

std::string Alias(int n) { return "user" + std::to_string(n); }

struct TWorkload {
  std::string Folder;
  std::vector<std::string> Lookups;
  absl::flat_hash_map<std::string, gs::TUserSetting> Peer;
  // The groups benchmark: the account asked about and the peer's index.
  std::string Member;
  absl::flat_hash_map<std::string, std::vector<std::string>> MemberOf;
  gs::TSmallFilesCache* Files = nullptr;
};

TWorkload& Work() {
  static TWorkload w;
  return w;
}

gs::TUserSetting User(int n) {
  gs::TUserSetting u;
  u.Set(gs::TUserSetting::Attribute, gs::aaUser);
  u.Set(gs::TUserSetting::Alias, Alias(n) + ";U" + std::to_string(n) + ".Alt");
  u.Set(gs::UserFields::MailBox, Alias(n));
  u.Set(gs::UserFields::Password, "pw" + std::to_string(n));
  return u;
}

bool Prepare() {
  TWorkload& w = Work();
  char pattern[] = "/tmp/gs-bench-caches-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  w.Folder = pattern;
  const std::string config = w.Folder + "/config/";
  gs::SetConfigPath(config);
  gs::MailServer().Set(gs::TMailServer::AccountStorage, 0);
  gs::PublishMailServerSettings();
  gs::TAccountCacheSettings settings;
  settings.SimpleAccountCacheSize = kAccounts * 2;
  gs::SetAccountCacheSettings(settings);
  gs::ClearDomainList();
  gs::AddDomain(kDomain, 1);
  gs::AddDomain(kGroupsDomain, 1);
  for (const char* d : {kDomain, kGroupsDomain}) {
    std::filesystem::create_directories(config + d);
    std::ofstream(config + d + "/domain.cfg", std::ios::binary) << gs::DomainConfigFileImage(gs::TDomainConfig());
  }
  // users.cfg in one write.
  {
    std::ofstream users(config + kDomain + "/users.cfg", std::ios::binary);
    std::string image;
    for (int n = 0; n < kAccounts; ++n) {
      const gs::TUserSetting u = User(n);
      if (!gs::AccountFileImage(u, image)) return false;
      users << image;
      gs::TUserSetting peer = u;
      peer.Set(gs::TUserSetting::TrueDomainIndex, 1);
      w.Peer[gs::LowerCaseAscii(Alias(n))] = peer;
      w.Peer[gs::LowerCaseAscii("U" + std::to_string(n) + ".Alt")] = peer;
    }
  }
  std::mt19937 random(52);
  w.Lookups.reserve(kLookups);
  for (int i = 0; i < kLookups; ++i) {
    const int n = static_cast<int>(random() % kAccounts);
    w.Lookups.push_back(i % 2 ? Alias(n) : gs::LowerCaseAscii("U" + std::to_string(n) + ".Alt"));
  }
  // Groups: member files of 100 addresses each; every 10th group holds the
  // account asked about.
  w.Member = Alias(7) + "@" + kDomain;
  {
    std::ofstream groups(config + kGroupsDomain + "/users.cfg", std::ios::binary);
    std::string image;
    for (int g = 0; g < kGroups; ++g) {
      gs::TUserSetting group;
      group.Set(gs::TUserSetting::Attribute, gs::aaGroup);
      group.Set(gs::TUserSetting::Alias, "group" + std::to_string(g));
      group.Set(gs::ListFields::MailingListFile, "members" + std::to_string(g) + ".txt");
      if (!gs::AccountFileImage(group, image)) return false;
      groups << image;
      const std::string file = config + "members" + std::to_string(g) + ".txt";
      {
        std::ofstream members(file, std::ios::binary);
        for (int m = 0; m < kMembers; ++m) {
          const std::string address =
              (m == 0 && g % 10 == 0) ? w.Member : Alias(1000 + (g * kMembers + m) % kAccounts) + "@" + kDomain;
          members << address << ";f" << g << "\r\n";
          w.MemberOf[address].push_back("group" + std::to_string(g) + "@" + kGroupsDomain + ";f" +
                                        std::to_string(g));
        }
      }
      // A file written within the last seconds is searched on every call.
      std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
  }
  // A service process reads file dates through its small-files cache.
  w.Files = new gs::TSmallFilesCache(64 << 20, 1 << 20, true);
  gs::SetDomainSmallFilesCache(w.Files);
  return true;
}

bool Lookup(const std::string& alias, gs::TUserSetting& account) {
  bool served = false;
  return gs::ProcessAccountListCache()->GetCachedAccount(alias, kDomain, account, served);
}

std::string PeerGroups(const std::string& address) {
  std::string result;
  const auto found = Work().MemberOf.find(address);
  if (found != Work().MemberOf.end())
    for (const std::string& line : found->second) result += line + "\r\n";
  return result;
}

void BM_ListCache_Lookups(benchmark::State& state) {
  gs::TUserSetting account;
  size_t found = 0;
  for (auto _ : state) {
    for (const std::string& alias : Work().Lookups) found += Lookup(alias, account);
    benchmark::DoNotOptimize(account.Data());
  }
  if (found != static_cast<size_t>(kLookups) * state.iterations()) state.SkipWithError("account not found");
}
BENCHMARK(BM_ListCache_Lookups)
    ->Name("account list cache/100000 accounts, 1000000 lookups")
    ->Unit(benchmark::kMillisecond);

void BM_FlatHashMap_Lookups(benchmark::State& state) {
  gs::TUserSetting account;
  size_t found = 0;
  for (auto _ : state) {
    for (const std::string& alias : Work().Lookups) {
      const auto at = Work().Peer.find(alias);
      if (at != Work().Peer.end()) {
        account = at->second;
        ++found;
      }
    }
    benchmark::DoNotOptimize(account.Data());
  }
  if (found != static_cast<size_t>(kLookups) * state.iterations()) state.SkipWithError("account not found");
}
BENCHMARK(BM_FlatHashMap_Lookups)
    ->Name("absl::flat_hash_map/100000 accounts, 1000000 lookups")
    ->Unit(benchmark::kMillisecond);

void BM_GetMemberOfGroups(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gs::GetMemberOfGroups(Work().Member, false, false));
}
BENCHMARK(BM_GetMemberOfGroups)
    ->Name("GetMemberOfGroups/1000 groups of 100 members")
    ->Unit(benchmark::kMillisecond);

void BM_ReverseIndex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PeerGroups(Work().Member));
}
BENCHMARK(BM_ReverseIndex)->Name("reverse index/1000 groups of 100 members")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the accounts\n");
    return 1;
  }
  // The same answers on both sides, outside the timing (this also loads
  // the list).
  TWorkload& w = Work();
  for (size_t i = 0; i < 1000; ++i) {
    gs::TUserSetting ours;
    const auto peer = w.Peer.find(w.Lookups[i]);
    if (!Lookup(w.Lookups[i], ours) || peer == w.Peer.end() || !(ours == peer->second)) {
      std::fprintf(stderr, "lookups differ at %s\n", w.Lookups[i].c_str());
      return 1;
    }
  }
  const std::string ours = gs::GetMemberOfGroups(w.Member, false, false), peers = PeerGroups(w.Member);
  if (ours != peers) {
    std::fprintf(stderr, "groups differ:\n%s\nagainst\n%s\n", ours.c_str(), peers.c_str());
    return 1;
  }
  std::printf("groups of %s: %zu lines\n", w.Member.c_str(), w.MemberOf[w.Member].size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::SetDomainSmallFilesCache(nullptr);
  delete w.Files;
  gs::ClearDomainList();
  gs::FinalizeUnits();
  std::filesystem::remove_all(w.Folder);
  return 0;
}
