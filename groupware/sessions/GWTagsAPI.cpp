/*
 * Lists a group's tags, stores a tag and sets the tags of an item, for callers that hold a group
 * session id. The entry points resolve that id to a session and an index and report failure as an
 * empty string or false. Listing builds its SQL in TagQueryStatement and runs it in QueryTags.
 * Both writing paths use StoreTag, which saves first and then updates the cache; SetItemTags wraps
 * it in one transaction with the links and the item's own write.
 */
#include "groupware/sessions/GWTagsAPI.h"

#include "Components/Lib/StringUnitText.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWFolderFilters.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWContactWrites.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWEventWrite.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemFilter.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GWTags.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr const char* kTagListKeys[] = {"TAGLIST", "TAGDETAILLIST", "TAGCOUNT"};
// First index: 0 contacts, 1 events; second: 0 list, 1 count.
constexpr const char* kFolderTagKeys[2][2] = {{"FOLDERCONTACTTAGLIST", "FOLDERCONTACTTAGCOUNT"},
                                              {"FOLDERTAGLIST", "FOLDERTAGCOUNT"}};
// Has to match the grouping in the folder list statements letter for letter, since
// TagQueryStatement searches for it to place the condition.
constexpr const char* kFolderTagGrouping = " GROUP BY TAG_ID, TagGRP_ID, TagName";
constexpr const char* kTagTableName = "GW_Tags";
constexpr const char* kTagItemLinkKey = "TAGITEMLINK";
constexpr const char* kDeleteTagItemLinksKey = "DELETETAGITEMLINKS";
// The category columns the item writes set.
constexpr const char* kEventCategoryField = "EvnType=";
constexpr const char* kContactCategoryField = "ItmCategory=";
// The deferred-action kind that makes other sessions drop a group's tags.
constexpr int32_t kTagsDeferredKind = 6;

// Stores the tag, brings the cache in step and tells the other sessions.
std::string StoreTag(TGWSessionObject& S, int32_t GroupIndex, const std::string& NewName,
                     const std::string& OldName, const std::string& Params) {
  TTags& tags = TTags::Init(S);
  // The new name is looked up first, so an existing tag of that name is updated instead of
  // doubled, and OldName is then ignored: with tags Red and Blue, storing "blue" over "Red"
  // changes Blue and leaves Red.
  TTag* tag = tags.GetTag(S, GroupIndex, NewName);
  if (!tag && !OldName.empty()) tag = tags.GetTag(S, GroupIndex, OldName);
  const std::string id = TTag::Save(S, GroupIndex, tag, NewName, Params);
  if (id.empty()) return id;
  // The old entry goes unless it is the one just found under the new name.
  const std::string old = tag && TagKey(tag->TagName) != TagKey(NewName) ? tag->TagName : std::string();
  if (TTag* stored = tags.UpdateTag(S, GroupIndex, NewName, id, old)) stored->TouchItems(S);
  QueueSessionsDeferredAction(&S, S.GroupSessions[GroupIndex].GroupID, kTagsDeferredKind, std::string(), S.Email,
                              false);
  return id;
}

}  // namespace

std::string TagQueryStatement(TGWSessionObject& Session, int32_t GroupIndex, const std::string& Filter,
                              const std::string& Extra, bool WholeGroup, int32_t Kind, TResultAttributes& Attributes) {
  const TGroupSession& entry = Session.GroupSessions[GroupIndex];
  const bool count = Kind == kTagQueryCount;
  // A folder session without WholeGroup lists tags through the folder's items and an item filter;
  // otherwise the filter applies to columns of the tag table. An empty result means a refused
  // filter or no statement.
  if (entry.GroupType == gtFolder && !WholeGroup) {
    const bool isEvent = IsEventFolderType(entry.FolderType);
    std::string where = Filter;
    if (!PrepareItemFilter(Session, GroupIndex, isEvent, where, Extra, Attributes, true)) return std::string();
    // PrepareItemFilter gives "And condition"; the folder filter wants the bare one.
    if (where.rfind("And ", 0) == 0) where = where.substr(4);
    AddFolderFilter(&Session, GroupIndex, isEvent, where, 2);
    std::string sql = FormatGWStatement(kFolderTagKeys[isEvent][count], {entry.GroupID});
    if (sql.empty() || where.empty()) return sql;
    // A condition has to stand before GROUP BY, so it is inserted there; the count statement, or
    // one without that text, gets it at the end.
    const size_t grouping = count ? std::string::npos : sql.rfind(kFolderTagGrouping);
    sql.insert(grouping == std::string::npos ? sql.size() : grouping, " " + SQLAndCondition(where, false));
    return sql;
  }
  Attributes = TResultAttributes();
  const std::vector<std::string> columns = TableColumns(kTagTableName);
  if (!Extra.empty()) ReadListOptions(Extra, columns, Attributes);
  std::string condition = Filter;
  if (!condition.empty()) {
    // Filter ends up in the SQL text, so it first has to pass the grammar built from the tag
    // table's columns; a refusal gives no statement.
    TItemFilterGrammar grammar;
    grammar.Columns = columns;
    grammar.DBType = GWDBType();
    grammar.BitAnd = false;
    if (!CheckSessionFilter(Session, condition, grammar)) return std::string();
  }
  const std::string ownGroup = TagListOwnGroup(Session, GroupIndex);
  // An unknown Kind falls back to the plain list, which also keeps the index inside kTagListKeys.
  const int32_t kind = Kind < kTagQueryList || Kind > kTagQueryCount ? kTagQueryList : Kind;
  std::string sql = FormatGWStatement(kTagListKeys[kind], {entry.GroupID, ownGroup});
  if (!sql.empty() && !condition.empty()) sql += " " + SQLAndCondition(condition, false);
  return sql;
}

