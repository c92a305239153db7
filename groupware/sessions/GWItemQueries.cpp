/*
 * Turns callers' filters and list options into checked SQL, and reads, stores and deletes item
 * attributes together with the tag links of items and folders. A filter must pass the item-filter
 * grammar before its text joins a statement; a refused one is logged and stops the call. Attribute
 * data is URL-encoded and cut into numbered chunk rows on writing, then joined in that order and
 * decoded on reading. Writes go through the session's transaction, which the attribute calls open
 * and close themselves, one inside the other where a store replaces an attribute.
 */
#include "groupware/sessions/GWItemQueries.h"

#include <mutex>

#include <algorithm>
#include <exception>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "db/DBInterface.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

// Keys of statement patterns that FormatGWStatement fills in. An empty result means there is
// nothing usable to run, so callers test for it before executing.
constexpr const char* kSearchTagsKey = "SEARCHTAGS";
constexpr const char* kSortedBinaryKey = "SORTEDBINARY";
constexpr const char* kSortedBinaryDataKey = "SORTEDBINARYDATA";
constexpr const char* kClearBinaryKey = "CLEARBINARY";
constexpr const char* kClearBinaryDataKey = "CLEARBINARYDATA";
constexpr const char* kInsertBinaryKey = "INSERTBINARY";
constexpr const char* kInsertBinaryDataKey = "INSERTBINARYDATA";
constexpr const char* kVerifyNoteKey = "VERIFYNOTE";
constexpr const char* kDeleteTagItemLinksKey = "DELETETAGITEMLINKS";
constexpr const char* kDeleteEventFolderTagLinksKey = "DELETETAGITEMLINKSFOREVENTFOLDER";
constexpr const char* kDeleteContactFolderTagLinksKey = "DELETETAGITEMLINKSFORCONTACTFOLDER";
constexpr const char* kClearFolderEventDataKey = "CLEARBINARYDATAFOREVENTFOLDER";
constexpr const char* kClearFolderContactDataKey = "CLEARBINARYDATAFORCONTACTFOLDER";
constexpr const char* kClearFolderEventAttributesKey = "CLEARBINARYFOREVENTFOLDER";
constexpr const char* kClearFolderContactAttributesKey = "CLEARBINARYFORCONTACTFOLDER";
// Attributes in the order they were made; their chunks in number order.
constexpr const char* kAttributeOrder = " ORDER BY ATR_ID";
constexpr const char* kAttributeDataOrder = " ORDER BY ATR_ID, DatNumber";
constexpr const char* kAttributeIDColumn = "ATR_ID";
constexpr const char* kAttributeTypeColumn = "AtrType";
// Must stay in lower case: IsItemOfGroup lowers the start of a queued statement before comparing
// it with this.
constexpr const char* kInsertStatementStart = "insert into ";
constexpr const char* kNoteIDColumn = "EVN_ID";
constexpr size_t kNoteTitleMax = 255;
// Longest part of a refused condition that reaches the log.
constexpr size_t kRefusedShown = 255;

