#include "runtime/FastLoggingUnit.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "platform/CpuRelax.h"
#include "platform/DateTimeCore.h"
#include "platform/DescriptorIO.h"
#include "platform/ServiceControl.h"
#include "runtime/ServicePipe.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

// The forwarding side waits this long for each step of a call, so that a
// control service that stops answering cannot hold the unload for ever.
constexpr uint32_t kForwardTimeoutMs = 10000;
constexpr const char* kMalformedBatchText = "Malformed log batch dropped (%d bytes)";
constexpr const char* kFastLoggerSource = "FastLogger";

std::atomic<TFastLogger*> gFastLogger{nullptr};

void PutLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

uint64_t GetLE(const char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  return value;
}

void PutDateTime(std::string& out, TDateTime value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  PutLE(out, bits, 8);
}

TDateTime GetDateTime(const char* in) {
  const uint64_t bits = GetLE(in, 8);
  TDateTime value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

constexpr size_t kPrefetchAhead = 512;
// A caller whose shard holds more chunks than this of lines due to be
// written writes a pass itself: the writing thread has fallen behind, and
// the backlog would take fresh memory line by line.
constexpr size_t kBacklogChunks = 4;
// Past this many chunks of due lines a caller wakes the writing thread
// before its interval is up, so that it writes while the callers go on.
constexpr size_t kWakeChunks = 2;
// What one gather write carries at most (but one run whole): writes of many
// megabytes at once cost the callers more than the same bytes in pieces.
constexpr size_t kWriteBatchBytes = 64 * 1024;
// A shard lock's waiter tries this often between yields, and yields this
// often before it sleeps between tries: its callers hold it for one line at
// a time, a cut for some microseconds.
constexpr int kLockSpins = 256;
constexpr int kLockYields = 64;

std::string ControlServiceName() { return ServiceTypeName(stControl, false, false); }

}  // namespace

// ---- cache ----------------------------------------------------------------------

void TFastLoggerCacheItem::Serialize(std::string& Sbuilder, TLogType lt) const { Serialize(Sbuilder, lt, FDate, Line); }

void TFastLoggerCacheItem::Serialize(std::string& Sbuilder, TLogType lt, TDateTime FDate, std::string_view Line) {
  // A 32-bit length cannot carry more; no log line comes near it.
  if (Line.size() > static_cast<size_t>(INT32_MAX)) return;
  PutDateTime(Sbuilder, FDate);
  Sbuilder += static_cast<char>(lt);
  PutLE(Sbuilder, static_cast<uint32_t>(Line.size()), 4);
  Sbuilder += Line;
}

void TFastLoggerCache::EnlistLine(TDateTime FDate, std::string_view Line) {
  Len += static_cast<int64_t>(Line.size());
  // The usual case: not earlier than the newest line, so it goes last.
  size_t at = Chunks.size();
  while (at > 0 && Chunks[at - 1].LastDate() > FDate) --at;
  if (at == Chunks.size()) {
    if (Chunks.empty() || Chunks.back().Bytes.size() + Line.size() > kChunkBytes) {
      if (Spare.empty()) {
        TChunk& chunk = Chunks.emplace_back();
        chunk.Bytes.reserve(kChunkBytes);
        chunk.Entries.reserve(kChunkBytes / 128);
      } else {
        Chunks.push_back(std::move(Spare.back()));
        Spare.pop_back();
      }
    }
    TChunk& chunk = Chunks.back();
    chunk.Entries.push_back({FDate, chunk.Bytes.size(), Line.size()});
    chunk.Bytes += Line;
    // The next lines' room was last touched a whole pass ago: it is fetched
    // now, while the caller makes its next line.
    if (chunk.Bytes.size() + kPrefetchAhead + 128 < chunk.Bytes.capacity()) {
      const char* ahead = chunk.Bytes.data() + chunk.Bytes.size() + kPrefetchAhead;
      __builtin_prefetch(ahead, 1);
      __builtin_prefetch(ahead + 64, 1);
      __builtin_prefetch(ahead + 128, 1);
    }
    return;
  }
  // A late line: after every line of its stamp or earlier, in the first chunk
  // that ends later; its text joins that chunk's bytes.
  TChunk& chunk = Chunks[at];
  const auto position =
      std::upper_bound(chunk.Entries.begin() + static_cast<std::ptrdiff_t>(chunk.First), chunk.Entries.end(), FDate,
                       [](TDateTime stamp, const TEntry& entry) { return stamp < entry.FDate; });
  chunk.Entries.insert(position, TEntry{FDate, chunk.Bytes.size(), Line.size()});
  chunk.Bytes += Line;
}

void TFastLoggerCache::Clear() {
  Chunks.clear();
  Len = 0;
  IterChunk = IterEntry = 0;
}

