// Unit GWItemAttributes: the groupware API's calls on item attributes
// (typed texts stored apart from the item row, read and written only for
// items of the caller's open group) and the text of a session's last error.
#pragma once

#include <string>

namespace gs {

// Names of the attribute parameters of AddItemAttribute.
inline constexpr const char* kAtrTypeParam = "AtrType";
inline constexpr const char* kAtrParamParam = "AtrParam";
inline constexpr const char* kAtrIDParam = "AtrID";

// The attribute rows of an item of the group session (Filter: a condition
// on the attribute columns), with their data unless NoData; empty on
// failure (LastError 5: no item of the group, or a refused condition).
std::string GetItemAttributes(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Filter,
                              bool NoData);
// Adds an attribute to an item of the group session, or replaces the one
// Params names ("AtrType", "AtrParam", "AtrID", "&"-joined, values
// URL-encoded): its id, empty on failure (LastError 5 no item, 3 no right
// to write, 4 database).
std::string AddItemAttribute(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Data,
                             const std::string& Params);
// Deletes one attribute (AtrID), those of a type (AtrType) or, both empty,
// all of an item of the group session; rights as for adding.
bool RemoveItemAttributes(const std::string& GroupSessionID, const std::string& ItemID, const std::string& AtrID,
                          const std::string& AtrType);
// The data of an event's time-zone attribute (the VTIMEZONE text an import
// stored with it); empty when it has none. Read apart from any session: the
// zone conversion asks for it by the event's id alone.
std::string GetEventTimeZoneAttribute(const std::string& EventID);
// "code", "4:" + the session's own last database error, or "15:" + its
// error info; empty for an unknown session.
std::string GetLastError(const std::string& SessionID);

}  // namespace gs
