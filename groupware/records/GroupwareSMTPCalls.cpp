/*
 * Connects the SMTP engine's groupware interface to the free functions of the groupware records.
 * Initialisation serves one static object, whose methods mostly pass their arguments on; the
 * calendar methods first make sure that the calendar core is set up, and the folder search first
 * splits the list text into rows.
 */
#include "groupware/records/GroupwareSMTPCalls.h"

#include "groupware/records/CalendarCore.h"
#include "Components/Lib/StringUnitText.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareOnBehalf.h"
#include "groupware/records/NotificationMessagesUnit.h"

namespace gs {

namespace {

// The base class has a protected destructor, so no object of it can be declared by itself; this
// final class exists to be instantiated.
class TServedGroupware final : public TGroupwareSMTPCalls {};
constinit TServedGroupware gCalls;

}  // namespace

bool TGroupwareSMTPCalls::OpenGroupwareSession(const std::string& Email, std::string& SessionID,
                                               std::string& GroupSessionID) {
  return OpenAllGroupsAs(Email, SessionID, GroupSessionID);
}

bool TGroupwareSMTPCalls::SendNotificationMessage(int32_t Service, const std::string& Account, int32_t Action,
                                                  int32_t Object, const std::string& Params, int32_t Flags) {
  // The interface carries action and object as plain integers; here they become the notification
  // enumerations again.
  return gs::SendNotificationMessage(Service, Account, static_cast<TNotificationAction>(Action),
                                     static_cast<TNotificationType>(Object), Params, Flags);
}

void TGroupwareSMTPCalls::InitCalendarCore() { EnsureCalendarCore(); }
void TGroupwareSMTPCalls::LoadCalendarDefinitions() { EnsureCalendarCore(); }

std::string TGroupwareSMTPCalls::CalendarDefinition(const std::string& Key) {
  EnsureCalendarCore();
  // The gs:: prefix is needed: unqualified, the name would find this method itself and recurse
  // without end.
  return gs::CalendarDefinition(Key);
}

std::string TGroupwareSMTPCalls::CalendarDateFormat() {
  EnsureCalendarCore();
  return gs::CalendarDefinition("NOTIFICATIONDATEFORMAT");
}

int32_t TGroupwareSMTPCalls::RightsValueForLevel(int32_t Level) {
  return static_cast<int32_t>(gs::RightsValueForLevel(Level));
}

bool TGroupwareSMTPCalls::ParseResultHeader(std::string& Text, THeaderIndexList& Index, bool KeepHeader) {
  return gs::ParseResultHeader(Text, Index, KeepHeader);
}

std::string TGroupwareSMTPCalls::GetResultField(const std::string& Row, const std::string& Column,
                                                const THeaderIndexList& Index) {
  return gs::GetResultField(Row, Column, Index);
}

void TGroupwareSMTPCalls::AppendEncodedParam(std::string& Params, const std::string& Name, const std::string& Value) {
  gs::AppendEncodedParam(Params, Name, Value);
}

std::string TGroupwareSMTPCalls::FindDefaultFolderID(const std::string& FolderList, const std::string& FolderType) {
  // ParseResultHeader takes its text by non-const reference, so it works on a copy and the
  // caller's list stays as it was.
  std::string rows = FolderList;
  THeaderIndexList index;
  // Without a readable header the columns cannot be found, and the answer is an empty ID.
  if (!gs::ParseResultHeader(rows, index, false)) return std::string();
  TAnsiStringArray lines;
  SplitToArray(rows, '\n', lines, true);
  return gs::FindDefaultFolderID(lines, index, FolderType);
}

void InitializeGroupwareSMTPCalls() { SetSMTPGroupware(&gCalls); }

void FinalizeGroupwareSMTPCalls() {
  // Only this unit's own serving is undone (a test may serve another).
  if (&SMTPGroupware() == &gCalls) SetSMTPGroupware(nullptr);
}

}  // namespace gs
