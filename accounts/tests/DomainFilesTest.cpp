// The domain side files: subdomain rules and address literals as lookup
// fallbacks, bind.dat, diskquot.dat, roster.dat, subdomains.dat as a list,
// and the rebasing of an account's paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/SmallFilesCache.h"
#include "accounts/DomainUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "net/IPHelper.h"

namespace gs {
namespace {

using DomainFilesTest = test::DomainTest;

TEST_F(DomainFilesTest, SubdomainRulesMapNamesOntoServedDomains) {
  Serve({"primary.test", "example.org"});
  PutConfig("subdomains.dat",
            "# rules\r\n"
            "no equals sign\r\n"
            "*.example.org = Example.ORG\r\n"
            "loop.example.net=loop.example.net\r\n"
            "*.example.net=example.org\r\n"
            "other.test=unknown.test  // not served\r\n");
  // Off by default: only served names are found.
  EXPECT_EQ(GetDomainIndex("shop.example.org"), -1);
  SetSubdomainLookup(true);
  struct TCase {
    const char* Name;
    int32_t Index;
    const char* Rewritten;
  } cases[] = {
      {"shop.example.org", 1, "example.org"},
      {"a.b.example.org", 1, "example.org"},
      // The served domain itself matches no rule; it is found directly.
      {"example.org", 1, "example.org"},
      // A rule to itself stops the search; later rules are not read.
      {"loop.example.net", -1, "loop.example.net"},
      {"www.example.net", 1, "example.org"},
      {"other.test", -1, "unknown.test"},
      {"none.test", -1, "none.test"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(GetDomainIndex(c.Name), c.Index);
    EXPECT_EQ(IsLocalDomain(std::string("x@") + c.Name), c.Index >= 0);
    std::string name = c.Name;
    if (!IsLocalDomain(name, true)) ResolveSubdomain(name);
    EXPECT_EQ(name, c.Rewritten);
  }
  // No fallback when asked for none.
  EXPECT_EQ(GetDomainIndex("shop.example.org", true), -1);
  std::string name = "shop.example.org";
  EXPECT_TRUE(NormalizeDomainName(name));
  EXPECT_EQ(name, "example.org");
}

TEST_F(DomainFilesTest, SubdomainRulesReadThroughTheDomainCache) {
  Serve({"example.org"});
  SetSubdomainLookup(true);
  TSmallFilesCache cache(1 << 20, 1 << 16, true);
  SetDomainSmallFilesCache(&cache);
  // The cache remembers that the file is missing.
  EXPECT_EQ(GetDomainIndex("shop.example.org"), -1);
  PutConfig("subdomains.dat", "*.example.org=example.org\r\n");
  EXPECT_EQ(GetDomainIndex("shop.example.org"), -1);
  cache.Invalidate(config / "subdomains.dat");
  EXPECT_EQ(GetDomainIndex("shop.example.org"), 0);
  // A write of the list drops the cached copy.
  ASSERT_TRUE(WriteSubdomainsDat({{"*.example.org", "other.org"}}));
  EXPECT_EQ(GetDomainIndex("shop.example.org"), -1);
  SetDomainSmallFilesCache(nullptr);
}

TEST_F(DomainFilesTest, AddressLiteralsStandForTheMachineOrTheBoundDomain) {
  Serve({"primary.test", "bound.test"});
  SetResolveAddressLiterals(true);
  // Not the machine's address: nothing, and the brackets are gone.
  std::string name = "[198.51.100.77]";
  EXPECT_EQ(ResolveAddressLiteralDomain(name), -1);
  EXPECT_EQ(name, "198.51.100.77");
  EXPECT_EQ(GetDomainIndex("[198.51.100.77]"), -1);
  EXPECT_FALSE(IsLocalDomain("john@[198.51.100.77]"));
  // Without brackets around the whole name they stay.
  name = "[1.2.3.4]x";
  EXPECT_EQ(ResolveAddressLiteralDomain(name), -1);
  EXPECT_EQ(name, "[1.2.3.4]x");

  const std::string local = GetLocalIPAddresses();
  if (!local.empty()) {
    const std::string own = local.substr(0, local.find(';'));
    EXPECT_EQ(GetDomainIndex("[" + own + "]"), 0) << own;
    EXPECT_TRUE(IsLocalDomain("john@[" + own + "]"));
    name = "[" + own + "]";
    EXPECT_EQ(ResolveAddressLiteralDomain(name), 0);
    EXPECT_EQ(name, "primary.test");
  }

  // With the primary domain bound to addresses, bind.dat decides; only
  // domains with the has-IP flag are looked at.
  ClearDomainList();
  Serve({"primary.test", "bound.test", "flagless.test"});
  SetDomainHasIP(0, true);
  SetDomainHasIP(1, true);
  PutConfig("primary.test/bind.dat", "192.0.2.1\r\n");
  PutConfig("bound.test/bind.dat", " 192.0.2.10;192.0.2.11 \r\n198.51.100.77\r\n");
  PutConfig("flagless.test/bind.dat", "203.0.113.5\r\n");
  EXPECT_EQ(DomainBindAddresses(1), "192.0.2.10;192.0.2.11");
  EXPECT_EQ(DomainBindAddresses(2), "");
  EXPECT_EQ(GetDomainIndex("[192.0.2.11]"), 1);
  EXPECT_EQ(GetDomainIndex("[192.0.2.1]"), 0);
  EXPECT_EQ(GetDomainIndex("[203.0.113.5]"), -1);
  EXPECT_EQ(GetDomainIndex("[198.51.100.77]"), -1);
  int32_t found = -1;
  EXPECT_TRUE(FindDomainByBindAddress("192.0.2.10", found));
  EXPECT_EQ(found, 1);
  SetResolveAddressLiterals(false);
  EXPECT_EQ(GetDomainIndex("[192.0.2.11]"), -1);
}

TEST_F(DomainFilesTest, DiskQuotaTakesTheFirstQualifyingLine) {
  Serve({"big.test", "small.test", "own.test"});
  PutConfig("diskquot.dat",
            "# quotas in KB\r\n"
            "small.test=10\r\n"
            "*=1000\r\n"
            "big.test=5000\r\n");
  const std::string quotas = config / "diskquot.dat";
  EXPECT_EQ(ReadKeyedInteger(quotas, "BIG.test"), 1000);
  EXPECT_EQ(ReadKeyedInteger(quotas, "small.test"), 10);
  EXPECT_EQ(ReadKeyedValue(config / "missing.dat", "big.test"), "");

  TDomainConfig own;
  own.Set(TDomainConfig::DiskQuota, 2);
  PutDomainConfig("own.test", own);
  calls.FolderBytes[mail / "small.test/"] = 10 * 1024;
  calls.FolderBytes[mail / "own.test/"] = 2047;
  calls.FolderBytes[mail / "big.test/"] = 999 * 1024;
  uint32_t size = 0;
  EXPECT_FALSE(CheckDomainDiskQuota("small.test", nullptr, &size));
  EXPECT_EQ(size, 10u * 1024);
  EXPECT_TRUE(CheckDomainDiskQuota("own.test", nullptr));
  EXPECT_TRUE(CheckDomainDiskQuota("Big.Test", nullptr));
  // A record given decides over the file.
  TDomainConfig tight;
  tight.Set(TDomainConfig::DiskQuota, 999);
  EXPECT_FALSE(CheckDomainDiskQuota("big.test", &tight));
  EXPECT_TRUE(CheckDomainDiskQuota("", nullptr));
  EXPECT_FALSE(CheckDomainDiskQuota("../big.test", nullptr));
}

TEST_F(DomainFilesTest, SubdomainsListKeepsOtherLinesAndRefusesAnUnreadableFile) {
  Serve({"example.org"});
  PutConfig("subdomains.dat",
            "*.example.org=example.org\r\n"
            "old.example.net=example.org\r\n"
            "lonely line\r\n"
            "\r\n"
            "keep.example.com = other.org\r\n");
  std::string aliases;
  ASSERT_TRUE(TDomainAliasRelationCache::GetSubdomainsDat("example.org", aliases));
  EXPECT_EQ(aliases, "old.example.net;");
  SetClusterInvalidation(1);
  ASSERT_TRUE(TDomainAliasRelationCache::SetSubdomainsDat("example.org", " new1.test ; example.org;;new2.test"));
  EXPECT_EQ(test::Get(config / "subdomains.dat"),
            "*.example.org=example.org\r\n"
            "lonely line=\r\n"
            "=\r\n"
            "keep.example.com=other.org\r\n"
            "new1.test=example.org\r\n"
            "new2.test=example.org\r\n");
  EXPECT_EQ(calls.Invalidated, std::vector<std::string>{config / "subdomains.dat"});

  // Removing the last lines removes the file; with nothing to remove the
  // write still succeeds.
  ASSERT_TRUE(WriteSubdomainsDat({}));
  EXPECT_FALSE(std::filesystem::exists(config / "subdomains.dat"));
  EXPECT_TRUE(WriteSubdomainsDat({}));
  std::vector<TSubdomainsEntry> entries;
  EXPECT_TRUE(ReadSubdomainsDat(entries));
  EXPECT_TRUE(entries.empty());

  // A file that is there but cannot be read is an error, and is never
  // replaced by the new lines alone.
  std::filesystem::create_directory(config / "subdomains.dat");
  EXPECT_FALSE(ReadSubdomainsDat(entries));
  EXPECT_FALSE(TDomainAliasRelationCache::GetSubdomainsDat("example.org", aliases));
  EXPECT_FALSE(TDomainAliasRelationCache::SetSubdomainsDat("example.org", "new.test"));
  EXPECT_TRUE(std::filesystem::is_directory(config / "subdomains.dat"));
}

TEST_F(DomainFilesTest, RosterKeepsOneLineForTheDomain) {
  struct TCase {
    const char* Before;
    bool Add;
    const char* After;
  } cases[] = {
      {"", true, "[d.test]\r\n"},
      {"[x.test]\r\n[d.test]\r\n[y.test]\r\n", true, "[x.test]\r\n[y.test]\r\n[d.test]\r\n"},
      {"[x.test]\r\n[d.test]\r\n[y.test]\r\n", false, "[x.test]\r\n[y.test]\r\n"},
      // Line feeds alone: the next line is left whole.
      {"[d.test]\n[y.test]\n", false, "[y.test]\n"},
      {"[x.test]", true, "[x.test]\r\n[d.test]\r\n"},
      {"[d.test]", false, ""},
  };
  for (const TCase& c : cases) {
    std::string text = c.Before;
    ASSERT_TRUE(UpdateRosterDomainEntry("d.test", c.Add, &text));
    EXPECT_EQ(text, c.After) << c.Before;
  }
  ASSERT_TRUE(UpdateRosterDomainEntry("d.test", true));
  ASSERT_TRUE(UpdateRosterDomainEntry("d.test", true));
  EXPECT_EQ(test::Get(config / "d.test/roster.dat"), "[d.test]\r\n");
  ASSERT_TRUE(UpdateRosterDomainEntry("d.test", false));
  EXPECT_FALSE(std::filesystem::exists(config / "d.test/roster.dat"));
  EXPECT_FALSE(UpdateRosterDomainEntry("../d.test", true));
}

TEST_F(DomainFilesTest, RebasedPathsFollowTheAccountToItsNewDomain) {
  TUserSetting user;
  user.Set(TUserSetting::Attribute, aaUser);
  user.Set(TUserSetting::Alias, "john;j.doe");
  user.Set(UserFields::MailBoxPath, "old.test\\john\\");
  EXPECT_FALSE(RebaseAccountPaths(user, "old.test", "old.test", false));
  ASSERT_TRUE(RebaseAccountPaths(user, "old.test", "new.test", false));
  EXPECT_EQ(user.Get(UserFields::MailBoxPath), "new.test\\john\\");
  ASSERT_EQ(calls.SavedAccounts.size(), 1u);
  EXPECT_EQ(calls.SavedAccounts[0].Where, "john@new.test");
  EXPECT_EQ(calls.SavedAccounts[0].Author, "System/DomainChange");

  // Another folder, or a name that only starts like the domain, stays.
  for (const char* path : {"other.test\\john\\", "old.testing/john/", "/srv/old.test/john"}) {
    user.Set(UserFields::MailBoxPath, path);
    EXPECT_FALSE(RebaseAccountPaths(user, "old.test", "new.test", false)) << path;
    EXPECT_EQ(user.Get(UserFields::MailBoxPath), path);
  }
  EXPECT_EQ(calls.SavedAccounts.size(), 1u);

  // A list: both halves of the sub-list field, and the files move.
  TUserSetting list;
  list.Set(TUserSetting::Attribute, aaMailingList);
  list.Set(TUserSetting::Alias, "team");
  list.Set(ListFields::MailingListFile, "old.test/team.txt;extra");
  list.Set(ListFields::SubListFile, "old.test\\sub.txt");
  list.Set(ListFields::FooterFile, "shared/footer.txt");
  PutConfig("old.test/team.txt", "member@x.test\r\n");
  ASSERT_TRUE(RebaseAccountPaths(list, "old.test", "new.test", true));
  EXPECT_EQ(list.Get(ListFields::MailingListFile), "new.test/team.txt;extra");
  EXPECT_EQ(list.Get(ListFields::SubListFile), "new.test\\sub.txt;");
  EXPECT_EQ(list.Get(ListFields::FooterFile), "shared/footer.txt");
  EXPECT_EQ(test::Get(config / "new.test/team.txt"), "member@x.test\r\n");
  EXPECT_FALSE(std::filesystem::exists(config / "old.test/team.txt"));

  // A new domain name that would leave the configuration folder is refused.
  user.Set(UserFields::MailBoxPath, "old.test\\john\\");
  EXPECT_FALSE(RebaseAccountPaths(user, "old.test", "../elsewhere", true));
  EXPECT_EQ(user.Get(UserFields::MailBoxPath), "old.test\\john\\");
}

}  // namespace
}  // namespace gs