size_t TFastLoggerCache::Count() const {
  size_t count = 0;
  for (const TChunk& chunk : Chunks) count += chunk.Entries.size() - chunk.First;
  return count;
}

const TFastLoggerCacheItem* TFastLoggerCache::FindFirst() {
  IterChunk = 0;
  IterEntry = Chunks.empty() ? 0 : Chunks[0].First;
  return FindNext();
}

const TFastLoggerCacheItem* TFastLoggerCache::FindNext() {
  while (IterChunk < Chunks.size() && IterEntry >= Chunks[IterChunk].Entries.size()) {
    if (++IterChunk < Chunks.size()) IterEntry = Chunks[IterChunk].First;
  }
  if (IterChunk >= Chunks.size()) return nullptr;
  const TChunk& chunk = Chunks[IterChunk];
  const TEntry& entry = chunk.Entries[IterEntry++];
  Current.emplace(entry.FDate, std::string(chunk.Text(entry)));
  return &*Current;
}

void TFastLoggerCache::CutLines(TDateTime OlderThanDate, TLines& out) {
  out.clear();
  size_t whole = 0;
  while (whole < Chunks.size() && Chunks[whole].LastDate() < OlderThanDate) ++whole;
  for (size_t i = 0; i < whole; ++i) out.push_back(std::move(Chunks[i]));
  Chunks.erase(Chunks.begin(), Chunks.begin() + static_cast<std::ptrdiff_t>(whole));
  CutChunks += whole;
  if (Chunks.empty()) return;
  // The oldest chunk left may hold older lines too: their text is copied out
  // and the chunk starts after them.
  TChunk& chunk = Chunks.front();
  const auto end =
      std::partition_point(chunk.Entries.begin() + static_cast<std::ptrdiff_t>(chunk.First), chunk.Entries.end(),
                           [&](const TEntry& entry) { return entry.FDate < OlderThanDate; });
  const size_t stop = static_cast<size_t>(end - chunk.Entries.begin());
  if (stop == chunk.First) return;
  TChunk& part = out.emplace_back();
  ++CutChunks;
  for (size_t i = chunk.First; i < stop; ++i) {
    const TEntry& entry = chunk.Entries[i];
    part.Entries.push_back({entry.FDate, part.Bytes.size(), entry.Length});
    part.Bytes += chunk.Text(entry);
  }
  chunk.First = stop;
}

void TFastLoggerCache::TakeAll(TLines& out) {
  out.clear();
  CutChunks += Chunks.size();
  out.swap(Chunks);
  Clear();
}

void TFastLoggerCache::ForEachRun(const TLines& lines, const std::function<void(std::string_view)>& run) {
  for (const TChunk& chunk : lines) {
    size_t i = chunk.First;
    while (i < chunk.Entries.size()) {
      const size_t from = chunk.Entries[i].Offset;
      size_t to = from + chunk.Entries[i].Length;
      for (++i; i < chunk.Entries.size() && chunk.Entries[i].Offset == to; ++i) to += chunk.Entries[i].Length;
      if (to > from) run(std::string_view(chunk.Bytes).substr(from, to - from));
    }
  }
}

size_t TFastLoggerCache::TextSize(const TLines& lines) {
  size_t size = 0;
  for (const TChunk& chunk : lines)
    for (size_t i = chunk.First; i < chunk.Entries.size(); ++i) size += chunk.Entries[i].Length;
  return size;
}

void TFastLoggerCache::AppendLines(const TLines& lines, std::string& out) {
  out.reserve(out.size() + TextSize(lines));
  ForEachRun(lines, [&out](std::string_view text) { out += text; });
}

std::string TFastLoggerCache::JoinLines(const TLines& lines) {
  std::string out;
  AppendLines(lines, out);
  return out;
}

void TFastLoggerCache::Recycle(TLines& used, TLines* dropped) {
  for (TChunk& chunk : used) {
    // Only chunks of the usual size: a long line's chunk is let go.
    if (chunk.Bytes.capacity() > 2 * kChunkBytes || chunk.Bytes.capacity() < kChunkBytes) {
      if (dropped) dropped->push_back(std::move(chunk));
      continue;
    }
    chunk.Bytes.clear();
    chunk.Entries.clear();
    chunk.First = 0;
    Spare.push_back(std::move(chunk));
  }
  used.clear();
}

void TFastLoggerCache::TrimSpares(TLines* dropped) {
  const size_t keep = 2 * CutChunks;
  if (dropped) {
    for (size_t i = keep; i < Spare.size(); ++i) dropped->push_back(std::move(Spare[i]));
  }
  if (Spare.size() > keep) Spare.resize(keep);
  CutChunks = 0;
}

