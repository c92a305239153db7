// The process's background comparison of folders with their directories.
// A folder's store that finds its periodic scan due hands over the message
// files its index knows, each with its recorded time, and carries on; one
// worker thread takes the folders oldest first, lists each directory and
// queues every new, vanished or changed file as an update of the folder
// ("flagsext.dat"), which the store reads at its next refresh. A folder
// already waiting is not queued twice (paths compared ignoring ASCII case).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Components/Lib/ThreadTools.h"

namespace gs {

// Logged (error log) with the folder when a comparison raises.
inline constexpr const char* kSyncFilesException = "Exception in IMAP Sync Files Queue ";

// A message file of a store with its time (packed DOS date and time), as
// the background comparison with the directory takes them.
struct TExistFile {
  std::string Name;
  int32_t Time = 0;
};

// A message file as a directory listing gives it.
struct TMessageFileEntry {
  std::string Name;
  int32_t Time = 0;
  int64_t Size = 0;
};

// One folder waiting: its directory (ending in "/") and the known files.
struct TSyncFilesQueueItem {
  std::string Path;
  std::vector<TExistFile> Files;
};

// Told the full path of each file a comparison finds new, vanished or
// changed.
using TSyncFileReport = std::function<void(const std::string& FilePath)>;

// The directory entries named "*.imap" (extension ignoring case), files
// only, with their times; False when the folder cannot be listed or its
// listing fails part-way (Entries then holds what was read).
bool ListMessageFiles(const std::string& Path, std::vector<TMessageFileEntry>& Entries);

// Compares Path's directory with ExistFiles and reports changed and
// vanished files in the list's order, then new files. A directory that
// cannot be listed (or fails part-way) reports nothing: the comparison is
// left to the next scan rather than calling every file gone. False then.
bool DelayedFileSync(const std::string& Path, const std::vector<TExistFile>& ExistFiles,
                     const TSyncFileReport& Report);
// The same, reporting through the IMAP update queue.
bool DelayedFileSync(const std::string& Path, const std::vector<TExistFile>& ExistFiles);

class TIMAPSyncFilesQueue : public TSafeThread {
public:
  // What the worker does with each folder it takes.
  using TProcessor = std::function<void(const TSyncFilesQueueItem& Item)>;

  // Start false: no worker runs (the owner calls DeQueu itself). Without a
  // processor the worker runs DelayedFileSync.
  explicit TIMAPSyncFilesQueue(bool Start = true, TProcessor Processor = nullptr);
  ~TIMAPSyncFilesQueue() override;

  // Queues a folder on the process's queue, made at the first call. The
  // list is dropped when the folder is already waiting.
  static void Add(const std::string& Path, std::vector<TExistFile> ExistFiles);
  // Stops the process's queue, waits for its worker and frees it with the
  // folders still waiting.
  static void Finalize();

  void Enque(const std::string& Path, std::vector<TExistFile> ExistFiles);
  // The oldest waiting folder; with Recursive, waits for one first (nullptr
  // when the wake-up brought none, e.g. TerminateIt).
  std::unique_ptr<TSyncFilesQueueItem> DeQueu(bool Recursive);
  // Wakes a waiting DeQueu and tells the worker to end.
  void TerminateIt();
  int32_t Waiting();

protected:
  void Execute() override;

private:
  TProcessor FProcessor;
  std::mutex CS;
  std::condition_variable Event;
  bool Signalled = false;
  std::unordered_set<std::string> Hash;  // waiting paths, ASCII lower case
  std::deque<std::unique_ptr<TSyncFilesQueueItem>> FIFO;
};

// The process's queue (nullptr until the first Add).
TIMAPSyncFilesQueue* IMAPSyncFilesQueue();

// The unit: the finalisation stops the process's queue.
void InitializeIMAPSyncFilesQueue();
void FinalizeIMAPSyncFilesQueue();

}  // namespace gs
