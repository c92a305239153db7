// The account list cache over users.cfg: loading a domain's list, its
// indexes (aliases, wildcard members of group aliases, mailbox names), the
// size limit, reloads on a changed stamp, counted handles that keep an old
// list alive for the walk that holds it, and readers, reloads and writes at
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitListCache.h"
#include "accounts/tests/AccountCacheTestSupport.h"

namespace gs {
namespace {

using test::Put;

class AccountListCacheTest : public test::AccountCacheTest {
protected:
  void Store(const std::vector<TUserSetting>& records, const std::string& domain = "example.org") {
    for (const TUserSetting& r : records) ASSERT_GE(WriteAccountRecord(domain, r, -1), 0);
  }
  // The first alias of the account the cache gives for alias; "-" for a
  // miss of a served domain, "unserved" when the cache does not keep it.
  static std::string Find(TAccountListCache& cache, const std::string& alias,
                          const std::string& domain = "example.org") {
    TUserSetting account;
    bool served = false;
    const bool found = cache.GetCachedAccount(alias, domain, account, served);
    if (!served) return "unserved";
    return found ? CutAtSemicolon(account.Get(TUserSetting::Alias)) : "-";
  }
  // Rewrites domain.cfg (its administrator numbered), which moves the
  // domain's stamp.
  void TouchDomain(const std::string& domain = "example.org") {
    TDomainConfig record;
    record.Set(TDomainConfig::AdminEmail, "admin" + std::to_string(++touches) + "@" + domain);
    PutDomainConfig(domain, record);
  }
  std::atomic<int> touches{0};
};

TEST_F(AccountListCacheTest, AliasesWildcardGroupMembersAndMailboxNames) {
  PutConfig("groups.dat", "[team]\r\nsales*\r\nboss\r\n");
  Store({User("Anna;A.Smith", "anna"), User("sales*", "star"), User("desk;[team]", "desk"), User("twin", "shared"),
         User("twin2", "Shared")});
  TAccountListCache cache;
  struct TCase {
    const char* Alias;
    const char* Account;
  } const kCases[] = {
      {"anna", "Anna"},    {"a.smith", "Anna"},  // aliases in any case, lower-cased by the caller
      {"sales*", "sales*"},                        // a plain alias with a star is only itself
      {"salesx", "desk"},  {"sales", "desk"},    // the group member sales* matches by wildcard
      {"boss", "desk"},                            // a plain group member
      {"team", "-"},       {"nobody", "-"},      // a miss of a kept list is final
  };
  for (const TCase& c : kCases) EXPECT_EQ(Find(cache, c.Alias), c.Account) << c.Alias;
  EXPECT_EQ(Find(cache, "anna", "other.org"), "unserved");  // no domain.cfg, no stamp

  // Two accounts with one mailbox name, in load order.
  std::vector<TUserSetting> twins;
  ASSERT_TRUE(cache.GetMailboxAccounts("example.org", "SHARED", twins));
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0].Get(TUserSetting::Alias), "twin");
  EXPECT_EQ(twins[1].Get(TUserSetting::Alias), "twin2");
  EXPECT_EQ(twins[1].Get(TUserSetting::TrueDomainIndex), 1);
  EXPECT_TRUE(cache.GetMailboxAccounts("example.org", "none", twins));
  EXPECT_TRUE(twins.empty());
  // The same for a login: the first straight into the record it checks,
  // the others apart (whatever the buffer held before is dropped).
  TUserSetting first;
  bool found = false;
  twins.assign(3, User("stale", "stale"));
  ASSERT_TRUE(cache.GetMailboxAccounts("example.org", "SHARED", first, found, twins));
  EXPECT_TRUE(found);
  EXPECT_EQ(first.Get(TUserSetting::Alias), "twin");
  EXPECT_EQ(first.Get(TUserSetting::TrueDomainIndex), 1);
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_EQ(twins[0].Get(TUserSetting::Alias), "twin2");
  EXPECT_EQ(twins[0].Get(TUserSetting::TrueDomainIndex), 1);
  first = User("untouched", "untouched");
  EXPECT_TRUE(cache.GetMailboxAccounts("example.org", "none", first, found, twins));
  EXPECT_FALSE(found);
  EXPECT_TRUE(twins.empty());
  EXPECT_EQ(first.Get(TUserSetting::Alias), "untouched");
  found = true;
  EXPECT_FALSE(cache.GetMailboxAccounts("other.org", "shared", first, found, twins));
  EXPECT_FALSE(found);