// Zero and negative numbers become 0 before the cast, since -5 as an unsigned value would turn
// into 4294967291.
uint32_t ListNumber(const std::string& Value) {
  const int32_t n = AnsiToInt(Trim(Value));
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace

// Parses "key=value" items split at semicolons. Keys ignore case, blanks around keys and values
// are dropped, and unknown keys are passed over. If a key occurs twice, the later value wins. The
// order value goes through SafeOrderBy with the table's own columns, so it is not taken over as
// raw text.
void ReadListOptions(const std::string& ListOptions, const std::vector<std::string>& OrderColumns,
                     TResultAttributes& Attributes) {
  size_t from = 0;
  // The test is <= so that an empty tail after a closing semicolon is still visited and skipped;
  // from then becomes size + 1, which ends the loop.
  while (from <= ListOptions.size()) {
    size_t end = ListOptions.find(';', from);
    if (end == std::string::npos) end = ListOptions.size();
    const std::string item = Trim(std::string_view(ListOptions).substr(from, end - from));
    from = end + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string key = LowerCaseAscii(Trim(item.substr(0, eq)));
    // An item with a value but no key, such as "=5", ends the parsing; what was read before it
    // stays in force.
    if (key.empty()) break;
    const std::string value = eq == std::string::npos ? std::string() : Trim(item.substr(eq + 1));
    if (key == kListOrderKey)
      Attributes.Order = SafeOrderBy(value, OrderColumns);
    else if (key == kListLimitKey)
      Attributes.Limit = ListNumber(value);
    else if (key == kListPositionKey)
      Attributes.Index = ListNumber(value);
    else if (key == kListTZKey)
      Attributes.TZHandling = value == "1";
    else if (key == kListPrivateBusyKey)
      Attributes.PrivateBusy = value == "1";
  }
}

// On success Filter holds the rewritten text, not the caller's. On refusal it is emptied and
// LastError is set, and callers must stop on False, because an empty Filter otherwise reads as no
// condition at all.
bool CheckSessionFilter(TGWSessionObject& Session, std::string& Filter, const TItemFilterGrammar& Grammar) {
  std::string out, why;
  if (RewriteItemFilter(Filter, Grammar, out, why)) {
    Filter = out;
    return true;
  }
  // Literals are masked before the text is cut to length, so the log shows the shape of the
  // condition rather than its values.
  WriteLogFmt(ltError, kLogSystemSource, kItemFilterRefusedText,
              {why, MaskGWLiterals(Filter).substr(0, kRefusedShown)}, llSummary, 0);
  Filter.clear();
  Session.LastError = kItemErrParams;
  return false;
}

// Prepares a list call: options first, then the filter, which leaves as an "And" condition ready
// to follow a statement's own where part. ListOptions count only with Reset; without it,
// Attributes keeps what an earlier call put there.
bool PrepareItemFilter(TGWSessionObject& Session, int32_t GroupIndex, bool IsEvent, std::string& Filter,
                       const std::string& ListOptions, TResultAttributes& Attributes, bool Reset) {
  const std::vector<std::string> columns = TableColumns(IsEvent ? kEventItemTableName : kContactItemTableName);
  if (Reset) {
    Attributes = TResultAttributes();
    if (!ListOptions.empty()) ReadListOptions(ListOptions, columns, Attributes);
  }
  // Placed after the options, so that order and limit also take effect in a call without a filter.
  if (Filter.empty()) return true;
  TItemFilterGrammar grammar;
  grammar.Columns = columns;
  grammar.DBType = GWDBType();
  // Without a valid group index the filter is still checked, but bit tests and tag conditions are
  // not offered to the grammar.
  const bool inGroup = GroupIndex >= 0 && static_cast<size_t>(GroupIndex) < Session.GroupSessions.size();
  grammar.BitAnd = inGroup;
  if (inGroup) {
    const std::string groupID = Session.GroupSessions[GroupIndex].GroupID;
    const std::string idColumn = IsEvent ? "EVN_ID" : "ITM_ID";
    // A tag becomes "EVN_ID IN (...)" or "ITM_ID IN (...)" around the group's tag search. The
    // group id and column name are captured by value, so the function does not depend on the
    // session's group list staying unchanged.
    grammar.TagCondition = [groupID, idColumn](const std::string& Tag) {
      const std::string tagged = FormatGWStatement(kSearchTagsKey, {groupID, Tag});
      return tagged.empty() ? std::string() : idColumn + " IN (" + tagged + ")";
    };
  }
  if (!CheckSessionFilter(Session, Filter, grammar)) return false;
  Filter = SQLAndCondition(Filter, true);
  return true;
}

// ---- attribute rows and their data chunks ------------------------------------------

std::vector<std::string> SplitAttributeChunks(const std::string& Encoded) {
  std::vector<std::string> chunks;
  for (size_t at = 0; at < Encoded.size(); at += kAttributeChunkSize)
    chunks.push_back(Encoded.substr(at, kAttributeChunkSize));
  // Empty data still gives one empty chunk, so StoreItemAttribute writes a data row for it as
  // well.
  if (chunks.empty()) chunks.emplace_back();
  return chunks;
}

// Closes the run before it, so a caller can start one attribute after another without ending each
// by hand.
void TAttributeChunkReader::BeginRun(const std::string& AtrID, std::string Line) {
  CloseRun();
  FAtrID = AtrID;
  FLine = std::move(Line);
  FData.clear();
  FOpen = true;
}

void TAttributeChunkReader::AddChunk(std::string_view Chunk) {
  if (FOpen) FData += Trim(Chunk);
}

// Does nothing when no run is open, so Finish may follow at any time. The data is kept in
// FLastData as well, for a LastData call after the run has closed.
void TAttributeChunkReader::CloseRun() {
  if (!FOpen) return;
  FLines.push_back(FLine + FData + "&");
  FLastData = FData;
  FOpen = false;
}

void TAttributeChunkReader::Finish(TAnsiStringList& Lines) {
  CloseRun();
  for (std::string& line : FLines) Lines.Add(line);
  FLines.clear();
}

// Decodes only the joined data. A chunk border can fall inside an escape, "%2" ending one chunk
// and "0" starting the next, so decoding chunk by chunk would spoil the text.
std::string TAttributeChunkReader::LastData() const { return URLDecode(FOpen ? FData : FLastData); }

// Condition is appended as it stands, so it must already be checked and start with its "And", as
// GetItemAttributeRows provides. Without WithData the rows come back as plain query text and
// DecodeData has no effect.
std::string ReadItemAttributeRows(const std::string& ItemID, const std::string& Condition, bool WithData,
                                  bool DecodeData) {
  const std::string statement = FormatGWStatement(WithData ? kSortedBinaryDataKey : kSortedBinaryKey, {ItemID});
  if (statement.empty()) return std::string();
  std::string sql = statement;
  if (!Condition.empty()) sql += " " + Condition;
  if (!WithData) return GWQueryToText(sql + kAttributeOrder);
  sql += kAttributeDataOrder;

  TDBThreadSessionScope slot;
  TAnsiStringList lines;
  TAttributeChunkReader reader;
  TCDBQuery* query = nullptr;
  try {
    query = OpenGWQuery(sql, nullptr, true);
    if (query) {
      const int32_t columns = AddGWFieldNamesLine(*query, lines);
      const int32_t idColumn = query->GetColumnIndex(kAttributeIDColumn);
      // The last column is the data chunk, so a result needs at least one more column besides it.
      for (; columns > 1 && !query->Eof(); query->Next()) {
        const std::string id = idColumn >= 0 ? query->GetString(idColumn) : std::string();
        // The first row of an attribute supplies the other columns; the rows after it add only
        // their chunk. This relies on the sort order, which keeps an attribute's rows together and
        // its chunks in sequence.
        if (reader.StartsRun(id)) {
          std::string line;
          AddGWRecordLine(*query, nullptr, columns - 1, false, &line);
          reader.BeginRun(id, std::move(line));
        }
        reader.AddChunk(query->GetString(columns - 1));
      }
    }
  } catch (...) {
    // What was read so far stands; the query layer has logged the error.
  }
  // Stands after the catch so that the query is released on both paths, and while the thread's
  // database slot is still held.
  ReleaseGWQuery(query);
  // Gives the data alone, without field names, and only that of the last attribute read. A caller
  // who wants a certain one has to narrow Condition to it.
  if (DecodeData) return reader.LastData();
  reader.Finish(lines);
  std::string text;
  for (int32_t i = 0; i < lines.Count(); ++i) text.append(lines.Item(i)).append("\r\n");
  return text;
}

// Attribute filters may name the attribute table's columns only; bit tests are off and no tag
// condition is set.
TItemFilterGrammar AttributeFilterGrammar() {
  TItemFilterGrammar grammar;
  grammar.Columns = TableColumns(kAttributeTable);
  grammar.DBType = GWDBType();
  grammar.BitAnd = false;
  return grammar;
}

// A refused filter returns empty text and is logged. There is no session here to carry a
// LastError.
std::string GetItemAttributeRows(const std::string& ItemID, const std::string& Filter, bool WithData,
                                 bool DecodeData) {
  std::string condition;
  if (!Filter.empty()) {
    std::string why;
    if (!RewriteItemFilter(Filter, AttributeFilterGrammar(), condition, why)) {
      WriteLogFmt(ltError, kLogSystemSource, kItemFilterRefusedText,
                  {why, MaskGWLiterals(Filter).substr(0, kRefusedShown)}, llSummary, 0);
      return std::string();
    }
    condition = SQLAndCondition(condition, false);
  }
  return ReadItemAttributeRows(ItemID, condition, WithData, DecodeData);
}

// AtrID and AtrType each narrow the choice when given; with both empty, all attributes of the item
// go. Finding none counts as success.
bool DeleteItemAttribute(TGWSessionObject& Session, const std::string& ItemID, const std::string& AtrID,
                         const std::string& AtrType) {
  // The ids are read first, from the item's own rows, so that an id names
  // nothing of another item.
  std::string sql = FormatGWStatement(kSortedBinaryKey, {ItemID});
  if (sql.empty()) return false;
  if (!AtrID.empty()) sql += std::string(" And ") + kAttributeIDColumn + " = " + GWSQLLiteral(AtrID);
  if (!AtrType.empty()) sql += std::string(" And ") + kAttributeTypeColumn + " = " + GWSQLLiteral(AtrType);
  std::vector<std::string> ids;
  bool result = true;
  {
    // The scope ends the reading query and its database slot before the transaction begins.
    TDBThreadSessionScope slot;
    TCDBQuery* query = nullptr;
    try {
      query = OpenGWQuery(sql, nullptr, true);
      result = query != nullptr;
      for (; query && !query->Eof(); query->Next()) ids.push_back(Trim(query->GetStringByName(kAttributeIDColumn)));
    } catch (...) {
      result = false;
    }
    ReleaseGWQuery(query);
  }
  if (!result) return false;
  BeginSessionTransaction(Session);
  try {
    for (const std::string& id : ids) {
      // Both statements are built before either runs, so a missing pattern cannot remove the data
      // and leave its attribute row. The data chunks go first, then the row they belong to.
      const std::string data = FormatGWStatement(kClearBinaryDataKey, {id});
      const std::string row = FormatGWStatement(kClearBinaryKey, {id});
      result = !data.empty() && !row.empty() && ExecSessionSQL(Session, data, false) &&
               ExecSessionSQL(Session, row, false);
      if (!result) break;
    }
  } catch (...) {
    result = false;
  }
  // The commit call comes first in the expression so that it also runs after a failure; the other
  // way round, the transaction begun above would stay open.
  return CommitSessionTransaction(Session, false) && result;
}

// With an AtrID the old attribute is deleted and written anew under the same id; without one a new
// id is made. Returns the id, or empty text when a step failed.
std::string StoreItemAttribute(TGWSessionObject& Session, const std::string& ItemID, const std::string& AtrType,
                               const std::string& Data, const std::string& AtrParam, std::string AtrID) {
  BeginSessionTransaction(Session);
  std::string result;
  try {
    bool ok = true;
    if (!AtrID.empty())
      ok = DeleteItemAttribute(Session, ItemID, AtrID);
    else
      AtrID = NewGroupwareID();
    const std::string row = FormatGWStatement(kInsertBinaryKey, {AtrID, ItemID, AtrType, AtrParam});
    ok = ok && !row.empty() && ExecSessionSQL(Session, row, false);
    int32_t number = 0;
    // Chunks are numbered from 1 in the order of the text. Encoded data one character longer than
    // two full chunks gives rows 1, 2 and 3, the last holding a single character.
    for (const std::string& chunk : SplitAttributeChunks(URLEncode(Data))) {
      if (!ok) break;
      const std::string sql = FormatGWStatement(kInsertBinaryDataKey, {AtrID, std::to_string(++number), chunk});
      ok = !sql.empty() && ExecSessionSQL(Session, sql, false);
    }
    if (ok) result = AtrID;
  } catch (...) {
    result.clear();
  }
  // A commit that fails stored nothing, so no id is handed out.
  if (!CommitSessionTransaction(Session, false)) result.clear();
  return result;
}

bool IsItemOfGroup(const TGWSessionObject& Session, int32_t GroupIndex, const std::string& ItemID) {
  if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= Session.GroupSessions.size()) return false;
  std::string group, folder;
  if (!GetItemGroupAndFolder(ItemID, true, group, folder) && !GetItemGroupAndFolder(ItemID, false, group, folder)) {
    // An item inserted earlier in the session's open transaction is stored
    // only at the commit (an import adds the event's zone, reminders and
    // attendees before that); its insert named the session's group.
    if (ItemID.empty()) return false;
    const std::string literal = GWSQLLiteral(ItemID);
    // Taking the lock needs a session that is not const; the transaction list itself is only read.
    TGWSessionObject& session = const_cast<TGWSessionObject&>(Session);
    std::lock_guard<std::recursive_mutex> lock(session.CS);
    if (session.Transaction.Index <= 0) return false;
    const size_t start = std::strlen(kInsertStatementStart);
    // Looks for the id in its SQL literal form inside queued insert statements; other statements
    // that mention it, such as updates, do not count.
    return std::any_of(session.Transaction.List.begin(), session.Transaction.List.end(),
                       [&](const TTransactionEntry& entry) {
                         return entry.Kind == tekSQL && LowerCaseAscii(entry.Text.substr(0, start)) ==
                                                            kInsertStatementStart &&
                                entry.Text.find(literal) != std::string::npos;
                       });
  }
  return group == Session.GroupSessions[GroupIndex].GroupID;
}

