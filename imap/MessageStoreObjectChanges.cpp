// The store object's operations that change which messages a folder holds:
// expunging, forgetting removed files and adding new files.
#include <exception>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/UtilsUnit.h"
#include "imap/IMAPFileName.h"
#include "imap/IMAPGWLinks.h"
#include "imap/IMAPStoreNotify.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/IMAPUnit.h"
#include "imap/MessageStoreObject.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

constexpr const char* kAddCorePerf = "TMessageStoreObject - AddCopyFiles Core";
constexpr const char* kAddRefreshFailed = "IMAP AddCopyFiles - can not refresh target mailbox";
constexpr const char* kAddProcessingException = "IMAP AddCopyFiles - ProcessingException";
// Not in the store's own vocabulary before: said when an expunged message
// could not be archived (it is deleted all the same).
constexpr const char* kArchiveOnExpungeFailed = "IMAP Expunge - archive copy failed: %s";
constexpr const char* kAddFlagsMissing = "IMAP AddCopyFiles - no flags given for %s";
// The archive's "kind" of a copy made on expunge, and the archive mode that
// makes one.
constexpr int32_t kArchiveExpungeKind = 2;
constexpr uint8_t kArchiveOnExpungeMode = 4;
constexpr size_t kMaxItemKeyLength = 255;
// The flags suffix of a message file name: "-" and eight hex digits.
constexpr size_t kFlagDigitCount = 8;

// Both separators count, so "a/b\c.eml" gives "c.eml"; a name that ends in a separator gives "".
std::string FileNamePart(const std::string& Name) {
  const size_t at = Name.find_last_of("/\\");
  return at == std::string::npos ? Name : Name.substr(at + 1);
}

// A destination that does not overwrite another message: the source's name
// when it is free, else a new unique name with the same flags suffix.
std::string MoveTarget(const std::string& Folder, const std::string& Source) {
  const std::string name = FileNamePart(Source);
  // A file keeps its name unless one is there, or the index could not give
  // the name back (another extension, a "," in it): then it gets a name of
  // the store's own, as a copied file does.
  if (IndexedFileNameReadsBack(name) && !FileExistsUtf8(Folder + name, true)) return Folder + name;
  // Only the flags suffix is carried over to the new name: for "k1-00000010.x" the eight digits
  // after the first "-" are read as hex and give 16. A name without "-" gives flags 0.
  int32_t flags = 0;
  const size_t dash = name.find('-');
  if (dash != std::string::npos) flags = static_cast<int32_t>(HexToInt(name.substr(dash + 1, kFlagDigitCount)));
  return MakeIMAPFileName(Folder, false, flags, false, true);
}

// Entry I of a positional list, or the empty value when the list is missing
// or shorter.
template <typename T>
T EntryOf(const std::vector<T>* List, size_t I) {
  // The value is returned as a copy, and T() is 0 for a UID or flags and "" for a string, so a
  // short list reads like one padded with empty entries.
  return List && I < List->size() ? (*List)[I] : T();
}

}  // namespace

void TMessageStoreObject::Announce(int32_t Action, const std::string& FileName, uint32_t UID) const {
  // Groupware folders send nothing here; file folders do so unless the setting is 0. The text sent
  // is three parts joined by ";": file name, UID and mailbox, as in "k1.eml;17;INBOX".
  if (GWMode || IMAPStoreSettings().NotifyChanges == 0) return;
  SendIMAPStoreNotification(MInfo.General.OwnerEmail, Action,
                            FileName + ";" + std::to_string(UID) + ";" + MInfo.General.Mailbox,
                            static_cast<int32_t>(NotificationFlags));
}

// Position is the 0-based index in List, while ReportedAt is the 1-based number the client is
// told. The UID is read before the erase because List owns the item and the erase destroys it; a
// reference or pointer to the item dangles afterwards. The items behind it are not renumbered
// here, so callers run FixTempSeqNumber once after their loop.
void TMessageStoreObject::DropItem(size_t Position, intptr_t ReportedAt) {
  UpdateList.push_back(ExpungeLine(static_cast<size_t>(ReportedAt)));
  AddExpungedUID(List[Position]->UID());
  List.erase(List.begin() + static_cast<ptrdiff_t>(Position));
}

// ---- expunge and removal --------------------------------------------------------------

