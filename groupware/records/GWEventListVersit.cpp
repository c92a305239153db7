/*
 * Turns a result text of item rows into one versit text. A row that passes the class and duplicate
 * checks is exported as a versit object of its own, and the type of that object then sends it to
 * the running note text or into the calendar that grows from the first one received. In expand
 * mode a row with a recurrence id also hands its own times and its series to that export. Once
 * there is a calendar it is the answer, otherwise the notes are.
 */
#include "groupware/records/GWEventListVersit.h"

#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/GWEventVersit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "versit/VersitUnitCalendar.h"

namespace gs {

namespace {

constexpr const char* kMasterFields = "EvnStartDate,EvnStartTime";
constexpr const char* kNotesDroppedText = "Groupware export: notes left out of a calendar list: ";

int32_t RowNumber(const std::string& Row, const char* Column, const THeaderIndexList& Index) {
  return static_cast<int32_t>(ColumnNumber(GetResultField(Row, Column, Index)));
}

// Moves the objects of Calendar into Master; zones are copied once by TZID.
void MergeCalendar(TvCalendar& Master, TvCalendar& Calendar) {
  // Ends up as the place in Master of the last zone Calendar brought. With zones A and B in Master
  // and only B in Calendar, found becomes 1, nothing is copied and the moved objects get index 1.
  intptr_t zoneIndex = 0;
  for (const TvTimeZone& zone : Calendar.TimeZones) {
    intptr_t found = -1;
    for (size_t i = 0; i < Master.TimeZones.size() && found < 0; ++i)
      if (Master.TimeZones[i].TZID == zone.TZID) found = static_cast<intptr_t>(i);
    if (found < 0) {
      Master.TimeZones.push_back(zone);
      found = static_cast<intptr_t>(Master.TimeZones.size() - 1);
    }
    zoneIndex = found;
  }
  const bool zoned = !Calendar.TimeZones.empty();
  for (auto& object : Calendar.Objects) {
    // ExportEventsVersit destroys the merged calendar at the end of the loop pass, so the parent
    // pointer must move to Master together with the ownership.
    object->ParentObject = &Master;
    if (zoned) object->TimeZoneIndex = zoneIndex;
    Master.Objects.push_back(std::move(object));
  }
  // The moved-from entries are null pointers now; clearing leaves an empty list rather than a list
  // of nulls.
  Calendar.Objects.clear();
}

}  // namespace

void ResolveOccurrenceMaster(const std::string& SessionID, TVersitExpand& Occurrence, const std::string& RecurrenceID) {
  // The id is checked and quoted before it reaches the filter.
  if (!IsGroupwareIDText(RecurrenceID)) return;
  const std::string filter =
      "EvnClass = " + GWSQLLiteral(EventLetter("EVENTCLASSEVENT")) + " And EVNRCR_ID = " + GWSQLLiteral(RecurrenceID);
  THeaderIndexList index;
  const std::vector<std::string> rows =
      ResultRows(GroupwareAPI().GetEventList(SessionID, filter, kMasterFields, std::string(), 1), index);
  // Without a series event the values the caller filled in beforehand stay.
  if (rows.empty()) return;
  const std::string& row = rows.front();
  Occurrence.EventID = GetResultField(row, "EVN_ID", index);
  const TDateTime start =
      DBDateToDateTime(RowNumber(row, "EvnStartDate", index), RowNumber(row, "EvnStartTime", index));
  // Date and time of day are joined as whole days plus fraction: a series starting at 44000.375
  // and an occurrence at 45000.5 give 45000.375, which is 09:00 on the occurrence's date.
  double day = 0;
  const double time = std::modf(start, &day);
  double occurrenceDay = 0;
  std::modf(Occurrence.DTStart, &occurrenceDay);
  Occurrence.OriginalStart = occurrenceDay + std::fabs(time);
}

std::string ExportEventsVersit(const std::string& SessionID, const std::string& Rows, const std::string& Params,
                               bool Expand) {
  std::string notes;
  // Set before the class filter, so a skipped last row counts too.
  std::string lastClass;
  std::unique_ptr<TvCalendar> master;
  size_t notesExported = 0;
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(Rows, index);
  // Used outside expand mode only, since there several rows may be occurrences sharing one id.
  std::unordered_set<std::string> exported;
  for (const std::string& row : rows) {
    const std::string itemClass = GetResultField(row, "EvnClass", index);
    lastClass = itemClass;
    if (!Expand && itemClass != EventLetter("EVENTCLASSEVENT") && itemClass != EventLetter("EVENTCLASSTASK") &&
        itemClass != EventLetter("EVENTCLASSNOTE") && itemClass != EventLetter("EVENTCLASSJOURNAL"))
      continue;
    const std::string id = GetResultField(row, "EVN_ID", index);
    const std::string recurrenceID = GetResultField(row, "EVNRCR_ID", index);
    TVersitExpand occurrence;
    const bool withOccurrence = Expand && !recurrenceID.empty();
    if (withOccurrence) {
      occurrence.DTStart =
          DBDateToDateTime(RowNumber(row, "EvnStartDate", index), RowNumber(row, "EvnStartTime", index));
      occurrence.DTEnd = DBDateToDateTime(RowNumber(row, "EvnEndDate", index), RowNumber(row, "EvnEndTime", index));
      // Both values hold for a row of the occurrence class; for another class they are the
      // fallback when no series event is found.
      occurrence.OriginalStart = occurrence.DTStart;
      occurrence.EventID = id;
      if (itemClass != EventLetter("EVENTCLASSOCCURRENCE"))
        ResolveOccurrenceMaster(SessionID, occurrence, recurrenceID);
    }
    // Ids are compared without regard to case.
    if (!Expand && !exported.insert(LowerCaseAscii(id)).second) continue;
    std::string ignored;
    std::unique_ptr<TXVersitParser> obj;
    // The object is wanted here, not the text, because calendars have to be merged before they are
    // written.
    ExportEventVersit(ignored, SessionID, id, Params, &obj, withOccurrence ? &occurrence : nullptr);
    if (!obj) continue;
    // What the item turned out to be decides, not the class the list gives
    // it: a calendar is never written among the notes.
    auto* calendar = dynamic_cast<TvCalendar*>(obj.get());
    if (!calendar) {
      notes += obj->GetVersit(true);
      ++notesExported;
      continue;
    }
    if (!master) {
      // Both pointers name the same object, so obj gives up ownership before master takes it;
      // otherwise it would be deleted twice.
      obj.release();
      master.reset(calendar);
    } else {
      MergeCalendar(*master, *calendar);
    }
  }
  // A list of notes alone answers with the notes; any calendar item makes
  // the answer a calendar, and notes listed with it are left out (logged).
  if (!master && (lastClass == EventLetter("EVENTCLASSNOTE") || notesExported > 0)) return notes;
  // Reached without a calendar when no note was exported either: empty Rows, for one, give an
  // empty calendar and not an empty text.
  if (!master)
    master = std::make_unique<TvCalendar>();
  else if (notesExported > 0)
    LogError(kNotesDroppedText + std::to_string(notesExported));
  return master->GetVersit(true);
}

}  // namespace gs
