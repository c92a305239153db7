/*
 * Turns a message's priority header and the connection's modifier into a spool folder, claims a
 * file name there, counts waiting files and keeps the settings behind the domain limits. Whether a
 * message is claimed or waiting is recorded in its file's extension, so the state outlives the
 * process, and ResetFileNames turns claims left on disk back into waiting files. New limit
 * settings are built apart and swapped in under CS as shared objects, so a caller that fetched a
 * pair through Limits can go on using it during a reload. SpoolManager() gives nullptr until
 * InitializeSpoolManagerUnit has run.
 */
#include "mailflow/SpoolManagerUnit.h"

#include <algorithm>
#include <cstdio>
#include <istream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/dircache/DirectoryCache.h"
#include "mailflow/MailFlowSettings.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

TSpoolManager* gSpoolManager = nullptr;

// Names tried for a new spool file whose waiting name is taken already.
constexpr int kSpoolNameAttempts = 10;

// Plain files of the folder matching the mask, by name.
std::vector<std::string> SpoolFolderFiles(const std::string& folder, const char* mask) {
  // The mask is appended straight to the folder, which therefore has to end in a delimiter. The
  // names come back without the folder.
  std::vector<std::string> names;
  TDirFinder finder;
  TFindEntry entry;
  for (uint32_t r = finder.First(NativePath(folder + mask, true), entry); r == 0; r = finder.Next(entry))
    if ((entry.Attr & faDirectory) == 0) names.push_back(entry.Name);
  return names;
}

// Every claimed file of the folder becomes waiting again.
void UnclaimFolder(const std::string& folder) {
  if (folder.empty()) return;
  // The listing is complete before the first rename, so the renames cannot disturb the search.
  for (const std::string& name : SpoolFolderFiles(folder, "*.tm$"))
    MoveFileUtf8(folder + name, WaitingFileName(folder + name), true);
}

}  // namespace

TSpoolPriority PriorityFromHeaderValue(const std::string& Value) {
  const int32_t a = AnsiToInt(Value);
  if (a < 1 || a > 5) return spStandard;
  // "1" gives 5 - 1 = 4, the highest, "3" gives 2 and "5" gives 0. The range check above keeps the
  // cast within the five priorities.
  return static_cast<TSpoolPriority>(5 - a);
}

TSpoolPriority PriorityFromMessage(const std::string& FileName) {
  if (FileName.empty()) return spStandard;
  return PriorityFromHeaderValue(GetHeaderValue(FileName, kXPriorityHeader, rhFirst, "", ""));
}

TSpoolPriority AdjustPriority(TSpoolPriority Priority, TPriorityModifers Modifier, const std::string& OutPrefix) {
  // Computed as a plain integer because a step may leave the range: 4 + 1 = 5 is clamped back to
  // 4, and 0 - 1 = -1 to 0. OutPrefix counts for pmDefault alone, so a mailing list message with a
  // prefix still goes one step down.
  int32_t p = Priority;
  switch (Modifier) {
    case pmDefault:
      if (!OutPrefix.empty()) ++p;
      break;
    case pmMailingList:
    case pmBackupDomain:
      --p;
      break;
    case pmDistributedDomain:
      ++p;
      break;
  }
  return static_cast<TSpoolPriority>(std::clamp(p, 0, kSpoolPriorities - 1));
}

// Applied again at each retry, this takes a message from 4 to 2, then 1, then 0, where it stays.
TSpoolPriority RetryPriority(TSpoolPriority Priority) {
  switch (Priority) {
    case spLow:
      return spLowest;
    case spStandard:
    case SpHigher:
      return spLow;
    case spHighest:
      return spStandard;
    default:
      return Priority;
  }
}

// ---- TMailInfoList and TSpoolItem ----------------------------------------------------

void TMailInfoList::AddItems(TMailInfoList& List, int32_t FromIndex, int32_t ToIndex) {
  const int32_t count = static_cast<int32_t>(List.FItems.size());
  const int32_t from = FromIndex < 0 ? 0 : FromIndex;
  // An empty List gives a last index of -1 and the loop does not run. Moving an entry out leaves a
  // null pointer in its place, so the indexes stay valid for the DeleteRange that follows; places
  // already null are skipped.
  const int32_t to = ToIndex < 0 ? count - 1 : std::min(ToIndex, count - 1);
  for (int32_t i = from; i <= to; ++i)
    if (List.FItems[static_cast<size_t>(i)]) FItems.push_back(std::move(List.FItems[static_cast<size_t>(i)]));
}

