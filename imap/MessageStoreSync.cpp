// The folder's store meets what changed behind its back: the pending-change
// list others append message names to, the directory itself and a linked
// groupware folder. Part of the MessageStoreObject unit.
#include <chrono>
#include <exception>
#include <random>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "imap/IMAPGWLinks.h"
#include "imap/IMAPStoreRecords.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/IMAPUnit.h"
#include "imap/MessageStoreObject.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constexpr const char* kTempFlagsExtFile = "tempflagsext.dat";
constexpr const char* kTaskFullResync = "New Files synchronization performed %s (Full resync is needed)";
constexpr const char* kTaskCounts = "New Files synchronization performed %s (%u files added,%u files deleted)";
constexpr const char* kTaskNameRefused = "IMAP: pending change refused, no plain file name: %s";
constexpr const char* kFileSyncStart = "IMAP - doing File Synchronization of ";
constexpr const char* kFileSyncFailed = "IMAP: Exception in file synchronization of ";
constexpr const char* kFileSyncDone = "IMAP - done File Synchronization of %s - listed %u files, total count=%u";
constexpr const char* kGWSyncStart = "IMAP - doing GW Synchronization of ";
constexpr const char* kGWSyncDone = "IMAP - done GW Synchronization of %s - listed %u items, total count=%u";
constexpr const char* kFullResyncLine = "*";
constexpr int32_t kRenameRetryMs = 30;
constexpr int32_t kBaseSyncHours = 24;

// A name of the pending list names one file: a plain name, no wildcard.
bool IsPendingName(const std::string& Name) {
  // The full-resync line "*" is refused here as well, so ProcessTask has to test for it before it
  // calls this.
  return IsPlainIMAPFileName(Name) && Name.find_first_of("*?") == std::string::npos;
}

}  // namespace

// Takes one directory entry into the list. With Update, the item already known under the name's
// key is refreshed, and LocalChanges is set only if ImportFile returns true. Without it a new item
// is made with no lookup, so the caller must know that the name is not listed yet. Null means the
// name was refused.
TMessageStoreItem* TMessageStoreObject::AddFileItem(bool Update, const TSearchRecUTF8& Entry, uint32_t Flags,
                                                   const std::string& RawKeywords) {
  // A name the index cannot carry would come back from it as another file.
  if (!AcceptIndexedFileName(Path, Entry.Name)) return nullptr;
  // The key is cut to 255 bytes for the lookup and for the new item alike, so a longer name finds
  // its item again.
  const std::string_view key = NameKey(std::string_view(Entry.Name).substr(0, 255), false);
  TMessageStoreItem* item = Update ? Find(key, true) : nullptr;
  if (item) {
    if (item->ImportFile(Entry, true, 0, 0, FCounter, Flags, RawKeywords)) LocalChanges = true;
    return item;
  }
  List.push_back(std::make_unique<TMessageStoreItem>(&FParent, key));
  item = List.back().get();
  // The item is already in List, so the size is its position counted from one: the fifth item gets
  // 5.
  item->ImportFile(Entry, false, static_cast<intptr_t>(List.size()), NextUID(), FCounter, Flags, RawKeywords);
  if (item->Flags() & kFlagRecent) ++Recent;
  LocalChanges = true;
  return item;
}

