// Part of unit AccountUnit; include AccountUnit.h.
// The accounts as configuration's property query reads them
// (IConfigAccounts, config/ConfigServices.h): the domain list and domain
// settings, account addresses, mailbox folders (checked part by part as
// AccountUnitPaths.h says, so a refused stored path names no folder), alias
// lists, the displayed and single-sign-on passwords, the login policy's
// block and password age, service access and folder totals from the
// directory cache, and group membership and member files from the group
// unit. The unit's start-up serves it and its finalisation takes it back.
#pragma once

namespace gs {

void InstallConfigAccounts();
void RemoveConfigAccounts();

}  // namespace gs
