#include "groupware/sessions/GWFolderList.h"

#include <ctime>
#include <exception>
#include <filesystem>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "platform/DateTimeCore.h"
#include "db/DBTypes.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFilesFolders.h"
#include "groupware/records/GWFolderLists.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GWVersitParams.h"
#include "groupware/records/NotificationMessagesUnit.h"
#include "groupware/sessions/GWGroupList.h"
#include "groupware/sessions/GWGroupwareQueue.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GWWriteParams.h"
#include "mime/MimeUnitText.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr int32_t kRefreshAction = 0;
constexpr const char* kFolderRightListKey = "FOLDERRIGHTLIST";
constexpr const char* kFolderRightInheritedKey = "FOLDERRIGHTINHERITEDRECORD";
constexpr const char* kFolderTableDefinition = "GW_Folders (";

// The names of ExtraColumns that are columns of the folder table; the
// others never reach SQL and are logged.
std::string FolderTableColumns(const std::string& ExtraColumns) {
  if (ExtraColumns.empty()) return std::string();
  std::string definition;
  for (const std::string& create : CalendarDefinitions()->CreateTable)
    if (create.find(kFolderTableDefinition) != std::string::npos) definition = create;
  TAnsiStringArray names;
  SplitToArray(ExtraColumns, ',', names, true);
  std::string out;
  for (const std::string& raw : names) {
    const std::string name = Trim(raw);
    if (name.empty()) continue;
    bool found = false;
    const bool plain = name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                       std::string::npos;
    if (plain && !definition.empty()) SQLColumnFieldType(name, definition, found);
    // The display name is computed by every list.
    found = found || SameTextAscii(name, kFolderDisplayColumn);
    if (!found) {
      LogErrorFmt(kDroppedFolderColumnText, {name});
      continue;
    }
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

// Whether the folder name may become a directory name: one component,
// no "." or "..", no NUL or control character.
bool IsDirectoryComponent(const std::string& Name) {
  if (Name.empty() || Name == "." || Name == "..") return false;
  for (const char c : Name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

bool HasControlCharacter(const std::string& Text) {
  for (const char c : Text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Whether Child, made canonical, lies strictly inside the canonical Parent.
bool LiesUnder(const std::string& Child, const std::string& Parent) {
  namespace fs = std::filesystem;
  const std::string child = ConfinedFilesPath(Child), parent = ConfinedFilesPath(Parent);
  if (child.empty() || parent.empty() || child == parent) return false;
  const fs::path relative = fs::path(child).lexically_relative(fs::path(parent));
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// The open group a client path starts in (Path cut to the rest), else -1.
int32_t GroupByTitle(TGWSessionObject& Session, std::string& Path) {
  std::string rest = Path;
  const int32_t found = FindGroupSessionForPath(&Session, rest, false);
  if (found >= 0) Path = rest;
  return found;
}

// Writes "path" and "sync" into the folder's FdrParam; the records keep a
// caller's own values only for privileged sessions, these come from the
// parent folder.
bool StoreFilesFolderParam(TGWSessionObject& Session, const std::string& GroupID, const std::string& FolderID,
                           std::string List, const std::string& Directory) {
  List = URLParamValue(kFilesPathParam, List, '&', true, Directory, false);
  List = URLParamValue(kFilesSyncParam, List, '&', true, std::to_string(kFilesSyncSubFolder), false);
  std::string sql, id = FolderID;
  BuildItemSQL(sql, std::string(kFolderParamColumn) + "=" + URLEncode(List) + "&", id, kFoldersTable,
               kFolderIDColumn, std::string(), false,
               " And FDRGRP_ID = " + GWSQLLiteral(GroupID));
  return !sql.empty() && ExecSessionSQL(Session, sql, false);
}

// The caller's FdrParam list out of a field list.
std::string FolderParamOf(const std::string& Params) {
  TDBParamList list;
  ParseParamString(Params, list, true, false, true);
  return FindParamValue(list, kFolderParamColumn);
}

void NotifyFolderChange(TGWSessionObject& Session, const TGroupSession& Group, TNotificationAction Action,
                        const std::string& Params) {
  const std::string owner = Group.Rights.Owner ? Session.Email : GetOwnerEmail(&Session, Group.GroupOwner);
  QueueNotification(Session, stCalendar, owner, Action, ntFolder, Params);
}

}  // namespace

// The synchronisation goes to the groupware queue; with no queue (before
// the unit's start-up or after its end) it runs in the caller's thread, so
// the folder list never loses it.
void QueueFilesSynchronization(const std::string& FolderRows, const std::string& OwnerEmail) {
  if (!AddGroupwareQueueTask(GroupwareQueue(), gqtFilesFolders, FolderRows, OwnerEmail))
    SyncFilesFolders(FolderRows, OwnerEmail);
}

bool FilesSynchronizationDue(const std::string& GroupID, const std::string& OwnerEmail) {
  return GroupwareAPI().ShouldSync(GroupID, OwnerEmail);
}

// ---- the list and one folder ---------------------------------------------------------

std::string GetFolderList(const std::string& GroupSessionID, const std::string& ExtraColumns) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  const std::string columns = FolderTableColumns(ExtraColumns);
  s.LastError = kFolderErrQuerying;
  const TGroupSession group = s.GroupSessions[index];
  std::string result;
  if (group.Rights.Owner)
    result = GetGroupFolderList(&s, index, true, std::string(), columns, std::string(), std::string(), nullptr,
                                kOwnShareType);
  else
    result = GetGroupFolderList(&s, index, false, group.GroupTitle, columns, group.GroupLinkFolder);
  if (result.empty()) return result;
  const bool primary = group.GroupType == gtPrimary;
  if (primary) result += GetAllGroupsFolderList(&s, columns);
  if (primary && s.Resources) AddResourcesFolderRow(&s, index, result);
  if (primary && (s.Flags & kGWSessionSyncFlag) == 0 && s.LastSyncFolders == 0) {
    s.LastSyncFolders = NowLocal();
    QueueFilesSynchronization(result, s.Email);
    FilesSynchronizationDue(group.GroupID, s.Email);
  }
  return result;
}

std::string GetFolderInfo(const std::string& GroupSessionID, bool Refresh) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  // The group entry the folder was opened from: its master while that
  // still is an entry of the same group, else the first one of the group.
  size_t master = static_cast<size_t>(index);
  TGroupSession& entry = s.GroupSessions[index];
  if (entry.GroupType == gtFolder) {
    const size_t given = static_cast<size_t>(entry.GroupFolderMaster);
    if (given < s.GroupSessions.size() && s.GroupSessions[given].GroupType != gtFolder &&
        s.GroupSessions[given].GroupID == entry.GroupID) {
      master = given;
    } else {
      for (size_t i = 0; i < s.GroupSessions.size(); ++i)
        if (s.GroupSessions[i].GroupType != gtFolder && s.GroupSessions[i].GroupID == entry.GroupID) {
          master = i;
          break;
        }
    }
  }
  const TGroupType masterType = s.GroupSessions[master].GroupType;
  int shared = 0;
  if (entry.GroupType == gtFolder && masterType != gtResource) {
    if (Refresh) {
      std::string row;
      if (FolderExists(entry.GroupID, entry.GroupFolder, kFolderSettingsFields, &row)) ParseFilesFolderParams(entry, row);
    }
    shared = entry.Rights.Owner ? 0 : entry.GroupGlobal ? 1 : 2;
  }
  const TGroupSession folder = s.GroupSessions[index];
  const std::string path = master == static_cast<size_t>(index) ? GetGroupFolderPath(s, master, std::string())
                                                                  : GetGroupFolderPath(s, master, folder.GroupFolder);
  const std::string owner = GetGroupOwnerEmail(GroupSessionID);
  std::string text = std::string(kFolderInfoHeader) + "\r\n";
  for (const std::string& value :
       {URLEncode(path), URLEncode(ExtractFolderParentPath(path)), std::to_string(folder.FolderCreated),
        std::string(folder.FolderDefault ? "1" : "0"), folder.FolderType, URLEncode(folder.FolderParam),
        std::to_string(shared), owner, URLEncode(folder.GroupFolder),
        std::to_string(static_cast<int>(masterType))})
    text += value + "&";
  return text + "\r\n";
}

// ---- changes -------------------------------------------------------------------------

bool AddFolder(const std::string& GroupSessionID, std::string Path, const std::string& FolderType,
               const std::string& Params) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return false;
  TGWSessionObject& s = *session.Get();
  s.LastError = kFolderErrNoPath;
  int32_t groupIndex = index;
  std::string ownerPath;  // address "\" folder of an owner path
  bool subscribeAfter = false;
  const bool primary = s.GroupSessions[index].GroupType == gtPrimary;
  if (primary && Path == kResourcesPath) return false;
  {
    std::string normalised = Path, rest;
    const bool tilde = IsTildePath(normalised, rest);
    if (tilde) {
      ownerPath = rest;
      if (FolderPathExists(ownerPath)) return !SubscribeGroup(s.SessionID, ownerPath, std::string()).empty();
      Path = normalised;
    }
    const int32_t found = GroupByTitle(s, Path);
    if (found >= 0) {
      groupIndex = found;
      subscribeAfter = tilde;
    } else if (tilde) {
      // The owner's group is not open here: nowhere to make the folder.
      return false;
    } else if (primary) {
      groupIndex = index;
    }
  }
  if (Path.empty() || HasControlCharacter(Path)) return false;
  const std::string name = ExtractFolderLeafName(Path);
  if (name.empty() || IsReservedFileName(name)) return false;
  const TGroupSession group = s.GroupSessions[groupIndex];
  const std::string parent = ExtractFolderParentPath(Path);
  if (!group.Rights.Owner) {
    TGroupRights rights;
    const bool read = GetFolderRights(&s, group.GroupID, parent, rights, nullptr, false);
    s.LastError = kGWErrRights;
    if (!read || !rights.FolderWrite) return false;
  }

  std::string params = Params;
  std::string directory;
  bool madeDirectory = false;
  if (FolderType == CalendarDefinition(kEventClassFileKey)) {
    std::string parentDir, parentParam;
    int32_t sync = 0;
    if (TSyncFilesClass::IsFilesPathFolder(&s, group.GroupID, parent, parentDir, sync, parentParam) &&
        (sync == kFilesSyncRoot || sync == kFilesSyncSubFolder)) {
      s.LastError = kFolderErrNoPath;
      if (!IsDirectoryComponent(name)) return false;
      directory = ConfinedFilesPath(parentDir + name);
      if (directory.empty() || !LiesUnder(directory, parentDir)) return false;
      madeDirectory = !DirectoryExistsUtf8(directory, true);
      if (!TSyncFilesClass::CreateFolder(directory)) return false;
    }
  }

  s.LastError = kFolderErrQuerying;
  const std::string callerList = FolderParamOf(params);
  bool created = CreateFolderRecord(&s, group.GroupID, Path, FolderType, params, false);
  if (created && !directory.empty())
    created = StoreFilesFolderParam(s, group.GroupID, Path, callerList, directory);
  if (!created) {
    // A directory made for a folder that was not written goes again.
    if (madeDirectory) TSyncFilesClass::DeleteFolder(directory);
    return false;
  }
  NotifyFolderChange(s, group, naAdd, Path + ";" + FolderType);
  QueueSessionsDeferredAction(&s, group.GroupID, kRefreshAction, std::string(), std::string(), false);
  if (subscribeAfter && FolderPathExists(ownerPath))
    return !SubscribeGroup(s.SessionID, ownerPath, std::string()).empty();
  return true;
}

bool DeleteFolder(const std::string& GroupSessionID, std::string Path, int32_t Flags) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index) || Path.empty()) return false;
  TGWSessionObject& s = *session.Get();
  const std::string given = Path;
  int32_t groupIndex = index;
  {
    std::string normalised = Path, rest;
    if (IsTildePath(normalised, rest)) Path = normalised;
    const int32_t found = GroupByTitle(s, Path);
    // Else the given entry's own group (the primary group for entry 0).
    if (found >= 0) groupIndex = found;
  }
  s.LastError = kFolderErrNoPath;
  const TGroupSession group = s.GroupSessions[groupIndex];
  if (group.GroupSubscribed) {
    const bool root = group.GroupLinkFolder.empty() ? Path.empty() : group.GroupLinkFolder.size() >= Path.size();
    if (root) return UnsubscribeGroup(GroupSessionID, given);
  }
  if (Path.empty()) return false;
  if (!group.Rights.Owner) {
    TGroupRights rights;
    const bool read = GetFolderRights(&s, group.GroupID, Path, rights, nullptr, false);
    s.LastError = kGWErrRights;
    if (!read || !rights.FolderDelete) return false;
  }
  std::string directory, param;
  int32_t sync = 0;
  bool dropDirectory = false;
  if (TSyncFilesClass::IsFilesPathFolder(&s, group.GroupID, Path, directory, sync, param)) {
    s.LastError = kFolderErrNoPath;
    if (sync == kFilesSyncRoot) return false;
    if (sync == kFilesSyncSubFolder && (Flags & kDeleteFolderKeepDirectory) == 0) {
      // Only a directory inside its parent folder's directory is removed.
      std::string parentDir, parentParam;
      int32_t parentSync = 0;
      if (!TSyncFilesClass::IsFilesPathFolder(&s, group.GroupID, ExtractFolderParentPath(Path), parentDir,
                                              parentSync, parentParam) ||
          !LiesUnder(directory, parentDir))
        return false;
      dropDirectory = true;
    }
  }
  s.LastError = kFolderErrQuerying;
  if (!DeleteGroupFolder(&s, static_cast<size_t>(groupIndex), Path, static_cast<uint32_t>(Flags))) return false;
  // The directory goes once its folder is gone, so a failed deletion
  // leaves both.
  if (dropDirectory) TSyncFilesClass::DeleteFolder(directory);
  NotifyFolderChange(s, group, naDelete, Path);
  QueueSessionsDeferredAction(&s, group.GroupID, kRefreshAction, std::string(), std::string(), false);
  return true;
}

