// Unit UserGroupsUnit: the members of group accounts, mailing lists, list
// servers and resources, kept in member files (one member a line: an
// address, a "[group@domain]" reference to another group or list, or a
// "[domain]" reference to a whole domain's accounts). Expanding a group into
// its members, testing whether an address belongs to one at any depth,
// listing the groups that hold an address, walking domains' accounts, and
// rewriting member files when accounts are renamed or removed.
//
// A member line: comments stripped, the first ";" field the member (an
// address in angle brackets after a display name counts by the address), the
// second the member's field text, further fields kept as they are.
//
// Loops of nested groups end through the Visited set of one expansion;
// without it nested address groups are matched by name and never expanded.
// A member file that cannot be read counts as empty. The users-only walk
// asks the account store with the filter "U_Type = 0", which the store
// parses and binds, so no text of a member file reaches SQL.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "accounts/UserGroupsIndex.h"
#include "db/AccountRecords.h"

namespace gs {

class TSmallFilesCache;

// A member's depth or the chain of groups it was reached through, kept
// beside it in a result list when the caller asks.
// The list's owner frees them (TAnsiStringList::ClearAndFree).
class TMemberInfo : public TAnsiStringObject {
public:
  TMemberInfo(std::string hierarchy, int32_t level) : TAnsiStringObject(std::move(hierarchy)), FLevel(level) {}
  static TMemberInfo* CreateLevel(int32_t level) { return new TMemberInfo(std::string(), level); }
  static TMemberInfo* CreateGroupHierarchy(const std::string& hierarchy) { return new TMemberInfo(hierarchy, 0); }
  int32_t FLevel = 0;
};

// Expansion flags.
inline constexpr uint32_t kGroupFirstField = 1;       // with kGroupTyped: lines cut to their first field
inline constexpr uint32_t kGroupTyped = 2;            // set for group and resource member files
inline constexpr uint32_t kGroupBareAddress = 4;      // members reduced to the bare address
inline constexpr uint32_t kGroupNoBareNames = 8;      // IsInMemberList: names without "@" stay names
inline constexpr uint32_t kGroupSelfMember = 16;      // a served address without a file is its own member
inline constexpr uint32_t kGroupNestedFiles = 32;     // nested references through their member files
inline constexpr uint32_t kGroupPlainRefs = 64;       // references in files are plain members
inline constexpr uint32_t kGroupSkipInactive = 128;   // nested domains: no receive-disabled or tarpit users
inline constexpr uint32_t kGroupSkipLists = 256;      // nested mailing lists skipped
inline constexpr uint32_t kGroupListsAsMembers = 512; // nested mailing lists added as one member

// One expansion's state, shared with its nested steps.
struct TGroupExpansion {
  std::string Group;
  TAnsiStrings* List = nullptr;
  std::string SearchFor;  // empty: expansion, else the address looked for
  bool IsFile = false;     // Group is a member-file path
  bool UseVisited = false;
  std::string* MatchedOut = nullptr;
  uint32_t Flags = 0;
  std::string Suffix;
  bool UsersOnly = false;
  std::set<std::string>* Visited = nullptr;  // lower-cased group names
  bool Hierarchy = false;
  std::string ParentPath;
  uint8_t ExcludeMask = 0;
  int32_t Level = 0;
  bool WithLevel = false;
};

std::string ExtractGroupName(const std::string& text);
std::string MakeGroupReference(const std::string& name);
// Whether "[first alias@domain]" is the reference (exact compare).
bool IsAccountGroupRef(const TUserSetting& account, const std::string& domain, const std::string& reference);

bool ExpandGroupMembers(TGroupExpansion x);
// The groups (or lists) holding the address: "group;field" lines, joined
// without separator or each followed by CR LF. Answered from the reverse
// index of UserGroupsIndex.h while the account list cache serves walks,
// with the lines that expanding every group gives.
std::string GetMemberOfGroups(const std::string& address, bool listsNotGroups, bool joined,
                              TAnsiStrings* aliasesOut = nullptr, TAnsiStrings* domainsOut = nullptr,
                              bool useVisited = true);
// Mode 0 walks the domain; 1 every domain's accounts, 2 their domain
// administrators, 3 their administrators.
bool CollectDomainAccounts(const std::string& domain, TAnsiStrings* list, int32_t mode, const std::string& suffix,
                           bool usersOnly, uint32_t flags, uint8_t excludeMask, int32_t level, bool withLevel);
bool IsInMemberList(const std::string& members, TAnsiStrings* list, const std::string& searchFor, bool usersOnly,
                    uint32_t flags, bool hierarchy = false, uint8_t excludeMask = 0);
bool IsAddressInList(const std::string& address, const std::string& members);
// Rewrites the group's member file: members matching pattern (wildcards,
// case ignored) are removed, or renamed to newMember ("*@domain" keeps each
// local part) with their fields replaced position by position by newFields;
// without a match and a new name, pattern is appended. A pattern, name or
// fields holding CR, LF or NUL change nothing (False).
bool ChangeGroupMember(const std::string& pattern, const std::string& group, bool remove,
                       const std::string& newMember, const std::string& newFields);

// When set, member files are read and written through this cache (not
// owned); otherwise from and to disk.
void SetGroupsSmallFilesCache(TSmallFilesCache* cache);

}  // namespace gs
