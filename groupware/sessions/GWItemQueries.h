// Unit GWItemQueries: steps the item calls of the groupware API share: a
// caller's condition and list options made ready for a list statement (the
// condition read and rewritten by GWItemFilter, with its tag and bit-test
// markers), the list of a union folder, the attribute rows of an item and
// their storage in URL-encoded chunks, the system columns of written items,
// the lookup of a note by its title, tag-link deletes and the display name
// of a group address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "groupware/records/CalendarDB.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWItemFilter.h"

namespace gs {

// LastError codes of the item calls.
inline constexpr int32_t kItemErrRights = 3;
inline constexpr int32_t kItemErrDatabase = 4;
inline constexpr int32_t kItemErrParams = 5;
inline constexpr int32_t kItemErrInfo = 15;

inline constexpr const char* kEventItemTableName = "GW_Events";
inline constexpr const char* kContactItemTableName = "GW_ContactItems";
inline constexpr const char* kAttributeTable = "GW_ItemAttributes";
// The refusal of a caller's condition: the reason and the condition with
// its literals masked.
inline constexpr const char* kItemFilterRefusedText = "Item condition refused (%s): %s";

// List-option keys (compared after lowering A-Z).
inline constexpr const char* kListOrderKey = "order";
inline constexpr const char* kListLimitKey = "limit";
inline constexpr const char* kListPositionKey = "position";
inline constexpr const char* kListTZKey = "use_tzid";
inline constexpr const char* kListPrivateBusyKey = "private_busy";

// Attribute data is stored URL-encoded in chunks of this many characters.
inline constexpr size_t kAttributeChunkSize = 255;

// The list options ("key=value" items separated by ";") into Attributes:
// the order only as a list of OrderColumns (else none), numbers 0 when not
// numeric; an item with an empty key ends the reading.
void ReadListOptions(const std::string& ListOptions, const std::vector<std::string>& OrderColumns,
                     TResultAttributes& Attributes);

// A caller's condition on rows of Table, rewritten ("And " + condition, or
// empty). Refused: False, Filter emptied, LastError 5 and a log line.
bool CheckSessionFilter(TGWSessionObject& Session, std::string& Filter, const TItemFilterGrammar& Grammar);

// Makes Filter (a condition on the event table, or the contact table unless
// IsEvent) ready to follow a list statement of the group session GroupIndex:
// "And " + the rewritten condition, with "{TAG}" and "{BITAND}" markers
// expanded (both refused when GroupIndex is -1). With Reset the list options
// are read into Attributes afresh. False when the condition was refused
// (Filter empty, LastError 5, logged).
bool PrepareItemFilter(TGWSessionObject& Session, int32_t GroupIndex, bool IsEvent, std::string& Filter,
                       const std::string& ListOptions, TResultAttributes& Attributes, bool Reset);

}  // namespace gs
