// A session's holiday calendars against the stored selection and a holiday
// cache over calendars of the test's own: read once per snapshot, read
// again with the old snapshot given back, calendars the cache lacks left
// out, the internal account and a missing cache, an owner id with a quote,
// and holiday rows in an interval list.
#include "groupware/sessions/GWSessionHolidays.h"

#include <gtest/gtest.h>

#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWHolidays.h"
#include "groupware/sessions/GWIntervals.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace session_holidays_test {

bool ThreeCalendars(std::vector<std::unique_ptr<THoliday>>& List) {
  for (const char* id : {"cz", "de", "fr"}) {
    auto h = std::make_unique<THoliday>();
    h->ID = id;
    h->ShortDesc = std::string(id) + " days";
    List.push_back(std::move(h));
  }
  return true;
}

int32_t Day(int y, int m, int d) {
  TDateTime date = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, date));
  return DateToJulianDay(date);
}

// Every calendar has New Year's Day (the end day is the day after).
bool NewYear(const THoliday& Holiday, int32_t FromDay, int32_t, std::vector<THolidayEventRow>& Rows) {
  TDecodedDateTime d{};
  TryDecodeDateTime(JulianDayToDate(FromDay), d);
  const int32_t day = Day(d.Year, 1, 1);
  Rows.push_back({day, day + 1, {"New Year " + Holiday.ID, "Public Holiday", ""}});
  return true;
}

class GWSessionHolidaysTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FreshTables({"GW_Holidays"});
    FServed = SetHolidayCache(&FCache);
    FSession = Make();
    FSession->OwnerID = "o1";
    FSession->Email = "ann@example.com";
  }
  void TearDown() override {
    // The session gives its snapshot back before the cache goes.
    if (FSession) ReleaseSessionHolidays(*FSession.Get());
    SetHolidayCache(FServed);
  }
  static void Pick(const std::string& owner, const std::string& id, int selected) {
    Exec("INSERT INTO GW_Holidays (HolOWN_ID, HolHolidayID, HolSelected) VALUES (" + GWSQLLiteral(owner) + ", '" + id +
         "', " + std::to_string(selected) + ")");
  }
  size_t Ensure() {
    EXPECT_NE(GWSessionEntries().EnsureSessionHolidays, nullptr);
    return GWSessionEntries().EnsureSessionHolidays(*FSession.Get());
  }
  std::vector<std::string> Selected() {
    std::vector<std::string> out;
    for (PHoliday h : SessionHolidays(*FSession.Get()).Holidays) out.push_back(h->ID);
    return out;
  }

  THolidayCache FCache{ThreeCalendars, NewYear};
  THolidayCache* FServed = nullptr;
  TGWSessionRef FSession;
};

TEST_P(GWSessionHolidaysTest, ReadOncePerSnapshotAndAgainAfterARefresh) {
  Pick("o1", "cz", 1);
  Pick("o1", "de", 0);
  Pick("o1", "gone", 1);  // a calendar the cache does not have
  Pick("o2", "fr", 1);    // another owner's
  EXPECT_EQ(Ensure(), 1u);
  EXPECT_EQ(Selected(), std::vector<std::string>{"cz"});
  const PHolidays first = SessionHolidays(*FSession.Get()).HolidaysP;
  ASSERT_NE(first, nullptr);

  // While the snapshot stays, the stored selection is not read again.
  Exec("UPDATE GW_Holidays SET HolSelected = 1 WHERE HolHolidayID = 'de'");
  EXPECT_EQ(Ensure(), 1u);
  EXPECT_EQ(SessionHolidays(*FSession.Get()).HolidaysP, first);

  // A new snapshot: read anew, and the old one given back (held here too,
  // so that it stays to be looked at).
  PHolidays held = FCache.Acquire();
  ASSERT_EQ(held, first);
  FCache.Refresh(true);
  EXPECT_EQ(Ensure(), 2u);
  EXPECT_EQ(Selected(), (std::vector<std::string>{"cz", "de"}));
  EXPECT_NE(SessionHolidays(*FSession.Get()).HolidaysP->ID, first->ID);
  EXPECT_EQ(first->RefCount, 1) << "only the test's own reference is left";
  FCache.Release(held);

  // Days of a selected calendar.
  std::string id, name;
  std::vector<TGWHolidayEntry> entries;
  ASSERT_TRUE(GWSessionEntries().SessionHolidayDay(*FSession.Get(), 1, 2031, 1, 1, id, name, entries));
  EXPECT_EQ(id, "de");
  EXPECT_EQ(name, "de days");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Value, "New Year de");
  entries.clear();
  EXPECT_TRUE(GWSessionEntries().SessionHolidayDay(*FSession.Get(), 0, 2031, 1, 2, id, name, entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(GWSessionEntries().SessionHolidayDay(*FSession.Get(), 2, 2031, 1, 1, id, name, entries));
}

TEST_P(GWSessionHolidaysTest, NoneForTheServiceAccountOrWithoutACache) {
  Pick("o1", "cz", 1);
  FSession->Email = kCalendarServicesOwner;
  EXPECT_EQ(Ensure(), 0u);
  EXPECT_EQ(FSession->HolidaySelection, nullptr) << "nothing is loaded for the service account";
  FSession->Email = "ann@example.com";
  SetHolidayCache(nullptr);
  EXPECT_EQ(Ensure(), 0u);
  EXPECT_EQ(FSession->HolidaySelection, nullptr);
  SetHolidayCache(&FCache);
  EXPECT_EQ(Ensure(), 1u);
}

TEST_P(GWSessionHolidaysTest, AnOwnerIdWithAQuoteIsAValue) {
  Pick("o'1", "fr", 1);
  Pick("o1", "cz", 1);
  FSession->OwnerID = "o'1";
  EXPECT_EQ(Ensure(), 1u);
  EXPECT_EQ(Selected(), std::vector<std::string>{"fr"});
  ReleaseSessionHolidays(*FSession.Get());
  FSession->OwnerID = "x' OR '1'='1";
  EXPECT_EQ(Ensure(), 0u);
}

TEST_P(GWSessionHolidaysTest, IntervalListsShowTheSelectedHolidays) {
  Pick("o1", "fr", 1);
  const int32_t day = Day(2031, 1, 1);
  std::string out;
  GetIntervalEvents(out, "g1", std::to_string(day) + "-" + std::to_string(day + 1), "", "EvnTitle", FSession.Get(), -1,
                    0);
  const auto rows = test::ResultRowMaps(out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("evnstartdate"), std::to_string(day));
  EXPECT_NE(rows[0].at("evntitle").find("New Year fr"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWSessionHolidaysTest, ::testing::Values(kSQLite, kPostgreSQL),
                         test::kSessionDBKindName);

}  // namespace session_holidays_test
}  // namespace gs
