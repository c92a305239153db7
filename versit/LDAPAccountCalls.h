// Unit LDAPAccountCalls: the directory calls of the accounts' password check
// (IDirectoryCalls), served by the directory toolkit of LDAPUnit. Its
// start-up, after LDAPUnit's, installs them and its finalisation takes them
// back.
#pragma once

namespace gs {

void InstallLDAPAccountCalls();
void RemoveLDAPAccountCalls();

}  // namespace gs
