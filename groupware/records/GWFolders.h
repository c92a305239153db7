// Unit GWFolders: the folder rows of a group and the rights rows of its
// folders. Whether a folder exists, writing a folder record and a group's
// default folders, deleting a folder tree with its items and rights,
// the rights of a session's owner on a folder (only the nearest folder that
// has rights rows counts), and telling the other open sessions that a group
// changed.
#pragma once

#include <cstdint>
#include <string>

#include "groupware/records/GWFolderPaths.h"

namespace gs {

inline constexpr const char* kFoldersTable = "GW_Folders";
inline constexpr const char* kFolderIDColumn = "FDR_ID";
inline constexpr const char* kFolderParamColumn = "FdrParam";
inline constexpr const char* kRightsFolderColumn = "FRTFDR_ID";
inline constexpr const char* kRightsEmailColumn = "FrtEmail";
inline constexpr const char* kRightsLevelColumn = "FrtRight";
inline constexpr const char* kAnyoneAddress = "anyone";
inline constexpr const char* kNoRecoveryOption = ";NORECOVERY";
// Owner tag of the walk over the session table.
inline constexpr const char* kQueueSessionsLockTag = "GWFolders_1431";

// CreateDefaultFolders flags.
inline constexpr uint32_t kDefaultFoldersNoFull = 0x1;
inline constexpr uint32_t kDefaultFoldersBasic = 0x2;
// DeleteGroupFolder flags.
inline constexpr uint32_t kDeleteKeepRights = 0x1;
inline constexpr uint32_t kDeleteKeepFolders = 0x2;
inline constexpr uint32_t kDeleteNoTrash = 0x4;

// Whether the folder exists (ids compared exactly). With Fields, Row (when
// given) gets the folder's row of Fields and FDR_ID as one result-text row.
bool FolderExists(const std::string& GroupID, const std::string& FolderID, const std::string& Fields = std::string(),
                  std::string* Row = nullptr);
// A files-path folder's directory made canonical ("/"-ended) and, when
// files roots are configured, under one of them; empty when it is not
// acceptable.
std::string ConfinedFilesPath(const std::string& Path);
// Path: owner address, "\", folder id.
bool FolderPathExists(const std::string& Path);
// Writes a new folder (its parent must exist) or updates an existing one
// with Params ("FdrParam=" + encoded list + "&"), marking it default when
// asked. The files-path parameters of FdrParam are kept only for Admin and
// Super sessions, with a directory under a configured files root.
bool CreateFolderRecord(TGWSessionObject* Session, const std::string& GroupID, const std::string& FolderID,
                        const std::string& FdrType, std::string& Params, bool Default);
void CreateDefaultFolders(TGWSessionObject* Session, const std::string& GroupID, uint32_t Flags);
bool DeleteGroupFolder(TGWSessionObject* Session, size_t GroupIndex, const std::string& FolderID, uint32_t Flags);
// The address of a rights row's FrtEmail: a group reference as it stands,
// otherwise the mailbox without angle brackets.
std::string RightsRowAddress(const std::string& Value);
// "FRTFDR_ID = ''" or'ed with the folder and each of its ancestors.
std::string RightsFolderCondition(const std::string& FolderPath);
bool GetFolderRights(TGWSessionObject* Session, const std::string& GroupID, const std::string& FolderPath,
                     TGroupRights& Rights, std::string* RightsFolder, bool AnyEntry);
void QueueSessionsDeferredAction(TGWSessionObject* Session, const std::string& GroupID, int32_t Kind,
                                 const std::string& LinkFolder, const std::string& Email, bool AllGroups);

}  // namespace gs
