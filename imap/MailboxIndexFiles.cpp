/*
 * Moves a folder's index, counters and expunged list between memory and their files, repairs UID
 * numbering on the way in, and tells whether the copy in memory is still current. LoadBox reads
 * index, counters and expunged list in that order, because each later step is checked against
 * numbers the earlier ones brought; SaveBox writes the counters first. Reads go through
 * ReadStoreFile and writes of the three files through WriteStoreFile, which hide whether the cache
 * or the disk is used. Saves leave two marks, a time stamp beside the index and a save counter in
 * the flags file, and IndexIsActual compares both with the store's own values. The table of recent
 * UID validities is shared by all folders of the process and guarded by a mutex.
 */
#include "imap/MailboxIndexFiles.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MessageStoreItem.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

constexpr const char* kLoadIndexEmptyPath = "IMAP: Error during load of index, Empty Path";
constexpr const char* kLoadIndexError = "IMAP: Error during Loading Index ";
constexpr const char* kLoadFlagsEmptyPath = "IMAP: Error during load of flags, Empty Path";
constexpr const char* kLoadFlagsError = "IMAP: Error during Loading Flags";
constexpr const char* kUIDViolationByItem = "IMAP: UID violation by an Item (%u<=%u), fixing %s";
constexpr const char* kUIDViolationDetected = "IMAP: UID violation detected (%u<%u), fixing %s";
constexpr const char* kUIDViolationFixing = "IMAP: UID violation fixing (%u<%u), fixing %s";
constexpr const char* kLoadedIndex = "Loaded index %s, %u lines, final number=%u, read bytes=%u";
constexpr const char* kSaveNotLoaded = "IMAP: Error during saving of mailbox, not loaded: ";
constexpr const char* kSaveFlagsEmptyPath = "IMAP: Error during save of flags - empty path";
constexpr const char* kSaveFlagsError = "IMAP: Error during save of flags %s, err=%d";
constexpr const char* kFlagsRetrying = "Could not move saved Flags %s, retrying";
constexpr const char* kFlagsMoveFailed = "Could not move saved Flags %s, err=%d";
constexpr const char* kSaveIndexEmptyPath = "IMAP: Error during save of index, Empty Path";
constexpr const char* kSaveIndexError = "IMAP: Error during save of index ";
constexpr const char* kIndexTempFailed = "Could not save index %s into temp file";
constexpr const char* kIndexRetrying = "Could not move saved index %s, retrying";
constexpr const char* kIndexMoveError = "IMAP: Error during move of saved index %s, err=%d";
constexpr const char* kIndexMoveFailed = "Could not move saved index %s";
constexpr const char* kSavedIndex =
    "Saved index %s, %u lines, saved number=%u, projected filesize=%u, real filesize=%u ";
constexpr const char* kSaveExpungedError = "IMAP: Error during save of expungd DB ";
constexpr const char* kExpungedTempFailed = "Could not save expunged db %s into temp file";
constexpr const char* kExpungedRetrying = "Could not move saved expunged db %s, retrying";
constexpr const char* kExpungedMoveError = "IMAP: Error during move of savedexpunged DB %s, err=%d";
constexpr const char* kExpungedMoveFailed = "Could not move saved expunged DB %s";

constexpr const char* kLoadIndexRetryPerf = "TMessageStoreObject.LoadIndex - Retry Wait- ";
constexpr const char* kLoadIndexPerf = "TMessageStoreObject.LoadIndex - ";
constexpr const char* kLoadFlagsRetryPerf = "TMessageStoreObject.LoadFlags - Retry Wait- ";
constexpr const char* kLoadFlagsPerf = "TMessageStoreObject.LoadFlags -";
constexpr const char* kLoadExpungedRetryPerf = "TMessageStoreObject.LoadExpunmgedDB - Retry Wait- ";
constexpr const char* kSaveBoxPerf = "TMessageStoreObject.SaveBox - ";

// TDateTime counts in days while the flags file keeps whole milliseconds, so the next sync time is
// scaled by this both ways.
constexpr double kMsPerDay = 86400000.0;

// Atomic because a mover may be set while other threads are saving; nullptr selects
// MoveFileWriteThrough.
constinit std::atomic<TIMAPStoreFileMover> gMover{nullptr};

bool PerfOn() { return IsPerfLogLevel(1); }

