// The directory domain table read from "syncad.dat" in a configuration
// folder of the test's own: the conversions of a fixture file, the object
// filters, lookups by served domain, rebuilds by file date (a damaged file
// read again, a missing one emptying the table), the warning about a file
// open to others, and lookups racing rebuilds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountUnitSave.h"
#include "accounts/DomainUnitCore.h"
#include "db/StructureUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "sync/LDAPSyncUnit.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using TStrings = std::vector<std::string>;

// What the rebuilt hook saw: the domain names of each rebuilt table, and
// the last table whole.
struct TRebuilds {
  std::mutex Lock;
  std::vector<TStrings> Tables;
  std::vector<TADDomain> LastTable;

  static TRebuilds& Get() {
    static TRebuilds rebuilds;
    return rebuilds;
  }
  static void Hook(const std::vector<TADDomain>& table) {
    TStrings names;
    for (const TADDomain& d : table) names.push_back(d.Domain);
    std::lock_guard guard(Get().Lock);
    Get().Tables.push_back(std::move(names));
    Get().LastTable = table;
  }
  size_t Count() {
    std::lock_guard guard(Lock);
    return Tables.size();
  }
  TStrings Last() {
    std::lock_guard guard(Lock);
    return Tables.empty() ? TStrings{"(none)"} : Tables.back();
  }
  std::vector<TADDomain> LastWhole() {
    std::lock_guard guard(Lock);
    return LastTable;
  }
  void Clear() {
    std::lock_guard guard(Lock);
    Tables.clear();
    LastTable.clear();
  }
};

class DirectoryDomainsTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedRecord = MailServer();
    FSavedConfig = ConfigPath();
    SetConfigPath(FConfig.Path() + "/");
    MailServer().Set(TMailServer::LogPath, FConfig.Path() + "/logs/");
    MailServer().Set(TMailServer::ADSyncLogMode, 1);
    PublishMailServerSettings();
    ClearDomainList();
    for (const char* name : {"example.com", "served.org", "third.example.com"}) ASSERT_TRUE(AddDomain(name, 1));
    // A fresh table that has never read the file.
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    TRebuilds::Get().Clear();
    FSavedHook = SetADDomainsRebuiltHook(&TRebuilds::Hook);
  }
  void TearDown() override {
    SetADDomainsRebuiltHook(FSavedHook);
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    FlushLogBuffers();
    ClearDomainList();
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    SetConfigPath(FSavedConfig);
  }

  std::string File() const { return FConfig.Path() + "/syncad.dat"; }
  // Writes the file with the given modification time (seconds after a fixed
  // day; file dates count in two-second steps).
  void Write(const std::string& text, int seconds, mode_t mode = 0600) {
    test::Put(File(), text);
    ASSERT_EQ(chmod(File().c_str(), mode), 0);
    Touch(seconds);
  }
  void Touch(int seconds) {
    const utimbuf times{kBaseTime + seconds, kBaseTime + seconds};
    ASSERT_EQ(utime(File().c_str(), &times), 0);
  }
  static std::string Domains(const std::string& entries) { return "<DOMAINS>" + entries + "</DOMAINS>"; }
  static std::string Entry(const std::string& domain, const std::string& host) {
    return "<ITEM><DOMAIN>" + domain + "</DOMAIN><HOST>" + host + "</HOST></ITEM>";
  }
  static std::string HostOf(const std::string& domain) {
    TADDomain d;
    return FindADDomain(domain, d) >= 0 ? d.Host : "(none)";
  }

  std::vector<std::string> LogLines() {
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltADsync, stem, 1, false, false);
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static constexpr time_t kBaseTime = 1700000000;
  test::TempDir FConfig;
  TMailServer FSavedRecord;
  std::string FSavedConfig;
  TADDomainsRebuiltHook FSavedHook = nullptr;
};

