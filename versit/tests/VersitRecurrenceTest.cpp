// Recurrence rules: both text forms read into the record and written back,
// the bounds on what outside text may set, the day-name helpers, and
// libical expanding what we write to the same occurrences as the rule read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/ZoneFixture.h"
#include "testsupport/TestSupport.h"
#include "versit/VersitRecurrence.h"

#ifdef GS_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace gs {
namespace {

using VersitRules = test::ZoneTest;

struct TRuleCase {
  const char* Text;
  TVersitFormat Format;
  TRecurrenceType Type;
  int32_t Interval;  // the interval field of the type
  int32_t Day, Week, Month, DayRepeat, Occurences;
  const char* Written;  // in the same format
};

int32_t IntervalField(const TvRecurrence& r) {
  switch (r.Type_) {
    case rtDaily:
      return r.DayRepeat;
    case rtWeekly:
      return r.WeekRepeat;
    case rtMonthPosition:
    case rtMonthDaily:
      return r.MonthRepeat;
    default:
      return r.YearRepeat;
  }
}

TEST_F(VersitRules, ReadAndWrittenBack) {
  const TRuleCase cases[] = {
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10", vf8bit, rtWeekly, 2, 10, 0, 0, 0, 10,
       "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10"},
      {"FREQ=MONTHLY;BYDAY=-1FR", vf8bit, rtMonthDaily, 1, 32, 5, 0, 0, 0, "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1FR"},
      {"FREQ=MONTHLY;BYDAY=TU;BYSETPOS=3", vf8bit, rtMonthDaily, 1, 4, 3, 0, 0, 0, "FREQ=MONTHLY;INTERVAL=1;BYDAY=3TU"},
      {"FREQ=MONTHLY;BYDAY=TU;BYMONTHDAY=15", vf8bit, rtMonthDaily, 1, 4, 3, 0, 0, 0,
       "FREQ=MONTHLY;INTERVAL=1;BYDAY=3TU"},
      // A negative month day with weekdays: the last week, or no position.
      {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=-3", vf8bit, rtMonthDaily, 1, 32, 5, 0, 0, 0,
       "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1FR"},
      {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=-10", vf8bit, rtMonthDaily, 1, 32, 0, 0, 0, 0,
       "FREQ=MONTHLY;INTERVAL=1;BYDAY=FR"},
      {"FREQ=MONTHLY;BYDAY=MO,FR;BYSETPOS=-1", vf8bit, rtMonthDaily, 1, 34, 5, 0, 0, 0,
       "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1MO,-1FR"},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", vf8bit, rtYearDaily, 1, 1, 5, 3, 0, 0,
       "FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYDAY=-1SU"},
      {"freq=MONTHLY ; bymonthday=15,20", vf8bit, rtMonthPosition, 1, 0, 0, 0, 15, 0,
       "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15"},
      {"FREQ=YEARLY;INTERVAL=2;BYMONTH=11;BYMONTHDAY=5", vf8bit, rtYearMonthly, 2, 0, 0, 11, 5, 0,
       "FREQ=YEARLY;INTERVAL=2;BYMONTH=11;BYMONTHDAY=5"},
      {"FREQ=HOURLY;INTERVAL=2", vf8bit, rtNone, 0, 0, 0, 0, 0, 0, ""},
      {"FREQ=daily", vf8bit, rtNone, 0, 0, 0, 0, 0, 0, ""},
      {"", vf8bit, rtNone, 0, 0, 0, 0, 0, 0, ""},
      // Bounds: counts and intervals cut, positions and months out of range ignored.
      {"FREQ=DAILY;INTERVAL=-3;COUNT=4294967297", vf8bit, rtDaily, 1, 0, 0, 0, 0, kMaxRecurrenceCount,
       "FREQ=DAILY;INTERVAL=1;COUNT=100000"},
      {"FREQ=WEEKLY;INTERVAL=99999999999;COUNT=-5", vf8bit, rtWeekly, kMaxRecurrenceInterval, 0, 0, 0, 0, 0,
       "FREQ=WEEKLY;INTERVAL=12000"},
      {"FREQ=YEARLY;INTERVAL=5000;BYMONTH=13;BYDAY=20SU", vf8bit, rtYearDaily, kMaxRecurrenceYears, 1, 0, 0, 0, 0,
       "FREQ=YEARLY;INTERVAL=1000;BYDAY=SU"},
      {"FREQ=MONTHLY;BYMONTHDAY=-40", vf8bit, rtMonthPosition, 1, 0, 0, 0, 0, 0, "FREQ=MONTHLY;INTERVAL=1"},

