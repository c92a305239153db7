// Unit GWGroups: opening a session's groups as group sessions and closing
// them again. "*" opens everything the owner may see (its first own group,
// global groups, groups of other owners it subscribed to or may read); a
// single group id opens that group. Entry 0 of the array is always the
// owner's primary group; closing it closes every entry.
#pragma once

#include <cstdint>
#include <string>

#include "groupware/records/GroupwareAPI.h"

namespace gs {

inline constexpr const char* kOpenAllGroups = "*";
// LastError codes of the group calls.
inline constexpr int32_t kGroupErrorSharing = 1;
inline constexpr int32_t kGroupErrorNotAllowed = 2;
inline constexpr int32_t kGroupErrorQuerying = 4;
inline constexpr int32_t kGroupErrorNoGroup = 5;
// Bits of OpenGroup's Flags.
inline constexpr int32_t kOpenGroupKeepOpen = 1;   // no reuse, no closing of the open set
inline constexpr int32_t kOpenGroupSkipOwn = 2;    // the owner's own groups stay closed
// The title a resource group of another owner starts with.
inline constexpr const char* kResourcesTitlePrefix = "@@resources@@\\";

// The group session id of the first group opened (of entry 0 for "*");
// empty on failure (LastError 5 or 4).
std::string OpenGroup(const std::string& SessionID, std::string GroupID, const std::string& Title, int32_t Flags);
bool CloseGroup(const std::string& GroupSessionID);
// Closes a group session; a member of a virtual folder is closed on behalf
// of ParentVirtualID, which does not count as still holding it.
bool CloseGroupSession(const std::string& GroupSessionID, const std::string& ParentVirtualID);
// Closes the session's group sessions of a subscribed group; Param is the
// group id, or the group id, ";" and the URL-encoded linked folder.
void CloseSubscribedGroupSessions(TGWSessionObject& Session, const std::string& Param);
// Whether a virtual folder other than ExcludedVirtualID lists MemberID.
bool IsVirtualFolderMember(const TGWSessionObject& Session, const std::string& MemberID,
                           const std::string& ExcludedVirtualID);

}  // namespace gs
