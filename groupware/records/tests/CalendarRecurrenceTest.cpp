// Recurrence matching: the stored rule's fields one by one on chosen days,
// the n-th occurrence, and whole rules over twenty years day by day against
// libical's and python3-dateutil's expansion of the same rules.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarRecurrence.h"
#include "platform/DateTimeCore.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

#ifdef GS_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace gs {
namespace {

constexpr char kRrulePython[] = "/usr/bin/python3";

// The seven stored fields.
struct TRule {
  // The tables below fill these by position and leave trailing ones at 0, so reordering the fields
  // would silently change the rules. DayRepetition has two readings: {3} alone is every 3 days,
  // while {31, 0, 0, 0, 1}, with MonthRepetition 1, is day 31 of each month, or the last day of a
  // shorter one. In WeekOfMonth 5 picks the last such weekday and -2 the one before it; in
  // MonthOfYear -1 is December.
  int32_t DayRepetition = 0, DayOfWeek = 0, WeekRepetition = 0, WeekOfMonth = 0, MonthRepetition = 0,
          MonthOfYear = 0, YearRepetition = 0;
};

// EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function that returns a value: an impossible
// date fails the test, yet the code goes on.
TDateTime Day(int y, int m, int d) {
  TDateTime out = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, out));
  return out;
}

bool Matches(TDateTime start, TDateTime date, const TRule& r) {
  return RecurrenceMatchesDate(start, date, r.DayRepetition, r.DayOfWeek, r.WeekRepetition, r.WeekOfMonth,
                               r.MonthRepetition, r.MonthOfYear, r.YearRepetition);
}

// The result is a Julian day number, not a TDateTime, so expected values go through
// DateToJulianDay.
int32_t Nth(TDateTime start, TDateTime end, int32_t count, const TRule& r) {
  return RecurrenceNthOccurrence(start, end, count, r.DayRepetition, r.DayOfWeek, r.WeekRepetition, r.WeekOfMonth,
                                 r.MonthRepetition, r.MonthOfYear, r.YearRepetition);
}

// Year, month and day in fixed width, such as 20240102, so comparing two texts compares the dates.
// The libical test relies on this to find the end of its range.
std::string Text(TDateTime day) {
  TDecodedDateTime x{};
  TryDecodeDateTime(day, x);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", x.Year, x.Month, x.Day);
  return buffer;
}

// Bits of DayOfWeek: Sunday is 1 and each following day doubles, which makes Monday 2 and Thursday
// 16 in the tables. Bits combine, so 62 = 2 + 4 + 8 + 16 + 32 is Monday to Friday.
constexpr int32_t kSunday = 1, kTuesday = 4, kWednesday = 8, kFriday = 32;

