/*
 * Saves events given as encoded fields or as versit text. Both entry points first resolve the
 * group session, then test the rights, then write. AddEventInfo works in two calls: one with
 * fields runs the statement and returns the id, and one with that id and no fields runs the
 * follow-up steps in AfterSave, such as revision, notification and reminders. An empty id means a
 * new event throughout. LastError is set ahead of the steps, so that an empty result comes with a
 * reason.
 */
#include "groupware/sessions/GWEventWrite.h"

#include <ctime>
#include <exception>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWEventVersit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWItemLocks.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GWRevisions.h"
#include "groupware/records/NotificationMessagesUnit.h"
#include "groupware/sessions/GWEventInfo.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GWTimeZones.h"
#include "groupware/sessions/GWWriteParams.h"
#include "mime/MimeUnitText.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr const char* kWriteEventIDColumn = "EVN_ID";
constexpr const char* kRecurrenceLinkParam = "EVNRCR_ID=";
constexpr const char* kFileNameField = "EvnLocation";
constexpr const char* kTimeFormatField = "EvnTimeFormat";
constexpr const char* kStartTimeField = "EvnStartTime";
constexpr const char* kZoneStartTimeField = "_TZEvnStartTime";
constexpr const char* kWriteFolderColumn = "EvnFolder";

std::string FieldValue(const std::string& Params, const char* Name) {
  return URLParamValue(Name, Params, '&', false, std::string(), true);
}

// The group session of the call, redirected to the member folder that holds
// the event when it is a virtual folder's; an event named by id must be of
// the session's group (LastError 5 otherwise).
bool ResolveEvent(const std::string& GroupSessionID, const std::string& EventID, TGWSessionRef& Session,
                  int32_t& GroupIndex) {
  if (!GetGroupSession(GroupSessionID, Session, GroupIndex)) return false;
  // A new event has no row to look for, so the session stays as resolved and the group test is
  // skipped.
  if (EventID.empty()) return true;
  // Session and index are both handed over to be redirected, so the session is tested again below,
  // and callers must use these two and not the GroupSessionID they were given.
  if (Session->GroupSessions[GroupIndex].VirtualFolder) ResolveVirtualFolderItem(Session, GroupIndex, EventID);
  if (!Session) return false;
  Session->LastError = kItemErrParams;
  return IsItemOfGroup(*Session.Get(), GroupIndex, EventID);
}

// Write for a new event; Modify, or the owner's own event, for an existing one.
bool MayWriteEvent(TGWSessionObject& Session, int32_t GroupIndex, const std::string& EventID) {
  Session.LastError = kItemErrRights;
  const TGroupSession& group = Session.GroupSessions[GroupIndex];
  if (EventID.empty()) return group.Rights.Write;
  // Tested before ownership because the right is already in memory, while the own-item test may
  // run a query.
  if (group.Rights.Modify) return true;
  // The own-item test runs a list, which leaves its own code behind.
  const bool own = IsOwnerItem(Session, group.GroupSessionID, GroupIndex, EventID);
  Session.LastError = kItemErrRights;
  return own;
}

// The steps that follow a committed write.
std::string AfterSave(TGWSessionObject& Session, int32_t GroupIndex, const std::string& EventID, bool ForceRevision,
                      const std::string& Comment, const TGWWriteOptions& Options) {
  // The follow-up is a call of its own, so the lock is tested here again: the item may have been
  // locked since its fields were written.
  if (!CanChangeLockedItem(Session, GroupIndex, EventID)) {
    Session.LastError = kItemLockedError;
    return std::string();
  }
  if (IsRevisionFolder(Session, GroupIndex)) CreateItemRevision(Session, GroupIndex, EventID, ForceRevision, Comment);
  // A copy, so the values used below do not depend on the session's list staying unchanged during
  // the calls.
  const TGroupSession group = Session.GroupSessions[GroupIndex];
  // The text is event id, folder type, folder and the caller's notification option, joined by ";".
  // It goes to the address of the group's owner.
  QueueNotification(Session, stCalendar, GetOwnerEmail(&Session, group.GroupOwner), naAdd, ntItem,
                    EventID + ";" + group.FolderType + ";" + group.GroupFolder + ";" + Options.Notif);
  if (!group.FolderType.empty() && group.FolderType == CalendarDefinition(kEventClassGroupChatKey))
    AddEventLinkItem(Session, GroupIndex, EventID);
  QueueReminderRefresh(Session, GroupIndex, EventID, group.GroupFolder, false);
  return EventID;
}


}  // namespace

