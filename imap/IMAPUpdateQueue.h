// The process's writer of the folders' "flagsext.dat" journals: callers queue
// the message files they put into a folder (or "*" for a whole folder), a
// worker thread appends the names per folder and asks the IMAP service to
// drop what it caches of the journal. Also the object that answers the
// runtime core's two IMAP slots of IDirectoryCache and hands the other eight
// to the directory cache served before it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/ThreadTools.h"
#include "net/PipeObjs.h"

namespace gs {

inline constexpr const char* kFlagsExtFileName = "flagsext.dat";
inline constexpr const char* kFlagsFileName = "flags.dat";
inline constexpr const char* kJournalWriteFailed = "Could not write to ";
inline constexpr const char* kUpdateQueueException = "Exception in IMAP Update Queue ";
// The IMAP service (the POP3 service's process) and its request word.
inline constexpr uint8_t kIMAPServiceType = 1;
inline constexpr uint32_t kInvalidatePipeTimeoutMs = 5000;
inline constexpr int32_t kUpdateQueueIdleMs = 300;
inline constexpr int32_t kUpdateQueueRetryStepMs = 300;
// How long the finalisation may spend writing what is still queued.
inline constexpr int32_t kUpdateQueueDrainMs = 3000;

// The pending journal lines of one folder.
class TImapUpdateQueueEntry : public TObject {
public:
  explicit TImapUpdateQueueEntry(bool ADoCheck) : DoCheck(ADoCheck) {}
  // Monotonic milliseconds from which it may be written; 0: at once.
  int64_t TimeStamp = 0;
  int32_t DelayMS = 0;
  bool DoCheck;
  std::vector<std::string> FileNames;
};

// A monotonic clock in milliseconds (tests replace it).
using TUpdateQueueClock = int64_t (*)();

class TIMAPUpdateQueue : public TSafeThread {
public:
  // Start false: no worker runs, the owner calls ProcessNext itself.
  explicit TIMAPUpdateQueue(bool Start = true);
  ~TIMAPUpdateQueue() override;

  // FilePath's folder ("/" or "\" between levels) is the key; its last name
  // (may be "*") joins the folder's entry. A delay above 0 pushes the due
  // time of the whole entry.
  void Add(const std::string& FilePath, bool DoCheck, int32_t DelayMS);
  // Writes the first due entry (all entries, due or not, with IgnoreDelay);
  // True when one was taken off the queue.
  bool ProcessNext(std::unique_ptr<TPipeClient>& Pipe, bool IgnoreDelay = false);
  // Writes what is queued until nothing is left or TimeLimitMs has passed
  // (the worker must be stopped); False when entries remain.
  bool Drain(int32_t TimeLimitMs);
  int32_t PendingFolders();

  TUpdateQueueClock Clock;

protected:
  void Execute() override;

private:
  void Requeue(const std::string& Key, TImapUpdateQueueEntry& Entry);

  std::mutex CS;
  std::deque<std::string> Queue;
  THashGenericCollection<TImapUpdateQueueEntry> Hash;
  std::unique_ptr<TPipeClient> FPipe;
};

// Queues one file (or "*" for its folder) without delay; True when queued.
bool QueueIMAPUpdate(const std::string& FilePath, bool DoCheck);
// Queues a rescan of Folder, and with Recursive of every subfolder whose name
// does not start with ".".
void QueueIMAPFolderUpdate(const std::string& Folder, bool Recursive, bool DoCheck);
// The process's queue (nullptr until the first QueueIMAPUpdate).
TIMAPUpdateQueue* IMAPUpdateQueue();

// The folder key of a path: its folder with "/" between levels and at the
// end, and the last name.
void SplitUpdatePath(const std::string& FilePath, std::string& Key, std::string& Name);

// Serves the IMAP slots of the runtime's directory cache; the finalisation
// writes what is still queued (bounded) and puts the served cache back.
void InitializeIMAPUpdateQueue();
void FinalizeIMAPUpdateQueue();

}  // namespace gs
