// Unit GWEventVersit: one event-table item (event, task, journal entry,
// note, file or group-chat item) to the text a client asks for (vCalendar,
// vNote, the mobile-sync XML forms, generic XML, plain text) and back into
// rows, inside one session transaction of the groupware API.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "groupware/records/GWEventValues.h"
#include "versit/VersitUnit.h"

namespace gs {

// Column names of the import's result table.
inline constexpr const char* kExResultHeader = "EVN_ID&ItemModified&";

// Result is the exported text, empty on any failure (unknown group session,
// no row, a confidential item of someone else). Obj (may be none) receives
// the TvCalendar or TvNote built; Expand (may be none) asks for one
// occurrence; ParentClass is the class an exception event's type comes from.
void ExportEventVersit(std::string& Result, const std::string& SessionID, std::string EventID,
                       const std::string& Params, std::unique_ptr<TXVersitParser>* Obj = nullptr,
                       const TVersitExpand* Expand = nullptr, const std::string& ParentClass = std::string());

// Result is the id of the written (or matched) item, or with ";EXRESULT" the
// result table; empty when nothing was written. EventID empty creates.
// ImportExceptions admits objects that replace an occurrence of a series.
void ImportEventVersit(std::string& Result, const std::string& SessionID, std::string EventID, std::string Data,
                       const std::string& Params, bool ImportExceptions = false);

// The ";PARAMS=" pairs whose names a client may write (the item's own
// columns, without keys, links and names with "_"); the others are dropped
// and logged.
std::string AllowedExtraParams(const std::string& Extra);
// The same over another item's columns (lower-case names).
std::string AllowedExtraParams(const std::string& Extra, const std::set<std::string>& Columns);

}  // namespace gs
