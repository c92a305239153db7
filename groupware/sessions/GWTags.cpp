/*
 * Stores, renames and deletes a group's tags, rewrites the category text of the items linked to
 * them, and keeps looked-up tags in a per-session cache. A change of several statements opens a
 * session transaction level, marks the end of the statement list and closes through
 * FinishTagChange, which cuts back to the mark on failure. TTags finds a TTag by folded name and
 * loads its group at the first lookup. TTag's database methods leave that cache alone, so the
 * caller has to bring it in step.
 */
#include "groupware/sessions/GWTags.h"

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constexpr const char* kTagTable = "GW_Tags";
constexpr const char* kTagIDColumn = "TAG_ID";
constexpr const char* kTagNameColumn = "TagName";
// From here to the category keys these are statement names for FormatGWStatement, not SQL. The
// changes treat an empty statement as a failed step; ReloadTags treats it as nothing to load.
constexpr const char* kTagListKey = "TAGLIST";
constexpr const char* kTouchTagItemsKey = "TOUCHTAGITEMS";
constexpr const char* kTouchTagContactsKey = "TOUCHTAGCONTACTS";
constexpr const char* kDeleteTagLinksKey = "DELETETAGLINKS";
constexpr const char* kDeleteTagKey = "DELETETAG";
constexpr const char* kTagEventItemsKey = "TAGEVENTITEMS";
constexpr const char* kTagContactItemsKey = "TAGCONTACTITEMS";
constexpr const char* kTagEventCategoryKey = "TAGEVENTCATEGORY";
constexpr const char* kTagContactCategoryKey = "TAGCONTACTCATEGORY";
constexpr const char* kNameSeparator = ", ";

bool ValidIndex(const TGWSessionObject& O, int32_t GroupIndex) {
  return GroupIndex >= 0 && static_cast<size_t>(GroupIndex) < O.GroupSessions.size();
}

}  // namespace

// The name is folded but not trimmed: "Work" and "WORK" share a key, " Work" has another. Cache
// entries and lookups must both use this key.
std::string TagKey(const std::string& Tag) { return LowerCaseLocale(Tag); }

// Where the session's collected statements stand now.
size_t CollectedMark(TGWSessionObject& O) {
  std::lock_guard<std::recursive_mutex> guard(O.CS);
  return O.Transaction.List.size();
}

// Closes the level opened for one change. When a step could not be built
// (Ok False), what the change collected is dropped first, so none of it runs.
bool FinishTagChange(TGWSessionObject& O, size_t Mark, bool Ok) {
  if (!Ok) {
    std::lock_guard<std::recursive_mutex> guard(O.CS);
    // Entries below the mark belong to an enclosing change and stay: with mark 3 and five entries,
    // the last two go. The size test keeps resize from padding a shorter list with blank entries.
    if (O.Transaction.List.size() > Mark) O.Transaction.List.resize(Mark);
  }
  // The level is closed after a failure too, since the matching begin opened it; otherwise an
  // enclosing commit would not be the outermost one.
  const bool committed = CommitSessionTransaction(O, false);
  return Ok && committed;
}

// Indexes GroupSessions unchecked, so GroupIndex must be valid. If entry 0 is group A and entry 2
// is a group B the session does not own, index 2 gives A.
std::string TagListOwnGroup(const TGWSessionObject& O, int32_t GroupIndex) {
  const TGroupSession& entry = O.GroupSessions[GroupIndex];
  return entry.Rights.Owner ? entry.GroupID : O.GroupSessions[0].GroupID;
}

// ---- name lists ------------------------------------------------------------------

TTagNameList::TTagNameList() : List(std::make_unique<TAnsiStringList>()) {}

TTagNameList::TTagNameList(const std::string& Tags) : TTagNameList() { SetText(Tags); }

TTagNameList::~TTagNameList() = default;

std::string TTagNameList::Text() const {
  std::string out;
  for (int32_t i = 0; i < List->Count(); ++i) {
    if (i) out += kNameSeparator;
    out += List->Get(i);
  }
  return Trim(out);
}

void TTagNameList::SetText(const std::string& Tags) {
  List->Clear();
  size_t from = 0;
  // Lets from equal the size, so a text that is empty or ends in a comma gets a last pass whose
  // empty name is dropped. "a,b" has size 3: passes start at 0 and 2, and 4 ends the loop.
  while (from <= Tags.size()) {
    size_t end = Tags.find(',', from);
    if (end == std::string::npos) end = Tags.size();
    const std::string name = Trim(std::string_view(Tags).substr(from, end - from));
    if (!name.empty()) List->Add(name);
    from = end + 1;
  }
}

// Gives the first match only, so with "Red, red" Delete("RED") leaves "red".
int32_t TTagNameList::IndexOf(const std::string& Tag) const {
  const std::string key = TagKey(Tag);
  for (int32_t i = 0; i < List->Count(); ++i)
    if (TagKey(List->Get(i)) == key) return i;
  return -1;
}

void TTagNameList::Add(const std::string& Tag) {
  if (IndexOf(Tag) < 0) List->Add(Tag);
}

