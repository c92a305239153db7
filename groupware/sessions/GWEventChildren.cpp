/*
 * Reads, writes and deletes the rows that hang off a calendar event, going through the group
 * session that owns the event. A call first runs ResolveParent, which may swap the session and
 * index for those of a member folder. Writes and deletes then pass MayChange before any SQL is
 * built. Reminders and attendees share AddChild and DeleteChild, steered by a TChildTable, while
 * rules and exceptions have their own paths because a rule is tied to the event by an id kept on
 * the event. The outcome travels in the result and in the session's LastError, which is set ahead
 * of each step that can fail.
 */
#include "groupware/sessions/GWEventChildren.h"

#include <exception>

#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GWWriteParams.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

// One kind of child row.
struct TChildTable {
  const char* Table;
  const char* IDColumn;
  const char* ParentColumn;
  // The three keys name statements for FormatGWStatement. ReadKey and DeleteAllKey take the event
  // id alone, DeleteOneKey takes the event id and then the child id, so a new kind of child must
  // keep that argument order.
  const char* ReadKey;
  const char* DeleteOneKey;
  const char* DeleteAllKey;
};
constexpr TChildTable kReminders = {"GW_Reminders", "RMN_ID", "RmnEvn_ID", "EVENTREMINDERS", "DELETEREMINDER",
                                    "DELETEREMINDERS"};
constexpr TChildTable kAttendees = {"GW_EventContacts", "CNT_ID", "CntEvn_ID", "EVENTCONTACTS", "DELETECONTACT",
                                    "DELETECONTACTS"};
// Rules have no parent column here, unlike the two kinds above: the link is the recurrence id on
// the event, written by LinkRecurrence. Exceptions point to their rule, not to the event.
constexpr const char* kRecurrenceTable = "GW_Recurrences";
constexpr const char* kRecurrenceIDColumn = "RCR_ID";
constexpr const char* kRecurrenceReadKey = "EVENTRECURRENCE";
constexpr const char* kExceptionTable = "GW_Exceptions";
constexpr const char* kExceptionIDColumn = "EXP_ID";
constexpr const char* kExceptionParentColumn = "ExpRcr_ID";
constexpr const char* kExceptionReadKey = "EVENTEXCEPTION";
constexpr const char* kRecurrenceEventKey = "RECURRENCEEVENTID";
constexpr const char* kUpdateRecurrenceLinkKey = "UPDATEEVENTRECURRENCEID";
// RemoveRecurrence runs these in array order, each with the event id as its single argument.
constexpr const char* kRuleRemovalKeys[] = {"DELETEOCCURRENCESEVENTID", "DELETEEXCEPTIONEVENTID",
                                            "DELETERECURRENCEEVENTID"};

// The group right that lets a session change events it does not own; MayChange weighs it against
// ownership.
enum class TChildRight { None, Write, Modify, Delete };

// The group session of the parent event (redirected for a virtual folder),
// with the event checked to be of its group; LastError 5 otherwise.
bool ResolveParent(const std::string& GroupSessionID, const std::string& EventID, TGWSessionRef& Session,
                   int32_t& GroupIndex) {
  if (!GetGroupSession(GroupSessionID, Session, GroupIndex)) return false;
  // Set before the empty check so that a missing id is reported as a parameter error.
  Session->LastError = kItemErrParams;
  if (EventID.empty()) return false;
  // The redirect works on Session and GroupIndex in place, so both may differ afterwards. That is
  // why the session is tested again and LastError is set a second time, now on the session the
  // caller will use.
  if (Session->GroupSessions[GroupIndex].VirtualFolder) ResolveVirtualFolderItem(Session, GroupIndex, EventID);
  if (!Session) return false;
  Session->LastError = kItemErrParams;
  return IsItemOfGroup(*Session.Get(), GroupIndex, EventID);
}

// A value outside the enum falls through to the final return and grants nothing.
bool HasRight(const TGroupSession& Group, TChildRight Right) {
  switch (Right) {
    case TChildRight::None: return true;
    case TChildRight::Write: return Group.Rights.Write;
    case TChildRight::Modify: return Group.Rights.Modify;
    case TChildRight::Delete: return Group.Rights.Delete;
  }
  return false;
}

