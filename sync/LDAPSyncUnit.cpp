/*
 * Reads the directory settings file into one process-wide table and hands out copies of its
 * entries by domain name. LoadADSettings compares the file's date with the stored one; when they
 * differ, Rebuild parses the file into a fresh table, swaps it in and passes it to the hook. The
 * table is changed and searched under thread lock 3, while the date and the rebuild flag are
 * atomics that can be tested before taking it. InitializeLDAPSyncUnit has to run first: without
 * the state a load returns False and a lookup returns -1.
 */
#include "sync/LDAPSyncUnit.h"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <utility>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringItems.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/DomainUnitCore.h"
#include "db/DBTypes.h"
#include "db/StructureUnit.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

struct TADState {
  // Read and written under thread lock 3.
  std::vector<TADDomain> Table;
  // The file's date at the last rebuild that read it; -1: never read (or
  // the file was missing).
  std::atomic<int32_t> FileDate{-1};
  // A rebuild is running: other callers do not wait for it.
  std::atomic<bool> Rebuilding{false};
  // Set at the first warning and kept while the state lives, so later rebuilds skip the stat call
  // as well as the log line.
  std::atomic<bool> OpenFileWarned{false};
};

// A plain pointer without a lock: InitializeLDAPSyncUnit and FinalizeLDAPSyncUnit must not run
// while other threads use the unit.
TADState* gState = nullptr;
// Kept outside TADState, so a hook may be set before the unit is initialised and stays set after
// it is finalised.
constinit std::atomic<TADDomainsRebuiltHook> gRebuiltHook{nullptr};

bool ReadNumberSwitch(TXMLObject* entry, const char* tag) { return AnsiToInt(entry->XPath(tag)) == 1; }
// Compares text, not a number: "01" counts as off here, even where ReadNumberSwitch would convert
// it to 1.
bool ReadExactSwitch(TXMLObject* entry, const char* tag) { return entry->XPath(tag) == "1"; }

std::vector<std::string> SplitFilters(const std::string& text) {
  std::vector<std::string> filters;
  // The items are views into the text, so each is copied into a string of its own; callers pass
  // temporaries.
  ForEachTrimmedItem(text, ';', [&](std::string_view item) { filters.emplace_back(item); });
  return filters;
}

// One child of "DOMAINS"; the domain is checked against the served ones by
// the caller.
TADDomain ReadADDomain(TXMLObject* entry) {
  TADDomain d;
  d.Domain = entry->XPath(kADDomainTag);
  d.Active = ReadNumberSwitch(entry, kADActiveTag);
  d.Host = entry->XPath(kADHostTag);
  d.User = entry->XPath(kADUserTag);
  d.Pass = WrapDBPassword(entry->XPath(kADPassTag), false);
  d.SecHost = entry->XPath(kADSecHostTag);
  d.HostDomainActive = ReadNumberSwitch(entry, kADHostDomainActiveTag);
  d.HostDomain = entry->XPath(kADHostDomainTag);
  d.DN = entry->XPath(kADDNTag);
  // A non-empty SYNCACCOUNTS, even "0", selects the form with four separate elements, and OBJECTS
  // is then ignored. Without it the kinds come from OBJECTS, and when that is missing too, both
  // accounts and groups are switched on.
  const std::string syncAccounts = entry->XPath(kADSyncAccountsTag);
  if (!syncAccounts.empty()) {
    d.SyncAccounts = syncAccounts == "1";
    d.AccountFilters = SplitFilters(entry->XPath(kADAccountFiltersTag));
    d.SyncGroups = ReadExactSwitch(entry, kADSyncGroupsTag);
    d.GroupFilters = SplitFilters(entry->XPath(kADGroupFiltersTag));
  } else {
    ParseObjectFilters(entry->XPath(kADObjectsTag), d);
  }
  d.UserNameFromCN = ReadNumberSwitch(entry, kADUserNameFromCNTag);
  d.UserName_Prefere_SamAccountName = ReadNumberSwitch(entry, kADPreferSamAccountNameTag);
  d.LDAPUserFromDN = ReadNumberSwitch(entry, kADLDAPUserFromDNTag);
  d.DisableVCARDSync = ReadExactSwitch(entry, kADDisableVCardSyncTag);
  d.ADUserNameToAlias = ReadNumberSwitch(entry, kADUserNameToAliasTag);
  d.CreateGroupsForOUS = ReadNumberSwitch(entry, kADCreateGroupsForOUsTag);
  d.GroupsForOUSRoot = entry->XPath(kADGroupsForOUsRootTag);
  d.GroupsForOUSRootName = entry->XPath(kADGroupsForOUsRootNameTag);
  d.UserNameFromADUserName = ReadNumberSwitch(entry, kADUserNameFromADUserNameTag);
  d.UserNameFromSpecialField = entry->XPath(kADUserNameFromSpecialFieldTag);
  d.DisplayNameFromADGivenName = ReadNumberSwitch(entry, kADDisplayNameFromGivenNameTag);
  d.AllDataDeletion = ReadNumberSwitch(entry, kADAllDataDeletionTag);
  d.GroupSupportRemoteMembers = ReadNumberSwitch(entry, kADGroupRemoteMembersTag);
  d.vCardMap = entry->XPath(kADVCardMapTag);
  d.GUIDSource = entry->XPath(kADGUIDSourceTag);
  d.WhenChangedSource = entry->XPath(kADWhenChangedSourceTag);
  d.SSOActive = ReadNumberSwitch(entry, kADSSOActiveTag);
  d.SSOServiceName = entry->XPath(kADSSOServiceNameTag);
  // "service/host": only the host is kept.
  if (const size_t slash = d.SSOServiceName.find('/'); slash != std::string::npos)
    d.SSOServiceName = Trim(std::string_view(d.SSOServiceName).substr(slash + 1));
  d.SSOAccountMatching = AnsiToInt(entry->XPath(kADSSOMatchingTag));
  d.ExternalSync = ReadNumberSwitch(entry, kADExternalSyncTag);
  d.ExternalSyncLibrary = entry->XPath(kADExternalSyncLibTag);
  d.CiscoSync = TCiscoDomainSyncSettings::CreateFromXML(entry->Child(kCiscoSyncTag));
  const std::string serverType = entry->XPath(kADLdapServerTypeTag);
  // The number is cut to one byte before the cast, so 257 is stored as 1. It is not compared with
  // the known types, so code that switches on it needs a branch for the rest.
  d.LdapServerType = static_cast<TLdapServerType>(serverType.empty() ? 0 : static_cast<uint8_t>(AnsiToInteger(serverType)));
  // The sense is the reverse of the other switches: the text is compared with "0", so a mistyped
  // value such as "no" leaves TLS required.
  d.RequireTLS = Trim(entry->XPath(kADRequireTLSTag)) != "0";
  return d;
}

