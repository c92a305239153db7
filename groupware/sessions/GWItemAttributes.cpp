/*
 * Reads, adds and removes the attributes of an item on behalf of a group session, and turns a
 * session's last error into text. The session calls share one path: the item is resolved to the
 * folder that holds it, the writing ones test the Write right, LastError is preset to the database
 * code, and the record layer does the work. The time-zone read takes an event id alone and goes to
 * the record layer directly.
 */
#include "groupware/sessions/GWItemAttributes.h"

#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWEventSubRecords.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

// The group session of the call, redirected to the member folder that holds
// the item when it is a virtual folder's, with the item checked to be of
// its group. False (LastError 5) for an empty id or an item elsewhere.
bool ResolveItem(const std::string& GroupSessionID, const std::string& ItemID, TGWSessionRef& Session,
                 int32_t& GroupIndex) {
  if (!GetGroupSession(GroupSessionID, Session, GroupIndex)) return false;
  Session->LastError = kItemErrParams;
  if (ItemID.empty()) return false;
  ResolveVirtualFolderItem(Session, GroupIndex, ItemID);
  // The redirect may have changed both Session and GroupIndex, so the group test runs on the
  // redirected pair, and only if there still is a session.
  return Session && IsItemOfGroup(*Session.Get(), GroupIndex, ItemID);
}

// Sets the rights error even when it answers True, so a caller that goes on must put its own code
// in LastError afterwards.
bool MayWrite(TGWSessionObject& Session, int32_t GroupIndex) {
  Session.LastError = kItemErrRights;
  return Session.GroupSessions[GroupIndex].Rights.Write;
}

}  // namespace

std::string GetItemAttributes(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Filter,
                              bool NoData) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveItem(GroupSessionID, ItemID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  std::string condition = Filter;
  if (!condition.empty()) {
    // The caller's condition has to pass the grammar of the attribute columns before it is joined
    // to the query; an empty one needs neither step.
    if (!CheckSessionFilter(s, condition, AttributeFilterGrammar())) return std::string();
    condition = SQLAndCondition(condition, false);
  }
  s.LastError = kItemErrDatabase;
  // Cleared first, so that an error noted after an empty result comes from this read and not from
  // an earlier one on the same thread.
  ClearGWThreadLastDBError();
  const std::string result = ReadItemAttributeRows(ItemID, condition, !NoData, false);
  if (result.empty()) NoteSessionDBError(s);
  return result;
}

std::string AddItemAttribute(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Data,
                             const std::string& Params) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveItem(GroupSessionID, ItemID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  if (!MayWrite(s, index)) return std::string();
  s.LastError = kItemErrDatabase;
  try {
    // Takes one named value out of the "&"-joined Params.
    const auto param = [&Params](const char* Name) { return URLParamValue(Name, Params, '&', false, "", true); };
    return StoreItemAttribute(s, ItemID, param(kAtrTypeParam), Data, param(kAtrParamParam), param(kAtrIDParam));
  } catch (...) {
    return std::string();
  }
}

bool RemoveItemAttributes(const std::string& GroupSessionID, const std::string& ItemID, const std::string& AtrID,
                          const std::string& AtrType) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveItem(GroupSessionID, ItemID, session, index)) return false;
  TGWSessionObject& s = *session.Get();
  if (!MayWrite(s, index)) return false;
  s.LastError = kItemErrDatabase;
  return DeleteItemAttribute(s, ItemID, AtrID, AtrType);
}

std::string GetEventTimeZoneAttribute(const std::string& EventID) {
  if (EventID.empty()) return std::string();
  // The condition is built here from a fixed column name and a quoted constant, so it does not go
  // through the filter grammar.
  const std::string condition =
      SQLAndCondition(std::string(kAtrTypeParam) + " = " + GWSQLLiteral(kAttributeTypeTZ), false);
  return ReadItemAttributeRows(EventID, condition, true, true);
}

std::string GetLastError(const std::string& SessionID) {
  TGWSessionRef session = GetSessionObject(SessionID, true, false);
  if (!session) return std::string();
  const TGWSessionObject& s = *session.Get();
  // A rights error gives just "3", while a database error gives "4:" and the text; the colon is
  // there even when that text is empty.
  std::string text = std::to_string(s.LastError);
  if (s.LastError == kItemErrDatabase) text += ":" + s.LastDBError;
  if (s.LastError == kItemErrInfo) text += ":" + s.LastErrorInfo;
  return text;
}

}  // namespace gs