void Pause(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Local time packed into a DOS stamp, which has two-second steps. File stamps and LastActualTime
// must come from the same local clock, or IndexIsActual would compare unlike values.
int32_t DosNow() { return DateTimeToFileDate(NowLocal()); }

// A validity is a DOS time stamp, so a folder removed and made again within
// its two seconds would get the validity it had and hand out its UIDs again.
// The validities handed out lately are kept by the counters file they went
// to; one that is older than now needs no keeping, since now is greater.
// When every slot is taken, the evicted value becomes a floor for all.
struct TGivenValidity {
  // Only the hash of the file name is kept, so an entry has a fixed size. Two names with the same
  // hash share a slot, which does no more than give one of them a later validity than it needed.
  size_t FileHash;
  // Zero marks a free slot, which is why an expired entry is simply reset.
  uint32_t Validity;
};
constexpr size_t kGivenValiditySlots = 64;
constinit std::mutex gGivenLock;
constinit TGivenValidity gGiven[kGivenValiditySlots] = {};
// Greatest validity pushed out of a full table, 0 when there is none. It stands in for the files
// no longer listed, so it has to hold for every file until the clock has passed it.
constinit uint32_t gGivenFloor = 0;

// The next DOS time stamp after Stamp (an undecodable one just counts on).
uint32_t NextDosStamp(uint32_t Stamp) {
  // The stamp is a packed date and time, not a count of seconds, so adding 1 to it could give an
  // impossible time. It is therefore decoded, moved on and packed again.
  TDateTime time = 0;
  if (TryFileDateToDateTime(static_cast<int32_t>(Stamp), time)) {
    // Three seconds: past the next two-second step whatever the rounding.
    const auto next = static_cast<uint32_t>(DateTimeToFileDate(time + 3.0 / 86400.0));
    // Guards the promise that the result is greater than Stamp, should the packed date not have
    // moved forward.
    if (next > Stamp) return next;
  }
  return Stamp + 1;
}

// The first request for a file returns the current stamp. A second one within the same two-second
// step finds its slot still holding that stamp and gets the stamp of a later step, and a third
// gets one later still. The result can thus run ahead of the clock, and the entry stays until the
// clock has passed it.
uint32_t NewUIDValidity(const std::string& FlagsFile) {
  const auto now = static_cast<uint32_t>(DosNow());
  const size_t hash = std::hash<std::string>()(FlagsFile);
  std::lock_guard<std::mutex> guard(gGivenLock);
  // Once the clock is past the floor, the current stamp alone is greater than anything evicted, so
  // the floor can go.
  if (gGivenFloor < now) gGivenFloor = 0;
  uint32_t last = gGivenFloor;
  TGivenValidity* slot = nullptr;
  TGivenValidity* lowest = &gGiven[0];
  for (TGivenValidity& given : gGiven) {
    // Expiring entries during the search frees their slots at once, so a live entry is evicted
    // only when all slots hold values not yet passed.
    if (given.Validity < now) given = {};
    if (given.Validity != 0 && given.FileHash == hash) {
      slot = &given;
      last = std::max(last, given.Validity);
    }
    // A free slot has validity 0 and so wins over any live one; otherwise the smallest value is
    // evicted, which raises the floor least.
    if (given.Validity < lowest->Validity) lowest = &given;
  }
  if (!slot) {
    slot = lowest;
    if (slot->Validity != 0) gGivenFloor = std::max(gGivenFloor, slot->Validity);
    // The floor may just have risen, and the evicted entry could belong to a file asking again
    // later, so the new value must already lie above it.
    last = std::max(last, gGivenFloor);
  }
  const uint32_t validity = last == 0 ? now : std::max(now, NextDosStamp(last));
  *slot = {hash, validity};
  return validity;
}

// The next LF-separated line, trimmed, from Pos on; False at the end.
bool NextLine(std::string_view Text, size_t& Pos, std::string_view& Line) {
  // Pos may end one past the size of Text after a last line without LF, hence the test with < and
  // not with !=. Trimming everything up to the blank also removes the CR of a CRLF. Line points
  // into Text, which must outlive it.
  while (Pos < Text.size()) {
    size_t end = Text.find('\n', Pos);
    if (end == std::string_view::npos) end = Text.size();
    std::string_view line = Text.substr(Pos, end - Pos);
    Pos = end + 1;
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ') line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
    if (!line.empty()) {
      Line = line;
      return true;
    }
  }
  return false;
}

uint32_t ReadHex(std::string_view Field) { return static_cast<uint32_t>(HexToInt(std::string(Field))); }

// A decimal read up to the first character that is no part of a number.
int64_t ReadDecimal(std::string_view Field) {
  int64_t value = 0;
  const char* first = Field.data();
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over.
  if (!Field.empty() && Field.front() == '+') ++first;
  // On failure from_chars leaves value alone, so an empty, non-numeric or overflowing field reads
  // as 0, while "12x" reads as 12.
  std::from_chars(first, Field.data() + Field.size(), value);
  return value;
}

// Missing is a normal state, that of a new folder, and lets a load go on with defaults. Failed
// means the file is there but could not be read in full, and makes the loaders wait and try once
// more.
enum class TStoreRead { Missing, Read, Failed };

enum TStoreFileKind { sfIndex, sfFlags, sfExpunged };

// The IsSet flags tell a file that was read and found empty from one not read yet, so testing the
// content for emptiness would not do.
bool HeldContent(const TIMAPFilesContents* Files, TStoreFileKind Kind, std::string& Content) {
  if (!Files) return false;
  switch (Kind) {
    case sfIndex:
      if (!Files->IMAPIndexFileIsSet()) return false;
      Content = Files->IMAPIndexFile();
      return true;
    case sfFlags:
      if (!Files->IMAPFlagsFileIsSet()) return false;
      Content = Files->IMAPFlagsFile();
      return true;
    case sfExpunged:
      if (!Files->IMAPExpungedFileIsSet()) return false;
      Content = Files->IMAPExpungedFile();
      return true;
  }
  return false;
}

void HoldContent(TIMAPFilesContents* Files, TStoreFileKind Kind, const std::string& Content) {
  if (!Files) return;
  switch (Kind) {
    case sfIndex:
      Files->SetIMAPIndexFile(Content);
      break;
    case sfFlags:
      Files->SetIMAPFlagsFile(Content);
      break;
    case sfExpunged:
      Files->SetIMAPExpungedFile(Content);
      break;
  }
}

// A store file from the lock database's copy, the small-files cache or the
// disk; what was read is kept in Files.
TStoreRead ReadStoreFile(const std::string& Name, TIMAPFilesContents* Files, TStoreFileKind Kind,
                         std::string& Content) {
  // A held copy wins without a look at cache or disk. Whoever changes one of these files must
  // therefore update the held copy too, as the Save methods do after a successful write.
  if (HeldContent(Files, Kind, Content)) return TStoreRead::Read;
  TSmallFilesCache* cache = IMAPStoreFilesCache();
  if (cache) {
    // A negative file time is how the cache reports a file that does not exist.
    if (cache->GetFileTime(Name) < 0) return TStoreRead::Missing;
    if (!cache->GetFile(Name, Content)) return TStoreRead::Failed;
  } else {
    if (!FileExistsUtf8(Name, true)) return TStoreRead::Missing;
    bool shortRead = true;  // stays set when the file cannot be opened
    Content = LoadFileToString(Name, false, true, false, &shortRead);
    if (shortRead) return TStoreRead::Failed;
  }
  // Only a complete read is kept; after Missing or Failed nothing is held, so a retry really reads
  // again.
  HoldContent(Files, Kind, Content);
  return TStoreRead::Read;
}

bool MoveStoreFile(const std::string& Source, const std::string& Target) {
  // Loaded once into a local, so that the pointer tested is the pointer called even if another
  // thread changes it in between.
  const TIMAPStoreFileMover mover = gMover.load();
  return mover ? mover(Source, Target) : MoveFileWriteThrough(Source, Target, true);
}

// A negative OldSize means the file is new and its full size is added. Otherwise only the
// difference is passed on: a file growing from 100 to 130 bytes reports 30, one shrinking to 90
// reports -10.
void TellDirectoryCache(const std::string& Name, int64_t Size, int64_t OldSize) {
  IDirectoryCache* dirCache = DirectoryCache();
  if (!dirCache) return;
  if (OldSize < 0)
    dirCache->AddFile(Name, Size, false);
  else
    dirCache->AddFile(Name, Size - OldSize, true);
}

// After TempFailed the target has not been touched. MoveFailed also stands for a cache that kept
// refusing the file, since that path has no temporary file.
enum class TStoreWrite { Written, TempFailed, MoveFailed };

// A whole file through the small-files cache, or on disk through the
// temporary name and the write-through move; each failing cache write or
// move is retried up to 16 times, 1, 2, ... times the retry step apart.
// A move that keeps failing leaves the old file as it was and takes the
// temporary file away.
TStoreWrite WriteStoreFile(const std::string& Target, const std::string& Text, const char* RetryLine,
                           bool& ViaCache) {
  const int32_t step = IMAPStoreSettings().SaveRetryStepMs;
  TSmallFilesCache* cache = IMAPStoreFilesCache();
  ViaCache = cache != nullptr;
  if (cache) {
    bool stored = cache->AddFile(Target, Text, false);
    // The waits grow with each attempt, so a save that fails to the end makes 17 tries and sleeps
    // 1+2+...+16 = 136 steps in all, on the calling thread.
    for (int32_t attempt = 1; !stored && attempt <= kIMAPSaveRetries; ++attempt) {
      IMAPStoreLog(FormatAnsi(RetryLine, {Target}));
      Pause(step * attempt);
      stored = cache->AddFile(Target, Text, false);
    }
    return stored ? TStoreWrite::Written : TStoreWrite::MoveFailed;
  }
  const std::string temp = Target + kIMAPTempSuffix;
  // Writing the temporary file is not retried; only the move is, since the target may be held open
  // by another reader for a moment.
  if (!SaveStringToFile(Text, temp, false, false, true, false)) {
    DeleteFileUtf8(temp, true);
    return TStoreWrite::TempFailed;
  }
  // Must be read before the move, which replaces the target and with it the old size needed for
  // the directory cache.
  const int64_t oldSize = FileSizeByName(Target, true);
  bool moved = MoveStoreFile(temp, Target);
  for (int32_t attempt = 1; !moved && attempt <= kIMAPSaveRetries; ++attempt) {
    IMAPStoreLog(FormatAnsi(RetryLine, {Target}));
    Pause(step * attempt);
    moved = MoveStoreFile(temp, Target);
  }
  if (!moved) {
    // Deleting the temporary file can overwrite the thread's last error, and the callers log that
    // error after this returns, so it is saved and put back.
    const uint32_t err = GetLastOsError();
    DeleteFileUtf8(temp, true);
    SetLastOsError(err);
    return TStoreWrite::MoveFailed;
  }
  TellDirectoryCache(Target, static_cast<int64_t>(Text.size()), oldSize);
  return TStoreWrite::Written;
}

}  // namespace

