/*
 * Writes, deletes and moves attachment files, taking the item's index lock before files change so
 * that file, index entry and cached size stay in step. ItemFile turns a requested name into a path
 * and answers an empty string for a refused one, which callers treat as a failure or a skipped
 * entry. Items come in two forms: plain ids, whose files and index lie in the store, and
 * references starting with "?", whose file lies in a disk folder that has no index. For a move,
 * the caller fetches the list with GetAttachmentsForMove first and then hands it to
 * MoveItemAttachments.
 */
#include "groupware/records/GWAttachmentStore.h"

#include <sys/stat.h>

#include <filesystem>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/dircache/DirectoryCache.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/records/ImageTools.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

constexpr const char* kTempExtension = ".tmp";
constexpr const char* kDeleteKeptText = "Attachment kept in the index, its file could not be deleted: ";

// The "/"-ended absolute form of a folder as the store writes it.
std::string AbsoluteFolder(const std::string& Folder) {
  // An empty folder is handed back unchanged, because callers test for it as the sign of a refused
  // path.
  if (Folder.empty()) return Folder;
  std::string path = ConfigFilePath(Folder, "", false);
  if (path.back() != '/') path += '/';
  return path;
}

// Takes off one "/" at most, so "/a/b/" becomes "/a/b". ConfinedDiskFolder compares both of its
// paths in this form, since one may end in "/" and the other not.
std::string WithoutDelimiter(const std::string& Folder) {
  return !Folder.empty() && Folder.back() == '/' ? Folder.substr(0, Folder.size() - 1) : Folder;
}

