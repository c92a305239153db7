// The server's own LDAP directory of its user accounts. Every saved user
// account is added, replaced, renamed or deleted as an inetOrgPerson entry
// named "cn=<display name>+mail=<primary address>" under a base made from a
// template for the account's domain. The directory, its base and the bind
// come from the configuration of the LDAP server beside this one
// ("ldap/slapd.conf" in the installation folder: "suffix", "rootdn",
// "rootpw"); the values of its last parse stay in use while the file is
// unchanged. A bind DN setting replaces "rootdn" and "rootpw": its password
// is the first line of "ldapbind.secret" in the configuration folder, read
// only from a file of this user with mode 0600. Addresses listed in "ldapbypass.dat" (configuration folder) are
// never published. Each attempt writes one line to the maintenance log.
//
// Every DN value is escaped; entry values that LDIF cannot carry plainly go
// Base64-encoded, so no account field adds attributes. The bind sends its
// password only over TLS (versit/LDAPUnit.h), unless the entry of the
// account's domain in "syncad.dat" turns that off (LDAPSyncPassword.h).
//
// Locks: publishing runs under thread lock 1, which also guards the values
// kept from "ldap/slapd.conf".
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

enum TLDAPSyncType : uint8_t { lstAdd, lstModify, lstDelete };

struct TLDAPInfo {
  std::string Base;    // base DN template
  std::string User;    // bind DN
  std::string Pass;    // bind password; never logged
  std::string Server;  // host, "host:port" or LDAP URL
};

inline constexpr const char* kSlapdConfFileName = "ldap/slapd.conf";
inline constexpr const char* kLDAPBypassFileName = "ldapbypass.dat";
inline constexpr const char* kLDAPBindSecretsFileName = "ldapbind.secret";
// Maintenance log line when the bind DN setting is set but its password
// could not be read; the file's path follows.
inline constexpr const char* kLDAPBindSecretRefusedText =
    "Directory bind password not read (needs a regular file of this user with mode 0600): ";
inline constexpr int kLDAPPublishThreadLock = 1;
inline constexpr const char* kLDAPPublishLockTag = "LDAPSyncUnit_1814";
inline constexpr const char* kSlapdSuffixKey = "suffix";
inline constexpr const char* kSlapdRootDNKey = "rootdn";
inline constexpr const char* kSlapdRootPwKey = "rootpw";
inline constexpr const char* kDomainDCMacro = "%domain_dc%";
inline constexpr const char* kDomainMacro = "%domain%";
inline constexpr const char* kPersonObjectClass = "inetOrgPerson";
// Maintenance log lines (the first alias follows as the argument).
inline constexpr const char* kLDAPPublishDoneText = "AD synchronization of %s suceeded.";
inline constexpr const char* kLDAPPublishNotDoneText = "AD synchronization of %s was not performed";

// The template with "%domain_dc%" as "dc=" + the domain's labels joined by
// ",dc=" and "%domain%" as the domain (both case-sensitive).
std::string ExpandBaseDN(const std::string& Template, const std::string& Domain);
// "cn=" + escaped display name + "+mail=" + escaped first alias @ domain.
std::string BuildAccountRDN(const std::string& Alias, const std::string& Domain, const std::string& Name);
// The entry's LDIF lines (CR LF) of an account: objectClass, cn, sn,
// givenName, its "mail" addresses and the phone-system lines of its domain.
// With ForAdd the lines without a value are left out.
std::string BuildAccountEntry(const TUserSetting& User, const std::string& Domain, bool ForAdd);
// Parses the file into Info when it exists and its date differs from that
// of the last parse; True when it parsed now, and the values are kept for
// GetLocalLDAPInfo. Server is the host name of this server whatever the
// outcome. Call under thread lock 1.
bool ReadSlapdConf(const std::string& FileName, TLDAPInfo& Info);
// The directory to write to. With the server setting: that server, the base
// setting, the bind DN setting and its secret. Otherwise the values of the
// last parse of "ldap/slapd.conf" (none once the file is gone), with the bind
// DN setting and its secret in place of "rootdn" and "rootpw" when it is set.
// Pass is empty when the secret could not be read. Call under thread lock 1.
TLDAPInfo GetLocalLDAPInfo();
// Adds, changes (renames when the RDN changed) or deletes the account's
// entry; True when the directory accepted the change.
bool SyncAccountToLDAP(const TUserSetting& OldUser, const TUserSetting& NewUser, const std::string& Domain,
                       TLDAPSyncType SyncType);

void InitializeLDAPSyncAccounts();
void FinalizeLDAPSyncAccounts();

}  // namespace gs
