// Part of unit SMTPUnit; include SMTPUnit.h.
// The mail the accounts subsystem has the server write (the mailbox quota
// warning and the send-out limit notice), composed and sent by the engine:
// the SMTP unit's start-up serves IServerMailCalls (accounts/AccountUnitCalls.h)
// with it and its end takes it back.
#pragma once

namespace gs {

void InstallServerMailCalls();
void RemoveServerMailCalls();

}  // namespace gs
