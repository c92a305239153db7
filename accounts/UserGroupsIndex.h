// Unit UserGroupsIndex: the process's reverse index of group membership, so
// that GetMemberOfGroups need not expand every group or list of every domain
// on each call. One index for groups and one for mailing lists, each holding
// the accounts of that type in the order the domain walk gives them and, for
// every group whose member file names only plain addresses, each member
// (lower-cased, as a search compares it) -> the groups holding it with the
// field text of the first line naming it.
//
// A group that cannot be indexed exactly is kept on a must-check list and
// still searched the old way on every call (IsGroupMember): one whose file
// holds a group or domain reference (nested groups, loops, domain-wide
// members), one whose file cannot be dated, and one written within the last
// two seconds, whose date may not move on its next write. A wildcard search
// address bypasses the index. So answers are those of the full expansion.
//
// Kept current: the whole index is built again when the domain list, the
// configuration folder or a domain's change stamp moves, when this process
// writes users.cfg records without a saver (GroupAccountsWritten), and when
// the account list cache served a domain it was still refreshing; a group
// is read again when its member file's date, size or inode changes or
// ChangeGroupMember rewrote it (GroupMemberFileChanged). Used only while the
// account list cache serves walks (a domain without a stamp, or member
// files read through GroupsSmallFilesCache, keep the old way).
//
// Locks: one shared mutex; readers check and collect under the shared lock,
// a build or a group's reload runs under the exclusive one (it enumerates
// through the list cache, so lock 12 is taken inside it, never the other
// way); must-check groups are searched after the lock is let go.
#pragma once

#include <string>
#include <vector>

#include "accounts/AccountCacheStamps.h"
#include "db/AccountRecords.h"

namespace gs {

// One group or list holding the searched address.
struct TGroupHit {
  std::string Group;    // first alias + "@" + domain
  std::string Matched;  // the field text the search reported
  std::string Alias;    // the account's whole Alias field
  std::string Domain;
};

// The groups of the type (aaGroup or aaMailingList) holding the address, in
// walk order, as GetMemberOfGroups lists them; False when the index cannot
// answer (the caller expands every group instead).
bool IndexedMemberOfGroups(const std::string& address, TAliasAttribute type, bool useVisited,
                           std::vector<TGroupHit>& hits);
// The member file was rewritten: its groups are read again on next use.
void GroupMemberFileChanged(const std::string& file);
// The groups of the index of the type as last built, one line each:
// address + ";" + "plain", "check" or "none" (no member file), CR LF.
std::string GroupIndexReport(TAliasAttribute type);

// Shared with UserGroupsUnit.cpp: a member file's lines (comments stripped,
// trimmed; empty ones and those holding a NUL or a lone CR dropped), the
// member a line names (an address in angle brackets counts by the address)
// and a line's n-th ";" field.
std::vector<std::string> MemberFileLines(const std::string& path);
std::string MemberLineItem(const std::string& line);
std::string MemberLineField(const std::string& line, size_t n);
// Whether member files are read through GroupsSmallFilesCache.
bool GroupFilesThroughCache();

// ---- what the index calls in the member expansion (UserGroupsUnit.cpp) ----
// The expansion asks the index first (IndexedMemberOfGroups); the index
// checks its hits and reads the member files through these.
bool IsGroupReference(const std::string& text);
// The member file of the group (a reference or an address); account is
// looked up unless settingGiven, and filled. "" when it has none.
std::string GetGroupMemberFile(const std::string& group, TUserSetting& account, bool settingGiven);
bool IsGroupMember(const std::string& address, const std::string& group, bool useVisited,
                   std::string* matchedOut = nullptr);

}  // namespace gs
