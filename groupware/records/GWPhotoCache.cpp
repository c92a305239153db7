/*
 * Answers which photo belongs to an address or number by reading small files that hold photo
 * paths, and fills them from contact folders and XMPP vCards. An address becomes a key, the key a
 * file name below one of three folders, and the file's text the photo path. Process tries the
 * user, global and XMPP folders in that order, then the contacts and the address list, and records
 * a miss as an empty file. InvalidateItem and XMPPSetItemCache drop entries that would otherwise
 * hide a newer photo. The files are the shared state; in memory there is only the swappable number
 * normaliser.
 */
#include "groupware/records/GWPhotoCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "db/AccountRecords.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/records/ImageTools.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr const char* kDefaultContactsPrefix = "@@DEFAULT@@#";
constexpr const char* kGALFolder = "@@GAL@@";
constexpr const char* kPhotoAttTypeParam = "&AttType=";
constexpr const char* kItemIDColumn = "ITM_ID";
constexpr const char* kHomeEmailColumn = "LctEmail1";
constexpr const char* kLocationTypeFilter = "LctType=";
constexpr const char* kLocationHomeKey = "LOCATIONHOME";
constexpr const char* kPhotoPath = "/PHOTO/BINVAL";
constexpr const char* kPhotoTypePath = "/PHOTO/TYPE";
// %0:s takes the whole address and %1:s the part before "@". Both come in as finished SQL
// literals, so the template has no quotes of its own.
constexpr const char* kContactFilterTemplate =
    "LctEmail1=%0:s OR LctEmail2=%0:s OR LctEmail3=%0:s OR LctPhnHome1=%1:s OR LctPhnHome2=%1:s OR "
    "LctPhnAssistant=%1:s OR LctPhnWork1=%1:s OR LctPhnWork2=%1:s OR LctPhnCompany=%1:s OR LctPhnMobile=%1:s OR "
    "LctPhnOther=%1:s OR LctPhnPrimary=%1:s";
// Negative entries of the global cache are trusted this long.
constexpr int64_t kNegativeEntrySeconds = 24 * 60 * 60;
// The extensions an XMPP photo may be stored under; other types take the
// default one.
constexpr const char* kPhotoExts[] = {".jpg", ".png", ".gif", ".bmp"};

std::atomic<TNormalizeNumber> gNormalizer{nullptr};

// No path separator is among these, so a key stays one component of a path. The parameter is
// unsigned because isalnum is undefined for most negative values.
bool IsKeyChar(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '@' || c == '+' || c == '_' || c == '-';
}

bool FileExists(const std::string& Path) { return !Path.empty() && FileExistsUtf8(Path, true); }

// The file's modification time in Unix seconds; -1 when it is missing.
int64_t FileMTime(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// Callers append a name straight to the result, so it must end in "/". A path that already does
// and has no "\" skips the conversion.
std::string CacheFolder(const std::string& Path) {
  if (Path.empty() || (Path.back() == '/' && Path.find('\\') == std::string::npos)) return Path;
  return NormalizeDirPath(ConvertPathDelimiters(Path, false), true, false, false, true);
}

// The comparison is strict: an empty file stamped 1,000,000 is still good at 1,086,400 and expired
// from 1,086,401 on.
bool IsExpiredBlank(int64_t Size, int64_t MTime) {
  return Size == 0 && MTime < static_cast<int64_t>(std::time(nullptr)) - kNegativeEntrySeconds;
}

// Reads a cache item through one descriptor: a positive item costs one
// open and one read, as reading a known file does; only an empty item is
// looked at further. False when it is missing or unreadable or, with
// ExpireCheck, an expired negative entry (which is then deleted).
bool ReadCacheItem(const std::string& Item, bool ExpireCheck, std::string& Content) {
  Content.clear();
  const int fd = ::open(Item.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      return false;
    }
    Content.append(buffer, static_cast<size_t>(got));
    // A short read of a regular file is its end.
    if (static_cast<size_t>(got) < sizeof buffer) break;
  }
  struct stat st {};
  // The age comes from the descriptor just read, so it belongs to the same file even if the name
  // has been replaced meanwhile. If fstat fails, the entry counts as current.
  const bool expired = ExpireCheck && Content.empty() && ::fstat(fd, &st) == 0 && IsExpiredBlank(0, st.st_mtime);
  ::close(fd);
  if (expired) TGWPhotoCache::DeleteCacheFile(Item);
  return !expired;
}

// Path with its extension (from the last "." of the last component)
// replaced by Ext.
std::string ReplaceExt(const std::string& Path, const std::string& Ext) {
  const std::string ext = FileNameExt(Path);
  return Path.substr(0, Path.size() - ext.size()) + Ext;
}

