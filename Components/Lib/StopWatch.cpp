/*
 * Measures time as the difference of two counter readings and notes each start, stop and mark in a
 * text journal. Start and Stop store raw ticks, and Scale turns them into units on request. The
 * Actual readings run from Start to now, the Elapsed ones from Start to the last Stop, so they are
 * meaningful only after a Stop.
 */
#include "Components/Lib/StopWatch.h"

#include <sys/time.h>
#include <time.h>

namespace gs {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kMicrosPerSecond = 1000000;
}  // namespace

TStopWatch::TStopWatch(bool startOnCreate) : fJournal(std::make_unique<TAnsiStringList>()) {
  timespec resolution{};
  // The monotonic clock counts nanoseconds; without it the watch falls back
  // to the millisecond part of the wall clock.
  fIsHighResolution = clock_getres(CLOCK_MONOTONIC, &resolution) == 0;
  fFrequency = fIsHighResolution ? kNanosPerSecond : 1000;
  if (startOnCreate) Start();
}

int64_t TStopWatch::Counter() const {
  if (fIsHighResolution) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
  }
  timeval now{};
  gettimeofday(&now, nullptr);
  return now.tv_usec / 1000;
}

// Example: 2,500,000,000 ns in microseconds is 2 * 1,000,000 + 500,000,000 * 1,000,000 /
// 1,000,000,000 = 2,500,000. A direct product would overflow after about two and a half hours of
// ticks.
int64_t TStopWatch::Scale(int64_t count, int64_t unit) const {
  // Whole seconds and the remainder apart: count * unit alone overflows.
  return count / fFrequency * unit + count % fFrequency * unit / fFrequency;
}

void TStopWatch::Start() {
  fStartCount = Counter();
  fIsRunning = true;
  // Only the part within the second is noted: 12,345,678 microseconds gives 345678.
  fJournal->Add("start  " + std::to_string(Scale(fStartCount, kMicrosPerSecond) % kMicrosPerSecond));
}

void TStopWatch::Stop(const std::string& Lbl) {
  // Stored first, because the journal line below computes from it.
  fStopCount = Counter();
  fIsRunning = false;
  fJournal->Add(Lbl + " " + std::to_string(ElapsedMicroseconds()));
}

void TStopWatch::Restart() {
  fJournal->Clear();
  Start();
}

void TStopWatch::MarkPoint(const std::string& Lbl) {
  // Read once, so both figures describe the same moment.
  const int64_t now = Counter();
  fJournal->Add(Lbl + " " + std::to_string(Scale(now, kMicrosPerSecond) % kMicrosPerSecond) + " " +
                std::to_string(Scale(now - fStartCount, kMicrosPerSecond)));
}

int64_t TStopWatch::ActualMiliseconds() const { return Scale(Counter() - fStartCount, 1000); }
int64_t TStopWatch::ActualMicroseconds() const { return Scale(Counter() - fStartCount, kMicrosPerSecond); }
int64_t TStopWatch::ElapsedMiliseconds() const { return Scale(ElapsedTicks(), 1000); }
int64_t TStopWatch::ElapsedMicroseconds() const { return Scale(ElapsedTicks(), kMicrosPerSecond); }
int64_t TStopWatch::StartStamp() const { return Scale(fStartCount, kMicrosPerSecond); }
int64_t TStopWatch::StopStamp() const { return Scale(fStopCount, kMicrosPerSecond); }

std::u16string TStopWatch::Elapsed() const {
  return UTF8ToWide(FormatAnsi("%d ms.", {ElapsedMiliseconds()}));
}

}  // namespace gs