      // vCalendar 1.0: the published letters, and this system's older ones.
      {"D1 #5", vf7bit, rtDaily, 1, 0, 0, 0, 0, 5, "D1 #5"},
      {"W2 MO TH #0", vf7bit, rtWeekly, 2, 18, 0, 0, 0, 0, "W2 MO TH #0"},
      {"MD1 2 2MO #0", vf7bit, rtMonthDaily, 1, 2, 2, 0, 0, 0, "MP1 2+ MO #0"},
      {"MP1 1+ TU #0", vf7bit, rtMonthDaily, 1, 4, 1, 0, 0, 0, "MP1 1+ TU #0"},
      {"MP2 1- FR #12", vf7bit, rtMonthDaily, 2, 32, 5, 0, 0, 12, "MP2 1- FR #12"},
      {"MP1 2- MO WE #0", vf7bit, rtMonthDaily, 1, 10, -2, 0, 0, 0, "MP1 2- MO WE #0"},
      {"MD1 15 #0", vf7bit, rtMonthPosition, 1, 0, 0, 0, 15, 0, "MD1 15 #0"},
      {"MD1 1- #0", vf7bit, rtMonthPosition, 1, 0, 0, 0, -1, 0, "MD1 1- #0"},
      {"MD3 LD #4", vf7bit, rtMonthPosition, 3, 0, 0, 0, -1, 4, "MD3 1- #4"},
      {"YM1 6 #3", vf7bit, rtYearMonthly, 1, 0, 0, 6, 0, 3, "YM1 6 #3"},
      {"YD1 100 #0", vf7bit, rtYearMonthly, 1, 0, 0, 0, 0, 0, "YM1 #0"},
      {"YD1 -1SU #0", vf7bit, rtYearDaily, 1, 1, 5, 0, 0, 0, "MP12 1- SU #0"},
      {"D0 #99999999999", vf7bit, rtDaily, 1, 0, 0, 0, 0, kMaxRecurrenceCount, "D1 #100000"},
      {"X3 MO #2", vf7bit, rtNone, 0, 2, 0, 0, 0, 2, ""},
      // An RRULE value where a 1.0 rule belongs.
      {"FREQ=WEEKLY;BYDAY=SA", vf7bit, rtWeekly, 1, 64, 0, 0, 0, 0, "W1 SA #0"},
  };
  for (const TRuleCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const TvRecurrence r = VersitToRecurrence(c.Text, c.Format);
    EXPECT_EQ(r.Type_, c.Type);
    EXPECT_EQ(IntervalField(r), c.Interval);
    EXPECT_EQ(r.Day, c.Day);
    EXPECT_EQ(r.Week, c.Week);
    EXPECT_EQ(r.Month, c.Month);
    EXPECT_EQ(r.Type_ == rtDaily ? 0 : r.DayRepeat, c.DayRepeat);
    EXPECT_EQ(r.Occurences, c.Occurences);
    EXPECT_EQ(r.Until_, 0);
    EXPECT_EQ(RecurrenceToVersit(r, c.Format), c.Written);
  }
}

TEST_F(VersitRules, EndDatesAndOtherRecords) {
  // UNTIL as a date alone is an all-day end; written, it is the end of that
  // local day in UTC (Berlin is UTC+1 in winter).
  TvRecurrence r = VersitToRecurrence("FREQ=DAILY;UNTIL=20241231", vf8bit);
  EXPECT_EQ(r.Until_, -At(2024, 12, 31));
  EXPECT_EQ(RecurrenceToVersit(r, vf8bit), "FREQ=DAILY;INTERVAL=1;UNTIL=20241231T225959Z");
  r = VersitToRecurrence("FREQ=WEEKLY;UNTIL=20240701T120000Z;BYDAY=MO", vf8bit);
  EXPECT_NEAR(r.Until_, At(2024, 7, 1, 14), 1e-9);
  EXPECT_EQ(RecurrenceToVersit(r, vf8bit), "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO;UNTIL=20240701T215959Z");

  r = VersitToRecurrence("MP1 15 20241231T000000", vf7bit);
  EXPECT_EQ(r.Type_, rtMonthPosition);
  EXPECT_EQ(r.DayRepeat, 15);
  EXPECT_NEAR(r.Until_, At(2024, 12, 31), 1e-9);
  EXPECT_EQ(RecurrenceToVersit(r, vf7bit), "MD1 15 20241231T225959Z");

  // A daily record without interval has no RRULE, but the 1.0 form keeps it.
  TvRecurrence daily;
  daily.Type_ = rtDaily;
  EXPECT_EQ(RecurrenceToVersit(daily, vf8bit), "");
  EXPECT_EQ(RecurrenceToVersit(daily, vf7bit), "D0 #0");

  // A yearly weekday rule: the monthly position rule every 12 months in 1.0.
  TvRecurrence yearly = VersitToRecurrence("FREQ=YEARLY;INTERVAL=2;BYMONTH=10;BYDAY=1SU,1SA", vf8bit);
  EXPECT_EQ(RecurrenceToVersit(yearly, vf7bit), "MP24 1+ SU SA #0");
  const TvRecurrence back = VersitToRecurrence("MP24 1+ SU SA #0", vf7bit);
  EXPECT_EQ(back.Type_, rtMonthDaily);
  EXPECT_EQ(back.MonthRepeat, 24);
  EXPECT_EQ(back.Week, 1);
  EXPECT_EQ(back.Day, 65);
}

