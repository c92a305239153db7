// Unit GWItemLists: item lists that do not depend on which table a folder
// keeps its items in. A folder session's list goes to the event list, the
// contact list, or for a union folder to the union list of both tables;
// the ids of a list come back as a string list; an id list becomes a
// condition on the item id column.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitLists.h"

namespace gs {

// The "calendar.xml" keys of the class values that tell items apart.
inline constexpr const char* kOccurrenceClassKey = "EVENTCLASSOCCURRENCE";
inline constexpr const char* kEventClassKey = "EVENTCLASSEVENT";
inline constexpr const char* kContactClassKey = "CONTACTCLASSCONTACT";

// Ids per condition built from an id list: long lists go in several
// statements, each well within the condition grammar's bounds.
inline constexpr size_t kItemIDConditionChunk = 200;

// The items of a group session's folder from both tables, in contact
// column names (ITM_ID, ITMGRP_ID, ItmFolder, ItmClass, ItmOWN_ID,
// ItmShareType, ItmTitle, Itm_Modified). Filter is a condition in the
// item-filter grammar over the contact columns; ListOptions carry order and
// paging; CountOnly gives the one column "Count_". ColumnFormat adds
// columns to both tables: ","-separated items, each "%s" and the rest of a
// column name ("%s_Created"), the "%s" standing for "Itm" and "Evn". Empty
// on failure (LastError 5 for a refused condition or format).
std::string GetUnionList(const std::string& GroupSessionID, const std::string& Filter, const std::string& ListOptions,
                         bool CountOnly, const std::string& ColumnFormat);
// The folder session's items: the union list for a union folder, the
// event list for an event folder type, else the contact list. Any other
// group session: empty.
std::string GetItemList(const std::string& GroupSessionID, const std::string& Filter, const std::string& Fields,
                        const std::string& ListOptions);
// The ids of the listed items (their "ITM_ID", else "EVN_ID"), in order.
// Kind is a folder class letter: empty or the union class lists by folder
// type, an event class the events, any other the contacts.
std::unique_ptr<TAnsiStringList> GetItemIDs(const std::string& GroupSessionID, const std::string& Filter,
                                            const std::string& Fields, const std::string& ListOptions,
                                            const std::string& Kind);
// The ids of a result text (header line first).
std::unique_ptr<TAnsiStringList> ResultItemIDs(const std::string& Text);

// The ids of a ";"-separated list, empty ones skipped.
std::vector<std::string> SplitItemIDs(const std::string& List);

// Filter (a condition in the item-filter grammar, may be empty) narrowed
// to the listed ids (";"-separated, empty ones skipped): each id as
// IDColumn = its quoted literal, joined by " Or ", and "Filter And (...)"
// when a filter is given. The result is read by the grammar again.
std::string BuildItemIDCondition(const std::string& Filter, const std::string& IDList,
                                 const char* IDColumn = "EVN_ID");
// The same for a list of ids in chunks of at most kItemIDConditionChunk;
// one condition (the filter alone) when the list is empty.
std::vector<std::string> BuildItemIDConditions(const std::string& Filter, const std::vector<std::string>& IDs,
                                               const char* IDColumn);

}  // namespace gs