TEST(RecurrenceTest, RulesOnChosenDays) {
  // Two rows worked through: every 3 days from January 30 reaches February 2 after 3 days, while
  // February 3 is 4 days on. From noon on January 1 to midnight on January 3 is 1.5 days, cut to
  // 1, which a repetition of 2 does not divide.
  const struct {
    const char* Name;
    TRule Rule;
    TDateTime Start, Date;
    bool Match;
  } cases[] = {
      {"day 31 monthly: April 30", {31, 0, 0, 0, 1}, Day(2023, 1, 31), Day(2023, 4, 30), true},
      {"day 31 monthly: not April 29", {31, 0, 0, 0, 1}, Day(2023, 1, 31), Day(2023, 4, 29), false},
      {"day 31 monthly: February 28", {31, 0, 0, 0, 1}, Day(2023, 1, 31), Day(2023, 2, 28), true},
      {"day 31 monthly: February 29 in a leap year", {31, 0, 0, 0, 1}, Day(2024, 1, 31), Day(2024, 2, 29), true},
      {"day 31 monthly: not February 28 then", {31, 0, 0, 0, 1}, Day(2024, 1, 31), Day(2024, 2, 28), false},
      {"day 31 monthly: March 31", {31, 0, 0, 0, 1}, Day(2023, 1, 31), Day(2023, 3, 31), true},
      {"every 3 days: Feb 2", {3}, Day(2016, 1, 30), Day(2016, 2, 2), true},
      {"every 3 days: not Feb 3", {3}, Day(2016, 1, 30), Day(2016, 2, 3), false},
      {"every 2 weeks, no weekday: not a week on", {0, 0, 2}, Day(2024, 1, 3), Day(2024, 1, 10), false},
      {"every 2 weeks, no weekday: two weeks on", {0, 0, 2}, Day(2024, 1, 3), Day(2024, 1, 17), true},
      {"every 2 weeks, no weekday: not the Thursday", {0, 0, 2}, Day(2024, 1, 3), Day(2024, 1, 18), false},
      {"week 5 Friday: the last Friday", {0, kFriday, 0, 5, 1}, Day(2024, 1, 26), Day(2024, 3, 29), true},
      {"week 5 Friday: not the one before", {0, kFriday, 0, 5, 1}, Day(2024, 1, 26), Day(2024, 3, 22), false},
      {"week -2 Friday: the one before the last", {0, kFriday, 0, -2, 1}, Day(2024, 1, 19), Day(2024, 3, 22), true},
      {"week -2 Friday: not the last", {0, kFriday, 0, -2, 1}, Day(2024, 1, 19), Day(2024, 3, 29), false},
      {"first Sunday of December", {0, kSunday, 0, 1, 0, -1, 1}, Day(2020, 12, 6), Day(2024, 12, 1), true},
      {"first Sunday of December: not November's", {0, kSunday, 0, 1, 0, -1, 1}, Day(2020, 12, 6),
       Day(2024, 11, 3), false},
      {"first Sunday of December: not the second", {0, kSunday, 0, 1, 0, -1, 1}, Day(2020, 12, 6),
       Day(2024, 12, 8), false},
      {"weekday -1: a Saturday", {0, -1}, Day(2024, 1, 1), Day(2024, 1, 6), true},
      {"weekday -1: not a Sunday", {0, -1}, Day(2024, 1, 1), Day(2024, 1, 7), false},
      {"weekday -1: not a Friday", {0, -1}, Day(2024, 1, 1), Day(2024, 1, 5), false},
      // Monday and Wednesday open one count: the 2nd count holds both.
      {"2nd count of Mon+Wed: its Wednesday", {0, 2 | kWednesday, 0, 2, 1}, Day(2024, 1, 8), Day(2024, 4, 10),
       true},
      {"2nd count of Mon+Wed: the 1st count's Wednesday", {0, 2 | kWednesday, 0, 2, 1}, Day(2024, 1, 8),
       Day(2024, 4, 3), false},
      // Below 0 in the week-of-month test the two's complement bits count:
      // -1 has every weekday, so the 1st count is the month's first week.
      {"week 1 with weekday -1: the 3rd", {0, -1, 0, 1, 1}, Day(2024, 1, 1), Day(2024, 4, 3), true},
      {"week 1 with weekday -1: not the 8th", {0, -1, 0, 1, 1}, Day(2024, 1, 1), Day(2024, 4, 8), false},
      {"all 0: the start's day and month every year", {}, Day(2020, 5, 17), Day(2031, 5, 17), true},
      {"all 0: not another day", {}, Day(2020, 5, 17), Day(2031, 5, 18), false},
      {"a date before the start", {1}, Day(2024, 1, 2), Day(2024, 1, 1), false},
      {"a time of day cuts the days between", {2}, Day(2024, 1, 1) + 0.5, Day(2024, 1, 3), false},
      {"an invalid date", {1}, Day(2024, 1, 1), 1e12, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.Start, c.Date, c.Rule), c.Match) << c.Name;

  // The start itself is an occurrence of every rule made of intervals alone.
  for (const TRule& r : {TRule{1}, TRule{5}, TRule{0, 0, 1}, TRule{0, 0, 3}, TRule{0, 0, 0, 0, 1},
                         TRule{0, 0, 0, 0, 4}, TRule{0, 0, 0, 0, 0, 0, 1}, TRule{0, 0, 0, 0, 0, 0, 7}})
    EXPECT_TRUE(Matches(Day(2024, 2, 29) + 0.4, Day(2024, 2, 29) + 0.4, r));
}

