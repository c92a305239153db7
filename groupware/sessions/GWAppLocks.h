// Unit GWAppLocks: application locks on items. An owner's applications
// each hold a bit of the lock's mask; the item is free again when the last
// bit goes, and its thumbnail can then be made again.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// The lock-information key naming the attachment whose thumbnail is made
// again on release.
inline constexpr const char* kThumbnailNameKey = "gener_thumbname";

// 1 locked now, 3 bits added to the owner's lock, 2 bits already held,
// 0 locked by another owner, -1 refused or not written. Options are the
// request options ("lockinfo").
int32_t SetItemAppLock(const std::string& GroupSessionID, const std::string& ItemID, int32_t LockAppMask,
                       const std::string& Options);
// 1 released, 2 not locked with any of the bits, 0 another owner's lock,
// -1 no session or not written. Force removes the whole lock.
int32_t ReleaseItemAppLock(const std::string& GroupSessionID, const std::string& ItemID, int32_t LockAppMask,
                           bool Force);

}  // namespace gs
