// Part of the calendar core: a user's rights on a groupware group or folder,
// as nine flags mirrored by the bits of Value. Rights are granted as one of
// five numbered levels or as an explicit bit set; no level and no explicit
// value ever grants ownership, which only SetGroupRightsLevel's owner
// argument adds.
#pragma once

#include <cstdint>

namespace gs {

// The bits of TGroupRights::Value. Admin is bit 2 and Delete bit 3, unlike
// the order of the flags.
inline constexpr uint32_t kRightOwner = 0x1;
inline constexpr uint32_t kRightWrite = 0x2;
inline constexpr uint32_t kRightAdmin = 0x4;
inline constexpr uint32_t kRightDelete = 0x8;
inline constexpr uint32_t kRightModify = 0x10;
inline constexpr uint32_t kRightFolderLookup = 0x20;
inline constexpr uint32_t kRightFolderRead = 0x40;
inline constexpr uint32_t kRightFolderWrite = 0x80;
inline constexpr uint32_t kRightFolderDelete = 0x100;
// Set in every value made here: the value is defined.
inline constexpr uint32_t kRightsDefined = 0x80000000u;

struct TGroupRights {
  bool Owner = false;
  bool Write = false;
  bool Delete = false;
  bool Modify = false;
  bool FolderLookup = false;
  bool FolderRead = false;
  bool FolderWrite = false;
  bool FolderDelete = false;
  bool Admin = false;
  uint32_t Value = kRightsDefined;
};

void ClearGroupRights(TGroupRights& Rights);
// A level's value: a Level with bit 31 set is an explicit value taken as it
// stands, otherwise its low byte selects a level (0 to 4; any other gives no
// right). The owner bit is always cleared and bit 31 set.
uint32_t RightsValueForLevel(int32_t Level);
// The record of a level, with the owner bit added when Owner.
void SetGroupRightsLevel(TGroupRights& Rights, int32_t Level, bool Owner);

}  // namespace gs