// The right, or the owner's own event; LastError 3 when neither.
bool MayChange(TGWSessionObject& Session, int32_t GroupIndex, const std::string& EventID, TChildRight Right) {
  Session.LastError = kItemErrRights;
  const TGroupSession& group = Session.GroupSessions[GroupIndex];
  if (HasRight(group, Right)) return true;
  // Ownership is looked up only when the right is missing. LastError is set again afterwards, so a
  // code left by the lookup cannot replace the rights error. It stays set on success too, and
  // callers overwrite it before their next step.
  const bool own = IsOwnerItem(Session, group.GroupSessionID, GroupIndex, EventID);
  Session.LastError = kItemErrRights;
  return own;
}

// The event that a recurrence rule belongs to; empty when none.
std::string RecurrenceEvent(const std::string& RcrID) {
  std::string rows = GWQueryToText(FormatGWStatement(kRecurrenceEventKey, {RcrID}));
  THeaderIndexList index;
  // Returns from inside the loop, so only the first row counts; ResultRows has filled index by the
  // time the body runs.
  for (const std::string& row : ResultRows(rows, index)) return GetResultField(row, "EVN_ID", index);
  return std::string();
}

// EventID is used to find and check the parent, Value is the statement's argument. They are the
// same for reminders and attendees, but for a rule or its exceptions Value is the rule id.
std::string ReadChildren(const std::string& GroupSessionID, const std::string& EventID, const char* Key,
                         const std::string& Value) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveParent(GroupSessionID, EventID, session, index)) return std::string();
  session->LastError = kItemErrDatabase;
  // An event without a rule ends here, with the database code already in LastError. The parent
  // check comes first, so a foreign event is reported as a parameter error instead.
  if (Value.empty()) return std::string();
  try {
    return GWQueryToText(FormatGWStatement(Key, {Value}));
  } catch (const std::exception&) {
    return std::string();
  }
}

// Writes one child row: Extra carries the parent link, Suffix keeps an
// update to the parent's own rows.
std::string WriteChild(TGWSessionObject& Session, const std::string& Params, std::string ChildID, const char* Table,
                       const char* IDColumn, const std::string& Extra, const std::string& Suffix) {
  Session.LastError = kItemErrDatabase;
  std::string sql;
  // ChildID is taken by value because BuildItemSQL works on it: an empty one comes back as the new
  // row's id, which is then the result. An empty sql counts as failure and is not executed.
  BuildItemSQL(sql, Params, ChildID, Table, IDColumn, Extra, false, Suffix);
  return !sql.empty() && ExecSessionSQL(Session, sql, false) ? ChildID : std::string();
}

// Adds a row when ChildID is empty and updates that row otherwise; both need Write or the owner's
// own event.
std::string AddChild(const TChildTable& Kind, const std::string& GroupSessionID, const std::string& EventID,
                     const std::string& Params, const std::string& ChildID) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveParent(GroupSessionID, EventID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  try {
    if (!MayChange(s, index, EventID, TChildRight::Write)) return std::string();
    // Only an update needs the extra condition. For reminder R1 of event E1 it adds " And
    // RmnEvn_ID = " and the literal for E1, so R1 is left alone if it hangs off another event.
    const std::string suffix =
        ChildID.empty() ? std::string() : std::string(" And ") + Kind.ParentColumn + " = " + GWSQLLiteral(EventID);
    // The id is encoded because this is a name=value field list, where a raw "&" in the value
    // would start another field.
    return WriteChild(s, Params, ChildID, Kind.Table, Kind.IDColumn,
                      std::string(Kind.ParentColumn) + "=" + URLEncode(EventID), suffix);
  } catch (const std::exception&) {
    return std::string();
  }
}

