// Unit GWAddressBookPlan: who belongs in the address book of a group or
// resource account. The plan maps each folder (a path below the address
// list folder, empty for that folder itself) to its members: the accounts
// the group holds, its member groups, and members that only a remote
// server knows (read from its answer, or the last answer cached in the
// owner's "remote-gal.vcf"). With hierarchical books on, each nested group
// becomes a sub-folder named by its display name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/records/GroupwareOnBehalf.h"

namespace gs {

inline constexpr const char* kRemoteGALCacheFile = "remote-gal.vcf";
inline constexpr const char* kRemoteGALBlockDelimiter = "@@__VCARD_DELIM_HAB__@@";
inline constexpr const char* kGALPlanLog = "GAL sync of %s: member list=\r\n";

// Owner flags (GroupwareFlags) and the member exclusion bit.
inline constexpr uint8_t kGALMembersFlag = 0x02;
inline constexpr uint8_t kGALListsNotExpandedFlag = 0x08;
inline constexpr uint8_t kGALHierarchyFlag = 0x20;
inline constexpr uint8_t kGALNoGroupContactsFlag = 0x40;
inline constexpr uint8_t kExcludeFromGAL = 0x02;

// Bounds on what one remote answer may put into a plan.
inline constexpr size_t kRemoteGALMaxBlocks = 10000;
inline constexpr size_t kRemoteGALMaxCards = 100000;
inline constexpr size_t kRemoteGALMaxPathDepth = 16;
inline constexpr size_t kRemoteGALMaxPathPart = 255;

// Case-insensitive order (ASCII), for member keys and folder paths.
struct TCaseInsensitiveLess {
  bool operator()(const std::string& A, const std::string& B) const;
};

// The members of one folder by key (a member's address, or a group's
// address in square brackets), lower case; the first entry of a key wins.
class TFolderHashItem {
public:
  TGroupUserSync* Find(const std::string& Key) const;
  std::map<std::string, std::unique_ptr<TGroupUserSync>, TCaseInsensitiveLess> Entries;
  bool Marked = false;  // the folder exists already
};

using TAddressBookPlan = std::map<std::string, std::unique_ptr<TFolderHashItem>, TCaseInsensitiveLess>;

// The state of one synchronisation run.
struct TAddressBookRun {
  std::string Owner;           // the owner's address
  std::string SessionID;       // the superuser session acting as the owner
  std::string GroupSessionID;  // its primary group (entry 0)
  std::string GALFolder;
  bool IsResource = false;
  std::string Category;  // a resource's kind as contact category
  bool Hierarchy = false;
  TAddressBookPlan Plan;
  std::vector<std::string> RemoteGroups;  // "[uid]" of group cards met remotely
};

// One card of a remote answer and the folder path of its block ("" for
// the root).
struct TRemoteGALCard {
  std::string Path;
  std::string Text;
};

// Splits a remote answer into its cards. A block's path is kept only with
// Hierarchy and when it is a valid folder path (see RemoteGALPathValid);
// otherwise its cards go to the root. Counts are bounded by the limits
// above: further blocks and cards are dropped.
std::vector<TRemoteGALCard> ParseRemoteGALText(std::string_view Text, bool Hierarchy);
// Each "\"- (or "/"-) separated part non-empty, at most 255 bytes, without
// control bytes, not "." or "..", at most 16 parts. Gives the path joined
// with "\" in Normalized.
bool RemoteGALPathValid(std::string_view Path, std::string& Normalized);

// The folder item of Path, made when missing.
TFolderHashItem& PlanFolder(TAddressBookRun& Run, const std::string& Path);
// A new entry in Path's folder, or nullptr when the folder has the key.
TGroupUserSync* AddSyncMember(TAddressBookRun& Run, const std::string& Key, const std::string& Path, bool Group,
                              bool Remote);
void AddMemberGroup(TAddressBookRun& Run, const std::string& Reference);
void AddRemoteGALMembers(TAddressBookRun& Run);
void CollectSyncMembers(TAddressBookRun& Run);
// A path of nested group references as display names.
std::string HABDisplayPath(const std::string& Path);
void ResolveHABFolders(TAddressBookRun& Run);
// The plan as the groupware log shows it.
std::string GALPlanText(const TAddressBookRun& Run);

// The cache file of the owner's remote members; empty when the owner has
// no mailbox folder.
std::string RemoteGALCachePath(const std::string& Owner);

}  // namespace gs
