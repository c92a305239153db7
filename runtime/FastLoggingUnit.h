// Unit FastLoggingUnit: the fast logger takes log lines off the calling
// threads into time-ordered caches, one per log type. One worker per process
// empties them: in the control service it writes lines older than two
// seconds to the daily files; in every other process it packs the caches
// into one batch and forwards it to the control service, which feeds it to
// its own fast logger, so one process writes all files.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"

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
  static void Serialize(std::string& Sbuilder, TLogType lt, TDateTime FDate, std::string_view Line);

  TDateTime FDate;
  std::string Line;
};

// The lines of one log type, ordered by stamp; equal stamps keep arrival order.
// The text of the lines is copied into chunks of about 64 KiB, each with an
// index of stamps, offsets and lengths in line order: enlisting a line costs
// a copy and no allocation of its own, and a cut hands whole chunks over.
class TFastLoggerCache {
public:
  struct TEntry {
    TDateTime FDate;
    size_t Offset;
    size_t Length;
  };
  struct TChunk {
    std::string Bytes;
    std::vector<TEntry> Entries;  // in line order from First on
    size_t First = 0;             // the entries before it were cut
    std::string_view Text(const TEntry& entry) const {
      return std::string_view(Bytes).substr(entry.Offset, entry.Length);
    }
    TDateTime LastDate() const { return Entries.back().FDate; }
  };
  // Lines handed over by a cut, in order.
  using TLines = std::vector<TChunk>;

  void EnlistLine(TDateTime FDate, std::string_view Line);
  void Clear();
  const TFastLoggerCacheItem* FindFirst();
  const TFastLoggerCacheItem* FindNext();
  bool IsEmpty() const { return Len == 0; }
  size_t ChunkCount() const { return Chunks.size(); }
  size_t SpareCount() const { return Spare.size(); }
  // True when the first count chunks hold only lines stamped before date.
  bool HoldsChunksBefore(size_t count, TDateTime date) const {
    return count > 0 && Chunks.size() >= count && Chunks[count - 1].LastDate() < date;
  }
  int64_t Size() const { return Len; }
  size_t Count() const;
  // Removes and returns the lines stamped before OlderThanDate. Len stays:
  // it counts what was enlisted since the last Clear.
  std::string CutString(TDateTime OlderThanDate);
  // The same cut, handing the lines over in chunks instead of as one text:
  // the logger's lock is held only while they move, not while they are joined.
  void CutLines(TDateTime OlderThanDate, TLines& out);
  // Hands every line over in order and clears the cache.
  void TakeAll(TLines& out);
  // The text of the lines, in order.
  static std::string JoinLines(const TLines& lines);
  static void AppendLines(const TLines& lines, std::string& out);
  // The text of the lines as runs of adjacent bytes, in order: lines
  // enlisted in order make one run a chunk.
  static void ForEachRun(const TLines& lines, const std::function<void(std::string_view)>& run);
  static size_t TextSize(const TLines& lines);
  // A line of a cut where it lies in its chunk.
  struct TLineRef {
    TDateTime FDate;
    std::string_view Text;
  };
  // The lines of several cuts, each in stamp order, in one order by stamp
  // (equal stamps: the earlier source first), as references into the
  // sources' chunks: nothing is copied, and the chunks must outlive out.
  static void Merge(const std::vector<const TLines*>& sources, std::vector<TLineRef>& out);
  // Takes back the chunks of a cut, emptied, for new lines: a steady stream
  // of lines reuses memory already in the process (no fresh pages, no
  // return of memory and faulting it in again). The chunks it does not keep
  // go to dropped when given, for the caller to free once it has let go of
  // the cache's lock (freeing may call the kernel).
  void Recycle(TLines& used, TLines* dropped = nullptr);
  // Keeps no more spare chunks than twice what the cuts since the last trim
  // handed over (the lines enlisted while a cut is written need as many
  // again): a quiet cache gives its memory back. The writing thread trims
  // once a pass; callers' passes come too often to tell a quiet cache by.
  // The chunks given back go to dropped as with Recycle.
  void TrimSpares(TLines* dropped = nullptr);

private:
  static constexpr size_t kChunkBytes = 64 * 1024;

  size_t IterChunk = 0;
  size_t IterEntry = 0;
  int64_t Len = 0;
  std::vector<TChunk> Chunks;  // few: a cut takes every chunk but the newest
  std::vector<TChunk> Spare;   // emptied chunks for new lines
  size_t CutChunks = 0;        // handed over since the last TrimSpares
  std::optional<TFastLoggerCacheItem> Current;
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

  // Enlists a line. The first line starts the worker. In the control
  // process a caller whose shard holds more than a few chunks of lines due
  // for writing writes a pass itself: the writing thread has fallen behind.
  void AddLine(TDateTime FDate, TLogType lType, std::string_view Line);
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