// The extension of an XMPP photo of that MIME type.
std::string PhotoExt(const std::string& Type) {
  std::string mime = Type, ext;
  MimeTypeToExt(mime, ext, kJPEGMimeType);
  // The type is text from a vCard, so the extension is picked from the fixed list and not taken
  // over as it came.
  for (const char* known : kPhotoExts)
    if (ext == known) return ext;
  return kPhotoExts[0];
}

// The first element of a parsed text.
TXMLObject* FirstElement(TXMLObject& Document) {
  for (TXMLObject* child : Document.Children())
    if (child->XMLType() == xtNone && !child->XMLTagView().empty()) return child;
  return nullptr;
}

}  // namespace

// ---- phone numbers -----------------------------------------------------------------

std::string DefaultNormalizeNumber(const std::string& Number, int32_t MaxNumberLen) {
  std::string out;
  for (const char c : Number)
    if (c == '+' || (c >= '0' && c <= '9')) out += c;
  // The prefix is rewritten before the cut and counts towards the length: "+49 30 123456" becomes
  // "004930123456", and a MaxNumberLen of 8 leaves "30123456". A limit of 0 leaves nothing.
  if (!out.empty() && out[0] == '+') out = "00" + out.substr(1);
  if (MaxNumberLen != -1 && MaxNumberLen >= 0 && out.size() >= static_cast<size_t>(MaxNumberLen))
    out = out.substr(out.size() - static_cast<size_t>(MaxNumberLen));
  return out;
}

std::string GWNormalizeNumber(const std::string& Number, int32_t MaxNumberLen) {
  // Loaded once, so a swap by another thread cannot fall between the test and the call.
  const TNormalizeNumber served = gNormalizer.load();
  return served ? served(Number, MaxNumberLen) : DefaultNormalizeNumber(Number, MaxNumberLen);
}

TNormalizeNumber SetGWNormalizeNumber(TNormalizeNumber Normalizer) {
  return ServeSeam(gNormalizer, Normalizer, "SetGWNormalizeNumber");
}

// ---- keys and folders --------------------------------------------------------------

std::string TGWPhotoCache::GetItemKey(const std::string& Email) {
  const std::string local = Trim(GetToken(Email, 0, '@', false, true, true));
  std::string key = GWNormalizeNumber(local, GroupwareRecordsSettings().MaxNumberLen);
  if (key.size() < kPhotoNumberKeyMin) {
    key = Trim(Email);
    key = Trim(key.substr(0, key.find(' ')));
    key = Trim(key.substr(0, key.find(',')));
  }
  if (key.empty()) return key;
  for (const char c : key)
    if (!IsKeyChar(static_cast<unsigned char>(c))) return std::string();
  return key;
}

std::string TGWPhotoCache::GetItemFile(const std::string& Path, const std::string& Email) {
  const std::string key = GetItemKey(Email);
  if (Path.empty() || key.empty()) return std::string();
  return CacheFolder(Path) + key + kPhotoCacheItemExt;
}

std::string TGWPhotoCache::GetUserPath(const TGWSessionObject& O) {
  const std::string mailbox = FullMailboxPath(O.User.Get(UserFields::MailBoxPath));
  // An unknown mailbox gives an empty path; the folder name alone would be resolved against the
  // working directory.
  return mailbox.empty() ? mailbox : CacheFolder(mailbox) + kUserPhotoCacheFolder;
}

std::string TGWPhotoCache::GetGlobalPath() {
  if (CalendarPath().empty()) InitCalendarPath();
  const std::string calendar = CalendarPath();
  return calendar.empty() ? calendar : CacheFolder(calendar) + kPhotoCacheFolder;
}

std::string TGWPhotoCache::GetXMPPPath() {
  const std::string global = GetGlobalPath();
  return global.empty() ? global : global + kXMPPPhotoCacheFolder;
}

std::string TGWPhotoCache::GetSmallCacheFile(const std::string& Path) {
  const std::string ext = FileNameExt(Path);
  // "c/bob.jpg" gives "c/bob_small.jpg", next to the photo and with the same extension.
  return Path.substr(0, Path.size() - ext.size()) + kSmallCopySuffix + ext;
}

// ---- items -------------------------------------------------------------------------

bool TGWPhotoCache::IsItemBlank(const std::string& Path) { return FileSizeByNameUtf8(Path, true) == 0; }

bool TGWPhotoCache::ItemExists(const std::string& Path, bool ExpireCheck) {
  if (!FileExists(Path)) return false;
  if (ExpireCheck && IsExpiredBlank(FileSizeByNameUtf8(Path, true), FileMTime(Path))) {
    DeleteCacheFile(Path);
    return false;
  }
  return true;
}

