/*
 * Reads contacts and their address rows for a group session, and writes or deletes the address
 * rows. Contact lists and single contacts pass through a row hook that rewrites folder paths, and
 * then through a test that leaves out other people's private and confidential contacts. Column
 * names and filters from callers are checked before they become part of a statement.
 * ContactGroupSession leads from a session id and an optional contact id to the group entry to
 * work on. LastError is set ahead of the step it describes, and an empty string or false reports
 * the failure.
 */
#include "groupware/sessions/GWContacts.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/GWFilesFolders.h"
#include "groupware/records/GWFolderFilters.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemFilter.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWOwnership.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GWWriteParams.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr const char* kContactLineEnd = "\r\n";
constexpr const char* kContactInfoKey = "CONTACTINFO";
constexpr const char* kContactStampsKey = "CONTACTLASTMODIFIED";
constexpr const char* kContactIDField = "ITM_ID";
constexpr const char* kContactModifiedColumn = "Itm_Modified";
constexpr const char* kContactEditCounterColumn = "Itm_EditCounter";
constexpr const char* kContactLocationsKey = "CONTACTLOCATIONS";
constexpr const char* kDeleteContactLocationKey = "DELETECONTACTLOCATION";
constexpr const char* kDeleteFolderLocationsKey = "DELETECONTACTLOCATIONFORFOLDER";
constexpr const char* kLocationTableName = "GW_ContactLocations";
constexpr const char* kLocationIDColumn = "LCT_ID";
constexpr const char* kLocationLinkColumn = "LCTITM_ID";
constexpr const char* kContactShareTypeColumn = "ItmShareType";
constexpr const char* kContactLockOwnerColumn = "itmlockown_id";
constexpr char kContactFieldEnd = '&';

// Both sides are lowered before they are compared, so "itm_id" matches a column listed as
// "ITM_ID".
bool InColumns(const std::vector<std::string>& Columns, const std::string& Name) {
  const std::string lower = LowerCaseAscii(Name);
  return std::any_of(Columns.begin(), Columns.end(),
                     [&](const std::string& column) { return LowerCaseAscii(column) == lower; });
}

// Every requested column must be one of Columns: the names go into the
// statement as they are.
bool KnownContactColumns(const std::string& Fields, const std::vector<std::string>& Columns) {
  TAnsiStringArray requested;
  SplitToArray(Fields, ',', requested, true);
  // A single unknown name refuses the whole request; the known ones are not used without it.
  return std::all_of(requested.begin(), requested.end(),
                     [&](const std::string& name) { return InColumns(Columns, name); });
}

// Others' private and confidential contacts, unless the session
// administers the folder.
bool IsHiddenContact(const TGWSessionObject& Session, size_t GroupIndex, const std::string& Row,
                     const THeaderIndexList& Header) {
  if (Session.GroupSessions[GroupIndex].Rights.Admin) return false;
  const std::string shareType = GetResultField(Row, kContactShareTypeColumn, Header);
  // Any share type other than these two letters leaves the contact visible, without the owner
  // tests below being run.
  if (shareType != EventLetter("EVENTPRIVATE") && shareType != EventLetter("EVENTCONFIDENTIAL")) return false;
  // The row is hidden only when both tests fail: it is not the session's own and IsTicketItemRow
  // does not accept it either.
  return !IsOwnItemRow(Session, GroupIndex, Row, Header) && !IsTicketItemRow(Session, GroupIndex, Row, Header);
}

// The result lines (header first) as one text; rows the session may not
// see are left out. Empty when no line came back.
std::string JoinVisibleLines(const TGWSessionObject& Session, size_t GroupIndex, TAnsiStringList& Lines) {
  if (Lines.Count() == 0) return std::string();
  THeaderIndexList header;
  BuildHeaderIndex(Lines.Get(0), header);
  std::string out = Lines.Get(0) + kContactLineEnd;
  for (int32_t i = 1; i < Lines.Count(); ++i)
    if (!IsHiddenContact(Session, GroupIndex, Lines.Get(i), header)) out.append(Lines.Get(i)).append(kContactLineEnd);
  return out;
}

// The folder-path rewrite of the event list, for the contact columns.
void RunWithFolderHook(TGWSessionObject& Session, size_t GroupIndex, const std::string& Statement,
                       TResultAttributes* Attributes, TAnsiStringList& Lines) {
  // hook and context hold pointers to Lines and Session, and the lambda holds a reference to hook.
  // All of them have to live until the query has been read, so the query is run inside this
  // function.
  TResultRowHook hook;
  hook.Lines = &Lines;
  hook.Session = &Session;
  hook.GroupIndex = static_cast<int64_t>(GroupIndex);
  hook.FolderOn = true;
  hook.Callback = EventRowCallback;
  GWOutputContext context;
  context.List = &Lines;
  context.LineCallback = [&hook](GWOutputContext&, TCDBQuery& query, std::string& line) {
    hook.Callback(hook, &query, line);
  };
  // The returned text is not used; callers read the result from Lines.
  GWQueryToText(Statement, Attributes, false, &context);
}