TEST_F(DirectoryDomainsTest, FixtureFileConversions) {
  std::string fixture = test::Get(std::string(GS_TEST_DATA_DIR) + "/syncad-domains.dat");
  ASSERT_FALSE(fixture.empty());
  Write(fixture, 0);
  ASSERT_TRUE(LoadADSettings());
  // Every entry keeps its place; the one of a domain not served has no name.
  EXPECT_EQ(TRebuilds::Get().Last(), (TStrings{"example.com", "Served.ORG", "", "third.example.com"}));

  TADDomain d;
  ASSERT_EQ(FindADDomain("example.com", d), 0);
  EXPECT_TRUE(d.Active);  // "01" read as a number
  EXPECT_EQ(d.Host, "ldap://dc1.example.com:389");
  EXPECT_EQ(d.User, "CN=svc,DC=example,DC=com");
  EXPECT_EQ(d.Pass, "plain&pw-1");
  EXPECT_EQ(d.SecHost, "dc2.example.com");
  EXPECT_TRUE(d.HostDomainActive);
  EXPECT_EQ(d.HostDomain, "EXAMPLE;example.local");
  EXPECT_EQ(d.DN, "DC=example,DC=com");
  EXPECT_TRUE(d.SyncAccounts);
  EXPECT_EQ(d.AccountFilters, TStrings{"(uid=*)"});
  EXPECT_TRUE(d.SyncGroups);
  EXPECT_EQ(d.GroupFilters, TStrings{"(cn=staff*)"});
  EXPECT_FALSE(d.UserNameFromCN);  // 2
  EXPECT_TRUE(d.UserName_Prefere_SamAccountName);
  EXPECT_TRUE(d.LDAPUserFromDN);     // " 1"
  EXPECT_FALSE(d.DisableVCARDSync);  // "01": exact "1" only
  EXPECT_TRUE(d.ADUserNameToAlias);  // "1abc"
  EXPECT_TRUE(d.CreateGroupsForOUS);
  EXPECT_EQ(d.GroupsForOUSRoot, "OU=Groups,DC=example,DC=com");
  EXPECT_EQ(d.GroupsForOUSRootName, "All groups");
  EXPECT_FALSE(d.UserNameFromADUserName);  // "yes"
  EXPECT_EQ(d.UserNameFromSpecialField, "employeeID");
  EXPECT_TRUE(d.DisplayNameFromADGivenName);
  EXPECT_FALSE(d.AllDataDeletion);
  EXPECT_TRUE(d.GroupSupportRemoteMembers);
  EXPECT_EQ(d.vCardMap, "FN=displayName;TEL=telephoneNumber");
  EXPECT_EQ(d.GUIDSource, "objectGUID");
  EXPECT_EQ(d.WhenChangedSource, "whenChanged");
  EXPECT_TRUE(d.SSOActive);
  EXPECT_EQ(d.SSOServiceName, "mail.example.com");
  EXPECT_EQ(d.SSOAccountMatching, 12);
  EXPECT_TRUE(d.ExternalSync);
  EXPECT_EQ(d.ExternalSyncLibrary, "libdirsync.so");
  EXPECT_EQ(d.LdapServerType, tstActiveDirectory);
  ASSERT_TRUE(d.CiscoSync);
  EXPECT_TRUE(d.CiscoSync->Enabled);
  EXPECT_TRUE(d.CiscoSync->SipEnabled);
  EXPECT_EQ(d.CiscoSync->Host, "cucm.example.com");
  EXPECT_EQ(d.CiscoSync->AdminPassword, "cisco<pw-3");
  EXPECT_EQ(d.CiscoSync->CiscoSource, cuiAliasOfUserID);

  // Found whatever the letter case of either side.
  ASSERT_EQ(FindADDomain("served.org", d), 1);
  EXPECT_EQ(d.Domain, "Served.ORG");
  EXPECT_EQ(d.Pass, "dir&pw-2");  // wrapped in the file
  EXPECT_FALSE(d.SyncAccounts);
  EXPECT_TRUE(d.AccountFilters.empty());
  EXPECT_TRUE(d.SyncGroups);
  EXPECT_EQ(d.GroupFilters, (TStrings{"(cn=a)", "(cn=b)"}));
  EXPECT_EQ(d.SSOServiceName, "plainhost");
  EXPECT_EQ(d.LdapServerType, tstGenericLdap);
  ASSERT_TRUE(d.CiscoSync);
  EXPECT_FALSE(d.CiscoSync->IsSet());  // no element: all off

  ASSERT_EQ(FindADDomain("THIRD.Example.Com", d), 3);
  EXPECT_EQ(d.AccountFilters, TStrings{"User"});
  EXPECT_EQ(d.GroupFilters, TStrings{"Group"});

  // The entry of the domain not served is read all the same.
  const std::vector<TADDomain> table = TRebuilds::Get().LastWhole();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[2].LdapServerType, 1);  // 257 in one byte
  EXPECT_TRUE(table[2].SyncAccounts);
  EXPECT_EQ(table[2].AccountFilters, TStrings{"User"});
  EXPECT_FALSE(table[2].SyncGroups);
  EXPECT_TRUE(table[2].GroupFilters.empty());

  // Not served, or no name at all: nothing found, and the record left empty.
  d.Host = "stale";
  EXPECT_EQ(FindADDomain("elsewhere.net", d), -1);
  EXPECT_EQ(d.Host, "");
  EXPECT_EQ(d.CiscoSync, nullptr);
  EXPECT_EQ(FindADDomain("", d), -1);

  // What the account saves ask, through the calls the unit table served.
  EXPECT_TRUE(AccountSaveCalls().IsDirectoryDomain("Example.COM"));
  EXPECT_TRUE(AccountSaveCalls().IsDirectoryDomain("served.org"));
  EXPECT_FALSE(AccountSaveCalls().IsDirectoryDomain("elsewhere.net"));
  EXPECT_FALSE(AccountSaveCalls().IsDirectoryDomain("nowhere.org"));
  EXPECT_EQ(TRebuilds::Get().Count(), 1u);
}