bool TGWPhotoCache::ProcessItemCache(const std::string& Path, const std::string& Email, std::string& Output,
                                     bool ExpireCheck) {
  Output.clear();
  const std::string item = GetItemFile(Path, Email);
  if (item.empty() || !ReadCacheItem(item, ExpireCheck, Output)) return false;
  // True with an empty Output is a valid answer, "no photo known", and ends the caller's search.
  // An item whose photo file has gone is deleted and reported as a miss, so that Process looks
  // further.
  if (!Output.empty() && ::access(Output.c_str(), F_OK) != 0) {
    Output.clear();
    DeleteCacheFile(item);
    return false;
  }
  return true;
}

std::string TGWPhotoCache::SetItemCache(const std::string& Source, const std::string& Path, const std::string& Email) {
  // Source is returned whether or not the write worked, so a lookup can still hand on the photo it
  // found.
  try {
    const std::string item = GetItemFile(Path, Email);
    if (!item.empty() && EnsureDirectory(CacheFolder(Path), true))
      SaveStringToFile(Source, item, false, false, true, true);
  } catch (...) {
    // A cache that cannot be written is left as it was.
  }
  return Source;
}

bool TGWPhotoCache::DeleteSmallCacheFile(const std::string& FileName) {
  return !FileName.empty() && DeleteFileUtf8(GetSmallCacheFile(FileName), true);
}

bool TGWPhotoCache::DeleteCacheFile(const std::string& FileName) {
  if (FileName.empty()) return false;
  const bool deleted = DeleteFileUtf8(FileName, true);
  DeleteSmallCacheFile(FileName);
  return deleted;
}

std::string TGWPhotoCache::GetSmallCacheItem(const std::string& Path) {
  const std::string small = GetSmallCacheFile(Path);
  // An existing small copy is used without comparing it with the photo, so whoever replaces a
  // photo must delete the copy first, as XMPPSetItemCache does.
  if (FileExists(small)) return small;
  std::string data = LoadFileToString(Path, false, true, false);
  std::string mime = FileMimeType(Path, "jpeg");
  int32_t width = kSmallPhotoSide, height = kSmallPhotoSide;
  if (!data.empty() && ShrinkImageData(data, mime, width, height, small, true) &&
      SaveStringToFile(data, small, false, false, true, true))
    return small;
  return Path;
}

// ---- lookups -----------------------------------------------------------------------

bool TGWPhotoCache::ProcessContactsFolder(const std::string& GroupSessionID, const std::string& FolderPath,
                                          const std::string& Email, const std::string& CachePath,
                                          std::string& Output) {
  Output.clear();
  IGroupwareAPI& api = GroupwareAPI();
  const std::string folder = api.OpenFolder(GroupSessionID, FolderPath, 0);
  // Getting the same session id back counts as a folder that did not open; returning here keeps
  // the caller's own session from being closed below.
  if (folder.empty() || folder == GroupSessionID) return false;
  const std::string filter =
      FormatAnsi(kContactFilterTemplate, {GWSQLLiteral(Email), GWSQLLiteral(GetToken(Email, 0, '@'))});
  std::string rows = api.GetContactDetailList(folder, filter);
  bool found = false;
  THeaderIndexList header;
  if (ParseResultHeader(rows, header, false)) {
    const std::string params = kPhotoAttTypeParam + CalendarDefinition(kAttachmentPhotoKey);
    TAnsiStringArray lines;
    SplitToArray(rows, '\n', lines, true);
    // The first matching contact with a photo wins. The loop is left by break, not return, so that
    // the folder opened above is still closed.
    for (const std::string& row : lines) {
      const std::string photo = api.GetAttachment(folder, GetResultField(row, kItemIDColumn, header), "", params);
      if (!photo.empty()) {
        Output = SetItemCache(photo, CachePath, Email);
        found = true;
        break;
      }
    }
  }
  api.CloseGroup(folder);
  return found;
}

