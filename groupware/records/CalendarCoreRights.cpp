/*
 * Turns a rights level or an explicit bit set into one value, then unpacks that value into the
 * record's flags, so that SetGroupRightsLevel leaves flags and Value in agreement.
 */
#include "groupware/records/CalendarCoreRights.h"

#include <iterator>

namespace gs {

namespace {

// The row index is the level number, so reordering rows changes what existing levels grant. Level
// 3, for example, gives 0x80000062.
constexpr uint32_t kLevelValues[] = {
    kRightsDefined | kRightFolderLookup | kRightFolderRead,
    kRightsDefined | kRightWrite | kRightDelete | kRightModify | kRightFolderLookup | kRightFolderRead,
    kRightsDefined | kRightWrite | kRightAdmin | kRightDelete | kRightModify | kRightFolderLookup |
        kRightFolderRead | kRightFolderWrite | kRightFolderDelete,
    kRightsDefined | kRightWrite | kRightFolderLookup | kRightFolderRead,
    kRightsDefined | kRightWrite | kRightModify | kRightFolderLookup | kRightFolderRead,
};

}  // namespace

void ClearGroupRights(TGroupRights& Rights) { Rights = TGroupRights{}; }

uint32_t RightsValueForLevel(int32_t Level) {
  const uint32_t level = static_cast<uint32_t>(Level);
  uint32_t value = kRightsDefined;
  // Every negative Level has bit 31 set and is taken as explicit bits; otherwise higher bytes are
  // ignored, so 0x103 acts as level 3.
  if (level & kRightsDefined) {
    value = level;
  } else if (const uint32_t row = level & 0xFF; row < std::size(kLevelValues)) {
    value = kLevelValues[row];
  }
  return (value & ~kRightOwner) | kRightsDefined;
}

void SetGroupRightsLevel(TGroupRights& Rights, int32_t Level, bool Owner) {
  Rights.Value = RightsValueForLevel(Level) | (Owner ? kRightOwner : 0);
  const uint32_t v = Rights.Value;
  Rights.Owner = v & kRightOwner;
  Rights.Write = v & kRightWrite;
  Rights.Admin = v & kRightAdmin;
  Rights.Delete = v & kRightDelete;
  Rights.Modify = v & kRightModify;
  Rights.FolderLookup = v & kRightFolderLookup;
  Rights.FolderRead = v & kRightFolderRead;
  Rights.FolderWrite = v & kRightFolderWrite;
  Rights.FolderDelete = v & kRightFolderDelete;
}

}  // namespace gs
