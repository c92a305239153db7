// Unit LDAPUnit: the directory toolkit the rest of the server calls. One
// process-wide driver (LDAPDriver.h) with one log procedure, and plain
// routines over it: open a session from a host or an LDAP URL, bind, search,
// add, modify, delete and rename entries, turn search results into LDIF, apply
// the LDIF of one entry as an add or a replace, and escape distinguished-name
// and filter values. All strings are UTF-8.
//
// The LDIF written and read here is the server's own dialect: CR LF lines,
// no folding on output, "::" Base64 only for values with line breaks, and
// the binary attributes (LDAPIsBinaryAttribute) as Base64 after one colon.
//
// Every routine but LDAPInitDriver, LDAPSplitURL and the value routines uses
// the global driver without checking it: call LDAPInitDriver first and go on
// only when it returns True.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "versit/LDAPDriver.h"

namespace gs {

// Scopes of a search.
inline constexpr int32_t kLDAPScopeBase = 0, kLDAPScopeOneLevel = 1, kLDAPScopeSubtree = 2;
// The simple bind method.
inline constexpr int32_t kLDAPAuthSimple = 128;
// "no such object": the result that lets an add create the domain components first.
inline constexpr int32_t kLDAPNoSuchObject = 32;

// The global driver; nullptr until LDAPInitDriver made it.
TLDAPDriver* LDAPGlobalDriver();

// How sessions protect a password: a bind with a password goes only over
// TLS (ldaps, or StartTLS first), and the server's certificate and name are
// checked against CAFile (empty: the system's trust store) unless
// VerifyCertificate is off. TLS 1.2 at least.
struct TLDAPSettings {
  bool VerifyCertificate = true;
  std::string CAFile;
};
// One snapshot, taken by each LDAPOpen.
void LDAPSetSettings(const TLDAPSettings& Settings);
TLDAPSettings LDAPGetSettings();

// Creates the global driver when there is none (a failure leaves none, and
// the next call tries again); only that first successful creation sets its
// log procedure. True when a driver exists.
bool LDAPInitDriver(TOnLog LogProc);
// Host part of an LDAP URL without the scheme; Port 389, or 636 with SSL for
// "ldaps://" (in any letter case). A text without "://" comes back unchanged;
// a port or path after the host stays in the host text.
std::string LDAPSplitURL(const std::string& URL, uint16_t& Port, bool& SSL);
// A session handle (no connection yet: the first bind connects), or nullptr.
// LDAPv3, no referral chasing, the TLS settings of LDAPGetSettings.
PLDAP LDAPOpen(const std::string& Host, int32_t Port, bool SSL);
// Upgrades a session without TLS with StartTLS: 0 when it runs over TLS
// now, else the StartTLS result.
int32_t LDAPStartTLS(PLDAP ld);
// A bind with a non-empty password on a session without TLS first upgrades
// it with StartTLS; when that fails its result is returned and the password
// is not sent. Without RequireTLS (a setting of the caller's that turns the
// protection off) the bind goes as the session stands.
int32_t LDAPBind(PLDAP ld, const std::string& DN, const std::string& Password, int32_t Method,
                 bool RequireTLS = true);
int32_t LDAPBindNTLM(PLDAP ld, const std::string& User, const std::string& Domain, const std::string& Password);
bool LDAPIsNTLMSupported();
int32_t LDAPUnbind(PLDAP ld);
int32_t LDAPMsgFree(PLDAPMessage res);
// Res receives whatever the library returned, whatever the code; the caller
// frees it with LDAPMsgFree.
int32_t LDAPSearch(PLDAP ld, const std::string& Base, int32_t Scope, const std::string& Filter,
                   const TAnsiStringArray& Attrs, int32_t AttrsOnly, PLDAPMessage& Res);
int32_t LDAPSearchSubtree(PLDAP ld, const std::string& Base, const std::string& Filter, PLDAPMessage& Res);
int32_t LDAPAdd(PLDAP ld, const std::string& DN, const LDAPAttrs& Attrs);
int32_t LDAPModify(PLDAP ld, const std::string& DN, const LDAPAttrs& Attrs);
int32_t LDAPDelete(PLDAP ld, const std::string& DN);
// Renames within the same parent, dropping the old RDN; True on success.
bool LDAPRename(PLDAP ld, const std::string& DN, const std::string& NewRDN);
// "(code) text".
std::string LDAPErrorText(int32_t Code);
std::string LDAPScopeName(int32_t Scope);
// The entries of Res (from Entry on, or from the first) as LDIF; at most
// MaxEntries of them when that is above 0.
std::string LDAPResultToLDIF(PLDAP ld, PLDAPMessage Res, int32_t MaxEntries, PLDAPMessage Entry = nullptr);
// The same through Driver rather than the global one (a stand-in for the
// server's results in tests and fuzz harnesses). The DN and every text
// value that is no safe string (LDIFNeedsBase64) go as Base64 after "::";
// an attribute whose name no LDIF line can carry is left out.
std::string LDAPResultToLDIF(TLDAPDriver& Driver, PLDAP ld, PLDAPMessage Res, int32_t MaxEntries,
                             PLDAPMessage Entry = nullptr);
// Applies the LDIF lines of one entry to DN: as an add, or as a replace of
// the attributes named. With CreateRoot an add that finds no parent (32)
// first adds the entry's missing "dc=" components, top-down, and is tried
// once more. With SkipEmpty empty values are left out.
int32_t LDAPApplyLDIF(PLDAP ld, const std::string& DN, const std::string& LDIF, bool Add, bool CreateRoot,
                      bool SkipEmpty);

// One attribute collected for an add or modify. The pointer arrays point
// into the strings of the same record, so they are filled only once the
// whole list is complete (LDAPBuildMods), and the list must outlive the
// modifications built from it.
struct TLDAPAttrib {
  int32_t mod_op = 0;            // operation code, with kLDAPModBinary for BerVal values
  std::string mod_type;          // attribute name
  TAnsiStringArray mod_strvals;  // the values
  std::vector<char*> mod_vals;   // nullptr-terminated, into mod_strvals
  std::vector<BerVal> mod_berval;
  std::vector<PBerVal> mod_bvals;  // nullptr-terminated, into mod_berval
};
using TLDAPAttribs = std::vector<TLDAPAttrib>;

// The line reader of LDAPApplyLDIF, without a server: the attributes of the
// LDIF lines of one entry and, when LogList is given, the log list
// ("name: value" pairs joined by ",", with the values of secret attributes
// hidden and binary values given by their size). Values of one attribute
// must stand on consecutive lines; "dn" lines and lines without a name are
// ignored.
void LDAPReadLDIFAttribs(const std::string& LDIF, bool Add, bool SkipEmpty, TLDAPAttribs& Attribs,
                         std::string* LogList = nullptr);
// Whether a text value is no RFC 2849 safe string and must go as Base64
// after "::": it begins with a blank, ":" or "<", ends with a blank, or
// holds a control byte (NUL, CR and LF among them) or a byte over 127.
// Every LDIF writer of the system follows this one rule.
bool LDIFNeedsBase64(const std::string& Value);
// Appends one attribute line of this dialect with its CR LF: a binary value
// as Base64 after one colon, a text value that LDIFNeedsBase64 names as
// Base64 after two, any other as it is.
void LDAPAppendLDIFLine(std::string& Out, const std::string& Name, const std::string& Value, bool Binary);
// The modification list over Attribs (which must not change afterwards).
void LDAPBuildMods(TLDAPAttribs& Attribs, std::vector<TLDAPMod>& Mods, LDAPAttrs& List);

// RFC 4514 escaping of one attribute value of a DN: "," "+" '"' "\" "<" ">"
// ";" "=", a leading "#" or blank and a trailing blank get a backslash, NUL
// becomes "\00".
std::string LDAPEscapeDNValue(const std::string& S);
// Undoes "\" + character and "\" + two hex digits.
std::string LDAPUnescapeDNValue(const std::string& S);
// The value after the first Name + "=" in DN (letter case ignored) up to the
// next unescaped ",", unescaped; '' when absent.
std::string LDAPGetDNValue(const std::string& DN, const std::string& Name);
// RFC 4515 escaping of a value inside a search filter: "*" "(" ")" "\" and
// NUL become "\2a" "\28" "\29" "\5c" "\00". For filters built from user input.
std::string LDAPEscapeFilterValue(const std::string& S);
// Attributes whose values are bytes, written as Base64.
bool LDAPIsBinaryAttribute(const std::string& Name);
// Attributes whose values never reach a log (passwords and their hashes).
bool LDAPIsSecretAttribute(const std::string& Name);

void InitializeLDAPUnit();
void FinalizeLDAPUnit();

}  // namespace gs