// False when the contact is stored in another group than the session's.
// One not stored yet (written in the session's open transaction) passes.
bool NotOfOtherGroup(const TGWSessionObject& Session, size_t GroupIndex, const std::string& ContactID) {
  std::string group, folder;
  return !GetItemGroupAndFolder(ContactID, false, group, folder) || group == Session.GroupSessions[GroupIndex].GroupID;
}

}  // namespace

bool ContactGroupSession(const std::string& GroupSessionID, const std::string& ContactID, TGWSessionRef& Ref,
                         size_t& GroupIndex) {
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, Ref, index) || !Ref) return false;
  // Handed both Ref and index, so the range test comes after it. Without a contact id there is no
  // item to resolve, and the entry of the session id is used.
  if (!ContactID.empty()) ResolveVirtualFolderItem(Ref, index, ContactID);
  if (index < 0 || static_cast<size_t>(index) >= Ref->GroupSessions.size()) return false;
  // Written only on success: after false the caller must not use GroupIndex, though Ref may
  // already have been set.
  GroupIndex = static_cast<size_t>(index);
  return true;
}

// Serves both list functions, which differ only in the template. The statement is put together in
// a fixed order: the template for the group, the requested columns set into it, the caller's
// checked condition, then the folder condition.
std::string GetContactListByTemplate(const std::string& Template, const std::string& GroupSessionID,
                                     const std::string& Filter, const std::string& Fields,
                                     const std::string& ListOptions) {
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return std::string();
    TGWSessionObject& session = *ref.Get();
    size_t groupIndex = static_cast<size_t>(index);
    RefreshFolderSession(session, groupIndex);
    // Tested after the refresh, which is handed the index and works on the session's group list.
    if (groupIndex >= session.GroupSessions.size()) return std::string();
    session.LastError = kItemErrDatabase;
    const std::string groupID = session.GroupSessions[groupIndex].GroupID;

    std::vector<std::string> columns = TableColumns(kContactItemTableName);
    // Address columns may be asked for only with the detail template; with the other one they
    // count as unknown and the request is refused.
    if (Template == kContactDetailListTemplate) {
      const std::vector<std::string> locations = TableColumns(kLocationTableName);
      columns.insert(columns.end(), locations.begin(), locations.end());
    }
    if (!KnownContactColumns(Fields, columns)) {
      session.LastError = kItemErrParams;
      return std::string();
    }
    // The caller's condition through the filter grammar; the folder
    // condition is the folder code's own text and follows it.
    TResultAttributes attributes;
    std::string none;
    // This call carries no condition and its result is not tested. A refusal of the caller's
    // condition comes from the second call.
    PrepareItemFilter(session, index, false, none, ListOptions, attributes, true);
    std::string filter = Filter;
    if (!PrepareItemFilter(session, index, false, filter, ListOptions, attributes, false)) return std::string();
    constexpr size_t kAndSize = 4;  // "And "
    // The prepared filter begins with "And ", which is cut so that AddFolderFilter gets a bare
    // condition to extend: "And X" becomes "X", and " And " is put back in front of the whole
    // below. When both conditions are empty, nothing is added to the statement.
    if (!filter.empty()) filter.erase(0, kAndSize);
    AddFolderFilter(&session, groupIndex, false, filter, 0);
    if (!filter.empty()) filter = " And " + filter;

    const std::string statement = FormatGWStatement(Template.c_str(), {groupID});
    if (statement.empty()) return std::string();
    TAnsiStringList lines;
    // The requested columns follow the template's own, hence the leading comma: "A,B" goes in as
    // ",A,B". Empty Fields stay empty, as a lone comma would break the statement.
    RunWithFolderHook(session, groupIndex,
                      InsertColumns(statement, AppendMissingColumns(Fields.empty() ? Fields : "," + Fields, statement)) +
                          filter,
                      &attributes, lines);
    return JoinVisibleLines(session, groupIndex, lines);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string GetContactList(const std::string& GroupSessionID, const std::string& Filter, const std::string& Fields,
                           const std::string& ListOptions) {
  return GetContactListByTemplate(kContactItemsTemplate, GroupSessionID, Filter, Fields, ListOptions);
}

std::string GetContactDetailList(const std::string& GroupSessionID, const std::string& Filter,
                                 const std::string& Fields, const std::string& ListOptions) {
  return GetContactListByTemplate(kContactDetailListTemplate, GroupSessionID, Filter, Fields, ListOptions);
}

// Makes a short stamp that a client can compare to learn whether the folder has changed. The count
// shows additions and removals, the latest time shows edits, and the checksum over id, time and
// edit counter catches what those two miss, such as one older contact replaced by another.
std::string GetContactLastModified(const std::string& GroupSessionID) {
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return std::string();
    TGWSessionObject& session = *ref.Get();
    size_t groupIndex = static_cast<size_t>(index);
    RefreshFolderSession(session, groupIndex);
    if (groupIndex >= session.GroupSessions.size()) return std::string();
    session.LastError = kItemErrDatabase;
    std::string filter;
    AddFolderFilter(&session, groupIndex, false, filter, 0);
    const std::string statement = FormatGWStatement(kContactStampsKey, {session.GroupSessions[groupIndex].GroupID});
    if (statement.empty()) return std::string();
    // The folder condition was built from an empty filter and has no leading "And", so it is
    // joined here, and only when there is one.
    const std::string text = GWQueryToText(filter.empty() ? statement : statement + " And " + filter);
    // No text at all is a failure and gives no stamp. A result without rows still gives one,
    // 0-0-00000000.
    if (text.empty()) return std::string();
    // Rows in id order, so that the checksum does not follow the
    // database's row order.
    THeaderIndexList header;
    std::vector<std::string> lines;
    int64_t latest = 0;
    for (const std::string& row : ResultRows(text, header)) {
      const std::string modified = GetResultField(row, kContactModifiedColumn, header);
      latest = std::max(latest, AnsiToInt64(modified));
      lines.push_back(GetResultField(row, kContactIDField, header) + "|" + modified + "|" +
                      GetResultField(row, kContactEditCounterColumn, header));
    }
    std::sort(lines.begin(), lines.end());
    uint32_t crc = 0;
    // The length takes in the zero byte that ends each string. It parts the lines in the checksum;
    // without it "ab" and "c" would give the same sum as "a" and "bc".
    for (const std::string& line : lines) crc = CRC32Update(crc, line.data(), line.size() + 1);
    // Eight hexadecimal digits and the closing zero byte.
    char sum[9];
    std::snprintf(sum, sizeof(sum), "%08x", crc);
    // Two contacts changed at 100 and 250 give "2-250-" and the eight digits of the checksum.
    return std::to_string(lines.size()) + "-" + std::to_string(latest) + "-" + sum;
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string GetContactInfo(const std::string& GroupSessionID, const std::string& ContactID,
                           const std::string& RequestOptions) {
  return WithContactGroupSession(GroupSessionID, ContactID, false, std::string(), [&](TGWSessionObject& session,
                                                                                      size_t groupIndex) {
    session.LastError = kItemErrDatabase;
    const std::string statement =
        FormatGWStatement(kContactInfoKey, {ContactID, session.GroupSessions[groupIndex].GroupID});
    if (statement.empty()) return std::string();
    TAnsiStringList lines;
    RunWithFolderHook(session, groupIndex, statement, nullptr, lines);
    // Set before both returns below, so that outside the administrators a missing contact and a
    // hidden one give the same rights error. An administrator, from whom nothing is hidden, keeps
    // the database error for a missing one.
    if (!session.GroupSessions[groupIndex].Rights.Admin) session.LastError = kItemErrRights;
    // Fewer than two lines means a header without a row, or nothing at all.
    if (lines.Count() < 2) return std::string();
    THeaderIndexList header;
    BuildHeaderIndex(lines.Get(0), header);
    std::string row = lines.Get(1);
    if (IsHiddenContact(session, groupIndex, row, header)) return std::string();
    std::string head = lines.Get(0);
    // Name and value are added to both lines, each closed with "&", so that the two stay matched
    // by position. The value is URL-encoded, which keeps an "&" in it from ending the field early;
    // without a lock owner it is empty, but the field is still there.
    if (RequestOption(RequestOptions, kRevisionExtendedOption) == "1") {
      const std::string owner = GetResultField(row, kContactLockOwnerColumn, header);
      head += std::string(kContactLockOwnerEmailColumn) + kContactFieldEnd;
      row += URLEncode(owner.empty() ? std::string() : GetOwnerEmail(&session, owner)) + kContactFieldEnd;
    }
    return head + kContactLineEnd + row + kContactLineEnd;
  });
}

std::string GetContactLocations(const std::string& GroupSessionID, const std::string& ContactID,
                                const std::string& Filter) {
  return WithContactGroupSession(GroupSessionID, ContactID, false, std::string(), [&](TGWSessionObject& session,
                                                                                      size_t groupIndex) {
    session.LastError = kItemErrDatabase;
    // Only the addresses of a contact of this group are handed out.
    if (!IsItemOfGroup(session, static_cast<int32_t>(groupIndex), ContactID)) return std::string();
    std::string filter = Filter;
    if (!filter.empty()) {
      // The filter may name the columns of the address table, not those of the contact. A filter
      // that fails the check ends the call and is not simply left out, since that would hand out
      // more rows than were asked for.
      TItemFilterGrammar grammar;
      grammar.Columns = TableColumns(kLocationTableName);
      grammar.DBType = GWDBType();
      grammar.BitAnd = false;
      if (!CheckSessionFilter(session, filter, grammar)) return std::string();
      // The blank in front keeps the condition apart from the last word of the statement.
      filter = " " + SQLAndCondition(filter, false);
    }
    const std::string statement = FormatGWStatement(kContactLocationsKey, {ContactID});
    if (statement.empty()) return std::string();
    return GWQueryToText(statement + filter);
  });
}

std::string AddContactLocation(const std::string& GroupSessionID, const std::string& ContactID,
                               const std::string& Fields, const std::string& LocationID) {
  return WithContactGroupSession(GroupSessionID, ContactID, true, std::string(), [&](TGWSessionObject& session,
                                                                                     size_t groupIndex) {
    // The owner test lists the folder, which leaves its own LastError.
    if (!session.GroupSessions[groupIndex].Rights.Write &&
        !IsOwnerItem(session, session.GroupSessions[groupIndex].GroupSessionID, groupIndex, ContactID)) {
      session.LastError = kItemErrRights;
      return std::string();
    }
    session.LastError = kItemErrDatabase;
    // A contact that is not stored yet passes, so its addresses can be written in the same open
    // transaction as the contact itself.
    if (!NotOfOtherGroup(session, groupIndex, ContactID)) return std::string();
    std::string id = LocationID;
    // A given row is updated only when it is one of this contact's; the
    // update names the contact too.
    std::string where;
    // For row L1 of contact C1 the query looks for L1 among the rows of C1 and gives up when it
    // finds none; the update is then limited to LCTITM_ID = C1 as well. For a new row both steps
    // are left out and where stays empty.
    if (!id.empty()) {
      where = std::string(" AND ") + kLocationLinkColumn + " = " + GWSQLLiteral(ContactID);
      const std::string own = FormatGWStatement(kContactLocationsKey, {ContactID});
      if (own.empty() ||
          ResultHasNoRows(GWQueryToText(own + " AND " + kLocationIDColumn + " = " + GWSQLLiteral(id))))
        return std::string();
    }
    std::string sql;
    // The link to the contact goes in as an extra field of the form name=value. The id is
    // URL-encoded, so that an "&" in it cannot begin another field.
    BuildItemSQL(sql, Fields, id, kLocationTableName, kLocationIDColumn,
                 std::string(kLocationLinkColumn) + "=" + URLEncode(ContactID), false, where);
    if (sql.empty() || !ExecSessionSQL(session, sql, false)) return std::string();
    return id;
  });
}

bool DeleteContactLocation(const std::string& GroupSessionID, const std::string& ContactID,
                           const std::string& LocationID) {
  return WithContactGroupSession(GroupSessionID, ContactID, true, false, [&](TGWSessionObject& session,
                                                                             size_t groupIndex) {
    // The owner test lists the folder, which leaves its own LastError.
    if (!session.GroupSessions[groupIndex].Rights.Modify &&
        !IsOwnerItem(session, session.GroupSessions[groupIndex].GroupSessionID, groupIndex, ContactID)) {
      session.LastError = kItemErrRights;
      return false;
    }
    session.LastError = kItemErrDatabase;
    if (!NotOfOtherGroup(session, groupIndex, ContactID)) return false;
    // An empty LocationID adds no condition, and all address rows of the contact are deleted; a
    // given one narrows the delete to that row.
    const std::string condition =
        LocationID.empty() ? std::string()
                           : " " + SQLAndCondition(std::string(kLocationIDColumn) + " = " + GWSQLLiteral(LocationID),
                                                   false);
    const std::string statement = FormatGWStatement(kDeleteContactLocationKey, {ContactID});
    return !statement.empty() && ExecSessionSQL(session, statement + condition, false);
  });
}

bool DeleteFolderContactLocations(TGWSessionObject& Session, const std::string& GroupID, const std::string& Folder,
                                  const std::string& Extra) {
  try {
    // The statement has to end with the closing bracket of its sub-select, because the condition
    // is inserted just before the last character: "... Where X)" with the condition "(A)" becomes
    // "... Where X And (A))". Extra must therefore come without an "And" of its own, and in
    // brackets if it holds an Or.
    std::string statement = FormatGWStatement(kDeleteFolderLocationsKey, {GroupID, Folder});
    if (statement.empty()) return false;
    // The condition narrows the contacts: it goes inside the sub-select.
    if (!Extra.empty()) statement.insert(statement.size() - 1, " And " + Extra);
    // The sub-select reads the contacts, so this has to run while they are still stored.
    return ExecSessionSQL(Session, statement, false);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gs