void SetIMAPStoreFileMover(TIMAPStoreFileMover Mover) { gMover.store(Mover); }

// ---- "flags.dat" ---------------------------------------------------------------------

TMailboxCounters ParseMailboxCounters(std::string_view Text) {
  TMailboxCounters counters;
  std::string_view lines[5];
  size_t count = 0, pos = 0;
  std::string_view line;
  while (count < 5 && NextLine(Text, pos, line)) lines[count++] = line;
  // Flags, UID and validity are the minimum. With fewer than two lines every counter stays 0, and
  // validity 0 later makes LoadFlags assign a new one. The remaining three lines are optional,
  // each defaulting to 0.
  if (count < 2) return counters;
  counters.MailboxFlags = ReadHex(lines[0].substr(0, 8));
  // The first line holds two fixed columns of eight hex digits: "0000000100000010" is flags 1 and
  // UID 16. The min keeps substr from throwing std::out_of_range when the line is shorter than the
  // first column.
  counters.MailboxUID = ReadHex(lines[0].substr(std::min<size_t>(8, lines[0].size()), 8));
  // The file holds the validity less one, and MailboxCountersText subtracts it again. In 32-bit
  // arithmetic a validity of 0 is written as FFFFFFFF and wraps back to 0 here.
  counters.MailboxUIDValidity = ReadHex(lines[1].substr(0, 8)) + 1;
  if (count > 2) counters.MailboxNextFileSync = static_cast<double>(ReadDecimal(lines[2])) / kMsPerDay;
  if (count > 3) counters.MailboxSaveCounter = ReadDecimal(lines[3]);
  if (count > 4) counters.MailboxModSeq = ReadDecimal(lines[4]);
  return counters;
}

