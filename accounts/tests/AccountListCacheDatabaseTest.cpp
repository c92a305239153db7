// The account list cache with the accounts in the database, on SQLite and on
// a real PostgreSQL server: journaled changes applied to the kept list (at
// most a third as many as accounts), and a full load whenever the journal
// cannot say everything (too many changes, a step of the stamp without its
// row). The journal here is a table of rows the test writes as a saver
// would; the accounts are real rows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "db/DBMainUnitUsers.h"
#include "testsupport/AccountsDBFixture.h"
#include "testsupport/FileTestHelpers.h"

namespace gs {
namespace {

std::vector<TAccountChangeInfo> gJournal;
std::vector<std::pair<int32_t, int32_t>> gWindows;

bool ReadJournal(const std::string& domain, int32_t oldStamp, int32_t newStamp, std::vector<TAccountChangeInfo>& rows) {
  gWindows.emplace_back(oldStamp, newStamp);
  if (domain != "example.org") return false;
  rows.clear();
  for (const TAccountChangeInfo& row : gJournal)
    if (row.TimeStamp > oldStamp && row.TimeStamp <= newStamp) rows.push_back(row);
  return true;
}

class AccountListCacheDatabaseTest : public AccountsDBTest {
protected:
  void SetUp() override {
    AccountsDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    savedConfigPath = ConfigPath();
    SetConfigPath(tmp.Path() + "/config/");
    std::filesystem::create_directories(tmp / "config/example.org");
    domainFile = tmp / "config/example.org/domain.cfg";
    test::Put(domainFile, DomainConfigFileImage(TDomainConfig()));
    ClearDomainList();
    ASSERT_TRUE(AddDomain("example.org", 1));
    CreateAccountsSchema();
    gJournal.clear();
    gWindows.clear();
    previousReader = SetAccountJournalReader(ReadJournal);
  }
  void TearDown() override {
    SetAccountJournalReader(previousReader);
    ClearDomainList();
    if (!savedConfigPath.empty()) SetConfigPath(savedConfigPath);
    AccountsDBTest::TearDown();
  }
  static TUserSetting User(const std::string& alias, const std::string& mailbox) {
    TUserSetting a;
    a.Set(TUserSetting::Attribute, aaUser);
    a.Set(TUserSetting::Alias, alias);
    a.Set(UserFields::MailBox, mailbox);
    a.Set(UserFields::Password, "pw");
    return a;
  }
  int32_t Save(const TUserSetting& account, int32_t id = -1) {
    EXPECT_TRUE(DBSaveUser("example.org", account, id)) << account.Get(TUserSetting::Alias);
    return id;
  }
  // Moves the stamp on by steps two-second steps, as each change does; the
  // new stamp.
  int32_t Step(int steps = 1) {
    namespace fs = std::filesystem;
    fs::last_write_time(domainFile, fs::last_write_time(domainFile) + std::chrono::seconds(2 * steps));
    return FileDateByName(domainFile, true);
  }
  // A change as the saver journals it: one step of the stamp, one row.
  void Journal(TAccountChangeType type, const std::string& alias) {
    gJournal.push_back({type, alias, Step()});
  }
  // The mailbox name of the account the cache gives for alias; "-" for a
  // miss, "unserved" when the cache does not keep the domain.
  static std::string Mailbox(TAccountListCache& cache, const std::string& alias) {
    TUserSetting account;
    bool served = false;
    const bool found = cache.GetCachedAccount(alias, "example.org", account, served);
    if (!served) return "unserved";
    return found ? account.Get(UserFields::MailBox) : "-";
  }