TEST(DirectoryObjectFiltersTest, ObjectsTextClassified) {
  struct TCase {
    const char* Objects;
    TStrings Accounts;
    TStrings Groups;
  } const kCases[] = {
      {"", {"User"}, {"Group"}},
      {"group:(cn=staff*);inetorgperson:(uid=*)", {"(uid=*)"}, {"(cn=staff*)"}},
      {" GROUP : (cn=x) ; ; person:(sn=*) ", {"(sn=*)"}, {"(cn=x)"}},
      {"mailgroup:(mail=*)", {}, {"(mail=*)"}},
      // Without ":" the whole item is the filter; a "(" makes it an object
      // class test, blanks and letter case aside.
      {"(objectClass = MailGroup)", {}, {"(objectClass = MailGroup)"}},
      {"(&(objectclass=inetOrgPerson)(objectclass=group))", {"(&(objectclass=inetOrgPerson)(objectclass=group))"}, {}},
      {"(objectCategory=computer)", {"(objectCategory=computer)"}, {}},
      {"group", {}, {"group"}},
      {"group:", {}, {"group:"}},
      {"contact:(cn=*)", {"(cn=*)"}, {}},
      {"group:(cn=a);group:(cn=b)", {}, {"(cn=a)", "(cn=b)"}},
      {";;", {}, {}},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Objects);
    TADDomain d;
    d.AccountFilters = {"old"};
    d.SyncGroups = true;
    ParseObjectFilters(c.Objects, d);
    EXPECT_EQ(d.AccountFilters, c.Accounts);
    EXPECT_EQ(d.GroupFilters, c.Groups);
    EXPECT_EQ(d.SyncAccounts, !c.Accounts.empty());
    EXPECT_EQ(d.SyncGroups, !c.Groups.empty());
  }

  struct TDefaultCase {
    bool Accounts, Groups;
    TStrings AccountFilters, GroupFilters;
  } const kDefaults[] = {
      {true, true, {}, {}}, {true, false, {"(uid=*)"}, {}}, {false, true, {}, {}}, {false, false, {}, {}}};
  for (const TDefaultCase& c : kDefaults) {
    TADDomain d;
    d.SyncAccounts = c.Accounts;
    d.SyncGroups = c.Groups;
    d.AccountFilters = c.AccountFilters;
    d.GroupFilters = c.GroupFilters;
    DefaultObjectFilters(d);
    EXPECT_EQ(d.AccountFilters, c.Accounts && c.AccountFilters.empty() ? TStrings{"User"} : c.AccountFilters);
    EXPECT_EQ(d.GroupFilters, c.Groups && c.GroupFilters.empty() ? TStrings{"Group"} : c.GroupFilters);
  }
}

