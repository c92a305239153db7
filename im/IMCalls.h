// What instant messaging answers for the subsystems below it: the SMTP
// engine's test for an IM recipient, its mail sent as an instant message and
// the name of the e-mail gateway service, and the property query's IM folder
// and SMS settings of an account, and the SMS gateway's number form for the
// contact photo cache. Each served at this unit's start-up and taken back at
// its finalisation.
#pragma once

namespace gs {

void InitializeIMCalls();
void FinalizeIMCalls();

}  // namespace gs
