#include "voip/RTLoggerUnit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <thread>

#include "Components/Lib/StringUnitCore.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constexpr uint32_t kWriterIdleMs = 60000;
constexpr auto kGatherTime = std::chrono::milliseconds(100);
constexpr int32_t kDebugLevel = 2;
constexpr const char* kRTLogTimeFormat = "hh:nn:ss.z";
constexpr const char* kStatisticsTitle = " RTP Processing Statistics:";
constexpr int64_t kMinHeapDefault = 2147483647;

constinit std::atomic<TRTLogger*> gLogger{nullptr};

}  // namespace

// ---- TRTLoggerThread --------------------------------------------------------------

TRTLoggerThread::TRTLoggerThread(TRTLogger* Logger, PDebugStruct ds_)
    : TSafeThread(false), ParentLogger(Logger), ds(ds_) {}

void TRTLoggerThread::Execute() {
  std::string text;
  while (!IsTerminated()) {
    ParentLogger->WaitForText(text);
    if (!text.empty()) DebugLog(text, ds, kDebugLevel, 0);
  }
}

// ---- TRTLogger --------------------------------------------------------------------

TRTLogger::TRTLogger(PDebugStruct ds_) : ds(ds_) {}

TRTLogger::~TRTLogger() {
  if (LogThread) {
    LogThread->Terminate();
    Event.SetEvent();
    LogThread.reset();  // waits for the writer's last write
  }
  // Text the writer did not take: appended after its last take, or the
  // writer was stopped before its body ran.
  std::string rest;
  TakeText(rest);
  if (!rest.empty()) DebugLog(rest, ds, kDebugLevel, 0);
}

bool TRTLogger::Debug(const std::string& sStr) {
  AddText(sStr);
  return true;
}

void TRTLogger::AddText(const std::string& sStr) {
  std::lock_guard<TCriticalSection> hold(CS);
  try {
    // Text already waiting means the event is set: only the first line
    // after a take needs to signal.
    const bool waiting = !LogBuffer.empty();
    LogBuffer += sStr;
    if (!LogThread) LogThread = MakeThread<TRTLoggerThread>(this, ds);
    if (!waiting) Event.SetEvent();
  } catch (...) {
    // A media thread must not fail for its log line.
  }
}

void TRTLogger::TakeText(std::string& Text) {
  // Text becomes the buffer: give it room for a batch like the one it held
  // and half again, outside the lock, so that callers do not grow it (a
  // copy of all buffered text) while a burst lasts.
  const size_t last = Text.size();
  Text.clear();
  if (Text.capacity() < last + last / 2) Text.reserve(last + last / 2);
  std::lock_guard<TCriticalSection> hold(CS);
  LogBuffer.swap(Text);
  Event.ResetEvent();
}

void TRTLogger::WaitForText(std::string& Text) {
  if (Event.WaitFor(kWriterIdleMs)) std::this_thread::sleep_for(kGatherTime);
  TakeText(Text);
}

bool TRTLogger::WriterStarted() {
  std::lock_guard<TCriticalSection> hold(CS);
  return static_cast<bool>(LogThread);
}

TRTLogger* RTLogger() { return gLogger.load(std::memory_order_acquire); }

TRTLogger* SetRTLogger(TRTLogger* Logger) { return gLogger.exchange(Logger, std::memory_order_acq_rel); }

std::string RTLogTime() { return FormatDateTimeAnsi(kRTLogTimeFormat, NowLocal()); }

// ---- TRTAnalyzer ------------------------------------------------------------------

TRTAnalyzer::TRTAnalyzer(int32_t OutlierCount, int32_t StatisticThreshold_)
    : StatisticThreshold(StatisticThreshold_),
      MaxHeap(OutlierCount, CompareInt64, 0),
      MinHeap(OutlierCount, CompareInt64Desc, kMinHeapDefault),
      StopWatch(false) {
  Reset();
}

void TRTAnalyzer::Start() { StopWatch.Restart(); }

void TRTAnalyzer::Stop() {
  StopWatch.Stop();
  AddSample(StopWatch.ElapsedMicroseconds());
}

void TRTAnalyzer::AddSample(int64_t Microseconds) {
  SumInt64(TimeSum, Microseconds);
  SumSquaresInt64(SquareSum, Microseconds);
  ++ProcessedCount;
  MaxHeap.Add(Microseconds);
  MinHeap.Add(Microseconds);
  if (ProcessedCount > StatisticThreshold) {
    if (TRTLogger* logger = RTLogger()) logger->Debug(RTLogTime() + kStatisticsTitle + GenerateReport());
    Reset();
  }
}

void TRTAnalyzer::Reset() {
  TimeSum = 0;
  SquareSum = 0;
  ProcessedCount = 0;
  MaxHeap.Clear();
  MinHeap.Clear();
}

std::string TRTAnalyzer::GenerateReport() const {
  const int64_t outliers = MaxHeap.Capacity() + MinHeap.Capacity();
  if (ProcessedCount <= outliers) return std::string();
  const double n = static_cast<double>(ProcessedCount - outliers);
  const int64_t sum = TimeSum - MaxHeap.GetSum(0, SumInt64) - MinHeap.GetSum(0, SumInt64);
  const int64_t squares =
      SquareSum - MaxHeap.GetSum(0, SumSquaresInt64) - MinHeap.GetSum(0, SumSquaresInt64);
  const double mean = static_cast<double>(sum) / n;
  // Rounding can leave a hair below zero where every sample is the same.
  const double variance = std::max(0.0, static_cast<double>(squares) / n - mean * mean);
  char text[160];
  std::snprintf(text, sizeof text, "[%s] Mean=%.2f us, Std=%.2f us, robust max=%" PRId64, IntToHexFast(static_cast<uint64_t>(::gettid())).c_str(),
                mean, std::sqrt(variance), MaxHeap.GetFirst());
  return text;
}

}  // namespace gs
