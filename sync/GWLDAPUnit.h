// Shared groupware contacts mirrored into an outside LDAP directory. When
// publishing is on (calendar settings CalendarLDAPActive, CalendarLDAPHost,
// CalendarLDAPBase, CalendarLDAPUser, CalendarLDAPPass), every published
// group is an inetOrgPerson entry "cn=<group title>" under the base, and each
// of its contacts an inetOrgPerson entry "cn=<name>+mail=<first address>"
// below it, found again by its "uid" (the contact id). Contacts are added,
// replaced and deleted as they change, a whole group is republished when its
// entry is missing, and a renamed group's subtree is copied under the new
// name before the old one is deleted.
//
// Every DN value is escaped; entry values that LDIF cannot carry plainly go
// Base64-encoded, so no contact field adds attributes. The bind sends its
// password only over TLS (versit/LDAPUnit.h). All log lines go to the
// directory synchronisation log; the password never does.
//
// Each call opens and closes its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "versit/LDAPUnit.h"

namespace gs {

class TGWSessionObject;
class TvCard;

// The contact action that removes an entry; any other publishes.
inline constexpr int32_t kLDAPPublishDelete = 2;
inline constexpr const char* kLDAPListFilter = "(cn=*)";

inline constexpr const char* kGWLDAPBindErrorText = "ldap bind error: '%s', user='%s'";
inline constexpr const char* kGWLDAPAddDNErrorText = "ldap AddDN error: '%s', dn='%s', ldif='%s'";
inline constexpr const char* kGWLDAPAddDNActionText = "ldap AddDN action: '%s', base='%s', ldif='%s'";
inline constexpr const char* kGWLDAPSearchErrorText = "ldap search error: '%s', dn='%s', scope='%d', filter='%s' ";
inline constexpr const char* kGWLDAPLDIFErrorText = "ldap ldif action error: '%s', dn='%s', ldif='%s'";

// One entry of an LDIF listing: its DN and its other lines, each ended by
// CR LF.
struct TLDIFEntry {
  std::string DN;
  std::string Lines;
};

// ---- names and entries (no server)

// The base setting with the domain macros expanded for no domain.
std::string GWLDAPBase();
// "cn=" + escaped title + "," + base; the base itself for an empty title.
std::string GetLDAPGroupDN(const std::string& Base, const std::string& GroupTitle);
// The DN of a contact entry under GroupDN ("+mail=" only with an address).
std::string BuildLDAPContactDN(const TvCard& Card, const std::string& GroupDN);
// The entry lines of a contact: objectClass, uid and the card's attributes;
// a card without family name gets its FN as family name, so "sn" is there.
std::string BuildLDAPContactEntry(TvCard& Card, const std::string& ContactID);
// The entries of an LDIF listing in the order given ("dn::" Base64 DNs
// decoded; "dn" in any letter case, with or without a value); lines
// before the first "dn" line are ignored.
std::vector<TLDIFEntry> SplitLDIFEntries(const std::string& LDIF);
// The RDNs of a DN, split at the commas that are not escaped.
std::vector<std::string> SplitDN(const std::string& DN);
// Whether two DNs name one entry: RDN by RDN, escapes undone ("\\," and
// "\\2C" alike), letter case ignored.
bool SameDN(const std::string& A, const std::string& B);
// The RDNs of DN above Base (as DN spells them); False when DN does not lie
// below Base or has an empty RDN.
bool RelativeDN(const std::string& DN, const std::string& Base, std::string& Relative);

// ---- directory operations on an open, bound session

// The group entry (creating missing "dc=" parents); logs its outcome.
bool AddLDAPGroupEntry(PLDAP ld, const std::string& GroupDN, const std::string& Title);
// The DN of the entry under GroupDN whose uid is ContactID; empty when none.
std::string FindLDAPContactDN(PLDAP ld, const std::string& GroupDN, const std::string& ContactID);
bool AddLDAPPersonEntry(PLDAP ld, const std::string& DN, const std::string& CN, const std::string& SN);
// The subtree of Base matching Filter as LDIF lines, or with DNsOnly the
// DNs of its entries other than Base; False when the search failed.
bool ListLDAPSubtree(PLDAP ld, const std::string& Base, const std::string& Filter, bool DNsOnly,
                     std::vector<std::string>& Out);
// Every entry below OldBase added at the same place below NewBase, parents
// first; True when the listing and every add succeeded.
bool CopyLDAPSubtree(PLDAP ld, const std::string& OldBase, const std::string& NewBase);
// DN and everything below it, deepest first; True only when every delete
// succeeded.
bool DeleteLDAPTree(PLDAP ld, const std::string& DN);

// A bound session to the configured directory, or nullptr (bind failures
// logged).
PLDAP OpenLDAPConnection();

// ---- the calls of the groupware sessions

// Whether the group session's contacts are published.
bool IsLDAPPublishedGroup(TGWSessionObject& Session, const std::string& GroupSessionID);
// Publishes (Action 2: removes) one contact, or with ForceFullMode every
// contact of the group; True on success.
bool PublishItemToLDAP(TGWSessionObject& Session, const std::string& GroupSessionID, const std::string& ContactID,
                       int32_t Action, bool ForceFullMode);
// Moves the group's entries to the entry of NewTitle. Refused (False,
// nothing changed) when either title is empty: that group's DN is the base.
bool RenameLDAPGroup(TGWSessionObject& Session, const std::string& GroupSessionID, const std::string& NewTitle);
bool RenameLDAPGroupEntry(const std::string& Base, const std::string& OldTitle, const std::string& NewTitle);

// Serves the directory slots of the groupware sessions' seam.
void InitializeGWLDAPUnit();
void FinalizeGWLDAPUnit();

}  // namespace gs