void TTagNameList::Delete(const std::string& Tag) {
  const int32_t at = IndexOf(Tag);
  if (at >= 0) List->Delete(at);
}

void TTagNameList::Rename(const std::string& OldTag, const std::string& NewTag) {
  const int32_t at = IndexOf(OldTag);
  if (at >= 0) List->Put(at, NewTag);
}

// ---- one tag ---------------------------------------------------------------------

bool TTag::RenameItems(TGWSessionObject& O, int32_t GroupIndex, bool Events, const std::string& NewName) {
  const std::string& groupID = O.GroupSessions[GroupIndex].GroupID;
  const std::string list = FormatGWStatement(Events ? kTagEventItemsKey : kTagContactItemsKey, {groupID, TagID});
  if (list.empty()) return false;
  // The list is read at once while the updates below wait for the commit, so category texts
  // rewritten earlier in the same transaction are not seen here.
  const std::string text = GWQueryToText(list);
  THeaderIndexList index;
  bool ok = true;
  for (const std::string& row : ResultRows(text, index)) {
    const std::string id = Trim(GetResultField(row, Events ? "EVN_ID" : "ITM_ID", index));
    // With TagName "blue", an item holding "Red, Blue, Green" becomes "Red, Green" for an empty
    // NewName and "Red, Navy, Green" for "Navy".
    TTagNameList names(Trim(GetResultField(row, Events ? "EvnType" : "ItmCategory", index)));
    if (NewName.empty())
      names.Delete(TagName);
    else
      names.Rename(TagName, NewName);
    // Every listed item is written, changed or not.
    const std::string update =
        FormatGWStatement(Events ? kTagEventCategoryKey : kTagContactCategoryKey, {names.Text(), id});
    ok = !update.empty() && ExecSessionSQL(O, update, false) && ok;
  }
  return ok;
}

std::string TTag::Save(TGWSessionObject& O, int32_t GroupIndex, TTag* TagObj, const std::string& NewName,
                       const std::string& Parameters) {
  if (!ValidIndex(O, GroupIndex)) return std::string();
  // The name is encoded so that "R&D" does not break the "&"-joined field list. Parameters is
  // appended as it stands.
  std::string fields = std::string(kTagNameColumn) + "=" + URLEncode(NewName);
  if (!Parameters.empty()) fields += "&" + Parameters;
  // Empty for a new tag; BuildItemSQL has to fill it in, as this is the value Save returns.
  std::string id = TagObj ? TagObj->TagID : std::string();
  // The renames and the tag row commit together: a failed row leaves no item
  // naming a tag that is not there.
  if (!BeginSessionTransaction(O)) return std::string();
  const size_t mark = CollectedMark(O);
  bool ok = true;
  // Compared exactly, not by TagKey: going from "work" to "Work" also rewrites the items.
  if (TagObj && TagObj->TagName != NewName) {
    ok = TagObj->RenameItems(O, GroupIndex, true, NewName);
    ok = ok && TagObj->RenameItems(O, GroupIndex, false, NewName);
  }
  std::string sql;
  BuildItemSQL(sql, fields, id, kTagTable, kTagIDColumn,
               "TagGRP_ID=" + URLEncode(O.GroupSessions[GroupIndex].GroupID), false, std::string());
  ok = ok && !sql.empty() && ExecSessionSQL(O, sql, false);
  // Inside an enclosing transaction the id comes back while the statements are still only
  // collected.
  return FinishTagChange(O, mark, ok) ? id : std::string();
}

bool TTag::TouchItems(TGWSessionObject& O) {
  const std::string now = std::to_string(DateTimeToUnixTime(NowUTC()));
  const std::string events = FormatGWStatement(kTouchTagItemsKey, {now, TagID});
  const std::string contacts = FormatGWStatement(kTouchTagContactsKey, {now, TagID});
  const bool a = !events.empty() && ExecSessionSQL(O, events, false);
  const bool b = !contacts.empty() && ExecSessionSQL(O, contacts, false);
  return a && b;
}

bool TTag::DeleteTagLinks(TGWSessionObject& O, int32_t GroupIndex) {
  if (!ValidIndex(O, GroupIndex)) return false;
  if (!BeginSessionTransaction(O)) return false;
  const size_t mark = CollectedMark(O);
  bool ok = RenameItems(O, GroupIndex, true, std::string());
  ok = RenameItems(O, GroupIndex, false, std::string()) && ok;
  // RenameItems finds the items by their links to the tag, so the statement removing the links
  // comes last.
  const std::string sql = FormatGWStatement(kDeleteTagLinksKey, {O.GroupSessions[GroupIndex].GroupID, TagID});
  ok = ok && !sql.empty() && ExecSessionSQL(O, sql, false);
  return FinishTagChange(O, mark, ok);
}

