/*
 * Turns a request for an attachment into a file path, a web address, a ticket address or the
 * answer to a lock or unlock. ResolveAttachmentAccess is the centre: the first parameter picks the
 * kind of access, and the item reference is mapped to where its files are kept when a path is
 * needed. LOCK notes the file's size in the session's parameters, and UNLOCK reads it back to
 * account for growth and to check quota and viruses before the write is accepted. Tickets covering
 * several items are packed by BuildTicketZip, which calls back into ResolveAttachmentAccess for
 * each file it packs.
 */
#include "groupware/records/GWAttachmentAccess.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/Zlibex.h"
#include "accounts/AccountUnitQuotas.h"
#include "crypto/DataUnit.h"
#include "crypto/MD5.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWDocumentConversion.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWItemLocks.h"
#include "groupware/records/GWPhotoCache.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GWRevisions.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "security/AntiVirusUnit.h"

namespace gs {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccessTempExtension = ".tmp";
constexpr const char* kWebDAVPathPart = "/webdav/";
constexpr const char* kTicketPathPart = "ticket/";
constexpr const char* kNoNameTicketTail = "t";
constexpr const char* kAccessNameColumn = "AttName";
constexpr uint8_t kAccessOwnService = 26;
constexpr int32_t kAVScanTimeoutMs = 0;

// True for exactly twelve lower-case hex digits: "0a1b2c3d4e5f" passes, while the same text in
// capitals or with an extension does not.
bool IsHexName(std::string_view Text) {
  if (Text.size() != 12) return false;
  for (char c : Text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The lock entry of a path in the session's parameters: "LOCK" + path +
// "=" + size. The path may hold "=", so entries are matched as a whole
// prefix; -1 when there is none.
int32_t FindLockEntry(const TAnsiStringList& Params, const std::string& Path) {
  // The closing "=" keeps the path /a/b from matching the entry of /a/bc.
  const std::string head = std::string(kAccessLock) + Path + "=";
  for (int32_t i = 0; i < Params.GetCount(); ++i)
    if (Params.Get(i).compare(0, head.size(), head) == 0) return i;
  return -1;
}

std::string AbsolutePath(const std::string& Path) {
  // Empty stands for "no file" with the callers, so it is passed through and not turned into a
  // path.
  return Path.empty() ? Path : ConfigFilePath(Path, std::string(), false);
}

// The encoded display name cut so that Prefix + name stays within the
// longest ticket URL and keeps its extension, never cutting an escape or a
// UTF-8 sequence.
std::string FitTicketName(const std::string& Prefix, const std::string& Encoded) {
  if (Prefix.size() + Encoded.size() <= kTicketURLMax) return Encoded;
  const size_t dot = Encoded.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : Encoded.substr(dot);
  if (Prefix.size() + ext.size() >= kTicketURLMax) return Encoded;
  std::string name = Encoded.substr(0, kTicketURLMax - (Prefix.size() + ext.size()));
  const size_t percent = name.rfind('%');
  // Drops an escape the cut has split: "ab%4" has its "%" at 2 and size 4, so it becomes "ab",
  // while "ab%41" has size 5 and stays whole.
  if (percent != std::string::npos && percent + 2 >= name.size()) name.erase(percent);
  if (name.empty()) name = kNoNameTicketTail;
  // The cut can also fall between the escapes of one UTF-8 character, which shows only in the
  // decoded bytes. So the name is decoded, trimmed and encoded again; the extension is still
  // encoded and is added as it is.
  return URLEncodeStrict(TrimIncompleteUTF8(URLDecode(name))) + ext;
}

// Removes the files it is given when it goes.
struct TTempFiles {
  std::vector<std::string> Paths;
  ~TTempFiles() {
    for (const std::string& p : Paths) unlink(p.c_str());
  }
  // The path is noted before the caller writes to it, so the file goes on every way out, early
  // returns included. Empty means no name could be had. A file moved away in the meantime does no
  // harm, as unlink then finds nothing.
  std::string Claim() {
    std::string path = ServiceTempFileName(kAccessTempExtension, false);
    if (!path.empty()) Paths.push_back(path);
    return path;
  }
};

bool SameFileTime(const std::string& Path, fs::file_time_type When) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(Path, ec);
  return !ec && t == When;
}

}  // namespace

// Splits the ticket at "|" and compares the part of each entry before its first "/" with the item:
// "A1/x.doc|B2" matches A1 and B2. An entry without "/" is compared whole, and an empty ItemID is
// refused up front because it would match an empty entry.
bool TicketGrantsItem(const TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID) {
  if (GroupIndex >= Session.GroupSessions.size() || ItemID.empty()) return false;
  const std::string& ticket = Session.GroupSessions[GroupIndex].TicketID;
  size_t at = 0;
  while (at <= ticket.size()) {
    size_t end = ticket.find('|', at);
    if (end == std::string::npos) end = ticket.size();
    const std::string entry = Trim(std::string_view(ticket).substr(at, end - at));
    if (entry.substr(0, entry.find('/')) == ItemID) return true;
    at = end + 1;
  }
  return false;
}

// Gives attachments stored under a generated hex name their display name, on disk and in the
// index. It acts only when the ticket's last part is itself such a name, and may rewrite that
// part, so callers must use TicketID as it stands afterwards.
void RenameHexNamedAttachments(TGroupSession& Group, const std::string& GroupID, const std::string& ItemID,
                               std::string& TicketID) {
  const size_t slash = TicketID.rfind('/');
  if (slash == std::string::npos || !IsHexName(std::string_view(TicketID).substr(slash + 1))) return;
  // Held from reading the index to saving it, so that no other holder's change is lost between the
  // two.
  const TAttachmentIndexLock lock(Group, GroupID, ItemID);
  TAttachments list;
  if (!LoadAttachmentIndex(Group, GroupID, ItemID, std::string(), list) || list.empty()) return;
  bool renamed = false;
  for (TAttachment& entry : list) {
    // The display name is about to become a file name, so it has to pass the name check first.
    if (entry.Name == entry.Desc || !IsHexName(entry.Name) || !IsSafeAttachmentName(entry.Desc)) continue;
    const std::string from = GetSafeAttachmentPath(Group, GroupID, ItemID, std::string(), entry.Name, true);
    const std::string to = GetSafeAttachmentPath(Group, GroupID, ItemID, std::string(), entry.Desc, false);
    // An existing target is left alone, as moving onto it would replace another file.
    if (from.empty() || to.empty() || FileExistsUtf8(to, true)) continue;
    if (!MoveFileUtf8(from, to, true)) continue;
    // Changed only after the move worked, so the index keeps the old name for a file that stayed
    // where it was.
    entry.Name = entry.Desc;
    renamed = true;
  }
  if (!renamed) return;
  TicketID = TicketID.substr(0, slash + 1) + list.back().Name;
  SaveAttachmentIndex(Group, GroupID, ItemID, std::string(), list);
}

// PathOrData is a path when IsFile is set, else the content itself, which goes to a temporary file
// because the scanner takes a path. Returns false only when the scan reports a virus, and then
// sets Session.LastError. Empty input, switched-off scanning and a session without AV count as
// accepted.
bool CheckAttachmentVirus(TGWSessionObject& Session, const std::string& PathOrData, bool IsFile) {
  if (PathOrData.empty()) return true;
  if (!MailServer().Get(TMailServer::AntivirusEnabled) || !GroupwareRecordsSettings().GroupwareScanAttachments ||
      !Session.AV)
    return true;
  TTempFiles temp;
  std::string file = PathOrData;
  if (!IsFile) {
    file = temp.Claim();
    if (file.empty() || !SaveStringToFile(PathOrData, file, false, false, true, false)) return true;
  }
  std::string virus;
  int32_t flags = 0, code = 0;
  if (AntivirusCheckFile(file, file, FileSizeByNameUtf8(file, true), virus, flags, code, true, true, kAVScanTimeoutMs,
                         true, std::string(), std::string())) {
    Session.LastError = kGWErrorVirusFound;
    return false;
  }
  return true;
}

// Collects the ticket's files with their entry names, then returns an archive that is already
// there or builds a new one. An entry that cannot be resolved is left out; when none remains, or
// packing fails, the result is empty.
std::string BuildTicketZip(TGWSessionObject& Session, size_t GroupIndex) {
  if (GroupIndex >= Session.GroupSessions.size()) return std::string();
  TGroupSession& group = Session.GroupSessions[GroupIndex];
  const std::string fileClass = CalendarDefinition(kEventClassFileKey);
  struct TPacked {
    std::string File, Entry;
  };
  std::vector<TPacked> packed;
  TTempFiles temp;
  // The latest change time among the sources, later given to the archive. Sources of 10:00 and
  // 12:00 give 12:00; once one changes at 13:00 the times differ and the archive is built again.
  fs::file_time_type newest = fs::file_time_type::min();
  const std::string ticket = group.TicketID;
  size_t at = 0;
  while (at <= ticket.size()) {
    size_t end = ticket.find('|', at);
    if (end == std::string::npos) end = ticket.size();
    const std::string entry = Trim(std::string_view(ticket).substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    const std::string item = entry.substr(0, slash);
    // The name lies between the first and second "/": "A1/x.doc/y" gives "x.doc". Without a second
    // "/" the length is far too large and substr stops at the end of the entry.
    const std::string name = slash == std::string::npos ? std::string() : entry.substr(slash + 1, entry.find('/', slash + 1) - slash - 1);
    // Ids name folders and records only in their own form.
    if (!IsGroupwareIDText(item)) continue;
    TPacked one;
    one.Entry = name;
    // An item outside the file class is packed as its Versit text. That text is written to a fresh
    // temporary file, so its change time is new and such a ticket is normally packed again on each
    // call.
    if (GetItemFolderType(group.FolderType, group.GroupID, item) != fileClass) {
      const std::string text = GroupwareAPI().GetItemsVersit(group.GroupSessionID, item, std::string());
      one.File = temp.Claim();
      if (one.File.empty() || !SaveStringToFile(text, one.File, false, false, true, false)) continue;
    } else {
      // Empty Params ask for the plain path, with no locking.
      one.File = ResolveAttachmentAccess(Session, GroupIndex, group.GroupID, item, name, std::string());
      if (one.File.empty()) continue;
      // The index lies under the mapped reference. It is read for the display name, which the
      // archive shows in place of the stored name.
      std::string groupRef = group.GroupID, itemRef = item;
      MapFileFolderAttachmentRef(Session, GroupIndex, groupRef, itemRef);
      TAttachments list;
      LoadAttachmentIndex(group, groupRef, itemRef, std::string(), list);
      if (const int32_t i = FindAttachment(list, name); i >= 0 && !list[i].Desc.empty()) one.Entry = list[i].Desc;
      // The packer reads a source name as a mask: a name with mask
      // characters is packed from a copy.
      if (one.File.find_first_of("*?") != std::string::npos) {
        const std::string copy = temp.Claim();
        if (copy.empty() || !CopyFileUtf8(one.File, copy, false, true, false)) continue;
        one.File = copy;
      }
    }
    // An unusable display name falls back to the name in the ticket. If that is empty or unusable
    // too, the entry is skipped, which includes items the ticket lists without a name.
    if (one.Entry.empty() || !IsSafeEntryName(one.Entry)) one.Entry = name;
    if (one.Entry.empty() || !IsSafeEntryName(one.Entry)) continue;
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(one.File, ec);
    if (ec) continue;
    if (t > newest) newest = t;
    packed.push_back(std::move(one));
  }
  if (packed.empty()) return std::string();

  // Named by everything the ticket grants, so no other ticket is handed
  // this archive.
  std::string rights;
  for (bool r : {group.Rights.Owner, group.Rights.Write, group.Rights.Delete, group.Rights.Modify,
                 group.Rights.FolderLookup, group.Rights.FolderRead, group.Rights.FolderWrite,
                 group.Rights.FolderDelete})
    rights += r ? '1' : '0';
  const std::string archive = ServiceTempPath(kAccessOwnService, false) +
                              MD5String(group.GroupID + "|" + ticket + "|" + rights, true) + kTicketArchiveSuffix;
  // Equal times mean the archive was built from sources with this same latest change, so it is
  // handed out without packing.
  if (FileExistsUtf8(archive, true) && SameFileTime(archive, newest)) return archive;

  const std::string building = temp.Claim();
  if (building.empty()) return std::string();
  // Only the name is wanted: a file already standing there is removed so that packing starts from
  // nothing.
  unlink(building.c_str());
  bool ok = true;
  for (size_t i = 0; i < packed.size() && ok; ++i)
    ok = PackToArchive(building, packed[i].File, i > 0, std::string(), std::string(), false, 0, 0, zcDefault,
                       std::string(), false, false, true, nullptr, nullptr, true, std::string(), packed[i].Entry);
  std::error_code ec;
  // Packing and time stamp are finished under the temporary name, so the reuse test above does not
  // meet a half-built archive under the final one.
  if (ok) fs::last_write_time(building, newest, ec);
  if (!ok || ec || !MoveFileUtf8(building, archive, true)) return std::string();
  return archive;
}

// The answer depends on the kind: a path for none, LOCK and revisions, an address for URL and
// ticket, and for UNLOCK "1" accepted, "0" refused or empty when there is no file or no lock
// entry. An empty answer otherwise means refused or not found.
std::string ResolveAttachmentAccess(TGWSessionObject& Session, size_t GroupIndex, const std::string& GroupID,
                                    const std::string& ItemID, const std::string& Name, const std::string& Params) {
  std::string result;
  if (GroupIndex >= Session.GroupSessions.size()) return result;
  try {
    TGroupSession& group = Session.GroupSessions[GroupIndex];
    const std::string first = Params.substr(0, Params.find('&'));
    const size_t eq = first.find('=');
    // Kinds compare without case (ASCII letters).
    const std::string kindLower = LowerCaseAscii(first.substr(0, eq));
    std::string kind;
    for (const char* k : {kAccessLock, kAccessUnlock, kAccessRevision, kAccessURL, kAccessTicket, kAccessPhotoCache})
      if (kindLower == LowerCaseAscii(k)) kind = k;
    // A first parameter that names no known kind ends the call; an empty one asks for the plain
    // path.
    if (kind.empty() && !kindLower.empty()) return result;
    const std::string kindValue = eq == std::string::npos ? std::string() : URLDecode(first.substr(eq + 1));
    auto Param = [&Params](const char* Key) {
      return URLParamValue(Key, Params, '&', false, std::string(), true);
    };

    std::string name = Name, groupRef = GroupID, itemRef = ItemID;
    bool mapped = false;
    // Maps at most once, since the references are overwritten and a second run would start from
    // mapped ones. Photo cache, addresses and item locks keep using the caller's ItemID.
    auto Map = [&] {
      if (mapped) return;
      MapFileFolderAttachmentRef(Session, GroupIndex, groupRef, itemRef);
      mapped = true;
    };

    // A type replaces the given name by that of the first attachment listed for it; with an empty
    // list the given name stays. In a contact folder a thumbnail request is served with the photo.
    if (std::string type = Param(kAccessAttTypeParam); !type.empty()) {
      if (group.FolderType == CalendarDefinition(kContactClassContactKey) &&
          type == CalendarDefinition(kAttachmentThumbnailKey))
        type = CalendarDefinition(kAttachmentPhotoKey);
      Map();
      std::string list = GetAttachmentList(group, groupRef, itemRef, kindValue, std::string(kAccessAttTypeParam) + "=" + type);
      if (!list.empty()) {
        THeaderIndexList index;
        ParseResultHeader(list, index, false);
        name = GetResultField(list.substr(0, list.find('\n')), kAccessNameColumn, index);
      }
    }

    if (kind == kAccessPhotoCache)
      return TGWPhotoCache::Process(Session, GroupIndex, ItemID, !Param(kAccessSmallCacheParam).empty());

    // An empty name would address the item's folder, never a file.
    if (kind == kAccessRevision) {
      if (name.empty()) return result;
      Map();
      // The value after the kind selects the revision; the plain lookup further down passes an
      // empty one.
      return AbsolutePath(GetSafeAttachmentPath(group, groupRef, itemRef, kindValue, name, true));
    }

    if (kind == kAccessURL || kind == kAccessTicket) {
      const std::string folderPath =
          GetGroupFolderPath(Session, static_cast<size_t>(group.GroupFolderMaster), group.GroupFolder);
      result = GroupwareAPI().GetWebDAVURL(Session.Email, folderPath, ItemID, name, false);
      if (kind == kAccessURL) return result;
      std::string ticketID = kindValue.empty() ? ItemID + "/" + name : kindValue;
      const size_t webdav = result.find(kWebDAVPathPart);
      if (webdav == std::string::npos) return result;
      // Keeps the address up to and including "/webdav/", so ".../webdav/box/a.doc" loses
      // "box/a.doc" and the ticket part is put there instead.
      result.erase(webdav + std::string(kWebDAVPathPart).size());
      // Has to come before CreateTicket, because it may change the name inside ticketID and the
      // ticket must be made with the final text.
      RenameHexNamedAttachments(group, GroupID, ItemID, ticketID);
      const std::string ticketParams =
          std::string(kTicketRightsParam) + "=" + URLEncode(Param(kTicketRightsParam)) + "&" + kTicketIDParam + "=" +
          URLEncode(ticketID) + "&" + kTicketExpireParam + "=" + URLEncode(Param(kTicketExpireParam)) + "&" +
          kTicketShortParam + "=" + URLEncode(Param(kTicketShortParam));
      result += kTicketPathPart + GroupwareAPI().CreateTicket(group.GroupSessionID, ticketParams) + "/";
      if (name.empty()) return result + kNoNameTicketTail;
      std::string display = GetFileItemAttachment(Session, GroupIndex, ItemID);
      if (display.empty()) display = URLDecode(name);
      // The prefix already holds the ticket, so its real length counts against the limit when the
      // name is cut.
      return result + FitTicketName(result, URLEncodeStrict(display));
    }

    if (!kind.empty() && kind != kAccessLock && kind != kAccessUnlock) return result;

    if (ItemID == kTicketItem && group.TicketZip) {
      result = BuildTicketZip(Session, GroupIndex);
    } else if (!name.empty()) {
      Map();
      result = AbsolutePath(GetSafeAttachmentPath(group, groupRef, itemRef, std::string(), name, true));
    }
    const int64_t size = result.empty() ? -1 : FileSizeByName(result, true);
    if (size < 0) {
      // A file gone since LOCK still ends the write: the session's lock and
      // its entry are released, so other sessions can lock the path again.
      if (kind == kAccessUnlock) {
        if (!result.empty())
          if (const int32_t i = FindLockEntry(Session.Params, result); i >= 0) Session.Params.Delete(i);
        GroupwareAPI().FileAccessUnLock(&Session);
      }
      return std::string();
    }
    if (kind.empty()) return result;

    if (kind == kAccessLock) {
      if (!CanChangeLockedItem(Session, GroupIndex, ItemID)) {
        Session.LastError = kItemLockedError;
        return std::string();
      }
      if (!GroupwareAPI().FileAccessLock(&Session, result, kFileLockWaitMs)) {
        Session.LastError = kGWErrorFileLockBusy;
        return std::string();
      }
      // Leaves the starting size for UNLOCK, as in "LOCK/a/x.doc=1000". File-folder items get no
      // entry, and UNLOCK treats them apart for that reason.
      if (!IsFileFolderItemRef(itemRef))
        Session.Params.Add(std::string(kAccessLock) + result + "=" + std::to_string(size));
      return result;
    }

    // UNLOCK
    bool thumbnail = false;
    const std::string path = result;
    if (IsFileFolderItemRef(itemRef)) {
      result = "1";
      thumbnail = GWConversionCalls().IsThumbnailEnabledFolder(group) && TGWDocumentConversion::IsThumbnailName(name);
    } else if (const int32_t entry = FindLockEntry(Session.Params, path); entry < 0) {
      // This session holds no entry for the path, so there is no starting size to compare with;
      // the answer is empty, but the unlock below still runs.
      result.clear();
    } else {
      bool accept = true;
      int64_t now = size;
      // The virus scan below runs outside the lock; only the index's
      // read-change-write needs it.
      std::optional<TAttachmentIndexLock> lock(std::in_place, group, groupRef, itemRef);
      TAttachments list;
      LoadAttachmentIndex(group, groupRef, itemRef, std::string(), list);
      if (const int32_t i = FindAttachment(list, name); i >= 0) {
        TAttachment& att = list[i];
        // A photo above the size limit is shrunk, and the size is read again so that the index and
        // the growth below use the new one.
        if (att.Type_ == CalendarDefinition(kAttachmentPhotoKey) && now > GroupwareRecordsSettings().MaxPhotoSize) {
          std::string data = LoadFileToString(path, false, true, false);
          ShrinkPhotoAttachment(att, data, path);
          SaveAttachmentIndex(group, groupRef, itemRef, std::string(), list);
          now = FileSizeByName(path, true);
        }
        if (static_cast<int64_t>(att.Size) != now) {
          att.Size = static_cast<uint32_t>(now);
          SaveAttachmentIndex(group, groupRef, itemRef, std::string(), list);
        }
        thumbnail = GWConversionCalls().IsThumbnailEnabledFolder(group) &&
                    GWConversionCalls().IsThumbnailAtt(list, static_cast<size_t>(i));
      }
      lock.reset();
      const std::string stored = Session.Params.Get(entry);
      // Skips "LOCK", the path and "=" to reach the old size: for "LOCK/a/x.doc=1000" that is 4 +
      // 8 + 1 = 13 characters. A file now of 1500 bytes has grown by 500; a shrunk one gives a
      // negative number.
      const int64_t growth = now - AnsiToInt64(stored.substr(std::string(kAccessLock).size() + path.size() + 1));
      Session.Params.Delete(entry);
      if (growth != 0) {
        if (IDirectoryCache* cache = DirectoryCache()) cache->AddFile(path, growth, true);
        // Quota matters only for growth, so a write that makes the file smaller passes even when
        // the mailbox is full. A refused file is deleted along with its attachment entry.
        if (growth > 0 &&
            !CheckMailboxQuota(Session.User, 0, Session.Email, GetAddressDomain(Session.Email), false)) {
          accept = false;
          Session.LastError = kGWErrorQuotaExceeded;
          DeleteAttachments(group, groupRef, itemRef, name, std::string());
        }
      }
      // Skipped after a quota refusal, as the attachment has been deleted by then.
      if (accept && !CheckAttachmentVirus(Session, path, true)) {
        accept = false;
        DeleteAttachments(group, groupRef, itemRef, name, std::string());
      }
      result = accept ? "1" : "0";
      if (!accept) thumbnail = false;
    }
    // The file lock is kept through the size, quota and virus steps and given up before any
    // thumbnail work.
    GroupwareAPI().FileAccessUnLock(&Session);
    if (thumbnail && !result.empty()) {
      // While the item is locked the thumbnail is not made now; the attachment's name is recorded
      // in the lock's information instead.
      if (IsItemLocked(Session, GroupIndex, ItemID))
        UpdateItemLockInfo(Session, GroupIndex, ItemID, kThumbnailLockInfo, name);
      else
        GWConversionCalls().ProcessThumbnail(name, 0, group, GroupID, ItemID);
    }
    return result;
  } catch (...) {
    return result;
  }
}

}  // namespace gs
