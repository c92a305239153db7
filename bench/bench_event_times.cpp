// Stored event start and end times (the machine's wall time, Europe/Berlin)
// converted into a session's zone (America/New_York), 1,000,000 events per
// iteration: ours through the zone rules, the machine's zone taken anew
// per event as a row conversion does (and once per batch, to weigh keeping
// it), beside glibc with TZ set: mktime in the machine's zone, then
// localtime_r in the session's (TZ switched once per batch, not per event).
// Goal: ours at most 1.0 of glibc, both rows. Read the process CPU times.
// The zone rules' switch days of a year are kept per thread (they were
// worked out again for every bias, most of the time before).
// One run, pinned to one core, busy machine (load about 20), CPU ms:
//   before: per event 1144, per batch 1138, glibc 629 (1.82; 1.81)
//   after:  per event  296, per batch  188, glibc 387 (0.76; 0.49)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "bench/BenchMain.h"
#include "groupware/sessions/GWTimeZones.h"
#include "platform/DateTimeCore.h"
#include "versit/EASConversion.h"
#include "versit/VersitTimeZone.h"

namespace {

using namespace gs;

constexpr int kEvents = 1000000;
constexpr const char* kMachineZone = "Europe/Berlin";
constexpr const char* kSessionZone = "America/New_York";
constexpr const char* kSessionZoneText =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701101T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700308T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

struct TEvent {
  int32_t Day, Minutes;  // groupware day and minutes
  int Year, Month, MonthDay;
};

// Events spread over 2026, between 06:00 and 20:00 and off the switch
// days, so both sides must agree on every one.
std::vector<TEvent> MakeEvents() {
  std::vector<TEvent> events;
  events.reserve(kEvents);
  uint32_t seed = 12345;
  for (int i = 0; i < kEvents; ++i) {
    seed = seed * 1103515245 + 12345;
    const int month = 1 + static_cast<int>(seed >> 8) % 12, day = 1 + static_cast<int>(seed >> 12) % 28;
    // The days either zone switches (2026): the yearly rules read at wall
    // time cannot place the switch hour itself.
    if ((month == 3 && day == 8) || (month == 10 && day == 25) || (month == 11 && day == 1)) {
      --i;
      continue;
    }
    const int32_t minutes = 360 + static_cast<int32_t>((seed >> 16) % 840);
    TDateTime date = 0;
    TryEncodeDate(2026, month, day, date);
    events.push_back({DateToJulianDay(date), minutes, 2026, month, day});
  }
  return events;
}

const std::vector<TEvent>& Events() {
  static const std::vector<TEvent> events = MakeEvents();
  return events;
}

TvTimeZone SessionZone() {
  TvTimeZone zone;
  VersitToTimeZone(kSessionZoneText, zone, vf8bit);
  return zone;
}

void UseZone(const char* Zone) {
  setenv("TZ", Zone, 1);
  tzset();
}

// Ours: start and end of each event; Out gets the session's minutes.
void Ours(std::vector<int32_t>& Out, bool ZoneOncePerBatch) {
  const TvTimeZone session = SessionZone();
  TvTimeZone once = LocalTimeZone();
  for (size_t i = 0; i < Events().size(); ++i) {
    const TEvent& e = Events()[i];
    const TvTimeZone local = ZoneOncePerBatch ? once : LocalTimeZone();
    int32_t startDay = e.Day, start = e.Minutes, endDay = e.Day, end = e.Minutes + 60;
    ConvertGWMoment(startDay, start, local, session);
    ConvertGWMoment(endDay, end, local, session);
    Out[i] = start + end;
  }
}

// glibc: mktime under the machine's zone, localtime_r under the session's.
void Glibc(std::vector<int32_t>& Out, std::vector<time_t>& Scratch) {
  UseZone(kMachineZone);
  for (size_t i = 0; i < Events().size(); ++i) {
    const TEvent& e = Events()[i];
    struct tm t = {};
    t.tm_year = e.Year - 1900;
    t.tm_mon = e.Month - 1;
    t.tm_mday = e.MonthDay;
    t.tm_min = e.Minutes;
    t.tm_isdst = -1;
    Scratch[2 * i] = mktime(&t);
    t = {};
    t.tm_year = e.Year - 1900;
    t.tm_mon = e.Month - 1;
    t.tm_mday = e.MonthDay;
    t.tm_min = e.Minutes + 60;
    t.tm_isdst = -1;
    Scratch[2 * i + 1] = mktime(&t);
  }
  UseZone(kSessionZone);
  for (size_t i = 0; i < Events().size(); ++i) {
    struct tm start, end;
    localtime_r(&Scratch[2 * i], &start);
    localtime_r(&Scratch[2 * i + 1], &end);
    Out[i] = start.tm_hour * 60 + start.tm_min + end.tm_hour * 60 + end.tm_min;
  }
  UseZone(kMachineZone);
}

bool Agree() {
  UseZone(kMachineZone);
  std::vector<int32_t> ours(kEvents), cached(kEvents), glibc(kEvents);
  std::vector<time_t> scratch(2 * kEvents);
  Ours(ours, false);
  Ours(cached, true);
  Glibc(glibc, scratch);
  for (int i = 0; i < kEvents; ++i)
    if (ours[i] != glibc[i] || cached[i] != glibc[i]) {
      const TEvent& e = Events()[i];
      std::fprintf(stderr, "%d-%02d-%02d minute %d: ours %d (zone once %d), glibc %d\n", e.Year, e.Month, e.MonthDay,
                   e.Minutes, ours[i], cached[i], glibc[i]);
      return false;
    }
  return true;
}

void BM_OursZonePerEvent(benchmark::State& state) {
  std::vector<int32_t> out(kEvents);
  for (auto _ : state) {
    Ours(out, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OursZonePerEvent)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_OursZonePerBatch(benchmark::State& state) {
  std::vector<int32_t> out(kEvents);
  for (auto _ : state) {
    Ours(out, true);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OursZonePerBatch)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_GlibcMktimeLocaltime(benchmark::State& state) {
  std::vector<int32_t> out(kEvents);
  std::vector<time_t> scratch(2 * kEvents);
  for (auto _ : state) {
    Glibc(out, scratch);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GlibcMktimeLocaltime)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  UseZone(kMachineZone);
  return gs::bench::RunBenchmarks(argc, argv, Agree);
}
