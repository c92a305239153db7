// Unit GWEventListVersit: a list of event-table rows of one folder (the
// result text of an item-list query) as one versit document: events, tasks
// and journals merged into one vCalendar, or notes as vNotes one after the
// other. In expand mode the rows are occurrences of recurring series.
#pragma once

#include <string>

#include "groupware/records/GWEventValues.h"

namespace gs {

// The versit text of the listed items. Params go unchanged to each item's
// export. Outside expand mode an item listed twice is exported once and
// rows that are not events, tasks, notes or journals are skipped.
std::string ExportEventsVersit(const std::string& SessionID, const std::string& Rows, const std::string& Params,
                               bool Expand);

// Makes Occurrence an occurrence of the series event with the recurrence id
// RecurrenceID: its EventID, and the series' time of day on the
// occurrence's date as OriginalStart. Unchanged when the folder has no such
// event or the id is not an id.
void ResolveOccurrenceMaster(const std::string& SessionID, TVersitExpand& Occurrence, const std::string& RecurrenceID);

}  // namespace gs
