/*
 * Forwards log calls to one process-wide service held in an atomic pointer. The shorter Log
 * overloads fill in a default service id or severity and end in the three-argument one. Exceptions
 * are first rendered to text together with the call stack.
 */
#include "Components/Lib/BaseClassUnit.h"

#include <atomic>

#include "Components/Lib/CallStackUnit.h"

namespace gs {

namespace {
// Read without a lock by every Log call; atomic so a late registration is seen whole.
std::atomic<TLoggerService*> gLoggerService{nullptr};
}  // namespace

void TLoggerService::InitGlobalLogger(TLoggerService* LoggerService) { gLoggerService.store(LoggerService); }

void TLoggerService::Log(TLoggingServiceId ServiceId, TLoggingSeverity Severity, const std::string& Msg) {
  // One load serves both the test and the call, so a thread that unregisters the service cannot
  // turn the pointer null in between.
  if (TLoggerService* service = gLoggerService.load()) service->DoLog(ServiceId, Severity, Msg);
}

void TLoggerService::Log(TLoggingSeverity Severity, const std::string& Msg) { Log(lsiNone, Severity, Msg); }

void TLoggerService::Log(const std::string& Msg) { Log(lsDebug, Msg); }

void TLoggerService::Log(const std::exception& E) { Log(lsiNone, lsError, TExceptionHelper::GetStackTrace(E)); }

std::string TExceptionHelper::GetStackTrace(const std::exception& E) {
  std::string text = "Exception: " + ClassNameOf(E) + " " + E.what();
  const std::string stack = GetExceptionCallStack();
  if (!stack.empty()) text += "\r\n" + stack;
  return text;
}

}  // namespace gs
