// Account and domain change notification: the domain's change stamp (the
// date of its domain.cfg) moving on by one step, the journal row each change
// writes, the API lists it drops, and the changes a cache reads back between
// two stamps, collapsed to one per alias.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/SmallFilesCache.h"
#include "config/APISessionLists.h"
#include "config/AccountNotification.h"
#include "config/tests/ConfigTestSupport.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

// 2026-03-01 10:00:00 as a file date, moved on by steps of two seconds.
int32_t Stamp(int seconds) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(2026, 3, 1, date));
  EXPECT_TRUE(TryEncodeTime(10, 0, 0, 0, time));
  return DateTimeToFileDate(date + time + seconds / 86400.0);
}

// A journal kept in memory: what was written, and the rows a read returns.
class TMemoryJournal : public IAccountCacheJournal {
public:
  bool InsertIntoAccountCacheJournal(const std::string& domain, const std::vector<TAccountChangeInfo>& rows) override {
    for (const TAccountChangeInfo& row : rows) Written.push_back({domain, row});
    return true;
  }
  bool GetAccountCacheJournal(const std::string& domain, int32_t oldStamp, int32_t newStamp,
                              std::vector<TAccountChangeInfo>& rows) override {
    Windows.push_back({oldStamp, newStamp});
    if (!Readable) return false;
    for (const auto& [rowDomain, row] : Written)
      if (rowDomain == domain && row.TimeStamp > oldStamp && row.TimeStamp <= newStamp) rows.push_back(row);
    return true;
  }
  std::vector<std::pair<std::string, TAccountChangeInfo>> Written;
  std::vector<std::pair<int32_t, int32_t>> Windows;
  bool Readable = true;
};

// One session whose slots 1, 2, 6 and 7 hold a list each, so the test sees
// which kind of list a change dropped.
struct TOneSession {
  TOneSession() {
    auto* session = new TAPISession;
    for (int slot : {1, 2, 6, 7}) session->Slot(slot).Cached[0] = new TRetainableObject;
    registry.Sessions.Add("s1", session);
    Session = session;
    SetAPISessionRegistry(&registry);
  }
  ~TOneSession() { SetAPISessionRegistry(nullptr); }
  bool Filled(int slot) { return Session->Slot(slot).Cached[0] != nullptr; }
  TAPISessionRegistry registry;
  TAPISession* Session;
};

class AccountNotificationTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedConfig = ConfigPath();
    SetConfigPath(FTemp.Path() + "/config/");
    // The lists are dropped in this process, as in the control service.
    settings->CurrentServiceType = stControl;
    std::filesystem::create_directories(FTemp / "config/example.org");
    test::WriteFile(DomainFile(), "record");
    ASSERT_TRUE(FileSetDateUtf8(DomainFile(), Stamp(0), true));
    SetAccountCacheJournal(&FJournal);
  }
  void TearDown() override {
    SetAccountCacheJournal(nullptr);
    PublishAccountNotificationSettings({});
    SetConfigPath(FSavedConfig);
  }
  std::string DomainFile() const { return FTemp / "config/example.org/domain.cfg"; }
  int32_t FileDate() const { return FileDateByName(DomainFile(), true); }

  test::TempDir FTemp;
  test::TScopedSettings settings;
  std::string FSavedConfig;
  TMemoryJournal FJournal;
};

TEST_F(AccountNotificationTest, TouchFileMovesTheDateOneStep) {
  int32_t stamp = 7;
  ASSERT_TRUE(TAccountNotification::TouchFile(DomainFile(), stamp, 0));
  EXPECT_EQ(stamp, Stamp(2)) << "one step past the file's own date";
  EXPECT_EQ(FileDate(), Stamp(2));

  // A noted date counts, not the file's: a save within the same second
  // still moves the stamp on.
  ASSERT_TRUE(TAccountNotification::TouchFile(DomainFile(), stamp, Stamp(20)));
  EXPECT_EQ(stamp, Stamp(22));
  EXPECT_EQ(FileDate(), Stamp(22));

  // No file: the date cannot be set and the stamp is left as it was.
  const std::string missing = FTemp / "config/none.org/domain.cfg";
  EXPECT_FALSE(TAccountNotification::TouchFile(missing, stamp, 0));
  EXPECT_EQ(stamp, Stamp(22));
  EXPECT_LE(TAccountNotification::GetDomainLastModified("none.org"), 0) << "no stamp";
}

