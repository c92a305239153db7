// The object-based logging entry point (a registered logger service with
// service ids and severities) and the rendering of an exception with its
// call stack. Nothing registers a logger service here, so Log does nothing
// unless a host of the library calls InitGlobalLogger.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "Components/Lib/TypesUnit.h"  // TLoggingServiceId, TLoggingSeverity
#include "platform/VclBase.h"

namespace gs {

class TLoggerService : public TObject {
public:
  virtual void DoLog(TLoggingServiceId ServiceId, TLoggingSeverity Severity, const std::string& Msg) = 0;

  // Registers the process-wide service (not owned; nullptr unregisters).
  static void InitGlobalLogger(TLoggerService* LoggerService);
  static void Log(TLoggingServiceId ServiceId, TLoggingSeverity Severity, const std::string& Msg);
  static void Log(TLoggingSeverity Severity, const std::string& Msg);
  static void Log(const std::string& Msg);
  static void Log(const std::exception& E);
};

class TExceptionHelper {
public:
  // "Exception: <class> <message>", then CR LF and the call stack when one
  // is available (see GetExceptionCallStack).
  static std::string GetStackTrace(const std::exception& E);
};

}  // namespace gs
