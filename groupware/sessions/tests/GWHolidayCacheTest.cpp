// The holiday cache over readers of the test's own: counted snapshots, the
// days of a year read once (also for a second caller arriving during the
// read), and a session's snapshot given back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Components/Lib/UtilsUnit.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWHolidays.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace {

std::atomic<int> gFolderReads{0};
std::atomic<int> gYearReads{0};
std::vector<THolidayEventRow> gYearRows;
// While set, a year read waits until the test opens the gate.
std::mutex gGateLock;
std::condition_variable gGate;
bool gGateClosed = false;
bool gReading = false;

bool FakeFolders(std::vector<std::unique_ptr<THoliday>>& List) {
  ++gFolderReads;
  for (const char* id : {"cz", "de"}) {
    auto h = std::make_unique<THoliday>();
    h->ID = id;
    h->ShortDesc = std::string(id) + " display";
    List.push_back(std::move(h));
  }
  return true;
}

bool FakeYear(const THoliday&, int32_t, int32_t, std::vector<THolidayEventRow>& Rows) {
  ++gYearReads;
  std::unique_lock<std::mutex> lock(gGateLock);
  gReading = true;
  gGate.notify_all();
  gGate.wait(lock, [] { return !gGateClosed; });
  Rows = gYearRows;
  return true;
}

int32_t JulianOf(int y, int m, int d) {
  TDateTime t = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, t));
  return DateToJulianDay(t);
}

class GWHolidayCacheTest : public ::testing::Test, public test::TSessionsFixture {
protected:
  void SetUp() override {
    gFolderReads = 0;
    gYearReads = 0;
    gYearRows.clear();
    gGateClosed = false;
    gReading = false;
  }
  THolidayCache Cache{FakeFolders, FakeYear};
};

TEST_F(GWHolidayCacheTest, SnapshotsAreCountedAndTheLastHolderFreesAReplacedOne) {
  EXPECT_EQ(Cache.CurrentID(), 0u);
  PHolidays first = Cache.Acquire();  // builds the first snapshot
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(gFolderReads, 1);
  EXPECT_EQ(first->RefCount, 1);
  EXPECT_EQ(first->ID, Cache.CurrentID());
  ASSERT_NE(FindHoliday(first, "de"), nullptr);
  EXPECT_EQ(FindHoliday(first, "de")->ShortDesc, "de display");
  EXPECT_EQ(FindHoliday(first, "at"), nullptr);
  EXPECT_EQ(FindHoliday(nullptr, "de"), nullptr);

  Cache.Refresh(false);  // loaded already: nothing read
  EXPECT_EQ(gFolderReads, 1);
  PHolidays again = Cache.Acquire();
  EXPECT_EQ(again, first);
  EXPECT_EQ(first->RefCount, 2);
  Cache.Release(again);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(first->RefCount, 1);

  const uint32_t oldID = first->ID;
  Cache.Refresh(true);
  EXPECT_EQ(gFolderReads, 2);
  EXPECT_NE(Cache.CurrentID(), oldID);
  EXPECT_NE(Cache.CurrentID(), 0u);
  // Still held: the old snapshot stays readable.
  EXPECT_EQ(first->ID, oldID);
  EXPECT_NE(FindHoliday(first, "cz"), nullptr);
  PHolidays second = Cache.Acquire();
  EXPECT_NE(second, first);
  // The last holder of the replaced snapshot frees it (LeakSanitizer and
  // AddressSanitizer watch this); a second release of it changes nothing.
  PHolidays copy = first;
  Cache.Release(first);
  EXPECT_EQ(first, nullptr);
  Cache.Release(copy);
  // Releasing the current snapshot to 0 keeps it.
  Cache.Release(second);
  PHolidays third = Cache.Acquire();
  EXPECT_EQ(third->ID, Cache.CurrentID());
  EXPECT_EQ(third->RefCount, 1);
  EXPECT_NE(FindHoliday(third, "cz"), nullptr);
  Cache.Release(third);
  // An unheld current snapshot goes with the next refresh.
  Cache.Refresh(true);
  EXPECT_EQ(gFolderReads, 3);
}

