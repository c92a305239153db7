// The account cache journal in the directory cache's database: batches
// written whole or not at all, the (old, new] window of a read and the
// pruning that a read does now and then.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/tests/DirCacheTestSupport.h"
#include "config/AccountNotification.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

// Unix seconds of the stamps used below (file dates keep two-second steps).
constexpr int64_t kBase = 1700000000;
constexpr int64_t kDay = 86400;

int32_t Stamp(int64_t unixSeconds) { return UnixTimeToFileDate(static_cast<uint32_t>(unixSeconds)); }

TAccountChangeInfo Change(TAccountChangeType type, const std::string& alias, int64_t unixSeconds) {
  TAccountChangeInfo c;
  c.ChangeType = type;
  c.Alias = alias;
  c.TimeStamp = unixSeconds ? Stamp(unixSeconds) : 0;
  return c;
}

std::string Show(const std::vector<TAccountChangeInfo>& rows) {
  std::vector<std::string> lines;
  for (const TAccountChangeInfo& r : rows)
    lines.push_back(std::to_string(r.ChangeType) + ":" + r.Alias + "@" +
                    std::to_string(FileDateToUnixTimeDef(r.TimeStamp) - kBase));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + " ";
  return out;
}

class DirCacheAccountJournalTest : public DirCacheTablesTest {
protected:
  void SetUp() override {
    DirCacheTablesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(cache.DBCacheInit(false));
  }
  std::string Read(const std::string& domain, int64_t from, int64_t to) {
    std::vector<TAccountChangeInfo> rows;
    if (!cache.GetAccountCacheJournal(domain, Stamp(from), Stamp(to), rows)) return "<failed>";
    return Show(rows);
  }
  int64_t Rows(const std::string& domain) {
    TDBQueryBuilder b;
    b.Append("SELECT COUNT(*) FROM AccountCacheJournals WHERE alias LIKE %s", {"%@" + domain});
    std::string err;
    EXPECT_TRUE(b.ProcessQuery(*query, err, true, nullptr, false, true)) << err;
    const int64_t n = AnsiToInt64(query->FieldUTF8ByIndex(0));
    query->Close();
    return n;
  }

  test::TDirCacheClockFake clock;
  TDirectoryCache cache;
};