  std::string savedConfigPath;
  std::string domainFile;
  TAccountJournalReader previousReader = nullptr;
};

TEST_P(AccountListCacheDatabaseTest, JournaledChangesAreAppliedToTheKeptList) {
  std::vector<int32_t> ids;
  for (int i = 1; i <= 6; ++i) ids.push_back(Save(User("a" + std::to_string(i), "m" + std::to_string(i))));
  TAccountListCache cache;
  EXPECT_EQ(Mailbox(cache, "a1"), "m1");

  // A change nobody journaled stays unseen while only journaled ones apply:
  // that is how a replay differs from a full load.
  Save(User("a2", "silent"), ids[1]);
  Save(User("a3;third", "m3"), ids[2]);
  Journal(accAliasChanged, "a3");
  EXPECT_EQ(Mailbox(cache, "third"), "m3");
  EXPECT_EQ(Mailbox(cache, "a2"), "m2");
  ASSERT_EQ(gWindows.size(), 1u);

  // An account added and one deleted, two steps, two rows.
  const int32_t added = Save(User("a7;seven", "m7"));
  Journal(accAdded, "a7");
  Exec("DELETE FROM Aliases WHERE A_UserID = " + std::to_string(ids[0]));
  Exec("DELETE FROM Users WHERE U_ID = " + std::to_string(ids[0]));
  Journal(AccDeleted, "a1");
  EXPECT_EQ(Mailbox(cache, "seven"), "m7");
  EXPECT_EQ(Mailbox(cache, "a1"), "-");
  EXPECT_EQ(Mailbox(cache, "a2"), "m2");
  std::vector<TUserSetting> named;
  ASSERT_TRUE(cache.GetMailboxAccounts("example.org", "m7", named));
  ASSERT_EQ(named.size(), 1u);
  TAccountEnumeration e;
  ASSERT_TRUE(cache.CachedAccountListBegin("example.org", e, 0));
  std::vector<int32_t> positions;
  while (!cache.CachedAccountListNext(e)) positions.push_back(e.Position);
  cache.CachedAccountListEnd(e);
  EXPECT_EQ(positions.size(), 6u);
  EXPECT_EQ(positions.back(), added);
}

TEST_P(AccountListCacheDatabaseTest, AnyDoubtAboutTheJournalLoadsTheWholeList) {
  std::vector<int32_t> ids;
  for (int i = 1; i <= 6; ++i) ids.push_back(Save(User("a" + std::to_string(i), "m" + std::to_string(i))));
  TAccountListCache cache;
  EXPECT_EQ(Mailbox(cache, "a1"), "m1");
  struct TCase {
    const char* What;
    std::function<void()> Change;
  } const kCases[] = {
      // A step of the stamp without its row: a change went unjournaled.
      {"missing step", [&] { Step(); Journal(accPropertyChanged, "a4"); }},
      // Three changes of six accounts: more than a third.
      {"too many",
       [&] {
         Journal(accPropertyChanged, "a4");
         Journal(accPropertyChanged, "a5");
         Journal(accPropertyChanged, "a6");
       }},
      // The first alias changed.
      {"primary alias", [&] { Journal(accPrimaryAliasChanged, "a4"); }},
      // A stamp that moved with an empty journal.
      {"no rows", [&] { Step(); }},
  };
  int n = 0;
  for (const TCase& c : kCases) {
    const std::string mailbox = "silent" + std::to_string(++n);
    Save(User("a2", mailbox), ids[1]);
    c.Change();
    EXPECT_EQ(Mailbox(cache, "a2"), mailbox) << c.What;
  }
  // With the journal off every moved stamp loads the list.
  TAccountCacheSettings saved = AccountCacheSettings(), off = saved;
  off.AccountJournalOff = true;
  SetAccountCacheSettings(off);
  const size_t windows = gWindows.size();
  Save(User("a2", "off"), ids[1]);
  Journal(accPropertyChanged, "a3");
  EXPECT_EQ(Mailbox(cache, "a2"), "off");
  EXPECT_EQ(gWindows.size(), windows);
  SetAccountCacheSettings(saved);
}

TEST_P(AccountListCacheDatabaseTest, ADeletionNeitherFreesNorSkipsWhatAWalkHolds) {
  std::vector<int32_t> ids;
  for (int i = 1; i <= 6; ++i) ids.push_back(Save(User("a" + std::to_string(i), "m" + std::to_string(i))));
  TAccountListCache cache;
  TAccountEnumeration e;
  ASSERT_TRUE(cache.CachedAccountListBegin("example.org", e, 0));
  std::vector<std::string> seen;
  for (int i = 0; i < 2 && !cache.CachedAccountListNext(e); ++i) seen.push_back(e.Account.Get(TUserSetting::Alias));
  ASSERT_EQ(seen.size(), 2u);
  // The first account read goes while the walk holds the list.
  const int32_t gone = FindAccountRecordIndex("example.org", seen[0]);
  Exec("DELETE FROM Aliases WHERE A_UserID = " + std::to_string(gone));
  Exec("DELETE FROM Users WHERE U_ID = " + std::to_string(gone));
  Journal(AccDeleted, seen[0]);
  EXPECT_EQ(Mailbox(cache, seen[0]), "-");
  while (!cache.CachedAccountListNext(e)) seen.push_back(e.Account.Get(TUserSetting::Alias));
  cache.CachedAccountListEnd(e);
  EXPECT_EQ(seen.size(), 6u);
  // Once released, the list holds only the five left.
  ASSERT_TRUE(cache.CachedAccountListBegin("example.org", e, 0));
  EXPECT_EQ(e.Count, 5);
  EXPECT_EQ(cache.GetListDomain("example.org")->Handle->List.size(), 5u);
  cache.CachedAccountListEnd(e);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AccountListCacheDatabaseTest, ::testing::Values(kSQLite, kPostgreSQL),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