TEST(VersitDayNames, MasksAndTexts) {
  EXPECT_EQ(DayMaskToText(127, 0), "SU,MO,TU,WE,TH,FR,SA");
  EXPECT_EQ(DayMaskToText(2, 5), "-1MO");
  EXPECT_EQ(DayMaskToText(10, 2), "2MO,2WE");
  EXPECT_EQ(DayMaskToText(1, -2), "-2SU");
  EXPECT_EQ(DayMaskToText(0, 3), "");

  const struct {
    const char* Text;
    bool IgnoreNumbers;
    int32_t Mask;
  } names[] = {{"SU", false, 1}, {"SA", true, 64}, {"mo", false, 0}, {"3", false, 8}, {"+6", false, 64},
               {"3", true, 0},   {"7", false, 0},  {"-3", false, 0}, {"", false, 0},  {"1x", false, 0}};
  for (const auto& n : names) EXPECT_EQ(DayNameToMask(n.Text, n.IgnoreNumbers), n.Mask) << n.Text;

  EXPECT_EQ(FirstDayOfMask(0), 0);
  EXPECT_EQ(FirstDayOfMask(48), 4);
  EXPECT_EQ(FirstDayOfMask(64), 6);
}

#ifdef GS_HAVE_LIBICAL
// The occurrences libical finds for rule from start within two years.
std::vector<std::string> Expand(const std::string& rule, const std::string& start) {
  std::vector<std::string> out;
  const icalrecurrencetype recur = icalrecurrencetype_from_string(rule.c_str());
  EXPECT_NE(recur.freq, ICAL_NO_RECURRENCE) << rule;
  const icaltimetype dtstart = icaltime_from_string(start.c_str());
  icaltimetype until = dtstart;
  until.year += 2;
  icalrecur_iterator* it = icalrecur_iterator_new(recur, dtstart);
  if (!it) return out;
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && out.size() < 1000;
       t = icalrecur_iterator_next(it)) {
    if (icaltime_compare(t, until) >= 0) break;
    char* text = icaltime_as_ical_string_r(t);
    out.emplace_back(text);
    icalmemory_free_buffer(text);
  }
  icalrecur_iterator_free(it);
  return out;
}
#endif

// The rules a peer sends, each with a start that is one of its occurrences:
// what we write, from the rule we read, must give the same occurrences, and
// so must the rule after a trip through the 1.0 form.
TEST_F(VersitRules, LibicalExpandsWhatWeWrite) {
#ifndef GS_HAVE_LIBICAL
  if (test::UnderCI()) FAIL() << "libical (libical-dev) is required under CI";
  GTEST_SKIP() << "libical (libical-dev) is not installed";
#else
  const struct {
    const char* Rule;
    const char* Start;
  } rules[] = {
      {"FREQ=DAILY", "20240105T090000"},
      {"FREQ=DAILY;INTERVAL=3;COUNT=40", "20240105T090000"},
      {"FREQ=DAILY;UNTIL=20240301T225959Z", "20240105T090000"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10", "20240108T090000"},
      {"FREQ=WEEKLY;BYDAY=TU,TH,SA;UNTIL=20250630T215959Z", "20240104T180000"},
      {"FREQ=MONTHLY;BYDAY=-1FR", "20240126T090000"},
      {"FREQ=MONTHLY;INTERVAL=2;BYDAY=3TU", "20240116T090000"},
      {"FREQ=MONTHLY;BYDAY=WE;BYSETPOS=2", "20240110T090000"},
      {"FREQ=MONTHLY;BYMONTHDAY=15", "20240115T090000"},
      {"FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=-1;COUNT=6", "20240131T090000"},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "20240331T020000"},
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=1SU", "20241103T020000"},
      {"FREQ=YEARLY;BYMONTH=11;BYMONTHDAY=5", "20241105T090000"},
      {"FREQ=YEARLY;INTERVAL=2;COUNT=3", "20240229T090000"},
  };
  for (const auto& c : rules) {
    SCOPED_TRACE(c.Rule);
    const std::vector<std::string> want = Expand(c.Rule, c.Start);
    ASSERT_FALSE(want.empty());
    const TvRecurrence r = VersitToRecurrence(c.Rule, vf8bit);
    const std::string written = RecurrenceToVersit(r, vf8bit);
    EXPECT_EQ(Expand(written, c.Start), want) << written;
    const std::string rule10 = RecurrenceToVersit(r, vf7bit);
    const std::string again = RecurrenceToVersit(VersitToRecurrence(rule10, vf7bit), vf8bit);
    EXPECT_EQ(Expand(again, c.Start), want) << rule10 << " -> " << again;
  }
#endif
}

}  // namespace
}  // namespace gs