// An empty ChildID widens the delete to the event's whole set of this kind, so a caller that means
// one row must make sure it has an id.
bool DeleteChild(const TChildTable& Kind, const std::string& GroupSessionID, const std::string& EventID,
                 const std::string& ChildID) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveParent(GroupSessionID, EventID, session, index)) return false;
  TGWSessionObject& s = *session.Get();
  try {
    if (!MayChange(s, index, EventID, TChildRight::Modify)) return false;
    s.LastError = kItemErrDatabase;
    const std::string sql = ChildID.empty() ? FormatGWStatement(Kind.DeleteAllKey, {EventID})
                                            : FormatGWStatement(Kind.DeleteOneKey, {EventID, ChildID});
    return !sql.empty() && ExecSessionSQL(s, sql, false);
  } catch (const std::exception&) {
    return false;
  }
}

// Points the event at a rule, or clears the link when RcrID is empty. The statement takes the rule
// id first and the event id second.
bool LinkRecurrence(TGWSessionObject& Session, const std::string& EventID, const std::string& RcrID) {
  const std::string sql = FormatGWStatement(kUpdateRecurrenceLinkKey, {RcrID, EventID});
  if (sql.empty() || !ExecSessionSQL(Session, sql, false)) return false;
  std::lock_guard<std::recursive_mutex> lock(Session.CS);
  // Inside an open transaction the link is also noted in the session, where RecurrenceEventOf
  // looks when the database does not give the event yet. Clearing a link notes nothing.
  if (!RcrID.empty() && Session.Transaction.Index > 0) Session.Transaction.RecurrenceLinks[RcrID] = EventID;
  return true;
}

// The event of a rule: from the database, or, while the session's
// transaction still holds the link, from the session.
std::string RecurrenceEventOf(const std::string& GroupSessionID, const std::string& RcrID) {
  if (RcrID.empty()) return std::string();
  std::string eventID = RecurrenceEvent(RcrID);
  if (!eventID.empty()) return eventID;
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  // The map is shared through the session, so it is read under the same lock that LinkRecurrence
  // writes it under.
  std::lock_guard<std::recursive_mutex> lock(session->CS);
  const auto pending = session->Transaction.RecurrenceLinks.find(RcrID);
  return pending == session->Transaction.RecurrenceLinks.end() ? std::string() : pending->second;
}

// The rule, its exceptions and their events in one session transaction.
bool RemoveRecurrence(TGWSessionObject& Session, const std::string& EventID, bool KeepLink) {
  if (!BeginSessionTransaction(Session)) return false;
  bool result = true;
  for (const char* key : kRuleRemovalKeys) {
    const std::string sql = FormatGWStatement(key, {EventID});
    // A failed statement does not stop the loop; the remaining ones still run and the failure is
    // kept in result.
    if (sql.empty() || !ExecSessionSQL(Session, sql, false)) result = false;
  }
  if (!KeepLink) LinkRecurrence(Session, EventID, std::string());
  // The commit stands on the left so that it runs even when result is false. The other way round,
  // && would skip it and leave the transaction begun above open.
  return CommitSessionTransaction(Session, false) && result;
}

}  // namespace

std::string GetEventReminders(const std::string& GroupSessionID, const std::string& EventID) {
  return ReadChildren(GroupSessionID, EventID, kReminders.ReadKey, EventID);
}

std::string GetEventContacts(const std::string& GroupSessionID, const std::string& EventID) {
  return ReadChildren(GroupSessionID, EventID, kAttendees.ReadKey, EventID);
}

// The rule id is fetched first, since the read statement is keyed by the rule while the parent
// check is keyed by the event.
std::string GetEventRecurrence(const std::string& GroupSessionID, const std::string& EventID) {
  std::string rcr;
  GetEventRecurrenceID(rcr, EventID, nullptr);
  return ReadChildren(GroupSessionID, EventID, kRecurrenceReadKey, rcr);
}

std::string GetEventExceptions(const std::string& GroupSessionID, const std::string& RcrID) {
  if (RcrID.empty()) {
    TGWSessionRef session;
    int32_t index = -1;
    if (GetGroupSession(GroupSessionID, session, index)) session->LastError = kItemErrParams;
    return std::string();
  }
  // A rule with no event in the database yields an empty event id, which ResolveParent refuses as
  // a parameter error.
  return ReadChildren(GroupSessionID, RecurrenceEvent(RcrID), kExceptionReadKey, RcrID);
}

