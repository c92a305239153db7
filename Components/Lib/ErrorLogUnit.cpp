/*
 * Passes log texts to callbacks that a log writer installs, and adds a level-filtering logger and
 * a step timer. The error, debug and performance functions write nothing while their hook is null;
 * LogDebug and LogPerformance put the shared prefix in front, LogError does not. The prefix string
 * and the dummy logger exist between InitializeErrorLogUnit and FinalizeErrorLogUnit, while the
 * hooks are plain globals that can be used outside that span.
 */
#include "Components/Lib/ErrorLogUnit.h"

#include <cmath>

#include "Components/Lib/BaseClassUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "platform/DateTimeCore.h"

namespace gs {

TLogCallback ErrorLogCallback = nullptr;
TLogCallback DebugLogCallback = nullptr;
int32_t DebugLogLevel = 0;
constinit std::atomic<TLogCallback> PerfLogCallback{nullptr};
int32_t PerfLogThreshold = 0;
constinit std::atomic<uint8_t> PerfLogLevel{0};

namespace {
std::string* gLogPrefix = nullptr;
TDummyLogger* gDummyLogger = nullptr;

// The tick count (UtilsUnit's TickCount), read from the clock here: UtilsUnit
// logs through this unit, so this unit does not call into it.
uint32_t StepTick() { return static_cast<uint32_t>(MonotonicMilliseconds()); }
}  // namespace

std::string& LogPrefix() {
  // Usable before load and after unload (an empty prefix), as the hooks are.
  static thread_local std::string fallback;
  if (gLogPrefix) return *gLogPrefix;
  // Cleared at each call, so text that a caller wrote through an earlier reference does not come
  // back. Being thread-local, it needs no lock.
  fallback.clear();
  return fallback;
}

bool LogError(const std::string& msg) { return ErrorLogCallback ? ErrorLogCallback(msg.c_str()) : false; }

bool LogDebug(const std::string& msg) {
  if (!DebugLogCallback) return false;
  const std::string text = LogPrefix() + " " + msg;
  return DebugLogCallback(text.c_str());
}

int32_t GetDebugLogLevel() { return DebugLogLevel; }

bool LogPerfText(const std::string& msg) {
  // Loaded once, so the hook that was tested is the one called even if another thread clears it
  // meanwhile.
  const TLogCallback callback = PerfLogCallback.load(std::memory_order_acquire);
  return callback ? callback(msg.c_str()) : false;
}

bool IsPerfLogLevel(uint8_t level) {
  return PerfLogCallback.load(std::memory_order_relaxed) && PerfLogLevel.load(std::memory_order_relaxed) >= level;
}

bool IsPerfThresholdExceeded(int32_t elapsedMs) {
  // The limit itself does not count: with a threshold of 2, 2000 ms is not over it and 2001 ms is.
  return static_cast<uint32_t>(elapsedMs) / 1000.0 > PerfLogThreshold;
}

void LogPerformance(int32_t elapsedMs, const std::string& msg, bool inMs) {
  // Level 0 passes for any PerfLogLevel, so the first test only asks whether a hook is set; inMs
  // skips the threshold.
  if (!IsPerfLogLevel(0) || !(inMs || IsPerfThresholdExceeded(elapsedMs))) return;
  std::string text = LogPrefix() + ": :";
  if (inMs) {
    text += std::to_string(elapsedMs) + " ms.  ";
  } else {
    // Round half to even, as the platform's rounding does.
    text += std::to_string(static_cast<int64_t>(std::nearbyint(elapsedMs / 1000.0))) + " s.  ";
  }
  LogPerfText(text + msg);
}

void TLogger::Log(const std::string& aLog, TLogLevel aLogLevel) {
  if (aLogLevel <= FLogLevel) DoWrite(aLog, aLogLevel);
}

void TLogger::DoWrite(const std::string&, TLogLevel) {}

void TDummyLogger::Log(const std::string&, TLogLevel) {}

TDummyLogger* DummyLogger() { return gDummyLogger; }

void InitializeErrorLogUnit() {
  gLogPrefix = new std::string();
  gDummyLogger = new TDummyLogger();
}

void FinalizeErrorLogUnit() {
  delete gDummyLogger;
  gDummyLogger = nullptr;
  delete gLogPrefix;
  gLogPrefix = nullptr;
}

// ---- formatted errors, exception texts and the step timer -------------------

bool LogErrorFmt(const std::string& Fmt, std::initializer_list<TVarRec> Args) {
  return LogError(FormatAnsi(Fmt, Args));
}

bool LogErrorException(const std::string& Msg, const std::exception& E, const std::string&) {
  return LogError(Msg + " " + TExceptionHelper::GetStackTrace(E));
}

TPerformenceAnalyzer::TPerformenceAnalyzer(const std::string& InitialDesc) {
  if (!InitialDesc.empty()) Start(InitialDesc);
}

void TPerformenceAnalyzer::Start(const std::string& RuleDesc) {
  const uint32_t tick = StepTick();
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
  // ms.
  if (!RulesTimes.empty()) RulesTimes.back().Ms += tick - StartTick;
  RulesTimes.push_back({RuleDesc, 0});
  StartTick = tick;
}

void TPerformenceAnalyzer::Stop() {
  if (!RulesTimes.empty()) RulesTimes.back().Ms += StepTick() - StartTick;
}

std::string TPerformenceAnalyzer::Report(int32_t N) {
  std::string result;
  const size_t wanted = N > 0 ? static_cast<size_t>(N) : RulesTimes.size();
  for (size_t reported = 0; reported < wanted; ++reported) {
    TRuleTime* slowest = nullptr;
    // A step at 0 ms never wins, and on a tie the earlier one does. Steps of 5, 9 and 0 ms give 9,
    // then 5, then the loop ends.
    for (TRuleTime& rule : RulesTimes)
      if (rule.Ms > (slowest ? slowest->Ms : 0)) slowest = &rule;
    if (!slowest) break;
    result += slowest->Desc + ":" + std::to_string(slowest->Ms) + "ms.;";
    slowest->Ms = 0;
  }
  return result;
}

}  // namespace gs
