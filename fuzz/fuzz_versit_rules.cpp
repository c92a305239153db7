// Recurrence rules over arbitrary text, as RRULE values and as vCalendar 1.0
// rules: no crash; every count, interval, position, month and month day
// within its bounds; and what is written reads back to a rule that writes
// the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/VersitRecurrence.h"

GS_FUZZ_START_UNITS("Europe/Berlin")

namespace {

void CheckBounds(const gs::TvRecurrence& r) {
  FUZZ_CHECK(r.Occurences >= 0 && r.Occurences <= gs::kMaxRecurrenceCount);
  FUZZ_CHECK(r.Week >= -5 && r.Week <= 5);
  FUZZ_CHECK(r.Month >= 0 && r.Month <= 12);
  FUZZ_CHECK(r.Day >= 0 && r.Day < 128);
  FUZZ_CHECK(r.WeekRepeat >= 0 && r.WeekRepeat <= gs::kMaxRecurrenceInterval);
  FUZZ_CHECK(r.MonthRepeat >= 0 && r.MonthRepeat <= gs::kMaxRecurrenceInterval);
  FUZZ_CHECK(r.YearRepeat >= 0 && r.YearRepeat <= gs::kMaxRecurrenceYears);
  if (r.Type_ == gs::rtDaily)
    FUZZ_CHECK(r.DayRepeat >= 0 && r.DayRepeat <= gs::kMaxRecurrenceInterval);
  else
    FUZZ_CHECK(r.DayRepeat >= -31 && r.DayRepeat <= 31);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (gs::TVersitFormat format : {gs::vf8bit, gs::vf7bit}) {
    const gs::TvRecurrence first = gs::VersitToRecurrence(text, format);
    CheckBounds(first);
    const std::string written = gs::RecurrenceToVersit(first, format);
    const gs::TvRecurrence second = gs::VersitToRecurrence(written, format);
    CheckBounds(second);
    if (first.Type_ != gs::rtNone) FUZZ_CHECK(second.Type_ != gs::rtNone || written.empty());
    FUZZ_CHECK(gs::RecurrenceToVersit(second, format) == written);
  }
  return 0;
}
