// A high-resolution stopwatch with a journal of its starts, stops and marks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "platform/VclBase.h"

namespace gs {

class TStopWatch : public TObject {
public:
  explicit TStopWatch(bool startOnCreate = false);

  void Start();
  void Stop(const std::string& Lbl = std::string());
  void Restart();
  // Notes Lbl with the counter's stamp and the microseconds since Start.
  void MarkPoint(const std::string& Lbl);
  int64_t ActualMiliseconds() const;
  int64_t ActualMicroseconds() const;

  bool IsHighResolution() const { return fIsHighResolution; }
  bool IsRunning() const { return fIsRunning; }
  int64_t ElapsedTicks() const { return fStopCount - fStartCount; }
  int64_t ElapsedMiliseconds() const;
  int64_t ElapsedMicroseconds() const;
  // "<ms> ms."
  std::u16string Elapsed() const;
  TAnsiStringList& Journal() { return *fJournal; }
  int64_t StartStamp() const;
  int64_t StopStamp() const;

private:
  int64_t Counter() const;
  // count * unit / frequency, truncated, without overflow.
  int64_t Scale(int64_t count, int64_t unit) const;

  int64_t fFrequency = 1000;
  bool fIsRunning = false;
  bool fIsHighResolution = false;
  int64_t fStartCount = 0;
  int64_t fStopCount = 0;
  std::unique_ptr<TAnsiStringList> fJournal;
};

}  // namespace gs
