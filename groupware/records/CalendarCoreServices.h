// The calendar core's shared services: the process-wide list of pending
// reminders (filled and worked by the reminder service) and its update when
// items, groups or owners change; phone codes to contact columns; the owner
// prefix of group titles; whether an address may use groupware; and an
// owner's default folders picked from a folder list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "groupware/records/GWResultText.h"
#include "platform/VclBase.h"

namespace gs {

// One pending reminder. Times named "Unix" and Time/LastAck are seconds
// since 1970-01-01 UTC; the Evn*Date/Time fields are groupware dates.
class TReminderObject : public TObject {
public:
  bool Already = false;
  uint32_t UnixStartTime = 0;
  TDateTime EventTime = 0;
  TDateTime ReminderTime = 0;
  uint32_t Time = 0;
  uint32_t LastAck = 0;
  std::string EVN_ID, GRP_ID, OWN_ID, RMN_ID, RCR_ID, FdrID;
  std::string TZ;
  std::string ActionType, ActionValue;
  std::string Email;
  std::string Title, EventType, EventClass, Location, Note;
  std::string EvnTimeFormat, EvnFolder, EvnDescFormat;
  int32_t EvnStartDate = 0, EvnEndDate = 0, EvnStartTime = 0, EvnEndTime = 0;
  std::string MeetingId, MeetingOrganizer;
};

// The process-wide reminder list (owns its objects); made at unit start-up.
TLockedObjectCollection& ReminderList();

// Without Update and with every filter empty: drops every reminder.
// Otherwise each reminder whose EVN_ID, GRP_ID and EvnFolder equal the
// non-empty filters gets Email := NewEmail (Update) or is dropped. True when
// anything changed.
bool UpdateOrRemoveReminders(bool Update, const std::string& ItemID, const std::string& GroupID,
                             const std::string& NewEmail, const std::string& Folder);

// The contact-location column of a phone code (any letter case);
// "LctPhnOther" for the other phone and any unknown code.
std::string PhoneFieldName(const std::string& PhoneCode);
// The owner prefix followed by the name: the title of an owner's primary
// group.
std::string PrefixedGroupTitle(const std::string& Name);
// A user account's groupware access in the address's domain; True for
// other account kinds and for an address without an account, False when
// the lookup itself failed.
bool IsGroupwareAllowed(const std::string& Address);

// The FDR_ID of the first row of the type marked default; empty when none.
std::string FindDefaultFolderID(const std::vector<std::string>& Rows, const THeaderIndexList& Index,
                                const std::string& FolderType);

// One folder kind's answer: the folder and whether it is the one marked
// default.
struct TDefaultFolder {
  std::string ID;
  bool IsDefault = false;
  bool operator==(const TDefaultFolder&) const = default;
};
enum TDefaultFolderKind : uint8_t { dfkEvents, dfkContacts, dfkTasks, dfkNotes, dfkJournal, dfkFiles };
using TDefaultFolders = std::array<TDefaultFolder, dfkFiles + 1>;
// From a folder list result text: per kind the single folder marked
// default, else the one with the kind's fixed name, else the first
// top-level one.
TDefaultFolders FindDefaultFolders(const std::string& FolderList);

void InitializeCalendarCoreServices();
void FinalizeCalendarCoreServices();

}  // namespace gs