std::string AddEventInfo(const std::string& GroupSessionID, std::string Params, const std::string& EventID,
                         const std::string& RcrID, const std::string& Options, const std::string& Trusted) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveEvent(GroupSessionID, EventID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  std::string result;
  try {
    if (!MayWriteEvent(s, index, EventID)) return std::string();
    TGWWriteOptions options = ReadWriteOptions(Options, Trusted, s.Super);
    bool forceRevision = false;
    std::string comment;
    bool found = false;
    // The presence of the field, not its value, makes this a revision request: "1" forces the
    // revision and other values do not. The comment is read before Params is cleared. Clearing
    // drops other fields sent along, so the call ends in AfterSave.
    URLParamValue(kForceRevisionField, Params, '&', false, std::string(), true, &found);
    if (found) {
      forceRevision = FieldValue(Params, kForceRevisionField) == "1";
      comment = FieldValue(Params, kRevisionCommentField);
      Params.clear();
    }
    if (FieldValue(Params, kForceReplaceField) == "1") {
      options.ForceReplace = true;
      // The field is an option and no column, so it is taken out before the statement is built. If
      // it was the only field, Params is now empty and the follow-up branch runs.
      Params = URLParamValue(kForceReplaceField, Params, '&', true, std::string(), true);
    }
    if (Params.empty()) {
      if (EventID.empty()) return std::string();
      return AfterSave(s, index, EventID, forceRevision, comment, options);
    }

    s.LastError = kItemErrDatabase;
    const int64_t now = options.Now != 0 ? options.Now : static_cast<int64_t>(std::time(nullptr));
    const bool insert = EventID.empty();
    const TGroupSession group = s.GroupSessions[index];
    std::string extra;
    if (insert) {
      extra = BuildSystemFields(s, index, "EVN", "Evn", true, now);
      // A group session without a folder writes into the group's default
      // folder, which the table keeps as an empty folder name.
      if (group.GroupType != gtFolder) extra += std::string("&") + kWriteFolderColumn + "=";
      if (!RcrID.empty()) extra += std::string("&") + kRecurrenceLinkParam + URLEncode(RcrID);
    } else if (!options.XParams.empty()) {
      // Supplied XParams stand in for the system fields of an existing event. This branch passes
      // over the lock test, and the system fields are not added to the update further down.
      extra = options.XParams;
    } else if (!CanChangeLockedItem(s, index, EventID)) {
      s.LastError = kItemLockedError;
      return std::string();
    }

    std::string id = EventID;
    const std::string action = FieldValue(Params, kMeetingActionField);
    // Runs before the times are read and the statement is built, because it is handed the id,
    // Params and extra that those steps use.
    if (!action.empty() && GWSessionEntries().EventMeetingAction)
      GWSessionEntries().EventMeetingAction(s, index, id, action, Params, extra);

    const std::string format = FieldValue(Params, kTimeFormatField);
    std::string start = FieldValue(Params, kStartTimeField);
    if (start.empty()) start = FieldValue(Params, kZoneStartTimeField);
    // A start that is empty or not a number becomes -1, which rules out the zone conversion below;
    // "540" gives 540. The event is then kept with its dates as sent.
    const int32_t startTime = IsNumeric(Trim(start)) ? AnsiToInt(Trim(start)) : -1;
    if (AnsiToInt(FieldValue(Params, kUseTZIDField)) != 0 && s.IsTZ && startTime >= 0 &&
        (format.empty() || format == CalendarDefinition("EVENTTIMEFORMATTZ") ||
         format == CalendarDefinition("EVENTTIMEFORMATLOCAL")))
      ConvertEventTimes(true, id, format, nullptr, 0, Params, nullptr, nullptr, s, false, 0);

    if (group.FolderType == CalendarDefinition(kEventClassFileKey) && !options.AllowDuplicity) {
      std::string other;
      // In a file folder the location is the file name, which must be unique unless duplicates are
      // allowed. The event's own id is excluded, so saving a file under its present name is no
      // clash.
      if (FindEventByLocation(s, static_cast<size_t>(index), FieldValue(Params, kFileNameField), id, &other) &&
          !other.empty()) {
        if (!options.ForceReplace) {
          s.LastError = kFileNameTakenError;
          return std::string();
        }
        if (GWSessionEntries().DeleteEvent) GWSessionEntries().DeleteEvent(group.GroupSessionID, other, std::string());
        // The delete may have left a code of its own, so the one for the coming write is set
        // again.
        s.LastError = kItemErrDatabase;
      }
    }

    std::string sql;
    // An update is also tied to the group, so a matching id in another group changes nothing.
    BuildItemSQL(sql, Params, id, kEventItemTableName, kWriteEventIDColumn, extra, insert,
                 insert ? std::string() : " And EvnGrp_ID = " + GWSQLLiteral(group.GroupID));
    if (!insert && options.XParams.empty() && !options.NoEditCounter && !sql.empty())
      sql = AddUpdateSetClause(sql, BuildSystemFields(s, index, "EVN", "Evn", false, now));
    // The id is returned only after the statement has run. For a new event it started empty and is
    // taken as it stands after the calls above.
    if (!sql.empty() && ExecSessionSQL(s, sql, false)) result = id;
  } catch (const std::exception&) {
  }
  return result;
}

std::string AddEventVersit(const std::string& GroupSessionID, const std::string& Data, const std::string& EventID,
                           const std::string& Options) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveEvent(GroupSessionID, EventID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  std::string result;
  try {
    if (!MayWriteEvent(s, index, EventID)) return std::string();
    s.LastError = kItemErrDatabase;
    // The id comes from the resolved group session, since a virtual folder may have been
    // redirected to the member folder that holds the event.
    ImportEventVersit(result, s.GroupSessions[index].GroupSessionID, EventID, Data, Options);
  } catch (const std::exception&) {
    // An id already filled in is dropped, so a failed import does not look like a saved event.
    result.clear();
  }
  return result;
}

}  // namespace gs
