// Unit GWAddressBookSync: the address-book synchronisation of group and
// resource accounts, run by the groupware queue. A run logs in as the
// groupware superuser acting as the owner, plans the members, keeps the
// folder tree (the address list folder and one sub-folder per nested group
// with hierarchical books) in step with the plan, and reconciles each
// folder's contacts.
#pragma once

#include <string>

#include "groupware/sessions/GWAddressBookPlan.h"

namespace gs {

// Folder empty: the owner's address list folder is looked up.
bool SyncAccountAddressBooks(const std::string& Account, const std::string& Folder);
// Every owner of an address list folder whose account asks for it; the
// result of the last run.
bool SyncAllAddressBooks();

// The steps of one run with its session open.
bool SyncAddressBooks(TAddressBookRun& Run, const std::string& Folder);
std::string FindGALFolder(const TAddressBookRun& Run, const std::string& Folder);
// The paths of the existing sub-folders below the address list folder.
std::vector<std::string> ListHABFolders(const TAddressBookRun& Run);

}  // namespace gs