// ---- items ----------------------------------------------------------------------------

std::string BuildSystemFields(const TGWSessionObject& Session, int32_t GroupIndex, const std::string& IDPrefix,
                              const std::string& Prefix, bool IsInsert, int64_t EditTime) {
  // Writes two different formats. An insert gets "name=value" pairs joined by "&" with URL-encoded
  // values, an update gets a comma-separated SQL set list with literals, so the results cannot be
  // swapped.
  if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= Session.GroupSessions.size()) return std::string();
  const TGroupSession& group = Session.GroupSessions[GroupIndex];
  const std::string edit = std::to_string(EditTime);
  const bool folder = group.GroupType == gtFolder;
  if (IsInsert) {
    std::string text = IDPrefix + "GRP_ID=" + URLEncode(group.GroupID) + "&" + IDPrefix + "OWN_ID=" +
                       URLEncode(Session.OwnerID) + "&" + Prefix + "ModifiedOWN_ID=" + URLEncode(Session.OwnerID) +
                       "&" + Prefix + "_EditCounter=0&" + Prefix + "_Created=" + edit + "&" + Prefix +
                       "_Modified=" + edit;
    if (folder) text += "&" + Prefix + "Folder=" + URLEncode(group.GroupFolder);
    return text;
  }
  // An update leaves group, owner and creation time alone. The database raises the counter itself,
  // so no earlier read is needed: with Prefix "Evn" and time 100 the list holds
  // "Evn_EditCounter=Evn_EditCounter+1,Evn_Modified=100".
  std::string text = Prefix + "ModifiedOWN_ID=" + GWSQLLiteral(Session.OwnerID) + "," + Prefix +
                     "_EditCounter=" + Prefix + "_EditCounter+1," + Prefix + "_Modified=" + edit;
  if (folder) text += "," + Prefix + "Folder=" + GWSQLLiteral(group.GroupFolder);
  return text;
}

