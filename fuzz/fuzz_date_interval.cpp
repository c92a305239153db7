// The interval filter text of item lists from outside bytes, with a default
// zone and the options asked for: every range comes out with minutes of -1
// or within the day (0 to 1440), and the overlap test takes any range.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCoreDates.h"
#include "versit/VersitTimeZone.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits("America/Sao_Paulo");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const TvTimeZone defaultZone = [] {
    TvTimeZone zone;
    VersitToTimeZone("BEGIN:VTIMEZONE\r\nTZID:Australia/Lord_Howe\r\nBEGIN:STANDARD\r\nDTSTART:19700405T020000\r\n"
                     "TZOFFSETFROM:+1100\r\nTZOFFSETTO:+1030\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\nEND:STANDARD\r\n"
                     "BEGIN:DAYLIGHT\r\nDTSTART:19701004T020000\r\nTZOFFSETFROM:+1030\r\nTZOFFSETTO:+1100\r\n"
                     "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
                     zone, vf8bit);
    return zone;
  }();
  int32_t fromDay = 0, toDay = 0, fromMinutes = 0, toMinutes = 0;
  TvTimeZone zone;
  TIntervalOptions options;
  ParseDateInterval(text, fromDay, toDay, fromMinutes, toMinutes, &zone, &options, &defaultZone);
  FUZZ_CHECK(fromMinutes >= -1 && fromMinutes <= 1440);
  FUZZ_CHECK(toMinutes >= -1 && toMinutes <= 1440);
  IntervalsOverlap(fromDay, toDay, fromMinutes, toMinutes, fromDay, toDay, fromMinutes, toMinutes, "F", &zone);

  // Without the optional parts nothing is converted.
  int32_t plainFrom = 0, plainTo = 0, plainFromMinutes = 0, plainToMinutes = 0;
  ParseDateInterval(text, plainFrom, plainTo, plainFromMinutes, plainToMinutes);
  FUZZ_CHECK(plainFromMinutes >= -1 && plainFromMinutes <= 1440);
  FUZZ_CHECK(plainToMinutes >= -1 && plainToMinutes <= 1440);
  return 0;
}
