/*
 * Lists the events of a folder session with one query and fills in, row by row, values the
 * database cannot supply. QueryEventList turns the caller's filter into SQL, checks the requested
 * columns and passes a hook record along with the query. EventRowCallback uses that record to
 * rewrite lines as they arrive, calling GetLinkExtras for link rows, and the collected lines are
 * masked before they become the result. The ownership test for events runs through the same list.
 * Link items are read and created through the function pointers of GWSessionEntries, so an unset
 * pointer means an empty text or False.
 */
#include "groupware/sessions/GWEventList.h"

#include <algorithm>
#include <exception>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/GWFilesFolders.h"
#include "groupware/records/GWFolderFilters.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWRevisions.h"
#include "groupware/sessions/GWGroupChatCache.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWOwnership.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWTimeZones.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr const char* kEventListLineEnd = "\r\n";
constexpr const char* kRecurrenceIDKey = "EVENTRECURRENCEID";
constexpr const char* kMeetingInfoMode = "0";
// Computed columns the table lacks: selected as empty texts, filled by
// the hook.
constexpr const char* kComputedColumns[] = {"EvnOwnerEmail", "EvnLinkExtras"};

// The pairs of a link row's extras, in their order.
constexpr const char* kEventLinkColumns[] = {"EvnTitle",     "EvnNote",     "EvnDescFormat",
                                             "EvnStartTime", "EvnStartDate", "EvnEndTime",
                                             "EvnEndDate",   "EvnLocation", "EvnTimeFormat"};
constexpr const char* kFileLinkColumns[] = {"EvnTitle", "EvnDescFormat", "EvnNote", "EvnComplete"};
// The columns a link item copies from its target.
constexpr const char* kLinkCopiedColumns[] = {"EvnTitle",      "EvnType",     "EvnShareType", "EvnNote",
                                              "EvnDescFormat", "EvnLocation", "EvnRID"};

// Both sides are lowered, so a caller may write the name in any case, as with the real columns in
// KnownEventColumns.
bool IsComputedColumn(const std::string& Name) {
  for (const char* column : kComputedColumns)
    if (LowerCaseAscii(Name) == LowerCaseAscii(column)) return true;
  return false;
}

// The header index and first row of a one-row result text; False when it
// has no row.
bool FirstRow(std::string Text, THeaderIndexList& Index, std::string& Row) {
  // Row is left untouched when there is no row, so a caller that ignores the result goes on with
  // whatever Row held before.
  const std::vector<std::string> rows = ResultRows(std::move(Text), Index);
  if (rows.empty()) return false;
  Row = rows.front();
  return true;
}

// Reads the event through the registered entry, with no options set. The text is empty when the
// entry is not registered.
std::string EventInfo(const std::string& GroupSessionID, const std::string& EventID) {
  const auto read = GWSessionEntries().GetEventInfo;
  return read ? read(GroupSessionID, EventID, std::string()) : std::string();
}

// A new item from Params, then the write of nothing that completes it.
bool AddLinkItem(const std::string& GroupSessionID, const std::string& Params) {
  const auto add = GWSessionEntries().AddEventInfo;
  if (!add) return false;
  // The first call has fields and no id and yields the id of the new item. The second has that id
  // and no fields, which AddEventInfo in GWEventWrite treats as the completing step. The order is
  // fixed, as the second call needs the id, and its own result does not affect the answer.
  const std::string id = add(GroupSessionID, Params, std::string());
  if (id.empty()) return false;
  add(GroupSessionID, std::string(), id);
  return true;
}

// The order of Names is the order of preference: the first name present in the header wins, and -1
// means that none is there.
int32_t ColumnOf(const THeaderIndexList& Index, std::initializer_list<const char*> Names) {
  for (const char* name : Names) {
    const int32_t at = HeaderColumnIndex(name, Index);
    if (at >= 0) return at;
  }
  return -1;
}

}  // namespace

