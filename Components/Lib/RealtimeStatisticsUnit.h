// The last five minutes of a sampled count (such as a server's client
// connections), in slots of five seconds, for reading back as recent history.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Components/Lib/ObjectCollection.h"
#include "platform/VclBase.h"

namespace gs {

constexpr uint32_t kStatisticSlots = 60;  // 60 periods of 5 seconds

// One period's slot.
class TStatisticInfo : public TObject {
public:
  int64_t Sum = 0;
  uint32_t Max = 0;
  uint32_t Count = 0;

  void Add(uint32_t connectionCount);
  void Assign(uint32_t value);
  void Assign(const TStatisticInfo& info);
  void Clear();
  // A new slot with the same fields; the caller owns it.
  TStatisticInfo* Duplicate() const;
};

// Copies of slots, oldest first; frees its items when destroyed.
class TStatList : public TGenericList<TStatisticInfo> {
public:
  ~TStatList() override;
};

struct TRealtimeInfo {
  uint32_t Data[kStatisticSlots] = {};
  uint32_t Count = 0;  // leading entries of Data that are valid
};

class TCyclicBuffer : public TObject {
public:
  // The slot for timeStamp, extending the window up to it (skipped periods
  // take fillValue); null for a time stamp older than the window.
  TStatisticInfo* GetValue(uint32_t timeStamp, bool clear, uint32_t fillValue);
  // Extends the window to timeStamp - 1, then appends copies of the slots in use.
  void CopyValues(uint32_t timeStamp, TStatList& list, uint32_t fillValue);

private:
  TStatisticInfo& Slot(uint32_t position) { return FBuffer[(FStartIndex + position) % kStatisticSlots]; }

  std::array<TStatisticInfo, kStatisticSlots> FBuffer;
  uint32_t FStartIndex = 0;
  uint32_t FUsedLen = 0;
  uint32_t FStartTimeStamp = 0;
};

class TRealtimeStatistics : public TObject {
public:
  // Source of the current 5-second period number; must never go back.
  using TPeriodClock = std::function<uint32_t()>;

  TRealtimeStatistics();
  explicit TRealtimeStatistics(TPeriodClock clock);

  void SetServerConns(uint32_t connectionCount);
  // A copy of the slots, owned by the caller.
  std::unique_ptr<TStatList> GetStatistics();
  void GetStatInfo(TRealtimeInfo& stat);
  // Per period, the sum over the lists of each list's Max, aligned on the newest slot.
  static void MergeStatistics(TGenericList<TStatList>& lists, TRealtimeInfo& stat);

  // 5-second periods of the monotonic clock (from 1, so the period before
  // the current one always exists).
  static uint32_t MonotonicPeriod();

private:
  std::mutex FCS;
  TCyclicBuffer FBuffer;
  uint32_t FLastValue = 0;
  TPeriodClock FClock;
};

}  // namespace gs
