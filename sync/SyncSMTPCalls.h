// What synchronisation answers for the SMTP engine: the remote account check
// of backup and distributed domains. Served at this unit's start-up and
// taken back at its finalisation.
#pragma once

namespace gs {

void InitializeSyncSMTPCalls();
void FinalizeSyncSMTPCalls();

}  // namespace gs