TEST_F(DirectoryDomainsTest, RebuiltWhenTheFileDateChanges) {
  TRebuilds& rebuilds = TRebuilds::Get();
  // No file: nothing to read, and nothing to rebuild.
  EXPECT_FALSE(LoadADSettings());
  EXPECT_EQ(HostOf("example.com"), "(none)");
  EXPECT_EQ(rebuilds.Count(), 0u);

  Write(Domains(Entry("example.com", "one")), 0);
  EXPECT_TRUE(LoadADSettings());
  EXPECT_FALSE(LoadADSettings());
  EXPECT_EQ(HostOf("example.com"), "one");
  EXPECT_EQ(rebuilds.Count(), 1u);

  // The date is what counts: new content under the same date is not seen.
  Write(Domains(Entry("example.com", "two")), 0);
  EXPECT_FALSE(LoadADSettings());
  EXPECT_EQ(HostOf("example.com"), "one");
  Touch(10);
  EXPECT_TRUE(LoadADSettings());
  EXPECT_FALSE(LoadADSettings());
  EXPECT_EQ(HostOf("example.com"), "two");
  EXPECT_EQ(rebuilds.Count(), 2u);

  // A deleted file empties the table once.
  ASSERT_EQ(unlink(File().c_str()), 0);
  EXPECT_TRUE(LoadADSettings());
  EXPECT_TRUE(rebuilds.Last().empty());
  EXPECT_FALSE(LoadADSettings());
  EXPECT_EQ(HostOf("example.com"), "(none)");
  EXPECT_EQ(rebuilds.Count(), 3u);

  // A file given by name is read the same way.
  const std::string other = FConfig.Path() + "/other.dat";
  test::Put(other, Domains(Entry("served.org", "named")));
  EXPECT_TRUE(LoadADSettings(other));
  EXPECT_EQ(HostOf("served.org"), "named");
}

// A file that cannot be read leaves the table empty and is read again at the
// next call, even when it is mended within the same file date.
TEST_F(DirectoryDomainsTest, DamagedFileReadAgainUntilItReads) {
  TRebuilds& rebuilds = TRebuilds::Get();
  const std::string kDamaged[] = {
      "", "\x01\x02\x03 not xml", "<OTHER><ITEM><DOMAIN>example.com</DOMAIN></ITEM></OTHER>",
      std::string(1200, '<'),
  };
  int seconds = 0;
  for (const std::string& damaged : kDamaged) {
    SCOPED_TRACE(damaged.substr(0, 40));
    Write(Domains(Entry("example.com", "good")), seconds += 10);
    ASSERT_TRUE(LoadADSettings());
    ASSERT_EQ(HostOf("example.com"), "good");
    rebuilds.Clear();

    Write(damaged, seconds += 10);
    EXPECT_TRUE(LoadADSettings());
    EXPECT_EQ(HostOf("example.com"), "(none)");
    EXPECT_TRUE(LoadADSettings());
    EXPECT_EQ(rebuilds.Count(), 2u);
    EXPECT_TRUE(rebuilds.Last().empty());

    Write(Domains(Entry("example.com", "mended")), seconds);
    EXPECT_TRUE(LoadADSettings());
    EXPECT_EQ(HostOf("example.com"), "mended");
    EXPECT_FALSE(LoadADSettings());
  }
}