void TMailInfoList::DeleteRange(int32_t FromIndex, int32_t ToIndex) {
  const int32_t count = static_cast<int32_t>(FItems.size());
  const int32_t from = std::max(FromIndex, 0);
  // A negative ToIndex does not mean the last entry here, as it does in AddItems: it ends below
  // from and nothing is removed. For 2 to 4 the erase runs from begin + 2 up to but not including
  // begin + 5, three entries.
  const int32_t to = std::min(ToIndex, count - 1);
  if (from > to) return;
  FItems.erase(FItems.begin() + from, FItems.begin() + to + 1);
}

std::unique_ptr<TMailInfo> TMailInfoList::PopFirst() {
  if (FItems.empty()) return nullptr;
  // The pointer is moved out first because pop_front destroys the front element. A place emptied
  // by AddItems would come out as nullptr, just like an empty list, so DeleteRange has to run
  // before anything is popped.
  std::unique_ptr<TMailInfo> first = std::move(FItems.front());
  FItems.pop_front();
  return first;
}

bool TSpoolItem::PrepareForSending(std::string& Value, std::unique_ptr<TMailInfo>& MailInfo) {
  MailInfo = PopFirst();
  if (!MailInfo) return false;
  // The whole path: a cut one names no file, and its message would stay
  // claimed.
  Value = MailInfo->FileName;
  return true;
}

// ---- TSpoolManager: names, counts, folders, settings -----------------------------------

TSpoolManager::TSpoolManager()
    : SenderLimitSettings(std::make_shared<TDomainOutgoingLimitsSettings>(true)),
      RecipientLimitSettings(std::make_shared<TDomainOutgoingLimitsSettings>(false)) {}

// Returns "" without an outgoing folder, and callers test for that. Priority 4 gives the outgoing
// folder followed by "priority_4/".
std::string TSpoolManager::GetPriorityQueuePath(TSpoolPriority sp) const {
  const std::string outgoing = MailFlowSettings().OutgoingPath;
  if (outgoing.empty()) return std::string();
  char name[32];
  std::snprintf(name, sizeof name, kPriorityFolderFormat, static_cast<unsigned>(sp));
  return FolderWithDelimiter(outgoing) + name + "/";
}

std::vector<std::pair<std::string, int32_t>> TSpoolManager::GetOutgoingDirectories() const {
  std::vector<std::pair<std::string, int32_t>> folders;
  // The p + 1 keeps 0 free for the outgoing folder itself. Without an outgoing folder the six
  // entries still come, with empty paths.
  for (int p = 0; p < kSpoolPriorities; ++p)
    folders.emplace_back(GetPriorityQueuePath(static_cast<TSpoolPriority>(p)), p + 1);
  folders.emplace_back(MailFlowSettings().OutgoingPath, 0);
  return folders;
}

std::string TSpoolManager::ConstructMailFilename(const TSMTPConnection& SMTPConnection, TDateTime DeferredDelivery,
                                                 const std::string& OutPrefix) {
  const TSpoolPriority priority =
      AdjustPriority(PriorityFromMessage(SMTPConnection.FileName), SMTPConnection.PriorityModifiers, OutPrefix);
  const std::string folder = GetPriorityQueuePath(priority);
  if (folder.empty() || !ForceDirectory(folder, true)) return std::string();
  // The name is claimed as ".tm$", which no claim scan takes; the waiting
  // name it will be renamed to must be free too, or a message of another
  // process that counted in step would be overwritten.
  for (int attempt = 0; attempt < kSpoolNameAttempts; ++attempt) {
    const std::string claimed = UniqueFileName(folder, kQueueClaimedExtension, true, OutPrefix);
    if (claimed.empty()) return std::string();
    std::string path = claimed;
    if (DeferredDelivery != 0) {
      // Rewrites path into the retry name in the slot folder, while claimed keeps the name that
      // exists on disk, so the file still has to be moved from one to the other.
      SetRetryFileName(path, DeferredDelivery, 1, priority, false);
      // A retry pass of another process may remove the slot folder while it
      // is empty: it is made again once.
      if (!MoveFileUtf8(claimed, path, true) &&
          !(ForceDirectory(SpoolPathFolder(path), true) && MoveFileUtf8(claimed, path, true))) {
        // Removes the empty claimed file, which would otherwise stay behind without a message.
        DeleteFileUtf8(claimed, true);
        return std::string();
      }
    }
    // Tested while the claimed file exists, so the name is already held. On a clash the claim is
    // given up and the next round asks for another name.
    if (!FileExistsUtf8(WaitingFileName(path), true)) return path;
    DeleteFileUtf8(path, true);
  }
  return std::string();
}

