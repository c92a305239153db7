// Unit GWFilesFolders: files folders that show a directory on disk. Their
// FdrParam names the directory ("path") and a mode ("sync": 1 a
// synchronised root whose sub-directories become sub-folders of mode 2).
// Each file of the directory is one item; the file stays where it is. The
// work here keeps folders in step with the directory tree, items with the
// files, and an open folder session with changes of its directory.
//
// Synchronisation acts through sessions of its own, logged in as the
// groupware administrator (service token, else the private secrets file),
// switched to the owner and marked with Flags 8 so that their own folder
// use never starts another synchronisation. Symbolic links inside a
// mirrored directory are neither followed nor listed, and directories are
// touched only canonically under the configured files roots.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "groupware/records/GroupwareAPI.h"

namespace gs {

// One file of a mirrored directory.
class TSyncFileInfo {
public:
  std::string FileName;
  int64_t FileSize = 0;
  uint32_t FileTime = 0;  // last write, Unix seconds
  bool Found = false;     // an item for the file exists
};
// Files by name, the key lower-cased: titles match ignoring case.
using TSyncFileHash = std::map<std::string, TSyncFileInfo>;

// One directory of a synchronised tree.
class TSyncFolderObject {
public:
  std::string FDRID;   // folder id
  std::string FPath;   // its directory, "/"-ended
  std::string FParam;  // its FdrParam
};
using TSyncFolderList = std::vector<TSyncFolderObject>;

// Item and folder parameter names.
inline constexpr const char* kFdrParamName = "FdrParam";
inline constexpr const char* kAllowDuplicityOption = ";ALLOWDUPLICITY;NOW=";
// Flags of a folder deleted by the synchronisation.
inline constexpr int32_t kSyncDeleteFolderFlags = 8;
inline constexpr int32_t kSyncEventListFlags = 5;
inline constexpr const char* kDuplicateCaseText = "Files folder: a file differing only in letter case is left out: ";

class TSyncFilesClass {
public:
  static bool CreateFolder(const std::string& Path);
  static bool DeleteFolder(const std::string& Path);
  static bool RenameFolder(const std::string& OldPath, const std::string& NewPath);
  // The directory itself, then depth first each sub-directory with the
  // folder id FDRID + "\" + name. False when the volume cannot be reached.
  static bool FolderList(const std::string& Path, const std::string& FDRID, TGWSessionObject* O,
                         TSyncFolderList& FilesFolderList);
  // The DOS date-time of the directory entry; 0 when not found.
  static int32_t FolderTimeStamp(const std::string& Path);
  static bool IsFilesPathFolder(TGWSessionObject* O, const std::string& GroupID, const std::string& FDRID,
                                std::string& Path, int32_t& Sync, std::string& FdrParam);
  // The files of the directory in Hash; a sub-directory newer than the
  // session's LastSyncFolders resets it and counts a folder refresh. False
  // when the volume cannot be reached.
  static bool ItemList(const std::string& Path, TGWSessionObject* O, size_t GroupIndex, TSyncFileHash& Hash);
};

// Folders against directories for every synchronised root of a folder
// list (result text) of the owner.
bool SyncFilesFolders(const std::string& FolderList, const std::string& OwnerEmail);
// Items of one files-path folder session against its directory.
void SyncFilesFolderItems(TGWSessionObject& Session, size_t GroupIndex);
// The check made before a folder session is used; GroupIndex follows a
// re-opened folder session.
void RefreshFolderSession(TGWSessionObject& Session, size_t& GroupIndex);

}  // namespace gs
