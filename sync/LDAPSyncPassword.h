// Password changes in an outside directory and the connection steps they
// need. An account of a directory-coupled domain (see LDAPSyncUnit.h) whose
// password changes on this server gets the new password written into its
// directory entry: as "unicodePwd" (the quoted password in UTF-16, low byte
// first) for Active Directory, as "userPassword" for other LDAP servers.
//
// Every bind that sends a password, and so every password write, runs over
// TLS (ldaps, or StartTLS first) with the certificate checked as the
// directory client's settings say (versit/LDAPUnit.h), unless the domain's
// "REQUIRETLS" element in "syncad.dat" turns that off. The password is
// written only when exactly one entry has the account's address; the
// address is escaped inside the search filter. Passwords never reach a log.
//
// Each call opens and closes its own connection.
#pragma once

#include <string>

#include "sync/LDAPSyncUnit.h"
#include "versit/LDAPUnit.h"

namespace gs {

// Lines of the directory synchronisation log.
inline constexpr const char* kADInitFailedText = "Could not initialize connection to %s, port %d";
inline constexpr const char* kADConnectedText = "Connection and authentication success";
inline constexpr const char* kADConnectFailedText = "Could not connect/authenticate, %s:%d as %s";
inline constexpr const char* kADNTLMFailedText = "ldap_dobind_ntlm(username=%s, domain=%s) ->%u";
inline constexpr const char* kADPasswordResultText = "ldap_ldifaction (%s) = %d";
// The container of users under a derived base.
inline constexpr const char* kADUsersContainer = "cn=Users";
inline constexpr const char* kADPasswordAttribute = "unicodePwd";
inline constexpr const char* kLDAPPasswordAttribute = "userPassword";

// The directory client's log procedure: the directory synchronisation log
// at level 4.
void LDAPSyncLog(const std::string& Message);
// The base DN under which users are searched: "cn=Users,dc=..." from the
// domain name for Active Directory without a DN, else the DN as it is.
std::string GetADBaseDN(const TADDomain& ADDomain, const std::string& Domain);
// A session to Host (a host, "host:port" or an LDAP URL) with the domain's
// bind, and its log lines; nullptr when it failed (nothing left open).
PLDAP ConnectAD(const TADDomain& ADDomain, const std::string& Host);
// An NTLM bind; a User holding "@" gives its local part as user and its
// domain, lower-cased, as NTLM domain. With UnbindAfter the handle is
// closed whatever the outcome.
bool BindNTLM(PLDAP Handle, const std::string& User, const std::string& Password, const std::string& Domain,
              bool UnbindAfter);
// Writes NewPassword (UTF-8) into the directory entry of Address; True when
// the directory accepted it.
bool ChangeADPassword(const std::string& Domain, const std::string& Address, const std::string& NewPassword);
// The replace of the password attribute of the server type into Attribs;
// False (nothing added) for a type this system does not know.
bool BuildPasswordAttrib(TLdapServerType ServerType, const std::string& NewPassword, TLDAPAttribs& Attribs);

// Whether binds and password writes for the domain must go over TLS: its
// entry's switch when "syncad.dat" has one (reloaded when changed), else
// True.
bool DirectoryRequiresTLS(const std::string& Domain);

// Splits Host (a host, "host:port" or an LDAP URL) into the address to
// open, its port and whether it speaks TLS from the start.
void LDAPHostAddress(const std::string& Host, std::string& Address, uint16_t& Port, bool& SSL);

}  // namespace gs
