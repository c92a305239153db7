// An event's stored attribute rows as the groupware API hands them back
// (any result text; with bit 0 of the first byte the standard header is put
// before the input), read into an event of a calendar and into a note. Each
// row adds at most one property, parameter, zone or body, and whatever the
// stored texts hold, the calendar written from the event reads back as one
// calendar with that one event, and the note as one note: a stored value
// never opens a component of its own.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/FuzzGroupwareImport.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzText.h"
#include "groupware/records/GWEventSubRecords.h"
#include "versit/VersitUnitCalendar.h"
#include "versit/VersitUnitNote.h"

GS_FUZZ_START_UNITS("UTC")

namespace {

constexpr const char* kHeader = "ATR_ID&AtrType&AtrParam&DataValue&\r\n";
constexpr const char* kClasses[] = {"E", "T", "N", "G", "F"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0 || size > 16384) return 0;
  std::string rows(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) rows = kHeader + rows;
  const std::string itemClass = kClasses[(data[0] >> 1) % std::size(kClasses)];
  const size_t lines = fuzz::Occurrences(rows, "\n") + 1;

  fuzz::TGroupwareImportSession gw;
  gw.API.Answer("GetItemAttributes", rows);

  TvCalendar calendar;
  TvCalendarObject& event = calendar.AddObject(std::make_unique<TvCalendarObject>(&calendar));
  event.Summary = "stored";
  LoadItemAttributes("gs1", "e1", itemClass, event, &calendar, nullptr);
  FUZZ_CHECK(event.X.size() + event.X_Attributes.size() + calendar.TimeZones.size() < lines);
  const std::string calendarText = calendar.GetVersit(true);
  TvCalendar back;
  FUZZ_CHECK(back.SetVersit(calendarText));
  FUZZ_CHECK(back.Objects.size() == 1);

  TvNote note;
  note.Body = "stored";
  LoadItemAttributes("gs1", "e1", itemClass, note, nullptr, &note);
  FUZZ_CHECK(note.X.size() + note.X_Attributes.size() < lines);
  const std::string noteText = note.GetVersit(true);
  FUZZ_CHECK(fuzz::Occurrences("\n" + noteText, "\nBEGIN:") == 1);
  return 0;
}
