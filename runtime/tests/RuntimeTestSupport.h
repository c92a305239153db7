// Settings served to the runtime core for one test, and the performance
// reports it makes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "runtime/ServerSettings.h"

namespace gs::test {

// Serves itself while it lives; set the fields before starting threads.
class TTestSettings final : public IServerSettings {
public:
  TTestSettings() { FPrevious = SetServerSettings(this); }
  ~TTestSettings() { SetServerSettings(FPrevious); }
  TTestSettings(const TTestSettings&) = delete;
  TTestSettings& operator=(const TTestSettings&) = delete;

  int32_t PerformanceLogLevel() const override { return Performance; }
  int32_t LockDiagnosticsLevel() const override { return LockDiagnostics; }
  bool KasperskyEnabled() const override { return Kaspersky; }
  bool KasperskyNoHost() const override { return KasperskyNoHostSet; }
  uint8_t ServiceStartMode(int type) const override { return type >= 0 && type < 5 ? StartModes[type] : 0; }
  int32_t LogSetting(TLogSetting which) const override { return LogSettings[which]; }
  std::string LogText(TLogText which) const override { return LogTexts[which]; }

  int32_t Performance = 0;
  int32_t LockDiagnostics = 0;
  bool Kaspersky = false;
  bool KasperskyNoHostSet = false;
  uint8_t StartModes[5] = {};
  int32_t LogSettings[kLogSettingCount] = {};
  std::string LogTexts[kLogTextCount];

private:
  const IServerSettings* FPrevious = nullptr;
};

// Collects performance reports with a threshold of 0 s (any wait of 1 ms or more).
class TPerfCapture {
public:
  TPerfCapture() {
    Current() = this;
    FThreshold = PerfLogThreshold;
    PerfLogThreshold = 0;
    PerfLogCallback = [](const char* text) {
      std::lock_guard<std::mutex> guard(Current()->FLock);
      Current()->FLines.emplace_back(text);
      return true;
    };
  }
  ~TPerfCapture() {
    PerfLogCallback = nullptr;
    PerfLogThreshold = FThreshold;
    Current() = nullptr;
  }
  TPerfCapture(const TPerfCapture&) = delete;
  TPerfCapture& operator=(const TPerfCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(FLock);
    return FLines;
  }
  // Lines that end with the text (the report's prefix holds the time).
  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& line : Lines()) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++n;
    }
    return n;
  }

private:
  static TPerfCapture*& Current() {
    static TPerfCapture* current = nullptr;
    return current;
  }
  std::mutex FLock;
  std::vector<std::string> FLines;
  int32_t FThreshold = 0;
};

}  // namespace gs::test