  TAccountListDomain* entry = cache.GetListDomain("example.org");
  ASSERT_NE(entry, nullptr);
  const std::string report = entry->Handle->GetTextReport();
  EXPECT_EQ(report.substr(0, report.find("\r\n\r\n")),
            "Account List:\r\nAnna@example.org\r\nsales*@example.org\r\ndesk@example.org\r\ntwin@example.org\r\n"
            "twin2@example.org");
  EXPECT_NE(report.find("\r\nAlias Hash:\r\na.smith->Anna@example.org\r\nanna->Anna@example.org\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Username Hash:\r\nanna->Anna@example.org\r\ndesk->desk@example.org\r\n"
                        "shared->twin@example.orgtwin2@example.org\r\nstar->sales*@example.org\r\n"),
            std::string::npos);
}

// A cache that gives only whole lists still serves a login's split: the
// first account apart, the others in order.
TEST(AccountListCacheSeamTest, CandidatesSplitTheListACacheGives) {
  struct TListOnly final : IAccountListCache {
    bool Begin(const std::string&, TAccountEnumeration&, int32_t) override { return false; }
    bool Next(TAccountEnumeration&) override { return true; }
    void End(TAccountEnumeration&) override {}
    bool FindMailbox(const std::string&, const std::string&, TUserSetting&, bool&) override { return false; }
    bool GetMailboxAccounts(const std::string& domain, const std::string&,
                            std::vector<TUserSetting>& accounts) override {
      if (domain != "kept.org") return false;
      for (const std::string& alias : Aliases) accounts.emplace_back().Set(TUserSetting::Alias, alias);
      return true;
    }
    std::vector<std::string> Aliases;
  } cache;
  const struct {
    const char* Domain;
    std::vector<std::string> Aliases;
    bool Kept;
    std::string First;  // "" = none found
    std::vector<std::string> More;
  } kCases[] = {
      {"kept.org", {}, true, "", {}},
      {"kept.org", {"a"}, true, "a", {}},
      {"kept.org", {"a", "b", "c"}, true, "a", {"b", "c"}},
      {"other.org", {"a", "b"}, false, "", {}},
  };
  for (const auto& c : kCases) {
    cache.Aliases = c.Aliases;
    TUserSetting first;
    bool found = true;
    std::vector<TUserSetting> more(2);
    EXPECT_EQ(cache.GetMailboxCandidates(c.Domain, "name", first, found, more), c.Kept) << c.Domain;
    EXPECT_EQ(found, !c.First.empty());
    EXPECT_EQ(first.Get(TUserSetting::Alias), c.First);
    std::vector<std::string> rest;
    for (const TUserSetting& r : more) rest.push_back(r.Get(TUserSetting::Alias));
    EXPECT_EQ(rest, c.More) << c.Aliases.size();
  }
}

// The mailbox-name index chains the accounts of one name: they come in the
// order they were added, whichever of them (first, middle, last) leaves, an
// account added twice is there once, and an account added under another
// name (a renamed mailbox) leaves its first name.
TEST(UserNameHashTest, TheAccountsOfANameStayInOrderThroughRemovalsAndRenames) {
  std::vector<std::unique_ptr<TAccountListAccount>> accounts;
  TUserNameHash hash;
  for (const char* alias : {"a", "b", "c", "d", "e"}) {
    TUserSetting record;
    record.Set(TUserSetting::Alias, alias);
    accounts.push_back(std::make_unique<TAccountListAccount>());
    accounts.back()->Data = record;
  }
  const auto names = [&](const std::string& name) {
    std::vector<TUserSetting> got;
    hash.GetList(name, got);
    std::string text;
    for (const TUserSetting& r : got) text += r.Get(TUserSetting::Alias);
    return text;
  };
  for (auto& account : accounts) hash.Add("Shared", account.get());
  hash.Add("SHARED", accounts[2].get());
  EXPECT_EQ(names("shared"), "abcde");
  struct TCase {
    size_t Leaves;
    const char* After;
  };
  // The middle one, the first (the next takes its slot), the last.
  for (const TCase& c : std::vector<TCase>{{2, "abde"}, {0, "bde"}, {4, "bd"}}) {
    hash.Delete("shared", accounts[c.Leaves].get());
    EXPECT_EQ(names("Shared"), c.After) << c.Leaves;
  }
  // Taking out an account that is not under the name changes nothing.
  hash.Delete("shared", accounts[2].get());
  hash.Delete("other", accounts[1].get());
  EXPECT_EQ(names("shared"), "bd");
  hash.Add("other", accounts[1].get());
  EXPECT_EQ(names("shared"), "d");
  EXPECT_EQ(names("other"), "b");
  // A left account comes back at the end.
  hash.Add("shared", accounts[0].get());
  EXPECT_EQ(names("shared"), "da");
  hash.Delete("shared", accounts[3].get());
  hash.Delete("shared", accounts[0].get());
  EXPECT_EQ(names("shared"), "");
  const std::string report = hash.ReportStatus();
  EXPECT_EQ(report.substr(0, 9), "other->b@");
  EXPECT_EQ(report.find("shared"), std::string::npos);
}

