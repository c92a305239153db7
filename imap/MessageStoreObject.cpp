/*
 * Keeps the messages of one open folder in memory and turns differences from the disk into the
 * untagged lines an IMAP client is sent. A folder is bound first and then refreshed under its
 * lock: the index is loaded, pending tasks and files are worked in, items not met on the way are
 * dropped, and changes are saved. Every item met carries the current FCounter, which is how the
 * stale ones are told apart. Lines gather in UpdateList until a caller takes them, and positions
 * in them count from 1, unlike GetItem's index.
 */
#include "imap/MessageStoreObject.h"

#include <exception>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/UtilsUnit.h"
#include "imap/IMAPGWLinks.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/IMAPUnit.h"

namespace gs {

namespace {

constexpr const char* kAssignFirstPerf = "TMessageStoreObject.AssignBox - First Part ";
constexpr const char* kAssignSecondPerf = "TMessageStoreObject.AssignBox - Second Part ";
constexpr const char* kRefreshLoadPerf = "TMessageStoreObject.RefReshBox - LoadBox- ";
constexpr const char* kRefreshTaskPerf = "TMessageStoreObject.RefReshBox - ProcessTask- ";
constexpr const char* kRefreshSyncPerf = "TMessageStoreObject.RefReshBox - SyncFiles- ";
// A groupware folder is listed only when its lock came this quickly.
constexpr uint32_t kGWSyncLockWaitMs = 1000;
constexpr const char* kRefreshCheckItemsPerf = "TMessageStoreObject.RefReshBox - CheckItems- ";
constexpr const char* kCheckItemsLine = "Check items in %s, Original count=%u, newCount=%u, would expunge=%u";
constexpr const char* kCRLF = "\r\n";

void Perf(uint32_t Since, const char* Label, const std::string& Path) {
  // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 gives 32.
  LogPerformance(static_cast<int32_t>(TickCount() - Since), Label + Path, true);
}

std::string FetchFlagsLine(size_t Position, const TMessageStoreItem& Item) {
  return "* " + std::to_string(Position) + " FETCH (FLAGS (" +
         IMAPFlagsToText(static_cast<int32_t>(Item.Flags()), Item.GetKeywords()) + "))";
}

}  // namespace

// These lines carry no line end; TakeUpdates and AppendCounts add it.
std::string ExistsLine(size_t Count) { return "* " + std::to_string(Count) + " EXISTS"; }
std::string RecentLine(uint32_t Count) { return "* " + std::to_string(Count) + " RECENT"; }
std::string ExpungeLine(size_t Position) { return "* " + std::to_string(Position) + " EXPUNGE"; }

// The base receives a reference to this object before List and the indexes are constructed, so its
// constructor must not call through it.
TMessageStoreObject::TMessageStoreObject(bool Selected)
    : TMailboxStoreFiles(static_cast<IMailboxItemList&>(*this)), FParent(*this) {
  IsSelected = Selected;
}

// The lock side (lock-database items, the folder lock) is released by the
// base.
TMessageStoreObject::~TMessageStoreObject() { ForgetItems(); }

// ---- binding ------------------------------------------------------------------------

bool TMessageStoreObject::AssignBox(const std::string& Email, const TMailboxInfo& MailboxInfo, TObject* GWLink) {
  // Binds the object to a folder without reading any message. When it returns false, Path and
  // MInfo already name the new folder, so a caller must not take them as a sign of success.
  const bool perf = IsPerfLogLevel(1);
  const uint32_t start = perf ? TickCount() : 0;
  const std::string& folder = MailboxInfo.Specific.FullFolderPath;
  if (!Path.empty() && Path != folder) CloseBox();
  GWMode = MailboxInfo.Specific.IsGW;
  IMAPGWLink = GWLink;
  MyEmail = Email;
  Path = folder.substr(0, 255);
  MInfo = MailboxInfo;
  if (perf) Perf(start, kAssignFirstPerf, Path);
  if (!IsMailboxFolder(Path)) {
    // A missing folder alone is not logged, only one that is missing together with the whole mail
    // path.
    if (!DirectoryExistsUtf8(ServerSettings().MailPath, true))
      IMAPStoreError(kIOProblemPrefix + FormatAnsi(kIOProblem, {Path}));
    return false;
  }
  AttachMailboxLock(true);
  // Both items are dropped first, so without a lock database they stay null and GetInfo answers
  // nullptr.
  FIMAPDBLock.reset();
  FIMAPDBFileSyncLock.reset();
  if (TIMAPDBCacheService* service = IMAPLockDatabase()) {
    FIMAPDBLock = service->CreateDBCacheItem(GetBasePath(false));
    FIMAPDBFileSyncLock = service->CreateDBCacheItem(kFileSyncPrefix + GetBasePath(false));
  }
  if (perf) Perf(start, kAssignSecondPerf, Path);
  return true;
}

bool TMessageStoreObject::OpenBox(const std::string& Email, const TMailboxInfo& MailboxInfo,
                                  std::unique_ptr<TIMAPLockInfo>* PLockInfo, bool FUpdate, TObject* GWLink) {
  if (!AssignBox(Email, MailboxInfo, GWLink)) return false;
  if (!RefreshBox(FUpdate, PLockInfo, false, false)) return false;
  // The caller of an opening gets no change lines, so those the refresh gathered are dropped here
  // and do not turn up in the next CheckBox.
  UpdateList.clear();
  return true;
}

void TMessageStoreObject::CloseBox() {
  ForgetItems();
  FIMAPDBLock.reset();
  FIMAPDBFileSyncLock.reset();
  AttachMailboxLock(false);
  // The empty Path marks the object as unbound, and RefreshBox then returns false at once.
  Path.clear();
}

// ---- bringing it up to date ----------------------------------------------------------

void TMessageStoreObject::ResetSessionState() {
  LocalChanges = false;
  ExpungeResponse = false;
  UpdateList.clear();
  Recent = 0;
  Unseen = 0;
  LastUnseen = 0;
}

bool TMessageStoreObject::RefreshBox(bool Merge, std::unique_ptr<TIMAPLockInfo>* PLockInfo,
                                     bool DenyFileSync, bool DenyExpunge) {
  if (Path.empty()) return false;
  // A linked groupware folder asks the groupware again for its change id.
  if (TGWLink* link = GroupwareLink()) RefreshGWFolder(*link, MInfo);
  // The lock comes before the session state is reset: a refresh that cannot
  // lock leaves the items, the counts and the pending lines as they were.
  // LockBox logs the locking problem itself.
  const uint32_t lockStart = TickCount();
  std::unique_ptr<TIMAPLockInfo> info = LockBox(true);
  if (!info) return false;
  // Only the wait for the lock is measured, so a slow load does not keep a groupware folder from
  // being listed.
  const uint32_t lockWait = TickCount() - lockStart;
  ResetSessionState();
  FullResyncNeeded = false;
  const bool perf = IsPerfLogLevel(1);
  bool result = false;
  try {
    uint32_t start = perf ? TickCount() : 0;
    result = LoadBox(Merge, info->ImapFiles.get());
    if (perf) Perf(start, kRefreshLoadPerf, Path);
    // A full comparison the load asks for (no index) runs at once; one a
    // "*" of the pending list asks for goes to the background.
    const bool deferred = !FullResyncNeeded;
    if (result && !DenyExpunge && !DenyFileSync) {
      start = perf ? TickCount() : 0;
      ProcessTask(*info);
      if (perf) Perf(start, kRefreshTaskPerf, Path);
    }
    // A load that found no usable index overrides DenyFileSync, but not the limit on the lock
    // wait: a groupware folder whose lock took 1500 ms is not listed in this round.
    if (result && (!DenyFileSync || FullResyncNeeded) && (!GWMode || lockWait <= kGWSyncLockWaitMs)) {
      start = perf ? TickCount() : 0;
      SyncFiles(*info, deferred);
      if (perf) Perf(start, kRefreshSyncPerf, Path);
    }
    if (result) {
      start = perf ? TickCount() : 0;
      // This has to follow the load and the file comparison, because an item they have not yet
      // stamped with FCounter would be expunged. It has to precede SaveBox, because an expunge
      // sets LocalChanges.
      CheckItems(DenyExpunge);
      if (perf) Perf(start, kRefreshCheckItemsPerf, Path);
    }
    if (result && LocalChanges) SaveBox(info.get());
  } catch (const std::exception&) {
    // The exception ends here so that the lock is still handed over or released below.
    result = false;
    IMAPStoreError(kOpeningProblem);
  }
  // A caller that passes PLockInfo receives the lock even when the result is false after a failed
  // load. Only an empty Path or a failed LockBox leaves the pointer as it was.
  if (PLockInfo)
    *PLockInfo = std::move(info);
  else
    UnlockBox(info, true);
  return result;
}

std::string TMessageStoreObject::TakeUpdates() {
  std::string text;
  for (const std::string& line : UpdateList) {
    text += line;
    text += kCRLF;
  }
  UpdateList.clear();
  return text;
}

void TMessageStoreObject::AppendCounts(std::string& Text) const {
  Text += ExistsLine(List.size());
  Text += kCRLF;
  Text += RecentLine(Recent);
  Text += kCRLF;
}

std::unique_ptr<TIMAPFilesContents> TMessageStoreObject::GetInfo() {
  return FIMAPDBLock ? FIMAPDBLock->GetInfo() : nullptr;
}

std::string TMessageStoreObject::CheckBox(bool DenyExpunge) {
  // Pending lines are taken before anything else, as RefreshBox clears UpdateList. They are
  // returned even when the refresh fails.
  std::string text = TakeUpdates();
  {
    std::unique_ptr<TIMAPFilesContents> contents = GetInfo();
    if (IndexIsActual(false, contents.get()) && DiskIsActual(contents.get())) return text;
  }
  const size_t count = List.size();
  const uint32_t recent = Recent;
  if (!RefreshBox(true, nullptr, false, DenyExpunge)) return text;
  text += TakeUpdates();
  // The size alone would miss one message expunged and one added in the same round, hence the test
  // of ExpungeResponse.
  if (List.size() > count || ExpungeResponse || Recent > recent) AppendCounts(text);
  return text;
}

std::string TMessageStoreObject::IdleLowMemory() {
  std::string text = TakeUpdates();
  {
    std::unique_ptr<TIMAPFilesContents> contents = GetInfo();
    if (IndexIsActual(false, contents.get()) && DiskIsActual(contents.get())) return text;
  }
  const uint32_t recent = Recent;
  // The sequence and the count are noted before the refresh moves them on. The count comes from
  // MailboxMessageCount because List is empty after Compress.
  const uint64_t before = static_cast<uint64_t>(MailboxModSeq);
  const uint32_t count = MailboxMessageCount;
  // Without Merge, AddIndexLine builds new items and reports no flag changes, so the code below
  // works them out from the mod-seqs.
  if (!RefreshBox(false, nullptr, false, false)) return text;
  if (static_cast<uint64_t>(MailboxModSeq) > before) {
    std::vector<TUIDSequence> ranges;
    if (std::unique_ptr<TUIDSequences> expunged = ExpungedDB.GetExpungedSince(before)) ranges = expunged->Items();
    // Positions are those the client knows: each expunged UID below an
    // item shifts it up by one.
    std::vector<size_t> positions;
    size_t shift = 0, next = 0;
    // The extra round past the last item handles expunged UIDs above every remaining one. Example:
    // UIDs 5 and 8 remain and 6 to 7 are gone. At i = 2 the range gives positions 2 and 3, shift
    // becomes 2, and a change to UID 8 is reported at position 4.
    for (size_t i = 1; i <= List.size() + 1; ++i) {
      const TMessageStoreItem* item = i <= List.size() ? List[i - 1].get() : nullptr;
      while (next < ranges.size() && !(item && ranges[next].Max_ >= item->UID())) {
        // The 64-bit counter lets a range that ends at the largest 32-bit UID finish.
        for (uint64_t uid = ranges[next].Min_; uid <= ranges[next].Max_; ++uid) positions.push_back(i + shift++);
        ++next;
      }
      if (item && item->ModSeq() > before) UpdateList.push_back(FetchFlagsLine(i + shift, *item));
    }
    // Highest position first, so that no line shifts the positions of those after it. The FETCH
    // lines go out earlier, while the expunged messages still count.
    for (auto p = positions.rbegin(); p != positions.rend(); ++p) UpdateList.push_back(ExpungeLine(*p));
    if (!positions.empty()) ExpungeResponse = true;
  }
  text += TakeUpdates();
  if (List.size() > count || ExpungeResponse || Recent > recent) AppendCounts(text);
  return text;
}

void TMessageStoreObject::Compress() {
  ExpungedDB.Compress();
  // Without the test a second call would overwrite the count with 0 from the emptied List.
  if (Loaded) MailboxMessageCount = static_cast<uint32_t>(List.size());
  // UpdateList is kept, unlike in ForgetItems, so IdleLowMemory can still deliver the pending
  // lines.
  OrphanItems();
  List.clear();
  Hash.Clear();
  FullHash.Clear();
  Loaded = false;
}

// ---- the item list -------------------------------------------------------------------

void TMessageStoreObject::OrphanItems() {
  // An orphan's destructor leaves the indexes alone, which spares one removal per key and index
  // when the whole list goes. Hash and FullHash then hold dangling pointers and must be cleared
  // before any lookup.
  for (auto& item : List) item->MakeOrphan();
}

void TMessageStoreObject::ForgetItems() {
  OrphanItems();
  List.clear();
  Hash.Clear();
  FullHash.Clear();
  UpdateList.clear();
}

void TMessageStoreObject::ReserveItems(size_t Count) {
  // Count is the number of items to come, on top of those present.
  List.reserve(List.size() + Count);
  Hash.Reserve(Hash.Size() + Count);
  FullHash.Reserve(FullHash.Size() + Count);
}

TMessageStoreItem* TMessageStoreObject::AddIndexLine(bool Merge, std::string_view Line) {
  // The key is the name up to its first "-" (FormatName without the dot).
  std::string_view key = Line.substr(0, Line.find(','));
  key = key.substr(0, key.find('-'));
  TMessageStoreItem* item = Merge && !List.empty() ? Hash.Find(key.substr(0, kMaxFindKeyLength)) : nullptr;
  if (item) {
    const uint32_t flags = item->Flags();
    // A copy, because ImportString overwrites the item's own text.
    const std::string keywords = item->RawKeyWords();
    // A refused line leaves the item with its old Counter, so CheckItems drops it unless a later
    // step stamps it.
    if (!item->ImportString(Line, true, 0, FCounter, GWMode)) return nullptr;
    const uint32_t recent = static_cast<uint32_t>(kFlagRecent);
    // A change of the recent flag alone is not reported.
    if (((flags ^ item->Flags()) & ~recent) != 0 || keywords != item->RawKeyWords()) {
      // The position is the one from the last numbering, which still holds because the EXPUNGE
      // lines are added only later, in CheckItems.
      const auto at = static_cast<size_t>(item->TempSeqNum());
      UpdateList.push_back(FetchFlagsLine(at, *item));
    }
  } else {
    List.push_back(std::make_unique<TMessageStoreItem>(&FParent, key));
    item = List.back().get();
    if (!item->ImportString(Line, false, static_cast<intptr_t>(List.size()), FCounter, GWMode)) {
      // The item entered the name index when it was constructed, and its destructor takes that key
      // out again.
      List.pop_back();
      return nullptr;
    }
  }
  if (item->ModSeq() == 0) UnassignedModSeq = true;
  return item;
}

TMessageStoreItem* TMessageStoreObject::GetItem(int32_t I) {
  if (I < 0 || static_cast<size_t>(I) >= List.size()) return nullptr;
  return List[static_cast<size_t>(I)].get();
}

TGWLink* TMessageStoreObject::GroupwareLink() const {
  // Null for an ordinary folder, and also when the object given to AssignBox is no TGWLink.
  return GWMode ? dynamic_cast<TGWLink*>(IMAPGWLink) : nullptr;
}

bool TMessageStoreObject::GWLinkGetChangeID(int32_t& ChangeID) {
  // Without a link ChangeID is left untouched.
  TGWLink* link = GroupwareLink();
  if (!link) return false;
  ChangeID = GWFolderChangeStamp(*link, MInfo);
  return true;
}

void TMessageStoreObject::CheckItems(bool DenyExpunge) {
  if (List.empty()) return;
  Recent = 0;
  Unseen = 0;
  LastUnseen = 0;
  const size_t original = List.size();
  uint32_t wouldExpunge = 0;
  bool expunged = false;
  // Going from the end keeps each reported position valid for the client. With items 2 and 4 of 5
  // stale, the lines say 4 and then 2; going upwards they would have to say 2 and then 3.
  for (size_t i = List.size(); i >= 1; --i) {
    TMessageStoreItem& item = *List[i - 1];
    // Under DenyExpunge a stale item stays in the list and in the counts, and is only tallied for
    // the log.
    if (item.Counter() == FCounter || DenyExpunge) {
      if (item.Counter() != FCounter) ++wouldExpunge;
      if (item.Flags() & kFlagRecent) ++Recent;
      if (!(item.Flags() & kFlagSeen)) {
        ++Unseen;
        LastUnseen = static_cast<uint32_t>(i);
      }
      continue;
    }
    UpdateList.push_back(ExpungeLine(i));
    AddExpungedUID(item.UID());
    // The UID is read before this, as item dangles afterwards. The empty place keeps the lower
    // positions unchanged until all gaps are closed in one pass.
    List[i - 1].reset();
    expunged = true;
  }
  if (expunged) {
    std::erase_if(List, [](const std::unique_ptr<TMessageStoreItem>& item) { return !item; });
    LocalChanges = true;
    ExpungeResponse = true;
  }
  // Positions have moved, and the next merge reports flag changes by these numbers.
  FixTempSeqNumber();
  IMAPStoreLog(FormatAnsi(kCheckItemsLine, {Path, static_cast<uint32_t>(original),
                                            static_cast<uint32_t>(List.size()), wouldExpunge}));
}

void TMessageStoreObject::FixTempSeqNumber() {
  for (size_t i = 0; i < List.size(); ++i) List[i]->FixTempSeqNum(static_cast<intptr_t>(i + 1));
}

// ---- lookups --------------------------------------------------------------------------

std::string_view TMessageStoreObject::NameKey(std::string_view Item, bool NoDot) {
  // The first dash wins over the extension: "A1-00000001.imap" gives "A1". Without a dash the last
  // dot counts, so "a.b.imap" gives "a.b", or stays whole with NoDot.
  const size_t dash = Item.find('-');
  if (dash != std::string_view::npos) return Item.substr(0, dash);
  if (!NoDot) {
    const size_t dot = Item.rfind('.');
    if (dot != std::string_view::npos) return Item.substr(0, dot);
  }
  return Item;
}

std::string TMessageStoreObject::FormatName(const std::string& Item, bool NoDot) {
  return std::string(NameKey(Item, NoDot));
}

TMessageStoreItem* TMessageStoreObject::Find(std::string_view Item, bool DoNotFormat) {
  if (List.empty()) return nullptr;
  std::string_view key = Item.substr(0, kMaxFindKeyLength);
  // DoNotFormat is for a key already in index form, which may itself contain a dot that must not
  // be cut at.
  if (!DoNotFormat) key = NameKey(key, false);
  return Hash.Find(key);
}

TMessageStoreItem* TMessageStoreObject::FindByUID(uint32_t UID) {
  // UIDs have no index, so this walks the list, and a loop over many UIDs costs a walk for each.
  for (const auto& item : List)
    if (item->UID() == UID) return item.get();
  return nullptr;
}

TMessageStoreItem* TMessageStoreObject::FindByFull(const std::string& Full) {
  return FullHash.Find(Full);
}

TMessageStoreItem* TMessageStoreObject::GetSortFileName(uint32_t MessageID, bool FSequence) {
  if (!FSequence) return FindByUID(MessageID);
  // As a sequence number MessageID counts from 1, so 0 and anything past the end find nothing.
  if (MessageID == 0 || MessageID > List.size()) return nullptr;
  return List[MessageID - 1].get();
}

std::string TMessageStoreObject::GetExpungedSince(uint64_t ModSeq) {
  std::string text;
  if (ExpungedDB.GetExpungedSince(ModSeq, text)) return text;
  // When ExpungedDB cannot answer, every UID without an item is reported, whatever ModSeq is.
  // Items with UIDs 3, 4 and 7 and a MailboxUID of 9 give 1 to 2, 5 to 6 and 8 to 9. This relies
  // on List being in ascending UID order.
  TUIDSequences missing;
  uint32_t previous = 0;
  for (const auto& item : List) {
    if (item->UID() > previous + 1) missing.Add(previous + 1, item->UID() - 1);
    previous = item->UID();
  }
  if (MailboxUID > previous) missing.Add(previous + 1, MailboxUID);
  return missing.ToString();
}

std::string TMessageStoreObject::GetChangedSince(uint64_t ModSeq) {
  TUIDSequences changed;
  for (const auto& item : List)
    if (item->ModSeq() > ModSeq) changed.Add(item->UID(), item->UID());
  return changed.ToString();
}

std::vector<TExistFile> TMessageStoreObject::ExistFilesList() const {
  std::vector<TExistFile> files;
  files.reserve(List.size());
  for (const auto& item : List) files.push_back({item->Full(), item->Time()});
  return files;
}

}  // namespace gs
