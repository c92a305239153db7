/*
 * Lists the items of a folder session from whichever table holds them, and converts between item
 * ids, conditions and result texts. GetItemList reads the session's folder type and passes the
 * call to the union, event or contact list. GetUnionList checks the column format and the filter,
 * completes a statement text and runs it; its failures come back as empty text, not as an
 * exception. GetItemIDs runs one of these lists and keeps the ids, while BuildItemIDConditions
 * goes the other way and builds filters for further list calls.
 */
#include "groupware/sessions/GWItemLists.h"

#include <exception>

#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWFolderFilters.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWContacts.h"
#include "groupware/sessions/GWEventInfo.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"

namespace gs {

namespace {

constexpr const char* kUnionCountColumns = "Count(ITM_ID) As Count_";
constexpr const char* kUnionEventBranch = " FROM GW_Events";
constexpr const char* kUnionContactBranch = " FROM GW_ContactItems";
constexpr const char* kItemIDHeader = "ITM_ID";
constexpr const char* kEventIDHeader = "EVN_ID";
constexpr const char* kItemListLineEnd = "\r\n";

bool IsColumnNameChar(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_';
}

// The column texts of both union branches from a column format; False
// when an item is not "%s" and a name. The event branch names its columns
// as the contact branch does, so that the union has one set of names.
bool UnionColumnTexts(const std::string& Format, std::string& ContactText, std::string& EventText) {
  ContactText.clear();
  EventText.clear();
  size_t from = 0;
  while (from <= Format.size()) {
    size_t end = Format.find(',', from);
    if (end == std::string::npos) end = Format.size();
    std::string item = Format.substr(from, end - from);
    from = end + 1;
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) continue;
    // "%s_Created" leaves the rest "_Created" and gives ", Itm_Created" for contacts and ",
    // Evn_Created AS Itm_Created" for events. A bare "%s" has size 2 and is refused.
    if (item.rfind("%s", 0) != 0 || item.size() == 2) return false;
    const std::string rest = item.substr(2);
    // The names go into the statement unquoted, so a single character outside ASCII letters,
    // digits and "_" refuses the whole format.
    for (char c : rest)
      if (!IsColumnNameChar(c)) return false;
    ContactText += ", Itm" + rest;
    EventText += ", Evn" + rest + " AS Itm" + rest;
  }
  return true;
}

// A string literal as the condition grammar reads it (a quote doubled);
// the grammar escapes it again for the database.
std::string ConditionLiteral(const std::string& Value) {
  std::string out = "'";
  for (char c : Value) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

void AddIDs(TAnsiStringList& List, const std::string& Text) {
  THeaderIndexList index;
  for (const std::string& row : ResultRows(Text, index)) {
    std::string id = GetResultField(row, kItemIDHeader, index);
    if (id.empty()) id = GetResultField(row, kEventIDHeader, index);
    if (!id.empty()) List.Add(id);
  }
}

}  // namespace

std::string GetUnionList(const std::string& GroupSessionID, const std::string& Filter, const std::string& ListOptions,
                         bool CountOnly, const std::string& ColumnFormat) {
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return std::string();
    TGWSessionObject& session = *ref.Get();
    if (index < 0 || static_cast<size_t>(index) >= session.GroupSessions.size()) return std::string();
    std::string contactColumns, eventColumns;
    if (!UnionColumnTexts(ColumnFormat, contactColumns, eventColumns)) {
      session.LastError = kItemErrParams;
      return std::string();
    }
    TResultAttributes attributes;
    std::string filter = Filter;
    // The filter comes back rewritten, starting with "And " or empty. Those four characters are
    // cut so that AddFolderFilter gets a bare condition, and " And " is put back to join it to the
    // statement, which must end where a further And can follow.
    if (!PrepareItemFilter(session, index, false, filter, ListOptions, attributes, true)) return std::string();
    constexpr size_t kAndSize = 4;  // "And "
    if (!filter.empty()) filter.erase(0, kAndSize);
    AddFolderFilter(&session, static_cast<size_t>(index), false, filter, 0);
    if (!filter.empty()) filter = " And " + filter;

    std::string statement = FormatGWStatement(kUnionListKey, {session.GroupSessions[index].GroupID});
    if (statement.empty()) return std::string();
    if (CountOnly) {
      // Only the first star is replaced, and this happens before the extra columns are inserted. A
      // single count row has nothing to sort, so the order is dropped.
      const size_t star = statement.find('*');
      if (star == std::string::npos) return std::string();
      statement.replace(star, 1, kUnionCountColumns);
      attributes.Order.clear();
    }
    // Each column text goes right before the FROM of its branch. The contact position is searched
    // after the event insert, which may have shifted it. Both texts hold one column per format
    // item, as the branches of a union need equal column counts.
    if (const size_t at = statement.find(kUnionEventBranch); at != std::string::npos)
      statement.insert(at, eventColumns);
    if (const size_t at = statement.find(kUnionContactBranch); at != std::string::npos)
      statement.insert(at, contactColumns);
    return GWQueryToText(statement + filter, &attributes);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string GetItemList(const std::string& GroupSessionID, const std::string& Filter, const std::string& Fields,
                        const std::string& ListOptions) {
  std::string folderType;
  {
    // The inner block releases the session reference once the folder type is copied out; the list
    // called below looks the session up again by its id.
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return std::string();
    if (index < 0 || static_cast<size_t>(index) >= ref->GroupSessions.size()) return std::string();
    const TGroupSession& group = ref->GroupSessions[index];
    if (group.GroupType != gtFolder) return std::string();
    folderType = group.FolderType;
  }
  if (folderType == CalendarDefinition(kUnionClassKey))
    return GetUnionList(GroupSessionID, Filter, ListOptions, false, std::string());
  if (IsEventFolderType(folderType)) return GetEventList(GroupSessionID, Filter, Fields, ListOptions, 0);
  return GetContactList(GroupSessionID, Filter, Fields, ListOptions);
}

std::unique_ptr<TAnsiStringList> ResultItemIDs(const std::string& Text) {
  auto list = std::make_unique<TAnsiStringList>();
  AddIDs(*list, Text);
  return list;
}

std::unique_ptr<TAnsiStringList> GetItemIDs(const std::string& GroupSessionID, const std::string& Filter,
                                            const std::string& Fields, const std::string& ListOptions,
                                            const std::string& Kind) {
  std::string text;
  if (Kind.empty() || Kind == CalendarDefinition(kUnionClassKey))
    text = GetItemList(GroupSessionID, Filter, Fields, ListOptions);
  else if (IsEventFolderType(Kind))
    text = GetEventList(GroupSessionID, Filter, Fields, ListOptions, 0);
  else
    text = GetContactList(GroupSessionID, Filter, Fields, ListOptions);
  return ResultItemIDs(text);
}

std::vector<std::string> SplitItemIDs(const std::string& List) {
  std::vector<std::string> ids;
  size_t from = 0;
  while (from <= List.size()) {
    size_t end = List.find(';', from);
    if (end == std::string::npos) end = List.size();
    // "a;;b;" gives a and b: a piece is kept only when it has at least one character. Blanks are
    // not trimmed.
    if (end > from) ids.push_back(List.substr(from, end - from));
    from = end + 1;
  }
  return ids;
}

std::string BuildItemIDCondition(const std::string& Filter, const std::string& IDList, const char* IDColumn) {
  std::string terms;
  for (const std::string& id : SplitItemIDs(IDList)) {
    if (!terms.empty()) terms += " Or ";
    terms += std::string(IDColumn) + " = " + ConditionLiteral(id);
  }
  // Without ids the filter is returned unchanged, which means everything it matches, not nothing.
  // With EVN_ID, the ids 7 and 9 and the filter X = 1 the result is X = 1 And (EVN_ID = '7' Or
  // EVN_ID = '9'); the terms need parentheses because And binds tighter than Or.
  if (terms.empty()) return Filter;
  return Filter.empty() ? terms : Filter + " And (" + terms + ")";
}

std::vector<std::string> BuildItemIDConditions(const std::string& Filter, const std::vector<std::string>& IDs,
                                               const char* IDColumn) {
  std::vector<std::string> out;
  // 450 ids with a chunk of 200 give three conditions, for 200, 200 and 50 ids.
  for (size_t at = 0; at < IDs.size(); at += kItemIDConditionChunk) {
    std::string list;
    for (size_t i = at; i < IDs.size() && i < at + kItemIDConditionChunk; ++i) list += IDs[i] + ";";
    out.push_back(BuildItemIDCondition(Filter, list, IDColumn));
  }
  if (out.empty()) out.push_back(Filter);
  return out;
}

}  // namespace gs