TEST_F(GWHolidayCacheTest, YearsAreReadOnceAndHoldOnlyTheirOwnDays) {
  THolidayEventRow christmas{JulianOf(2024, 12, 25), JulianOf(2024, 12, 26), {"Christmas", "Public Holiday", "type=public"}};
  // 30 December to 1 January (end day exclusive): across the year's end.
  THolidayEventRow turn{JulianOf(2024, 12, 30), JulianOf(2025, 1, 2), {"Turn", "", "type=holiday"}};
  // Started last year, runs into this one.
  THolidayEventRow early{JulianOf(2023, 12, 31), JulianOf(2024, 1, 2), {"Early", "", ""}};
  // A whole year and more: cut after 301 days.
  THolidayEventRow longOne{JulianOf(2024, 1, 1), JulianOf(2025, 6, 1), {"Long", "", ""}};
  gYearRows = {christmas, turn, early, longOne};
  PHolidays snapshot = Cache.Acquire();
  PHoliday cz = FindHoliday(snapshot, "cz");
  ASSERT_NE(cz, nullptr);
  EXPECT_EQ(Cache.GetYear(2024, nullptr), nullptr);
  EXPECT_EQ(Cache.GetYear(0, cz), nullptr);

  PHolidayYear y2024 = Cache.GetYear(2024, cz);
  ASSERT_NE(y2024, nullptr);
  EXPECT_EQ(y2024->Year, 2024);
  EXPECT_EQ(Cache.GetYear(2024, cz), y2024);
  EXPECT_EQ(gYearReads, 1);
  const auto titles = [](const THolidayYear& y, int m, int d) {
    std::string out;
    for (const THolidayDay& e : *y.Entries(m, d)) out += e.Value + ";";
    return out;
  };
  EXPECT_EQ(titles(*y2024, 12, 25), "Christmas;");
  EXPECT_EQ((*y2024->Entries(12, 25))[0].Category, "Public Holiday");
  EXPECT_EQ((*y2024->Entries(12, 25))[0].Location, "type=public");
  EXPECT_EQ(titles(*y2024, 12, 30), "Turn;");
  EXPECT_EQ(titles(*y2024, 12, 31), "Turn;");
  // The days of 2025 and 2023 are not filed under 2024's month and day.
  EXPECT_EQ(titles(*y2024, 1, 1), "Early;Long;");
  EXPECT_EQ(titles(*y2024, 1, 2), "Long;");
  EXPECT_EQ(titles(*y2024, 10, 27), "Long;");  // day 301
  EXPECT_EQ(titles(*y2024, 10, 28), "");
  EXPECT_EQ(y2024->Entries(13, 1), nullptr);
  EXPECT_EQ(y2024->Entries(1, 32), nullptr);

  PHolidayYear y2025 = Cache.GetYear(2025, cz);
  EXPECT_EQ(gYearReads, 2);
  EXPECT_EQ(titles(*y2025, 1, 1), "Turn;");
  EXPECT_EQ(titles(*y2025, 12, 25), "") << "rows of another year are skipped";
  Cache.Release(snapshot);
}

TEST_F(GWHolidayCacheTest, ASecondCallerWaitsForTheYearBeingRead) {
  gYearRows = {{JulianOf(2024, 5, 1), JulianOf(2024, 5, 2), {"Labour Day", "", ""}}};
  PHolidays snapshot = Cache.Acquire();
  PHoliday cz = FindHoliday(snapshot, "cz");
  {
    std::lock_guard<std::mutex> lock(gGateLock);
    gGateClosed = true;
  }
  PHolidayYear firstResult = nullptr;
  std::thread first([&] { firstResult = Cache.GetYear(2024, cz); });
  {
    std::unique_lock<std::mutex> lock(gGateLock);
    ASSERT_TRUE(gGate.wait_for(lock, std::chrono::seconds(10), [] { return gReading; }));
  }
  std::atomic<bool> secondDone{false};
  size_t secondEntries = 0;
  std::thread second([&] {
    PHolidayYear y = Cache.GetYear(2024, cz);
    secondEntries = y ? y->Entries(5, 1)->size() : 0;
    secondDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(secondDone) << "the second caller must not get the year before its entries";
  {
    std::lock_guard<std::mutex> lock(gGateLock);
    gGateClosed = false;
  }
  gGate.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(secondEntries, 1u);
  EXPECT_EQ(firstResult->Entries(5, 1)->size(), 1u);
  EXPECT_EQ(gYearReads, 1);
  Cache.Release(snapshot);
}

TEST_F(GWHolidayCacheTest, ASessionGivesItsSnapshotBack) {
  THolidayCache* served = SetHolidayCache(&Cache);
  std::string id;
  {
    TGWSessionRef s = Make();
    id = s->SessionID;
    EXPECT_EQ(s->HolidaySelection, nullptr);
    ReleaseSessionHolidays(*s.Get());  // nothing taken yet
    PHolidays taken = TakeCurrentHolidays(*s.Get());
    ASSERT_NE(taken, nullptr);
    SessionHolidays(*s.Get()).Holidays.push_back(FindHoliday(taken, "cz"));
    EXPECT_EQ(taken->RefCount, 1);
    // A refresh replaces the snapshot: the session's one is kept alive until
    // it takes the current one.
    Cache.Refresh(true);
    EXPECT_NE(taken->ID, Cache.CurrentID());
    EXPECT_EQ(SessionHolidays(*s.Get()).Holidays[0]->ID, "cz");
    PHolidays current = TakeCurrentHolidays(*s.Get());
    EXPECT_EQ(current->ID, Cache.CurrentID());
    EXPECT_TRUE(SessionHolidays(*s.Get()).Holidays.empty());
    EXPECT_EQ(current->RefCount, 1);
    // Through the entry table's slot, as a deferred action runs it.
    ASSERT_NE(GWSessionEntries().ReleaseHolidays, nullptr);
    GWSessionEntries().ReleaseHolidays(*s.Get());
    EXPECT_EQ(current->RefCount, 0);
    EXPECT_EQ(SessionHolidays(*s.Get()).HolidaysP, nullptr);
    TakeCurrentHolidays(*s.Get());
    EXPECT_EQ(current->RefCount, 1);
    Cache.Refresh(true);
  }
  // The session leaves the table and goes: the replaced snapshot it held
  // goes with it (LeakSanitizer checks).
  GetSessionObject(id, true, true);
  FMade.clear();
  SetHolidayCache(served);
  EXPECT_EQ(gFolderReads, 3);
}

}  // namespace
}  // namespace gs