std::string AddEventReminder(const std::string& GroupSessionID, const std::string& EventID, const std::string& Params,
                             const std::string& ReminderID) {
  return AddChild(kReminders, GroupSessionID, EventID, Params, ReminderID);
}

std::string AddEventContact(const std::string& GroupSessionID, const std::string& EventID, const std::string& Params,
                            const std::string& ContactID) {
  return AddChild(kAttendees, GroupSessionID, EventID, Params, ContactID);
}

std::string AddEventRecurrence(const std::string& GroupSessionID, const std::string& EventID,
                               const std::string& Params, const std::string& RcrID) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveParent(GroupSessionID, EventID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  try {
    if (!MayChange(s, index, EventID, TChildRight::Write)) return std::string();
    std::string suffix;
    if (RcrID.empty()) {
      // The old rule goes before the new one is written, because the removal statements work by
      // event id. The link is kept since LinkRecurrence overwrites it below.
      RemoveRecurrence(s, EventID, true);
    } else {
      // Only the event's own rule is updated.
      std::string current;
      GetEventRecurrenceID(current, EventID, nullptr);
      s.LastError = kItemErrParams;
      // An event without a rule gives an empty current, so an update is refused there as well.
      if (current != RcrID) return std::string();
    }
    // Extra is empty because the rule row carries no event id; the comparison above does the job
    // that the suffix does for other children.
    const std::string id = WriteChild(s, Params, RcrID, kRecurrenceTable, kRecurrenceIDColumn, std::string(), suffix);
    // Linking has to follow the write, as a new rule's id is not known earlier. An updated rule is
    // already linked.
    if (!id.empty() && RcrID.empty() && !LinkRecurrence(s, EventID, id)) return std::string();
    return id;
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string AddEventException(const std::string& GroupSessionID, const std::string& RcrID, const std::string& Params,
                              const std::string& ExceptionID) {
  // Also finds a rule whose link is only noted in the session, so exceptions can be added in the
  // transaction that creates the rule.
  const std::string eventID = RecurrenceEventOf(GroupSessionID, RcrID);
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveParent(GroupSessionID, eventID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  try {
    // An exception event id that is present but empty counts as a removed occurrence and so asks
    // for Delete.
    const bool replacing = !URLParamValue(kExceptionEventIDOption, Params, '&', false, std::string(), false).empty();
    if (!MayChange(s, index, eventID, replacing ? TChildRight::Modify : TChildRight::Delete)) return std::string();
    // The parent here is the rule, so both the condition and the link below use RcrID, while
    // rights were checked on the event.
    const std::string suffix = ExceptionID.empty()
                                   ? std::string()
                                   : std::string(" And ") + kExceptionParentColumn + " = " + GWSQLLiteral(RcrID);
    return WriteChild(s, Params, ExceptionID, kExceptionTable, kExceptionIDColumn,
                      std::string(kExceptionParentColumn) + "=" + URLEncode(RcrID), suffix);
  } catch (const std::exception&) {
    return std::string();
  }
}

bool DeleteEventReminder(const std::string& GroupSessionID, const std::string& EventID, const std::string& ReminderID) {
  return DeleteChild(kReminders, GroupSessionID, EventID, ReminderID);
}

bool DeleteEventContact(const std::string& GroupSessionID, const std::string& EventID, const std::string& ContactID) {
  return DeleteChild(kAttendees, GroupSessionID, EventID, ContactID);
}

bool DeleteEventRecurrence(const std::string& GroupSessionID, const std::string& EventID, bool KeepLink) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveParent(GroupSessionID, EventID, session, index)) return false;
  TGWSessionObject& s = *session.Get();
  try {
    if (!MayChange(s, index, EventID, TChildRight::Modify)) return false;
    // RemoveRecurrence sets no LastError of its own, so the code for a failed removal is put in
    // place here.
    s.LastError = kItemErrDatabase;
    return RemoveRecurrence(s, EventID, KeepLink);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gs
