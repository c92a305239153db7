// The store files of one IMAP folder: the message index ("imapindex.dat"),
// the folder counters ("flags.dat"), the expunged list
// ("imapexpunged.dat"), the time stamp of the last index save and the
// pending-change list ("flagsext.dat") that others append to. Loading them
// into a folder's store object, saving them back, and the tests that decide
// whether the store's copy in memory is still current.
//
// Files go through the process's small-files cache when it keeps one;
// otherwise they are written to a temporary name, synced, renamed over the
// target and the folder synced, so a file is never left half-written and a
// failed save keeps the old file whole. Every size change on disk is told
// to the directory cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "imap/IMAPShared.h"
#include "imap/IMAPUpdateQueue.h"
#include "imap/MailboxLock.h"
#include "imap/UIDSequences.h"
#include "platform/VclBase.h"

namespace gs {

class TMessageStoreItem;

inline constexpr const char* kIMAPFlagsFile = kFlagsFileName;
inline constexpr const char* kIMAPExpungedFile = "imapexpunged.dat";
inline constexpr const char* kIMAPTimestampSuffix = ".timestamp";
inline constexpr const char* kIMAPFlagsExtFile = kFlagsExtFileName;
inline constexpr const char* kIMAPTempSuffix = ".tmp";
// Logged (error log) with a path when the mail root cannot be reached.
inline constexpr const char* kIOProblem = "I/O Problem: %s is not accessible.";
inline constexpr const char* kIOProblemPrefix = "IMAP ";
// The retries of a save that keeps failing.
inline constexpr int32_t kIMAPSaveRetries = 16;

// The counters of "flags.dat".
struct TMailboxCounters {
  uint32_t MailboxFlags = 0;
  uint32_t MailboxUID = 0;
  uint32_t MailboxUIDValidity = 0;
  TDateTime MailboxNextFileSync = 0;
  int64_t MailboxSaveCounter = 0;
  int64_t MailboxModSeq = 0;
};
// Reads the file's text: lines split at LF, trimmed, empty ones dropped.
TMailboxCounters ParseMailboxCounters(std::string_view Text);
// The file's text: five CRLF-separated lines, no line end after the last.
std::string MailboxCountersText(const TMailboxCounters& Counters);
// The fourth non-empty line ("" when there is none).
std::string MailboxSaveCounterLine(std::string_view Text);

// What the folder's store object holds beyond its files: its item list and
// the groupware link. The store object serves it.
class IMailboxItemList {
public:
  // Forgets every item (and what refers to them).
  virtual void ForgetItems() = 0;
  // Room for Count more items, asked for before the lines of a load.
  virtual void ReserveItems(size_t /*Count*/) {}
  // The item of an index line, created or, merging, updated; nullptr when
  // the line is refused.
  virtual TMessageStoreItem* AddIndexLine(bool Merge, std::string_view Line) = 0;
  virtual int32_t GetItemCount() = 0;
  virtual TMessageStoreItem* GetItem(int32_t I) = 0;
  // The linked groupware folder's change id; False without a link.
  virtual bool GWLinkGetChangeID(int32_t& ChangeID) = 0;

protected:
  ~IMailboxItemList() = default;
};

class TMailboxStoreFiles : public TMailboxStoreLocks {
public:
  explicit TMailboxStoreFiles(IMailboxItemList& Items) : FItems(Items) {}

  std::string GetBasePath(bool Plain) const;
  // The groupware forms copy the shared index or counters to the user's
  // name when that does not exist yet.
  std::string GetIndexFileName();
  std::string GetFlagsFileName();
  std::string GetExpungedFileName() const;
  std::string GetTimestampFileName();

  bool LoadBox(bool Merge, TIMAPFilesContents* IMAPFiles);
  bool LoadIndex(TIMAPFilesContents* IMAPFiles, bool Merge);
  bool LoadFlags(TIMAPFilesContents* IMAPFiles, bool ReadOnly);
  bool LoadExpungedDB(TIMAPFilesContents* IMAPFiles);
  bool SaveBox(TIMAPLockInfo* LockInfo);
  bool SaveFlags(TIMAPFilesContents* IMAPFiles);
  bool SaveIndex(TIMAPFilesContents* IMAPFiles);
  bool SaveExpungedDB(TIMAPFilesContents* IMAPFiles);
  bool IndexIsActual(bool IsLocked, TIMAPFilesContents* IMAPFiles);
  bool DiskIsActual(TIMAPFilesContents* IMAPFiles);
  bool FixUIDViolation(TIMAPFilesContents* IMAPFiles);
  bool AssignMissingModSeqs();

  // The counters handed out; both set LocalChanges.
  uint32_t NextUID();
  uint64_t NextModSeq();
  // Records UID as expunged at a new mod-sequence unless it is already.
  void AddExpungedUID(uint32_t UID);
  // Forgets the items and the load: the store must read its files again.
  void ClearItems();

  int32_t FCounter = 0;
  TDateTime LastActualTime = 0;
  int32_t GWChangeID = 0;
  int64_t MailboxSaveCounter = 0;
  std::string MyEmail;
  bool GWMode = false;
  bool Loaded = false;
  bool LocalChanges = false;
  bool FullResyncNeeded = false;
  bool UnassignedModSeq = false;
  uint32_t MailboxUID = 0;
  uint32_t MailboxFlags = 0;
  uint32_t MailboxUIDValidity = 0;
  int64_t MailboxModSeq = 0;
  TDateTime MailboxNextFileSync = 0;
  bool UIDViolation = false;
  bool IsSelected = false;
  TExpungedDB ExpungedDB;

private:
  bool LoadIndexOnce(TIMAPFilesContents* IMAPFiles, bool Merge);
  bool LoadFlagsOnce(TIMAPFilesContents* IMAPFiles);
  // The groupware form of a file name: the user's copy, made from the
  // shared file when missing.
  std::string UserFileName(const char* Name);
  TMailboxCounters Counters() const;
  void SetCounters(const TMailboxCounters& Counters);

  IMailboxItemList& FItems;
};

// What a save uses to move its temporary file over the target (the
// write-through move unless a test puts another in; nullptr: the default).
using TIMAPStoreFileMover = bool (*)(const std::string& Source, const std::string& Target);
void SetIMAPStoreFileMover(TIMAPStoreFileMover Mover);

}  // namespace gs
