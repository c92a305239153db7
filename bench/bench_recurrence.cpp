// Recurrence matching beside libical on the same 1,000 rules over twenty
// years: every day of the span asked of RecurrenceMatchesDate against
// icalrecur_iterator expanding the rule over the span, and the last
// occurrence of each rule found by RecurrenceNthOccurrence (the count of
// occurrences the span holds) against the iterator stepped that many
// times. Both sides report the occurrence days' Julian day numbers, summed,
// and the counts; they are compared once before anything is timed.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "bench/BenchMain.h"
#include "groupware/records/CalendarRecurrence.h"
#include "platform/DateTimeCore.h"

namespace {

using namespace gs;

constexpr int kRules = 1000;
constexpr int kYears = 20;

struct TBenchRule {
  int32_t DayRepetition, DayOfWeek, WeekRepetition, WeekOfMonth, MonthRepetition, MonthOfYear, YearRepetition;
  const char* RRule;
  int Y, M, D;  // an occurrence
};

// The stored fields and their iCalendar form.
const TBenchRule kKinds[] = {
    {31, 0, 0, 0, 1, 0, 0, "FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1", 2020, 1, 31},
    {3, 0, 0, 0, 0, 0, 0, "FREQ=DAILY;INTERVAL=3", 2020, 1, 30},
    {1, 0, 0, 0, 0, 0, 0, "FREQ=DAILY", 2020, 1, 30},
    {0, 0, 2, 0, 0, 0, 0, "FREQ=WEEKLY;INTERVAL=2", 2020, 1, 1},
    {0, 2 | 16, 2, 0, 0, 0, 0, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH;WKST=SU", 2020, 1, 6},
    {0, 62, 0, 0, 0, 0, 0, "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", 2020, 1, 6},
    {0, 32, 0, 5, 1, 0, 0, "FREQ=MONTHLY;BYDAY=-1FR", 2020, 1, 31},
    {0, 32, 0, -2, 1, 0, 0, "FREQ=MONTHLY;BYDAY=-2FR", 2020, 1, 24},
    {0, 4, 0, 3, 2, 0, 0, "FREQ=MONTHLY;INTERVAL=2;BYDAY=3TU", 2020, 1, 21},
    {0, 1, 0, 1, 0, -1, 1, "FREQ=YEARLY;BYMONTH=12;BYDAY=1SU", 2020, 12, 6},
    {0, 0, 0, 0, 1, 0, 0, "FREQ=MONTHLY", 2020, 1, 30},
    {15, 0, 0, 0, 2, 0, 0, "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=15", 2020, 1, 15},
    {0, 0, 0, 0, 0, 0, 1, "FREQ=YEARLY", 2020, 3, 10},
};

struct TCase {
  const TBenchRule* Rule;
  TDateTime Start, End;
  icalrecurrencetype Recur;
  icaltimetype DTStart;
  int32_t Count;  // occurrences in the span
};

std::vector<TCase>* gCases = nullptr;

bool Matches(const TCase& c, TDateTime day) {
  const TBenchRule& r = *c.Rule;
  return RecurrenceMatchesDate(c.Start, day, r.DayRepetition, r.DayOfWeek, r.WeekRepetition, r.WeekOfMonth,
                               r.MonthRepetition, r.MonthOfYear, r.YearRepetition);
}

icaltimetype IcalDate(TDateTime day) {
  TDecodedDateTime x{};
  TryDecodeDateTime(day, x);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", x.Year, x.Month, x.Day);
  return icaltime_from_string(text);
}

int32_t JulianDay(const icaltimetype& t) {
  TDateTime day = 0;
  TryEncodeDate(t.year, t.month, t.day, day);
  return DateToJulianDay(day);
}

// Rule i: a kind, started on the kind's (i / kinds)-th occurrence, so that
// the starts spread over months and weekdays and stay occurrences.
void MakeCases() {
  gCases = new std::vector<TCase>();
  constexpr int kinds = static_cast<int>(std::size(kKinds));
  for (int i = 0; i < kRules; ++i) {
    const TBenchRule& rule = kKinds[i % kinds];
    TCase c{&rule, 0, 0, {}, {}, 0};
    TryEncodeDate(rule.Y, rule.M, rule.D, c.Start);
    c.End = c.Start;  // a zero span for the walk below
    TCase probe = c;
    for (int n = i / kinds; n > 0; --n)
      do probe.Start += 1; while (!Matches(c, probe.Start));
    c.Start = probe.Start;
    TDecodedDateTime x{};
    TryDecodeDateTime(c.Start, x);
    TryEncodeDate(x.Year + kYears, x.Month, x.Month == 2 && x.Day == 29 ? 28 : x.Day, c.End);
    c.Recur = icalrecurrencetype_from_string(rule.RRule);
    c.DTStart = IcalDate(c.Start);
    gCases->push_back(c);
  }
}

struct TResult {
  int64_t Days = 0, Sum = 0;
  bool operator==(const TResult&) const = default;
};

TResult OursEveryDay() {
  TResult r;
  for (const TCase& c : *gCases)
    for (TDateTime day = c.Start; day <= c.End; day += 1)
      if (Matches(c, day)) {
        ++r.Days;
        r.Sum += DateToJulianDay(day);
      }
  return r;
}

TResult IcalEveryDay() {
  TResult r;
  for (const TCase& c : *gCases) {
    const int32_t last = DateToJulianDay(c.End);
    icalrecur_iterator* it = icalrecur_iterator_new(c.Recur, c.DTStart);
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
      const int32_t day = JulianDay(t);
      if (day > last) break;
      ++r.Days;
      r.Sum += day;
    }
    icalrecur_iterator_free(it);
  }
  return r;
}

TResult OursNth() {
  TResult r;
  for (const TCase& c : *gCases) {
    const TBenchRule& k = *c.Rule;
    r.Sum += RecurrenceNthOccurrence(c.Start, c.End, c.Count, k.DayRepetition, k.DayOfWeek, k.WeekRepetition,
                                     k.WeekOfMonth, k.MonthRepetition, k.MonthOfYear, k.YearRepetition);
    ++r.Days;
  }
  return r;
}

TResult IcalNth() {
  TResult r;
  for (const TCase& c : *gCases) {
    icalrecur_iterator* it = icalrecur_iterator_new(c.Recur, c.DTStart);
    icaltimetype t = icaltime_null_time();
    for (int32_t n = 0; n < c.Count; ++n) t = icalrecur_iterator_next(it);
    icalrecur_iterator_free(it);
    r.Sum += JulianDay(t);
    ++r.Days;
  }
  return r;
}

bool Agree() {
  MakeCases();
  // The counts that the n-th occurrence asks for: all the span holds.
  for (TCase& c : *gCases) {
    for (TDateTime day = c.Start; day <= c.End; day += 1) c.Count += Matches(c, day) ? 1 : 0;
  }
  const TResult ours = OursEveryDay(), theirs = IcalEveryDay();
  std::printf("every day: %lld occurrences (libical %lld)\n", static_cast<long long>(ours.Days),
              static_cast<long long>(theirs.Days));
  return ours == theirs && OursNth() == IcalNth();
}

void BM_MatchEveryDay_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OursEveryDay());
}
void BM_MatchEveryDay_Libical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IcalEveryDay());
}
void BM_NthOccurrence_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OursNth());
}
void BM_NthOccurrence_Libical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IcalNth());
}

BENCHMARK(BM_MatchEveryDay_Ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_MatchEveryDay_Libical)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_NthOccurrence_Ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_NthOccurrence_Libical)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
