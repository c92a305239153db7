/*
 * Writes the queue log only while its switch is on and the SMTP log at any time; the switch is
 * read again for each line, so a step may log its begin without its end.
 */
#include "smtp/SMTPUnitTrace.h"

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnit.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

bool QueueTraceOn() { return ServerSettings().Log[lsQueueLogEnabled] != 0; }

void QueueTrace(const std::string& Text) {
  if (QueueTraceOn()) SMTPMailFlow().QueueLog(Text);
}

void DeliveryLogLine(const TSMTPConnection& Connection, const std::string& Text, uint8_t Level) {
  WriteLog(ltSMTP, Connection.RemoteAddress, Text, Level, 0);
}

void LogStepFailure(const TSMTPConnection& Connection, const char* Step, const char* What) {
  DeliveryLogLine(Connection, FormatAnsi(kStepFailedFormat, {Step, What}), kDeliveryProblemLevel);
}

TQueueTraceScope::TQueueTraceScope(const char* Name) : FName(Name) {
  if (QueueTraceOn()) SMTPMailFlow().QueueLog(std::string(FName) + "  Begin");
}

// Runs during unwinding too, where an exception that leaves a destructor would end the process, so
// a failing log write is swallowed.
TQueueTraceScope::~TQueueTraceScope() {
  try {
    if (QueueTraceOn()) SMTPMailFlow().QueueLog(std::string(FName) + "  End");
  } catch (...) {
  }
}

}  // namespace gs
