// Account lookup: users.cfg and the caches, every domain, and the
// redirections of postmaster aliases, alias domains, catch-all forwards and
// alias domains' targets.
#include <gtest/gtest.h>

#include "accounts/tests/LoginTestSupport.h"

namespace gs {
namespace {

class AccountLookupTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org", "other.org", "alias.org", "loop-a.org", "loop-b.org"});
    PutDomainConfig("example.org", TDomainConfig());
    Store("example.org", User("peter;Pete.R", "pw-peter", "example.org"));
    Store("example.org", User("admin", "pw-admin", "example.org"));
    Store("other.org", User("otto", "pw-otto", "other.org"));
  }
  // The first alias of the account found, "@", and the domain reported.
  std::string Find(const std::string& address, bool followAliases = true, bool catchAll = false,
                   bool postmaster = true) {
    TUserSetting a;
    std::string domain = "untouched";
    if (!GetAccountSetting(address, a, followAliases, &domain, catchAll, postmaster)) return "-";
    EXPECT_EQ(DomainByIndex(a.Get(TUserSetting::TrueDomainIndex) - 1), domain) << address;
    return CutAtSemicolon(a.Get(TUserSetting::Alias)) + "@" + domain;
  }
};

TEST_F(AccountLookupTest, AliasesMatchInAnyCaseWithoutTheirDetail) {
  TMailboxSettings m = MailboxSettings();
  m.AddressDetailSeparator = '+';
  SetMailboxSettings(m);
  EXPECT_EQ(Find("peter+news@Example.ORG"), "peter@example.org");
  EXPECT_EQ(Find("PETE.r@example.org"), "peter@example.org");
  EXPECT_EQ(Find("nobody@example.org"), "-");
  EXPECT_EQ(Find("@example.org"), "-");
  TUserSetting a;
  ASSERT_TRUE(GetAccountSetting("pete.r@example.org", a, false, nullptr, false, false));
  EXPECT_EQ(a.Get(UserFields::Password), "pw-peter");
  EXPECT_TRUE(AccountExists("peter@example.org", false));
  EXPECT_FALSE(AccountExists("peter@other.org", false));
}

TEST_F(AccountLookupTest, AnUnservedDomainAsksNothing) {
  ServeCache();
  TDomainConfig catchAll;
  catchAll.Set(TDomainConfig::UnknownUsersForward, uutForward);
  catchAll.Set(TDomainConfig::UnknownUsersForwardTo, "peter@example.org");
  PutDomainConfig("example.org", catchAll);
  EXPECT_EQ(Find("peter@elsewhere.org", true, true), "-");
  EXPECT_TRUE(cache.Calls.empty());
}

TEST_F(AccountLookupTest, CachesComeFirstAndAKeptListIsFinal) {
  ServeCache();
  // A store hit goes into the simple cache, which answers the next time.
  EXPECT_EQ(Find("peter@example.org"), "peter@example.org");
  EXPECT_EQ(cache.Calls, (std::vector<std::string>{"list peter@example.org", "simple peter@example.org",
                                                   "add peter@example.org"}));
  // Each question carried the domain's stamp as it is now, read once.
  const TDomainStamp now = ReadDomainStamp("example.org");
  ASSERT_TRUE(now.Valid());
  EXPECT_EQ(cache.Stamps, (std::vector<TDomainStamp>{now, now, now}));
  cache.Calls.clear();
  EXPECT_EQ(Find("pete.r@example.org"), "peter@example.org");
  EXPECT_EQ(cache.Calls, (std::vector<std::string>{"list pete.r@example.org", "simple pete.r@example.org"}));

  // other.org's list is kept and lacks otto: users.cfg is not read, but the
  // domain's catch-all still applies.
  cache.Lists["other.org"] = {User("anna", "pw-anna", "other.org")};
  EXPECT_EQ(Find("otto@other.org"), "-");
  TDomainConfig catchAll;
  catchAll.Set(TDomainConfig::UnknownUsersForward, uutForward);
  catchAll.Set(TDomainConfig::UnknownUsersForwardTo, "anna@other.org");
  PutDomainConfig("other.org", catchAll);
  EXPECT_EQ(Find("otto@other.org", false, true), "anna@other.org");

  // The caches off: users.cfg answers.
  TDomainSettings s = DomainSettings();
  s.DisableAccountCaches = true;
  SetDomainSettings(s);
  cache.Calls.clear();
  EXPECT_EQ(Find("otto@other.org"), "otto@other.org");
  EXPECT_TRUE(cache.Calls.empty());
}

