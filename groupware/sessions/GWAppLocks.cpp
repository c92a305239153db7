/*
 * Sets and clears bits in the lock an item carries, so that several applications of one owner can
 * share it. Both entry points resolve the session and the item first, then read the stored lock
 * and write the new mask under one item change lock. A request for the thumbnail named in the lock
 * information follows once the whole lock has been removed.
 */
#include "groupware/sessions/GWAppLocks.h"

#include <exception>

#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWItemChangeLocks.h"
#include "groupware/records/GWItemLocks.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWWriteParams.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

bool ResolveLockItem(const std::string& GroupSessionID, const std::string& ItemID, TGWSessionRef& Session,
                     int32_t& GroupIndex) {
  if (!GetGroupSession(GroupSessionID, Session, GroupIndex)) return false;
  if (Session->GroupSessions[GroupIndex].VirtualFolder)
    ResolveVirtualFolderItem(Session, GroupIndex, LockItemID(ItemID));
  // The folder resolution is handed Session and GroupIndex, so the session is tested again after
  // it, and callers go on with the values left here.
  return static_cast<bool>(Session);
}

// The thumbnail request (through the conversion calls the records serve)
// for the attachment the lock information names, when it is one of the
// item's own attachments (never a path taken from the text).
void RemakeThumbnail(TGWSessionObject& Session, int32_t GroupIndex, const std::string& ItemID,
                     const std::string& LockInfo) {
  const std::string name = URLParamValue(kThumbnailNameKey, LockInfo, '&', false, std::string(), false);
  if (name.empty()) return;
  TGroupSession& group = Session.GroupSessions[GroupIndex];
  THeaderIndexList index;
  const std::vector<std::string> rows =
      ResultRows(GroupwareAPI().GetItemAttachmentList(group.GroupSessionID, ItemID), index);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (GetResultField(rows[i], "attname", index) != name) continue;
    std::string groupRef = group.GroupID, itemRef = ItemID;
    MapFileFolderAttachmentRef(Session, GroupIndex, groupRef, itemRef);
    // i is the position in the attachment list just read: the third attachment is passed as 2.
    GWConversionCalls().ProcessThumbnail(name, static_cast<int32_t>(i), group, groupRef, itemRef);
    return;
  }
}

}  // namespace

int32_t SetItemAppLock(const std::string& GroupSessionID, const std::string& ItemID, int32_t LockAppMask,
                       const std::string& Options) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveLockItem(GroupSessionID, ItemID, session, index)) return -1;
  TGWSessionObject& s = *session.Get();
  try {
    // Set ahead of the test, so that the early return below leaves the rights error.
    s.LastError = kItemErrRights;
    const TGroupRights& rights = s.GroupSessions[index].Rights;
    if (!rights.Write && !rights.Modify) return -1;
    const std::string lockInfo = RequestOption(Options, kLockInfoOption);
    const std::string current = GetLockOwnerID(s, index);
    // Read and write as one step: two owners reading "unlocked" at once
    // would both be told they hold the item.
    const TItemChangeLock change(iclAppLock, LockItemID(ItemID));
    std::string owner, hash, info;
    int32_t mask = 0;
    GetItemLock(s, index, ItemID, owner, mask, hash, info);
    // A free item starts with just the requested bits; the mask that was read is not carried over.
    if (owner.empty())
      return SetItemLock(s, index, ItemID, current, LockAppMask, NewGroupwareID(), lockInfo) ? 1 : -1;
    if (owner != current) {
      s.LastError = kItemLockedError;
      return 0;
    }
    // With mask 5 a request for 4 gives 5 & 4 = 4, so nothing is written. A request for 2 gives 0
    // and goes on to store 5 | 2 = 7.
    if ((mask & LockAppMask) != 0) return 2;
    return SetItemLock(s, index, ItemID, current, mask | LockAppMask, NewGroupwareID(), lockInfo) ? 3 : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

int32_t ReleaseItemAppLock(const std::string& GroupSessionID, const std::string& ItemID, int32_t LockAppMask,
                           bool Force) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!ResolveLockItem(GroupSessionID, ItemID, session, index)) return -1;
  TGWSessionObject& s = *session.Get();
  try {
    s.LastError = kItemErrParams;
    const TItemChangeLock change(iclAppLock, LockItemID(ItemID));
    std::string owner, hash, info;
    int32_t mask = 0;
    GetItemLock(s, index, ItemID, owner, mask, hash, info);
    // Comes before the owner test, so a free item answers 2 whoever asks.
    if (owner.empty()) return 2;
    // The owner or an administrator of the group may release a lock that somebody else holds.
    if (owner != GetLockOwnerID(s, index) && !IsGroupOwnerOrAdmin(s, index)) return 0;
    if (Force) {
      if (!SetItemLock(s, index, ItemID, std::string(), 0, std::string(), std::string())) return -1;
      // info was read before the write above, which stores an empty text in its place.
      RemakeThumbnail(s, index, ItemID, info);
      return 1;
    }
    if ((mask & LockAppMask) == 0) return 2;
    // Mask 7 with a release of 5 leaves 2, and the item stays locked; mask 5 with the same release
    // leaves 0, and the thumbnail is requested.
    const int32_t rest = mask & ~LockAppMask;
    if (!SetItemLock(s, index, ItemID, std::string(), rest, std::string(), std::string())) return -1;
    if (rest == 0) RemakeThumbnail(s, index, ItemID, info);
    return 1;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace gs