// Groupware items are found by gw_uid, while their name carries the edit counter before the bar,
// as in "7|uid". An equal counter refreshes the item in place; a different one removes it and
// falls through to the creation below, which gives it a new UID.
TMessageStoreItem* TMessageStoreObject::AddGWItem(bool Update, const TGWFolderItem& GWItem, uint32_t Flags,
                                                 const std::string& RawKeywords) {
  TMessageStoreItem* item = Update ? FindByFull(GWItem.gw_uid) : nullptr;
  if (item) {
    const std::string& name = item->Name();
    if (AnsiToInt(name.substr(0, name.find('|'))) == GWItem.EditCounter) {
      item->ImportGW(GWItem, true, 0, 0, FCounter, RawKeywords);
      return item;
    }
    // An edited groupware item is a new message: the old one goes.
    UpdateList.push_back(ExpungeLine(static_cast<size_t>(item->TempSeqNum())));
    ExpungeResponse = true;
    // The sequence number and the UID are both read before the erase below, which destroys the
    // item and leaves the pointer dangling until it is set again.
    AddExpungedUID(item->UID());
    std::erase_if(List, [item](const std::unique_ptr<TMessageStoreItem>& held) { return held.get() == item; });
    // Renumbering closes the gap, so later expunge lines fit the shortened list: of five items
    // four remain, and the new one becomes number 5.
    FixTempSeqNumber();
  }
  const std::string key = (std::to_string(GWItem.EditCounter) + "|" + GWItem.gw_uid).substr(0, 255);
  List.push_back(std::make_unique<TMessageStoreItem>(&FParent, key));
  item = List.back().get();
  item->ImportGW(GWItem, false, static_cast<intptr_t>(List.size()), NextUID(), FCounter, RawKeywords);
  // A stored message brings its flags; a listed item has none (always "\Seen").
  if (Flags != 0) item->FixFlags(Flags);
  LocalChanges = true;
  return item;
}

// The item is not erased here: a counter of 0 marks it, and it keeps its place in List. A name
// that is not listed changes nothing.
void TMessageStoreObject::MarkFileGone(const std::string& Name) {
  if (TMessageStoreItem* item = Find(FormatName(Name, false), true)) {
    item->FixCounter(0);
    LocalChanges = true;
  }
}

// Applies the pending list name by name, without a scan of the directory. The list is renamed
// first and read under its new name, so names appended meanwhile go to a new pending file and are
// not lost with the delete at the end.
bool TMessageStoreObject::ProcessTask(TIMAPLockInfo& LockInfo) {
  if (GWMode || DiskIsActual(LockInfo.ImapFiles.get())) return true;
  const std::string pending = Path + kIMAPFlagsExtFile;
  const std::string taken = Path + kTempFlagsExtFile;
  if (FileExistsUtf8(taken, true)) DeleteFileUtf8(taken, true);
  bool renamed = MoveFileWriteThrough(pending, taken, true);
  if (!renamed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kRenameRetryMs));
    renamed = MoveFileWriteThrough(pending, taken, true);
  }
  if (TSmallFilesCache* cache = IMAPStoreFilesCache()) cache->Invalidate(pending);
  if (LockInfo.ImapFiles) LockInfo.ImapFiles->SetIMAPFlagsExtExists(false);
  if (!renamed) return true;
  const std::string text = LoadFileToString(taken, false, true, false);
  uint32_t added = 0, deleted = 0;
  bool full = false;
  TSearchRecUTF8 rec;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    // CR and LF each end a line, so CR LF yields an empty second piece, skipped below. A last line
    // without an end runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    const std::string name = Trim(text.substr(start, end - start));
    start = end + 1;
    if (name.empty()) continue;
    // This only raises the flag: the remaining names are still applied, and the scan itself is
    // left to SyncFiles.
    if (name == kFullResyncLine) {
      FullResyncNeeded = true;
      full = true;
      continue;
    }
    if (!IsPendingName(name)) {
      IMAPStoreError(FormatAnsi(kTaskNameRefused, {Path + name}));
      continue;
    }
    // The disk decides what a name means: a file that exists now is added or refreshed, one that
    // does not is marked gone. The added count therefore includes refreshed items.
    if (FindFirstUtf8(Path + name, faAnyFile & ~faDirectory, rec) == 0) {
      AddFileItem(true, rec, 0, kNoKeywords);
      ++added;
    } else {
      MarkFileGone(name);
      ++deleted;
    }
    FindCloseUtf8(rec);
  }
  if (full)
    IMAPStoreLog(FormatAnsi(kTaskFullResync, {Path}));
  else
    IMAPStoreLog(FormatAnsi(kTaskCounts, {Path, added, deleted}));
  DeleteFileUtf8(taken, true);
  return true;
}

