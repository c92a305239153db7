/*
 * Reads, writes and judges the check-out lock that an item of a files folder carries in four
 * columns of its own row. A read goes from the group session's entry to the item's result text and
 * on through ReadItemLock; a write packs the columns into one extra parameter of an ordinary event
 * or contact write. GetItemLock is the base of the owner query, the information update and both
 * lock tests, and each call fetches the item again. Session.LastError carries the reason of a
 * refusal beside the plain False.
 */
#include "groupware/records/GWItemLocks.h"

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

// The pointer aims into Session.GroupSessions and holds only until that vector changes. An index
// past the end gives null.
const TGroupSession* Entry(const TGWSessionObject& Session, size_t GroupIndex) {
  return GroupIndex < Session.GroupSessions.size() ? &Session.GroupSessions[GroupIndex] : nullptr;
}

bool IsEventItem(const TGroupSession& Group, const std::string& ItemID) {
  return IsEventItemFolder(Group.FolderType, Group.GroupID, ItemID);
}

// IsEvent serves as the array index: false picks entry 0 of kItemPrefixes, true entry 1.
std::string Column(bool IsEvent, const char* Name) { return std::string(kItemPrefixes[IsEvent].Mixed) + Name; }

}  // namespace

std::string LockItemID(const std::string& ItemID) {
  // Split at "?", the reference "?g1?i7" has an empty token 0, "g1" as token 1 and "i7" as token
  // 2.
  return IsFileFolderItemRef(ItemID) ? GetToken(ItemID, 2, '?') : ItemID;
}

bool ReadItemLock(const std::string& ItemInfo, bool IsEvent, std::string& OwnerID, int32_t& AppMask, std::string& Hash,
                  std::string& Info) {
  std::string text = ItemInfo;
  THeaderIndexList index;
  if (text.empty() || !ParseResultHeader(text, index, false)) return false;
  // row is a view into the local text. The outputs are written only after the header has parsed,
  // so False leaves them as they were.
  const std::string_view row = std::string_view(text).substr(0, text.find('\n'));
  OwnerID = GetResultField(row, Column(IsEvent, kLockOwnerColumn), index);
  AppMask = AnsiToInt(GetResultField(row, Column(IsEvent, kLockAppMaskColumn), index));
  Hash = GetResultField(row, Column(IsEvent, kLockHashColumn), index);
  Info = GetResultField(row, Column(IsEvent, kLockInfoColumn), index);
  return true;
}

bool GetItemLock(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, std::string& OwnerID,
                 int32_t& AppMask, std::string& Hash, std::string& Info) {
  // Stale strings are cleared before anything can fail. AppMask is left alone on failure, so
  // callers here start it at 0.
  OwnerID.clear();
  Hash.clear();
  Info.clear();
  const TGroupSession* group = Entry(Session, GroupIndex);
  if (!group) return false;
  const std::string id = LockItemID(ItemID);
  const std::string text = GroupwareAPI().GetItemInfo(group->GroupSessionID, id);
  if (text.empty()) return false;
  std::string owner, hash, info;
  int32_t mask = 0;
  if (!ReadItemLock(text, IsEventItem(*group, id), owner, mask, hash, info)) return false;
  OwnerID = owner;
  AppMask = mask;
  Hash = hash;
  Info = info;
  return true;
}

bool GetItemLockOwner(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, std::string& OwnerID) {
  int32_t mask = 0;
  std::string hash, info;
  return GetItemLock(Session, GroupIndex, ItemID, OwnerID, mask, hash, info);
}

