// The account cache suites' fixture: the domain fixture with a run-time
// folder of the test's own, example.org, other.org and big.org served (only
// example.org with a domain.cfg), and the cache settings restored at the end.
// big.org is the domain a test puts over the list cache's size limit: the
// process's cache keeps that verdict for good, so no other test uses it.
#pragma once

#include <string>

#include "accounts/AccountUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "platform/RuntimeFolder.h"

namespace gs::test {

class AccountCacheTest : public DomainTest {
protected:
  void SetUp() override {
    DomainTest::SetUp();
    savedCacheSettings = AccountCacheSettings();
    savedRuntime = RuntimeFolder();
    SetRuntimeFolder(run.Path());
    Serve({"example.org", "other.org", "big.org"});
    PutDomainConfig("example.org", TDomainConfig());
  }
  void TearDown() override {
    SetRuntimeFolder(savedRuntime);
    SetAccountCacheSettings(savedCacheSettings);
    DomainTest::TearDown();
  }
  static TUserSetting User(const std::string& alias, const std::string& mailbox) {
    TUserSetting u;
    u.Set(TUserSetting::Attribute, aaUser);
    u.Set(TUserSetting::Alias, alias);
    u.Set(UserFields::MailBox, mailbox);
    u.Set(UserFields::Password, "pw");
    return u;
  }
  // The most accounts a listed domain and a simple cache's domain hold.
  static void CacheSize(int32_t size) {
    TAccountCacheSettings s = AccountCacheSettings();
    s.SimpleAccountCacheSize = size;
    SetAccountCacheSettings(s);
  }

  TempDir run;

private:
  std::string savedRuntime;
  TAccountCacheSettings savedCacheSettings;
};

}  // namespace gs::test