  static constexpr size_t kShardCount = 8;
  // The lines of one cut of every shard, left in the chunks the shards'
  // caches put them in. A type whose lines came from more than one shard
  // gets their order by stamp as references into those chunks, so a merge
  // copies no text: the file gets the runs by one gather write. The chunks
  // go back to their shards (RecycleLines) once the lines are written.
  struct TCut {
    TFastLoggerCache::TLines Lines[kShardCount][kLogTypeCount];
    std::vector<TFastLoggerCache::TLineRef> Order[kLogTypeCount];
    // The one shard a type's lines came from, kNone, or kMerged (see Order).
    static constexpr uint8_t kNone = 0xFF;
    static constexpr uint8_t kMerged = kShardCount;
    uint8_t Source[kLogTypeCount];

    TCut() { std::fill(std::begin(Source), std::end(Source), kNone); }
    // The type's lines in order, and as runs of adjacent bytes in order.
    void ForEachLine(int type, const std::function<void(TDateTime, std::string_view)>& line) const;
    void ForEachRun(int type, const std::function<void(std::string_view)>& run) const;
    size_t TextSize(int type) const;
  };

  // For the workers and tests.
  std::string ExportLines();
  bool CutOlderLines(std::string (&lines)[kLogTypeCount], TDateTime olderThan);
  // The same cut, which the writing thread writes as it is and then hands
  // back with RecycleLines.
  bool CutOlderLines(TCut& cut, TDateTime olderThan, bool trimSpares = true);
  void RecycleLines(TCut& cut);
  bool WriteLines(TLogType lt, const TCut& cut, TDateTime FDate);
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
  // Opens the day's file when needed, writes through write(fd, written) and
  // rotates past the size limit.
  bool WriteToFile(TLogType lt, TDateTime FDate, const std::function<bool(int, int64_t&)>& write);
  std::string DayFileName(TLogType lt, TDateTime FDate);
  void SetEvent();
  void ResetEvent();
  // Waits until the event is set or the logger is terminated.
  void WaitEvent();
  // Also ends when a caller asks for a pass (WakeWriter).
  void SleepUnlessTerminated(uint32_t ms);
  void WakeWriter();

  // Callers enlist into one of several shards, each with its own lock,
  // chosen once per thread (one that fewest running threads hold): many
  // threads logging at once do not queue on one lock. The writing thread cuts one shard at a time, the export takes
  // every shard's lock; both merge the shards' lines by stamp outside them.
  //
  // A shard's lock is held for a line's copy or a cut's moves of chunks: a
  // waiter spins a while, then yields its processor, then naps, rather than
  // sleeping in the kernel until woken; and the holder lets go by a plain
  // store, so the caller's path has no second atomic exchange (one that
  // would wait for the line just copied to reach the cache).
  class TShardLock {
  public:
    bool try_lock() {
      return !State.load(std::memory_order_relaxed) && !State.exchange(true, std::memory_order_acquire);
    }
    void lock() {
      if (!try_lock()) LockSlowly();
    }
    void unlock() { State.store(false, std::memory_order_release); }

  private:
    void LockSlowly();
    std::atomic<bool> State{false};
  };
  struct alignas(64) TShard {
    TShardLock CS;
    TFastLoggerCache Caches[kLogTypeCount];
  };
  TShard& CallerShard();
  void LockShards();
  void UnlockShards();
  // The control process's writing, under FPassLock: a pass writes the lines
  // older than two seconds to the day's files (and closes them after a day
  // change). The writing thread runs one each interval, and so does a
  // caller that finds its shard's backlog too long (HelpWrite), so that a
  // log written faster than one thread can write stays bounded.
  void WritePass(bool trimSpares);
  void FlushRest();
  void WriteCut(TDateTime day);  // FCut's lines, then its chunks handed back
  void CloseAll();
  // A caller's pass for the backlog of its shard's cache: none when a pass
  // that ran while it waited for the pass lock has written it.
  void HelpWrite(TShard& shard, TLogType lt);
  // Notes which shard each type's lines came from, and merges the types
  // that more than one shard holds lines of.
  static void GatherShards(TCut& cut);

  std::unique_ptr<TShard[]> Shards{new TShard[kShardCount]};
  std::mutex WriteCS;
  std::vector<struct iovec> FRuns;  // under WriteCS: a gather write's runs
  std::mutex FPassLock;
  TDateTime FDay = 0;                      // under FPassLock
  std::unique_ptr<TCut> FCut{new TCut()};  // under FPassLock; its room kept from pass to pass
  std::atomic<bool> FCallersWrite{false};  // while the writing thread runs
  std::atomic<bool> FWriteSoon{false};     // a caller's backlog wants a pass before the interval is up
  std::mutex FEventLock;
  std::condition_variable FEventSignal;
  bool FEvent = false;
  std::mutex FWorkerLock;  // starting and stopping the worker
  TThreadPtr<TWritingThread> FWritingThread;
  TThreadPtr<TProcessingThread> FProcessingThread;
  std::atomic<TClock> FClock{NowLocal};
  std::atomic<uint32_t> FWriteInterval{kFastLoggerWriteIntervalMs};
  std::atomic<bool> ProcessingThreadStarted{false};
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

// The process's fast logger (made by the unit's start-up; null before):
// FastLogger(), declared with the log writer (CommandUnitLog.h).

void InitializeFastLoggingUnit();
void FinalizeFastLoggingUnit();

}  // namespace gs