std::string TGWPhotoCache::Process(TGWSessionObject& O, size_t FI, const std::string& Email, bool SmallCache) {
  (void)FI;
  std::string result;
  // An address that may not name a cache item is not looked up at all.
  if (GetItemKey(Email).empty()) return result;
  const std::string user = GetUserPath(O), global = GetGlobalPath();
  // Any hit ends the chain, an empty one included, so a current negative entry in the global
  // folder also hides the XMPP folder.
  bool found = ProcessItemCache(user, Email, result, false) || ProcessItemCache(global, Email, result, true) ||
               ProcessItemCache(GetXMPPPath(), Email, result, false);
  if (!found && !O.GroupSessions.empty()) {
    // The first group session opens the folders, whichever one FI names. A contact's photo is
    // remembered in the user's folder, one from the address list in the global folder, which
    // lookups by other users read too.
    const std::string& id = O.GroupSessions.front().GroupSessionID;
    found = ProcessContactsFolder(id, kDefaultContactsPrefix + CalendarDefinition(kContactClassContactKey), Email,
                                  user, result) ||
            ProcessContactsFolder(id, kGALFolder, Email, global, result);
  }
  // For a day, or until the entry is dropped, further lookups of this key end at this miss unless
  // the user's own folder has an item.
  if (!found) SetItemCache(std::string(), global, Email);
  if (!result.empty() && SmallCache) result = GetSmallCacheItem(result);
  return result;
}

std::string TGWPhotoCache::GetOwnerCache(const std::string& Owner, bool SmallCache) {
  std::string result;
  // There is no session here, hence no contact search. A negative global entry of any age ends the
  // lookup before the XMPP folder.
  if (!ProcessItemCache(GetGlobalPath(), Owner, result, false)) ProcessItemCache(GetXMPPPath(), Owner, result, false);
  if (!result.empty() && SmallCache) result = GetSmallCacheItem(result);
  return result;
}

bool TGWPhotoCache::InvalidateItem(TGWSessionObject& O, size_t FI, const std::string& ItemID) {
  if (FI >= O.GroupSessions.size()) return false;
  const TGroupSession& group = O.GroupSessions[FI];
  // A change to the session's own card drops the global item of its address; any other contact
  // drops an item in the user's folder.
  if (group.GroupFolder == kMyCardFolderID) {
    const std::string item = GetItemFile(GetGlobalPath(), O.Email);
    return !item.empty() && DeleteCacheFile(item);
  }
  std::string rows = GroupwareAPI().GetContactLocations(
      group.GroupSessionID, ItemID, kLocationTypeFilter + GWSQLLiteral(CalendarDefinition(kLocationHomeKey)));
  THeaderIndexList header;
  if (!ParseResultHeader(rows, header, false)) return false;
  // The first address of the home location ties the contact to its cache item; without one there
  // is nothing to drop.
  const std::string email = GetResultField(GetToken(rows, 0, '\n'), kHomeEmailColumn, header);
  if (email.empty()) return false;
  const std::string item = GetItemFile(GetUserPath(O), email);
  return !item.empty() && DeleteCacheFile(item);
}

bool TGWPhotoCache::XMPPSetItemCache(const std::string& Email, const std::string& VCardBody) {
  bool result = false;
  try {
    const std::string folder = GetXMPPPath();
    const std::string item = GetItemFile(folder, Email);
    if (item.empty()) return false;
    TXMLObject document;
    std::string data, type;
    if (document.ParseXML(VCardBody))
      if (TXMLObject* card = FirstElement(document)) {
        data = card->XPath(kPhotoPath);
        type = card->XPath(kPhotoTypePath);
      }
    // A body that does not parse leaves both values empty and so takes the removal path below.
    if (!data.empty() && !type.empty()) {
      const std::string photo = ReplaceExt(item, PhotoExt(type));
      if (!EnsureDirectory(folder, true)) return false;
      // The old small copy must go first, since GetSmallCacheItem would go on serving it. The item
      // is written only after the photo has been saved, so a failed save is not recorded as a new
      // photo.
      DeleteSmallCacheFile(photo);
      if (SaveStringToFile(Base64DecodeStr(data), photo, false, false, true, true))
        result = SaveStringToFile(photo, item, false, false, true, true);
      // Process reads the global folder before the XMPP one, so a negative or older entry there
      // would hide the new photo.
      const std::string global = GetItemFile(GetGlobalPath(), Email);
      if (!global.empty()) DeleteCacheFile(global);
      return result;
    }
    // Only a file inside the XMPP folder is ever removed for an item.
    const std::string photo = Trim(LoadFileToString(item, false, true, false));
    // The path comes from the item's text, so it is made canonical before the test against the
    // folder; ".." parts could otherwise lead out of it.
    std::string canonical;
    if (!photo.empty() && CanonicalPath(photo, canonical) && PathIsBelow(folder, canonical, true))
      DeleteCacheFile(canonical);
    if (FileExists(item)) DeleteFileUtf8(item, true);
  } catch (...) {
    // A vCard that cannot be stored leaves the cache as it was.
  }
  // Only a stored photo gives True; a removal ends here with False.
  return result;
}

}  // namespace gs