TEST(RecurrenceTest, NthOccurrence) {
  const TRule everyThirdDay{3}, tuesdays{0, kTuesday};
  const TDateTime start = Day(2024, 1, 1) + 0.75, end = Day(2024, 1, 31);
  // Count 0 and 1: the first occurrence on or after the start day; the time
  // of day of the start plays no part.
  EXPECT_EQ(Nth(start, end, 0, everyThirdDay), DateToJulianDay(Day(2024, 1, 1)));
  EXPECT_EQ(Nth(start, end, 1, everyThirdDay), DateToJulianDay(Day(2024, 1, 1)));
  // January 1, 4, 7 and 10: the first occurrence is number 1, so the 4th lies three steps of 3
  // days on.
  EXPECT_EQ(Nth(start, end, 4, everyThirdDay), DateToJulianDay(Day(2024, 1, 10)));
  EXPECT_EQ(Nth(start, end, 1, tuesdays), DateToJulianDay(Day(2024, 1, 2)));
  // The Tuesdays in the range are January 2, 9, 16, 23 and 30, so 5 is the highest count it can
  // satisfy.
  EXPECT_EQ(Nth(start, end, 5, tuesdays), DateToJulianDay(Day(2024, 1, 30)));
  // More than the range holds, or an end before the start: the end.
  EXPECT_EQ(Nth(start, end, 6, tuesdays), DateToJulianDay(end));
  EXPECT_EQ(Nth(start, Day(2023, 12, 1), 1, tuesdays), DateToJulianDay(Day(2023, 12, 1)));
  // An end past what a date can name stops at the last date.
  EXPECT_EQ(Nth(Day(9999, 12, 1), 1e9, 100, tuesdays), DateToJulianDay(1e9));
}

// Rules with their iCalendar form, each from a start that is one of its
// occurrences.
struct TPeerRule {
  const char* Name;
  TRule Rule;
  int Y, M, D;
  const char* RRule;
};
// In the first rule BYMONTHDAY offers 28 to 31 and BYSETPOS=-1 keeps the last one the month has:
// April gives 30, February 2023 gives 28. By contrast, monthly on the start's day from January 30
// has no day in February at all. WKST=SU makes iCalendar weeks begin on Sunday instead of the
// default Monday.
const TPeerRule kPeerRules[] = {
    {"monthly on the 31st or the month's last", {31, 0, 0, 0, 1}, 2020, 1, 31,
     "FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1"},
    {"every 3 days", {3}, 2020, 1, 30, "FREQ=DAILY;INTERVAL=3"},
    {"every 2 weeks on the start's weekday", {0, 0, 2}, 2020, 1, 1, "FREQ=WEEKLY;INTERVAL=2"},
    {"every 2 weeks on Monday and Thursday", {0, 2 | 16, 2}, 2020, 1, 6,
     "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH;WKST=SU"},
    {"every 4 weeks on Sunday", {0, kSunday, 4}, 2020, 1, 5, "FREQ=WEEKLY;INTERVAL=4;BYDAY=SU;WKST=SU"},
    {"weekdays", {0, 62}, 2020, 1, 6, "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"},
    {"Saturdays as weekday -1", {0, -1}, 2020, 1, 4, "FREQ=WEEKLY;BYDAY=SA"},
    {"the last Friday", {0, kFriday, 0, 5, 1}, 2020, 1, 31, "FREQ=MONTHLY;BYDAY=-1FR"},
    {"the Friday before the last", {0, kFriday, 0, -2, 1}, 2020, 1, 24, "FREQ=MONTHLY;BYDAY=-2FR"},
    {"the 3rd Tuesday every 2 months", {0, kTuesday, 0, 3, 2}, 2020, 1, 21, "FREQ=MONTHLY;INTERVAL=2;BYDAY=3TU"},
    {"the first Sunday of December", {0, kSunday, 0, 1, 0, -1, 1}, 2020, 12, 6, "FREQ=YEARLY;BYMONTH=12;BYDAY=1SU"},
    {"monthly on the start's day", {0, 0, 0, 0, 1}, 2020, 1, 30, "FREQ=MONTHLY"},
    {"every 2 months on the 15th", {15, 0, 0, 0, 2}, 2020, 1, 15, "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=15"},
    {"yearly on the start's date", {0, 0, 0, 0, 0, 0, 1}, 2020, 3, 10, "FREQ=YEARLY"},
    {"every 3 years", {0, 0, 0, 0, 0, 0, 3}, 2020, 3, 10, "FREQ=YEARLY;INTERVAL=3"},
    {"February 29 or 28", {29, 0, 0, 0, 0, 2, 1}, 2020, 2, 29, "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=28,29;BYSETPOS=-1"},
};
// Counted from 2020, the year all the starts lie in: the range ends on December 31, 2039.
constexpr int kPeerYears = 20;

