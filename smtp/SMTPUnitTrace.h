// Part of unit SMTPUnit; include SMTPUnit.h.
// The two logs of the delivery steps: trace lines in the queue log ("name
// Begin", "name End") while its switch is on, and the SMTP log's lines about
// what happened to a message.
#pragma once

#include <exception>
#include <string>

namespace gs {

struct TSMTPConnection;

inline constexpr uint8_t kDeliveryLogLevel = 4;
// A message dropped by a rule of the engine itself.
inline constexpr uint8_t kDeliveryProblemLevel = 1;

// Writes Text to the queue log when the queue log is on.
void QueueTrace(const std::string& Text);
bool QueueTraceOn();
// One SMTP log line with the message's client as its source.
void DeliveryLogLine(const TSMTPConnection& Connection, const std::string& Text,
                     uint8_t Level = kDeliveryLogLevel);

inline constexpr const char* kStepFailedFormat = "%s failed: %s";
// Logs a step's exception on the SMTP log.
void LogStepFailure(const TSMTPConnection& Connection, const char* Step, const char* What);

// Runs a delivery step that reports by result: an exception it raises is
// logged and gives False, so it never reaches the step's caller.
template <typename TStep>
bool RunLogged(const TSMTPConnection& Connection, const char* Step, TStep step) {
  try {
    return step();
  } catch (const std::exception& e) {
    LogStepFailure(Connection, Step, e.what());
  } catch (...) {
    LogStepFailure(Connection, Step, "unknown exception");
  }
  return false;
}

// Writes "name  Begin" on construction and "name  End" when it goes.
class TQueueTraceScope {
public:
  explicit TQueueTraceScope(const char* Name);
  ~TQueueTraceScope();
  TQueueTraceScope(const TQueueTraceScope&) = delete;
  TQueueTraceScope& operator=(const TQueueTraceScope&) = delete;

private:
  const char* FName;
};

}  // namespace gs
