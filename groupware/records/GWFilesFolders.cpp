/*
 * Brings items and folders in line with directories on disk. RefreshFolderSession compares a
 * directory's time stamp with the one kept in the folder session; on a difference it has
 * SyncFilesFolderItems match items to files, then SyncFilesFolders match folder rows to directory
 * trees. Both list the disk first through TSyncFilesClass and give up or hold back deletions when
 * a listing fails. Their writes go through a separate owner session, opened at the first change
 * and logged out by its destructor. Sub-directory changes raise the session's FolderRefresh count,
 * which makes RefreshFolderSession close and re-open the folder session.
 */
#include "groupware/records/GWFilesFolders.h"

#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareOnBehalf.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFilesEventPublicKey = "EVENTPUBLIC";
constexpr const char* kFilesDeleteEventKey = "DELETEEVENT";
// SyncFilesFolderItems reads these columns by name, so a column dropped here would break its
// comparison of item and file.
constexpr const char* kFileItemColumns = "EvnTitle, EvnComplete, Evn_Modified";
constexpr const char* kFilesFolderTypeColumn = "FdrType";
constexpr const char* kFileTitleColumn = "EvnTitle";
constexpr const char* kFileItemIDColumn = "EVN_ID";
// For a file item this column holds the size in bytes, as StoreFileItem writes it.
constexpr const char* kFileSizeColumn = "EvnComplete";
constexpr const char* kFileModifiedColumn = "Evn_Modified";
constexpr const char* kFilesFolderRowFields = "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB";
constexpr int32_t kSyncRoot = 1;
constexpr int32_t kSyncSubFolder = 2;

// Folds ASCII letters only, so "A.txt" meets "a.txt" while names differing in the case of an
// accented letter stay apart. Both the stored key and the looked-up key must pass through it.
std::string LowerKey(const std::string& Text) { return LowerCaseAscii(Text); }

// "/srv/f/" becomes "/srv/f", while the root "/" stays as it is.
std::string DirWithoutDelimiter(const std::string& Path) {
  return Path.size() > 1 && Path.back() == '/' ? Path.substr(0, Path.size() - 1) : Path;
}

// The entries of a directory as the walk sees them: links are neither
// followed nor listed.
struct TDiskEntry {
  std::string Name;
  bool Directory = false;
  int64_t Size = 0;
  int64_t MTime = 0;
};

