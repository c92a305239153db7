// Unit GWTags: the tags of a group as a session sees them. A session keeps
// the tags of each group it asked about (made on first use, dropped when
// another session changes them); a tag is stored, renamed or deleted here,
// and the category text of every item that carries it is rewritten.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/TypesUnit.h"
#include "groupware/records/GroupwareAPI.h"

namespace gs {

// An editable list of tag names as an item's category text holds them:
// names separated by ",", compared ignoring case by the locale rules.
class TTagNameList : public TObject {
public:
  TTagNameList();
  explicit TTagNameList(const std::string& Tags);
  ~TTagNameList() override;

  // Names joined by ", ".
  std::string Text() const;
  // Split at ",", each name trimmed, empty names dropped (order and
  // duplicates kept).
  void SetText(const std::string& Tags);
  // Appends Tag unless an equal name is there.
  void Add(const std::string& Tag);
  // Removes the equal name; nothing when there is none.
  void Delete(const std::string& Tag);
  // Replaces the equal name in place (not merged with an equal NewTag).
  void Rename(const std::string& OldTag, const std::string& NewTag);

  std::unique_ptr<TAnsiStringList> List;

private:
  int32_t IndexOf(const std::string& Tag) const;
};

class TTag : public TObject {
public:
  TTag() = default;
  TTag(const std::string& ATagID, const std::string& ATagName) : TagID(ATagID), TagName(ATagName) {}
  ~TTag() override = default;

  // Stores a new tag (TagObj nullptr) or TagObj under NewName, with the
  // further columns of Parameters ("column=value" joined by "&"). A changed
  // name is written into the category text of the items first; the renames
  // and the tag row commit together or not at all. The tag's id; empty on
  // failure.
  static std::string Save(TGWSessionObject& O, int32_t GroupIndex, TTag* TagObj, const std::string& NewName,
                          const std::string& Parameters);
  // Stamps the items linked to the tag as modified now.
  bool TouchItems(TGWSessionObject& O);
  // Takes the tag out of the category text of the group's items and
  // removes its links.
  bool DeleteTagLinks(TGWSessionObject& O, int32_t GroupIndex);
  // DeleteTagLinks, then the tag row.
  bool DeleteTag(TGWSessionObject& O, int32_t GroupIndex);

  std::string TagID;
  std::string TagName;

private:
  // Rewrites the category text of the group's items linked to the tag
  // (NewName empty: the tag leaves them). Collected in the open session
  // transaction.
  bool RenameItems(TGWSessionObject& O, int32_t GroupIndex, bool Events, const std::string& NewName);
};

class TTagGroup : public TObject {
public:
  TTagGroup();
  ~TTagGroup() override;

  // Tags by name folded to lower case; owned.
  std::unique_ptr<THashObjectCollection> List;
};

// A session's cached tags, by group id. No lock: the session's own calls
// use it.
class TTags : public TObject {
public:
  TTags();
  ~TTags() override;

  // Makes O's cache when it has none; the cache.
  static TTags& Init(TGWSessionObject& O);
  // The cache of O; nullptr when none was made.
  static TTags* Of(TGWSessionObject& O);

  // The tag of that name (case ignored); loads the group on first use.
  TTag* GetTag(TGWSessionObject& O, int32_t GroupIndex, const std::string& Tag);
  std::string GetTagID(TGWSessionObject& O, int32_t GroupIndex, const std::string& Tag);
  // Fills Grp from the database; a row that fails is skipped.
  bool ReloadTags(TGWSessionObject& O, int32_t GroupIndex, TTagGroup& Grp);
  // After a save: OldTag leaves the cached group, Tag comes in with TagID.
  TTag* UpdateTag(TGWSessionObject& O, int32_t GroupIndex, const std::string& Tag, const std::string& TagID,
                  const std::string& OldTag);
  bool DeleteTag(TGWSessionObject& O, int32_t GroupIndex, const std::string& Tag);
  // Drops a whole group; always True.
  bool ReleaseTags(TGWSessionObject& O, const std::string& GroupID);

  // TTagGroup by group id; owned.
  std::unique_ptr<THashObjectCollection> Groups;

private:
  TTagGroup* CachedGroup(TGWSessionObject& O, int32_t GroupIndex);
};

// The key of a tag name in a group's list.
std::string TagKey(const std::string& Tag);

// The further group whose tags a group session lists with its own: for a
// session that does not own the group, its first group; else the group.
std::string TagListOwnGroup(const TGWSessionObject& O, int32_t GroupIndex);

// A change made of several statements in one session transaction: the
// mark is taken after opening the level, and FinishTagChange closes it;
// when a step could not be built (Ok False) what the change collected is
// dropped first, so none of it runs. True when Ok and the close succeeded.
size_t CollectedMark(TGWSessionObject& O);
bool FinishTagChange(TGWSessionObject& O, size_t Mark, bool Ok);

// The entry-table slot: drops a session's cached tags of a group.
void ReleaseSessionTags(TGWSessionObject& Session, const std::string& GroupID);

}  // namespace gs