// Every requested column must be a column of the event table or a computed
// one: the names go into the statement as they are.
bool KnownEventColumns(const std::string& Fields) {
  TAnsiStringArray requested;
  SplitToArray(Fields, ',', requested, true);
  const std::vector<std::string> columns = TableColumns(kEventItemTableName);
  for (const std::string& name : requested) {
    // A computed name would fail the table test below although it is allowed, so it is let through
    // first.
    if (IsComputedColumn(name)) continue;
    const std::string lower = LowerCaseAscii(name);
    if (std::none_of(columns.begin(), columns.end(),
                     [&](const std::string& column) { return LowerCaseAscii(column) == lower; }))
      return false;
  }
  return true;
}

// ", name" for each requested column the template's select list lacks;
// computed ones as empty texts under their name.
std::string EventExtraColumns(const std::string& Fields, const std::string& Select) {
  TAnsiStringArray missing;
  SplitToArray(AppendMissingColumns(Fields, Select), ',', missing, true);
  std::string out;
  // For the fields EvnOwnerEmail and EvnRID, neither of them selected yet, this gives ", '' AS
  // EvnOwnerEmail, EvnRID". The leading comma lets the text continue an existing select list.
  for (const std::string& name : missing) out += IsComputedColumn(name) ? ", '' AS " + name : ", " + name;
  return out;
}

std::string InsertColumns(const std::string& Statement, const std::string& Columns) {
  // The search runs on a lowered copy, whose offsets also fit the original. "SELECT EVN_ID FROM t"
  // with ", EvnNote" becomes "SELECT EVN_ID, EvnNote FROM t". The word needs a space on both
  // sides; without a match the statement comes back unchanged.
  const size_t from = LowerCaseAscii(Statement).find(" from ");
  if (Columns.empty() || from == std::string::npos) return Statement;
  return Statement.substr(0, from) + Columns + Statement.substr(from);
}

