// The domain list, its name index and the alias groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "accounts/DomainUnit.h"
#include "accounts/DomainUnitIndex.h"
#include "accounts/DomainUnitFiles.h"
#include "accounts/tests/DomainTestSupport.h"
#include "db/DBMainUnitLookup.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {
namespace {

using DomainListTest = test::DomainTest;

TEST_F(DomainListTest, PresizedListGrowsOnlyWhenFull) {
  ASSERT_TRUE(AddDomain("", 10));
  EXPECT_EQ(DomainListCapacity(), 10);
  EXPECT_EQ(GetDomainCount(), 0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(AddDomain("d" + std::to_string(i) + ".test", 1));
  EXPECT_EQ(DomainListCapacity(), 10);
  ASSERT_TRUE(AddDomain("Eleventh.TEST", 1));
  EXPECT_EQ(DomainListCapacity(), 11);
  EXPECT_EQ(GetDomainCount(), 11);
  EXPECT_EQ(DomainByIndex(10), "eleventh.test");
  EXPECT_EQ(GetDomainIndex("d3.test"), 3);

  // A full list still takes a name when asked to grow by nothing or less;
  // an empty name with a negative growth never drops used entries.
  ASSERT_TRUE(AddDomain("zero.test", 0));
  ASSERT_TRUE(AddDomain("minus.test", -5));
  ASSERT_TRUE(AddDomain("", -100));
  EXPECT_EQ(GetDomainCount(), 13);
  EXPECT_GE(DomainListCapacity(), 13);
  EXPECT_EQ(DomainByIndex(12), "minus.test");
  EXPECT_EQ(DomainByIndex(0), "d0.test");
}

TEST_F(DomainListTest, IndexesOutOfRangeGiveEmptyAnswers) {
  ASSERT_TRUE(AddDomain("", 5));
  Serve({"a.test", "b.test"});
  SetDomainHasIP(1, true);
  for (int32_t index : {-1, 2, 4, 5, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(DomainByIndex(index), "");
    EXPECT_FALSE(DomainHasIP(index));
  }
  EXPECT_TRUE(DomainHasIP(1));
  EXPECT_FALSE(SetDomainName(5, "x.test", false));
  EXPECT_FALSE(SetDomainName(-1, "x.test", false));
  SetDomainHasIP(-1, true);
  SetDomainHasIP(5, true);
  EXPECT_EQ(GetDomainIndex("x.test"), -1);
}

TEST_F(DomainListTest, NamesThatWouldReachTheFlagByteAreRefused) {
  const std::string longest(kDomainNameMax, 'a');
  ASSERT_TRUE(AddDomain(longest, 1));
  SetDomainHasIP(0, false);
  EXPECT_EQ(DomainByIndex(0), longest);
  EXPECT_FALSE(DomainHasIP(0));
  // 95 characters would share the has-IP byte; more would be cut into
  // another name. Neither is served.
  for (size_t n : {kDomainNameMax + 1, size_t{96}, size_t{200}}) {
    EXPECT_FALSE(AddDomain(std::string(n, 'b'), 1));
    EXPECT_FALSE(SetDomainName(0, std::string(n, 'b'), false));
  }
  EXPECT_EQ(GetDomainCount(), 1);
  EXPECT_EQ(DomainByIndex(0), longest);
  EXPECT_FALSE(DomainHasIP(0));
}

TEST_F(DomainListTest, LookupsIgnoreCaseAndTakeTheDomainOfAnAddress) {
  Serve({"example.org", "mail.example.net"});
  struct TCase {
    const char* Text;
    bool Local;
  } cases[] = {
      {"example.org", true},
      {"EXAMPLE.Org", true},
      {"John@EXAMPLE.ORG", true},
      {"<john@Mail.Example.Net>", true},
      {"john@other.org", false},
      // With a ":" the text is taken whole, as a domain name.
      {"a:b@example.org", false},
      {"", false},
      {"example", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsLocalDomain(c.Text), c.Local) << c.Text;
  EXPECT_EQ(GetDomainIndex("MAIL.example.net"), 1);
  EXPECT_EQ(GetDomainIndex("missing.org"), -1);
  EXPECT_EQ(DomainIndexOrDefault("missing.org", false, false), 0);
  EXPECT_EQ(DomainIndexOrDefault("missing.org", true, false), -1);
  EXPECT_EQ(DomainIndexOrDefault("Mail.Example.NET", true, false), 1);
}

TEST_F(DomainListTest, ExchangingTwoNamesKeepsBothIndexed) {
  Serve({"first.test", "second.test", "primary.test"});
  ASSERT_TRUE(SetDomainName(0, "primary.test", false));
  ASSERT_TRUE(SetDomainName(2, "first.test", false));
  EXPECT_EQ(GetDomainIndex("primary.test"), 0);
  EXPECT_EQ(GetDomainIndex("first.test"), 2);
  EXPECT_EQ(GetDomainIndex("second.test"), 1);

  // A rename drops the old name unless the index is to keep it.
  ASSERT_TRUE(SetDomainName(1, "renamed.test", false));
  EXPECT_EQ(GetDomainIndex("second.test"), -1);
  ASSERT_TRUE(SetDomainName(1, "again.test", true));
  EXPECT_EQ(GetDomainIndex("renamed.test"), 1);
  EXPECT_EQ(GetDomainIndex("again.test"), 1);
}

// A remembered index holds only while the names stay as they were: after
// each kind of change (added, renamed with and without the old name kept,
// the whole list installed in another order, cleared) every name's memo
// answers what a fresh lookup answers, the first call and the one after it.
TEST_F(DomainListTest, RememberedIndexesFollowEveryChangeOfTheNames) {
  const std::vector<std::string> names = {"a.test", "B.Test", "c.test", "d.test"};
  std::vector<TDomainIndexMemo> memos(names.size());
  const auto agree = [&](const std::string& step) {
    for (size_t i = 0; i < names.size(); ++i) {
      const int32_t fresh = GetDomainIndex(names[i]);
      EXPECT_EQ(GetDomainIndex(names[i], memos[i]), fresh) << step << ": " << names[i];
      EXPECT_EQ(GetDomainIndex(names[i], memos[i]), fresh) << step << ": " << names[i] << ", again";
    }
  };
  agree("empty list");
  ASSERT_TRUE(AddDomain("a.test", 1));
  ASSERT_TRUE(AddDomain("b.test", 1));
  agree("two added");
  ASSERT_TRUE(AddDomain("c.test", 1));
  agree("third added");
  ASSERT_TRUE(SetDomainName(0, "d.test", false));
  agree("first renamed");
  ASSERT_TRUE(SetDomainName(1, "a.test", false));
  agree("second takes the first's old name");
  ASSERT_TRUE(SetDomainName(2, "b.test", true));
  agree("third renamed, its old name kept");
  std::vector<TDomainEntry> entries = DomainListEntries();
  std::reverse(entries.begin(), entries.end());
  AccountsDBHooks().InstallDomainList(entries);
  ASSERT_EQ(DomainByIndex(0), "b.test");
  agree("installed in reverse");
  ClearDomainList();
  agree("cleared");
  ASSERT_TRUE(AddDomain("c.test", 1));
  agree("added after the clear");
}

TEST_F(DomainListTest, ClearingEmptiesListIndexAndGroups) {
  Serve({"a.test", "b.test"});
  SetDomainAliasGroups({{0, 1}});
  ClearDomainList();
  EXPECT_EQ(GetDomainCount(), 0);
  EXPECT_EQ(DomainListCapacity(), 0);
  EXPECT_FALSE(IsLocalDomain("a.test"));
  EXPECT_EQ(GetDomainIndex("b.test"), -1);
  int64_t group = 0;
  EXPECT_FALSE(AliasGroupOfIndex(0, group));
  EXPECT_EQ(group, -1);
}

TEST_F(DomainListTest, AliasGroupsResolveToTheirPrimaryDomain) {
  Serve({"main.test", "alias1.test", "alias2.test", "alone.test", "pair.test", "single.test"});
  // A member outside the list is dropped; a group of one is no group.
  SetDomainAliasGroups({{0, 1, 2, 99}, {5}});
  struct TCase {
    const char* Name;
    const char* Resolved;
  } cases[] = {
      {"alias1.test", "main.test"}, {"ALIAS2.test", "main.test"}, {"main.test", "main.test"},
      {"alone.test", "alone.test"}, {"unknown.test", "unknown.test"}, {"single.test", "single.test"},
  };
  for (const TCase& c : cases) EXPECT_EQ(ResolveDomainAlias(c.Name), c.Resolved) << c.Name;
  // Groups dropped and made again: each answer follows the groups of the moment.
  SetDomainAliasGroups({});
  EXPECT_EQ(ResolveDomainAlias("alias1.test"), "alias1.test");
  SetDomainAliasGroups({{0, 1, 2}});
  EXPECT_EQ(ResolveDomainAlias("alias1.test"), "main.test");

  std::vector<int32_t> aliases;
  ASSERT_TRUE(GetAliasDomains("main.test", aliases));
  EXPECT_EQ(aliases, (std::vector<int32_t>{1, 2}));
  EXPECT_FALSE(GetAliasDomains("alias1.test", aliases));
  EXPECT_TRUE(aliases.empty());
  EXPECT_FALSE(GetAliasDomainsOfIndex(5, aliases));
  int64_t group = -1;
  bool primary = true;
  ASSERT_TRUE(FindDomainEntry("alias2.test", group, &primary));
  EXPECT_FALSE(primary);
  int32_t target = 0;
  EXPECT_TRUE(DomainAliasTarget(group, target));
  EXPECT_EQ(target, 0);
  EXPECT_FALSE(DomainAliasTarget(7, target));
  EXPECT_EQ(target, -1);
}

TEST_F(DomainListTest, GroupsAreBuiltFromTheAliasDomainsRecords) {
  Serve({"main.test", "alias.test", "other.test", "chain.test", "outside.test"});
  PutDomainConfig("alias.test", AliasOf("MAIN.test"));
  PutDomainConfig("chain.test", AliasOf("main.test"));
  PutDomainConfig("outside.test", AliasOf("not-served.test"));
  PutDomainConfig("main.test", TDomainConfig());
  RebuildDomainAliasGroups();
  std::vector<int32_t> aliases;
  ASSERT_TRUE(GetAliasDomainsOfIndex(0, aliases));
  EXPECT_EQ(aliases, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(ResolveDomainAlias("outside.test"), "outside.test");

  // The account of an address in a primary domain may live in an alias domain.
  calls.AccountDomains["john@main.test"] = "alias.test";
  EXPECT_EQ(AccountRealDomain("main.test", "john@main.test"), "alias.test");
  EXPECT_EQ(AccountRealDomain("main.test", "nobody@main.test"), "main.test");
  EXPECT_EQ(AccountRealDomain("alias.test", "john@main.test"), "alias.test");
}

TEST_F(DomainListTest, DomainNameChecks) {
  struct TCase {
    std::string Name;
    bool Valid;   // as a domain name
    bool Folder;  // as a folder name
  } cases[] = {
      {"mail-1.example.org", true, true},
      {"[192.0.2.1]", true, true},
      {std::string("b\xc8r.test"), true, true},
      {"a..b", false, false},
      {".", false, false},
      {"..", false, false},
      {"under_score.test", false, true},
      {"sp ace.test", false, true},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"../etc", false, false},
      {std::string("nul\0x", 5), false, false},
      {"tab\tx", false, false},
      {"del\x7fx", false, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(IsValidDomainName(c.Name), c.Valid) << c.Name;
    EXPECT_EQ(IsDomainFolderName(c.Name), c.Folder) << c.Name;
  }
  EXPECT_FALSE(IsDomainFolderName(""));
}

TEST(DomainNameIndexTest, KeepsEveryNameThroughGrowthAndRemoval) {
  TDomainNameIndex index;
  constexpr int kNames = 5000;
  for (int i = 1; i <= kNames; ++i) index.Put("Name" + std::to_string(i) + ".Example.TEST", i);
  // Every other name goes; the rest must still be found past the holes.
  for (int i = 1; i <= kNames; i += 2) ASSERT_TRUE(index.Remove("name" + std::to_string(i) + ".example.test"));
  EXPECT_EQ(index.Count(), static_cast<size_t>(kNames / 2));
  for (int i = 1; i <= kNames; ++i) {
    const int32_t expected = i % 2 == 0 ? i : 0;
    ASSERT_EQ(index.Find("NAME" + std::to_string(i) + ".example.test"), expected) << i;
  }
  EXPECT_FALSE(index.Remove("name2.example.test", 3));
  EXPECT_EQ(index.Find("name2.example.test"), 2);
  index.Put("name2.example.test", 7);
  EXPECT_EQ(index.Find("Name2.Example.Test"), 7);
  // Bytes from 128 up are compared as they are.
  index.Put("\xc3\x84rger.test", 9);
  EXPECT_EQ(index.Find("\xc3\x84RGER.test"), 9);
  EXPECT_EQ(index.Find("\xc3\xa4rger.test"), 0);
}

// Readers never see the array that a growing list has given up: run under
// AddressSanitizer, a read of a freed array fails the test.
TEST_F(DomainListTest, ReadersStaySafeWhileTheListGrows) {
  constexpr int kDomains = 400;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const int32_t count = GetDomainCount();
        for (int32_t i = 0; i < count; ++i) {
          const std::string name = DomainByIndex(i);
          if (name != "grow" + std::to_string(i) + ".test") ++mismatches;
          DomainHasIP(i);
        }
        IsLocalDomain("grow1.test");
      }
    });
  }
  // Growth by one entry each time: every add moves the array.
  for (int i = 0; i < kDomains; ++i) ASSERT_TRUE(AddDomain("grow" + std::to_string(i) + ".test", 1));
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(GetDomainCount(), kDomains);
}

// Lookups take no lock of their own: while a writer adds names (the index
// grows and is rehashed), renames them and later clears and refills the list,
// a name that stays is always found at its index and a name never served
// never is. Run under ThreadSanitizer as well.
TEST_F(DomainListTest, LookupsStayRightWhileTheIndexChanges) {
  constexpr int kStaying = 8;
  for (int i = 0; i < kStaying; ++i) ASSERT_TRUE(AddDomain("stay" + std::to_string(i) + ".test", 1));
  // 0 before the clears and refills, 1 while they run, 2 after.
  std::atomic<int> phase{0};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  // A lookup that overlapped the clears and refills in any part: the phase
  // read before or after it was 1, or it changed while the lookup ran (the
  // writer may lower it between a lookup and the read after it).
  const auto overlapped = [](int before, int after) { return before == 1 || after == 1 || before != after; };
  auto read = [&] {
    while (!done) {
      for (int i = 0; i < kStaying; ++i) {
        const int before = phase;
        const int32_t found = GetDomainIndex("Stay" + std::to_string(i) + ".TEST", true);
        // While the list is cleared and refilled a name may be missing, but
        // it is never found at another index.
        if (found != i && !(found == -1 && overlapped(before, phase))) ++wrong;
      }
      const int before = phase;
      if (!IsLocalDomain("stay5.test") && !overlapped(before, phase)) ++wrong;
      if (IsLocalDomain("never.test") || IsLocalDomain("someone@never.test")) ++wrong;
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(read);
  for (int k = 0; k < 600; ++k) {
    ASSERT_TRUE(AddDomain("new" + std::to_string(k) + ".test", 1));
    if (k % 4 == 0) ASSERT_TRUE(SetDomainName(GetDomainCount() - 1, "renamed" + std::to_string(k) + ".test", false));
  }
  phase = 1;
  for (int round = 0; round < 50; ++round) {
    ClearDomainList();
    for (int i = 0; i < kStaying; ++i) ASSERT_TRUE(AddDomain("stay" + std::to_string(i) + ".test", 1));
  }
  phase = 2;
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(GetDomainCount(), kStaying);
  EXPECT_FALSE(IsLocalDomain("new1.test"));
}

// The run-time's address and access checks and the database lookup's domain
// literals reach the served domains once the unit has started.
TEST_F(DomainListTest, TheRunTimeAndTheDatabaseLookupAskTheServedDomains) {
  IDomainServices* services = DomainServices();
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->PrimaryDomain(), "");
  int32_t action = -1;
  std::string targets = "x";
  services->PrimaryUnknownUser(action, targets);
  EXPECT_EQ(action, uutReject);
  EXPECT_EQ(targets, "");

  Serve({"example.org", "other.net"});
  TDomainConfig primary;
  primary.Set(TDomainConfig::UnknownUsersForward, uutForward);
  primary.Set(TDomainConfig::UnknownUsersForwardTo, "catch;spare@other.net");
  PutDomainConfig("example.org", primary);
  PutConfig("groups.dat", "[trusted]\r\n10.0.0.*\r\n");

  EXPECT_EQ(services->PrimaryDomain(), "example.org");
  services->PrimaryUnknownUser(action, targets);
  EXPECT_EQ(action, uutForward);
  EXPECT_EQ(targets, "catch;spare@other.net");
  EXPECT_TRUE(IsAddressOfLocalDomain("anna@OTHER.net"));
  EXPECT_TRUE(IsAddressOfLocalDomain("anna"));
  EXPECT_FALSE(IsAddressOfLocalDomain("anna@elsewhere.com"));
  EXPECT_TRUE(services->MatchPatternList("10.0.0.7", "[trusted]"));
  EXPECT_FALSE(services->MatchPatternList("10.0.1.7", "[trusted]"));
  EXPECT_FALSE(services->MatchPatternList("10.0.0.7", "[absent]"));

  const TDomainLiteralResolver resolver = SetDomainLiteralResolver(nullptr);
  SetDomainLiteralResolver(resolver);
  ASSERT_EQ(resolver, &ResolveAddressLiteralDomain);
}

}  // namespace
}  // namespace gs
