// Unit GWPhotoCache: finds the photo that belongs to an e-mail address or a
// caller's number and remembers where it was found, one small file per
// address, so that the next lookup costs one read.
//
// Three cache folders: the user's ("~gw/photo_cache/" in the mailbox), the
// global one ("photo_cache/" in the calendar folder) and the XMPP one
// ("xmpp/" below the global one). A cache item is key + ".dat" holding the
// photo's full path; an empty item says "no photo known" and, in the global
// folder, expires after a day. Photos come from the default contact folder,
// the global address list and the vCards IM clients publish.
//
// A key names a file only when it is made of letters, digits and ".", "@",
// "+", "_", "-"; an address giving any other key is refused (no item is
// read, written or removed for it). No state is kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "groupware/records/GroupwareAPI.h"

namespace gs {

inline constexpr const char* kPhotoCacheFolder = "photo_cache/";
inline constexpr const char* kUserPhotoCacheFolder = "~gw/photo_cache/";
inline constexpr const char* kXMPPPhotoCacheFolder = "xmpp/";
inline constexpr const char* kPhotoCacheItemExt = ".dat";
inline constexpr const char* kSmallCopySuffix = "_small";
// Box of the small copies.
inline constexpr int32_t kSmallPhotoSide = 120;
// Local parts with at least this many characters after normalising are
// keyed as phone numbers.
inline constexpr size_t kPhotoNumberKeyMin = 5;

class TGWPhotoCache {
public:
  TGWPhotoCache() = delete;

  // The photo path of Email (its small copy when SmallCache is set), or "".
  static std::string Process(TGWSessionObject& O, size_t FI, const std::string& Email, bool SmallCache);
  // Global cache, then XMPP cache, no expiry.
  static std::string GetOwnerCache(const std::string& Owner, bool SmallCache);
  // Forgets the cached photo of a changed contact of group session FI.
  static bool InvalidateItem(TGWSessionObject& O, size_t FI, const std::string& ItemID);
  // Stores the photo of an XMPP vCard (the vCard element's XML) or, for one
  // without a photo, removes the stored one.
  static bool XMPPSetItemCache(const std::string& Email, const std::string& VCardBody);
  static bool ProcessContactsFolder(const std::string& GroupSessionID, const std::string& FolderPath,
                                    const std::string& Email, const std::string& CachePath, std::string& Output);
  static bool ProcessItemCache(const std::string& Path, const std::string& Email, std::string& Output,
                               bool ExpireCheck);
  // Writes Source as Email's item in Path; gives Source.
  static std::string SetItemCache(const std::string& Source, const std::string& Path, const std::string& Email);
  static bool ItemExists(const std::string& Path, bool ExpireCheck);
  static bool IsItemBlank(const std::string& Path);
  // Path + key + ".dat"; "" when the key may not name a file (or Path is "").
  static std::string GetItemFile(const std::string& Path, const std::string& Email);
  // The key of an address; "" when it may not name a file.
  static std::string GetItemKey(const std::string& Email);
  static std::string GetUserPath(const TGWSessionObject& O);
  static std::string GetGlobalPath();
  static std::string GetXMPPPath();
  static std::string GetSmallCacheFile(const std::string& Path);
  static std::string GetSmallCacheItem(const std::string& Path);
  static bool DeleteCacheFile(const std::string& FileName);
  static bool DeleteSmallCacheFile(const std::string& FileName);
};

// ---- phone numbers -----------------------------------------------------------------

// Keeps "+" and digits, writes a leading "+" as "00" and, when MaxNumberLen
// is not -1 and the result has at least that many characters, keeps its
// last MaxNumberLen. Instant messaging serves its own (the same rule) at its
// start-up; this one answers until then.
std::string DefaultNormalizeNumber(const std::string& Number, int32_t MaxNumberLen);
using TNormalizeNumber = std::string (*)(const std::string& Number, int32_t MaxNumberLen);
// The served normaliser, or the default.
std::string GWNormalizeNumber(const std::string& Number, int32_t MaxNumberLen);
// Serves Normalizer (nullptr: the default again); gives the one before.
TNormalizeNumber SetGWNormalizeNumber(TNormalizeNumber Normalizer);

}  // namespace gs
