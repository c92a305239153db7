// Unit GroupwareRecordsSMTPCalls: the groupware records' answers to the SMTP
// engine's groupware interface (smtp/SMTPUnitServices.h), through which the
// subsystems below reach the calendar core and its definitions. One object,
// served at start-up, that the later groupware-records units extend; what it
// does not answer keeps the built-in answer.
#pragma once

namespace gs {

void InitializeGroupwareRecordsSMTPCalls();
void FinalizeGroupwareRecordsSMTPCalls();

}  // namespace gs