// With a setting of 0, hours is 24 and spread 0 to 23, so the next scan falls 24 to 47 hours from
// now; a negative setting counts as 0. The random part keeps folders from coming due together.
// Dividing by 24 turns hours into the days of a TDateTime.
TDateTime TMessageStoreObject::NextFileSyncTime() {
  const int64_t hours = std::max<int64_t>(int64_t{IMAPStoreSettings().IMAPFileSyncHours} + kBaseSyncHours, kBaseSyncHours);
  thread_local std::mt19937_64 random{std::random_device{}()};
  const int64_t spread = std::uniform_int_distribution<int64_t>(0, hours - 1)(random);
  return NowLocal() + static_cast<double>(hours + spread) / 24.0;
}

// A groupware folder is listed at once. Another folder is queued when its time has come, or when a
// full resync is deferred; a full resync that is not deferred scans the directory here. Items met
// get the raised FCounter, so those left with an older value were not found.
bool TMessageStoreObject::SyncFiles(TIMAPLockInfo& LockInfo, bool Deferred) {
  // A scan that cannot run now is due at once, so the next refresh tries.
  const auto postpone = [this] {
    if (!FullResyncNeeded) return;
    MailboxNextFileSync = 0;
    LocalChanges = true;
  };
  if (GWMode) {
    TGWLink* link = GroupwareLink();
    if (!link || DiskIsActual(LockInfo.ImapFiles.get())) return true;
    IMAPStoreLog(kGWSyncStart + Path);
    if (WriteLocked || !BeginFileSyncRead(false)) {
      postpone();
      return true;
    }
    try {
      TGWFolderItemArray items;
      // A failed listing leaves the items as they are.
      if (ListGWItems(*link, MInfo, items, GWChangeID)) {
        ++FCounter;
        for (const TGWFolderItem& item : items) AddGWItem(true, item, 0, kNoKeywords);
        IMAPStoreLog(FormatAnsi(kGWSyncDone, {Path, static_cast<uint32_t>(items.size()),
                                              static_cast<uint32_t>(List.size())}));
      }
    } catch (...) {
      EndFileSyncRead();
      throw;
    }
    EndFileSyncRead();
    return true;
  }
  if (!FullResyncNeeded || Deferred) {
    if (!FullResyncNeeded && MailboxNextFileSync > NowLocal()) return true;
    TIMAPSyncFilesQueue::Add(Path, ExistFilesList());
    // Set as soon as the scan is queued, or each refresh until it has run would queue the folder
    // again.
    MailboxNextFileSync = NextFileSyncTime();
    LocalChanges = true;
    return true;
  }
  if (WriteLocked || !BeginFileSyncRead(false)) {
    postpone();
    return true;
  }
  // The old value is kept so that a failed scan can go back to it and the items' earlier stamps
  // match again.
  const int32_t before = FCounter++;
  IMAPStoreLog(kFileSyncStart + Path);
  uint32_t listed = 0;
  try {
    // The whole listing comes first: a folder that cannot be listed, or
    // whose listing breaks off, touches no item, so nothing is taken for
    // vanished; the scan is made due again instead.
    std::vector<TMessageFileEntry> entries;
    entries.reserve(List.size());  // as many as last time, most likely
    if (ListMessageFiles(Path, entries)) {
      TSearchRecUTF8 rec;
      for (const TMessageFileEntry& entry : entries) {
        rec.Name = entry.Name;
        rec.Time = entry.Time;
        rec.Size = entry.Size;
        AddFileItem(true, rec, 0, kNoKeywords);
        ++listed;
      }
      MailboxNextFileSync = NextFileSyncTime();
      LocalChanges = true;
    } else {
      IMAPStoreError(kFileSyncFailed + Path + "(" + SysErrorMessage(GetLastOsError()) + ")");
      FCounter = before;
      postpone();
    }
  } catch (const std::exception& e) {
    IMAPStoreError(kFileSyncFailed + Path + "(" + e.what() + ")");
    // Items the broken pass reached are still present.
    for (const auto& item : List)
      if (item->Counter() == FCounter) item->FixCounter(before);
    FCounter = before;
    postpone();
  }
  IMAPStoreLog(FormatAnsi(kFileSyncDone, {Path, listed, static_cast<uint32_t>(List.size())}));
  EndFileSyncRead();
  return true;
}

}  // namespace gs