// An error on opening or advancing ends the loop without a report, so the list then holds just the
// entries read up to there.
std::vector<TDiskEntry> ReadDirectory(const std::string& Path) {
  std::vector<TDiskEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(Path, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    const std::string full = it->path().string();
    // lstat looks at the link itself, where stat would report its target. An entry that vanished
    // since it was listed fails here and is skipped too.
    if (::lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // Sockets, pipes and devices are left out, since they can be neither an item nor a sub-folder.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    out.push_back({it->path().filename().string(), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtime)});
  }
  return out;
}

// A directory the synchronisation may work in: reachable, canonical and
// under the files roots.
std::string UsableDirectory(const std::string& Path) {
  // Empty means refused, and FolderList and ItemList turn it into False. An unreachable volume
  // must not pass for an empty directory, because the items and folders would then be deleted as
  // gone.
  if (Path.empty() || DiskTotalBytes(Path, true) == 0) return std::string();
  return ConfinedDiskFolder(Path);
}

// Path must end in "/" because names are appended directly. A parent is pushed before its
// children, which lets SyncFilesFolders create folders in list order. With the id "Docs" and the
// path "/srv/f/", a sub-directory "a" is listed as "Docs\a" with "/srv/f/a/".
void ListTree(const std::string& Path, const std::string& FDRID, TSyncFolderList& List) {
  List.push_back({FDRID, Path, std::string()});
  for (const TDiskEntry& e : ReadDirectory(Path))
    if (e.Directory) ListTree(Path + e.Name + "/", FDRID + kFolderDelimiter + e.Name, List);
}

// A session of the groupware administrator switched to an owner, marked as
// a synchronisation session; logged out when it goes.
class TSyncSession {
public:
  TSyncSession() = default;
  // A copy would log the same session out a second time.
  TSyncSession(const TSyncSession&) = delete;
  TSyncSession& operator=(const TSyncSession&) = delete;
  ~TSyncSession() {
    if (!SessionID.empty()) GroupwareAPI().LogoutUser(SessionID);
  }

  // Logs in, switches and opens the owner's group; False (nothing left
  // open) when any step fails.
  bool Open(const std::string& OwnerEmail) {
    std::string credential;
    const TGroupwareLogin login = GroupwareAdministrator();
    if (!GroupwareLoginCredential(login, credential)) return false;
    SessionID = GroupwareAPI().LoginUser(login.User, credential);
    if (SessionID.empty()) return false;
    Object = GroupwareAPI().GetSessionObject(SessionID);
    // The mark is set before the owner's group is opened. RefreshFolderSession tests this flag and
    // starts no synchronisation for such a session, which would otherwise call itself again.
    if (Object) Object->Flags = kGWSessionSyncFlag;
    if (Object && GroupwareAPI().SubstituteUser(SessionID, OwnerEmail))
      GroupSessionID = GroupwareAPI().OpenGroup(SessionID, std::string());
    if (!GroupSessionID.empty()) return true;
    // The id is cleared after the logout so that the destructor does not repeat it.
    GroupwareAPI().LogoutUser(SessionID);
    SessionID.clear();
    Object = nullptr;
    return false;
  }

  // GroupSessionID is filled only when every step of Open succeeded, so callers can test it alone.
  std::string SessionID, GroupSessionID;
  // Borrowed from the groupware API and not deleted here; null until Open gets it and again after
  // a failed Open.
  TGWSessionObject* Object = nullptr;
};

// The item session of one files-path folder entry: the owner's group and
// the folder opened in it, with a transaction begun.
class TItemSession {
public:
  TItemSession(TGWSessionObject& Session, size_t GroupIndex) : FSession(Session), FIndex(GroupIndex) {}
  TItemSession(const TItemSession&) = delete;
  TItemSession& operator=(const TItemSession&) = delete;
  // The commit runs in the destructor body, before the member FSync is destroyed and logs the
  // session out.
  ~TItemSession() {
    if (FSync.Object) GroupwareAPI().CommitSessionTransaction(FSync.Object);
  }

  // The folder session; empty when it could not be had.
  const std::string& Folder() {
    // One attempt serves the whole run: after a failure each later call returns the empty id at
    // once instead of logging in again for every file.
    if (FTried) return FFolder;
    FTried = true;
    const TGroupSession& entry = FSession.GroupSessions[FIndex];
    const std::string email = GroupwareAPI().GetOwnerEmail(&FSession, entry.GroupOwner);
    if (email.empty() || !FSync.Open(email)) return FFolder;
    const std::string folder = GroupwareAPI().OpenFolder(FSync.GroupSessionID, entry.GroupFolder, 0);
    // The group's own id coming back means that no separate folder session was opened; using it
    // would write the items into the owner's group instead of the folder.
    if (folder.empty() || folder == FSync.GroupSessionID) return FFolder;
    FFolder = folder;
    // All items of one run share this transaction, which the destructor commits.
    GroupwareAPI().BeginSessionTransaction(FSync.Object);
    return FFolder;
  }
  TGWSessionObject* Object() { return FSync.Object; }

private:
  TGWSessionObject& FSession;
  size_t FIndex;
  TSyncSession FSync;
  bool FTried = false;
  std::string FFolder;
};

// An empty ItemID creates an item, a filled one rewrites that item. Without a folder session
// nothing is stored.
void StoreFileItem(TItemSession& Items, const TSyncFileInfo& File, const std::string& ItemID) {
  const std::string folder = Items.Folder();
  if (folder.empty()) return;
  const time_t when = File.FileTime;
  struct tm local {};
  localtime_r(&when, &local);
  // The floor drops the time of day, which is stored separately as EvnStartTime.
  const TDateTime day = std::floor(UnixTimeToDateTime(File.FileTime));
  std::string params;
  AppendEncodedParam(params, "EvnClass", CalendarDefinition(kEventClassFileKey));
  AppendEncodedParam(params, "EvnShareType", CalendarDefinition(kFilesEventPublicKey));
  AppendEncodedParam(params, "EvnRID", File.FileName);
  // SyncFilesFolderItems finds the file of an item by this title, so it must be the bare file
  // name.
  AppendEncodedParam(params, "EvnTitle", File.FileName);
  AppendEncodedParam(params, "EvnLocation", File.FileName);
  AppendEncodedParam(params, "EvnComplete", std::to_string(File.FileSize));
  AppendEncodedParam(params, "EvnStartDate", std::to_string(DateToJulianDay(day)));
  // Minutes since local midnight: 14:35 gives 14 * 60 + 35 = 875.
  AppendEncodedParam(params, "EvnStartTime", std::to_string(local.tm_hour * 60 + local.tm_min));
  // The option text ends in the file's own time, for example ";ALLOWDUPLICITY;NOW=1700000000".
  // SyncFilesFolderItems compares Evn_Modified with that same time to tell whether a file has
  // changed.
  GroupwareAPI().AddEventInfo(folder, params, ItemID, 0, kAllowDuplicityOption + std::to_string(File.FileTime));
}

void DeleteFileItem(TItemSession& Items, TGroupSession& Entry, const std::string& ItemID) {
  // Folder() comes first because it opens the session and transaction the statement runs in. The
  // id must have the form of an item id before it is put into SQL text.
  if (Items.Folder().empty() || !IsGroupwareIDText(ItemID)) return;
  const std::string sql = FormatGWStatement(kFilesDeleteEventKey, {ItemID});
  if (!sql.empty()) GroupwareAPI().ExecSessionSQL(Items.Object(), sql, false);
  if (HasAttachmentIndex(Entry, Entry.GroupID, ItemID, "")) DeleteAttachments(Entry, Entry.GroupID, ItemID, "", "");
}

}  // namespace