void QueryEventList(std::string& Result, const std::string& GroupSessionID, const std::string& Filter,
                    const std::string& Fields, const std::string& Template, const std::string& Extra,
                    bool CountOnly, int32_t Flags) {
  // Cleared before anything can fail, so the early returns below leave an empty text and not the
  // caller's old one.
  Result.clear();
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return;
    TGWSessionObject& session = *ref.Get();
    size_t groupIndex = static_cast<size_t>(index);
    if (!(Flags & kEventListNoRefresh)) RefreshFolderSession(session, groupIndex);
    // The refresh works on the session that holds the list of group sessions, so the index is
    // tested again before it is used.
    if (groupIndex >= session.GroupSessions.size()) return;
    // Set in advance: a return or exception further down that sets no other code is reported as a
    // database error.
    session.LastError = kItemErrDatabase;
    const std::string groupID = session.GroupSessions[groupIndex].GroupID;

    // The caller's condition goes through the condition grammar first; the
    // folder condition is the folder code's own text and is added after.
    TResultAttributes attributes;
    std::string none;
    // This call has an empty condition and its result is ignored. The next one gets the caller's
    // filter, shares the same attributes and ends the list when it fails.
    PrepareItemFilter(session, static_cast<int32_t>(groupIndex), true, none, Extra, attributes, true);
    std::string filter = Filter;
    if (!PrepareItemFilter(session, static_cast<int32_t>(groupIndex), true, filter, Extra, attributes, false)) return;
    constexpr size_t kAndSize = 4;  // "And "
    // The prepared filter starts with "And ", which is cut so that AddFolderFilter gets a bare
    // condition: "And A = 1" becomes "A = 1". The joining " And " is put back once the folder
    // condition is in, because the whole text follows the group condition that ends the template.
    if (!filter.empty()) filter.erase(0, kAndSize);
    // The no-refresh bit has done its work above and is removed before the flags reach the folder
    // filter. The private-busy list option travels the other way and is added as a filter flag.
    AddFolderFilter(&session, groupIndex, true, filter,
                    (Flags & ~kEventListNoRefresh) | (attributes.PrivateBusy ? kFilterPrivateEvents : 0));
    if (!filter.empty()) filter = " And " + filter;

    const std::string statement = FormatGWStatement(Template.c_str(), {groupID});
    if (statement.empty()) return;
    // A count uses neither Fields nor the hook, so it returns before the column check and its text
    // gets no masking.
    if (CountOnly) {
      Result = GWQueryToText(statement + filter, &attributes, false, nullptr);
      return;
    }
    // This must stay ahead of InsertColumns below, which puts the names into the statement
    // unquoted.
    if (!KnownEventColumns(Fields)) {
      session.LastError = kItemErrParams;
      return;
    }

    TAnsiStringList lines;
    TResultRowHook hook;
    // The hook and the output context share this list, so the callback can read the header line
    // while rows are still being collected. Both point to locals, and the lambda holds the hook by
    // reference, so neither may be used after this call ends.
    hook.Lines = &lines;
    hook.Session = &session;
    hook.GroupIndex = static_cast<int64_t>(groupIndex);
    const std::string requested = LowerCaseAscii(Fields);
    // This is a plain text search, so a longer name that contains the constant also switches the
    // part on. The column lookup on the first row switches it off again if the result lacks the
    // needed columns.
    hook.FolderOn = requested.find(kFolderColumn) != std::string::npos;
    hook.OwnerOn = requested.find(kOwnerEmailColumn) != std::string::npos;
    hook.LinkOn = requested.find(kLinkExtrasColumn) != std::string::npos;
    if (hook.FolderOn || hook.OwnerOn || hook.LinkOn) hook.Callback = EventRowCallback;

    GWOutputContext context;
    context.List = &lines;
    context.LineCallback = [&hook](GWOutputContext&, TCDBQuery& query, std::string& line) {
      if (hook.Callback) hook.Callback(hook, &query, line);
    };
    GWQueryToText(InsertColumns(statement, EventExtraColumns(Fields, statement)) + filter, &attributes, false, &context);
    if (lines.Count() > 0) {
      // Others' private and confidential rows leave as busy time whether
      // or not the caller asked for it.
      MaskPrivateRows(session, groupIndex, lines);
      // The header line is written like the rows, each line ending in CR LF. With no lines
      // collected the result stays empty.
      for (int32_t i = 0; i < lines.Count(); ++i) Result.append(lines.Get(i)).append(kEventListLineEnd);
    }
    // Listing a group chat reads it: its cached unread count goes to 0.
    const TGroupSession& listed = session.GroupSessions[groupIndex];
    if (listed.FolderType == CalendarDefinition(kEventClassGroupChatKey))
      SetGroupChatCache(session, groupID, listed.GroupFolder);
  } catch (const std::exception&) {
  }
}