std::string MailboxCountersText(const TMailboxCounters& Counters) {
  std::string text;
  text.reserve(80);
  text += HexText(Counters.MailboxFlags, 8);
  text += HexText(Counters.MailboxUID, 8);
  text += "\r\n";
  text += HexText(static_cast<uint32_t>(Counters.MailboxUIDValidity - 1), 8);
  text += "\r\n";
  const double ms = std::round(Counters.MailboxNextFileSync * kMsPerDay);
  // Converting an infinity or a NaN to an integer is undefined in C++, so such a sync time is
  // written as 0. Half a day, 0.5, becomes 43200000.
  text += std::to_string(std::isfinite(ms) ? static_cast<int64_t>(ms) : 0);
  text += "\r\n";
  text += std::to_string(Counters.MailboxSaveCounter);
  text += "\r\n";
  text += std::to_string(Counters.MailboxModSeq);
  return text;
}

// Lets IndexIsActual look at the counter on file without parsing, and so without overwriting, the
// counters in memory.
std::string MailboxSaveCounterLine(std::string_view Text) {
  size_t pos = 0;
  std::string_view line;
  for (int i = 0; i < 4; ++i)
    if (!NextLine(Text, pos, line)) return std::string();
  return std::string(line);
}

// ---- names -----------------------------------------------------------------------

std::string TMailboxStoreFiles::GetBasePath(bool Plain) const {
  // In groupware mode the users' files lie side by side in one folder, told apart by this prefix.
  // File names are appended directly, so Path has to end with its separator.
  if (GWMode && !Plain) return Path + MyEmail + "_";
  return Path;
}

std::string TMailboxStoreFiles::UserFileName(const char* Name) {
  const std::string user = GetBasePath(false) + Name;
  // The copy is made only once; from then on the user's file goes its own way. If there is no
  // shared file or the copy fails, the user's name is returned all the same and the load then
  // finds the file missing.
  if (!FileExistsUtf8(user, true)) {
    const std::string shared = Path + Name;
    if (FileExistsUtf8(shared, true) && CopyFileUtf8(shared, user, false, true, true)) {
      TellDirectoryCache(user, FileSizeByName(user, true), -1);
      // A cache that learnt the user's file was missing must read it again.
      if (TSmallFilesCache* cache = IMAPStoreFilesCache()) cache->Invalidate(user);
    }
  }
  return user;
}

std::string TMailboxStoreFiles::GetIndexFileName() {
  return GWMode ? UserFileName(kIMAPIndexFile) : Path + kIMAPIndexFile;
}

std::string TMailboxStoreFiles::GetFlagsFileName() {
  return GWMode ? UserFileName(kIMAPFlagsFile) : Path + kIMAPFlagsFile;
}

// Unlike the index and the counters, the expunged list is not copied from a shared file, so a new
// groupware user starts with none.
std::string TMailboxStoreFiles::GetExpungedFileName() const { return GetBasePath(false) + kIMAPExpungedFile; }

std::string TMailboxStoreFiles::GetTimestampFileName() { return GetIndexFileName() + kIMAPTimestampSuffix; }

// ---- counters handed out -------------------------------------------------------------

uint32_t TMailboxStoreFiles::NextUID() {
  LocalChanges = true;
  // MailboxUID is the last UID given out, not the next one, so a folder starting at 0 hands out 1
  // first.
  return ++MailboxUID;
}

uint64_t TMailboxStoreFiles::NextModSeq() {
  LocalChanges = true;
  return static_cast<uint64_t>(++MailboxModSeq);
}

void TMailboxStoreFiles::AddExpungedUID(uint32_t UID) {
  // The test comes first so that a UID already listed uses up no mod-sequence.
  if (!ExpungedDB.ContainsUID(UID)) ExpungedDB.AddUID(NextModSeq(), UID);
}

void TMailboxStoreFiles::ClearItems() {
  // Zero makes IndexIsActual answer False at its first test, which forces the next LoadBox to
  // read. The UID, validity and mod-sequence counters stay until LoadFlags replaces them.
  LastActualTime = 0;
  MailboxSaveCounter = 0;
  Loaded = false;
  GWChangeID = 0;
  FItems.ForgetItems();
}

TMailboxCounters TMailboxStoreFiles::Counters() const {
  // Filled by position, so the order must follow the declaration of TMailboxCounters. Swapping two
  // fields of the same type would still compile.
  return {MailboxFlags, MailboxUID, MailboxUIDValidity, MailboxNextFileSync, MailboxSaveCounter, MailboxModSeq};
}

void TMailboxStoreFiles::SetCounters(const TMailboxCounters& Counters) {
  MailboxFlags = Counters.MailboxFlags;
  MailboxUID = Counters.MailboxUID;
  MailboxUIDValidity = Counters.MailboxUIDValidity;
  MailboxNextFileSync = Counters.MailboxNextFileSync;
  MailboxSaveCounter = Counters.MailboxSaveCounter;
  MailboxModSeq = Counters.MailboxModSeq;
}

