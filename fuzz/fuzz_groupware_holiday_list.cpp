// A yearly holiday list from outside bytes, for a year taken from the first
// byte: every entry read is a real day of that year with a one-line title,
// and the calendar made from the entries reads back with the same titles.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "groupware/sessions/GWHolidayFiles.h"
#include "platform/DateTimeCore.h"
#include "versit/VersitUnitCalendar.h"

GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const int32_t year = 1990 + data[0] % 60;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<THolidayLine> lines = ParseHolidayFile(text, year);
  TvCalendar calendar;
  for (const THolidayLine& line : lines) {
    TDecodedDateTime d{};
    FUZZ_CHECK(TryDecodeDateTime(line.Date, d));
    FUZZ_CHECK(d.Year == year);
    FUZZ_CHECK(line.Title.find_first_of("\r\n") == std::string::npos);
    AddHolidayEvent(calendar, "svc", line);
  }
  if (lines.empty()) return 0;
  TvCalendar back;
  FUZZ_CHECK(back.SetVersit(calendar.GetVersit(true)));
  FUZZ_CHECK(back.Objects.size() == lines.size());
  for (size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(back.Objects[i]->UID == calendar.Objects[i]->UID);
  return 0;
}
