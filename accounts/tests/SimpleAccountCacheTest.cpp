// The simple account cache: keys by mailbox name and by alias, capacity and
// the eviction of idle records once a minute, dropping a domain's records
// when its stamp moves, and its place in the address lookup.
#include <gtest/gtest.h>

#include "accounts/AccountUnit.h"
#include "accounts/SimpleAccountCache.h"
#include "accounts/tests/AccountCacheTestSupport.h"

namespace gs {
namespace {

using test::Get;
using test::Put;

double gNow = 1000;
double TestNow() { return gNow; }

class SimpleAccountCacheTest : public test::AccountCacheTest {
protected:
  void SetUp() override {
    AccountCacheTest::SetUp();
    gNow = 1000;
    SetSimpleAccountCacheClock(TestNow);
  }
  void TearDown() override {
    SetSimpleAccountCacheClock(nullptr);
    AccountCacheTest::TearDown();
  }
  // The alias list of the record kept under alias; "-" for none.
  static std::string ByAlias(TSimpleAccountCache& cache, const std::string& alias) {
    TUserSetting u;
    return cache.GetAccountByAlias(alias, "example.org", u) ? u.Get(TUserSetting::Alias) : "-";
  }
};

TEST_F(SimpleAccountCacheTest, KeysByMailboxAndByEveryAlias) {
  PutConfig("groups.dat", "[team]\r\nhelp\r\n");
  TSimpleAccountCache cache;
  cache.AddAccount("example.org", User("Anna; A.Smith ;;[team]", "Anna"));
  // Without a mailbox name the key is ";" and the alias list.
  cache.AddAccount("example.org", User("Info;Sales", ""));
  EXPECT_EQ(SimpleCacheUserNameKey(User("Info;Sales", "")), ";info;sales");
  EXPECT_EQ(ByAlias(cache, "anna"), "Anna; A.Smith ;;[team]");
  EXPECT_EQ(ByAlias(cache, "a.smith"), "Anna; A.Smith ;;[team]");
  EXPECT_EQ(ByAlias(cache, "help"), "Anna; A.Smith ;;[team]");  // group members count as aliases
  EXPECT_EQ(ByAlias(cache, "sales"), "Info;Sales");
  TUserSetting u;
  EXPECT_TRUE(cache.GetAccountByUserName("ANNA", "example.org", u));
  EXPECT_TRUE(cache.GetAccountByUserName(";info;sales", "example.org", u));
  EXPECT_FALSE(cache.GetAccountByAlias("anna", "other.org", u));

  // A record with the same key replaces the earlier one and its alias keys.
  cache.AddAccount("example.org", User("anna2", "anna"));
  EXPECT_EQ(ByAlias(cache, "anna"), "-");
  EXPECT_EQ(ByAlias(cache, "a.smith"), "-");
  EXPECT_EQ(ByAlias(cache, "anna2"), "anna2");
  EXPECT_EQ(cache.GetDomain("example.org", false)->Count(), 2);
  // A domain without domain.cfg keeps nothing.
  cache.AddAccount("other.org", User("x", "x"));
  EXPECT_EQ(cache.GetDomain("other.org", false), nullptr);
}

TEST_F(SimpleAccountCacheTest, AFullCacheEvictsIdleRecordsOnceAMinute) {
  CacheSize(10);
  TSimpleAccountCache cache;
  for (int i = 0; i < 10; ++i) cache.AddAccount("example.org", User("u" + std::to_string(i), "u" + std::to_string(i)));
  cache.AddAccount("example.org", User("late", "late"));
  EXPECT_EQ(ByAlias(cache, "late"), "-");
  EXPECT_EQ(cache.GetDomain("example.org", false)->Count(), 10);

  // A minute and a bit later: u0 is used again, the others are idle; one
  // pass evicts 10 / 10 + 1 = 2 of them and the new record fits.
  gNow += 1.5 / 1440;
  EXPECT_EQ(ByAlias(cache, "u0"), "u0");
  cache.AddAccount("example.org", User("late", "late"));
  EXPECT_EQ(ByAlias(cache, "late"), "late");
  EXPECT_EQ(ByAlias(cache, "u0"), "u0");
  EXPECT_EQ(cache.GetDomain("example.org", false)->Count(), 9);
  // No second pass within the minute: the cache fills and then refuses.
  cache.AddAccount("example.org", User("more", "more"));
  cache.AddAccount("example.org", User("most", "most"));
  EXPECT_EQ(ByAlias(cache, "more"), "more");
  EXPECT_EQ(ByAlias(cache, "most"), "-");
}

TEST_F(SimpleAccountCacheTest, AMovedStampDropsTheDomainsRecords) {
  TSimpleAccountCache cache;
  cache.AddAccount("example.org", User("anna", "anna"));
  EXPECT_EQ(ByAlias(cache, "anna"), "anna");
  TDomainConfig record;
  record.Set(TDomainConfig::AdminEmail, "boss@example.org");
  PutDomainConfig("example.org", record);
  EXPECT_EQ(ByAlias(cache, "anna"), "-");
  EXPECT_EQ(cache.GetDomain("example.org", false)->Count(), 0);
}

TEST_F(SimpleAccountCacheTest, LookupsKeepWhatTheyReadUntilTheDomainChanges) {
  // A domain over the list cache's limit: lookups fall to the simple cache.
  CacheSize(1);
  PutDomainConfig("big.org", TDomainConfig());
  ASSERT_GE(WriteAccountRecord("big.org", User("anna", "anna"), -1), 0);
  ASSERT_GE(WriteAccountRecord("big.org", User("bob", "bob"), -1), 0);
  TUserSetting u;
  ASSERT_TRUE(GetAccountSetting("anna@big.org", u, false, nullptr, false, false));
  TSimpleAccountCache& cache = *ProcessSimpleAccountCache();
  ASSERT_TRUE(cache.GetAccountByAlias("anna", "big.org", u));
  EXPECT_EQ(u.Get(TUserSetting::TrueDomainIndex), 3);

  // users.cfg rewritten behind the cache's back: the kept record answers.
  const std::string users = config / "big.org/users.cfg";
  TUserSetting renamed = User("anna;annie", "anna");
  std::string image;
  ASSERT_TRUE(AccountFileImage(renamed, image));
  Put(users, image + Get(users).substr(TUserSetting::kSize));
  ASSERT_TRUE(GetAccountSetting("anna@big.org", u, false, nullptr, false, false));
  EXPECT_EQ(u.Get(TUserSetting::Alias), "anna");
  // Once the stamp moves the record is read again.
  TDomainConfig record;
  record.Set(TDomainConfig::AdminEmail, "boss@big.org");
  PutDomainConfig("big.org", record);
  ASSERT_TRUE(GetAccountSetting("anna@big.org", u, false, nullptr, false, false));
  EXPECT_EQ(u.Get(TUserSetting::Alias), "anna;annie");
}

}  // namespace
}  // namespace gs
