// Unit RTLoggerUnit: logging and timing for the media threads, which must
// never wait for a disk write.
//   - TRTLogger: callers append text under a short lock; one writer thread,
//     started by the first line, takes all that has gathered and writes it
//     as one entry of a debug log.
//   - TRTAnalyzer: times each relayed packet and, every so many samples,
//     logs the mean and deviation without the outliers and a robust maximum.
// One logger serves the process (RTLogger()); the SIP service's holder
// makes it and frees it. Users test RTLogger() before building a text, so
// nothing is built or logged outside a SIP service.
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StopWatch.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadTools.h"
#include "platform/SyncObjs.h"
#include "voip/DebugUnit.h"

namespace gs {

class TRTLogger;

class TRTLoggerThread : public TSafeThread {
public:
  TRTLoggerThread(TRTLogger* Logger, PDebugStruct ds_);

protected:
  void Execute() override;

private:
  TRTLogger* ParentLogger;
  PDebugStruct ds;
};

class TRTLogger : public TObject {
public:
  // ds_: where the writes go; not owned, must outlive the logger.
  explicit TRTLogger(PDebugStruct ds_);
  // Wakes the writer, which writes what is still buffered, and waits for it.
  ~TRTLogger() override;
  TRTLogger(const TRTLogger&) = delete;
  TRTLogger& operator=(const TRTLogger&) = delete;

  // Appends sStr as it is (callers end their lines) and wakes the writer,
  // starting it on first use. Never throws; always true.
  bool Debug(const std::string& sStr);

  // The writer's side: Text receives all buffered text and the buffer
  // takes Text's room, emptied. Writer and buffer trade the same two
  // strings, so a busy logger copies each line once and touches no new
  // memory.
  void TakeText(std::string& Text);
  // Waits up to a minute for text; once woken, lets more gather for a
  // tenth of a second, then takes it.
  void WaitForText(std::string& Text);
  bool WriterStarted();

private:
  void AddText(const std::string& sStr);

  std::string LogBuffer;
  TCriticalSection CS;  // LogBuffer, LogThread and Event
  PDebugStruct ds;
  TThreadPtr<TRTLoggerThread> LogThread;
  TSyncEvent Event{false, false};  // manual reset: set while text waits
};

// The process's logger; null outside a SIP service.
TRTLogger* RTLogger();
// Publishes the holder's logger (null to withdraw it); gives the one before.
TRTLogger* SetRTLogger(TRTLogger* Logger);
// The time stamp the media lines begin with, "hh:nn:ss.z".
std::string RTLogTime();

class TRTAnalyzer : public TObject {
public:
  TRTAnalyzer(int32_t OutlierCount, int32_t StatisticThreshold_);

  void Start();
  // Adds the microseconds since Start as a sample.
  void Stop();
  // Empty unless more samples than outliers have been added since the reset.
  std::string GenerateReport() const;
  // Once StatisticThreshold is passed, logs the report (when there is a
  // logger) and starts over.
  void AddSample(int64_t Microseconds);
  void Reset();

  int64_t ProcessedCount = 0;
  int32_t StatisticThreshold = 0;
  TFixedHeap<int64_t> MaxHeap;
  TFixedHeap<int64_t> MinHeap;
  int64_t TimeSum = 0;
  int64_t SquareSum = 0;
  TStopWatch StopWatch;
};

}  // namespace gs