TEST_F(AccountNotificationTest, AccountChangeDropsListsMovesTheStampAndJournals) {
  for (const bool journalOff : {false, true}) {
    SCOPED_TRACE(journalOff ? "journal off" : "journal on");
    PublishAccountNotificationSettings({journalOff, 0});
    FJournal.Written.clear();
    ASSERT_TRUE(FileSetDateUtf8(DomainFile(), Stamp(0), true));
    TOneSession api;

    TAccountNotification::AccountChanged("example.org", "joe", accAdded);
    EXPECT_EQ(TAccountNotification::GetDomainLastModified("example.org"), Stamp(2));
    EXPECT_FALSE(api.Filled(1) || api.Filled(2) || api.Filled(6)) << "the account lists are dropped";
    EXPECT_TRUE(api.Filled(7)) << "the domain list is kept";
    if (journalOff) {
      EXPECT_TRUE(FJournal.Written.empty());
    } else {
      ASSERT_EQ(FJournal.Written.size(), 1u);
      EXPECT_EQ(FJournal.Written[0].first, "example.org");
      EXPECT_EQ(FJournal.Written[0].second.ChangeType, accAdded);
      EXPECT_EQ(FJournal.Written[0].second.Alias, "joe");
      EXPECT_EQ(FJournal.Written[0].second.TimeStamp, Stamp(2)) << "the row carries the stamp the change produced";
    }
  }
}

TEST_F(AccountNotificationTest, DomainChangeStepsFromTheNotedDate) {
  TOneSession api;
  TAccountNotification::DomainChanged("example.org", Stamp(40));
  EXPECT_EQ(FileDate(), Stamp(42));
  EXPECT_TRUE(api.Filled(2) && api.Filled(6)) << "account lists are kept";
  EXPECT_FALSE(api.Filled(7) || api.Filled(1));
  ASSERT_EQ(FJournal.Written.size(), 1u);
  EXPECT_EQ(FJournal.Written[0].second.ChangeType, accDomainConfigChanged);
  EXPECT_EQ(FJournal.Written[0].second.Alias, "");
  EXPECT_EQ(FJournal.Written[0].second.TimeStamp, Stamp(42));
}

// Where the process keeps a small-files cache, stamps go through it; and a
// cluster is told of the touched file only when the setting asks for it.
std::vector<std::pair<uint8_t, std::string>> gInvalidated;
bool RecordCommand(uint8_t service, int32_t, std::string& reply, const std::string& name, const std::string& file) {
  gInvalidated.push_back({service, name + " " + file});
  reply = "1";
  return true;
}

TEST_F(AccountNotificationTest, StampsGoThroughTheFilesCacheAndTheClusterIsTold) {
  const auto savedCall = RuntimeHooks().CallServiceCommand;
  RuntimeHooks().CallServiceCommand = RecordCommand;
  settings->CrossProcessInvalidation = 1;
  TSmallFilesCache cache(1 << 20, 1 << 16, true);
  SetAccountNotificationFilesCache(&cache);
  gInvalidated.clear();
  for (const int64_t cluster : {0, 1}) {
    SCOPED_TRACE(cluster);
    PublishAccountNotificationSettings({false, cluster});
    const int32_t noted = TAccountNotification::GetDomainLastModified("example.org");
    int32_t stamp = 0;
    ASSERT_TRUE(TAccountNotification::TouchFile(DomainFile(), stamp, 0));
    EXPECT_EQ(stamp, cluster ? Stamp(4) : Stamp(2));
    EXPECT_EQ(noted, cluster ? Stamp(2) : Stamp(0));
    EXPECT_EQ(cache.GetFileTime(DomainFile()), stamp);
    EXPECT_EQ(TAccountNotification::GetDomainLastModified("example.org"), stamp);
    EXPECT_EQ(gInvalidated.size(), static_cast<size_t>(cluster));
  }
  SetAccountNotificationFilesCache(nullptr);
  RuntimeHooks().CallServiceCommand = savedCall;
  ASSERT_EQ(gInvalidated.size(), 1u);
  EXPECT_EQ(gInvalidated[0].first, stPOP3);
  EXPECT_NE(gInvalidated[0].second.find(DomainFile()), std::string::npos);
  EXPECT_EQ(FileDate(), Stamp(4)) << "the cache writes the date through";
}