class RecurrencePeers : public ::testing::Test {
protected:
  // Our occurrences: every day of twenty years from the start asked.
  static std::vector<std::string> Ours(const TPeerRule& p, TDateTime last) {
    std::vector<std::string> out;
    const TDateTime start = Day(p.Y, p.M, p.D);
    // The last day is included. Whole days are exact in a TDateTime, so adding 1 does not drift
    // over the twenty years.
    for (TDateTime day = start; day <= last; day += 1)
      if (Matches(start, day, p.Rule)) out.push_back(Text(day));
    return out;
  }
  static TDateTime Last() { return Day(2020 + kPeerYears, 1, 1) - 1; }
};

TEST_F(RecurrencePeers, LibicalAgreesOnEveryDay) {
#ifndef GS_HAVE_LIBICAL
  // Under CI a missing library is a failure, so that the comparison cannot drop out unnoticed;
  // elsewhere the test is skipped.
  if (test::UnderCI()) FAIL() << "libical (libical-dev) is required under CI";
  GTEST_SKIP() << "libical (libical-dev) is not installed";
#else
  const std::string lastText = Text(Last());
  for (const TPeerRule& p : kPeerRules) {
    SCOPED_TRACE(p.Name);
    const icalrecurrencetype recur = icalrecurrencetype_from_string(p.RRule);
    // libical reports text it cannot parse as ICAL_NO_RECURRENCE; stopping here keeps a bad rule
    // from looking like one without occurrences.
    ASSERT_NE(recur.freq, ICAL_NO_RECURRENCE);
    char start[16];
    std::snprintf(start, sizeof start, "%04d%02d%02d", p.Y, p.M, p.D);
    // The iterator is owned here and freed after the loop. A fatal assertion put inside the loop
    // would return early and leak it.
    icalrecur_iterator* it = icalrecur_iterator_new(recur, icaltime_from_string(start));
    ASSERT_NE(it, nullptr);
    std::vector<std::string> theirs;
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
      char day[16];
      std::snprintf(day, sizeof day, "%04d%02d%02d", t.year, t.month, t.day);
      // The rules have neither COUNT nor UNTIL and go on without end, so the loop has to stop
      // itself at the last day.
      if (day > lastText) break;
      theirs.emplace_back(day);
    }
    icalrecur_iterator_free(it);
    // The sparsest rule sets the bound: every 3 years from 2020 gives 2020, 2023, 2026, 2029,
    // 2032, 2035 and 2038, seven in all.
    EXPECT_GE(theirs.size(), 7u);
    EXPECT_EQ(Ours(p, Last()), theirs);
  }
#endif
}

TEST_F(RecurrencePeers, DateutilAgreesOnEveryDay) {
  std::string out;
  // The import is tried first to tell a missing module from a failing script: outside CI the one
  // skips the test, while the other fails it.
  if (RunProgram({kRrulePython, "-c", "import dateutil.rrule"}, &out, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3-dateutil is required: " << out;
    GTEST_SKIP() << "python3-dateutil is missing";
  }
  test::TempDir dir;
  const std::string input = dir / "rules.txt";
  {
    // The inner block closes the stream, which writes out its buffer before the script reads the
    // file.
    std::ofstream in(input);
    for (const TPeerRule& p : kPeerRules) in << Text(Day(p.Y, p.M, p.D)) << ' ' << p.RRule << '\n';
  }
  // The shell is there for the < redirection, which feeds the rules to the script's standard
  // input. The parts are joined unquoted, so the paths must have no spaces.
  ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                        std::string(kRrulePython) + " " + GS_TEST_DATA_DIR + "/rrule_days.py " + Text(Last()) + " < " +
                            input},
                       &out, 120000),
            0)
      << out;
  // The reply is read as one line per rule in the order written, so rules and lines must stay in
  // step: a stray line would set each later rule against another rule's days.
  std::istringstream lines(out);
  for (const TPeerRule& p : kPeerRules) {
    SCOPED_TRACE(p.Name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream days(line);
    std::vector<std::string> theirs;
    for (std::string day; days >> day;) theirs.push_back(day);
    EXPECT_EQ(Ours(p, Last()), theirs);
  }
}

}  // namespace
}  // namespace gs
