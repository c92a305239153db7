/*
 * Mirrors group sessions and their contacts into an LDAP directory and keeps entries findable when
 * their names change. Session calls first copy the group's data under the session lock, then open
 * a bound connection, work out the group's DN and release the connection at the end. Contacts are
 * looked up by uid, because their DN is built from name and address and so changes with them.
 * Renames list a subtree as LDIF text, split it into entries, add these under the new DN and only
 * then delete the old tree.
 */
#include "sync/GWLDAPUnit.h"

#include <algorithm>
#include <memory>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/GWContactVersit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "runtime/CommandUnitLog.h"
#include "sync/LDAPSyncAccounts.h"
#include "sync/LDAPSyncPassword.h"
#include "sync/RovletUnit.h"
#include "versit/LDIFUnit.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

// In this unit failures go out with level 1 and the successful group add with level 4.
void GWLDAPLog(const std::string& message, uint8_t level) {
  WriteLog(ltADsync, kLogSystemSource, message, level, 0);
}

// The fields of a group session the directory needs, copied under its lock.
struct TPublishedGroup {
  std::string GroupSessionID, Title, Folder;
  bool RealGlobal = false, GAL = false, HAB = false;
};

// Copies the fields so that callers can talk to the directory after the lock is released, without
// a reference into GroupSessions. An unknown id returns false and leaves group untouched.
bool FindGroup(TGWSessionObject& session, const std::string& groupSessionID, TPublishedGroup& group) {
  std::lock_guard<std::recursive_mutex> lock(session.CS);
  for (const TGroupSession& g : session.GroupSessions) {
    if (g.GroupSessionID != groupSessionID) continue;
    group.GroupSessionID = g.GroupSessionID;
    group.Title = g.GroupTitle;
    group.Folder = g.GroupFolder;
    group.RealGlobal = g.GroupRealGlobal;
    group.GAL = g.IsGAL;
    group.HAB = g.IsHAB;
    return true;
  }
  return false;
}

// The LDIF of an add for the log: passwords hidden, as the client does.
std::string LogLDIF(const std::string& ldif) {
  // CR and LF each become a blank, which keeps a whole entry on one log line: "cn: a\r\n" ends in
  // two blanks.
  std::string out = ldif;
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool AddEntry(PLDAP ld, const std::string& dn, const std::string& ldif) {
  return LDAPApplyLDIF(ld, dn, ldif, true, true, false) == 0;
}

// The person object class requires both cn and sn, so a caller with a single name, such as a group
// title, passes it twice.
std::string PersonLines(const std::string& cn, const std::string& sn) {
  std::string ldif;
  LDAPAppendLDIFLine(ldif, "objectClass", kPersonObjectClass, false);
  LDAPAppendLDIFLine(ldif, "cn", cn, false);
  LDAPAppendLDIFLine(ldif, "sn", sn, false);
  return ldif;
}

// Publishes or removes one contact below GroupDN.
bool PublishLDAPContact(PLDAP ld, const std::string& groupDN, const std::string& groupSessionID,
                        const std::string& contactID, int32_t action) {
  // Removal needs only the uid, not the contact's card, so it does not depend on the contact still
  // being exportable. No matching entry counts as failure.
  if (action == kLDAPPublishDelete) {
    const std::string dn = FindLDAPContactDN(ld, groupDN, contactID);
    return !dn.empty() && LDAPDelete(ld, dn) == 0;
  }
  // The card is exported and checked before the server is touched: a contact that cannot be
  // exported or has no FN leaves its present entry in place.
  std::unique_ptr<TvCard> card;
  if (ExportContactVersit(groupSessionID, contactID, std::string(), &card).empty() || !card || card->FN.empty())
    return false;
  // A changed name or address gives a new DN: the old entry goes first.
  if (const std::string old = FindLDAPContactDN(ld, groupDN, contactID); !old.empty()) LDAPDelete(ld, old);
  const std::string dn = BuildLDAPContactDN(*card, groupDN);
  const std::string ldif = BuildLDAPContactEntry(*card, contactID);
  const int32_t rc = LDAPApplyLDIF(ld, dn, ldif, true, true, false);
  if (rc != 0) GWLDAPLog(FormatAnsi(kGWLDAPLDIFErrorText, {LDAPErrorText(rc), dn, LogLDIF(ldif)}), 1);
  return rc == 0;
}

// Every contact of the group session, each attempted.
bool PublishAllLDAPContacts(PLDAP ld, const std::string& groupDN, const std::string& groupSessionID) {
  // ResultRows fills index from the result, and GetResultField needs that same index to find
  // "ITM_ID" in a row. Action 0 publishes, and a failed contact only turns the result false.
  THeaderIndexList index;
  const std::vector<std::string> rows =
      ResultRows(GroupwareAPI().GetContactList(groupSessionID, std::string(), std::string(), std::string()), index);
  bool result = true;
  for (const std::string& row : rows)
    if (!PublishLDAPContact(ld, groupDN, groupSessionID, GetResultField(row, "ITM_ID", index), 0)) result = false;
  return result;
}

// Parents before children: a child's DN ends with its parent's.
void ParentsFirst(std::vector<std::pair<std::string, TLDIFEntry>>& entries) {
  // Text length stands in for depth: a child repeats its parent's relative DN after its own RDN,
  // so "cn=a" (4) sorts before "cn=b,cn=a" (9). Entries of equal length keep the listing's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
}

// InitializeGWLDAPUnit hands out this table's address, so it has to live at namespace scope and
// not inside a function.
const TGWDirectoryCalls kDirectoryCalls = [] {
  TGWDirectoryCalls calls;
  calls.PublishItemToLDAP = PublishItemToLDAP;
  calls.IsLDAPPublishedGroup = IsLDAPPublishedGroup;
  calls.RenameLDAPGroup = RenameLDAPGroup;
  calls.QueryRemoteGALMembers = QueryRemoteGALMembers;
  return calls;
}();

}  // namespace