// Works in three independent parts: folder path, owner address and link extras. For each, the On
// flag says that it is wanted and the Seen flag that its columns have been looked up. A part that
// misses a column clears its On flag, and later rows then skip it. The column numbers stay in the
// hook from row to row, so one hook must serve one result.
void EventRowCallback(TResultRowHook& Hook, TCDBQuery*, std::string& Row) {
  // Columns are found through the header at position 0 of the list, so a line that arrives before
  // the header is stored passes unchanged.
  if (!Hook.Lines || Hook.Lines->Count() == 0) return;
  THeaderIndexList index;
  if (!Hook.FolderSeen || !Hook.OwnerSeen || !Hook.LinkSeen) BuildHeaderIndex(Hook.Lines->Get(0), index);
  TGWSessionObject* session = Hook.Session;

  if (Hook.FolderOn) {
    if (!Hook.FolderSeen) {
      Hook.FolderSeen = true;
      // Either the event or the contact name of the column is accepted, the event name first.
      Hook.FolderColumn = ColumnOf(index, {kFolderColumn, kContactFolderColumn});
      Hook.GroupColumn = ColumnOf(index, {kGroupColumn, kContactGroupColumn});
      Hook.FolderOn = Hook.FolderColumn >= 0 && Hook.GroupColumn >= 0 && session;
    }
    if (Hook.FolderOn && !session->GroupSessions.empty()) {
      const std::string group = URLDecode(ResultFieldAt(Row, Hook.GroupColumn));
      // The first group session is the primary group. Rows of that group, rows without a group id
      // and rows whose group is not found in the session keep the folder text that the query
      // returned.
      if (!group.empty() && group != session->GroupSessions.front().GroupID) {
        const int32_t other = FindGroupIndex(group, *session);
        if (other >= 0)
          SetResultFieldAt(Row, Hook.FolderColumn,
                           GetGroupFolderPath(*session, static_cast<size_t>(other),
                                              URLDecode(ResultFieldAt(Row, Hook.FolderColumn))));
      }
    }
  }

  if (Hook.OwnerOn) {
    if (!Hook.OwnerSeen) {
      Hook.OwnerSeen = true;
      Hook.OwnerEmailColumn = HeaderColumnIndex(kOwnerEmailColumn, index);
      Hook.OwnerIdColumn = HeaderColumnIndex(kOwnerIDColumn, index);
      Hook.OwnerOn = Hook.OwnerEmailColumn >= 0 && Hook.OwnerIdColumn >= 0;
    }
    if (Hook.OwnerOn) {
      const std::string owner = URLDecode(ResultFieldAt(Row, Hook.OwnerIdColumn));
      // The stored id is URL-encoded in the row and is decoded before the lookup. A row without an
      // owner keeps the column as it was selected.
      if (!owner.empty()) SetResultFieldAt(Row, Hook.OwnerEmailColumn, GetOwnerEmail(session, owner));
    }
  }

  if (Hook.LinkOn) {
    if (!Hook.LinkSeen) {
      Hook.LinkSeen = true;
      Hook.LinkExtrasColumn = HeaderColumnIndex(kLinkExtrasColumn, index);
      Hook.LinkIdColumn = HeaderColumnIndex(kLinkIDColumn, index);
      Hook.LinkClassColumn = HeaderColumnIndex(kLinkClassColumn, index);
      Hook.LinkOn = Hook.LinkExtrasColumn >= 0 && Hook.LinkIdColumn >= 0 && Hook.LinkClassColumn >= 0 && session;
    }
    if (Hook.LinkOn) {
      std::string extras;
      GetLinkExtras(extras, *session, static_cast<size_t>(Hook.GroupIndex), ResultFieldAt(Row, Hook.LinkClassColumn),
                    URLDecode(ResultFieldAt(Row, Hook.LinkIdColumn)));
      // Rows that are no links give empty extras, and their column is left alone.
      if (!extras.empty()) SetResultFieldAt(Row, Hook.LinkExtrasColumn, extras);
    }
  }
}

