// The calendar document beside libical on the same 10 MB calendar of 5,000
// events in three zones, with rules, exceptions, attendees and alarms:
// - reading: TvCalendar::SetVersit (zones and typed objects) beside
//   icalparser_parse_string (a full component tree);
// - writing: TvCalendar::GetVersit(true) from the objects read beside
//   icalcomponent_as_ical_string_r (the caller-owned form of
//   icalcomponent_as_ical_string) from the tree parsed;
// - both in one go, as a server that reads a calendar and writes it back.
// Outputs are compared once, outside the timed loops: libical reads what we
// write to the same events at the same instants, and we read what libical
// writes to the same objects.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bench/CalendarBenchText.h"
#include "versit/VersitUnitCalendar.h"

namespace {

constexpr int kEvents = 5000;

using benchcal::AppendFolded;

std::string Zone(const char* id, const char* std, const char* dst, const char* stdRule, const char* dstRule,
                 const char* stdStart, const char* dstStart) {
  return std::string("BEGIN:VTIMEZONE\r\nTZID:") + id + "\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:" + dst +
         "\r\nTZOFFSETTO:" + std + "\r\nDTSTART:" + stdStart + "\r\nRRULE:" + stdRule +
         "\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:" + std + "\r\nTZOFFSETTO:" + dst +
         "\r\nDTSTART:" + dstStart + "\r\nRRULE:" + dstRule + "\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
}

const char* const kZones[] = {"Europe/Berlin", "America/New_York", "Australia/Sydney"};
const char* const kRules[] = {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=20", "FREQ=MONTHLY;BYDAY=-1FR",
                              "FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=12", "FREQ=DAILY;UNTIL=20241231T225959Z"};

// About 2 KB per event: a folded description with escapes and UTF-8, zoned
// times, a rule with an exception, four attendees, an alarm, extensions.
std::string MakeCalendar() {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//gatesifter//bench//EN\r\nX-WR-CALNAME:Bench\r\n";
  out += Zone(kZones[0], "+0100", "+0200", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
              "19701025T030000", "19700329T020000");
  out += Zone(kZones[1], "-0500", "-0400", "FREQ=YEARLY;BYMONTH=11;BYDAY=1SU", "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU",
              "19701101T020000", "19700308T020000");
  out += Zone(kZones[2], "+1000", "+1100", "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU", "FREQ=YEARLY;BYMONTH=10;BYDAY=1SU",
              "19700405T030000", "19701004T020000");
  std::string description;
  for (int i = 0; i < 25; ++i)
    description += "Agenda item " + std::to_string(i) + ": review\\, plan\\; caf\xC3\xA9 \xE2\x82\xAC\\n";
  for (int e = 0; e < kEvents; ++e) {
    const std::string n = std::to_string(e), zone = kZones[e % 3];
    const std::string day = std::to_string(10 + e % 18), hour = std::to_string(10 + e % 8);
    out += "BEGIN:VEVENT\r\n";
    AppendFolded(out, "UID:event-" + n + "@example.org");
    AppendFolded(out, "DTSTAMP:20240101T120000Z");
    AppendFolded(out, "DTSTART;TZID=" + zone + ":202406" + day + "T" + hour + "0000");
    AppendFolded(out, "DTEND;TZID=" + zone + ":202406" + day + "T" + hour + "3000");
    AppendFolded(out, "SUMMARY:Planning meeting " + n + "\\, room change");
    AppendFolded(out, "DESCRIPTION:" + description);
    AppendFolded(out, "LOCATION:Building " + n + "\\; floor 3");
    AppendFolded(out, "CATEGORIES:work,planning");
    AppendFolded(out, "ORGANIZER;CN=\"Boss, The\":mailto:boss@example.org");
    for (int a = 0; a < 4; ++a)
      AppendFolded(out, "ATTENDEE;CN=Person " + std::to_string(a) +
                            ";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:p" + std::to_string(a) +
                            "@example.org");
    AppendFolded(out, std::string("RRULE:") + kRules[e % 4]);
    AppendFolded(out, "EXDATE;TZID=" + zone + ":202407" + day + "T" + hour + "0000");
    AppendFolded(out, "SEQUENCE:" + std::to_string(e % 5));
    AppendFolded(out, "X-GS-ID:" + n);
    out += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder " + n + "\r\nEND:VALARM\r\n";
    out += "END:VEVENT\r\n";
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

const std::string& CalendarText() {
  static const std::string text = MakeCalendar();
  return text;
}

void BM_CalendarRead(benchmark::State& state) {
  const std::string& text = CalendarText();
  for (auto _ : state) {
    gs::TvCalendar cal;
    cal.SetVersit(text);
    benchmark::DoNotOptimize(cal.Objects.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_libical_Parse(benchmark::State& state) { benchcal::LibicalParse(state, CalendarText()); }

void BM_CalendarWrite(benchmark::State& state) {
  gs::TvCalendar cal;
  cal.SetVersit(CalendarText());
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = cal.GetVersit(true);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_libical_Write(benchmark::State& state) { benchcal::LibicalWrite(state, CalendarText()); }

void BM_CalendarReadWrite(benchmark::State& state) {
  const std::string& text = CalendarText();
  size_t bytes = 0;
  for (auto _ : state) {
    gs::TvCalendar cal;
    cal.SetVersit(text);
    bytes = cal.GetVersit(true).size();
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_libical_ReadWrite(benchmark::State& state) {
  const std::string& text = CalendarText();
  size_t bytes = 0;
  for (auto _ : state) {
    icalcomponent* root = icalparser_parse_string(text.c_str());
    char* out = icalcomponent_as_ical_string_r(root);
    bytes = std::char_traits<char>::length(out);
    icalmemory_free_buffer(out);
    icalcomponent_free(root);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---- the same work on both sides -----------------------------------------------------

bool Check(bool ok, const char* what) {
  if (!ok) std::printf("vcalendar bench: %s differ\n", what);
  return ok;
}

// An instant in UTC as text, from libical's reading.
std::string LibicalUTC(icaltimetype t) {
  t = icaltime_convert_to_zone(t, icaltimezone_get_utc_timezone());
  char* text = icaltime_as_ical_string_r(t);
  std::string out = text;
  icalmemory_free_buffer(text);
  return out;
}

bool SameWork() {
  gs::TvCalendar cal;
  cal.SetVersit(CalendarText());
  bool ok = Check(cal.Objects.size() == kEvents && cal.TimeZones.size() == 3, "our events and zones");
  const std::string ours = cal.GetVersit(true);

  // libical reads what we wrote: the same events, starting at the same
  // instants, with the same rules and exceptions.
  icalcomponent* root = icalparser_parse_string(ours.c_str());
  ok &= Check(icalcomponent_count_components(root, ICAL_VEVENT_COMPONENT) == kEvents, "libical's event count");
  size_t i = 0;
  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); c && ok;
       c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT), ++i) {
    const gs::TvCalendarObject& o = *cal.Objects[i];
    ok &= Check(o.UID == icalcomponent_get_uid(c), "UIDs");
    ok &= Check(gs::DateTimeToVersit(o.DTStart, gs::vkDateTime, gs::tfUTC) ==
                    LibicalUTC(icalcomponent_get_dtstart(c)),
                "starts");
    ok &= Check(gs::DateTimeToVersit(o.DTEnd, gs::vkDateTime, gs::tfUTC) == LibicalUTC(icalcomponent_get_dtend(c)),
                "ends");
    ok &= Check(icalcomponent_count_properties(c, ICAL_EXDATE_PROPERTY) == 1 &&
                    icalcomponent_count_properties(c, ICAL_RRULE_PROPERTY) == 1 &&
                    icalcomponent_count_components(c, ICAL_VALARM_COMPONENT) == 1,
                "rules, exceptions and alarms");
  }

  // We read what libical writes back from our text to the same objects.
  char* written = icalcomponent_as_ical_string_r(root);
  gs::TvCalendar back;
  back.SetVersit(written);
  ok &= Check(back.Objects.size() == kEvents, "our reading of libical's");
  for (size_t k = 0; ok && k < back.Objects.size(); ++k) {
    const gs::TvCalendarObject &a = *cal.Objects[k], &b = *back.Objects[k];
    ok &= Check(a.UID == b.UID && a.Summary == b.Summary, "UIDs and summaries read back");
    ok &= Check(a.Description == b.Description, "descriptions read back");
    ok &= Check(a.DTStart == b.DTStart && a.DTEnd == b.DTEnd && a.TimeZone()->TZID == b.TimeZone()->TZID,
                "times and zones read back");
    ok &= Check(a.Recurrence.Type_ == b.Recurrence.Type_ && a.Exceptions.size() == b.Exceptions.size(), "rules read back");
    ok &= Check(a.Attendees.size() == b.Attendees.size() && a.Alarms.size() == b.Alarms.size(), "lists read back");
  }
  icalmemory_free_buffer(written);
  icalcomponent_free(root);
  std::printf("vcalendar bench: calendar %zu bytes, %d events, 3 zones; our output %zu bytes; outputs %s\n",
              CalendarText().size(), kEvents, ours.size(), ok ? "agree" : "DIFFER");
  return ok;
}

}  // namespace

BENCHMARK(BM_CalendarRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libical_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libical_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarReadWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libical_ReadWrite)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Machine time as on a server in central Europe: zoned times convert
  // through the zone rules on our side.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (!SameWork()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
