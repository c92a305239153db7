#include "platform/DateTimeCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace gs {
namespace {

TEST(DateTimeCore, CalendarLimitsAndLeapYears) {
  struct Case {
    int y, m, d;
    bool valid;
    double days;  // when valid
  } cases[] = {
      {1899, 12, 30, true, 0},        {1, 1, 1, true, -693593},      {9999, 12, 31, true, 2958465},
      {2000, 2, 29, true, 36585},     {1900, 2, 29, false, 0},       {2100, 2, 29, false, 0},
      {2024, 4, 31, false, 0},        {0, 12, 31, false, 0},         {10000, 1, 1, false, 0},
      {2024, 13, 1, false, 0},        {2024, 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    TDateTime v = -1;
    ASSERT_EQ(TryEncodeDate(c.y, c.m, c.d, v), c.valid);
    if (!c.valid) {
      EXPECT_EQ(v, -1);  // untouched
      continue;
    }
    EXPECT_EQ(v, c.days);
    TDecodedDateTime d{};
    ASSERT_TRUE(TryDecodeDateTime(v, d));
    EXPECT_EQ(d.Year, c.y);
    EXPECT_EQ(d.Month, c.m);
    EXPECT_EQ(d.Day, c.d);
  }
  TDecodedDateTime d{};
  ASSERT_TRUE(TryDecodeDateTime(36526, d));  // 2000-01-01
  EXPECT_EQ(d.DayOfWeek, 7);                 // Saturday
  EXPECT_FALSE(TryDecodeDateTime(2958466, d));
  EXPECT_FALSE(TryDecodeDateTime(std::nan(""), d));
  EXPECT_FALSE(TryDecodeDateTime(INFINITY, d));
}

// Before 1899-12-30 the fraction still counts forward from midnight: -1.25 is
// 1899-12-29 06:00, which ComposeDateTime builds from the day and the time.
TEST(DateTimeCore, NegativeDatesAndRounding) {
  TDateTime day = 0, time = 0;
  ASSERT_TRUE(TryEncodeDate(1899, 12, 29, day));
  ASSERT_TRUE(TryEncodeTime(6, 0, 0, 0, time));
  const TDateTime v = ComposeDateTime(day, time);
  EXPECT_DOUBLE_EQ(v, -1.25);
  TDecodedDateTime d{};
  ASSERT_TRUE(TryDecodeDateTime(v, d));
  EXPECT_EQ(d.Day, 29);
  EXPECT_EQ(d.Hour, 6);
  // Less than half a millisecond before midnight is the next day.
  ASSERT_TRUE(TryDecodeDateTime(36526 + (86400000 - 0.4) / 86400000.0, d));
  EXPECT_EQ(d.Day, 2);
  EXPECT_EQ(d.Hour, 0);
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, time));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, time));
}

TEST(DateTimeCore, DosDatesHoldYears1980To2107InTwoSecondSteps) {
  TDateTime v = 0, t = 0;
  int32_t fd = 0;
  ASSERT_TRUE(TryEncodeDate(1980, 1, 1, v));
  ASSERT_TRUE(TryDateTimeToFileDate(v, fd));
  EXPECT_EQ(fd, 0x00210000);
  ASSERT_TRUE(TryEncodeDate(2107, 12, 31, v));
  ASSERT_TRUE(TryEncodeTime(23, 59, 59, 0, t));
  ASSERT_TRUE(TryDateTimeToFileDate(v + t, fd));
  TDateTime back = 0;
  ASSERT_TRUE(TryFileDateToDateTime(fd, back));
  TDecodedDateTime d{};
  ASSERT_TRUE(TryDecodeDateTime(back, d));
  EXPECT_EQ(d.Year, 2107);
  EXPECT_EQ(d.Second, 58);  // odd seconds go down to the even one
  ASSERT_TRUE(TryEncodeDate(1979, 12, 31, v));
  EXPECT_FALSE(TryDateTimeToFileDate(v, fd));
  EXPECT_EQ(DateTimeToFileDate(v), 0);
  ASSERT_TRUE(TryEncodeDate(2108, 1, 1, v));
  EXPECT_FALSE(TryDateTimeToFileDate(v, fd));
  EXPECT_EQ(DateTimeToFileDate(v), 0);
  ASSERT_TRUE(TryEncodeDate(2044, 1, 1, v));
  EXPECT_LT(DateTimeToFileDate(v), 0);  // the year's top bit makes it negative
  EXPECT_FALSE(TryFileDateToDateTime(0, back));           // month 0
  EXPECT_FALSE(TryFileDateToDateTime(0x00210780, back));  // minute 60
  EXPECT_FALSE(TryFileDateToDateTime(0x0021C000, back));  // hour 24
}

