// Unit GroupwareDomainCalls: what the domain and account code of accounts
// asks of the groupware (accounts/DomainUnitCore.h): calendar definitions
// (the public folders' group name among them) and the person-name splitter
// of the address books. Served at start-up over the domain calls served
// before (the directory cache's), which keep every other call; taken back
// at the end.
#pragma once

namespace gs {

void InitializeGroupwareDomainCalls();
void FinalizeGroupwareDomainCalls();

}  // namespace gs