TEST_F(AccountListCacheTest, ADomainOverTheSizeLimitIsNeverCached) {
  PutDomainConfig("big.org", TDomainConfig());
  Store({User("a", "a"), User("b", "b"), User("c", "c")}, "big.org");
  CacheSize(2);
  TAccountListCache cache;
  EXPECT_EQ(Find(cache, "a", "big.org"), "unserved");
  TAccountEnumeration e;
  EXPECT_FALSE(cache.CachedAccountListBegin("big.org", e, 0));
  EXPECT_FALSE(e.FromCache);
  // Also not once the limit is raised: the entry stays off for good.
  CacheSize(10);
  TouchDomain("big.org");
  EXPECT_EQ(Find(cache, "a", "big.org"), "unserved");
  // The lookup and the walk take the storage road then.
  TUserSetting account;
  CacheSize(2);
  EXPECT_TRUE(GetAccountSetting("c@big.org", account, false, nullptr, false, false));
  ASSERT_TRUE(OpenAccountEnumeration("big.org", e, "", 0, false, 0, true));
  EXPECT_FALSE(e.FromCache);
  CloseAccountEnumeration(e);
}

TEST_F(AccountListCacheTest, AChangedStampOrAWriteReloadsTheList) {
  Store({User("a", "a")});
  TAccountListCache cache;
  EXPECT_EQ(Find(cache, "b"), "-");
  // A record appended behind the cache's back shows once the stamp moves.
  const std::string users = config / "example.org/users.cfg";
  TUserSetting b = User("b", "b");
  std::string image;
  ASSERT_TRUE(AccountFileImage(b, image));
  Put(users, test::Get(users) + image);
  EXPECT_EQ(Find(cache, "b"), "-");
  TouchDomain();
  EXPECT_EQ(Find(cache, "b"), "b");
  // The domain's record came with the load.
  TDomainConfig record;
  ASSERT_TRUE(cache.GetCachedDomainConfig("example.org", record));
  EXPECT_EQ(record.Get(TDomainConfig::AdminEmail), "admin1@example.org");
  // A write of this process drops the process cache's list at once.
  TAccountListCache& process = *ProcessAccountListCache();
  EXPECT_EQ(Find(process, "c"), "-");
  Store({User("c", "c")});
  EXPECT_EQ(Find(process, "c"), "c");
  // Without domain.cfg the domain has no stamp and is not kept.
  std::filesystem::remove(config / "example.org/domain.cfg");
  EXPECT_EQ(Find(cache, "a"), "unserved");
}

