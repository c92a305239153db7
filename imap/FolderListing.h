// The folder listing: a walk over one mailbox's folder tree (the own
// mailbox, a user share or a group share) that fills a TIMAPFolderList with
// every folder the caller may see and its attribute text: the IMAP folder
// attributes, special-use marks, sharing marks, the caller's rights, the
// owner, the folder id and the RSS mark.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "imap/IMAPStoreRecords.h"

namespace gs {

class TACLMap;
class TDirectoryNode;
class TIMAPFolderList;
class TCompiledRegEx;

inline constexpr const char* kAttrHasChildren = "\\HasChildren";
inline constexpr const char* kAttrHasNoChildren = "\\HasNoChildren";
inline constexpr const char* kAttrNoinferiors = "\\Noinferiors";
inline constexpr const char* kAttrSpam = "\\Spam";
inline constexpr const char* kAttrNoselect = "\\Noselect";
inline constexpr const char* kAttrVirtual = "\\Virtual";
inline constexpr const char* kAttrFolderID = "\\FolderID_";
inline constexpr const char* kAttrInbox = "\\Inbox";
inline constexpr const char* kAttrDrafts = "\\Drafts";
inline constexpr const char* kAttrSent = "\\Sent";
inline constexpr const char* kAttrTrash = "\\Trash";
inline constexpr const char* kAttrRSS = "\\RSS";
inline constexpr const char* kAttrShared = "\\Shared";
inline constexpr const char* kAttrPublic = "\\Public";
inline constexpr const char* kAttrOwner = "\\Owner_";
inline constexpr const char* kAttrLinkFolder = "\\LinkFolder_";
inline constexpr const char* kAttrArchive = "\\Archive";
// The directory text of the INBOX entry the walk adds itself.
inline constexpr const char* kVirtualInboxDirectory = " ";

// Whether the folder at a directory (ending in a delimiter) is subscribed.
// The default reads the folder's subscription mark from its store files.
using TSubscribedFlagReader = bool (*)(const std::string& FolderPath);
bool ReadSubscribedFlag(const std::string& FolderPath);

// What a walk is asked for; Folder and Node are its position.
struct TFolderListRequest {
  std::string Root, Base;
  bool SpamEnabled = false;
  IMAPStoreRecords::TSharingType Kind = IMAPStoreRecords::TSharingType::NoSharing;
  std::string Prefix;
  std::string UserId;
  TACLMap* ACL = nullptr;
  int32_t RequiredRights = 0;
  bool SkipRoot = false;
  TIMAPFolderList* List = nullptr;
  const TCompiledRegEx* Pattern = nullptr;
  bool SubscribedOnly = false;
  bool RootInselectable = false;
  bool NoselectWrappers = false;
  int32_t SpecialUseMode = 0;
  const TIMAPConnection* Connection = nullptr;
  std::string Owner;
  bool Recurse = false;
  TAliasAttribute OwnerAttribute = aaUser;
  std::string LinkId;
  TSubscribedFlagReader SubscribedFlag = ReadSubscribedFlag;
};

// Walks from Folder (relative to Root + Base, "\" between levels; empty at
// the start); Node is Folder's directory-cache node or nullptr. True when
// Folder itself was listed.
bool GetSubfolderListLowLevel(const TFolderListRequest& Request, const std::string& Folder = std::string(),
                              TDirectoryNode* Node = nullptr);

// One entry: the name made IMAP form and matched against Pattern, then the
// attribute text built. Directory "" for virtual entries (no folder id).
bool AddFolderListEntry(const TFolderListRequest& Request, const std::string& Directory, const std::string& Name,
                        bool HasChildren, const std::string& OwnAttributes, int32_t Rights);
// Every ancestor of Path ("\" between levels) as "\Noselect \Virtual".
void AddPrefixAncestors(const TFolderListRequest& Request, const std::string& Path);

}  // namespace gs