void TMessageStoreObject::Expunge() {
  std::unique_ptr<TIMAPLockInfo> info;
  // The refresh may hand over the lock even when it fails, so the early return still has to
  // release it when info is set.
  if (!RefreshBox(true, &info, false, false)) {
    if (info) UnlockBox(info, true);
    return;
  }
  try {
    TGWLink* link = GroupwareLink();
    const bool archive = !GWMode && ServerSettings().ArchiveEnabled &&
                         SMTPEngineSettings().ArchiveMode == kArchiveOnExpungeMode;
    std::vector<std::string> names;
    // Walking from the end keeps the lower positions valid while items drop out. With messages 2
    // and 4 of 5 flagged, the client gets EXPUNGE 4 and then EXPUNGE 2; going upwards, the second
    // one would have to be reported as 3.
    for (size_t i = List.size(); i >= 1; --i) {
      TMessageStoreItem& item = *List[i - 1];
      if (!(item.Flags() & kFlagDeleted)) continue;
      LocalChanges = true;
      if (GWMode) {
        if (link) DeleteGWItem(*link, item.Full(), MInfo);
      } else {
        const std::string file = Path + item.Full();
        // The message goes even when its archive copy fails: keeping it
        // would leave a message the client was told is gone.
        if (archive && !ArchiveMessage(nullptr, file, kArchiveExpungeKind, nullptr, MInfo.General.OwnerEmail,
                                       NowLocal(), false))
          IMAPStoreError(FormatAnsi(kArchiveOnExpungeFailed, {file}));
        // The name is copied here, and the change announced, while the item still exists; DropItem
        // below destroys it.
        names.push_back(item.Full());
        Announce(kIMAPNotifyDelete, file, item.UID());
      }
      DropItem(i - 1, static_cast<intptr_t>(i));
    }
    // The files are deleted in one batch after the loop, which also leaves them readable for the
    // archive copy made inside it.
    if (!names.empty()) DeleteFilesCached(Path, names, true);
    if (LocalChanges) {
      FixTempSeqNumber();
      SaveBox(info.get());
    }
  } catch (const std::exception&) {
    UnlockBox(info, true);
    throw;
  }
  UnlockBox(info, true);
}

bool TMessageStoreObject::RemoveItems(const std::vector<TMessageStoreItem*>& ItemList) {
  std::unique_ptr<TIMAPLockInfo> info;
  // Merging keeps the item objects, and denying the expunge keeps items whose files are already
  // gone. Both are needed because ItemList holds raw pointers that are looked up in List below.
  if (!RefreshBox(true, &info, true, true)) {
    if (info) UnlockBox(info, true);
    return false;
  }
  try {
    // Each drop reports the number the item had before the loop, as nothing is renumbered until
    // the end. Taking the list from its end therefore gives right positions when ItemList is in
    // ascending order.
    for (auto it = ItemList.rbegin(); it != ItemList.rend(); ++it) {
      TMessageStoreItem* item = *it;
      // The pointer is only compared, not followed, until it is found in List, so an entry that
      // has already been dropped, such as a duplicate, is skipped without touching freed memory.
      size_t at = 0;
      while (at < List.size() && List[at].get() != item) ++at;
      if (at == List.size()) continue;  // not (or no longer) an item of this store
      if (!GWMode) {
        // An item whose file still exists stays in the store. Groupware items have no such check
        // and are dropped as asked.
        if (FileExistsUtf8(Path + item->Full(), true)) continue;
        Announce(kIMAPNotifyDelete, Path + item->Full(), item->UID());
      }
      LocalChanges = true;
      DropItem(at, item->TempSeqNum());
    }
    FixTempSeqNumber();
    SaveBox(info.get());
  } catch (const std::exception&) {
    UnlockBox(info, true);
    throw;
  }
  UnlockBox(info, true);
  return true;
}

// ---- adding files ---------------------------------------------------------------------