void TFastLoggerCache::Merge(const std::vector<const TLines*>& sources, std::vector<TLineRef>& out) {
  out.clear();
  // Each cursor keeps the stamp of its line: lines from threads logging at
  // once alternate, and the cursors are compared for nearly every line.
  struct TCursor {
    const TLines* Lines;
    size_t Chunk = 0;
    size_t Entry = 0;
    TDateTime Stamp = 0;
    bool AtEnd = false;
    void Settle() {  // onto a line, or past the end
      while (Chunk < Lines->size() && Entry >= (*Lines)[Chunk].Entries.size()) {
        if (++Chunk < Lines->size()) Entry = (*Lines)[Chunk].First;
      }
      AtEnd = Chunk >= Lines->size();
      if (!AtEnd) Stamp = (*Lines)[Chunk].Entries[Entry].FDate;
    }
  };
  std::vector<TCursor> cursors;
  cursors.reserve(sources.size());
  size_t total = 0;
  for (const TLines* lines : sources) {
    TCursor& cursor = cursors.emplace_back(TCursor{lines});
    if (!lines->empty()) cursor.Entry = lines->front().First;
    cursor.Settle();
    for (const TChunk& chunk : *lines) total += chunk.Entries.size() - chunk.First;
  }
  out.reserve(total);
  for (;;) {
    // The cursor with the earliest line, and the one that would follow it.
    TCursor* next = nullptr;
    TCursor* second = nullptr;
    for (TCursor& cursor : cursors) {
      if (cursor.AtEnd) continue;
      if (!next || cursor.Stamp < next->Stamp) {
        second = next;
        next = &cursor;
      } else if (!second || cursor.Stamp < second->Stamp) {
        second = &cursor;
      }
    }
    if (!next) return;
    // Its lines go on until one is later than the other cursor's first, or
    // as late when the other is the earlier source.
    const bool beforeEqual = !second || next < second;
    const TDateTime bound = second ? second->Stamp : 0;
    do {
      const TChunk& from = (*next->Lines)[next->Chunk];
      const TEntry& entry = from.Entries[next->Entry++];
      out.push_back({entry.FDate, from.Text(entry)});
      next->Settle();
    } while (!next->AtEnd && (!second || next->Stamp < bound || (beforeEqual && next->Stamp == bound)));
  }
}

std::string TFastLoggerCache::CutString(TDateTime OlderThanDate) {
  TLines lines;
  CutLines(OlderThanDate, lines);
  return JoinLines(lines);
}

// ---- batch messages ---------------------------------------------------------------

bool DecodeLogBatch(std::string_view data, std::vector<TLogBatchRecord>& records) {
  records.clear();
  if (data.empty() || static_cast<uint8_t>(data[0]) != kLogBatchLines) return false;
  bool clean = true;
  size_t p = 1;
  while (data.size() - p >= kLogRecordHeaderSize) {
    const char* header = data.data() + p;
    const TDateTime stamp = GetDateTime(header);
    const uint8_t type = static_cast<uint8_t>(header[8]);
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(GetLE(header + 9, 4)));
    const size_t available = data.size() - p - kLogRecordHeaderSize;
    if (length < 0 || static_cast<uint64_t>(length) > available) {
      // A forged or cut length: nothing after it can be trusted.
      return false;
    }
    if (type >= kLogTypeCount || !std::isfinite(stamp)) {
      clean = false;
    } else {
      records.push_back({stamp, static_cast<TLogType>(type),
                         std::string(data.substr(p + kLogRecordHeaderSize, static_cast<size_t>(length)))});
    }
    p += kLogRecordHeaderSize + static_cast<size_t>(length);
  }
  return clean && p == data.size();
}

std::string EncodeLogDelete(TLogType lt, TDateTime FDate) {
  std::string out;
  out += static_cast<char>(kLogBatchDelete);
  out += static_cast<char>(lt);
  PutDateTime(out, std::floor(FDate));
  return out;
}

// ---- worker threads ------------------------------------------------------------------

class TFastLogger::TWritingThread : public TSafeThread {
public:
  explicit TWritingThread(TFastLogger* parent) : TSafeThread(false), ParentLogger(parent) {}

protected:
  void Execute() override {
    TFastLogger& logger = *ParentLogger;
    // Spares are trimmed once an interval: passes woken by a backlog come
    // too often to tell a quiet cache by (each would leave the callers too
    // few chunks for the lines enlisted while it writes).
    uint64_t trimmed = MonotonicMilliseconds();
    bool first = true;
    while (!IsTerminated()) {
      logger.FWriteSoon.store(false);  // a backlog that grows during the pass wakes the next one at once
      const uint64_t now = MonotonicMilliseconds();
      const bool trim = first || now - trimmed >= logger.FWriteInterval.load();
      if (trim) trimmed = now;
      first = false;
      {
        std::lock_guard<std::mutex> guard(logger.FPassLock);
        logger.WritePass(trim);
      }
      logger.SleepUnlessTerminated(logger.FWriteInterval);
    }
  }

private:
  TFastLogger* ParentLogger;
};