// ---- the directory side -------------------------------------------------------------------

bool TSyncFilesClass::CreateFolder(const std::string& Path) {
  const std::string folder = ConfinedDiskFolder(Path);
  return !folder.empty() && ForceDirectory(DirWithoutDelimiter(folder), true) && DirectoryExistsUtf8(folder, true);
}

bool TSyncFilesClass::DeleteFolder(const std::string& Path) {
  const std::string folder = ConfinedDiskFolder(Path);
  if (folder.empty()) return false;
  return DeleteDirRecUtf8(DirWithoutDelimiter(folder), "*", true, true, false, false, false, nullptr);
}

// Both paths must lie under the files roots; if either is refused nothing is moved.
bool TSyncFilesClass::RenameFolder(const std::string& OldPath, const std::string& NewPath) {
  const std::string from = ConfinedDiskFolder(OldPath), to = ConfinedDiskFolder(NewPath);
  return !from.empty() && !to.empty() && MoveFileUtf8(DirWithoutDelimiter(from), DirWithoutDelimiter(to), true);
}

// Appends to FilesFolderList without clearing it; the session argument is not used.
bool TSyncFilesClass::FolderList(const std::string& Path, const std::string& FDRID, TGWSessionObject*,
                                 TSyncFolderList& FilesFolderList) {
  const std::string root = UsableDirectory(Path);
  if (root.empty()) return false;
  ListTree(root, FDRID, FilesFolderList);
  return true;
}

// A directory's modification time moves when entries are added, removed or renamed in it, not when
// a file is rewritten in place or something changes deeper down.
int32_t TSyncFilesClass::FolderTimeStamp(const std::string& Path) {
  struct stat st {};
  if (Path.empty() || ::stat(DirWithoutDelimiter(Path).c_str(), &st) != 0) return 0;
  return UnixTimeToFileDate(static_cast<uint32_t>(st.st_mtime));
}

bool TSyncFilesClass::IsFilesPathFolder(TGWSessionObject*, const std::string& GroupID, const std::string& FDRID,
                                        std::string& Path, int32_t& Sync, std::string& FdrParam) {
  // Path and FdrParam are emptied even when the answer is False, whereas Sync keeps the caller's
  // value in that case.
  Path.clear();
  FdrParam.clear();
  if (FDRID.empty()) return false;
  std::string row;
  if (!FolderExists(GroupID, FDRID, kFilesFolderRowFields, &row)) return false;
  // A scratch group session that only serves to have the row parsed; the wanted fields are copied
  // out of it.
  TGroupSession group;
  ParseFilesFolderParams(group, row);
  if (!group.FolderFilesPath) return false;
  Path = group.FolderFilesFullPath;
  Sync = group.FolderFilesSync;
  FdrParam = group.FolderParam;
  return true;
}

