/*
 * Records connection counts per five-second period in a ring of slots and reports them as one
 * series. SetServerConns finds or creates the slot for the current period and adds the count;
 * periods without a report take the last known value. GetStatistics hands out copies made under
 * the lock, and MergeStatistics adds up the peaks of several such lists without needing it.
 */
#include "Components/Lib/RealtimeStatisticsUnit.h"

#include <algorithm>
#include <chrono>

namespace gs {

// ---- TStatisticInfo ----

void TStatisticInfo::Add(uint32_t connectionCount) {
  ++Count;
  Sum += connectionCount;
  Max = std::max(Max, connectionCount);
}

// Makes the slot look as if value had been reported exactly once; GetValue fills skipped periods
// this way.
void TStatisticInfo::Assign(uint32_t value) {
  Count = 1;
  Sum = value;
  Max = value;
}

void TStatisticInfo::Assign(const TStatisticInfo& info) {
  Sum = info.Sum;
  Max = info.Max;
  Count = info.Count;
}

void TStatisticInfo::Clear() {
  Sum = 0;
  Max = 0;
  Count = 0;
}

// The caller owns the copy.
TStatisticInfo* TStatisticInfo::Duplicate() const {
  auto* copy = new TStatisticInfo;
  copy->Assign(*this);
  return copy;
}

TStatList::~TStatList() { ClearAndFree(); }

// ---- TCyclicBuffer ----

TStatisticInfo* TCyclicBuffer::GetValue(uint32_t timeStamp, bool clear, uint32_t fillValue) {
  // The first use opens the window at timeStamp with a zeroed slot, whatever clear and fillValue
  // say.
  if (FUsedLen == 0) {
    FUsedLen = 1;
    FStartTimeStamp = timeStamp;
    FStartIndex = 0;
    FBuffer[0].Clear();
    return &FBuffer[0];
  }
  if (timeStamp < FStartTimeStamp) return nullptr;
  const uint32_t d = timeStamp - FStartTimeStamp;
  // A period already in the window keeps its figures even with clear set, so several reports in
  // one period accumulate.
  if (d < FUsedLen) return &Slot(d);
  if (d < kStatisticSlots) {
    for (uint32_t pos = FUsedLen; pos <= d; ++pos) Slot(pos).Assign(fillValue);
    FUsedLen = d + 1;
  } else {
    // The window slides just far enough for timeStamp to become the last slot. With N slots
    // starting at period 100, period 101 + N gives s = 2: the start moves to 102 and two new slots
    // are filled at the end.
    const uint32_t s = d - (kStatisticSlots - 1);
    FStartTimeStamp += s;
    if (s > FUsedLen) {
      FStartIndex = 0;
      FUsedLen = 0;
    } else {
      FStartIndex = (FStartIndex + s) % kStatisticSlots;
      FUsedLen -= s;
    }
    for (uint32_t pos = FUsedLen; pos < kStatisticSlots; ++pos) Slot(pos).Assign(fillValue);
    FUsedLen = kStatisticSlots;
  }
  TStatisticInfo& newest = Slot(FUsedLen - 1);
  // Removes the fill value from a newly opened slot, so that its peak comes from real reports
  // only.
  if (clear) newest.Clear();
  return &newest;
}

void TCyclicBuffer::CopyValues(uint32_t timeStamp, TStatList& list, uint32_t fillValue) {
  // Extends the window to the period before the current one, filling gaps. The result is not
  // needed: the loop copies whatever slots exist, including the current period's if a report has
  // opened it.
  GetValue(timeStamp - 1, false, fillValue);
  for (uint32_t pos = 0; pos < FUsedLen; ++pos) list.Add(Slot(pos).Duplicate());
}

// ---- TRealtimeStatistics ----

uint32_t TRealtimeStatistics::MonotonicPeriod() {
  using namespace std::chrono;
  // Adding 1 keeps the period above 0, so that timeStamp - 1 in CopyValues does not wrap.
  return static_cast<uint32_t>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count() / 5 + 1);
}

TRealtimeStatistics::TRealtimeStatistics() : TRealtimeStatistics(MonotonicPeriod) {}

TRealtimeStatistics::TRealtimeStatistics(TPeriodClock clock) : FClock(std::move(clock)) {}

void TRealtimeStatistics::SetServerConns(uint32_t connectionCount) {
  std::lock_guard<std::mutex> guard(FCS);
  // No slot when the clock gave a period before the window: the report is
  // dropped rather than written through a missing slot.
  if (TStatisticInfo* slot = FBuffer.GetValue(FClock(), true, FLastValue)) slot->Add(connectionCount);
  // Updated after GetValue, which needs the previous value for the gap: with 7 reported in period
  // 10 and 9 in period 13, periods 11 and 12 get 7.
  FLastValue = connectionCount;
}

std::unique_ptr<TStatList> TRealtimeStatistics::GetStatistics() {
  auto list = std::make_unique<TStatList>();
  std::lock_guard<std::mutex> guard(FCS);
  FBuffer.CopyValues(FClock(), *list, FLastValue);
  return list;
}

void TRealtimeStatistics::GetStatInfo(TRealtimeInfo& stat) {
  TGenericList<TStatList> lists;
  // Ownership passes to lists, which frees it in ClearAndFree below.
  lists.Add(GetStatistics().release());
  MergeStatistics(lists, stat);
  lists.ClearAndFree();
}

void TRealtimeStatistics::MergeStatistics(TGenericList<TStatList>& lists, TRealtimeInfo& stat) {
  uint32_t n = 0;
  for (int32_t i = 0; i < lists.GetCount(); ++i) n = std::max<uint32_t>(n, lists.Get(i)->GetCount());
  // A list longer than the record contributes its newest slots only.
  n = std::min(n, kStatisticSlots);
  stat.Count = n;
  std::fill(std::begin(stat.Data), std::end(stat.Data), 0);
  for (int32_t i = 0; i < lists.GetCount(); ++i) {
    TStatList* list = lists.Get(i);
    const int64_t m = list->GetCount();
    for (int64_t k = m - 1; k >= 0; --k) {
      // Lists are aligned at their newest entry. With lengths 3 and 5, n is 5 and the shorter one
      // fills slots 2 to 4. The arithmetic is signed because a list longer than n gives negative
      // slots, which end the loop.
      const int64_t slot = int64_t(n) - m + k;
      if (slot < 0) break;
      stat.Data[slot] += list->Get(int32_t(k))->Max;
    }
  }
}

}  // namespace gs
