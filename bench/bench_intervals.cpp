// Interval expansion beside libical: 1,000 series (daily, weekly on two
// days, monthly by weekday, yearly), each with three exception days, over
// one year; every series starts in the interval's first weeks, so both
// sides walk the same days. Ours is ExpandSeriesDays, the walk of the
// interval lists; the peer steps icalrecur_iterator from the series' start
// and drops the exception days from a hash set. Both sides count the
// occurrences and sum their Julian days; the totals are compared once
// before anything is timed.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "bench/BenchMain.h"
#include "groupware/sessions/GWIntervals.h"
#include "platform/DateTimeCore.h"

namespace {

using namespace gs;

constexpr int kSeries = 1000;

struct TKind {
  TRecurrenceRule Rule;
  const char* RRule;
  int Y, M, D;  // the first occurrence
};

const TKind kKinds[] = {
    {{1}, "FREQ=DAILY", 2030, 1, 3},
    {{0, 2 | 16, 1}, "FREQ=WEEKLY;BYDAY=MO,TH;WKST=SU", 2030, 1, 7},
    {{0, 4, 0, 2, 1}, "FREQ=MONTHLY;BYDAY=2TU", 2030, 1, 8},
    {{0, 32, 0, 5, 1}, "FREQ=MONTHLY;BYDAY=-1FR", 2030, 1, 25},
    {{}, "FREQ=YEARLY", 2030, 3, 10},
};

struct TCase {
  TIntervalSeries Series;
  icalrecurrencetype Recur;
  icaltimetype DTStart;
  std::unordered_set<int32_t> Exceptions;
};

std::vector<TCase>* gCases = nullptr;
TRecurrenceExceptions* gExceptions = nullptr;
int32_t gFrom = 0, gTo = 0;

int32_t DayOf(int y, int m, int d) {
  TDateTime date = 0;
  TryEncodeDate(y, m, d, date);
  return DateToJulianDay(date);
}

icaltimetype IcalDay(int32_t day) {
  TDecodedDateTime x{};
  TryDecodeDateTime(JulianDayToDate(day), x);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", x.Year, x.Month, x.Day);
  return icaltime_from_string(text);
}

void MakeCases() {
  gCases = new std::vector<TCase>();
  gExceptions = new TRecurrenceExceptions();
  gFrom = DayOf(2030, 1, 1);
  gTo = DayOf(2030, 12, 31);
  constexpr int kinds = static_cast<int>(std::size(kKinds));
  for (int i = 0; i < kSeries; ++i) {
    const TKind& kind = kKinds[i % kinds];
    TCase c;
    c.Series.RecurrenceID = "r" + std::to_string(i);
    c.Series.StartDay = c.Series.EndDay = DayOf(kind.Y, kind.M, kind.D);
    c.Series.Rule = kind.Rule;
    c.Recur = icalrecurrencetype_from_string(kind.RRule);
    c.DTStart = IcalDay(c.Series.StartDay);
    // Three exception days spread over the year, some of them occurrences.
    for (const int32_t offset : {7 + i % 11, 90 + i % 29, 200 + i % 53}) {
      c.Exceptions.insert(gFrom + offset);
      gExceptions->Add(c.Series.RecurrenceID, gFrom + offset);
    }
    gCases->push_back(std::move(c));
  }
}

struct TResult {
  int64_t Count = 0, Sum = 0;
  bool operator==(const TResult&) const = default;
};

TResult Ours() {
  TResult r;
  for (const TCase& c : *gCases)
    ExpandSeriesDays(c.Series, gFrom, gTo, *gExceptions, [&](int32_t start, int32_t) {
      ++r.Count;
      r.Sum += start;
      return true;
    });
  return r;
}

TResult Libical() {
  TResult r;
  for (const TCase& c : *gCases) {
    icalrecur_iterator* it = icalrecur_iterator_new(c.Recur, c.DTStart);
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
      const int32_t day = DayOf(t.year, t.month, t.day);
      if (day == 0 || day > gTo) break;
      if (day < gFrom || c.Exceptions.count(day)) continue;
      ++r.Count;
      r.Sum += day;
    }
    icalrecur_iterator_free(it);
  }
  return r;
}

bool Agree() {
  MakeCases();
  const TResult ours = Ours(), theirs = Libical();
  std::printf("one year of %d series: %lld occurrences (libical %lld)\n", kSeries,
              static_cast<long long>(ours.Count), static_cast<long long>(theirs.Count));
  return ours == theirs;
}

void BM_ExpandYear_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Ours());
}
void BM_ExpandYear_Libical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Libical());
}

BENCHMARK(BM_ExpandYear_Ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ExpandYear_Libical)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
