// Part of unit SMTPUnit; include SMTPUnit.h.
// Calendar invitations that local targets answer themselves instead of
// storing them: a resource (room, equipment, car) books or declines the
// requested time in its own groupware calendar and the groupware mails the
// reply; a group with group chat passes on the invitations it organizes and
// declines proposals of another time. Every step is a groupware command over
// the command pipe; the groupware stores, computes free/busy time and sends.
//
// Only an organizer the server can vouch for counts: the sender who
// authenticated, or an envelope sender that content security verified. A
// request whose ORGANIZER is anyone else is declined (resources) or
// delivered like any other message (group chat).
//
// The groupware administrator logs in by the one rule of
// runtime/GroupwareLogin.h (a service token, else a private secrets file).
#pragma once

#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "platform/VclBase.h"
#include "runtime/GroupwareLogin.h"

namespace gs {

struct TSMTPConnection;
class TvCalendarObject;

// The groupware's commands ("LoginUser" and "LogoutUser" are the runtime's,
// ControlTools.h; "SubstituteUser" and "OpenGroup" its GroupwareLogin.h).
inline constexpr char kCalendarMimeType[] = "text/calendar";
inline constexpr char kGroupwareFolderListCommand[] = "GetFolderList";
inline constexpr char kGroupwareOpenFolderCommand[] = "OpenFolder";
inline constexpr char kGroupwareProcessCommand[] = "ProcessvCalendar";
inline constexpr char kGroupwareFreeBusyCommand[] = "GetGroupVFreeBusy";
inline constexpr char kGroupchatError[] = "HandleGroupchatMessage error:";
// Written when a resource cannot reach the groupware: the request then
// stays unanswered, and only this line tells.
inline constexpr char kResourceGroupwareUnreachable[] = "HandleResource error: groupware not reachable for ";
// The groupware's folder type of calendars.
inline constexpr char kEventsFolderType[] = "E";
// The localisation key of the reason a group chat gives for declining a
// proposal of another time, and its English text.
inline constexpr char kGroupchatDeclineReasonKey[] = "groupchat_imip_decline_reason";
inline constexpr char kGroupchatDeclineReasonDefault[] = "Group chats do not accept proposals of another time.";

// One groupware command over the command pipe; empty when the groupware
// did not answer, and then *Reached False.
std::string SMTPGroupwareCommand(const char* Name, const std::string& A1, const std::string& A2 = std::string(),
                                 const std::string& A3 = std::string(), const std::string& A4 = std::string(),
                                 bool* Reached = nullptr);
// The groupware administrator's session id by the engine's settings; empty
// when the login failed. *Reached tells whether the groupware answered.
std::string SMTPGroupwareAdministratorLogin(bool* Reached = nullptr);

// Books or declines the request of one resource. True when the resource's
// events folder was opened and the groupware had a reply to send; local
// delivery does not look at it.
bool HandleResource(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address);

// Answers an invitation that the group organizes itself (Handled True);
// anything else is left for the group's normal delivery. False only when
// the group's groupware session could not be opened.
bool HandleGroupchatMessage(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address,
                            bool& Handled);

// What HandleResource holds while it answers one request.
struct TResourceRequest {
  std::string FolderSession;  // the resource's events folder
  std::string Calendar;       // the calendar text as received
  const TvCalendarObject* Item = nullptr;  // its first component
};

// Stores the request as accepted (so the groupware gives it a UID) and looks
// at the folder's busy time for a year from its day: True when a period of
// the request overlaps another busy period; Conflict is that other period,
// start and end as UTC date-times joined by "/". Periods that only touch do
// not collide.
bool FindResourceCollision(const TResourceRequest& Request, std::string& Conflict);

// One busy period of a folder's free/busy time.
struct TBusyPeriod {
  TDateTime Start = 0;
  TDateTime End = 0;
  std::string UID;  // the groupware's X-SERVER-UID of the event that makes it busy
};

// The most periods taken from one free/busy answer.
inline constexpr size_t kMaxBusyPeriods = 100000;

// The FREEBUSY children of /VCALENDAR/VFREEBUSY in the groupware's free/busy
// XML: "start/end" values with the event's X-SERVER-UID attribute. Text
// that is no such XML gives no periods.
void ParseFreeBusyPeriods(const std::string& FreeBusy, std::vector<TBusyPeriod>& Periods);

// The address the server vouches for as the message's sender, bare and in
// lower case: the authenticated sender, else the envelope sender when
// content security verified it; empty when there is none.
std::string VouchedSenderAddress(TSMTPConnection& Connection);

// Fills the resource and group-chat entries of the delivery table, and
// clears them again.
void InitializeSMTPInvitations();
void FinalizeSMTPInvitations();

}  // namespace gs