// Whole local seconds give the stamp the TDateTime of the same second gives,
// at both ends of the DOS range, at midnights and at odd seconds, across the
// range in steps that move the time of day on by seven seconds each.
TEST(DateTimeCore, DosDatesFromWholeSecondsMatchTheDateTimePath) {
  const auto viaDateTime = [](int64_t seconds, int32_t& fd) {
    return TryDateTimeToFileDate(UnixSecondsToDateTime(seconds), fd);
  };
  constexpr int64_t kFirst = 315532800;   // 1980-01-01 00:00:00
  constexpr int64_t kAfter = 4354819200;  // 2108-01-01 00:00:00
  std::vector<int64_t> samples = {kFirst - 1, kFirst, kFirst + 1, kAfter - 2, kAfter - 1, kAfter, 0, -1,
                                  951782400,  951868799, 951868800};  // 2000-02-29 and the day after
  for (int64_t s = kFirst - 7; s < kAfter + 7; s += 86400 * 3 + 7) samples.push_back(s);
  for (const int64_t s : samples) {
    SCOPED_TRACE(s);
    int32_t expected = 0, got = 0;
    const bool valid = viaDateTime(s, expected);
    ASSERT_EQ(TryLocalSecondsToFileDate(s, got), valid);
    if (valid) {
      ASSERT_EQ(got, expected);
    }
  }
  int32_t fd = 0;
  ASSERT_TRUE(TryLocalSecondsToFileDate(951868799, fd));  // 2000-02-29 23:59:59
  EXPECT_EQ(fd, static_cast<int32_t>((((2000 - 1980) << 9 | 2 << 5 | 29) << 16) | (23 << 11 | 59 << 5 | 29)));
}

TEST(DateTimeCore, UnixSecondsAndBiasFractions) {
  int64_t s = -1;
  ASSERT_TRUE(TryDateTimeToUnixSeconds(kUnixEpochDate, s));
  EXPECT_EQ(s, 0);
  TDateTime v = 0;
  ASSERT_TRUE(TryEncodeDate(2100, 1, 1, v));
  ASSERT_TRUE(TryDateTimeToUnixSeconds(v, s));
  EXPECT_EQ(s, 4102444800);  // past 2038
  EXPECT_DOUBLE_EQ(UnixSecondsToDateTime(s), v);
  ASSERT_TRUE(TryDateTimeToUnixSeconds(0, s));
  EXPECT_EQ(s, -2209161600);
  EXPECT_FALSE(TryDateTimeToUnixSeconds(1e300, s));
  EXPECT_FALSE(TryDateTimeToUnixSeconds(std::nan(""), s));

  // Hours and minutes are turned into days apart, keeping the sign of both.
  EXPECT_DOUBLE_EQ(BiasMinutesToDays(-330), -5 / 24.0 - 30 / 1440.0);
  EXPECT_DOUBLE_EQ(BiasMinutesToDays(570), 9 / 24.0 + 30 / 1440.0);
  EXPECT_DOUBLE_EQ(BiasMinutesToDays(0), 0);
}

TEST(DateTimeCore, MonotonicClockAdvances) {
  const uint64_t a = MonotonicMilliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t b = MonotonicMilliseconds();
  EXPECT_GE(b - a, 19u);
  EXPECT_LT(b - a, 2000u);
}

// The cached form keeps each second's value: read between two plain reads
// it lies between them, also across the turn of a second (a value kept
// from the second before would fall a second behind).
TEST(DateTimeCore, CachedLocalTimeFollowsTheClockAcrossSeconds) {
  const TDateTime start = NowLocal();
  int turns = 0;
  TDateTime last = start;
  while (turns < 1) {
    const TDateTime before = NowLocal();
    const TDateTime cached = NowLocalCached();
    const TDateTime after = NowLocal();
    // Sums near the turn of a second may round a fraction of a microsecond
    // either way.
    const TDateTime slack = 0.001 / 86400;
    ASSERT_LE(before - slack, cached);
    ASSERT_LE(cached, after + slack);
    if (std::floor(cached * 86400) != std::floor(last * 86400)) ++turns;
    last = cached;
    ASSERT_LT(after - start, 3.0 / 86400) << "no second turned";
  }
}

}  // namespace
}  // namespace gs
