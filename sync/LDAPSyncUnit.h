// The per-domain directory settings of "syncad.dat" in the configuration
// folder: how each mail domain is coupled to an outside directory, to an
// outside synchronisation library and to the phone system. The file is
// written by the administration tools; this unit reads it into one
// process-wide table, rebuilt whenever the file's date changes, and tells
// the phone-system integration after every rebuild.
//
// The file keeps its format: passwords stand in it as plain text or wrapped
// ("~#"), and are held unwrapped here. Nothing in this unit logs them; a log
// line warns (once) when other users than the service's may read the file.
//
// Locks: a rebuild and every lookup take thread lock 3. The rebuilt hook runs
// inside it, so whatever it locks comes after lock 3.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/StructureUnit.h"  // TLdapServerType
#include "sync/CiscoCUCMSynchronizationUnit.h"

namespace gs {

inline constexpr const char* kADSettingsFileName = "syncad.dat";
inline constexpr int kADSettingsThreadLock = 3;
inline constexpr const char* kADSettingsLockTag = "LDAPSyncUnit_431";
// Logged (directory synchronisation log) the first time a readable file is
// found open to other users; the file's path follows.
inline constexpr const char* kADSettingsOpenText =
    "Directory settings can be read by other users than the service's (they hold passwords): ";

// The top element of the file; each of its children is one domain.
inline constexpr const char* kADDomainsTag = "DOMAINS";
inline constexpr const char* kADDomainTag = "DOMAIN";
inline constexpr const char* kADActiveTag = "ACTIVE";
inline constexpr const char* kADHostTag = "HOST";
inline constexpr const char* kADUserTag = "USER";
inline constexpr const char* kADPassTag = "PASS";
inline constexpr const char* kADSecHostTag = "SECHOST";
inline constexpr const char* kADHostDomainActiveTag = "HOSTDOMAINACTIVE";
inline constexpr const char* kADHostDomainTag = "HOSTDOMAIN";
inline constexpr const char* kADDNTag = "DN";
inline constexpr const char* kADSyncAccountsTag = "SYNCACCOUNTS";
inline constexpr const char* kADAccountFiltersTag = "ACCOUNTFILTERS";
inline constexpr const char* kADSyncGroupsTag = "SYNCGROUPS";
inline constexpr const char* kADGroupFiltersTag = "GROUPFILTERS";
inline constexpr const char* kADObjectsTag = "OBJECTS";
inline constexpr const char* kADUserNameFromCNTag = "USERNAMEFROMCN";
inline constexpr const char* kADPreferSamAccountNameTag = "USERNAME_PREFERE_SAMACCOUNTNAME";
inline constexpr const char* kADLDAPUserFromDNTag = "LDAPUSERFROMDN";
inline constexpr const char* kADDisableVCardSyncTag = "DISABLEVCARDSYNC";
inline constexpr const char* kADUserNameToAliasTag = "ADUSERNAMETOALIAS";
inline constexpr const char* kADCreateGroupsForOUsTag = "CREATEGROUPSFOROUS";
inline constexpr const char* kADGroupsForOUsRootTag = "GROUPSFOROUSROOT";
inline constexpr const char* kADGroupsForOUsRootNameTag = "GROUPSFOROUSROOTNAME";
inline constexpr const char* kADUserNameFromADUserNameTag = "USERNAMEFROMADUSERNAME";
inline constexpr const char* kADUserNameFromSpecialFieldTag = "USERNAMEFROMSPECIALFIELD";
inline constexpr const char* kADDisplayNameFromGivenNameTag = "DISPLAYNAMEFROMADGIVENNAME";
inline constexpr const char* kADAllDataDeletionTag = "ALLDATADELETION";
inline constexpr const char* kADGroupRemoteMembersTag = "GROUPSUPPORTREMOTEMEMBERS";
inline constexpr const char* kADVCardMapTag = "VCARDMAP";
inline constexpr const char* kADGUIDSourceTag = "GUIDSOURCE";
inline constexpr const char* kADWhenChangedSourceTag = "WHENCHANGEDSOURCE";
inline constexpr const char* kADSSOActiveTag = "SSOACTIVE";
inline constexpr const char* kADSSOServiceNameTag = "SSOSERVICENAME";
inline constexpr const char* kADSSOMatchingTag = "SSOMATCHING";
inline constexpr const char* kADExternalSyncTag = "EXTERNALSYNC";
inline constexpr const char* kADExternalSyncLibTag = "EXTERNALSYNCLIB";
inline constexpr const char* kADLdapServerTypeTag = "LDAPSERVERTYPE";
// "0" lets binds and password writes of the domain's directory go without
// TLS; anything else, or no such element, keeps them over TLS.
inline constexpr const char* kADRequireTLSTag = "REQUIRETLS";

// The filters a switched-on kind gets when the file names none.
inline constexpr const char* kADDefaultObjects = "User;Group";
inline constexpr const char* kADDefaultUserFilter = "User";
inline constexpr const char* kADDefaultGroupFilter = "Group";

struct TADDomain {
  // Empty when this server does not serve the domain.
  std::string Domain;
  bool Active = false;
  // A host name, a host name with ":" and a port, or an LDAP URL.
  std::string Host;
  std::string User;
  std::string Pass;  // unwrapped; never logged
  std::string SecHost;
  bool HostDomainActive = false;
  // ";"-separated; the second field is the directory domain of user names.
  std::string HostDomain;
  std::string DN;  // empty: derived
  bool SyncAccounts = false;
  std::vector<std::string> AccountFilters;
  bool SyncGroups = false;
  std::vector<std::string> GroupFilters;
  bool UserNameFromCN = false;
  bool UserName_Prefere_SamAccountName = false;
  bool LDAPUserFromDN = false;
  bool DisableVCARDSync = false;
  bool ADUserNameToAlias = false;
  bool CreateGroupsForOUS = false;
  std::string GroupsForOUSRoot;
  std::string GroupsForOUSRootName;
  bool UserNameFromADUserName = false;
  std::string UserNameFromSpecialField;
  bool DisplayNameFromADGivenName = false;
  bool AllDataDeletion = false;
  bool GroupSupportRemoteMembers = false;
  std::string vCardMap;
  std::string GUIDSource;
  std::string WhenChangedSource;
  bool SSOActive = false;
  std::string SSOServiceName;
  int32_t SSOAccountMatching = 0;
  bool ExternalSync = false;
  std::string ExternalSyncLibrary;
  // The domain's phone-system settings, shared by the table and every copy
  // of the entry: a copy stays valid after the table is rebuilt.
  std::shared_ptr<const TCiscoDomainSyncSettings> CiscoSync;
  // One byte as read; a hand-written file may hold other values.
  TLdapServerType LdapServerType = tstActiveDirectory;
  // A bind that sends a password and every password write go over ldaps or
  // StartTLS with the certificate checked.
  bool RequireTLS = true;
};

// Rebuilds the table when the file's date differs from that of the last
// rebuild that read it (fileName empty: "syncad.dat" in the configuration
// folder). True when it rebuilt. A rebuild that could not read the file
// leaves the table empty and is tried again at the next call; a call while
// another thread rebuilds returns False at once.
bool LoadADSettings(const std::string& fileName = std::string());
// The index of the domain's entry (letter case ignored), copied into
// adDomain (cleared first); -1 when there is none. Loads the table first when
// it was never read.
int32_t FindADDomain(const std::string& domain, TADDomain& adDomain);
// Empties the table.
void ClearADDomains();
// SyncAccounts, AccountFilters, SyncGroups and GroupFilters from one
// ";"-separated "OBJECTS" text ("" means "User;Group").
void ParseObjectFilters(const std::string& objects, TADDomain& adDomain);
// An empty filter list of a switched-on kind gets its default filter.
void DefaultObjectFilters(TADDomain& adDomain);
// The account kind of one "OBJECTS" item, aaGroup or aaUser, and its filter.
int32_t ClassifyObjectFilter(const std::string& item, std::string& filter);

// Called after every rebuild with the new table, inside thread lock 3:
// the phone-system integration takes over the domains' settings there.
// Default: nothing. Filled by the phone-system integration at its start-up.
using TADDomainsRebuiltHook = void (*)(const std::vector<TADDomain>& table);
TADDomainsRebuiltHook SetADDomainsRebuiltHook(TADDomainsRebuiltHook hook);

// The unit: the empty table and the date of a file never read.
void InitializeLDAPSyncUnit();
void FinalizeLDAPSyncUnit();

}  // namespace gs