bool TMessageStoreObject::AddCopyFiles(const std::vector<std::string>& FileNames, const std::vector<uint32_t>& FlagsList,
                                       const std::vector<std::string>& RawKeywordList, bool Move,
                                       std::vector<uint32_t>& DestUIDList, std::vector<std::string>* DestFileIDList,
                                       const std::string& TKVersit, const std::vector<uint32_t>* OrigUIDList,
                                       const std::vector<std::string>* OrigGWIDList,
                                       const TMailboxInfo* GWSourceMailbox, bool MatchUID, int32_t* pErrorCode,
                                       std::string* pErrorInfo) {
  const size_t count = FileNames.size();
  // dest and records run parallel to FileNames. An empty dest[i], or an empty gw_uid in groupware
  // mode, marks a file that was not stored, and the second phase relies on that mark.
  std::vector<std::string> dest(count);
  std::vector<TGWFolderItem> records(count);
  // Has to be paired with EndFileSyncWrite on each way out: the early returns, the rethrow and the
  // normal end. A new return needs the call too.
  BeginFileSyncWrite(true);
  bool result = false;
  try {
    // Phase 1: the files go into the folder (or the linked folder).
    const uint32_t start = TickCount();
    TGWLink* link = GroupwareLink();
    std::vector<TDirCacheFileInfo> added, deleted;
    for (size_t i = 0; i < count; ++i) {
      TMessageStoreItem* replaced = OrigUIDList ? FindByUID(EntryOf(OrigUIDList, i)) : nullptr;
      if (GWMode) {
        std::string replacedId = replaced ? replaced->Full() : std::string();
        // A given OrigGWIDList wins over the id found through the UID, even when its entry is
        // empty.
        if (OrigGWIDList) replacedId = EntryOf(OrigGWIDList, i);
        bool stored = false;
        if (link && !GWSourceMailbox) {
          stored = TKVersit.empty()
                       ? AddGWMessage(*link, FileNames[i], MInfo, records[i], std::string(), replacedId, MatchUID)
                       : StoreGWItem(*link, TKVersit, MInfo, records[i], FileNames[i], std::string(), replacedId,
                                     MatchUID);
          // The source file goes only after the item was stored, so a failed move leaves it in
          // place. With a source mailbox, MoveCopyGWItem is handed Move itself.
          if (stored && Move) DeleteFileUtf8(FileNames[i], true);
        } else if (link) {
          stored = MoveCopyGWItem(*link, Move, *GWSourceMailbox, FileNames[i], MInfo, records[i]);
        }
        // Cleared whatever the failed call left in it, since a non-empty id would be taken for a
        // stored item later.
        if (!stored) records[i].gw_uid.clear();
        continue;
      }
      bool stored = false;
      if (Move) {
        dest[i] = MoveTarget(Path, FileNames[i]);
        stored = !dest[i].empty() && MoveFileWriteThrough(FileNames[i], dest[i], true);
      } else {
        dest[i] = MakeIMAPFileName(Path, false, 0, false, true);
        stored = !dest[i].empty() && CopyFileUtf8(FileNames[i], dest[i], false, true, true);
        // The copy takes over the source's file time in place of the time of copying.
        if (stored) FileSetDateUtf8(dest[i], FileAgeUtf8(FileNames[i], true), true);
      }
      if (!stored) {
        // A claimed but unused unique name must not stay as an empty message.
        if (!Move && !dest[i].empty() && FileSizeByName(dest[i], true) == 0) DeleteFileUtf8(dest[i], true);
        dest[i].clear();
        continue;
      }
      added.push_back({FileNamePart(dest[i]), FileSizeByName(dest[i], true)});
      if (replaced) {
        // The replaced file is deleted only once its successor is in the folder, and its size is
        // read first because it cannot be had afterwards. Its item stays in List until the second
        // phase drops it with an EXPUNGE line.
        const std::string old = Path + replaced->Full();
        const int64_t size = FileSizeByName(old, true);
        if (DeleteFileUtf8(old, true)) deleted.push_back({replaced->Full(), size});
      }
    }
    if (!GWMode && !added.empty()) {
      if (IDirectoryCache* cache = DirectoryCache()) {
        // added holds stored files only, so it needs its own index. If the second of three files
        // failed, i = 2 goes with a = 1.
        for (size_t i = 0, a = 0; i < count && a < added.size(); ++i) {
          if (dest[i].empty()) continue;
          if (Move)
            cache->MoveFile(FileNames[i], dest[i], added[a].Size, false, 0);
          else
            cache->AddFile(dest[i], added[a].Size, false);
          ++a;
        }
        if (!deleted.empty()) cache->DeleteFiles(Path, deleted);
      }
    }
    LogPerformance(static_cast<int32_t>(TickCount() - start), kAddCorePerf, true);
    // A single file that fails is reported through the return value and the error outputs, with
    // the result lists left untouched. In a larger batch a failed file gets its placeholder
    // entries and the others go on.
    if (count == 1 && (GWMode ? records[0].gw_uid.empty() : dest[0].empty())) {
      if (pErrorCode) *pErrorCode = records[0].ErrorCode;
      if (pErrorInfo) *pErrorInfo = records[0].ErrorInfo;
      EndFileSyncWrite();
      return false;
    }

    // Phase 2: the stored files become items.
    std::unique_ptr<TIMAPLockInfo> info;
    if (!RefreshBox(true, &info, true, true)) {
      if (info) UnlockBox(info, true);
      IMAPStoreError(kAddRefreshFailed);
      EndFileSyncWrite();
      return false;
    }
    try {
      for (size_t i = 0; i < count; ++i) {
        // A missing flags entry is only logged; the message is still added, with flags 0.
        if (i >= FlagsList.size()) IMAPStoreLog(FormatAnsi(kAddFlagsMissing, {FileNames[i]}));
        const uint32_t flags = EntryOf(&FlagsList, i);
        const std::string keywords = EntryOf(&RawKeywordList, i);
        TMessageStoreItem* item = nullptr;
        if (GWMode) {
          if (!records[i].gw_uid.empty()) item = AddGWItem(true, records[i], flags, keywords);
        } else if (!dest[i].empty()) {
          TSearchRecUTF8 entry;
          if (FindFirstUtf8(dest[i], faAnyFile, entry) == 0) item = AddFileItem(true, entry, flags, keywords);
          FindCloseUtf8(entry);
          if (OrigUIDList) {
            const uint32_t old = EntryOf(OrigUIDList, i);
            // The UID 0 means that nothing is replaced. The new item itself is left out of the
            // search, so it is not dropped should it carry the original UID. The break is needed
            // because the erase shifts the positions.
            for (size_t at = 0; old != 0 && at < List.size(); ++at)
              if (List[at]->UID() == old && List[at].get() != item) {
                DropItem(at, List[at]->TempSeqNum());
                ExpungeResponse = true;
                break;
              }
          }
        }
        if (item) {
          DestUIDList.push_back(item->UID());
          if (DestFileIDList) DestFileIDList->push_back(GWMode ? item->Full() : item->Name());
          if (!GWMode) Announce(kIMAPNotifyAdd, dest[i], item->UID());
        } else {
          // A fresh UID keeps the list parallel to FileNames. Results are appended without
          // clearing, so callers should pass empty lists.
          DestUIDList.push_back(NextUID());
          if (DestFileIDList) DestFileIDList->emplace_back();
        }
      }
      FixTempSeqNumber();
      result = SaveBox(info.get());
    } catch (const std::exception&) {
      // The exception ends here as a False result, so control still reaches the unlock below.
      IMAPStoreError(kAddProcessingException);
      result = false;
    }
    UnlockBox(info, true);
  } catch (...) {
    EndFileSyncWrite();
    throw;
  }
  EndFileSyncWrite();
  // Added once for the whole batch and after any EXPUNGE lines, so the count already reflects the
  // replaced messages: 10 messages plus 3 copies give a single "* 13 EXISTS".
  if (result && IsSelected) {
    UpdateList.push_back(ExistsLine(List.size()));
    UpdateList.push_back(RecentLine(Recent));
  }
  return result;
}