TEST_P(DirCacheAccountJournalTest, ReadsTheWindowOpenBelowClosedAbove) {
  ASSERT_TRUE(cache.InsertIntoAccountCacheJournal(
      "a.com", {Change(accAdded, "u@a.com", kBase), Change(accAliasChanged, "u@a.com", kBase + 2),
                Change(AccDeleted, "v@a.com", kBase + 4), Change(accDomainConfigChanged, "", kBase + 6),
                Change(accPropertyChanged, "z@a.com", 0)}));
  ASSERT_TRUE(cache.InsertIntoAccountCacheJournal("b.com", {Change(accPrimaryAliasChanged, "w@b.com", kBase + 2)}));
  EXPECT_TRUE(cache.InsertIntoAccountCacheJournal("a.com", {}));

  // The row at the old stamp is not returned, the one at the new stamp is;
  // every action keeps its number and the stamps their seconds.
  EXPECT_EQ(Read("a.com", kBase, kBase + 6), "1:u@a.com@2 4:v@a.com@4 5:@6 ");
  EXPECT_EQ(Read("b.com", kBase, kBase + 6), "2:w@b.com@2 ");
  EXPECT_EQ(Read("a.com", kBase + 2, kBase + 2), "");
  // A change without a stamp is stored at 0 and lies in no window.
  EXPECT_EQ(Read("a.com", 0, kBase + 6).find("z@a.com"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM AccountCacheJournals WHERE change_timestamp=0"), "1");
}

TEST_P(DirCacheAccountJournalTest, AFailedRowRollsTheWholeBatchBack) {
  // The driver refuses text holding a zero byte, on every kind.
  EXPECT_FALSE(cache.InsertIntoAccountCacheJournal(
      "a.com", {Change(accAdded, "u@a.com", kBase + 2), Change(accAdded, std::string("v\0@a.com", 8), kBase + 4),
                Change(accAdded, "w@a.com", kBase + 6)}));
  EXPECT_EQ(Rows("a.com"), 0);
  // The query is usable again afterwards.
  EXPECT_TRUE(cache.InsertIntoAccountCacheJournal("a.com", {Change(accAdded, "u@a.com", kBase + 2)}));
  EXPECT_EQ(Rows("a.com"), 1);
}

TEST_P(DirCacheAccountJournalTest, PruningTakesOnlyTheAskingDomainsFarRows) {
  for (const std::string d : {"a.com", "b.com"})
    ASSERT_TRUE(cache.InsertIntoAccountCacheJournal(
        d, {Change(accAdded, "old@" + d, kBase - 4 * kDay), Change(accAdded, "edge@" + d, kBase - 3 * kDay),
            Change(accAdded, "near@" + d, kBase + 2), Change(accAdded, "future@" + d, kBase + 4 * kDay + 2)}));
  // The first read of a domain only notes the time.
  EXPECT_EQ(Read("a.com", kBase, kBase + 2), "3:near@a.com@2 ");
  EXPECT_EQ(Rows("a.com"), 4);

  // Ten hours later a read with old stamps prunes nothing either.
  test::TDirCacheClockFake::Now() += 36000001;
  std::vector<TAccountChangeInfo> rows;
  EXPECT_TRUE(cache.GetAccountCacheJournal("a.com", 0, Stamp(kBase + 2), rows));
  EXPECT_EQ(Rows("a.com"), 4);

  // Not yet ten hours since that decision: nothing.
  test::TDirCacheClockFake::Now() += 36000000;
  EXPECT_EQ(Read("a.com", kBase, kBase + 2), "3:near@a.com@2 ");
  EXPECT_EQ(Rows("a.com"), 4);

  // Then the rows more than three days before the old stamp or after the
  // new one go, of this domain only: b.com's reader still needs its own.
  test::TDirCacheClockFake::Now() += 1;
  EXPECT_EQ(Read("a.com", kBase, kBase + 2), "3:near@a.com@2 ");
  EXPECT_EQ(Rows("a.com"), 2);
  EXPECT_EQ(Read("a.com", kBase - 4 * kDay - 2, kBase + 5 * kDay), "3:edge@a.com@-259200 3:near@a.com@2 ");
  EXPECT_EQ(Rows("b.com"), 4);
}

TEST_P(DirCacheAccountJournalTest, NothingWithoutTheDatabase) {
  cache.ManageSuspendStatus(true);
  std::vector<TAccountChangeInfo> rows{Change(accAdded, "x", kBase)};
  EXPECT_FALSE(cache.GetAccountCacheJournal("a.com", Stamp(kBase), Stamp(kBase + 2), rows));
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(cache.InsertIntoAccountCacheJournal("a.com", {Change(accAdded, "u@a.com", kBase + 2)}));
}

TEST_P(DirCacheAccountJournalTest, NotifiedChangesReachTheAccountCachesThroughTheServedJournal) {
  // The process's own cache serves both seams; it works on this test's
  // database from here on.
  TDirectoryCache* served = TDirectoryCache::Instance();
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(AccountCacheJournal(), served);
  ASSERT_TRUE(served->DBCacheInit(true));
  test::TScopedSettings settings;
  settings->CurrentServiceType = stControl;  // no API sessions to tell
  const std::string savedConfig = ConfigPath();
  SetConfigPath(tmp / "config/");
  std::filesystem::create_directories(tmp / "config/a.com");
  std::ofstream(tmp / "config/a.com/domain.cfg") << "record";

  const int32_t before = TAccountNotification::GetDomainLastModified("a.com");
  TAccountNotification::AccountChanged("a.com", "u@a.com", accAliasChanged);
  TAccountNotification::AccountChanged("a.com", "u@a.com", accAdded);
  // An account save tells through the save calls' default.
  struct TDefaultSaveCalls : IAccountSaveCalls {
  } saveCalls;
  saveCalls.AccountChanged("a.com", "v@a.com", accPropertyChanged);
  const int32_t after = TAccountNotification::GetDomainLastModified("a.com");
  SetConfigPath(savedConfig);
  EXPECT_EQ(PackedDateSeconds(after) - PackedDateSeconds(before), 6);

  // Every step of the window has its row, so the list cache's reader
  // trusts it.
  std::vector<TAccountChangeInfo> changes;
  bool configChanged = true, dangerous = true;
  ASSERT_TRUE(GetDomainChanges("a.com", before, after, changes, configChanged, dangerous));
  EXPECT_EQ(Show(changes), "0:v@a.com@" + std::to_string(FileDateToUnixTimeDef(after) - kBase) + " 3:u@a.com@" +
                               std::to_string(FileDateToUnixTimeDef(after) - 2 - kBase) + " ");
  EXPECT_FALSE(configChanged);
  EXPECT_FALSE(dangerous);
  served->ClearConnections();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DirCacheAccountJournalTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