bool TSyncFilesClass::ItemList(const std::string& Path, TGWSessionObject* O, size_t, TSyncFileHash& Hash) {
  const std::string folder = UsableDirectory(Path);
  if (folder.empty()) return false;
  for (const TDiskEntry& e : ReadDirectory(folder)) {
    if (e.Directory) {
      // The raised count differs from the folder session's GroupFolderRefresh, which makes
      // RefreshFolderSession re-open it. After the reset to 0 further sub-directories count as
      // well, which does no more, as the count is only tested for being different.
      if (O && UnixTimeToDateTime(static_cast<uint32_t>(e.MTime)) > O->LastSyncFolders) {
        O->LastSyncFolders = 0;
        O->FolderRefresh.fetch_add(1);
      }
      continue;
    }
    // Linux names differ in case where the items' titles do not: the
    // first such file stands for the title.
    const auto [at, added] = Hash.try_emplace(LowerKey(e.Name));
    // "Report.txt" and "report.TXT" share the key "report.txt". Which one comes first depends on
    // the directory's read order, which is not sorted.
    if (!added) {
      WriteLog(ltError, kLogSystemSource, kDuplicateCaseText + folder + e.Name, llSummary, 0);
      continue;
    }
    at->second.FileName = e.Name;
    at->second.FileSize = e.Size;
    at->second.FileTime = static_cast<uint32_t>(e.MTime);
  }
  return true;
}

// ---- folders against directories ---------------------------------------------------------

bool SyncFilesFolders(const std::string& FolderList, const std::string& OwnerEmail) {
  THeaderIndexList index;
  const std::string fileClass = CalendarDefinition(kEventClassFileKey);
  // Starts as all synchronised files folders known to the database, by lower-cased id. Directories
  // found on disk strike their entry off, so what remains at the end has no directory any more.
  std::map<std::string, TSyncFolderObject> registry;
  std::vector<TSyncFolderObject> roots;
  for (const std::string& row : ResultRows(FolderList, index)) {
    if (GetResultField(row, kFilesFolderTypeColumn, index) != fileClass) continue;
    const std::string param = GetResultField(row, kFolderParamColumn, index);
    const int32_t sync = AnsiToInt(URLParamValue(kFilesSyncParam, param, '&', false, "", false));
    if (sync == 0) continue;
    const std::string path =
        NormalizeDirPath(URLParamValue(kFilesPathParam, param, '&', false, "", false), true, false, false, true);
    if (path.empty()) continue;
    TSyncFolderObject folder{GetResultField(row, kFolderIDColumn, index), path, param};
    registry[LowerKey(folder.FDRID)] = folder;
    // Sub-folders of mode 2 are registered but not walked on their own; they are reached through
    // their root's tree.
    if (sync == kSyncRoot) roots.push_back(folder);
  }
  if (registry.empty()) return false;

  bool result = true;
  TSyncSession sync;
  // Kept apart from the session id so that a failed login is tried once and not for every new
  // directory.
  bool opened = false;
  auto session = [&]() -> const std::string& {
    if (!opened) {
      opened = true;
      sync.Open(OwnerEmail);
    }
    return sync.GroupSessionID;
  };
  for (const TSyncFolderObject& root : roots) {
    TSyncFolderList tree;
    if (!TSyncFilesClass::FolderList(root.FPath, root.FDRID, sync.Object, tree)) {
      // One root that cannot be listed blocks the deletions for all roots, since its folders are
      // still in the registry and would look as if they were gone.
      result = false;
      continue;
    }
    for (const TSyncFolderObject& dir : tree) {
      // With the registry docs, docs\a, docs\b and the tree docs, docs\a, docs\c, the first two
      // are struck off, docs\c is created below and docs\b is left for deletion.
      if (registry.erase(LowerKey(dir.FDRID))) continue;
      if (session().empty()) continue;
      std::string list;
      AppendEncodedParam(list, kFilesPathParam, dir.FPath);
      // Takes off the separator that AppendEncodedParam leaves at the end, so that "&" can join
      // the second pair. The finished list is then encoded again as the single value of FdrParam.
      list.pop_back();
      list += std::string("&") + kFilesSyncParam + "=" + std::to_string(kSyncSubFolder);
      std::string params;
      AppendEncodedParam(params, kFdrParamName, list);
      GroupwareAPI().AddFolder(sync.GroupSessionID, dir.FDRID, fileClass, params);
    }
  }
  // Without a root no tree was walked, and every registered sub-folder would be deleted although
  // its directory may exist.
  if (!roots.empty() && result && !session().empty())
    for (const auto& [key, folder] : registry)
      GroupwareAPI().DeleteFolder(sync.GroupSessionID, folder.FDRID, kSyncDeleteFolderFlags);
  return result;
}

// ---- items against files ------------------------------------------------------------------

