// Unit FastLoggingUnit: the fast logger takes log lines off the calling
// threads into time-ordered caches, one per log type. One worker per process
// empties them: in the control service it writes lines older than two
// seconds to the daily files; in every other process it packs the caches
// into one batch and forwards it to the control service, which feeds it to
// its own fast logger, so one process writes all files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"

namespace gs {

inline constexpr uint32_t kLogBatchCommand = 4130;
inline constexpr uint8_t kLogBatchLines = 3;
inline constexpr uint8_t kLogBatchDelete = 4;
inline constexpr size_t kLogRecordHeaderSize = 13;
inline constexpr size_t kLogDeleteMessageSize = 10;
inline constexpr const char* kLogBatchAcknowledge = "1";
inline constexpr uint32_t kFastLoggerWriteIntervalMs = 2000;
inline constexpr uint32_t kFastLoggerResendIntervalMs = 100;
inline constexpr TDateTime kFastLoggerCutoffDays = 2.0 / 86400.0;

struct TFastLoggerCacheItem {
  TFastLoggerCacheItem(TDateTime FDate_, std::string Line_) : FDate(FDate_), Line(std::move(Line_)) {}
  // True when the other stamp is not later than this one (equal counts as newer).
  bool IsNewerThan(const TFastLoggerCacheItem& item) const { return item.FDate <= FDate; }
  bool IsNewerThan(TDateTime FDate_) const { return FDate_ <= FDate; }
  // Appends the 13-byte record header and the line.
  void Serialize(std::string& Sbuilder, TLogType lt) const;

  TDateTime FDate;
  std::string Line;
};

// The lines of one log type, ordered by stamp; equal stamps keep arrival order.
class TFastLoggerCache {
public:
  void EnlistLine(TDateTime FDate, std::string Line);
  void Clear();
  const TFastLoggerCacheItem* FindFirst();
  const TFastLoggerCacheItem* FindNext();
  bool IsEmpty() const { return Len == 0; }
  int64_t Size() const { return Len; }
  size_t Count() const { return OrderedList.size(); }
  // Removes and returns the lines stamped before OlderThanDate. Len stays:
  // it counts what was enlisted since the last Clear.
  std::string CutString(TDateTime OlderThanDate);

private:
  void InsertSorted(TFastLoggerCacheItem item);

  size_t Iterator = 0;
  int64_t Len = 0;
  std::deque<TFastLoggerCacheItem> OrderedList;
};

// One decoded record of a lines message.
struct TLogBatchRecord {
  TDateTime Stamp = 0;
  TLogType Type = ltSMTP;
  std::string Text;
};

// Decodes a lines message (kind byte 3). Records with a type outside 0..49
// are skipped, a negative length ends the walk, and a record cut short by the
// end of the message (a malformed tail) is dropped. False when anything was
// skipped or dropped, or the message is not a lines message.
bool DecodeLogBatch(std::string_view data, std::vector<TLogBatchRecord>& records);
std::string EncodeLogDelete(TLogType lt, TDateTime FDate);

class TFastLogger {
public:
  TFastLogger();
  ~TFastLogger();
  TFastLogger(const TFastLogger&) = delete;
  TFastLogger& operator=(const TFastLogger&) = delete;

  // Enlists a line; never blocks on I/O. The first line starts the worker.
  void AddLine(TDateTime FDate, TLogType lType, std::string Line);
  // The receiving end of command 4130: one batch message. False when it was
  // ignored or partly rejected.
  bool AddString(std::string_view Data);
  // The next lines message of this process; waits until there is one (or
  // the logger is terminated: then "").
  std::string WaitExport();
  bool DeleteLog(TLogType lt, TDateTime FDate);
  bool WriteLog(TLogType lt, const std::string& Data, TDateTime FDate);
  void CloseLog(TLogType lt, bool DoLock);
  // Stops the worker. Lines still cached are written (control process) or
  // sent once more (other processes) before it ends, so they are not lost.
  void Terminate(bool Waiting);
  bool Terminated() const { return FTerminated.load(); }

  // For the workers and tests.
  std::string ExportLines();
  bool CutOlderLines(std::string (&lines)[kLogTypeCount], TDateTime olderThan);
  size_t CachedCount(TLogType lt);
  bool IsControlProcess() const { return FControl; }
  // Tests run the writing thread on their own clock and pace.
  using TClock = TDateTime (*)();
  void SetClock(TClock clock) { FClock.store(clock); }
  void SetWriteInterval(uint32_t ms) { FWriteInterval.store(ms); }
  TDateTime Now() const { return FClock.load()(); }

private:
  class TWritingThread;
  class TProcessingThread;
  friend class TWritingThread;
  friend class TProcessingThread;

  void RotatedLogName(TLogType lt, std::string& name);
  std::string DayFileName(TLogType lt, TDateTime FDate);
  void SetEvent();
  void ResetEvent();
  // Waits until the event is set or the logger is terminated.
  void WaitEvent();
  void SleepUnlessTerminated(uint32_t ms);

  TFastLoggerCache Caches[kLogTypeCount];
  std::mutex CS;
  std::mutex WriteCS;
  std::mutex FEventLock;
  std::condition_variable FEventSignal;
  bool FEvent = false;
  std::mutex FWorkerLock;  // starting and stopping the worker
  TThreadPtr<TWritingThread> FWritingThread;
  TThreadPtr<TProcessingThread> FProcessingThread;
  std::atomic<TClock> FClock{NowLocal};
  std::atomic<uint32_t> FWriteInterval{kFastLoggerWriteIntervalMs};
  bool ProcessingThreadStarted = false;  // under CS
  int FileHandles[kLogTypeCount];
  int64_t FileSizes[kLogTypeCount] = {};
  int32_t LogRotationIndices[kLogTypeCount] = {};
  std::atomic<bool> FTerminated{false};
  bool FControl = false;  // decided when the worker starts
};

// The control service's side of command 4130 on one accepted connection of
// its command socket: refuses a peer of another user, then feeds every batch
// to the logger and acknowledges it with "1" (a malformed batch is logged and
// dropped, and acknowledged too: sending it again would not mend it). Returns
// when the peer closes, a wait passes timeoutMs (0: no limit) or a frame is
// too long.
void ServeLogBatches(int fd, TFastLogger& logger, uint32_t timeoutMs);

// The process's fast logger (made by the unit's start-up; null before).
TFastLogger* FastLogger();

void InitializeFastLoggingUnit();
void FinalizeFastLoggingUnit();

}  // namespace gs