// Chooses the source by link class: a web meeting is asked from the meeting entry, while events
// and file items are read from the event table through the group session that is being listed.
// Values are read at listing time and packed as encoded name and value pairs into one column.
void GetLinkExtras(std::string& Extras, TGWSessionObject& Session, size_t GroupIndex, const std::string& Class,
                   const std::string& LinkID) {
  Extras.clear();
  try {
    const bool eventLink = Class == EventLetter("EVENTCLASSLINK");
    const bool fileLink = Class == EventLetter("FILECLASSLINK");
    if (Class == EventLetter("WEBMEETINGCLASSLINK")) {
      if (const auto meeting = GWSessionEntries().GetMeetingInfo)
        Extras = meeting(Session, Session.Email, LinkID, kMeetingInfoMode);
      return;
    }
    if ((!eventLink && !fileLink) || GroupIndex >= Session.GroupSessions.size()) return;
    THeaderIndexList index;
    std::string row;
    // The result is not tested. If the target has no row, the row stays empty and the pairs are
    // still written from it.
    FirstRow(EventInfo(Session.GroupSessions[GroupIndex].GroupSessionID, LinkID), index, row);

    if (eventLink) {
      const std::string format = GetResultField(row, "EvnTimeFormat", index);
      // All-day links keep their dates: converting would give them a time.
      if ((format.empty() || format == EventLetter("EVENTTIMEFORMATTZ") ||
           format == EventLetter("EVENTTIMEFORMATLOCAL")) &&
          ColumnNumber(GetResultField(row, kStartTimeColumn, index)) >= 0) {
        TZoneTextCache cache;
        ConvertEventTimes(false, std::string(), format, nullptr, 0, row, &index, &cache, Session, false, 0);
      }
      bool accepted = false;
      int32_t count = 0;
      // The attendee count is not part of the event's row, so it is fetched separately. Both pairs
      // are written even when nobody has accepted, as "0" and "0".
      CountAcceptedAttendees(Session, GroupIndex, LinkID, accepted, count);
      for (const char* column : kEventLinkColumns) AppendEncodedParam(Extras, column, GetResultField(row, column, index));
      AppendEncodedParam(Extras, "EvnAccepted", accepted ? "1" : "0");
      AppendEncodedParam(Extras, "EvnAcceptedParticipantCount", std::to_string(count));
      return;
    }

    TGroupSession& group = Session.GroupSessions[GroupIndex];
    // Whether the list of thumbnail attachments has a row is what counts here; the attachment
    // itself is not loaded.
    const bool thumbnail = !ResultHasNoRows(GetAttachmentList(
        group, group.GroupID, LinkID, std::string(), "AttType=" + URLEncode(EventLetter("ATTACHMENTTHUMBNAIL"))));
    std::string ticket;
    // Called for the ticket it fills in. The return value is not used, and a ticket left empty is
    // still written as a pair.
    GetFileItemAttachment(Session, GroupIndex, LinkID, &ticket);
    for (const char* column : kFileLinkColumns) AppendEncodedParam(Extras, column, GetResultField(row, column, index));
    // For a file link the owner address is taken from EvnModifiedOWN_ID, not from the owner column
    // that the list's own EvnOwnerEmail uses.
    AppendEncodedParam(Extras, "EvnOwnerEmail", GetOwnerEmail(&Session, GetResultField(row, "EvnModifiedOWN_ID", index)));
    AppendEncodedParam(Extras, "EvnIsPreview", thumbnail ? "1" : "0");
    AppendEncodedParam(Extras, "EvnTicket", ticket);
  } catch (const std::exception&) {
    // Pairs may already have been added when the exception came, so they are dropped and the row
    // does not get half of its extras.
    Extras.clear();
  }
}

bool AddEventLinkItem(TGWSessionObject& Session, size_t GroupIndex, const std::string& EventID) {
  try {
    if (GroupIndex >= Session.GroupSessions.size()) return false;
    const std::string groupSessionID = Session.GroupSessions[GroupIndex].GroupSessionID;
    THeaderIndexList index;
    std::string row;
    if (!FirstRow(EventInfo(groupSessionID, EventID), index, row)) return false;
    if (!GetResultField(row, "EvnLockOWN_ID", index).empty()) return false;
    const std::string itemClass = GetResultField(row, "EvnClass", index);
    std::string linkClass;
    // Events and file items are the two classes that can be linked. Another class is refused, and
    // as link items have classes of their own, no link to a link is made.
    if (itemClass == EventLetter("EVENTCLASSFILE"))
      linkClass = EventLetter("FILECLASSLINK");
    else if (itemClass == EventLetter("EVENTCLASSEVENT"))
      linkClass = EventLetter("EVENTCLASSLINK");
    else
      return false;
    std::string params;
    AppendEncodedParam(params, "EvnClass", linkClass);
    // The type is "0" when the edit counter reads exactly "0" and "1" for other values, an empty
    // one included.
    AppendEncodedParam(params, "EvnLinkType", GetResultField(row, "Evn_EditCounter", index) == "0" ? "0" : "1");
    AppendEncodedParam(params, "EvnLinkID", EventID);
    // These values are a copy taken now. GetLinkExtras reads the target again at listing time, so
    // the extras can differ from the copied columns.
    for (const char* column : kLinkCopiedColumns) AppendEncodedParam(params, column, GetResultField(row, column, index));
    return AddLinkItem(groupSessionID, params);
  } catch (const std::exception&) {
    return false;
  }
}

