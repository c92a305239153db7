// Process-wide logging hooks of the foundation and a level-filtering logger.
// The runtime's log writer fills the hooks at its start-up (and empties them
// at its finalisation); before that the forwarding functions write nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

using TLogCallback = bool (*)(const char* text);

extern TLogCallback ErrorLogCallback;
extern TLogCallback DebugLogCallback;
extern int32_t DebugLogLevel;
// The performance hook and its level are switched while other threads time
// their work (the log writer follows the settings at each load).
extern std::atomic<TLogCallback> PerfLogCallback;
extern int32_t PerfLogThreshold;  // seconds
extern std::atomic<uint8_t> PerfLogLevel;
std::string& LogPrefix();

enum TLogLevel : uint8_t { llNone = 0, llSummary = 1, llDebug = 2, llExtended = 3, llDeveloper = 4 };

bool LogError(const std::string& msg);
bool LogDebug(const std::string& msg);
int32_t GetDebugLogLevel();
bool LogPerfText(const std::string& msg);
bool IsPerfLogLevel(uint8_t level);
bool IsPerfThresholdExceeded(int32_t elapsedMs);
void LogPerformance(int32_t elapsedMs, const std::string& msg, bool inMs);

class TLogger : public TObject {
public:
  TLogger() = default;
  virtual void Log(const std::string& aLog, TLogLevel aLogLevel);
  TLogLevel FLogLevel = llDebug;

protected:
  virtual void DoWrite(const std::string& aLog, TLogLevel aLogLevel);
};

class TDummyLogger : public TLogger {
public:
  void Log(const std::string& aLog, TLogLevel aLogLevel) override;
};

// The unit's one dummy logger (null outside load..unload).
TDummyLogger* DummyLogger();

void InitializeErrorLogUnit();
void FinalizeErrorLogUnit();

// ---- formatted errors, exception texts and the step timer -------------------

struct TVarRec;  // StringUnitCore.h

// LogError of FormatAnsi(fmt, args).
bool LogErrorFmt(const std::string& Fmt, std::initializer_list<TVarRec> Args);
// LogError of msg, a space and the exception rendered with its call stack
// (TExceptionHelper::GetStackTrace). The third text is accepted and unused.
bool LogErrorException(const std::string& Msg, const std::exception& E, const std::string& Unused = std::string());

// Times named steps of a task by the millisecond tick count.
class TPerformenceAnalyzer : public TObject {
public:
  explicit TPerformenceAnalyzer(const std::string& InitialDesc = std::string());
  // Closes the running step (adding its time) and starts a new one.
  void Start(const std::string& RuleDesc);
  // Adds the time since the step began to the last step; the step's start
  // does not move, so a second Stop adds that time again.
  void Stop();
  // The N slowest steps (all when N is 0), slowest first, as
  // "desc:<ms>ms.;" each; reported steps drop to 0 ms and are not reported again.
  std::string Report(int32_t N);

  struct TRuleTime {
    std::string Desc;
    uint32_t Ms;
  };
  std::vector<TRuleTime> RulesTimes;
  uint32_t StartTick = 0;
};

}  // namespace gs