TEST_F(AccountListCacheTest, AWalkKeepsItsListThroughAReload) {
  Store({User("a", "a"), User("b", "b"), User("c", "c")});
  TAccountListCache cache;
  TAccountEnumeration e;
  ASSERT_TRUE(cache.CachedAccountListBegin("example.org", e, 1));
  EXPECT_TRUE(e.FromCache);
  EXPECT_EQ(e.Count, 3);
  ASSERT_FALSE(cache.CachedAccountListNext(e));
  EXPECT_EQ(e.Account.Get(TUserSetting::Alias), "b");
  EXPECT_EQ(e.Position, 1);
  TAccountListHandle* held = static_cast<TAccountListHandle*>(e.CacheHandle);

  // A new list replaces the held one; the walk goes on over the old list.
  Store({User("d", "d")});
  TouchDomain();
  EXPECT_EQ(Find(cache, "d"), "d");
  EXPECT_NE(cache.GetListDomain("example.org")->Handle, held);
  EXPECT_TRUE(held->FreeObject);
  ASSERT_FALSE(cache.CachedAccountListNext(e));
  EXPECT_EQ(e.Account.Get(TUserSetting::Alias), "c");
  EXPECT_TRUE(cache.CachedAccountListNext(e));
  // The last release frees the old list (LeakSanitizer would tell).
  cache.CachedAccountListEnd(e);
  EXPECT_EQ(e.CacheHandle, nullptr);

  // Through the store's walk, with a filter and a limit.
  ASSERT_TRUE(OpenAccountEnumeration("example.org", e, "U_Mailbox <> 'b'", 0, false, 2, true));
  EXPECT_TRUE(e.FromCache);
  std::vector<std::string> seen;
  while (!NextAccountRecord(e)) seen.push_back(e.Account.Get(TUserSetting::Alias));
  CloseAccountEnumeration(e);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

TEST_F(AccountListCacheTest, ReadersAReloaderAndAWriterAtOnce) {
  std::vector<TUserSetting> stable;
  for (int i = 0; i < 20; ++i) stable.push_back(User("s" + std::to_string(i), "s" + std::to_string(i)));
  Store(stable);
  TAccountListCache& cache = *ProcessAccountListCache();
  // While one thread reloads, the others read the list it replaces; that
  // list must be this test's, not one an earlier test left in the process.
  ASSERT_EQ(Find(cache, "s0"), "s0");
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0}, shortWalks{0}, lookups{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int n = 0; !stop; ++n) {
        if (Find(cache, "s" + std::to_string((n + r) % 20)) != "s" + std::to_string((n + r) % 20)) ++misses;
        ++lookups;
        TAccountEnumeration e;
        int walked = 0;
        if (OpenAccountEnumeration("example.org", e, "", 0, false, 0, true))
          while (!NextAccountRecord(e)) ++walked;
        CloseAccountEnumeration(e);
        if (walked < 20) ++shortWalks;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      TouchDomain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop && i < 40; ++i) {
      EXPECT_GE(WriteAccountRecord("example.org", User("w" + std::to_string(i), "w"), -1), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(shortWalks.load(), 0);
  EXPECT_EQ(Find(cache, "w0"), "w0");
}

// The cache keeps only the blocks of an image that hold a non-zero byte. A
// copy out gives back every byte, also at block edges and in the short last
// block, and clears what the destination held where the image is empty; a
// record assigned again over a fuller one keeps no block of the old one.
TEST(PackedUserSettingTest, CopiesOutGiveTheWholeImageBack) {
  const auto image = [](std::initializer_list<size_t> offsets) {
    TUserSetting r;
    for (size_t at : offsets) r.Data()[at] = static_cast<uint8_t>(at % 251 + 1);
    return r;
  };
  TUserSetting every;
  for (size_t at = 0; at < TUserSetting::kSize; ++at) every.Data()[at] = static_cast<uint8_t>(at % 255 + 1);
  std::vector<std::pair<std::string, TUserSetting>> cases = {
      {"empty", TUserSetting()},
      {"first and last byte", image({0, TUserSetting::kSize - 1})},
      {"both sides of a block edge", image({63, 64, 1023, 1024})},
      {"last block only", image({2816, 2830})},
      {"every byte", every},
  };
  // Runs of kept and empty blocks of every length, the last block in and
  // out of them: every other block, and blocks picked at random.
  for (size_t stride : {2, 3}) {
    TUserSetting r;
    for (size_t b = 0; b * 64 < TUserSetting::kSize; b += stride) r.Data()[std::min(b * 64 + b % 64, TUserSetting::kSize - 1)] = 1;
    cases.emplace_back("every block " + std::to_string(stride), r);
  }
  std::mt19937 random(48);
  for (int i = 0; i < 200; ++i) {
    TUserSetting r;
    const uint64_t blocks = (uint64_t{random()} << 32) | random();
    for (size_t b = 0; b * 64 < TUserSetting::kSize; ++b)
      if (blocks >> b & 1) r.Data()[std::min(b * 64 + random() % 64, TUserSetting::kSize - 1)] = 0x5A;
    cases.emplace_back("random " + std::to_string(i), r);
  }
  for (const auto& [name, record] : cases) {
    TPackedUserSetting packed;
    packed = every;
    packed = record;
    TUserSetting out;
    std::memset(out.Data(), 0xA5, TUserSetting::kSize);
    packed.CopyTo(out);
    EXPECT_TRUE(out == record) << name;
    const TPackedUserSetting copy(packed);
    EXPECT_TRUE(copy.Unpacked() == record) << name;
  }
  TUserSetting user;
  user.Set(UserFields::MailBox, "Anna");
  user.Set(UserFields::Password, "secret");
  TPackedUserSetting packed;
  packed = user;
  EXPECT_EQ(packed.Get(UserFields::MailBox), "Anna");
  EXPECT_EQ(packed.Get(UserFields::Password), "secret");
}

}  // namespace
}  // namespace gs