// ---- rights --------------------------------------------------------------------------

std::string GetFolderRightList(const std::string& GroupSessionID, std::string Path, bool ValueOnly, int32_t Flags,
                               const std::string& Options, bool IgnoreRights) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  TGWSessionObject& s = *session.Get();
  NormalizeTrashFolderID(Path);
  int32_t groupIndex = GroupByTitle(s, Path);
  if (groupIndex < 0) groupIndex = 0;
  s.LastError = kFolderErrNoRightsRecord;
  if (s.Anonymous) return std::string();
  const TGroupSession group = s.GroupSessions[groupIndex];
  TGroupRights rights = group.Rights;
  bool inherited = false;
  std::string rightsFolder;
  if (!Path.empty() || !group.Rights.Owner) {
    GetFolderRights(&s, group.GroupID, Path, rights, &rightsFolder, false);
    inherited = rightsFolder != Path;
  }
  const bool owner = group.Rights.Owner;
  if (ValueOnly) return std::to_string(static_cast<int32_t>(owner ? kOwnerRightsBits : rights.Value));
  if (!owner && !IgnoreRights) {
    s.LastError = kGWErrRights;
    const bool allowed = FindParamKey(Options, kReadRightIsEnoughOption) > 0 ? rights.FolderRead : rights.Admin;
    if (!allowed) return std::string();
  }
  s.LastError = kFolderErrQuerying;
  const std::string display = GetGroupFolderPath(s, static_cast<size_t>(groupIndex), Path);
  std::string text = GWQueryToText(FormatGWStatement(kFolderRightListKey, {group.GroupID, Path, display}));
  if (text.empty()) return text;
  THeaderIndexList header;
  const size_t headerEnd = text.find("\r\n");
  std::string result = text.substr(0, headerEnd + 2);
  for (const std::string& row : ResultRows(text, header)) {
    const bool anyone = SameTextAscii(RightsRowAddress(GetResultField(row, kRightsEmailColumn, header)),
                                      kAnyoneAddress);
    if (anyone && RightsValueForLevel(AnsiToInt(GetResultField(row, kRightsLevelColumn, header))) == kRightsDefined)
      continue;
    result += row + "\r\n";
  }
  if ((Flags & 1) != 0 && inherited) {
    const std::string source = GetGroupFolderPath(s, static_cast<size_t>(groupIndex), rightsFolder);
    std::string record = GWQueryToText(FormatGWStatement(kFolderRightInheritedKey, {source}));
    RemoveHeaderLine(record, true);
    result += record;
  }
  return result;
}

}  // namespace gs
