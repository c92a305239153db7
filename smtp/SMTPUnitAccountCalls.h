// Part of unit SMTPUnit.
// The account calls the engine serves (accounts/AccountUnitCalls.h): whether
// a local part is one of a domain's postmaster aliases, so that postmaster@
// and the other names of that list reach the domain's administrator; and
// the account save calls (accounts/AccountUnitSave.h): a mailbox converted
// between the POP3 and IMAP layouts when its account changes type. Served
// at the SMTP unit's start-up over the calls served before, taken back at
// its end.
#pragma once

namespace gs {

void InstallSMTPAccountCalls();
void RemoveSMTPAccountCalls();

}  // namespace gs