void SyncFilesFolderItems(TGWSessionObject& Session, size_t GroupIndex) {
  if (GroupIndex >= Session.GroupSessions.size()) return;
  TGroupSession& entry = Session.GroupSessions[GroupIndex];
  TSyncFileHash files;
  // Leaving before the time stamp is set means that the next use of the folder tries again.
  if (!TSyncFilesClass::ItemList(entry.FolderFilesFullPath, &Session, GroupIndex, files)) return;
  entry.FolderFilesTimeStamp = TSyncFilesClass::FolderTimeStamp(entry.FolderFilesFullPath);
  // Limits the comparison to file items; an item of another class in the folder would match no
  // file and be deleted.
  const std::string condition = "EvnClass = " + GWSQLLiteral(CalendarDefinition(kEventClassFileKey));
  const std::string items =
      GroupwareAPI().GetEventList(entry.GroupSessionID, condition, kFileItemColumns, "", kSyncEventListFlags);

  // Constructing it opens nothing; the login happens at the first store or delete, so a folder
  // already in step costs none. It stands outside the try block so that it outlives a caught
  // exception.
  TItemSession itemSession(Session, GroupIndex);
  try {
    THeaderIndexList index;
    for (const std::string& row : ResultRows(items, index)) {
      const std::string id = GetResultField(row, kFileItemIDColumn, index);
      const auto file = files.find(LowerKey(GetResultField(row, kFileTitleColumn, index)));
      if (file == files.end()) {
        DeleteFileItem(itemSession, entry, id);
        continue;
      }
      file->second.Found = true;
      // Sizes compare in full, so a file of 4 GiB or more is not always
      // taken as changed.
      const int64_t size = AnsiToInt64(GetResultField(row, kFileSizeColumn, index));
      const uint32_t modified = static_cast<uint32_t>(AnsiToInt64(GetResultField(row, kFileModifiedColumn, index)));
      // Any difference counts, not just a newer time, so an older file copied back over a newer
      // one is stored as well. The item keeps its id.
      if (size != file->second.FileSize || modified != file->second.FileTime)
        StoreFileItem(itemSession, file->second, id);
    }
    // Files no row has claimed are new, and the empty id makes StoreFileItem create their items.
    for (const auto& [key, file] : files)
      if (!file.Found) StoreFileItem(itemSession, file, std::string());
  } catch (const std::exception&) {
    // The rows done so far are committed with the session.
  }
}

// ---- before a folder session is used --------------------------------------------------------

void RefreshFolderSession(TGWSessionObject& Session, size_t& GroupIndex) {
  if (GroupIndex >= Session.GroupSessions.size()) return;
  {
    TGroupSession& entry = Session.GroupSessions[GroupIndex];
    if (entry.FolderFilesPath && (Session.Flags & kGWSessionSyncFlag) == 0 &&
        TSyncFilesClass::FolderTimeStamp(entry.FolderFilesFullPath) != entry.FolderFilesTimeStamp) {
      SyncFilesFolderItems(Session, GroupIndex);
      // Looked up again by index, because the synchronisation may have changed the list of group
      // sessions and left the earlier reference invalid.
      const TGroupSession& after = Session.GroupSessions[GroupIndex];
      const std::string list = GroupwareAPI().GetFolderList(after.GroupSessionID, std::string(), 0);
      const std::string email = GroupwareAPI().GetOwnerEmail(&Session, after.GroupOwner);
      SyncFilesFolders(list, email);
      GroupwareAPI().ShouldSync(after.GroupID, email);
    }
  }
  // The calls above may have shortened the list, so the index is checked a second time.
  if (GroupIndex >= Session.GroupSessions.size() || Session.GroupSessions.empty()) return;
  const TGroupSession& entry = Session.GroupSessions[GroupIndex];
  if (entry.GroupInitFolder.empty() || entry.GroupFolderRefresh == Session.FolderRefresh.load()) return;
  // Copies, since CloseGroup removes the entry they are read from.
  const std::string id = entry.GroupSessionID, folder = entry.GroupInitFolder;
  GroupwareAPI().CloseGroup(id);
  if (Session.GroupSessions.empty()) {
    GroupIndex = 0;
    return;
  }
  const std::string reopened = GroupwareAPI().OpenFolder(Session.GroupSessions[0].GroupSessionID, folder, 0);
  TGWSessionObject* owner = nullptr;
  size_t index = 0;
  if (GroupwareAPI().GetGroupSession(reopened, owner, index) && owner == &Session &&
      index < Session.GroupSessions.size()) {
    GroupIndex = index;
    // The re-opened session takes over the former id, so a client holding that id can go on using
    // it.
    Session.GroupSessions[index].GroupSessionID = id.substr(0, kGroupSessionIDMax);
  } else {
    // The folder could not be re-opened in this session, so the caller is left with the first
    // group session.
    GroupIndex = 0;
  }
}

}  // namespace gs