// ---- loading ---------------------------------------------------------------------

bool TMailboxStoreFiles::LoadIndexOnce(TIMAPFilesContents* IMAPFiles, bool Merge) {
  const std::string name = GetIndexFileName();
  std::string text;
  switch (ReadStoreFile(name, IMAPFiles, sfIndex, text)) {
    case TStoreRead::Failed:
      IMAPStoreError(kLoadIndexError + name);
      return false;
    case TStoreRead::Missing:
      // A missing index is taken for a new folder only if the mail root can be reached. Otherwise
      // a volume that is offline would look like an empty mailbox.
      if (!ForceDirectory(ServerSettings().MailPath, true)) {
        IMAPStoreError(kIOProblemPrefix + FormatAnsi(kIOProblem, {name}));
        return false;
      }
      FullResyncNeeded = true;
      // Makes the LoadFlags that follows renumber the folder and give it a new validity, since
      // UIDs known to clients can no longer be matched to messages.
      UIDViolation = true;
      return true;
    case TStoreRead::Read:
      break;
  }
  const bool perf = PerfOn();
  const uint32_t start = perf ? TickCount() : 0;
  // An upper bound: one more than the LFs, because the last line may have none. A merge works on a
  // list that is already filled and skips this.
  if (!Merge) FItems.ReserveItems(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  uint32_t lines = 0, previous = 0;
  bool first = true;
  size_t pos = 0;
  std::string_view line;
  while (NextLine(text, pos, line)) {
    ++lines;
    TMessageStoreItem* item = FItems.AddIndexLine(Merge, line);
    if (!item) continue;
    // UIDs must rise strictly from line to line. For 5, 9, 9 the third line sets the violation;
    // for 5, 9, 7, 8 only the 7 does, as 8 is compared with 7. Loading goes on regardless, because
    // the repair needs all the items.
    if (!first && item->UID() <= previous) {
      UIDViolation = true;
      IMAPStoreError(FormatAnsi(kUIDViolationByItem, {item->UID(), previous, name}));
    }
    previous = item->UID();
    first = false;
  }
  IMAPStoreLog(FormatAnsi(kLoadedIndex, {name, lines, static_cast<uint32_t>(FItems.GetItemCount()),
                                         static_cast<uint32_t>(text.size())}));
  if (perf) LogPerformance(static_cast<int32_t>(TickCount() - start), kLoadIndexPerf + name, true);
  return true;
}

// A failed read is tried once more after LoadRetryWaitMs. Without Merge the old items are dropped
// first; with it they stay and the lines read update them.
bool TMailboxStoreFiles::LoadIndex(TIMAPFilesContents* IMAPFiles, bool Merge) {
  if (Path.empty()) {
    IMAPStoreError(kLoadIndexEmptyPath);
    return false;
  }
  if (!Merge) ClearItems();
  if (LoadIndexOnce(IMAPFiles, Merge)) return true;
  const int32_t wait = IMAPStoreSettings().LoadRetryWaitMs;
  Pause(wait);
  if (PerfOn()) LogPerformance(wait, kLoadIndexRetryPerf + Path, true);
  if (!Merge) ClearItems();
  return LoadIndexOnce(IMAPFiles, Merge);
}

bool TMailboxStoreFiles::LoadFlagsOnce(TIMAPFilesContents* IMAPFiles) {
  const std::string name = GetFlagsFileName();
  std::string text;
  switch (ReadStoreFile(name, IMAPFiles, sfFlags, text)) {
    case TStoreRead::Failed:
      IMAPStoreError(kLoadFlagsError + name);
      return false;
    case TStoreRead::Missing: {
      if (!ForceDirectory(ServerSettings().MailPath, true)) {
        IMAPStoreError(kIOProblemPrefix + FormatAnsi(kIOProblem, {name}));
        return false;
      }
      MailboxFlags = 0;
      MailboxUID = 0;
      MailboxUIDValidity = 0;
      MailboxModSeq = 0;
      // The zeroed validity and UID are not final: LoadFlags, unless read-only, turns them into a
      // new validity and, if the index has items, into new UIDs.
      FullResyncNeeded = true;
      break;
    }
    case TStoreRead::Read:
      SetCounters(ParseMailboxCounters(text));
      break;
  }
  return true;
}

// Has to run after LoadIndex, since it compares the UID counter with the last item loaded. With
// ReadOnly the counters are taken as they stand, and nothing is repaired or written.
bool TMailboxStoreFiles::LoadFlags(TIMAPFilesContents* IMAPFiles, bool ReadOnly) {
  if (Path.empty()) {
    IMAPStoreError(kLoadFlagsEmptyPath);
    return false;
  }
  const bool perf = PerfOn();
  const uint32_t start = perf ? TickCount() : 0;
  bool loaded = LoadFlagsOnce(IMAPFiles);
  if (!loaded) {
    const int32_t wait = IMAPStoreSettings().LoadRetryWaitMs;
    Pause(wait);
    if (perf) LogPerformance(wait, kLoadFlagsRetryPerf + Path, true);
    loaded = LoadFlagsOnce(IMAPFiles);
  }
  if (!loaded) return false;
  if (!ReadOnly) {
    const int32_t count = FItems.GetItemCount();
    const uint32_t lastUID = count > 0 ? FItems.GetItem(count - 1)->UID() : 0;
    // In a rising list the last item has the highest UID. With a counter of 7 and a last UID of 9,
    // NextUID would give out 8 and then 9 a second time. A counter of 0 comes from a missing or
    // fresh file and is repaired without an error line.
    if (count > 0 && MailboxUID < lastUID) {
      if (MailboxUID != 0)
        IMAPStoreError(FormatAnsi(kUIDViolationDetected, {MailboxUID, lastUID, GetFlagsFileName()}));
      UIDViolation = true;
    }
    if (UIDViolation) {
      if (MailboxUID != 0 && count > 0)
        IMAPStoreError(FormatAnsi(kUIDViolationFixing, {MailboxUID, lastUID, GetFlagsFileName()}));
      // The fix gives the folder a new validity and saves it.
      FixUIDViolation(IMAPFiles);
    } else if (MailboxUIDValidity == 0) {
      // The index is in order and only the validity is absent, so the items keep their UIDs. It is
      // saved at once, as the next load would otherwise invent a different one.
      MailboxUIDValidity = NewUIDValidity(GetFlagsFileName());
      SaveFlags(IMAPFiles);
    }
  }
  if (perf) LogPerformance(static_cast<int32_t>(TickCount() - start), kLoadFlagsPerf + GetFlagsFileName(), true);
  return true;
}

// Needs MailboxModSeq and MailboxUID as loaded by LoadFlags, because the list is checked against
// both.
bool TMailboxStoreFiles::LoadExpungedDB(TIMAPFilesContents* IMAPFiles) {
  if (Path.empty()) return false;
  const std::string name = GetExpungedFileName();
  auto attempt = [&] {
    std::string text;
    switch (ReadStoreFile(name, IMAPFiles, sfExpunged, text)) {
      case TStoreRead::Failed:
        return false;
      case TStoreRead::Missing:
        ExpungedDB.Compress();
        return true;
      case TStoreRead::Read:
        ExpungedDB.LoadFromString(text);
        return true;
    }
    return false;
  };
  bool loaded = attempt();
  if (!loaded) {
    const int32_t wait = IMAPStoreSettings().LoadRetryWaitMs;
    Pause(wait);
    if (PerfOn()) LogPerformance(wait, kLoadExpungedRetryPerf + Path, true);
    loaded = attempt();
  }
  if (!loaded) return false;
  // A list that does not fit the counters is dropped in all places it could come back from: the
  // disk, the cache, and the held copy that ReadStoreFile asks first.
  if (!ExpungedDB.IsConsistent(static_cast<uint64_t>(MailboxModSeq), MailboxUID)) {
    DeleteFileUtf8(name, true);
    if (TSmallFilesCache* cache = IMAPStoreFilesCache()) cache->Invalidate(name);
    if (IMAPFiles) IMAPFiles->SetIMAPExpungedFile(std::string());
    ExpungedDB.Compress();
  }
  // The list starts at a mod-sequence of its own.
  if (ExpungedDB.Count() == 0) AddExpungedUID(0);
  return true;
}

bool TMailboxStoreFiles::LoadBox(bool Merge, TIMAPFilesContents* IMAPFiles) {
  if (Loaded && IndexIsActual(true, IMAPFiles)) return true;
  // SaveIndex writes only items whose Counter equals FCounter, so an item still carrying an older
  // number is left out of the next save. The number must rise before LoadIndex, because a repair
  // within LoadFlags already saves the index.
  ++FCounter;
  UnassignedModSeq = false;
  bool ok = LoadIndex(IMAPFiles, Merge) && LoadFlags(IMAPFiles, false);
  // Must follow LoadFlags, which replaces MailboxModSeq: numbers taken earlier would continue from
  // an outdated counter. It must precede LoadExpungedDB, which checks against the final value.
  if (ok && UnassignedModSeq) AssignMissingModSeqs();
  ok = ok && LoadExpungedDB(IMAPFiles);
  if (ok) {
    Loaded = true;
    LastActualTime = NowLocal();
  } else {
    // With Loaded cleared SaveBox refuses to write, so a partly loaded list cannot replace the
    // files.
    Loaded = false;
    --FCounter;
  }
  return ok;
}

bool TMailboxStoreFiles::FixUIDViolation(TIMAPFilesContents* IMAPFiles) {
  // Mod-sequences start afresh while UIDs go on from the current counter. With MailboxUID 7 and
  // three items, the UIDs become 8, 9, 10 and the mod-sequences 2, 3, 4.
  MailboxModSeq = 1;
  const int32_t count = FItems.GetItemCount();
  for (int32_t i = 0; i < count; ++i) {
    TMessageStoreItem* item = FItems.GetItem(i);
    item->FixUID(NextUID());
    item->FixModSeq(NextModSeq());
  }
  // The index goes out before the counters. If the process stops in between, the file still has
  // the old UID counter, lower than the last UID in the index, and the next LoadFlags repeats the
  // repair.
  SaveIndex(IMAPFiles);
  // The items now have other UIDs, and in IMAP only a changed validity tells clients to discard
  // the ones they remember.
  MailboxUIDValidity = NewUIDValidity(GetFlagsFileName());
  SaveFlags(IMAPFiles);
  // Left set, the flag would make the next LoadFlags renumber the folder again.
  UIDViolation = false;
  return true;
}

bool TMailboxStoreFiles::AssignMissingModSeqs() {
  const int32_t count = FItems.GetItemCount();
  for (int32_t i = 0; i < count; ++i) {
    TMessageStoreItem* item = FItems.GetItem(i);
    // 0 means that no mod-sequence was assigned; items that have one keep it, so clients do not
    // see them as changed.
    if (item->ModSeq() == 0) item->FixModSeq(NextModSeq());
  }
  return true;
}

// ---- saving ----------------------------------------------------------------------

bool TMailboxStoreFiles::SaveFlags(TIMAPFilesContents* IMAPFiles) {
  if (Path.empty()) {
    IMAPStoreError(kSaveFlagsEmptyPath);
    return false;
  }
  if (!DirectoryExistsUtf8(Path, true)) return false;
  // Raised before the text is built, so the file carries the new number. Another store that loaded
  // the folder earlier then finds its own counter lower and knows it is outdated.
  ++MailboxSaveCounter;
  const std::string text = MailboxCountersText(Counters());
  const std::string name = GetFlagsFileName();
  bool viaCache = false;
  const TStoreWrite written = WriteStoreFile(name, text, kFlagsRetrying, viaCache);
  if (viaCache) {
    if (written == TStoreWrite::Written)
      IMAPStoreFilesCache()->SetFileTime(name, DosNow());
    else
      IMAPStoreError(FormatAnsi(kSaveFlagsError, {name, static_cast<int32_t>(GetLastOsError())}));
  } else if (written == TStoreWrite::TempFailed) {
    IMAPStoreError(FormatAnsi(kSaveFlagsError, {name, static_cast<int32_t>(GetLastOsError())}));
  } else {
    if (written == TStoreWrite::MoveFailed)
      IMAPStoreError(FormatAnsi(kFlagsMoveFailed, {name, static_cast<int32_t>(GetLastOsError())}));
    FileSetDateUtf8(name, DosNow(), true);
  }
  if (written != TStoreWrite::Written) return false;
  // Updated only after a successful write, so that later reads through the held copy see what is
  // on file.
  if (IMAPFiles) IMAPFiles->SetIMAPFlagsFile(text);
  return true;
}

bool TMailboxStoreFiles::SaveIndex(TIMAPFilesContents* IMAPFiles) {
  if (Path.empty()) {
    IMAPStoreError(kSaveIndexEmptyPath);
    return false;
  }
  // A folder that has been removed is not created again by a late save.
  if (!DirectoryExistsUtf8(Path, true)) return false;
  std::string text;
  const int32_t count = FItems.GetItemCount();
  text.reserve(static_cast<size_t>(count) * 64);
  uint32_t lines = 0;
  for (int32_t i = 0; i < count; ++i) {
    const TMessageStoreItem* item = FItems.GetItem(i);
    // Items with an older number were not confirmed by the latest load and are left out, which is
    // how they disappear from the file.
    if (item->Counter() != FCounter) continue;
    item->AppendExportString(text, !IsSelected, GWMode);
    text += "\r\n";
    ++lines;
  }
  const std::string name = GetIndexFileName();
  bool viaCache = false;
  const TStoreWrite written = WriteStoreFile(name, text, kIndexRetrying, viaCache);
  if (written == TStoreWrite::TempFailed) {
    IMAPStoreError(kSaveIndexError + name);
    IMAPStoreLog(FormatAnsi(kIndexTempFailed, {name}));
    return false;
  }
  if (written == TStoreWrite::MoveFailed) {
    IMAPStoreError(FormatAnsi(kIndexMoveError, {name, static_cast<int32_t>(GetLastOsError())}));
    IMAPStoreLog(FormatAnsi(kIndexMoveFailed, {name}));
    return false;
  }
  // The stamp is set after the index is in place, so whoever sees the new time and reloads finds
  // the new index. IndexIsActual looks at this file's time and not at the index's own.
  const std::string stamp = name + kIMAPTimestampSuffix;
  const int32_t now = DosNow();
  const int32_t step = IMAPStoreSettings().StampRetryStepMs;
  if (viaCache) {
    TSmallFilesCache* cache = IMAPStoreFilesCache();
    // Setting the time fails when the cache has no such file; an empty one is then added and the
    // time set again.
    if (!cache->SetFileTime(stamp, now)) {
      Pause(step);
      cache->AddFile(stamp, std::string(), false);
      cache->SetFileTime(stamp, now);
    }
  } else {
    // Asked before anything is written, since the loop below may create the file and the directory
    // cache is to hear of new files only.
    const bool existed = FileExistsUtf8(stamp, true);
    bool stamped = FileSetDateUtf8(stamp, now, true);
    for (int32_t attempt = 1; !stamped && attempt <= kIMAPSaveRetries; ++attempt) {
      Pause(step * attempt);
      // Creates the empty stamp file, or replaces it, so that the next attempt to set its date has
      // something to work on.
      SaveStringToFile(std::string(), stamp, false, false, true, false);
      stamped = FileSetDateUtf8(stamp, now, true);
    }
    if (stamped && !existed) TellDirectoryCache(stamp, 0, -1);
  }
  if (IMAPStoreLogOn())
    IMAPStoreLog(FormatAnsi(kSavedIndex, {name, static_cast<uint32_t>(count), lines,
                                          static_cast<uint32_t>(text.size()),
                                          static_cast<uint32_t>(FileSizeByName(name, true))}));
  if (IMAPFiles) {
    IMAPFiles->SetIMAPIndexFile(text);
    // The same value as on the stamp file, so IndexIsActual can answer from the held copy without
    // going to disk.
    IMAPFiles->SetIMAPIndexTime(now);
  }
  return true;
}

// Changes neither the save counter nor the time stamp, so IndexIsActual does not notice a save of
// this list alone.
bool TMailboxStoreFiles::SaveExpungedDB(TIMAPFilesContents* IMAPFiles) {
  if (Path.empty() || !DirectoryExistsUtf8(Path, true)) return false;
  const std::string text = ExpungedDB.SaveToString();
  const std::string name = GetExpungedFileName();
  bool viaCache = false;
  const TStoreWrite written = WriteStoreFile(name, text, kExpungedRetrying, viaCache);
  if (written == TStoreWrite::TempFailed) {
    IMAPStoreError(kSaveExpungedError + name);
    IMAPStoreLog(FormatAnsi(kExpungedTempFailed, {name}));
    return false;
  }
  if (written == TStoreWrite::MoveFailed) {
    IMAPStoreError(FormatAnsi(kExpungedMoveError, {name, static_cast<int32_t>(GetLastOsError())}));
    IMAPStoreLog(FormatAnsi(kExpungedMoveFailed, {name}));
    return false;
  }
  if (IMAPFiles) IMAPFiles->SetIMAPExpungedFile(text);
  return true;
}

bool TMailboxStoreFiles::SaveBox(TIMAPLockInfo* LockInfo) {
  // A store that is not loaded may hold few items or none, and saving it would replace a good
  // index with that.
  if (!Loaded) {
    IMAPStoreError(kSaveNotLoaded + Path);
    return false;
  }
  const bool perf = PerfOn();
  const uint32_t start = perf ? TickCount() : 0;
  TIMAPFilesContents* files = LockInfo ? LockInfo->ImapFiles.get() : nullptr;
  // The first failure stops the rest. Counters go first: a stop after them leaves a UID counter
  // ahead of the index, which costs only a gap in the numbers. The other way round the index could
  // hold UIDs above the counter, and the next load would renumber the whole folder.
  const bool ok = SaveFlags(files) && SaveIndex(files) && SaveExpungedDB(files);
  // Taken after the stamp was written, so the store's own save does not look like someone else's
  // newer one.
  if (ok) LastActualTime = NowLocal();
  if (perf) LogPerformance(static_cast<int32_t>(TickCount() - start), kSaveBoxPerf + Path, true);
  return ok;
}

// ---- actuality -------------------------------------------------------------------

bool TMailboxStoreFiles::IndexIsActual(bool IsLocked, TIMAPFilesContents* IMAPFiles) {
  if (LastActualTime <= 0) return false;
  int32_t indexTime;
  if (IMAPFiles && IMAPFiles->IMAPIndexTimeIsSet()) {
    indexTime = IMAPFiles->IMAPIndexTime();
  } else {
    const std::string stamp = GetTimestampFileName();
    TSmallFilesCache* cache = IMAPStoreFilesCache();
    indexTime = cache ? cache->GetFileTime(stamp) : FileDateByName(stamp, true);
    if (IMAPFiles) IMAPFiles->SetIMAPIndexTime(indexTime);
  }
  if (indexTime <= 0) return false;
  const int32_t loaded = DateTimeToFileDate(LastActualTime);
  // Both sides are DOS stamps. If the load packs to 10:00:04, a stamp of 10:00:06 means a later
  // save, one of 10:00:02 an earlier one, and 10:00:04 leaves it open, as the save may lie on
  // either side of the load.
  if (indexTime > loaded) return false;
  if (indexTime < loaded) return true;
  // Saved within the two seconds of the load: the save counter decides.
  std::unique_ptr<TIMAPLockInfo> taken;
  if (!IsLocked) {
    taken = LockBox(false);
    // Without the lock the question stays open and the copy in memory counts as current.
    // LastActualTime is not moved, so the next call tests again.
    if (!taken) return true;
  }
  std::string text;
  const bool read = ReadStoreFile(GetFlagsFileName(), IMAPFiles, sfFlags, text) == TStoreRead::Read;
  // The text is already a copy of its own, so the lock need not be held while it is examined.
  if (taken) UnlockBox(taken, false);
  const std::string line = read ? MailboxSaveCounterLine(text) : std::string();
  // With 5 in memory and 6 on file another store has saved since; with 6 on both sides nothing has
  // changed. A file that is missing or has fewer than four lines counts as outdated.
  if (line.empty() || MailboxSaveCounter < ReadDecimal(line)) return false;
  // Moves the load time past the disputed step, so later calls can answer from the stamp alone,
  // without lock or file read.
  LastActualTime = NowLocal();
  return true;
}

bool TMailboxStoreFiles::DiskIsActual(TIMAPFilesContents* IMAPFiles) {
  if (GWMode) {
    int32_t changeId = 0;
    // Without a link there is nothing to compare with, and the store counts as current.
    return !FItems.GWLinkGetChangeID(changeId) || changeId == GWChangeID;
  }
  std::unique_ptr<TIMAPFilesContents> fetched;
  TIMAPFilesContents* files = IMAPFiles;
  if (!files && FIMAPDBLock) {
    // When the caller passes no held copies, those kept with the lock are asked. The fetched
    // object owns them, so it must live until the last use of files.
    fetched = FIMAPDBLock->GetInfo();
    files = fetched.get();
  }
  bool answer;
  if (files && files->IMAPFlagsExtExistsIsSet()) {
    answer = !files->IMAPFlagsExtExists();
  } else {
    const std::string pending = Path + kIMAPFlagsExtFile;
    TSmallFilesCache* cache = IMAPStoreFilesCache();
    // A list of pending changes that is missing or, on disk, empty means nothing waits to be
    // applied. The cache is asked for a time and the disk for a size.
    answer = cache ? cache->GetFileTime(pending) <= 0 : FileSizeByName(pending, true) <= 0;
  }
  // The held flag says that changes are pending, the opposite of the answer, hence the negation.
  if (files) files->SetIMAPFlagsExtExists(!answer);
  return answer;
}

}  // namespace gs
