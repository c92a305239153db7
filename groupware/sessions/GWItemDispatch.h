// Unit GWItemDispatch: the item calls that look at the folder type first:
// one item's row, the versit export of one item or of a folder, and the
// delete of one item or of every item of a folder, each handed to the
// event or the contact side (a union folder holds both).
#pragma once

#include <string>

namespace gs {

// The item's row (others' private items masked), for folder sessions and
// super-user sessions; empty when none.
std::string GetItemInfo(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Options);
// The vCalendar or vCard text of the item, of the listed items (";"-
// separated), or of every item of the folder session (ItemID empty).
std::string GetItemsVersit(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Options);
// One event as vCalendar text; empty on failure (LastError 4).
std::string GetEventVersit(const std::string& GroupSessionID, const std::string& EventID, const std::string& Options);
// Many events as one vCalendar text: with ";ITEMLIST" in Options the
// listed ids (";"-separated; empty: every event of the folder), else the
// occurrences in an interval; ";EXPAND" exports each occurrence.
std::string GetEventsVersit(const std::string& GroupSessionID, const std::string& IntervalOrIDs,
                            const std::string& Filter, const std::string& Options);
// With an item id: DeleteEvent or DeleteContact by the item's table.
// Without: every item of the folder session (Delete needed; locked items
// of a files folder one by one).
bool DeleteFolderItems(const std::string& GroupSessionID, const std::string& ItemID, bool KeepChildren,
                       const std::string& Options);

}  // namespace gs
