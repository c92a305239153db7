// The antispam answers served to the subsystems below: the property query's
// antispam and challenge-response support of an account (config's
// IConfigContentSecurity) and the sender records that follow a renamed
// account (a layer of accounts' IAccountSaveCalls that serves only
// RenameSendersOwner). Served from this unit's start-up to its finalisation.
#pragma once

namespace gs {

void InitializeAntiSpamCalls();
void FinalizeAntiSpamCalls();

}  // namespace gs