bool TTag::DeleteTag(TGWSessionObject& O, int32_t GroupIndex) {
  if (!ValidIndex(O, GroupIndex)) return false;
  // The links and the row go together.
  if (!BeginSessionTransaction(O)) return false;
  const size_t mark = CollectedMark(O);
  const std::string sql = FormatGWStatement(kDeleteTagKey, {O.GroupSessions[GroupIndex].GroupID, TagID});
  // DeleteTagLinks opens and closes a nested level, and closing that one runs nothing yet. If the
  // statement for the tag row is empty, the outer mark also drops the link statements already
  // collected.
  const bool ok = DeleteTagLinks(O, GroupIndex) && !sql.empty() && ExecSessionSQL(O, sql, false);
  return FinishTagChange(O, mark, ok);
}

// ---- the cache ---------------------------------------------------------------------

TTagGroup::TTagGroup() : List(std::make_unique<THashObjectCollection>()) {}

TTagGroup::~TTagGroup() { List->ClearAndFree(); }

TTags::TTags() : Groups(std::make_unique<THashObjectCollection>()) {}

TTags::~TTags() { Groups->ClearAndFree(); }

TTags& TTags::Init(TGWSessionObject& O) {
  if (!O.Tags) O.Tags = std::make_unique<TTags>();
  return static_cast<TTags&>(*O.Tags);
}

TTags* TTags::Of(TGWSessionObject& O) { return static_cast<TTags*>(O.Tags.get()); }

// Does not load: nullptr means a bad index or a group that is not cached now. Group sessions of
// the same group share one entry, as the key is the group id.
TTagGroup* TTags::CachedGroup(TGWSessionObject& O, int32_t GroupIndex) {
  if (!ValidIndex(O, GroupIndex)) return nullptr;
  return static_cast<TTagGroup*>(Groups->Get(O.GroupSessions[GroupIndex].GroupID));
}

TTag* TTags::GetTag(TGWSessionObject& O, int32_t GroupIndex, const std::string& Tag) {
  if (!ValidIndex(O, GroupIndex)) return nullptr;
  TTagGroup* group = CachedGroup(O, GroupIndex);
  if (!group) {
    group = new TTagGroup();
    // Entered before loading, so Groups already owns it if the load throws. A group without tags
    // stays cached as well and is not queried again until released.
    Groups->Add(O.GroupSessions[GroupIndex].GroupID, group);
    ReloadTags(O, GroupIndex, *group);
  }
  return static_cast<TTag*>(group->List->Get(TagKey(Tag)));
}

std::string TTags::GetTagID(TGWSessionObject& O, int32_t GroupIndex, const std::string& Tag) {
  const TTag* tag = GetTag(O, GroupIndex, Tag);
  return tag ? tag->TagID : std::string();
}

bool TTags::ReloadTags(TGWSessionObject& O, int32_t GroupIndex, TTagGroup& Grp) {
  Grp.List->ClearAndFree();
  if (!ValidIndex(O, GroupIndex)) return false;
  const std::string sql = FormatGWStatement(kTagListKey, {O.GroupSessions[GroupIndex].GroupID, TagListOwnGroup(O, GroupIndex)});
  if (sql.empty()) return true;
  THeaderIndexList index;
  for (const std::string& row : ResultRows(GWQueryToText(sql), index)) {
    const std::string id = Trim(GetResultField(row, kTagIDColumn, index));
    const std::string name = GetResultField(row, kTagNameColumn, index);
    // A row without id or name makes no tag.
    if (id.empty() || Trim(name).empty()) continue;
    Grp.List->Add(TagKey(name), new TTag(id, name), true);
  }
  return true;
}

TTag* TTags::UpdateTag(TGWSessionObject& O, int32_t GroupIndex, const std::string& Tag, const std::string& TagID,
                       const std::string& OldTag) {
  TTagGroup* group = CachedGroup(O, GroupIndex);
  if (!group) return nullptr;
  // Frees the old tag, so Tag and TagID, which are read afterwards, must not refer to strings
  // inside it.
  if (!OldTag.empty()) DeleteTag(O, GroupIndex, OldTag);
  if (Tag.empty()) return nullptr;
  TTag* tag = new TTag(TagID, Tag);
  group->List->Add(TagKey(Tag), tag, true);
  return tag;
}

bool TTags::DeleteTag(TGWSessionObject& O, int32_t GroupIndex, const std::string& Tag) {
  TTagGroup* group = CachedGroup(O, GroupIndex);
  if (!group) return false;
  const std::string key = TagKey(Tag);
  TObject* tag = group->List->Get(key);
  if (!tag) return false;
  // The entry leaves the collection before its object is freed, so the list does not keep a
  // dangling pointer.
  group->List->Delete(key);
  delete tag;
  return true;
}

bool TTags::ReleaseTags(TGWSessionObject&, const std::string& GroupID) {
  TObject* group = Groups->Get(GroupID);
  if (group) {
    Groups->Delete(GroupID);
    delete group;
  }
  return true;
}

void ReleaseSessionTags(TGWSessionObject& Session, const std::string& GroupID) {
  // Of rather than Init, so that no cache is made just to drop a group from it.
  if (TTags* tags = TTags::Of(Session)) tags->ReleaseTags(Session, GroupID);
}

}  // namespace gs
