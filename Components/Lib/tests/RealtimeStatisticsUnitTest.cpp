#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Components/Lib/RealtimeStatisticsUnit.h"

namespace gs {
namespace {

struct TSlot {
  uint32_t Count;
  int64_t Sum;
  uint32_t Max;
};

// Statistics on a clock the test moves by hand (one unit = one 5-second period).
class RealtimeStatisticsTest : public ::testing::Test {
protected:
  std::vector<TSlot> Slots() {
    std::unique_ptr<TStatList> list = Stats.GetStatistics();
    std::vector<TSlot> out;
    for (int32_t i = 0; i < list->GetCount(); ++i) out.push_back({list->Get(i)->Count, list->Get(i)->Sum, list->Get(i)->Max});
    return out;
  }

  uint32_t Now = 1000;
  TRealtimeStatistics Stats{[this] { return Now; }};
};

void ExpectSlot(const TSlot& s, uint32_t count, int64_t sum, uint32_t max) {
  EXPECT_EQ(s.Count, count);
  EXPECT_EQ(s.Sum, sum);
  EXPECT_EQ(s.Max, max);
}

TEST_F(RealtimeStatisticsTest, EmptyThenFirstReportsInOnePeriod) {
  std::vector<TSlot> s = Slots();
  ASSERT_EQ(s.size(), 1u);
  ExpectSlot(s[0], 0, 0, 0);

  TRealtimeStatistics fresh{[this] { return Now; }};
  fresh.SetServerConns(5);
  std::unique_ptr<TStatList> one = fresh.GetStatistics();
  ASSERT_EQ(one->GetCount(), 1);
  ExpectSlot({one->Get(0)->Count, one->Get(0)->Sum, one->Get(0)->Max}, 1, 5, 5);

  fresh.SetServerConns(7);
  fresh.SetServerConns(6);
  one = fresh.GetStatistics();
  ASSERT_EQ(one->GetCount(), 1);
  ExpectSlot({one->Get(0)->Count, one->Get(0)->Sum, one->Get(0)->Max}, 3, 18, 7);
}

TEST_F(RealtimeStatisticsTest, SilentPeriodsTakeTheLastValue) {
  Stats.SetServerConns(7);
  Now += 4;  // 20 seconds later
  Stats.SetServerConns(4);
  std::vector<TSlot> s = Slots();
  ASSERT_EQ(s.size(), 5u);
  ExpectSlot(s[0], 1, 7, 7);
  for (int i = 1; i <= 3; ++i) ExpectSlot(s[i], 1, 7, 7);
  ExpectSlot(s[4], 1, 4, 4);

  // A quiet server still shows its last value up to the period before now.
  Now += 3;
  s = Slots();
  ASSERT_EQ(s.size(), 7u);
  ExpectSlot(s[5], 1, 4, 4);
  ExpectSlot(s[6], 1, 4, 4);
}

TEST_F(RealtimeStatisticsTest, LongSilenceKeepsAFullWindow) {
  Stats.SetServerConns(7);
  Stats.SetServerConns(9);
  Now += 100;  // more than five minutes
  Stats.SetServerConns(4);
  std::vector<TSlot> s = Slots();
  ASSERT_EQ(s.size(), kStatisticSlots);
  for (size_t i = 0; i + 1 < s.size(); ++i) ExpectSlot(s[i], 1, 9, 9);
  ExpectSlot(s.back(), 1, 4, 4);

  // Moving on by less than a window keeps the overlap.
  Now += 10;
  Stats.SetServerConns(2);
  s = Slots();
  ASSERT_EQ(s.size(), kStatisticSlots);
  ExpectSlot(s[48], 1, 9, 9);
  ExpectSlot(s[49], 1, 4, 4);
  ExpectSlot(s[50], 1, 4, 4);
  ExpectSlot(s[59], 1, 2, 2);
}

// A clock that steps back (daylight saving end, a time server) once made the
// report write through a missing slot; now the report is dropped.
TEST_F(RealtimeStatisticsTest, ClockSteppingBackIsHarmless) {
  Stats.SetServerConns(5);
  Now -= 720;  // an hour back
  Stats.SetServerConns(8);
  Now += 721;
  Stats.SetServerConns(3);
  std::vector<TSlot> s = Slots();
  ASSERT_EQ(s.size(), 2u);
  ExpectSlot(s[0], 1, 5, 5);
  ExpectSlot(s[1], 1, 3, 3);

  // The default clock counts monotonic periods.
  const uint32_t a = TRealtimeStatistics::MonotonicPeriod();
  EXPECT_GE(a, 1u);
  EXPECT_GE(TRealtimeStatistics::MonotonicPeriod(), a);
}

TEST(RealtimeStatistics, MergeAlignsOnNewestSlot) {
  auto makeList = [](std::initializer_list<uint32_t> maxima) {
    auto* list = new TStatList;
    for (uint32_t m : maxima) {
      auto* info = new TStatisticInfo;
      info->Assign(m);
      list->Add(info);
    }
    return list;
  };
  TGenericList<TStatList> lists;
  lists.Add(makeList({1, 2, 3}));
  lists.Add(makeList({10, 20, 30, 40, 50}));
  TRealtimeInfo stat;
  stat.Data[7] = 99;
  TRealtimeStatistics::MergeStatistics(lists, stat);
  EXPECT_EQ(stat.Count, 5u);
  const uint32_t expect[] = {10, 20, 31, 42, 53, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(stat.Data[i], expect[i]) << i;

  // A list longer than the record gives its newest entries.
  std::initializer_list<uint32_t> none = {};
  TStatList* longList = makeList(none);
  for (uint32_t i = 0; i < 70; ++i) {
    auto* info = new TStatisticInfo;
    info->Assign(i);
    longList->Add(info);
  }
  lists.Add(longList);
  TRealtimeStatistics::MergeStatistics(lists, stat);
  EXPECT_EQ(stat.Count, kStatisticSlots);
  EXPECT_EQ(stat.Data[0], 10u);
  EXPECT_EQ(stat.Data[59], 69u + 50 + 3);
  lists.ClearAndFree();

  TRealtimeStatistics::MergeStatistics(lists, stat);
  EXPECT_EQ(stat.Count, 0u);
}

TEST(RealtimeStatistics, StatInfoAndThreads) {
  uint32_t now = 50;
  TRealtimeStatistics stats{[&now] { return now; }};
  stats.SetServerConns(3);
  now += 3;
  TRealtimeInfo info;
  stats.GetStatInfo(info);
  EXPECT_EQ(info.Count, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(info.Data[i], 3u);

  // Reports and reads from several threads, on the real clock.
  TRealtimeStatistics shared;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) shared.GetStatistics();
  });
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < 4; ++t)
    writers.emplace_back([&shared, t] {
      for (uint32_t i = 0; i < 2000; ++i) shared.SetServerConns(t * 10000 + i);
    });
  for (std::thread& w : writers) w.join();
  stop = true;
  reader.join();
  std::unique_ptr<TStatList> list = shared.GetStatistics();
  uint64_t reports = 0;
  for (int32_t i = 0; i < list->GetCount(); ++i) reports += list->Get(i)->Count;
  // Every report landed in a slot (periods skipped meanwhile hold one fill each).
  EXPECT_GE(reports, 8000u);
  EXPECT_LE(reports, 8000u + kStatisticSlots);
}

}  // namespace
}  // namespace gs
