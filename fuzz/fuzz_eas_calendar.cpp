// Mobile-sync calendar items (ActiveSync and SIF) read into a calendar: no
// crash or hang; the object's lists stay within the calendar's limits; the
// vCalendar text made reads back, and the item written again in the same
// form is a document our XML reader parses. A stored series with a changed
// occurrence is updated too, so the occurrence paths run.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/EASCalendar.h"

GS_FUZZ_START_UNITS("Europe/Berlin")

namespace {

void CheckLimits(const gs::TvCalendar& calendar) {
  const size_t max = static_cast<size_t>(calendar.Limits.MaxEntries);
  FUZZ_CHECK(calendar.Objects.size() <= max + 1);
  for (const auto& o : calendar.Objects) {
    FUZZ_CHECK(o->Attendees.size() <= max);
    FUZZ_CHECK(o->Attachments.size() <= max);
    FUZZ_CHECK(o->Exceptions.size() + calendar.Objects.size() - 1 <= max);
    // Data is bounded; a reference is text of the item, kept as it came.
    for (const gs::TvAttachment& a : o->Attachments)
      FUZZ_CHECK(a.ValueType != gs::vtBinary || a.Value.size() <= calendar.Limits.MaxBinarySize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint8_t more = data[1];
  const std::string xml(reinterpret_cast<const char*>(data + 2), size - 2);
  const bool eas = flags & 1;
  int32_t options = 0;
  if (flags & 2) options |= gs::easFullItem;
  if (flags & 4) options |= gs::easStructuredBody;
  if (flags & 8) options |= gs::easTaskMarker;
  if (flags & 16) options |= gs::easSharedReminders;
  if (flags & 32) options |= gs::easNoAttendeeFallback;
  const bool isPrivate = flags & 64;

  gs::TvCalendar stored;
  stored.Limits.MaxEntries = 8;
  stored.Limits.MaxBinarySize = 256;
  gs::TvCalendarObject& series = stored.AddObject(std::make_unique<gs::TvCalendarObject>(&stored));
  series.UID = "series";
  series.Attendees.push_back(gs::TvAttendee{"a@example.org", "A", gs::vsACCEPTED, "OPT-PARTICIPANT", false});
  auto occurrence = std::make_unique<gs::TvCalendarObject>(&stored);
  occurrence->RecurrenceID = 45300.375;
  stored.AddObject(std::move(occurrence));
  gs::EASToVCalendar(xml, eas, options, &stored, isPrivate, nullptr, nullptr, "owner@example.org");
  CheckLimits(stored);

  const std::string text = gs::EASToVCalendar(xml, eas, options, nullptr, isPrivate);
  if (text.empty()) return 0;
  gs::TvCalendar calendar;
  FUZZ_CHECK(calendar.SetVersit(text));
  FUZZ_CHECK(!calendar.Objects.empty());
  gs::TReminderCallbackData context;
  context.IsPrivate = more & 1;
  context.OwnerEmail = "owner@example.org";
  int32_t writeOptions = options;
  if (more & 2) writeOptions |= gs::easMeetingRequest;
  if (more & 4) writeOptions |= gs::easHTMLBody;
  const gs::TReminderCallback next = [](const gs::TReminderCallbackData&) { return gs::TDateTime(45600.5); };
  for (gs::TvCalendar* c : {&calendar, &stored}) {
    const std::string written = gs::VCalendarToEASXML(*c, eas, writeOptions, next, &context);
    if (written.empty()) continue;
    gs::TXMLObject doc;
    FUZZ_CHECK(doc.ParseXML(written));
  }
  return 0;
}