std::string GWLDAPBase() { return ExpandBaseDN(GroupwareRecordsSettings().CalendarLDAPBase, std::string()); }

// The title is escaped so that a comma in it cannot begin another RDN.
std::string GetLDAPGroupDN(const std::string& Base, const std::string& GroupTitle) {
  if (GroupTitle.empty()) return Base;
  return "cn=" + LDAPEscapeDNValue(GroupTitle) + "," + Base;
}

// The "+" joins name and address into one RDN, which tells apart two contacts of the same name
// with different addresses. Only the first address counts.
std::string BuildLDAPContactDN(const TvCard& Card, const std::string& GroupDN) {
  std::string rdn = "cn=" + LDAPEscapeDNValue(Card.FN);
  if (!Card.Email.empty() && !Card.Email.front().Email.empty())
    rdn += "+mail=" + LDAPEscapeDNValue(Card.Email.front().Email);
  return rdn + "," + GroupDN;
}

// Changes the caller's card when the family name is empty. The uid line is what FindLDAPContactDN
// searches for later; without it the entry could be neither replaced nor removed.
std::string BuildLDAPContactEntry(TvCard& Card, const std::string& ContactID) {
  std::string ldif;
  LDAPAppendLDIFLine(ldif, "objectClass", kPersonObjectClass, false);
  LDAPAppendLDIFLine(ldif, "uid", ContactID, false);
  if (Card.Name.FamilyName.empty()) Card.Name.FamilyName = Card.FN;
  return ldif + VCardToLDIF(Card);
}

// A "dn" line, not a blank one, starts an entry. "dn: cn=a", "cn: a", a blank line and "dn: cn=b"
// give two entries: "cn=a" with Lines "cn: a\r\n", and "cn=b" with empty Lines.
std::vector<TLDIFEntry> SplitLDIFEntries(const std::string& LDIF) {
  std::vector<TLDIFEntry> entries;
  size_t start = 0;
  while (start < LDIF.size()) {
    size_t end = LDIF.find('\n', start);
    if (end == std::string::npos) end = LDIF.size();
    std::string line = LDIF.substr(start, end - start);
    // Moves past the line feed before any continue below. For a last line without one, start goes
    // beyond the size and ends the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon != std::string::npos && SameTextAscii(std::string_view(line).substr(0, colon), "dn")) {
      // LDIF marks a Base64 value with a second colon, so the value begins one or two characters
      // after the first colon's position.
      const bool encoded = line.compare(colon, 2, "::") == 0;
      const std::string value = Trim(line.substr(colon + (encoded ? 2 : 1)));
      entries.push_back({encoded ? Base64DecodeStr(value) : value, std::string()});
    } else if (!entries.empty()) {
      entries.back().Lines += line + "\r\n";
    }
  }
  return entries;
}