bool SetItemLock(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, const std::string& OwnerID,
                 int32_t AppMask, const std::string& Hash, const std::string& Info) {
  const TGroupSession* group = Entry(Session, GroupIndex);
  if (!group) return false;
  const std::string id = LockItemID(ItemID);
  const bool isEvent = IsEventItem(*group, id);
  std::string params;
  if (AppMask != 0) {
    // An owner or hash left out keeps its stored value, while the mask and Info are written even
    // when Info is empty.
    if (!OwnerID.empty()) AppendEncodedParam(params, Column(isEvent, kLockOwnerColumn), OwnerID);
    AppendEncodedParam(params, Column(isEvent, kLockAppMaskColumn), std::to_string(AppMask));
    if (!Hash.empty()) AppendEncodedParam(params, Column(isEvent, kLockHashColumn), Hash);
    AppendEncodedParam(params, Column(isEvent, kLockInfoColumn), Info);
  } else {
    AppendEncodedParam(params, Column(isEvent, kLockOwnerColumn), "");
    AppendEncodedParam(params, Column(isEvent, kLockAppMaskColumn), "0");
    AppendEncodedParam(params, Column(isEvent, kLockHashColumn), "");
    AppendEncodedParam(params, Column(isEvent, kLockInfoColumn), "");
  }
  // The list is encoded once more as a whole, so that the "&" and "=" between its columns stay
  // inside the single XPARAMS value.
  const std::string extra = kExtraColumnsParam + URLEncode(params);
  const std::string written = isEvent ? GroupwareAPI().AddEventInfo(group->GroupSessionID, " ", id, 0, extra)
                                      : GroupwareAPI().AddContactInfo(group->GroupSessionID, " ", id, extra);
  return !written.empty();
}

bool UpdateItemLockInfo(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID,
                        const std::string& Name, const std::string& Value) {
  std::string owner, hash, info;
  int32_t mask = 0;
  if (!GetItemLock(Session, GroupIndex, ItemID, owner, mask, hash, info)) return false;
  info = URLParamValue(Name, info, '&', true, Value, false);
  // With a non-zero mask, the empty owner and hash keep the stored ones.
  return SetItemLock(Session, GroupIndex, ItemID, "", mask, "", info);
}

bool IsItemLocked(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID) {
  if (ItemID.empty() || !IsFilesFolder(Session, GroupIndex)) return false;
  std::string owner;
  // A lock that cannot be read counts as not locked here, while CanChangeLockedItem refuses such
  // an item.
  return GetItemLockOwner(Session, GroupIndex, ItemID, owner) && !owner.empty();
}

bool CanChangeLockedItem(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID) {
  if (ItemID.empty()) return false;
  if (!IsFilesFolder(Session, GroupIndex)) return true;
  std::string owner, hash, info;
  int32_t mask = 0;
  // A lock that cannot be read may be another owner's: refused.
  if (!GetItemLock(Session, GroupIndex, ItemID, owner, mask, hash, info)) {
    Session.LastError = kItemLockedError;
    return false;
  }
  return CheckLockOwner(Session, GroupIndex, owner, mask, 0);
}

bool CheckLockOwner(TGWSessionObject& Session, size_t GroupIndex, const std::string& OwnerID, int32_t, int32_t Mode) {
  if (Mode != 0 && Mode != 1) return false;
  // An empty owner is settled without touching LastError. If the session's owner cannot be told,
  // the empty string differs from the stored owner and the change is refused.
  return OwnerID.empty() || OwnerID == GetLockOwnerID(Session, GroupIndex);
}

std::string GetLockOwnerID(TGWSessionObject& Session, size_t GroupIndex) {
  // Set up front and left set on success too, so the returned string, not LastError, tells whether
  // an owner was found.
  Session.LastError = kLockOwnerError;
  const TGroupSession* group = Entry(Session, GroupIndex);
  if (!group) return std::string();
  if (!Session.Anonymous) return Session.OwnerID;
  return group->TicketIssuer.empty() ? GroupwareAPI().GetGroupOwner(group->GroupID, false) : group->TicketIssuer;
}

bool IsGroupOwnerOrAdmin(const TGWSessionObject& Session, size_t GroupIndex) {
  const TGroupSession* group = Entry(Session, GroupIndex);
  return group && (group->Rights.Owner || group->Rights.Admin);
}

}  // namespace gs