int32_t TSpoolManager::ItemsToSend() {
  const TMailFlowSettings& settings = MailFlowSettings();
  std::vector<std::string> folders = {settings.OutgoingPath};
  if (!settings.RetryPath.empty()) folders.push_back(RetrySlotFolder(MailFlowNow(), false));
  for (int p = 0; p < kSpoolPriorities; ++p) folders.push_back(GetPriorityQueuePath(static_cast<TSpoolPriority>(p)));
  size_t count = 0;
  for (const std::string& folder : folders)
    if (!folder.empty()) count += SpoolFolderFiles(folder, kQueueWaitingMask).size();
  // The sum is kept as size_t and capped, so a huge count cannot turn negative in the cast.
  return static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
}

void TSpoolManager::GetStats(int64_t& FSize, int64_t& FMSGs) const {
  FSize = 0;
  FMSGs = 0;
  const std::string outgoing = MailFlowSettings().OutgoingPath;
  TDirectoryCache* cache = TDirectoryCache::Instance();
  // The cache call is handed the outputs themselves, so they are zeroed again when it reports
  // failure.
  if (!cache || outgoing.empty() || !cache->GetDirectoryStats(outgoing, FSize, FMSGs, false)) FSize = FMSGs = 0;
}

void TSpoolManager::ReloadSettings() {
  // Taken before the files are read: if new settings are published meanwhile, the stored pointer
  // no longer matches and Limits reloads once more. The pointer serves for comparison and is not
  // dereferenced.
  const void* snapshot = &MailFlowSettings();
  auto sender = std::make_shared<TDomainOutgoingLimitsSettings>(true);
  auto recipient = std::make_shared<TDomainOutgoingLimitsSettings>(false);
  // Never a file of the process's current folder.
  if (IsAbsolutePath(ConfigPath())) {
    sender->LoadFromFile(ConfigFilePath(kSenderLimitsExceptionsFile, "", false));
    recipient->LoadFromFile(ConfigFilePath(kRecipientLimitsExceptionsFile, "", false));
  }
  // The files were read without the lock, so CS is held just for the swap, which keeps both
  // settings and the snapshot mark in step.
  std::lock_guard<std::mutex> guard(CS);
  SenderLimitSettings = std::move(sender);
  RecipientLimitSettings = std::move(recipient);
  FSettingsRead = snapshot;
}

// Takes CS itself, and so does ReloadSettings, so the caller must not hold it: std::mutex is not
// recursive. For the same reason the first guard ends before the reload.
void TSpoolManager::Limits(TLimits& Sender, TLimits& Recipient) {
  bool stale;
  {
    std::lock_guard<std::mutex> guard(CS);
    stale = FSettingsRead != &MailFlowSettings();
  }
  if (stale) ReloadSettings();
  std::lock_guard<std::mutex> guard(CS);
  Sender = SenderLimitSettings;
  Recipient = RecipientLimitSettings;
}

void TSpoolManager::ResetFileNames() {
  const TMailFlowSettings& settings = MailFlowSettings();
  if (const std::string queue = settings.MDAQueuePath; !queue.empty()) {
    // Has to come before the envelope check below: a message still named ".tm$" would look missing
    // there, and its envelope would be deleted.
    UnclaimFolder(queue);
    for (const std::string& name : SpoolFolderFiles(queue, "*.dat")) {
      // Cuts the four characters of ".dat", so "a1.dat" is checked against the message "a1.tmp".
      const std::string message = queue + name.substr(0, name.size() - 4) + kQueueWaitingExtension;
      if (!FileExistsUtf8(message, true)) DeleteFileUtf8(queue + name, true);
    }
  }
  UnclaimFolder(settings.OutgoingPath);
  UnclaimFolder(settings.RetryPath);
  for (const std::string& slot : ListRetrySlots()) UnclaimFolder(settings.RetryPath + slot + "/");
  for (int p = 0; p < kSpoolPriorities; ++p) UnclaimFolder(GetPriorityQueuePath(static_cast<TSpoolPriority>(p)));
}

void TSpoolManager::Test(std::istream& Input) {
  std::string line;
  for (int round = 0; round < kSpoolTestRounds; ++round) {
    // The item is destroyed at once. It is fetched before the first line is read, so even an empty
    // Input causes one hand-out.
    GetFirstItem(false, false);
    if (!std::getline(Input, line)) break;
  }
}

TSpoolManager* SpoolManager() { return gSpoolManager; }

void InitializeSpoolManagerUnit() {
  if (!gSpoolManager) gSpoolManager = new TSpoolManager;
}

void FinalizeSpoolManagerUnit() {
  delete gSpoolManager;
  // Cleared so that SpoolManager() returns nullptr again and a later initialization can create a
  // new manager.
  gSpoolManager = nullptr;
}

}  // namespace gs