// The list starts with one empty RDN, so an empty DN gives one empty element, not an empty list. A
// backslash is copied together with the character after it, which keeps an escaped comma from
// splitting: "cn=a\,b,dc=x" gives "cn=a\,b" and "dc=x".
std::vector<std::string> SplitDN(const std::string& DN) {
  std::vector<std::string> rdns(1);
  for (size_t i = 0; i < DN.size(); ++i) {
    if (DN[i] == '\\' && i + 1 < DN.size()) {
      rdns.back() += DN.substr(i, 2);
      ++i;
    } else if (DN[i] == ',') {
      rdns.emplace_back();
    } else {
      rdns.back() += DN[i];
    }
  }
  return rdns;
}

// Splits first and undoes escapes afterwards; the other way round an escaped comma would pass for
// a separator. Blanks around RDNs are trimmed, so "CN=A, dc=x" equals "cn=a,dc=x".
bool SameDN(const std::string& A, const std::string& B) {
  const std::vector<std::string> a = SplitDN(A), b = SplitDN(B);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameTextAscii(LDAPUnescapeDNValue(Trim(a[i])), LDAPUnescapeDNValue(Trim(b[i])))) return false;
  return true;
}

// For DN "cn=a,cn=g,dc=x" and Base "cn=g,dc=x" the counts are 3 and 2, so below is 1, the tail is
// "cn=g,dc=x" and Relative becomes "cn=a". Base itself is refused because it has no RDN more.
// Relative is written only on success.
bool RelativeDN(const std::string& DN, const std::string& Base, std::string& Relative) {
  const std::vector<std::string> dn = SplitDN(DN), base = SplitDN(Base);
  if (Base.empty() || dn.size() <= base.size()) return false;
  for (const std::string& rdn : dn)
    if (Trim(rdn).empty()) return false;
  const size_t below = dn.size() - base.size();
  std::string tail;
  for (size_t i = below; i < dn.size(); ++i) tail += (i == below ? "" : ",") + dn[i];
  if (!SameDN(tail, Base)) return false;
  Relative.clear();
  for (size_t i = 0; i < below; ++i) Relative += (i == 0 ? "" : ",") + dn[i];
  return true;
}

// Both outcomes are logged with the entry's lines, since a new group entry is the start of a full
// publish or a rename.
bool AddLDAPGroupEntry(PLDAP ld, const std::string& GroupDN, const std::string& Title) {
  const std::string ldif = PersonLines(Title, Title);
  const int32_t rc = LDAPApplyLDIF(ld, GroupDN, ldif, true, true, false);
  if (rc != 0) GWLDAPLog(FormatAnsi(kGWLDAPAddDNErrorText, {LDAPErrorText(rc), GroupDN, LogLDIF(ldif)}), 1);
  else GWLDAPLog(FormatAnsi(kGWLDAPAddDNActionText, {LDAPErrorText(rc), GroupDN, LogLDIF(ldif)}), 4);
  return rc == 0;
}

// The id is escaped so that it stays a plain value inside the filter. An empty result covers both
// a failed search, which is logged, and no match; of several matches the first is taken.
std::string FindLDAPContactDN(PLDAP ld, const std::string& GroupDN, const std::string& ContactID) {
  const std::string filter = "(uid=" + LDAPEscapeFilterValue(ContactID) + ")";
  PLDAPMessage res = nullptr;
  const int32_t rc = LDAPSearchSubtree(ld, GroupDN, filter, res);
  std::string dn;
  if (rc != 0) {
    GWLDAPLog(FormatAnsi(kGWLDAPSearchErrorText, {LDAPErrorText(rc), GroupDN, kLDAPScopeSubtree, filter}), 1);
  } else if (res) {
    // The server's DN as it is: an LDIF line may carry it as Base64.
    TLDAPDriver& d = *LDAPGlobalDriver();
    if (PLDAPMessage entry = d.ldap_first_entry(ld, res)) dn = Trim(d.ldap_get_dn(ld, entry));
  }
  if (res) LDAPMsgFree(res);
  return dn;
}

