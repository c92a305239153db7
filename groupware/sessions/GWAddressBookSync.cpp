/*
 * Brings stored address books in line with the plan, for one account or for all flagged owners.
 * SyncAllAddressBooks picks the owners and passes each to SyncAccountAddressBooks, which logs in
 * as the superuser, acts as the account, opens its primary group and runs SyncAddressBooks. That
 * one collects the plan, settles the address list folder, then updates, deletes or adds
 * sub-folders. The run structure carries session, folder and plan between the steps, so Owner and
 * GroupSessionID must be set before SyncAddressBooks is called.
 */
#include "groupware/sessions/GWAddressBookSync.h"

#include "accounts/AccountUnitLookup.h"
#include "db/AccountRecords.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWAddressBookContacts.h"
#include "groupware/sessions/GWFolderList.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

// Folder rows of the owner's primary group with one extra column.
std::vector<std::string> FolderRows(const TAddressBookRun& Run, const char* Column, THeaderIndexList& Index) {
  return ResultRows(GetFolderList(Run.GroupSessionID, Column), Index);
}

}  // namespace

// An explicit Folder wins. Otherwise a resource uses its default contact folder, and a group the
// first folder flagged FdrGAL. If a group has none, the default contacts folder is added with that
// flag, which is what the next run looks for.
std::string FindGALFolder(const TAddressBookRun& Run, const std::string& Folder) {
  if (!Folder.empty()) return Folder;
  THeaderIndexList index;
  const std::vector<std::string> rows = FolderRows(Run, "FdrGAL", index);
  std::string result;
  if (Run.IsResource) {
    result = FindDefaultFolderID(rows, index, CalendarDefinition("CONTACTCLASSCONTACT"));
  } else {
    for (const std::string& row : rows)
      if (GetResultField(row, "FdrGAL", index) == "1") {
        result = GetResultField(row, "FDR_ID", index);
        break;
      }
  }
  if (result.empty()) {
    result = CalendarDefinition("DEFAULT_CONTACTS");
    if (!Run.IsResource) AddFolder(Run.GroupSessionID, result, CalendarDefinition("CONTACTCLASSCONTACT"), "FdrGAL=1");
  }
  return result;
}

// Needs Run.GALFolder to be set. The separator is part of the prefix, so with "Contacts" the row
// "Contacts\Sales" gives "Sales" while "Contacts2\Sales" is passed over.
std::vector<std::string> ListHABFolders(const TAddressBookRun& Run) {
  std::vector<std::string> out;
  if (Run.IsResource) return out;
  THeaderIndexList index;
  const std::string prefix = Run.GALFolder + "\\";
  for (const std::string& row : FolderRows(Run, "FdrHAB", index)) {
    const std::string id = GetResultField(row, "FDR_ID", index);
    if (GetResultField(row, "FdrHAB", index) == "1" && id.size() > prefix.size() && id.compare(0, prefix.size(), prefix) == 0)
      out.push_back(id.substr(prefix.size()));
  }
  return out;
}

bool SyncAddressBooks(TAddressBookRun& Run, const std::string& Folder) {
  Run.Plan.clear();
  CollectSyncMembers(Run);
  // The level is tested first so that the plan text is built only when it will be logged.
  if (GALLogOn(4)) WriteLog(ltCalendar, kLogSystemSource, GALPlanText(Run), 4, kLogFlagAllLines);
  Run.GALFolder = FindGALFolder(Run, Folder);
  const std::string contactClass = CalendarDefinition("CONTACTCLASSCONTACT");
  for (const std::string& path : ListHABFolders(Run)) {
    const auto it = Run.Plan.find(path);
    if (it != Run.Plan.end()) {
      SyncFolder(Run, path, *it->second);
      // Keeps the second loop from adding and writing this folder again.
      it->second->Marked = true;
    } else {
      // A flagged sub-folder that the plan no longer names is removed.
      DeleteFolder(Run.GroupSessionID, Run.GALFolder + "\\" + path, 4);
    }
  }
  for (auto& [path, item] : Run.Plan) {
    if (item->Marked) continue;
    // The root path is empty and never listed by ListHABFolders, so it is written in this loop but
    // not added as a sub-folder.
    if (!path.empty()) AddFolder(Run.GroupSessionID, Run.GALFolder + "\\" + path, contactClass, "FdrHAB=1");
    SyncFolder(Run, path, *item);
  }
  Run.Plan.clear();
  return true;
}

bool SyncAccountAddressBooks(const std::string& Account, const std::string& Folder) {
  const std::string session =
      LoginUser(GroupwareSessionsSettings().SuperUser, GroupwareSuperUserPassword(), std::string(), std::string());
  if (session.empty()) return false;
  bool result = false;
  if (SubstituteUser(session, Account)) {
    TAddressBookRun run;
    run.Owner = Account;
    run.SessionID = session;
    run.GroupSessionID = OpenGroup(session, std::string(), std::string(), 0);
    TGWSessionRef ref;
    int32_t index = -1;
    if (!run.GroupSessionID.empty() && GetGroupSession(run.GroupSessionID, ref, index) && !ref->Anonymous) {
      // The reference served only for the anonymous check; it is given up before the sync, which
      // works from the session IDs in run.
      ref.Reset();
      result = SyncAddressBooks(run, Folder);
    }
  }
  // Reached on every path after a successful login, so the superuser session is closed even when
  // substitution or opening the group fails.
  LogoutUser(session);
  return result;
}

bool SyncAllAddressBooks() {
  std::string rows;
  {
    // The scope ends once the rows are copied to text, so it does not span the account syncs
    // below.
    TDBThreadSessionScope slot;
    rows = GWQueryToText(FormatGWStatement(kFolderGALListKey, {}));
  }
  bool result = false;
  THeaderIndexList index;
  for (const std::string& row : ResultRows(rows, index)) {
    const std::string owner = GetOwnerEmail(nullptr, GetGroupOwnerID(GetResultField(row, "FDRGRP_ID", index)));
    TUserSetting account;
    if (owner.empty() || !GetAccountSetting(owner, account) ||
        !(account.Get(ListFields::GroupwareFlags) & kGALMembersFlag))
      continue;
    result = SyncAccountAddressBooks(owner, std::string());
  }
  return result;
}

}  // namespace gs
