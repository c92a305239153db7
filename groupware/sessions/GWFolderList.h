// Unit GWFolderList: what a group session shows of its folders. The folder
// list (with the other open groups' folders and the Resources row on the
// primary group), one folder session described, folders made and deleted
// (a files folder under a mirrored directory gets its own directory), and
// the rights rows of a folder.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// Columns of the folder description, in order.
inline constexpr const char* kFolderInfoHeader =
    "FDR_ID&FDR_PARENT&Fdr_Created&Fdr_Default&FdrType&FdrParam&FdrShared&FdrOwner&GroupFolder&MasterGroupType&";
inline constexpr const char* kDroppedFolderColumnText = "Folder list: column %s dropped, not a folder column";
// LastError codes of the folder calls (3 is kGWErrRights).
inline constexpr int32_t kFolderErrNoRightsRecord = 2;
inline constexpr int32_t kFolderErrQuerying = 4;
inline constexpr int32_t kFolderErrNoPath = 5;
// The folder settings read from a folder row.
inline constexpr const char* kFolderSettingsFields = "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB";
// DeleteFolder's flag that keeps a files folder's directory.
inline constexpr int32_t kDeleteFolderKeepDirectory = 8;
// A folder's "sync" modes: a mirrored root, and a directory below one.
inline constexpr int32_t kFilesSyncRoot = 1;
inline constexpr int32_t kFilesSyncSubFolder = 2;
// Rights value of an owner as GetFolderRightList gives it.
inline constexpr uint32_t kOwnerRightsBits = 0x800001FFu;

// ExtraColumns: further folder-table columns, ","-separated; other names
// are dropped and logged.
std::string GetFolderList(const std::string& GroupSessionID, const std::string& ExtraColumns);
std::string GetFolderInfo(const std::string& GroupSessionID, bool Refresh);
bool AddFolder(const std::string& GroupSessionID, std::string Path, const std::string& FolderType,
               const std::string& Params);
bool DeleteFolder(const std::string& GroupSessionID, std::string Path, int32_t Flags);
// IgnoreRights is the in-process switch that skips the right check; it is
// never read from Options.
std::string GetFolderRightList(const std::string& GroupSessionID, std::string Path, bool ValueOnly, int32_t Flags,
                               const std::string& Options, bool IgnoreRights = false);

// Starts the files synchronisation of an owner's folder rows.
void QueueFilesSynchronization(const std::string& FolderRows, const std::string& OwnerEmail);
// Whether that owner's group is due for a files synchronisation.
bool FilesSynchronizationDue(const std::string& GroupID, const std::string& OwnerEmail);

}  // namespace gs
