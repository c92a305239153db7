// Unit GWItemLocks: the check-out lock of an item in a files folder, kept in
// four columns of the item's row (prefix + "LockOWN_ID", "LockAppMask",
// "LockHash", "LockInfo"), read and written through the groupware API; who
// holds it, whether a session may change a locked item, and who the lock
// owner of a session is.
//
// Item ids may be files-path references ("?" group "?" item): every
// operation reduces one to its item id first. Items outside files folders
// are never locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "groupware/records/GroupwareAPI.h"

namespace gs {

inline constexpr const char* kLockOwnerColumn = "LockOWN_ID";
inline constexpr const char* kLockAppMaskColumn = "LockAppMask";
inline constexpr const char* kLockHashColumn = "LockHash";
inline constexpr const char* kLockInfoColumn = "LockInfo";
// The extra parameter that carries further columns of an item write.
inline constexpr const char* kExtraColumnsParam = ";XPARAMS=";
// LastError values: the lock owner could not be told; the item is locked
// by another owner (or its lock could not be read).
inline constexpr int32_t kLockOwnerError = 2;
inline constexpr int32_t kItemLockedError = 12;

// The lock of the item's result text (the four columns with the prefix of
// the item's table); False when the text has no row.
bool ReadItemLock(const std::string& ItemInfo, bool IsEvent, std::string& OwnerID, int32_t& AppMask, std::string& Hash,
                  std::string& Info);
// The item's files-path reference reduced to its item id.
std::string LockItemID(const std::string& ItemID);

bool GetItemLock(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, std::string& OwnerID,
                 int32_t& AppMask, std::string& Hash, std::string& Info);
bool GetItemLockOwner(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, std::string& OwnerID);
// AppMask 0 unlocks (all four columns cleared); otherwise an empty OwnerID
// or Hash keeps the stored one. True when the item was written.
bool SetItemLock(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, const std::string& OwnerID,
                 int32_t AppMask, const std::string& Hash, const std::string& Info);
// Sets (an empty Value removes) one parameter of the lock's information.
bool UpdateItemLockInfo(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID,
                        const std::string& Name, const std::string& Value);
bool IsItemLocked(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID);
// False when another owner holds the lock of an item of a files folder,
// and (with LastError 12) when that lock cannot be read.
bool CanChangeLockedItem(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID);
// Mode 0 or 1: True for an empty owner or the session's lock owner; other
// modes refuse.
bool CheckLockOwner(TGWSessionObject& Session, size_t GroupIndex, const std::string& OwnerID, int32_t AppMask,
                    int32_t Mode);
// The session's owner id; for a ticket session the ticket's issuer (or
// the group's owner). Sets LastError 2 first.
std::string GetLockOwnerID(TGWSessionObject& Session, size_t GroupIndex);
bool IsGroupOwnerOrAdmin(const TGWSessionObject& Session, size_t GroupIndex);

}  // namespace gs
