// Unit GWEventInfo: the read calls of the API for event-table items: a
// folder session's event list and one event's full row, the row converted
// into the session's zone when asked, with the lock owner's address, and
// hidden when it is another owner's private or confidential item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gs {

class TGWSessionObject;

// Request options read by GetEventInfo.
inline constexpr const char* kUseZoneOption = "use_tzid";
inline constexpr const char* kLockOwnerIDColumn = "evnlockown_id";
inline constexpr const char* kEventLockOwnerEmailColumn = "evnlockown_email";

// The folder session's events matching Filter (a condition of the item
// grammar) with the columns of Fields added; Options are the list options
// (ordering, paging, "private_busy"), Flags those of QueryEventList.
std::string GetEventList(const std::string& GroupSessionID, const std::string& Filter, const std::string& Fields,
                         const std::string& Options, int32_t Flags);
// The header and the event's row, or empty (LastError 4 when there is no
// such event, 3 when it is hidden). NoMasking shows others' private and
// confidential events to sessions without the Admin right.
std::string GetEventInfo(const std::string& GroupSessionID, const std::string& EventID, const std::string& Options,
                         bool NoMasking);

// Whether another event of the group session (not ExcludeID) has that
// location (a file item's name); FoundID (may be null) gets its id. The
// primary group's folder listing queues no files synchronisation meanwhile.
bool FindEventByLocation(TGWSessionObject& Session, size_t GroupIndex, const std::string& Location,
                         const std::string& ExcludeID, std::string* FoundID);

}  // namespace gs