// A domain whose file cannot be dated still journals its change, as of now:
// a row with an undefined stamp could fall in any cache's window.
TEST_F(AccountNotificationTest, UnsetStampJournalsTheChangeAsOfNow) {
  // Packed dates of one era compare as plain integers.
  const int32_t before = DateTimeToFileDate(NowLocal());
  TAccountNotification::AccountChanged("gone.org", "ann", accPropertyChanged);
  const int32_t after = DateTimeToFileDate(NowLocal());
  ASSERT_EQ(FJournal.Written.size(), 1u);
  EXPECT_GE(FJournal.Written[0].second.TimeStamp, before);
  EXPECT_LE(FJournal.Written[0].second.TimeStamp, after);
}

// A name that would leave the configuration folder touches nothing there.
TEST_F(AccountNotificationTest, DomainNamesStayInsideTheConfigurationFolder) {
  const std::string outside = FTemp / "outside/domain.cfg";
  test::WriteFile(outside, "x");
  ASSERT_TRUE(FileSetDateUtf8(outside, Stamp(0), true));
  for (const std::string name : {"../outside", "a/../../outside", "", "ex\nample.org", "..\\outside"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TAccountNotification::DomainFileName(name), "");
    EXPECT_LE(TAccountNotification::GetDomainLastModified(name), 0);
    TAccountNotification::AccountChanged(name, "joe", accAdded);
  }
  EXPECT_EQ(FileDateByName(outside, true), Stamp(0));
}

TEST_F(AccountNotificationTest, ChangesCollapseToOneEntryPerAlias) {
  auto row = [](TAccountChangeType type, const std::string& alias, int step) {
    return TAccountChangeInfo{type, alias, Stamp(2 * step)};
  };
  struct TCase {
    const char* Name;
    std::vector<TAccountChangeInfo> Rows;
    std::vector<TAccountChangeInfo> Expected;  // in any order
    bool Config, Dangerous;
  };
  const TCase cases[] = {
      {"alias, added, property: added",
       {row(accAliasChanged, "joe", 1), row(accAdded, "joe", 2), row(accPropertyChanged, "joe", 3)},
       {row(accAdded, "joe", 2)},
       false,
       false},
      {"only domain settings",
       {row(accDomainConfigChanged, "", 1), row(accDomainConfigChanged, "", 2)},
       {},
       true,
       false},
      {"first alias changed stays and warns",
       {row(accPrimaryAliasChanged, "ann", 1), row(accPropertyChanged, "ann", 2), row(accPropertyChanged, "bob", 3)},
       {row(accPrimaryAliasChanged, "ann", 1), row(accPropertyChanged, "bob", 3)},
       false,
       true},
      {"of equal types the later row",
       {row(accPropertyChanged, "joe", 1), row(AccDeleted, "joe", 2), row(AccDeleted, "joe", 3),
        row(accDomainConfigChanged, "", 4)},
       {row(AccDeleted, "joe", 3)},
       true,
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FJournal.Written.clear();
    for (const TAccountChangeInfo& r : c.Rows) FJournal.Written.push_back({"example.org", r});
    FJournal.Written.push_back({"other.org", row(AccDeleted, "joe", 2)});
    std::vector<TAccountChangeInfo> list = {row(accAdded, "stale", 9)};
    bool config = !c.Config, dangerous = !c.Dangerous;
    ASSERT_TRUE(TAccountNotification::GetDomainChanges("example.org", Stamp(0), Stamp(40), list, config, dangerous));
    EXPECT_EQ(config, c.Config);
    EXPECT_EQ(dangerous, c.Dangerous);
    ASSERT_EQ(list.size(), c.Expected.size());
    for (const TAccountChangeInfo& want : c.Expected) {
      const auto found = std::find_if(list.begin(), list.end(), [&](const TAccountChangeInfo& got) {
        return got.Alias == want.Alias && got.ChangeType == want.ChangeType && got.TimeStamp == want.TimeStamp;
      });
      EXPECT_NE(found, list.end()) << want.Alias << " " << int(want.ChangeType);
    }
  }
  EXPECT_EQ(FJournal.Windows.back(), std::make_pair(Stamp(0), Stamp(40)));

  // The journal cannot be read: an empty list, the flags as they were.
  FJournal.Readable = false;
  std::vector<TAccountChangeInfo> list = {row(accAdded, "stale", 9)};
  bool config = true, dangerous = true;
  EXPECT_FALSE(TAccountNotification::GetDomainChanges("example.org", Stamp(0), Stamp(40), list, config, dangerous));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(config && dangerous);
  SetAccountCacheJournal(nullptr);
  EXPECT_FALSE(TAccountNotification::GetDomainChanges("example.org", Stamp(0), Stamp(40), list, config, dangerous))
      << "no journal served";
}

}  // namespace
}  // namespace gs