std::string FindNoteID(const std::string& Title, const std::string& GroupSessionID) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  // Encoded first, cut afterwards: the limit counts encoded characters. A title of 100 characters
  // that take three each encodes to 300 and is searched by its first 255.
  const std::string title = URLEncode(Trim(Title)).substr(0, kNoteTitleMax);
  const std::string sql = FormatGWStatement(kVerifyNoteKey, {session->GroupSessions[index].GroupID, title});
  if (sql.empty()) return std::string();
  TDBThreadSessionScope slot;
  std::string id;
  TCDBQuery* query = nullptr;
  try {
    query = OpenGWQuery(sql, nullptr, false);
    if (query) id = Trim(query->GetStringByName(kNoteIDColumn));
  } catch (...) {
    id.clear();
  }
  ReleaseGWQuery(query);
  return id;
}

bool DeleteItemTagLinks(TGWSessionObject& Session, const std::string& ItemID) {
  const std::string sql = FormatGWStatement(kDeleteTagItemLinksKey, {ItemID});
  return !sql.empty() && ExecSessionSQL(Session, sql, false);
}

// Fills in the pattern and puts the extra condition right behind the last value, ahead of whatever
// closes the statement. An empty condition leaves the statement covering the whole folder.
std::string FormatFolderStatement(const char* Key, std::initializer_list<std::string> Values,
                                  const std::string& Condition) {
  std::string out = FormatGWStatement(Key, Values);
  const std::string pattern = CalendarDefinition(Key);
  const size_t last = pattern.rfind("%s");
  if (out.empty() || last == std::string::npos) return std::string();
  // The text after the last value is the pattern's own tail.
  const std::string grouped = GroupedCondition(Condition);
  // Counts from the end, since the lengths of the filled-in values vary. If the last "%s" is at 37
  // in a pattern of 40 characters, the tail is 40 - 37 - 2 = 1 long, and the condition goes before
  // that one character. The tail must therefore pass through formatting unchanged.
  if (!grouped.empty()) out.insert(out.size() - (pattern.size() - last - 2), " " + grouped);
  return out;
}