// A damaged file before the first read: every lookup tries it again.
TEST_F(DirectoryDomainsTest, LookupLoadsUntilTheFileWasRead) {
  Write("not xml at all", 0);
  EXPECT_EQ(HostOf("example.com"), "(none)");
  EXPECT_EQ(TRebuilds::Get().Count(), 1u);
  Write(Domains(Entry("example.com", "late")), 0);
  EXPECT_EQ(HostOf("example.com"), "late");
  EXPECT_EQ(HostOf("example.com"), "late");
  EXPECT_EQ(TRebuilds::Get().Count(), 2u);
}

// While one rebuild runs (here: inside its hook), another caller returns at
// once instead of waiting for it.
TEST_F(DirectoryDomainsTest, SecondCallerDuringARebuildDoesNotWait) {
  static std::atomic<int> secondResult{-1};
  secondResult = -1;
  SetADDomainsRebuiltHook([](const std::vector<TADDomain>&) {
    if (secondResult.load() != -1) return;
    std::future<bool> second = std::async(std::launch::async, [] { return LoadADSettings(); });
    if (second.wait_for(std::chrono::seconds(10)) == std::future_status::ready) secondResult = second.get() ? 1 : 0;
    else secondResult = 2;
  });
  Write(Domains(Entry("example.com", "one")), 0);
  EXPECT_TRUE(LoadADSettings());
  EXPECT_EQ(secondResult.load(), 0);
  EXPECT_EQ(HostOf("example.com"), "one");
  EXPECT_FALSE(LoadADSettings());
}

TEST_F(DirectoryDomainsTest, FileOpenToOthersWarnedOnce) {
  const std::string fixture = test::Get(std::string(GS_TEST_DATA_DIR) + "/syncad-domains.dat");
  Write(fixture, 0, 0600);
  ASSERT_TRUE(LoadADSettings());
  EXPECT_TRUE(LogLines().empty());
  Write(fixture, 10, 0640);
  ASSERT_TRUE(LoadADSettings());
  Write(fixture, 20, 0644);
  ASSERT_TRUE(LoadADSettings());
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::string(kADSettingsOpenText) + File()), std::string::npos) << lines[0];
  for (const char* secret : {"pw-1", "pw-2", "pw-3", "mvHQzL7Ie2w"})
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret;
}

// Lookups from several threads while the file is rebuilt again and again:
// each copy is one entry of one table, and a copy's phone-system settings
// stay readable after the table it came from is gone.
TEST_F(DirectoryDomainsTest, LookupsRaceRebuilds) {
  auto file = [](int generation) {
    const std::string g = std::to_string(generation);
    std::string entries;
    for (const char* domain : {"served.org", "example.com", "third.example.com"})
      entries += "<ITEM><DOMAIN>" + std::string(domain) + "</DOMAIN><HOST>h" + g + "</HOST><USER>u" + g +
                 "</USER><CISCOSYNC><host>c" + g + "</host></CISCOSYNC></ITEM>";
    return Domains(entries);
  };
  Write(file(0), 0);
  ASSERT_TRUE(LoadADSettings());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      TADDomain kept;
      while (!done.load()) {
        TADDomain d;
        if (FindADDomain("example.com", d) != 1 || !d.CiscoSync) {
          ++torn;
          continue;
        }
        ++found;
        const std::string g = d.Host.substr(1);
        if (d.User != "u" + g || d.CiscoSync->Host != "c" + g) ++torn;
        if (kept.CiscoSync && kept.CiscoSync->Host != "c" + kept.Host.substr(1)) ++torn;
        if (found.load() % 7 == 0) kept = d;
      }
    });
  }
  int rebuilt = 0;
  for (int generation = 1; generation <= 30; ++generation) {
    Write(file(generation), generation * 10);
    rebuilt += LoadADSettings() ? 1 : 0;
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(rebuilt, 30);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(HostOf("example.com"), "h30");
}

}  // namespace
}  // namespace gs
