// Unit GWGroupList: an owner's group list, group records written from a
// field list, and subscriptions to groups of other owners. The user's
// other sessions learn of a change through deferred actions.
#pragma once

#include <string>

namespace gs {

inline constexpr const char* kGroupTable = "GW_Groups";
inline constexpr const char* kGroupIDColumn = "GRP_ID";
inline constexpr const char* kUserEmailColumn = "UsrEmail";

// Filter empty: the session owner's groups; an address: that address's
// groups shared with this session. A super session may give an address
// (act as its owner) or "x:address" (become that account, list x's).
std::string GetGroupList(const std::string& SessionID, std::string Filter);
// Writes a group row from the field list Params; the GRP_ID, empty on
// failure. ID is a session id (GroupID empty: a new group) or a group
// session id (GroupID empty: that group session's group).
std::string AddGroup(const std::string& ID, const std::string& Params, std::string GroupID);
// Path: an address (its whole primary group) or address "\" folder.
std::string SubscribeGroup(const std::string& SessionID, const std::string& Path, std::string Title);
bool UnsubscribeGroup(const std::string& GroupSessionID, const std::string& Path);
std::string GetGroupOwnerEmail(const std::string& GroupSessionID);

}  // namespace gs