bool AddLDAPPersonEntry(PLDAP ld, const std::string& DN, const std::string& CN, const std::string& SN) {
  return AddEntry(ld, DN, PersonLines(CN, SN));
}

// Out is cleared first, so a failed search leaves it empty. The message is freed as soon as its
// LDIF text exists, before either return. In line mode the base's own entry stays in the listing.
bool ListLDAPSubtree(PLDAP ld, const std::string& Base, const std::string& Filter, bool DNsOnly,
                     std::vector<std::string>& Out) {
  Out.clear();
  PLDAPMessage res = nullptr;
  const int32_t rc = LDAPSearchSubtree(ld, Base, Filter.empty() ? kLDAPListFilter : Filter, res);
  std::string ldif;
  if (rc == 0 && res) ldif = LDAPResultToLDIF(ld, res, 0);
  if (res) LDAPMsgFree(res);
  if (rc != 0) return false;
  if (DNsOnly) {
    // The base is left out by its name: servers need not list it first.
    for (TLDIFEntry& e : SplitLDIFEntries(ldif))
      if (!SameDN(e.DN, Base)) Out.push_back(std::move(e.DN));
    return true;
  }
  SplitToArray(ldif, '\n', Out, false);
  for (std::string& line : Out)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The listing is complete before the first add, so new entries cannot turn up in it.
// "cn=a,cn=old,dc=x" has the relative DN "cn=a" and is added as "cn=a,cn=new,dc=x". A failed entry
// does not stop the others.
bool CopyLDAPSubtree(PLDAP ld, const std::string& OldBase, const std::string& NewBase) {
  std::vector<std::string> lines;
  if (!ListLDAPSubtree(ld, OldBase, kLDAPListFilter, false, lines)) return false;
  std::string ldif;
  for (const std::string& line : lines) ldif += line + "\r\n";
  std::vector<std::pair<std::string, TLDIFEntry>> below;
  bool result = true;
  for (TLDIFEntry& e : SplitLDIFEntries(ldif)) {
    // The new base entry is the caller's task: RenameLDAPGroupEntry adds it, with the new title,
    // before copying.
    if (SameDN(e.DN, OldBase)) continue;
    std::string relative;
    // An entry the server names outside the base cannot be placed.
    if (!RelativeDN(e.DN, OldBase, relative)) {
      result = false;
      continue;
    }
    below.emplace_back(std::move(relative), std::move(e));
  }
  // Each entry once, at its own depth: parents before their children.
  ParentsFirst(below);
  for (const auto& [relative, entry] : below)
    if (!AddEntry(ld, relative + "," + NewBase, entry.Lines)) result = false;
  return result;
}

// A failed listing returns before anything is deleted. Otherwise each delete is attempted even
// after a failure, and DN itself goes last, as LDAP refuses to delete an entry that still has
// children.
bool DeleteLDAPTree(PLDAP ld, const std::string& DN) {
  std::vector<std::string> dns;
  if (!ListLDAPSubtree(ld, DN, kLDAPListFilter, true, dns)) return false;
  // Deepest first, so every entry is a leaf when its turn comes.
  std::stable_sort(dns.begin(), dns.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  bool result = true;
  for (const std::string& child : dns)
    if (LDAPDelete(ld, child) != 0) result = false;
  return LDAPDelete(ld, DN) == 0 && result;
}

// A returned session belongs to the caller, who must end it with LDAPUnbind. When the bind fails,
// the handle is released here. Null also stands for publishing being switched off.
PLDAP OpenLDAPConnection() {
  const TGroupwareRecordsSettings& s = GroupwareRecordsSettings();
  if (!s.CalendarLDAPActive || !LDAPInitDriver(LDAPSyncLog)) return nullptr;
  std::string address;
  uint16_t port = 0;
  bool ssl = false;
  LDAPHostAddress(s.CalendarLDAPHost, address, port, ssl);
  PLDAP ld = LDAPOpen(address, port, ssl);
  if (!ld) return nullptr;
  const int32_t rc = LDAPBind(ld, s.CalendarLDAPUser, s.CalendarLDAPPass, kLDAPAuthSimple);
  if (rc == 0) return ld;
  GWLDAPLog(FormatAnsi(kGWLDAPBindErrorText, {LDAPErrorText(rc), s.CalendarLDAPUser}), 1);
  LDAPUnbind(ld);
  return nullptr;
}

// Besides being RealGlobal, the group must use the default contacts folder, named or left empty,
// or be a GAL or HAB. PublishItemToLDAP and RenameLDAPGroup do not repeat this test.
bool IsLDAPPublishedGroup(TGWSessionObject& Session, const std::string& GroupSessionID) {
  TPublishedGroup g;
  if (!GroupwareRecordsSettings().CalendarLDAPActive || !FindGroup(Session, GroupSessionID, g)) return false;
  return g.RealGlobal && (g.Folder.empty() || g.Folder == kDefaultContactsFolder || g.GAL || g.HAB);
}

bool PublishItemToLDAP(TGWSessionObject& Session, const std::string& GroupSessionID, const std::string& ContactID,
                       int32_t Action, bool ForceFullMode) {
  TPublishedGroup g;
  if (!FindGroup(Session, GroupSessionID, g)) return false;
  PLDAP ld = OpenLDAPConnection();
  if (!ld) return false;
  const std::string groupDN = GetLDAPGroupDN(GWLDAPBase(), g.Title);
  // This search only probes for the group entry: its result is freed unread and just the return
  // code is used.
  PLDAPMessage res = nullptr;
  const int32_t rc = LDAPSearch(ld, groupDN, kLDAPScopeOneLevel, "(objectclass=*)", TAnsiStringArray(), 0, res);
  if (res) LDAPMsgFree(res);
  bool result;
  if (rc == kLDAPNoSuchObject) {
    // A missing group entry: made again, and the whole group with it.
    result = AddLDAPGroupEntry(ld, groupDN, g.Title) && PublishAllLDAPContacts(ld, groupDN, g.GroupSessionID);
  } else if (ForceFullMode) {
    result = PublishAllLDAPContacts(ld, groupDN, g.GroupSessionID);
  } else {
    // Only this branch uses ContactID and Action. When the group entry was missing, even a removal
    // request ends in publishing the group's current contacts.
    result = PublishLDAPContact(ld, groupDN, g.GroupSessionID, ContactID, Action);
  }
  LDAPUnbind(ld);
  return result;
}

// The old DN comes from the title the session holds now, so the call has to come before the
// session takes the new title.
bool RenameLDAPGroup(TGWSessionObject& Session, const std::string& GroupSessionID, const std::string& NewTitle) {
  TPublishedGroup g;
  return FindGroup(Session, GroupSessionID, g) && RenameLDAPGroupEntry(GWLDAPBase(), g.Title, NewTitle);
}

bool RenameLDAPGroupEntry(const std::string& Base, const std::string& OldTitle, const std::string& NewTitle) {
  // An empty title names the base itself: never copied or deleted.
  if (OldTitle.empty() || NewTitle.empty()) return false;
  PLDAP ld = OpenLDAPConnection();
  if (!ld) return false;
  // With base "dc=x", renaming "A" to "B" adds "cn=B,dc=x", copies what lies below "cn=A,dc=x" to
  // it and then deletes the old tree. Parents must exist before children can be added, hence the
  // new entry first.
  const std::string newDN = GetLDAPGroupDN(Base, NewTitle);
  const std::string oldDN = GetLDAPGroupDN(Base, OldTitle);
  bool result = AddLDAPPersonEntry(ld, newDN, NewTitle, NewTitle) && CopyLDAPSubtree(ld, oldDN, newDN);
  // The old entries stay unless the whole copy stands.
  if (result) result = DeleteLDAPTree(ld, oldDN);
  LDAPUnbind(ld);
  return result;
}

void InitializeGWLDAPUnit() { SetGWDirectoryCalls(&kDirectoryCalls); }

void FinalizeGWLDAPUnit() { SetGWDirectoryCalls(nullptr); }

}  // namespace gs