// The file holds directory passwords: say once when it is open to others.
void WarnWhenOpenToOthers(TADState& state, const std::string& path) {
  if (state.OpenFileWarned.load()) return;
  struct stat st {};
  // One read bit for group or others is enough: mode 0640 warns, 0600 does not. A failed stat
  // leaves the flag unset, so the next rebuild checks again.
  if (stat(NativePath(path, true).c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  if (!state.OpenFileWarned.exchange(true)) WriteLog(ltADsync, kLogSystemSource, kADSettingsOpenText + path, 1, 0);
}

// Reads the file into a new table; False when it could not be read or has
// no "DOMAINS" element (the table is then empty).
bool ReadADDomains(const std::string& path, std::vector<TADDomain>& table) {
  TXMLObject doc;
  if (!doc.ParseXMLFile(path)) return false;
  TXMLObject* domains = doc.Child(kADDomainsTag);
  if (!domains) return false;
  const TXMLChildren& entries = std::as_const(*domains).Children();
  table.reserve(entries.size());
  for (TXMLObject* entry : entries) {
    TADDomain& d = table.emplace_back(ReadADDomain(entry));
    // The entry keeps its place with an empty name, so indexes follow the order of the file: when
    // the second of three domains is not served, the third still has index 2.
    if (!IsLocalDomain(d.Domain)) d.Domain.clear();
    DefaultObjectFilters(d);
  }
  return true;
}

// The caller holds thread lock 3. The new table is built aside and moved in at the end, so an
// exception halfway leaves no partial table. A failed read empties the old table instead of
// keeping it, and the hook is told in that case too.
void Rebuild(TADState& state, const std::string& path, int32_t date) {
  std::vector<TADDomain> table;
  bool read = false;
  try {
    if (date != -1) {
      WarnWhenOpenToOthers(state, path);
      read = ReadADDomains(path, table);
    }
  } catch (const std::exception&) {
    read = false;
  }
  if (!read) table.clear();
  state.Table = std::move(table);
  // Only a file that was read (or is missing) counts as seen; a damaged or
  // half-written one is read again at the next call.
  if (read || date == -1) state.FileDate.store(date);
  // An exception from the hook is swallowed here because LoadADSettings still has to reset
  // Rebuilding; if that flag stayed set, later loads would return False at once.
  if (TADDomainsRebuiltHook hook = gRebuiltHook.load()) {
    try {
      hook(state.Table);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

bool LoadADSettings(const std::string& fileName) {
  TADState* state = gState;
  if (!state) return false;
  const std::string path = fileName.empty() ? ConfigPath() + kADSettingsFileName : fileName;
  int32_t date = FileDateByName(path, true);
  // -1 equals the starting FileDate, so a file that never existed causes no rebuild. A file
  // deleted after it was read differs from the stored date and leads to one rebuild that empties
  // the table.
  if (date == 0) date = -1;  // missing
  // The usual way out, without the lock. The test is for inequality, so a file restored with an
  // older date is read as well.
  if (date == state->FileDate.load()) return false;
  // The exchange lets one caller through; the others return and go on with the table as it is.
  if (state->Rebuilding.exchange(true)) return false;
  {
    TThreadLockGuard lock(kADSettingsThreadLock, kADSettingsLockTag);
    // Another caller may have finished a rebuild of this very date since.
    const bool due = date != state->FileDate.load();
    if (due) Rebuild(*state, path, date);
    state->Rebuilding.store(false);
    if (!due) return false;
  }
  return true;
}

int32_t FindADDomain(const std::string& domain, TADDomain& adDomain) {
  adDomain = TADDomain();
  TADState* state = gState;
  if (!state) return -1;
  // Runs before the lock is taken, since LoadADSettings takes the same one. A table that was read
  // once is not compared with the file here: noticing a later change needs a call of
  // LoadADSettings.
  if (state->FileDate.load() == -1) LoadADSettings();
  // An entry of a domain this server does not serve has no name to find.
  if (domain.empty()) return -1;
  TThreadLockGuard lock(kADSettingsThreadLock, kADSettingsLockTag);
  for (size_t i = 0; i < state->Table.size(); ++i) {
    if (SameTextAscii(state->Table[i].Domain, domain)) {
      // Copied under the lock, so the caller's entry outlives a rebuild; the index is good only
      // until the next one. Of two entries with the same name the first is found.
      adDomain = state->Table[i];
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// FileDate stays as it was, so LoadADSettings does not refill the table while the file is
// unchanged. The hook is not called.
void ClearADDomains() {
  TADState* state = gState;
  if (!state) return;
  TThreadLockGuard lock(kADSettingsThreadLock, kADSettingsLockTag);
  state->Table.clear();
}

// Discards what the four fields held before. "User;Group" gives AccountFilters {"User"} and
// GroupFilters {"Group"} with both switches on; an item of an unknown kind counts as an account
// filter.
void ParseObjectFilters(const std::string& objects, TADDomain& adDomain) {
  adDomain.SyncAccounts = false;
  adDomain.SyncGroups = false;
  adDomain.AccountFilters.clear();
  adDomain.GroupFilters.clear();
  ForEachTrimmedItem(objects.empty() ? std::string_view(kADDefaultObjects) : std::string_view(objects), ';',
                     [&](std::string_view item) {
                       std::string filter;
                       if (ClassifyObjectFilter(std::string(item), filter) == aaGroup) {
                         adDomain.GroupFilters.push_back(std::move(filter));
                         adDomain.SyncGroups = true;
                       } else {
                         adDomain.AccountFilters.push_back(std::move(filter));
                         adDomain.SyncAccounts = true;
                       }
                     });
}

// Runs after either form of the settings was read. A kind that is switched off keeps its empty
// list.
void DefaultObjectFilters(TADDomain& adDomain) {
  if (adDomain.SyncAccounts && adDomain.AccountFilters.empty()) adDomain.AccountFilters = {kADDefaultUserFilter};
  if (adDomain.SyncGroups && adDomain.GroupFilters.empty()) adDomain.GroupFilters = {kADDefaultGroupFilter};
}

// The part before the first colon is the kind, the rest the filter: "Group:(cn=a*)" gives aaGroup
// and "(cn=a*)". Without a colon, or with nothing after it, the whole item is the filter.
int32_t ClassifyObjectFilter(const std::string& item, std::string& filter) {
  const size_t colon = item.find(':');
  std::string kind = LowerCaseAscii(Trim(std::string_view(item).substr(0, colon)));
  filter = colon == std::string::npos ? std::string() : Trim(std::string_view(item).substr(colon + 1));
  if (filter.empty()) filter = item;
  // A parenthesis in the kind means the item is itself a directory filter, so the kind is judged
  // from the object class it names.
  if (kind.find('(') != std::string::npos) {
    std::erase(kind, ' ');
    // Tested before the group classes, so a filter naming both inetOrgPerson and group counts as
    // one for users.
    if (kind.find("objectclass=inetorgperson") != std::string::npos) return aaUser;
    // A search for part of the text: "objectclass=groupofnames" counts as a group too.
    if (kind.find("objectclass=group") != std::string::npos || kind.find("objectclass=mailgroup") != std::string::npos)
      return aaGroup;
    return aaUser;
  }
  return kind == "group" || kind == "mailgroup" ? aaGroup : aaUser;
}

// Returns the former hook, so a caller can put it back.
TADDomainsRebuiltHook SetADDomainsRebuiltHook(TADDomainsRebuiltHook hook) { return gRebuiltHook.exchange(hook); }

void InitializeLDAPSyncUnit() { gState = new TADState; }

void FinalizeLDAPSyncUnit() {
  delete gState;
  gState = nullptr;
}

}  // namespace gs
