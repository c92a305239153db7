// Unit GWFolderLists: the folder lists a groupware client sees. The owner's
// own group is listed as it is (and given its default folders when they are
// missing); the other open groups are listed with each folder checked
// against the owner's rights on it, their folder ids prefixed with the
// group's title so that every group hangs in one tree, with placeholder
// rows for the path down to a linked folder. Also: the open group session
// a folder path addresses.
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"

namespace gs {

// Columns every folder list computes.
inline constexpr const char* kLinkFolderColumn = "GrpLinkFolder";
inline constexpr const char* kShareTypeColumn = "GrpShareType";
inline constexpr const char* kFolderDisplayColumn = "FdrDisplay";
inline constexpr const char* kGroupChatUnreadColumn = "FdrGroupChatUnread";

// The rights decided for one folder while a list is checked.
class TRightObject : public TObject {
public:
  int32_t Count = 0;
  // A level or an explicit bit set, as a rights row holds it.
  uint32_t Rights = kRightsDefined;
  // Rights were copied from the parent folder.
  bool InheritedRights = false;
  // The folder's row was handled.
  bool Done = false;
  // The row emitted for the folder.
  intptr_t FI = 0;
  // Precedence of the entry that set Rights: 0 none, 1 "anyone", 2 a
  // group, 3 the own address.
  int32_t Found = 0;
};

// Shows only the last component of a folder's display name.
class TFolderListItemPreprocessor : public TItemPreprocessor {
public:
  TFolderListItemPreprocessor() : TItemPreprocessor(kFolderDisplayColumn) {}
  void ProcessItem(std::string& Entry) override;
};

// The folder list of entry GroupIndex: in Primary mode the group's rows as
// they are, otherwise the rows the owner may look up, each folder id under
// Title (ClassFilter and LinkFolder narrow it). Columns: further columns
// wanted, ","-separated. Names collects the placeholder paths of one merged
// list (nullptr: none shared). Empty on failure.
std::string GetGroupFolderList(TGWSessionObject* Session, size_t GroupIndex, bool Primary,
                               const std::string& Title = std::string(), const std::string& Columns = std::string(),
                               const std::string& LinkFolder = std::string(),
                               const std::string& ClassFilter = std::string(), THashObjectCollection* Names = nullptr,
                               const std::string& ShareType = std::string());
// The rows (no header line, CR LF after each) of every other open group.
std::string GetAllGroupsFolderList(TGWSessionObject* Session, const std::string& Columns);
// Drops the placeholder rows that a listed folder stands in for.
void RemovePlaceholderRows(const std::string& HeaderLine, std::string& Rows);
// Whether the list holds a synchronised files-path folder.
bool HasSyncedFilesFolder(const std::string& FolderList);
// Appends the row of the "Resources" pseudo-folder; always True.
bool AddResourcesFolderRow(TGWSessionObject* Session, size_t GroupIndex, std::string& FolderList);
// Marks one default folder per class in the owner's own group where the
// list has none or several; True when a folder was changed.
bool EnsureDefaultFolders(TGWSessionObject* Session, size_t GroupIndex, const std::string& FolderList);
// The resource group whose default calendar folder is Name; -1 when none.
int32_t FindResourceGroupSession(TGWSessionObject* Session, const std::string& Name);
// Whether Path lies in folder Prefix (or is it); an empty Prefix holds all.
bool PathStartsWithFolder(const std::string& Prefix, const std::string& Path);
// The group (or resource) session Path starts in, Path cut to the rest
// within it; -1 when none (or, with ExactOnly, when a rest remains).
int32_t FindGroupSessionForPath(TGWSessionObject* Session, std::string& Path, bool ExactOnly,
                                const std::string& LinkFolder = std::string(), bool LinkMode = false);

}  // namespace gs