bool AddWebMeetingLink(TGWSessionObject& Session, size_t GroupIndex, const std::string& MeetingID, uint8_t LinkType) {
  try {
    if (GroupIndex >= Session.GroupSessions.size()) return false;
    // Nothing is copied from the meeting and its existence is not tested here; its details are
    // fetched when a list asks for the link extras. LinkType is stored as decimal text, so 2
    // becomes "2".
    std::string params;
    AppendEncodedParam(params, "EvnClass", EventLetter("WEBMEETINGCLASSLINK"));
    AppendEncodedParam(params, "EvnLinkType", std::to_string(LinkType));
    AppendEncodedParam(params, "EvnLinkID", MeetingID);
    return AddLinkItem(Session.GroupSessions[GroupIndex].GroupSessionID, params);
  } catch (const std::exception&) {
    return false;
  }
}

void GetEventRecurrenceID(std::string& RecurrenceID, const std::string& EventID, std::string* Class) {
  RecurrenceID.clear();
  if (Class) Class->clear();
  TDBThreadSessionScope slot;
  try {
    const std::string statement = FormatGWStatement(kRecurrenceIDKey, {EventID});
    if (statement.empty()) return;
    TCDBQuery* query = OpenGWQuery(statement, nullptr, false);
    if (!query) return;
    // Both fields must be read before the query is released below.
    RecurrenceID = Trim(query->FieldUTF8ByName("EVNRCR_ID"));
    if (Class) *Class = Trim(query->FieldUTF8ByName("EvnClass"));
    ReleaseGWQuery(query);
  } catch (const std::exception&) {
  }
}

bool IsOwnerItem(TGWSessionObject& Session, const std::string& GroupSessionID, size_t GroupIndex,
                 const std::string& ItemID) {
  if (Session.Anonymous || ItemID.empty() || GroupIndex >= Session.GroupSessions.size() ||
      Session.GroupSessions.empty())
    return false;
  // One answer is kept per group session, for the last item asked about. A question about another
  // id runs a list again and replaces the kept answer.
  if (ItemID == Session.GroupSessions[GroupIndex].OwnerItemCacheID) return Session.GroupSessions[GroupIndex].OwnerItem;
  const std::string prefix = ItemColumnPrefix(Session, GroupIndex);
  // With the prefix "EVN" this reads "(EVNOWN_ID = owner Or EVNGRP_ID = primary group) And EVN_ID
  // = item". The brackets keep the id test applied to both alternatives; without them an owned
  // item with another id would match.
  const std::string condition = "(" + prefix + "OWN_ID = " + GWSQLLiteral(Session.OwnerID) + " Or " + prefix +
                                "GRP_ID = " + GWSQLLiteral(Session.GroupSessions.front().GroupID) + ") And " + prefix +
                                "_ID = " + GWSQLLiteral(ItemID);
  std::string list;
  // The prefix tells which table the folder uses: events go through the list above, anything else
  // through the contact list. For events this also changes the session's LastError, so callers
  // must set their own code afterwards.
  if (prefix == "EVN")
    QueryEventList(list, GroupSessionID, condition, std::string(), "EVENTLIST", std::string(), false,
                   kFilterNoOwnerCheck);
  else
    list = GroupwareAPI().GetContactList(GroupSessionID, condition, std::string(), std::string());
  const bool result = !ResultHasNoRows(list);
  // The list may have refreshed the folder session; the entry is read again.
  if (GroupIndex < Session.GroupSessions.size()) {
    Session.GroupSessions[GroupIndex].OwnerItemCacheID = ItemID;
    Session.GroupSessions[GroupIndex].OwnerItem = result;
  }
  return result;
}

}  // namespace gs