class TFastLogger::TProcessingThread : public TSafeThread {
public:
  explicit TProcessingThread(TFastLogger* parent) : TSafeThread(false), ParentLogger(parent) {}

  // Once the thread has ended (or never ran): one last try with the pending
  // batch and what is cached.
  void SendRest() {
    const std::string rest = ParentLogger->ExportLines();
    if (FBatch.empty()) {
      FBatch = rest;
    } else if (!rest.empty()) {
      FBatch.append(rest, 1, std::string::npos);  // its records, without a second kind byte
    }
    std::string reply;
    if (!FBatch.empty()) FPipe.Call(ControlServiceName(), kLogBatchCommand, FBatch, reply, kForwardTimeoutMs);
    FBatch.clear();
    FPipe.Close();
  }

protected:
  void Execute() override {
    TFastLogger& logger = *ParentLogger;
    const std::string service = ControlServiceName();
    std::string reply;
    while (!IsTerminated()) {
      if (FBatch.empty()) FBatch = logger.WaitExport();
      if (IsTerminated()) break;
      if (FBatch.empty()) continue;
      // A failed send keeps the batch, to go again before any newer lines.
      if (FPipe.Call(service, kLogBatchCommand, FBatch, reply, kForwardTimeoutMs) && reply == kLogBatchAcknowledge) {
        FBatch.clear();
      } else {
        FPipe.Close();
      }
      logger.SleepUnlessTerminated(kFastLoggerResendIntervalMs);
    }
  }

private:
  TFastLogger* ParentLogger;
  std::string FBatch;
  TServicePipe FPipe;
};

// ---- the logger --------------------------------------------------------------------

TFastLogger::TFastLogger() {
  for (int& fd : FileHandles) fd = -1;
}

TFastLogger::~TFastLogger() {
  Terminate(true);
  for (int type = 0; type < kLogTypeCount; ++type) CloseLog(static_cast<TLogType>(type), true);
}

// The waiters are woken after the lock is let go: a caller preempted
// while it holds the lock would keep the thread it woke waiting for it.
void TFastLogger::SetEvent() {
  {
    std::lock_guard<std::mutex> guard(FEventLock);
    FEvent = true;
  }
  FEventSignal.notify_all();
}

void TFastLogger::ResetEvent() {
  std::lock_guard<std::mutex> guard(FEventLock);
  FEvent = false;
}

void TFastLogger::WaitEvent() {
  std::unique_lock<std::mutex> guard(FEventLock);
  FEventSignal.wait(guard, [this] { return FEvent || FTerminated.load(); });
}

void TFastLogger::SleepUnlessTerminated(uint32_t ms) {
  std::unique_lock<std::mutex> guard(FEventLock);
  FEventSignal.wait_for(guard, std::chrono::milliseconds(ms),
                        [this] { return FTerminated.load() || FWriteSoon.load(); });
}

void TFastLogger::WakeWriter() {
  if (FWriteSoon.exchange(true)) return;
  // Taken and let go, so that the writing thread is either asleep or has
  // yet to look at the flag.
  { std::lock_guard<std::mutex> guard(FEventLock); }
  FEventSignal.notify_all();
}

namespace {

// The threads that hold each shard index: a thread takes the index fewest
// threads hold when it first logs and gives it back when it ends, so that
// threads that log at the same time share a shard (and its lock) only when
// there are more of them than shards.
std::atomic<uint32_t> gShardHolders[TFastLogger::kShardCount];

struct TShardIndex {
  size_t Index = 0;
  TShardIndex() {
    for (;;) {
      uint32_t fewest = UINT32_MAX;
      for (size_t i = 0; i < TFastLogger::kShardCount; ++i) {
        const uint32_t holders = gShardHolders[i].load(std::memory_order_relaxed);
        if (holders < fewest) {
          fewest = holders;
          Index = i;
        }
      }
      if (gShardHolders[Index].compare_exchange_weak(fewest, fewest + 1, std::memory_order_relaxed)) return;
    }
  }
  ~TShardIndex() { gShardHolders[Index].fetch_sub(1, std::memory_order_relaxed); }
  TShardIndex(const TShardIndex&) = delete;
  TShardIndex& operator=(const TShardIndex&) = delete;
};

}  // namespace

TFastLogger::TShard& TFastLogger::CallerShard() {
  thread_local const TShardIndex tShard;
  return Shards[tShard.Index];
}