TEST_F(AccountLookupTest, PostmasterAliasesLeadToTheAdministrator) {
  TDomainConfig config;
  config.Set(TDomainConfig::PostMaster, "postmaster;abuse");
  config.Set(TDomainConfig::AdminEmail, "admin@example.org");
  PutDomainConfig("example.org", config);
  EXPECT_EQ(Find("Abuse@example.org"), "admin@example.org");
  EXPECT_EQ(Find("abuse@example.org", true, false, false), "-");
  // Several administrators name no one account.
  config.Set(TDomainConfig::AdminEmail, "admin@example.org;peter@example.org");
  PutDomainConfig("example.org", config);
  EXPECT_EQ(Find("abuse@example.org"), "-");
}

TEST_F(AccountLookupTest, CatchAllTakesTheFirstTargetOnlyWhenAsked) {
  TDomainConfig config;
  config.Set(TDomainConfig::UnknownUsersForward, uutForward);
  config.Set(TDomainConfig::UnknownUsersForwardTo, "peter@example.org;admin@example.org");
  PutDomainConfig("example.org", config);
  EXPECT_EQ(Find("someone@example.org", true, true), "peter@example.org");
  EXPECT_EQ(Find("someone@example.org", true, false), "-");
  // The domain unit's two lookups: with the catch-all and without.
  IDomainCalls* served = SetDomainCalls(nullptr);
  TUserSetting a;
  std::string holder;
  EXPECT_TRUE(DomainCalls().FindAccount("someone@example.org", a, holder));
  EXPECT_EQ(holder, "example.org");
  EXPECT_FALSE(DomainCalls().LookupAccount("someone@example.org", a, holder));
  EXPECT_TRUE(DomainCalls().LookupAccount("peter@example.org", a, holder));
  SetDomainCalls(served);
}

TEST_F(AccountLookupTest, AliasDomainsAndTheirTargets) {
  // alias.org is an alias domain of other.org: found at the target, with the
  // target reported.
  PutDomainConfig("alias.org", AliasOf("other.org"));
  EXPECT_EQ(Find("otto@alias.org"), "otto@other.org");
  EXPECT_EQ(Find("otto@alias.org", false), "-");
  // example.org heads a group with other.org: its addresses are also
  // looked for there.
  SetDomainAliasGroups({{0, 1}});
  EXPECT_EQ(Find("otto@example.org"), "otto@other.org");
  EXPECT_EQ(Find("otto@example.org", false), "-");
}

TEST_F(AccountLookupTest, AliasDomainsLeadingRoundEndTheLookup) {
  PutDomainConfig("loop-a.org", AliasOf("loop-b.org"));
  PutDomainConfig("loop-b.org", AliasOf("loop-a.org"));
  PutDomainConfig("alias.org", AliasOf("alias.org"));
  EXPECT_EQ(Find("otto@loop-a.org"), "-");
  EXPECT_EQ(Find("otto@alias.org"), "-");
  // A chain that ends somewhere still finds.
  PutDomainConfig("loop-b.org", AliasOf("other.org"));
  EXPECT_EQ(Find("otto@loop-a.org"), "otto@other.org");
}

TEST_F(AccountLookupTest, EveryDomainForAnUnknownAlias) {
  EXPECT_EQ(Find("otto@example.org"), "-");
  ChangeLogin([](TLoginSettings& s) { s.FindAliasInAllDomains = true; });
  EXPECT_EQ(Find("otto@example.org"), "otto@other.org");
  // Only from a standard domain whose settings load.
  PutDomainConfig("example.org", AliasOf("nowhere.org"));
  EXPECT_EQ(Find("otto@example.org"), "-");
}

TEST_F(AccountLookupTest, AccountOfTypeKeepsTheRecordFound) {
  TUserSetting group;
  group.Set(TUserSetting::Attribute, aaGroup);
  group.Set(TUserSetting::Alias, "staff");
  Store("example.org", group);
  TUserSetting a;
  EXPECT_FALSE(GetAccountOfType("staff@example.org", a, aaUser));
  EXPECT_EQ(a.Get(TUserSetting::Attribute), aaGroup);
  EXPECT_EQ(a.Get(TUserSetting::Alias), "staff");
  EXPECT_TRUE(GetAccountOfType("staff@example.org", a, aaGroup));
  EXPECT_TRUE(GetAccountOfType("peter@example.org", a, aaUser));
}

}  // namespace
}  // namespace gs