bool TMessageStoreObject::AddCopyFile(const std::string& FileName, uint32_t FFlags, const TAnsiStrings* Keywords,
                                      bool Move, uint32_t& UID, std::string& FileId, const std::string& TKVersit,
                                      uint32_t OrigUid, const std::string& OrigGWId, bool MatchUID,
                                      int32_t* pErrorCode, std::string* pErrorInfo) {
  const std::vector<uint32_t> origUIDs{OrigUid};
  const std::vector<std::string> origGWIds{OrigGWId};
  std::vector<uint32_t> uids;
  std::vector<std::string> ids;
  // The lists of originals are passed only when they name something, as a non-null list switches
  // on the replacing.
  if (!AddCopyFiles({FileName}, {FFlags}, {TMessageStoreItem::CreateRawKeywords(Keywords)}, Move, uids, &ids,
                    TKVersit, OrigUid >= 1 ? &origUIDs : nullptr, OrigGWId.empty() ? nullptr : &origGWIds, nullptr,
                    MatchUID, pErrorCode, pErrorInfo))
    return false;
  // A successful call for one file has pushed exactly one entry into both lists, so front()
  // exists. On failure UID and FileId keep their old values.
  UID = uids.front();
  FileId = ids.front();
  return true;
}

}  // namespace gs