// In shard order; a caller only ever holds one shard's lock.
void TFastLogger::LockShards() {
  for (size_t i = 0; i < kShardCount; ++i) Shards[i].CS.lock();
}

void TFastLogger::UnlockShards() {
  for (size_t i = kShardCount; i-- > 0;) Shards[i].CS.unlock();
}

void TFastLogger::TShardLock::LockSlowly() {
  for (int round = 0;; ++round) {
    for (int spin = 0; spin < kLockSpins; ++spin) {
      if (!State.load(std::memory_order_relaxed) && try_lock()) return;
      CpuRelax();
    }
    // The holder was preempted, or is a cut that takes longer: the
    // processor goes to it or another thread, and after a while the wait
    // sleeps between tries.
    if (round < kLockYields) {
      sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

void TFastLogger::GatherShards(TCut& cut) {
  std::vector<const TFastLoggerCache::TLines*> sources;
  for (int type = 0; type < kLogTypeCount; ++type) {
    sources.clear();
    cut.Order[type].clear();
    cut.Source[type] = TCut::kNone;
    for (size_t i = 0; i < kShardCount; ++i) {
      if (cut.Lines[i][type].empty()) continue;
      sources.push_back(&cut.Lines[i][type]);
      cut.Source[type] = static_cast<uint8_t>(i);
    }
    if (sources.size() < 2) continue;
    cut.Source[type] = TCut::kMerged;
    TFastLoggerCache::Merge(sources, cut.Order[type]);
  }
}

void TFastLogger::TCut::ForEachLine(int type, const std::function<void(TDateTime, std::string_view)>& line) const {
  if (Source[type] == kMerged) {
    for (const TFastLoggerCache::TLineRef& ref : Order[type]) line(ref.FDate, ref.Text);
  } else if (Source[type] != kNone) {
    for (const TFastLoggerCache::TChunk& chunk : Lines[Source[type]][type]) {
      for (size_t i = chunk.First; i < chunk.Entries.size(); ++i)
        line(chunk.Entries[i].FDate, chunk.Text(chunk.Entries[i]));
    }
  }
}

void TFastLogger::TCut::ForEachRun(int type, const std::function<void(std::string_view)>& run) const {
  if (Source[type] == kNone) return;
  if (Source[type] != kMerged) {
    TFastLoggerCache::ForEachRun(Lines[Source[type]][type], run);
    return;
  }
  // Lines that follow each other in a chunk make one run.
  const std::vector<TFastLoggerCache::TLineRef>& order = Order[type];
  for (size_t i = 0; i < order.size();) {
    const char* from = order[i].Text.data();
    size_t size = order[i].Text.size();
    for (++i; i < order.size() && order[i].Text.data() == from + size; ++i) size += order[i].Text.size();
    if (size > 0) run(std::string_view(from, size));
  }
}

size_t TFastLogger::TCut::TextSize(int type) const {
  if (Source[type] != kMerged) {
    return Source[type] == kNone ? 0 : TFastLoggerCache::TextSize(Lines[Source[type]][type]);
  }
  size_t size = 0;
  for (const TFastLoggerCache::TLineRef& ref : Order[type]) size += ref.Text.size();
  return size;
}

void TFastLogger::AddLine(TDateTime FDate, TLogType lType, std::string_view Line) {
  if (FTerminated.load(std::memory_order_relaxed) || static_cast<unsigned>(lType) >= kLogTypeCount) return;
  const bool control = CurrentServiceType() == stControl;
  TShard& shard = CallerShard();
  bool help = false;
  bool wake = false;
  {
    // The shard's lock is held for a copy of the line.
    std::lock_guard<TShardLock> guard(shard.CS);
    TFastLoggerCache& cache = shard.Caches[lType];
    const bool wasEmpty = cache.IsEmpty();
    const size_t chunks = cache.ChunkCount();
    cache.EnlistLine(FDate, Line);
    if (!control && wasEmpty) SetEvent();
    // Looked at when a chunk is begun: the clock is read once in a chunk's
    // worth of lines, not for every line of a busy cache.
    const size_t count = cache.ChunkCount();
    if (count > chunks && count > kWakeChunks && FCallersWrite.load(std::memory_order_relaxed)) {
      const TDateTime cutoff = Now() - kFastLoggerCutoffDays;
      help = count > kBacklogChunks && cache.HoldsChunksBefore(kBacklogChunks, cutoff);
      wake = !help && cache.HoldsChunksBefore(kWakeChunks, cutoff);
    }
  }
  if (wake) WakeWriter();
  if (help) HelpWrite(shard, lType);
  if (ProcessingThreadStarted.load(std::memory_order_relaxed) || ProcessingThreadStarted.exchange(true)) return;
  std::lock_guard<std::mutex> guard(FWorkerLock);
  if (FTerminated.load()) return;
  FControl = control;
  if (control) {
    {
      std::lock_guard<std::mutex> pass(FPassLock);
      FDay = std::floor(Now());
    }
    FWritingThread = MakeThread<TWritingThread>(this);
    FCallersWrite.store(true);
  } else {
    FProcessingThread = MakeThread<TProcessingThread>(this);
  }
}

std::string TFastLogger::ExportLines() {
  // The lines move out under the locks; they are merged and packed after.
  auto cut = std::make_unique<TCut>();
  bool any = false;
  TFastLoggerCache::TLines dropped;  // freed after the locks
  LockShards();
  for (size_t i = 0; i < kShardCount; ++i) {
    for (int type = 0; type < kLogTypeCount; ++type) {
      Shards[i].Caches[type].TakeAll(cut->Lines[i][type]);
      Shards[i].Caches[type].TrimSpares(&dropped);
      any = any || !cut->Lines[i][type].empty();
    }
  }
  // Under every shard's lock, so that a line enlisted meanwhile sets the
  // event after this.
  if (!any) ResetEvent();
  UnlockShards();
  dropped.clear();
  if (!any) return std::string();
  GatherShards(*cut);
  size_t size = 1;
  for (int type = 0; type < kLogTypeCount; ++type) {
    for (size_t i = 0; i < kShardCount; ++i) {
      for (const auto& chunk : cut->Lines[i][type]) {
        size += chunk.Bytes.size() + kLogRecordHeaderSize * (chunk.Entries.size() - chunk.First);
      }
    }
  }
  std::string builder;
  builder.reserve(size);
  builder += static_cast<char>(kLogBatchLines);
  for (int type = 0; type < kLogTypeCount; ++type) {
    cut->ForEachLine(type, [&](TDateTime stamp, std::string_view text) {
      TFastLoggerCacheItem::Serialize(builder, static_cast<TLogType>(type), stamp, text);
    });
  }
  RecycleLines(*cut);
  return builder.size() > 1 ? builder : std::string();
}

std::string TFastLogger::WaitExport() {
  std::string batch = ExportLines();
  if (!batch.empty()) return batch;
  WaitEvent();
  return ExportLines();
}

void TFastLogger::WritePass(bool trimSpares) {
  TDateTime cutoff = Now() - kFastLoggerCutoffDays;
  const bool dayChange = std::floor(cutoff) != FDay;
  if (dayChange) cutoff = std::floor(cutoff);
  CutOlderLines(*FCut, cutoff, trimSpares);
  WriteCut(FDay);
  if (dayChange) {
    CloseAll();
    FDay = std::floor(cutoff);
  }
}

// Once the writing thread has ended (or never ran): what is still cached is
// written rather than dropped; first the lines of the current day, then any
// later ones to today's file.
void TFastLogger::FlushRest() {
  std::lock_guard<std::mutex> guard(FPassLock);
  CutOlderLines(*FCut, FDay + 1);
  WriteCut(FDay);
  if (CutOlderLines(*FCut, HUGE_VAL)) {
    const TDateTime today = std::max(std::floor(Now()), FDay);
    if (today != FDay) CloseAll();
    WriteCut(today);
  }
}

void TFastLogger::WriteCut(TDateTime day) {
  for (int type = 0; type < kLogTypeCount; ++type) {
    if (FCut->TextSize(type) == 0) continue;
    WriteLines(static_cast<TLogType>(type), *FCut, day);
  }
  RecycleLines(*FCut);
}

void TFastLogger::CloseAll() {
  for (int type = 0; type < kLogTypeCount; ++type) CloseLog(static_cast<TLogType>(type), true);
}

void TFastLogger::HelpWrite(TShard& shard, TLogType lt) {
  std::lock_guard<std::mutex> guard(FPassLock);
  if (!FCallersWrite.load()) return;
  // Callers whose backlog one pass writes all queue here while it runs:
  // each after the first would otherwise run a pass of its own over
  // caches just emptied, taking every shard's lock from the callers.
  {
    std::lock_guard<TShardLock> lines(shard.CS);
    if (!shard.Caches[lt].HoldsChunksBefore(kBacklogChunks, Now() - kFastLoggerCutoffDays)) return;
  }
  WritePass(false);
}

bool TFastLogger::CutOlderLines(TCut& cut, TDateTime olderThan, bool trimSpares) {
  // One shard at a time: under its lock the chunks only move, and callers
  // of the other shards go on meanwhile.
  bool any = false;
  TFastLoggerCache::TLines dropped;  // freed after each shard's lock
  for (size_t i = 0; i < kShardCount; ++i) {
    Shards[i].CS.lock();
    for (int type = 0; type < kLogTypeCount; ++type) {
      TFastLoggerCache& cache = Shards[i].Caches[type];
      TFastLoggerCache::TLines& lines = cut.Lines[i][type];
      cache.CutLines(olderThan, lines);
      if (trimSpares) cache.TrimSpares(&dropped);
      for (const auto& chunk : lines) {
        for (size_t e = chunk.First; e < chunk.Entries.size() && !any; ++e) any = chunk.Entries[e].Length > 0;
      }
    }
    Shards[i].CS.unlock();
    dropped.clear();
  }
  if (!any) ResetEvent();
  GatherShards(cut);
  return any;
}

void TFastLogger::RecycleLines(TCut& cut) {
  TFastLoggerCache::TLines dropped;  // freed after each shard's lock
  for (size_t i = 0; i < kShardCount; ++i) {
    bool held = false;
    for (int type = 0; type < kLogTypeCount && !held; ++type) held = !cut.Lines[i][type].empty();
    if (!held) continue;
    {
      std::lock_guard<TShardLock> guard(Shards[i].CS);
      for (int type = 0; type < kLogTypeCount; ++type) {
        if (!cut.Lines[i][type].empty()) Shards[i].Caches[type].Recycle(cut.Lines[i][type], &dropped);
      }
    }
    dropped.clear();
  }
  for (int type = 0; type < kLogTypeCount; ++type) {
    cut.Order[type].clear();
    cut.Source[type] = TCut::kNone;
  }
}

bool TFastLogger::CutOlderLines(std::string (&lines)[kLogTypeCount], TDateTime olderThan) {
  auto cut = std::make_unique<TCut>();
  const bool any = CutOlderLines(*cut, olderThan);
  for (int type = 0; type < kLogTypeCount; ++type) {
    lines[type].clear();
    lines[type].reserve(cut->TextSize(type));
    cut->ForEachRun(type, [&](std::string_view text) { lines[type] += text; });
  }
  RecycleLines(*cut);
  return any;
}

size_t TFastLogger::CachedCount(TLogType lt) {
  if (static_cast<unsigned>(lt) >= kLogTypeCount) return 0;
  size_t count = 0;
  for (size_t i = 0; i < kShardCount; ++i) {
    std::lock_guard<TShardLock> guard(Shards[i].CS);
    count += Shards[i].Caches[lt].Count();
  }
  return count;
}

void TFastLogger::RotatedLogName(TLogType lt, std::string& name) {
  name = SelectLogRotation(name, LogRotationIndices[lt], ServerSettings().Log[lsMaxLogSizeKB]);
}

std::string TFastLogger::DayFileName(TLogType lt, TDateTime FDate) {
  std::string stem;
  LogFileStem(lt, stem, 0, false, false);
  return DailyLogFileName(stem, std::floor(FDate));
}

bool TFastLogger::WriteToFile(TLogType lt, TDateTime FDate, const std::function<bool(int, int64_t&)>& write) {
  if (static_cast<unsigned>(lt) >= kLogTypeCount) return false;
  std::lock_guard<std::mutex> guard(WriteCS);
  const int32_t maxKB = ServerSettings().Log[lsMaxLogSizeKB];
  try {
    if (FileHandles[lt] < 0) {
      std::string name = DayFileName(lt, FDate);
      if (maxKB > 0) RotatedLogName(lt, name);
      const int fd = detail::OpenLogFileAppend(name, lt);
      if (fd < 0) return false;
      struct stat info {};
      FileSizes[lt] = fstat(fd, &info) == 0 ? info.st_size : 0;
      FileHandles[lt] = fd;
    }
    int64_t written = 0;
    const bool ok = write(FileHandles[lt], written);
    FileSizes[lt] += written;
    if (maxKB > 0 && FileSizes[lt] / 1024 > maxKB) CloseLog(lt, false);
    return ok;
  } catch (...) {
    return false;
  }
}

bool TFastLogger::WriteLog(TLogType lt, const std::string& Data, TDateTime FDate) {
  return WriteToFile(lt, FDate, [&Data](int fd, int64_t& written) { return detail::WriteLogBytes(fd, Data, written); });
}

// The runs of the lines by gather writes, without joining them first.
bool TFastLogger::WriteLines(TLogType lt, const TCut& cut, TDateTime FDate) {
  return WriteToFile(lt, FDate, [&](int fd, int64_t& written) {
    FRuns.clear();
    cut.ForEachRun(lt, [this](std::string_view text) {
      FRuns.push_back({const_cast<char*>(text.data()), text.size()});
    });
    size_t done = 0;
    const bool ok = WriteFully(fd, FRuns.data(), FRuns.size(), &done, kWriteBatchBytes);
    written += static_cast<int64_t>(done);
    return ok;
  });
}

void TFastLogger::CloseLog(TLogType lt, bool DoLock) {
  if (static_cast<unsigned>(lt) >= kLogTypeCount) return;
  std::unique_lock<std::mutex> guard(WriteCS, std::defer_lock);
  if (DoLock) guard.lock();
  if (FileHandles[lt] >= 0) close(FileHandles[lt]);
  FileHandles[lt] = -1;
}

bool TFastLogger::DeleteLog(TLogType lt, TDateTime FDate) {
  if (static_cast<unsigned>(lt) >= kLogTypeCount) return false;
  if (CurrentServiceType() != stControl) {
    TServicePipe pipe;
    std::string reply;
    return pipe.Call(ControlServiceName(), kLogBatchCommand, EncodeLogDelete(lt, FDate), reply, kForwardTimeoutMs) &&
           reply == kLogBatchAcknowledge;
  }
  try {
    const std::string name = DayFileName(lt, FDate);
    const bool today = std::floor(FDate) == std::floor(Now());
    auto remove = [&](const std::string& file) {
      if (today) {
        std::lock_guard<std::mutex> guard(WriteCS);
        CloseLog(lt, false);
        DeleteFileUtf8(file, true);
      } else {
        DeleteFileUtf8(file, true);
      }
    };
    if (ServerSettings().Log[lsMaxLogSizeKB] < 1) {
      remove(name);
    } else {
      for (int32_t index = 0;; ++index) {
        const std::string file = RotatedLogFileName(name, index);
        if (!FileExistsUtf8(file, true)) break;
        remove(file);
      }
    }
  } catch (...) {
  }
  return false;
}

bool TFastLogger::AddString(std::string_view Data) {
  if (Data.empty()) return false;
  const uint8_t kind = static_cast<uint8_t>(Data[0]);
  if (kind == kLogBatchLines) {
    std::vector<TLogBatchRecord> records;
    const bool clean = DecodeLogBatch(Data, records);
    for (TLogBatchRecord& record : records) AddLine(record.Stamp, record.Type, record.Text);
    return clean;
  }
  if (kind == kLogBatchDelete && Data.size() >= kLogDeleteMessageSize) {
    const uint8_t type = static_cast<uint8_t>(Data[1]);
    const TDateTime day = GetDateTime(Data.data() + 2);
    if (type >= kLogTypeCount || !std::isfinite(day)) return false;
    DeleteLog(static_cast<TLogType>(type), day);
    return true;
  }
  return false;
}

void TFastLogger::Terminate(bool Waiting) {
  std::lock_guard<std::mutex> guard(FWorkerLock);
  FTerminated.store(true);
  FCallersWrite.store(false);
  SetEvent();
  if (FWritingThread) {
    FWritingThread->Terminate();
    SetEvent();
    if (Waiting) {
      FWritingThread->WaitFor();
      FlushRest();
      FWritingThread.reset();
    }
  }
  if (FProcessingThread) {
    FProcessingThread->Terminate();
    SetEvent();
    if (Waiting) {
      FProcessingThread->WaitFor();
      FProcessingThread->SendRest();
      FProcessingThread.reset();
    }
  }
}

void ServeLogBatches(int fd, TFastLogger& logger, uint32_t timeoutMs) {
  if (!PeerIsOwnUser(fd)) return;
  uint32_t command = 0;
  std::string payload;
  while (ReadServiceCommand(fd, command, payload, kMaxServiceCommandLength, timeoutMs)) {
    const bool known = command == kLogBatchCommand;
    if (known && !logger.AddString(payload)) {
      WriteLogFmt(ltError, kFastLoggerSource, kMalformedBatchText, {static_cast<int64_t>(payload.size())}, 1, 0);
    }
    if (!WriteServiceReply(fd, known ? std::string_view(kLogBatchAcknowledge) : std::string_view(), timeoutMs)) {
      return;
    }
  }
}

TFastLogger* FastLogger() { return gFastLogger.load(std::memory_order_acquire); }

void FastLoggerAddLine(TFastLogger& logger, TDateTime stamp, TLogType logType, std::string_view line) {
  logger.AddLine(stamp, logType, line);
}

void InitializeFastLoggingUnit() {
  if (!gFastLogger.load()) gFastLogger.store(new TFastLogger());
}

// Stops the worker, which writes (or sends) what is still cached, then frees
// the logger; the log writer falls back to its own files afterwards.
void FinalizeFastLoggingUnit() {
  TFastLogger* logger = nullptr;
  {
    // A writer holding lock 9 may be handing the logger a line.
    TThreadLockGuard guard(kLogWriterThreadLock, kLogWriterLockTag);
    logger = gFastLogger.exchange(nullptr);
  }
  if (!logger) return;
  logger->Terminate(true);
  delete logger;
}

}  // namespace gs
