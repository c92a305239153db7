// Unit GWReminders: the pending reminders of events. Writing or deleting an
// event drops its entries from the process-wide reminder list; a write then
// expands the event's occurrences of the coming two weeks, turns every
// reminder row into its moment and adds the moments still due today as
// reminder objects, which the calendar core fires.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "Components/Lib/ObjectCollection.h"
#include "groupware/records/CalendarCoreDates.h"
#include "platform/VclBase.h"

namespace gs {

class TGWSessionObject;

// The columns every reminder row is read with.
inline constexpr const char* kReminderColumns =
    "EvnClass,EvnTimeFormat,EvnStatus,EvnType,EvnFolder,EvnLocation,EvnTitle,EvnNote,EvnMeetingId,EvnOrganizer,"
    "RMN_ID,RmnDaysBefore,RmnHoursBefore,RmnMinutesBefore,RmnTime,RmnLastAck,RmnActionType,RmnActionValue,"
    "EvnDescFormat";
// Occurrences are looked for this many days past the interval, so that a
// reminder due inside it for a later occurrence is found.
inline constexpr int32_t kReminderLookAheadDays = 14;
inline constexpr const char* kTrashFilter = " And (EvnFolder <> '@@trash@@') ";
inline constexpr const char* kReminderObtainedText = "ProcessGroupReminders -obtained data for %s (%s,%s) ";

// The clock reminders are computed against (local time); a test serves its
// own. Gives the clock served before (nullptr: the system clock).
using TReminderClock = TDateTime (*)();
TReminderClock SetReminderClock(TReminderClock Clock);
TDateTime ReminderNow();

// Keys of absolute reminders already added by one computation.
using TReminderSeenSet = std::unordered_set<std::string>;

// The entry table's reminder refresh: the event's entries leave the list
// and, unless DeleteOnly, its reminders due later today come back.
void RefreshEventReminders(const std::string& GroupID, const std::string& EventID, const std::string& Email,
                           const std::string& OwnerID, const std::string& Folder, bool DeleteOnly);
// Adds the reminders of GroupID due in Interval (empty: today) and after
// Now (0: any) to List. Filter narrows the events ("And ..." or empty);
// Email (empty: the owner's address) receives them. Never raises.
void ProcessGroupReminders(TLockedObjectCollection& List, TGWSessionObject* Session, const std::string& GroupID,
                           const std::string& Interval, const std::string& Filter, TDateTime Now,
                           const std::string& Email, const std::string& OwnerID);
// Turns the rows of ResultText (event and reminder columns, an occurrence
// a row) into reminder objects due inside the days and minutes given and
// after Now, added to List. Email is filled from OwnerID when empty.
void AddReminderObjects(TGWSessionObject* Session, TReminderSeenSet& SeenSet, int32_t FromDay, int32_t ToDay,
                        int32_t FromMinutes, int32_t ToMinutes, TLockedObjectCollection& List,
                        const std::string& GroupID, TDateTime Now, std::string& Email, const std::string& OwnerID,
                        const std::string& ResultText, const TIntervalOptions& Options);

}  // namespace gs