// The trailing "/" has to go first: with it, lstat would follow a link to a directory and describe
// the directory instead of the link. A path that does not exist counts as no link.
bool IsSymbolicLink(const std::string& Path) {
  struct stat st {};
  return ::lstat(WithoutDelimiter(Path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The domain part of an address.
std::string AddressDomain(const std::string& Email) {
  const size_t at = Email.rfind('@');
  return at == std::string::npos ? std::string() : Email.substr(at + 1);
}

// The bounds check comes first, so an index outside the session's groups answers false.
// MoveItemAttachments relies on this: it asks here before it has checked either index.
bool IsFilesPathGroup(const TGWSessionObject& Session, size_t Index) {
  return Index < Session.GroupSessions.size() && Session.GroupSessions[Index].GroupType == gtFolder &&
         Session.GroupSessions[Index].FolderFilesPath;
}

// Reads the store parameters: present names and their decoded values.
struct TStoreParams {
  explicit TStoreParams(const std::string& Text) { ParseParamString(Text, List, true, false, true); }
  // Present tells a missing parameter from one sent with an empty value. StoreAttachment needs the
  // difference: an empty "AttDesc" clears the description, a missing one leaves the old
  // description alone.
  std::string Value(const char* Name, bool* Present = nullptr) const { return FindParamValue(List, Name, Present); }
  TDBParamList List;
};

// The folder an item's files lie in: for a files-path reference its disk
// folder, confined; else the item folder of the store.
std::string ItemFolder(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID, bool Check) {
  const std::string folder = GetAttachmentFilePath(Group, GroupID, ItemID, "", "", Check);
  if (folder.empty() || !IsFileFolderItemRef(ItemID)) return folder;
  return ConfinedDiskFolder(folder);
}

// A checked name joined to an item's folder; empty when the name may not
// become a file name there.
std::string ItemFile(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                     const std::string& Name) {
  // The name is joined by plain concatenation, which works because the folder ends in "/". The
  // containment test runs on the canonical path and not on the joined text, so it judges the place
  // the name really leads to.
  const std::string folder = ItemFolder(Group, GroupID, ItemID, true);
  if (folder.empty() || !IsSafeAttachmentName(Name)) return std::string();
  std::string path;
  if (!CanonicalPath(folder + Name, path) || !PathIsBelow(folder, path, true)) return std::string();
  // A files-path folder's files are never written or deleted through a link.
  if (IsFileFolderItemRef(ItemID) && IsSymbolicLink(path)) return std::string();
  return path;
}

// Where an entry's file lies before a move. A files-path item's stored
// entries (thumbnails) are not in its disk folder but in the store.
std::string SourceFile(TGroupSession& Group, const std::string& GroupRef, const std::string& ItemRef,
                       const std::string& Name) {
  // An empty name would address the folder itself.
  if (!IsSafeAttachmentName(Name)) return std::string();
  // A plain id has one possible place, the store, so its path needs no further choice.
  if (!IsFileFolderItemRef(ItemRef)) return GetSafeAttachmentPath(Group, GroupRef, ItemRef, "", Name, false);
  // With Check set, a name that is missing in the disk folder but present in the store comes back
  // as the store path. The containment test below tells the two apart: a path under the disk
  // folder goes through ItemFile and its link check, another one is taken as the stored file.
  const std::string path = GetAttachmentFilePath(Group, GroupRef, ItemRef, "", Name, true);
  const std::string folder = ItemFolder(Group, GroupRef, ItemRef, false);
  if (path.empty() || folder.empty()) return std::string();
  return PathIsBelow(folder, path, true) ? ItemFile(Group, GroupRef, ItemRef, Name) : path;
}

// A group session's attachment folder, absolute: the disk folder of a
// files-path folder, else the group's attachment root.
std::string GroupAttachmentFolder(TGWSessionObject& Session, size_t Index, const std::string& GroupID) {
  if (Index >= Session.GroupSessions.size()) return std::string();
  if (IsFilesPathGroup(Session, Index)) {
    // Only the group half of the mapping is wanted: groupRef becomes the disk folder, while
    // itemRef is built from an empty item id and dropped.
    std::string groupRef = GroupID, itemRef;
    MapFileFolderAttachmentRef(Session, Index, groupRef, itemRef);
    return ConfinedDiskFolder(groupRef);
  }
  TGroupSession& group = Session.GroupSessions[Index];
  // The group id becomes part of a path only while the root is still unresolved, so it has to be a
  // valid id only in that case.
  if (group.GroupAttachmentPath.empty() && !IsGroupwareIDText(GroupID)) return std::string();
  PrepareAttachmentRoot(group, GroupID);
  return AbsoluteFolder(group.GroupAttachmentPath);
}

// Moves a file or folder, making the target's folder when the first try
// failed.
bool MoveWithRetry(const std::string& Source, const std::string& Target, bool FolderOnly) {
  // The first try assumes that the target's parent exists, which spares the directory work in the
  // usual case. The second try's result is final, so a failure with another cause, such as a
  // missing source, is still reported as false.
  if (MoveFileCached(Source, Target, true, false)) return true;
  const std::string parent = ParentDirectory(Target);
  if (FolderOnly)
    ForceDirectory(parent, true);
  else
    EnsureDirectory(parent, true);
  return MoveFileCached(Source, Target, true, false);
}

}  // namespace

// A folder reached through a link is refused even if the link's target lies under the allowed
// roots. If "/files/a" links to "/files/b", the canonical form is "/files/b", the lexical one
// stays "/files/a", and the mismatch gives an empty result. Only the trailing "/" is ignored in
// the comparison.
std::string ConfinedDiskFolder(const std::string& Folder) {
  const std::string confined = ConfinedFilesPath(Folder);
  if (confined.empty()) return confined;
  // The canonical form differs from the lexical one only through a link.
  const std::string lexical =
      std::filesystem::path(ConvertPathDelimiters(Folder, false)).lexically_normal().string();
  return WithoutDelimiter(lexical) == WithoutDelimiter(confined) ? confined : std::string();
}

// ---- storing --------------------------------------------------------------------------

std::string StoreAttachment(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                            const std::string& Params, std::string& Data, bool DataIsFile) {
  const TStoreParams params(Params);
  // Only the last path component counts, so "docs/a.txt" is stored as "a.txt" and "docs/" leaves
  // nothing and fails.
  std::string name = ExtractFileNamePart(params.Value(kAttNameParam));
  if (name.empty()) return std::string();
  const bool filesPath = IsFileFolderItemRef(ItemID);
  if (filesPath) {
    // On disk the file carries its readable name, so a description wins over "AttName" and is not
    // encoded. In the store a name with non-ASCII characters is encoded instead.
    const std::string desc = ExtractFileNamePart(params.Value(kAttDescParam));
    if (!desc.empty()) name = desc;
  } else {
    name = GetSafeAttachmentFileName(name);
  }
  std::string path = ItemFile(Group, GroupID, ItemID, name);
  if (path.empty()) return std::string();

  // The parameter's presence decides, even when its value is empty. This branch returns before the
  // lock is taken and before Data is used: no file is written and no index entry is made here.
  bool converting = false;
  const std::string convertName = params.Value(kAttConvertNameParam, &converting);
  if (converting) {
    GWConversionCalls().PutToQueue(Group, ConfigFilePath(path, "", false), GroupID, ItemID, convertName,
                                   gwctConvert);
    return kConversionQueuedResult;
  }

  // From the folder's making to the index's write: a delete that empties
  // the item must not remove the folder under this file.
  const TAttachmentIndexLock lock(Group, GroupID, ItemID);
  EnsureDirectory(ParentDirectory(path), true);
  // The old size must be read before the write replaces the file. A negative size means there was
  // no file; it is set to 0 so that the whole new size counts as growth.
  int64_t oldSize = FileSizeByName(path, true);
  const bool existed = oldSize >= 0;
  if (!existed) oldSize = 0;
  const int64_t newSize = DataIsFile ? FileSizeByNameUtf8(Data, true) : static_cast<int64_t>(Data.size());
  int64_t growth = 0;
  // A non-zero "AttSkipValue" leaves the file as it is and only updates the index entry, with a
  // growth of 0. Otherwise growth is the difference in size: 5000 bytes over an old file of 3000
  // give 2000, and 1000 bytes over it give -2000.
  if (AnsiToInt64(params.Value(kAttSkipValueParam)) == 0) {
    if (DataIsFile && newSize < 0) return std::string();
    growth = newSize - oldSize;
    // Quota is asked only when the store grows, so a user at the limit can still replace a file
    // with a smaller one. Without a session for the group there is no account to ask about, and
    // the write goes ahead.
    TGWSessionObject* session = growth > 0 ? GroupwareAPI().GetSessionObject(Group.GroupSessionID) : nullptr;
    if (session && !CheckMailboxQuota(session->User, growth, session->Email, AddressDomain(session->Email), false)) {
      session->LastError = kGWErrorQuotaExceeded;
      return std::string();
    }
    // The content is written before the index is touched, so a failed write leaves the old entries
    // as they were.
    const bool written = DataIsFile ? CopyFileUtf8(Data, path, false, true, false)
                                    : SaveStringToFile(Data, path, false, false, true, true);
    if (!written) return std::string();
  }
  std::string result = name;
  // A files-path item has no index of its own; LoadAttachmentIndex builds its list from the
  // event's title and the file on disk. Everything below concerns stored items only.
  if (filesPath) return result;

  TAttachments list;
  LoadAttachmentIndex(Group, GroupID, ItemID, "", list);
  // The lookup uses the name as stored, after encoding. Storing the same name again therefore
  // updates its entry instead of adding a second one.
  int32_t at = FindAttachment(list, name);
  if (at < 0) {
    list.emplace_back();
    at = static_cast<int32_t>(list.size() - 1);
  }
  // This reference is valid only while the list does not grow, so an entry has to be added above
  // this line and not below it.
  TAttachment& entry = list[static_cast<size_t>(at)];

  bool renaming = false;
  const std::string rename = params.Value(kAttRenameParam, &renaming);
  // The rename runs after the content is in place. Both name and path must follow it, because the
  // index entry, the photo reduction and the directory cache below use them.
  if (renaming) {
    const std::string newName = GetSafeAttachmentFileName(ExtractFileNamePart(rename));
    const std::string newPath = ItemFile(Group, GroupID, ItemID, newName);
    if (newPath.empty()) return std::string();
    // An entry must name the file that holds its content: a move that
    // fails leaves the call failed, not the entry on a name with no file.
    if (newPath != path && !MoveFileWriteThrough(path, newPath, true)) return std::string();
    name = result = newName;
    path = newPath;
  }

  entry.Name = name.substr(0, kAttachmentTextMax);
  // Each field below changes only when its parameter was sent, so a partial update keeps the rest
  // of an existing entry. The cuts hold the text to the index's field limits.
  bool present = false;
  std::string value = params.Value(kAttTypeParam, &present);
  if (present) entry.Type_ = value.substr(0, kAttachmentTypeMax);
  value = params.Value(kAttTimeParam, &present);
  if (present) entry.Time = static_cast<uint32_t>(AnsiToInt(value));
  value = params.Value(kAttSizeParam, &present);
  if (present) entry.Size = static_cast<uint32_t>(AnsiToInt(value));
  value = params.Value(kAttDescParam, &present);
  if (present) entry.Desc = ExtractFileNamePart(value).substr(0, kAttachmentTextMax);
  value = params.Value(kAttParamsParam, &present);
  if (present) entry.Params = value.substr(0, kAttachmentTextMax);

  // ShrinkPhotoAttachment must stay last in this condition, since it rewrites Data, the file and
  // the entry. Growth is then counted again from the reduced bytes: a new photo of 900000 bytes
  // reduced to 20000 is booked as 20000.
  if (entry.Type_ == CalendarDefinition(kAttachmentPhotoKey) && !DataIsFile &&
      newSize > GroupwareRecordsSettings().MaxPhotoSize && ShrinkPhotoAttachment(entry, Data, path))
    growth = static_cast<int64_t>(Data.size()) - oldSize;

  SaveAttachmentIndex(Group, GroupID, ItemID, "", list);
  // The cache gets the change in size and not the size itself, and existed tells it whether the
  // file was already there.
  if (IDirectoryCache* cache = DirectoryCache()) cache->AddFile(path, growth, existed);
  return result;
}

bool ShrinkPhotoAttachment(TAttachment& Entry, std::string& Data, const std::string& Path) {
  // The type is read from the entry, passed through the reduction and written back, so that
  // "mimetype" matches the bytes in Data afterwards.
  std::string type = URLParamValue(kMimeTypeParam, Entry.Params, '&', false, "", false);
  int32_t width = kPhotoMaxSide, height = kPhotoMaxSide;
  const bool shrunk = ShrinkImageData(Data, type, width, height, ServiceTempFileName(kTempExtension, false), true);
  Entry.Params = URLParamValue(kMimeTypeParam, Entry.Params, '&', true, type, false).substr(0, kAttachmentTextMax);
  // Size and file are both taken from Data whatever the reduction answered, so the two describe
  // the same bytes.
  Entry.Size = static_cast<uint32_t>(Data.size());
  SaveStringToFile(Data, Path, false, false, true, true);
  return shrunk;
}

// ---- deleting -------------------------------------------------------------------------

bool DeleteAttachments(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                       const std::string& OnlyName, const std::string& KeptNames) {
  const bool filesPath = IsFileFolderItemRef(ItemID);
  const TAttachmentIndexLock lock(Group, GroupID, ItemID);
  const std::string folder = ItemFolder(Group, GroupID, ItemID, true);
  TAttachments list;
  LoadAttachmentIndex(Group, GroupID, ItemID, "", list);
  // The list is wrapped in ";" so that only whole names match: with "ab.txt" kept, the search for
  // ";b.txt;" in ";ab.txt;" finds nothing, and "b.txt" is deleted.
  const std::string kept = KeptNames.empty() ? std::string() : ";" + KeptNames + ";";
  std::vector<TDirCacheFileInfo> deleted;
  bool result = false;
  for (TAttachment& entry : list) {
    if (!OnlyName.empty() && entry.Name != OnlyName) continue;
    // Set before the kept test, so the answer is true even if each matching entry is kept or its
    // file cannot be deleted.
    result = true;
    if (!kept.empty() && kept.find(";" + entry.Name + ";") != std::string::npos) continue;
    // Marking the entry is what removes it: FormatAttachmentIndex leaves marked entries out. An
    // entry whose file is already gone stays marked and so disappears from the index.
    entry.Delete = true;
    const std::string path = folder.empty() ? folder : ItemFile(Group, GroupID, ItemID, entry.Name);
    if (path.empty()) continue;
    // The size has to be read before the delete, because the cache needs it to give back the right
    // amount.
    const int64_t size = FileSizeByName(path, true);
    if (size < 0) continue;
    if (DeleteFileUtf8(path, true)) {
      deleted.push_back({entry.Name, size, false, 0});
    } else {
      // Dropping the entry would hide a file that still counts against
      // the quota; it stays listed so the user can see and retry it.
      entry.Delete = false;
      WriteLog(ltError, kLogSystemSource, kDeleteKeptText + path, llSummary, 0);
    }
  }
  // The cache is told before the index is saved, since saving an index without entries may remove
  // the whole item folder.
  if (!filesPath && !folder.empty()) {
    if (IDirectoryCache* cache = DirectoryCache(); cache && !deleted.empty())
      cache->DeleteFiles(AbsoluteFolder(folder), deleted);
    SaveAttachmentIndex(Group, GroupID, ItemID, "", list);
  }
  return result;
}

void DeleteItemAttachments(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                           const std::string& ItemID) {
  if (GroupIndex >= Session.GroupSessions.size()) return;
  TGroupSession& group = Session.GroupSessions[GroupIndex];
  // The ids are copied because the mapping rewrites both in place, and the caller's ids must stay
  // plain.
  std::string groupRef = GroupID, itemRef = ItemID;
  MapFileFolderAttachmentRef(Session, GroupIndex, groupRef, itemRef);
  if (HasAttachmentIndex(group, groupRef, itemRef, "")) DeleteAttachments(group, groupRef, itemRef, "", "");
}

std::unique_ptr<TAnsiStringList> FilterExistingAttachmentDirs(TGWSessionObject& Session, size_t GroupIndex,
                                                              const std::string& GroupID,
                                                              const TAnsiStrings& ItemIDs) {
  auto result = std::make_unique<TAnsiStringList>();
  // A files-path folder has no directory for each item, so there is nothing to test and the full
  // list is passed on.
  if (IsFilesPathGroup(Session, GroupIndex)) {
    for (const std::string& id : ItemIDs) result->Add(id);
    return result;
  }
  const std::string root = GroupAttachmentFolder(Session, GroupIndex, GroupID);
  if (root.empty()) return result;
  TDirectoryCache* cache = TDirectoryCache::Instance();
  TDirectoryTreeRef tree = cache ? cache->GetDirectoryTree(WithoutDelimiter(root)) : TDirectoryTreeRef();
  for (const std::string& id : ItemIDs) {
    // The id is about to become a path component, so text that is not a groupware id is left out.
    if (!IsGroupwareIDText(id)) continue;
    // Without the cache's tree the disk answers, so that no item's folder
    // is left behind while the cache is off.
    const bool exists = tree ? tree->BaseNode->NodeExist(id)
                             : DirectoryExistsUtf8(root + id, true) && !IsSymbolicLink(root + id);
    if (exists) result->Add(id);
  }
  return result;
}

void DeleteItemsAttachments(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                            const TAnsiStrings& ItemIDs) {
  // The filter runs once for the whole list, so items without a folder cost no lock and no index
  // read.
  const std::unique_ptr<TAnsiStringList> existing = FilterExistingAttachmentDirs(Session, GroupIndex, GroupID, ItemIDs);
  for (const std::string& id : *existing) DeleteItemAttachments(Session, GroupIndex, GroupID, id);
}

// ---- moving ---------------------------------------------------------------------------

bool SameAttachmentFolder(TGWSessionObject& Session, size_t GroupIndexA, size_t GroupIndexB,
                          const std::string& GroupIDA, const std::string& GroupIDB) {
  const std::string a = GroupAttachmentFolder(Session, GroupIndexA, GroupIDA);
  // Two groups whose folder cannot be determined both give an empty string; the first test keeps
  // them from counting as the same folder.
  return !a.empty() && a == GroupAttachmentFolder(Session, GroupIndexB, GroupIDB);
}

void GetAttachmentsForMove(TGWSessionObject& Session, size_t SourceIndex, size_t TargetIndex,
                           const std::string& GroupID, const std::string& ItemID, TAttachments& List) {
  List.clear();
  if (SourceIndex >= Session.GroupSessions.size()) return;
  // A move within the store takes the whole folder, index included, and needs no list. With a
  // files-path side the list must be read before the item's event row changes, because the first
  // entry's name comes from that row's title.
  if (!IsFilesPathGroup(Session, SourceIndex) && !IsFilesPathGroup(Session, TargetIndex)) return;
  std::string groupRef = GroupID, itemRef = ItemID;
  MapFileFolderAttachmentRef(Session, SourceIndex, groupRef, itemRef);
  LoadAttachmentIndex(Session.GroupSessions[SourceIndex], groupRef, itemRef, "", List);
}

bool MoveItemAttachments(TGWSessionObject& Session, size_t SourceIndex, size_t TargetIndex,
                         const std::string& SourceGroupID, const std::string& TargetGroupID,
                         const std::string& SourceItemID, const std::string& TargetItemID, const TAttachments& List) {
  // One files-path side is enough to force the move file by file, since a shared disk folder
  // cannot be moved as one item's folder.
  if (IsFilesPathGroup(Session, SourceIndex) || IsFilesPathGroup(Session, TargetIndex))
    return MoveAttachmentFiles(Session, SourceIndex, TargetIndex, SourceGroupID, TargetGroupID, SourceItemID,
                               TargetItemID, List);
  return MoveAttachmentFolder(Session, SourceIndex, TargetIndex, SourceGroupID, TargetGroupID, SourceItemID,
                              TargetItemID);
}

bool MoveAttachmentFolder(TGWSessionObject& Session, size_t SourceIndex, size_t TargetIndex,
                          const std::string& SourceGroupID, const std::string& TargetGroupID,
                          const std::string& SourceItemID, const std::string& TargetItemID) {
  if (SourceIndex >= Session.GroupSessions.size() || TargetIndex >= Session.GroupSessions.size()) return false;
  const std::string source = AbsoluteFolder(
      GetSafeAttachmentPath(Session.GroupSessions[SourceIndex], SourceGroupID, SourceItemID, "", "", false));
  const std::string target = AbsoluteFolder(
      GetSafeAttachmentPath(Session.GroupSessions[TargetIndex], TargetGroupID, TargetItemID, "", "", false));
  if (source.empty() || target.empty()) return false;
  // Moving a folder onto itself is a success with nothing to do; it is settled here before the
  // lock and the move.
  if (source == target) return true;
  const TAttachmentIndexLock lock(source, target);
  return MoveWithRetry(WithoutDelimiter(source), WithoutDelimiter(target), true);
}

bool MoveAttachmentFiles(TGWSessionObject& Session, size_t SourceIndex, size_t TargetIndex,
                         const std::string& SourceGroupID, const std::string& TargetGroupID,
                         const std::string& SourceItemID, const std::string& TargetItemID, const TAttachments& List) {
  if (SourceIndex >= Session.GroupSessions.size() || TargetIndex >= Session.GroupSessions.size()) return false;
  TGroupSession& sourceGroup = Session.GroupSessions[SourceIndex];
  TGroupSession& targetGroup = Session.GroupSessions[TargetIndex];
  std::string sourceGroupRef = SourceGroupID, sourceItemRef = SourceItemID;
  std::string targetGroupRef = TargetGroupID, targetItemRef = TargetItemID;
  MapFileFolderAttachmentRef(Session, SourceIndex, sourceGroupRef, sourceItemRef);
  MapFileFolderAttachmentRef(Session, TargetIndex, targetGroupRef, targetItemRef);
  const bool toDisk = IsFileFolderItemRef(targetItemRef);
  const std::string fileType = CalendarDefinition(kAttachmentFileKey);
  // The lock is on the store folders even when a side lies on disk, so it meets the lock that
  // StoreAttachment and DeleteAttachments take for the same item.
  const TAttachmentIndexLock lock(AttachmentIndexFolder(sourceGroup, sourceGroupRef, sourceItemRef),
                                  AttachmentIndexFolder(targetGroup, targetGroupRef, targetItemRef));
  bool result = true;
  for (const TAttachment& entry : List) {
    // Only entries of the file type go to a disk folder; others, such as thumbnails, are passed
    // over without counting as failures.
    if (toDisk && entry.Type_ != fileType) continue;
    // On disk the description supplies the name, because the stored name may be encoded. In the
    // store the entry keeps its name, which the index saved below refers to.
    const std::string targetName = toDisk ? ExtractFileNamePart(entry.Desc) : entry.Name;
    const std::string source = SourceFile(sourceGroup, sourceGroupRef, sourceItemRef, entry.Name);
    const std::string target = !IsSafeAttachmentName(targetName) ? std::string()
                               : toDisk ? ItemFile(targetGroup, targetGroupRef, targetItemRef, targetName)
                                      : GetSafeAttachmentPath(targetGroup, targetGroupRef, targetItemRef, "",
                                                              targetName, false);
    // A refused path fails the whole call but not the loop: the remaining entries are still tried.
    if (source.empty() || target.empty()) {
      result = false;
      continue;
    }
    const std::string from = ConfigFilePath(source, "", false), to = ConfigFilePath(target, "", false);
    if (from == to) continue;
    if (!MoveWithRetry(from, to, false)) result = false;
  }
  // After a failure the target index is not written and the source folder stays, so entries that
  // did not move keep their files and index. Files that did move are not brought back.
  if (!result) return false;
  if (!toDisk) SaveAttachmentIndex(targetGroup, targetGroupRef, targetItemRef, "", List);
  // Only a store folder belongs to a single item and may be removed. A files-path source is a disk
  // folder that can hold other items' files.
  if (!IsFileFolderItemRef(sourceItemRef)) {
    const std::string folder = GetSafeAttachmentPath(sourceGroup, sourceGroupRef, sourceItemRef, "", "", false);
    if (!folder.empty()) DeleteDirectoryCached(WithoutDelimiter(AbsoluteFolder(folder)), "*", false, false, nullptr);
  }
  return true;
}

}  // namespace gs