// Drops one leading "And " in any case and brackets the rest: "And A=1 Or B=2" becomes "And (A=1
// Or B=2)". Without the brackets the Or branch would escape the group and folder limits of the
// statement it joins.
std::string GroupedCondition(const std::string& Condition) {
  std::string_view rest = TrimView(Condition);
  if (rest.size() >= 4 && SameTextAscii(rest.substr(0, 4), "And ")) rest.remove_prefix(4);
  rest = TrimView(rest);
  return rest.empty() ? std::string() : "And (" + std::string(rest) + ")";
}

bool DeleteFolderItemAttributes(TGWSessionObject& Session, const std::string& GroupID, const std::string& Folder,
                                const std::string& Extra, bool IsEvent) {
  const std::string condition = SQLAndCondition(Extra, true);
  BeginSessionTransaction(Session);
  bool ok = true;
  try {
    // Data chunks before attribute rows, the same order as in DeleteItemAttribute.
    for (const char* key : {IsEvent ? kClearFolderEventDataKey : kClearFolderContactDataKey,
                            IsEvent ? kClearFolderEventAttributesKey : kClearFolderContactAttributesKey}) {
      const std::string sql = FormatFolderStatement(key, {GroupID, Folder}, condition);
      // With ok at the end of the expression, the second statement still runs after the first has
      // failed, and the failure is kept.
      ok = !sql.empty() && ExecSessionSQL(Session, sql, false) && ok;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  return CommitSessionTransaction(Session, false) && ok;
}

bool DeleteFolderTagLinks(TGWSessionObject& Session, const std::string& GroupID, const std::string& Folder,
                          const std::string& Extra, bool IsEvent) {
  // Opens no transaction of its own; the statement runs in whatever state the caller has the
  // session.
  const std::string sql =
      FormatFolderStatement(IsEvent ? kDeleteEventFolderTagLinksKey : kDeleteContactFolderTagLinksKey,
                            {GroupID, Folder}, SQLAndCondition(Extra, true));
  return !sql.empty() && ExecSessionSQL(Session, sql, false);
}

std::string GroupDisplayName(const std::string& Name, const std::string& Email) {
  // Prefers the text after the first semicolon, then the text before it, then the local part of
  // Email up to a semicolon. "sales;team" gives "Team", "sales;" gives "Sales".
  const size_t semicolon = Name.find(';');
  std::string shown = semicolon == std::string::npos ? std::string() : Trim(Name.substr(semicolon + 1));
  if (shown.empty()) shown = Trim(Name.substr(0, semicolon));
  if (shown.empty()) {
    shown = GetAddressLocalPart(Email);
    shown.resize(std::min(shown.size(), shown.find(';')));
  }
  // Only a to z are raised, so a name starting with any other byte, such as one of a multi-byte
  // character, stays intact.
  if (!shown.empty() && shown[0] >= 'a' && shown[0] <= 'z') shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
  return shown;
}

}  // namespace gs