std::string QueryTags(const std::string& GroupSessionID, const std::string& Filter, const std::string& Extra,
                      bool WholeGroup, int32_t Kind) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  TResultAttributes attributes;
  const std::string sql = TagQueryStatement(s, index, Filter, Extra, WholeGroup, Kind, attributes);
  if (sql.empty()) return sql;
  s.LastError = kItemErrDatabase;
  try {
    // Clears an older error of this thread so that NoteSessionDBError does not report it for this
    // query.
    ClearGWThreadLastDBError();
    const std::string text = GWQueryToText(sql, &attributes);
    if (text.empty()) NoteSessionDBError(s);
    return text;
  } catch (...) {
    return std::string();
  }
}

std::string GetTagList(const std::string& GroupSessionID, const std::string& Filter, const std::string& Extra,
                       bool WholeGroup) {
  return QueryTags(GroupSessionID, Filter, Extra, WholeGroup, kTagQueryList);
}

std::string SaveTag(const std::string& GroupSessionID, const std::string& NewName, const std::string& OldName,
                    const std::string& Params) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  // LastError is set ahead of each check, so an early return leaves the fitting code. It is not
  // reset on success and means something only after an empty result.
  s.LastError = kItemErrParams;
  if (Trim(NewName).empty()) return std::string();
  s.LastError = kItemErrRights;
  if (!s.GroupSessions[index].Rights.Write) return std::string();
  s.LastError = kItemErrDatabase;
  try {
    return StoreTag(s, index, NewName, OldName, Params);
  } catch (...) {
    return std::string();
  }
}

bool SetItemTags(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Tags,
                 const std::string& Options) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return false;
  session->LastError = kItemErrParams;
  if (ItemID.empty()) return false;
  // Session and index are handed to this call, so session is tested again and s is bound only
  // afterwards.
  ResolveVirtualFolderItem(session, index, ItemID);
  if (!session || !IsItemOfGroup(*session.Get(), index, ItemID)) return false;
  TGWSessionObject& s = *session.Get();
  const TGroupSession& entry = s.GroupSessions[index];
  if (!entry.Rights.Modify && !IsOwnerItem(s, entry.GroupSessionID, static_cast<size_t>(index), ItemID)) {
    s.LastError = kItemErrRights;
    return false;
  }
  s.LastError = kItemErrDatabase;
  // Copies, as entry refers into GroupSessions and would dangle if that list were reallocated
  // during the writes below.
  const std::string groupID = entry.GroupID;
  const std::string groupSessionID = entry.GroupSessionID;
  std::string itemGroup, itemFolder;
  const bool isEvent = GetItemGroupAndFolder(ItemID, true, itemGroup, itemFolder);
  if (!BeginSessionTransaction(s)) return false;
  const size_t mark = CollectedMark(s);
  bool ok = false;
  try {
    // The old links go first, so Tags is the complete new set: a name left out loses its link, and
    // an empty Tags clears them.
    const std::string removal = FormatGWStatement(kDeleteTagItemLinksKey, {ItemID});
    ok = !removal.empty() && ExecSessionSQL(s, removal, false);
    TAnsiStringArray names;
    SplitToArray(Tags, ',', names, true);
    TTags& tags = TTags::Init(s);
    for (const std::string& name : names) {
      if (!ok) break;
      if (name.empty()) continue;
      std::string id = tags.GetTagID(s, index, name);
      // A missing tag is made on the way; StoreTag's own level nests in this one, so its row is
      // only collected until the end.
      if (id.empty()) id = StoreTag(s, index, name, std::string(), std::string());
      const std::string link = id.empty() ? id : FormatGWStatement(kTagItemLinkKey, {id, ItemID});
      ok = !link.empty() && ExecSessionSQL(s, link, false);
    }
    // The category text goes through the item's own write, so the edit
    // counter, the modifier and the item lock are kept as any write keeps
    // them (";NOEDITCOUNTER" included).
    if (ok) {
      const std::string written =
          isEvent ? AddEventInfo(groupSessionID, kEventCategoryField + URLEncode(Tags), ItemID, std::string(),
                                 Options, std::string())
                  : AddContactInfo(groupSessionID, kContactCategoryField + URLEncode(Tags), ItemID, Options);
      // Anything but the item's own id counts as failure and drops the collected links and tag
      // rows too.
      ok = written == ItemID;
    }
  } catch (...) {
    // Caught here so that FinishTagChange still closes the level opened above.
    ok = false;
  }
  if (!FinishTagChange(s, mark, ok)) {
    // Tags made on the way may not have been stored.
    ReleaseSessionTags(s, groupID);
    return false;
  }
  return true;
}

}  // namespace gs
