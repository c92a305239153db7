// Unit GWFolderFilters: the restriction an item query of a folder session
// adds to its WHERE text: the folder (or each member folder of a virtual
// folder) and, for an account that does not administer the group, the items
// it may see. Builds SQL text only; every value in it is a quoted literal.
#pragma once

#include <cstdint>
#include <string>

#include "groupware/records/GroupwareAPI.h"

namespace gs {

// Flags of AddFolderFilter.
inline constexpr int32_t kFilterNoOwnerCheck = 0x1;
// Each member of a virtual folder also requires the item's tag group.
inline constexpr int32_t kFilterMemberTagGroup = 0x2;
// Private events of others count unless their EvnFlags has bit 4.
inline constexpr int32_t kFilterPrivateEvents = 0x8;

// For a folder session (entry GroupIndex): Where becomes the folder
// condition "And" the parenthesised Where, and True. Otherwise a non-empty
// Where is only parenthesised and the result is False.
bool AddFolderFilter(TGWSessionObject* Session, size_t GroupIndex, bool IsEvent, std::string& Where, int32_t Flags);
// The condition of the entry's folder with the owner restriction.
std::string FolderCondition(TGWSessionObject* Session, size_t GroupIndex, bool IsEvent, int32_t Flags);
// The conditions of the resolved members of the entry's virtual folder,
// or'ed; "1=0" (matches nothing) when none resolves.
std::string VirtualFolderCondition(TGWSessionObject* Session, size_t GroupIndex, bool IsEvent, int32_t Flags);

}  // namespace gs
