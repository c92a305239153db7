/*
 * Opens, secures and binds directory sessions and runs searches and changes on them through one
 * process-wide driver, carrying entries to and from LDIF text. LDAPInitDriver has to succeed
 * first, since the session functions dereference gDriver; LDAPOpen then yields a session, LDAPBind
 * may raise it to TLS before the password goes out, and LDAPUnbind ends it. On the way in,
 * LDAPApplyLDIF parses text into attribute records, builds the library's modification lists from
 * them and sends an add or a modify. On the way out, ResultToLDIF walks a result message into
 * text, for callers and, with secret values hidden, for the log.
 */
#include "versit/LDAPUnit.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kTLSScheme = "ldaps://";
constexpr uint16_t kPlainPort = 389, kTLSPort = 636;
constexpr const char* kErrorTextFormat = "(%d) %s";
// Indexed directly by the scope value in LDAPScopeName, so the order has to follow the protocol's
// numbering: 0 base, 1 one level, 2 subtree.
constexpr const char* kScopeNames[] = {"LDAP_SCOPE_BASE", "LDAP_SCOPE_ONELEVEL", "LDAP_SCOPE_SUBTREE"};
constexpr const char* kSearchLog = "ldap_dosearch_s: %s, base='%s', scope=%s, filter='%s'";
constexpr const char* kSearchSubtreeLog = "ldap_dosearch: %s, DN='%s', filter='%s'";
constexpr const char* kLDIFLog = "ldif='%s'";
constexpr const char* kAddLog = "ldap_add_s: %s, DN='%s'";
constexpr const char* kModifyLog = "ldap_modify_s: %s, DN='%s'";
constexpr const char* kDeleteLog = "ldap_delete_s: %s, DN='%s'";
constexpr const char* kRenameLog = "ldap_dorename: %s, OrigDN='%s', NewDN='%s' ";
constexpr const char* kAttributesLog = "attributes: ";
// What a log shows in place of a secret or binary value.
constexpr const char* kHiddenValue = "(hidden)";
constexpr const char* kBinaryValue = "(%d bytes)";
// The entry that stands for a missing domain component.
constexpr const char* kRootEntryHead = "objectClass: dcObject\r\nobjectClass: organization\r\ndc: ";
// The component's value goes between head and tail, so "dc=com" gives the line "dc: com". The "o"
// line is there because the organization class requires that attribute, as dcObject requires "dc".
constexpr const char* kRootEntryTail = "\r\ndescription: root\r\no: Organization";
constexpr const char* kDomainComponent = "dc=";

// Names in this list and the next must be lower case: InList lowers only the name it is asked
// about.
constexpr const char* kBinaryAttributes[] = {"objectguid",       "thumbnailphoto", "objectsid", "ms-ds-creatorsid",
                                             "operatingsystem",  "logonhours",     "jpegphoto"};
constexpr const char* kSecretAttributes[] = {"userpassword",    "unicodepwd",      "authpassword",
                                             "sambantpassword", "sambalmpassword", "ntpwdhistory",
                                             "lmpwdhistory",    "dbcspwd",         "supplementalcredentials",
                                             "krbprincipalkey", "clearpassword"};

// Held while the two pointers below are created, replaced or deleted. It is not recursive, so code
// holding it must not call LDAPGetSettings or, through it, LDAPOpen.
std::mutex gLock;
TLDAPDriver* gDriver = nullptr;
TLDAPSettings* gSettings = nullptr;

void Log(const std::string& msg) {
  if (gDriver && gDriver->FOnLog) gDriver->FOnLog(msg);
}

// Asked before a log line is put together, so that error texts and whole LDIF dumps are not
// formatted when there is no sink.
bool Logging() { return gDriver && gDriver->FOnLog; }

// A value as a log line may show it.
std::string LogValue(const std::string& name, const std::string& value, bool binary) {
  // The secret test comes first, so a secret that is also binary does not even show its length. A
  // 16-byte objectGUID, by contrast, logs as "(16 bytes)".
  if (LDAPIsSecretAttribute(name)) return kHiddenValue;
  if (binary) return FormatAnsi(kBinaryValue, {static_cast<int32_t>(value.size())});
  return value;
}

// An attribute name an LDIF line can carry: the server's own text, so one
// with a control byte, a blank, ":" or 8-bit text (no attribute description
// has them) would start lines of its choosing; such an attribute is left out.
bool WritableAttributeName(const std::string& name) {
  for (char c : name)
    if (static_cast<uint8_t>(c) <= ' ' || static_cast<uint8_t>(c) > 126 || c == ':') return false;
  return !name.empty();
}

// Entry, when given, replaces the first entry of Res as the starting point, but the walk still
// goes on to the entries after it; a caller that wants just that one passes MaxEntries 1. A
// MaxEntries of 0 or less sets no limit, and with neither Entry nor Res the text is empty. forLog
// hides secret values; without it they are written in full.
std::string ResultToLDIF(TLDAPDriver& d, PLDAP ld, PLDAPMessage Res, int32_t MaxEntries, PLDAPMessage Entry,
                         bool forLog) {
  std::string out;
  PLDAPMessage e = Entry ? Entry : Res ? d.ldap_first_entry(ld, Res) : nullptr;
  int32_t count = 0;
  while (e) {
    // The DN follows the values' rule: one that is no safe string (a line
    // break in it would end the line) goes as Base64.
    const std::string dn = d.ldap_get_dn(ld, e);
    if (LDIFNeedsBase64(dn)) out.append("dn:: ").append(Base64EncodeStr(dn)).append(kCRLF);
    else out.append("dn: ").append(dn).append(kCRLF);
    PBerElement ber = nullptr;
    for (std::string name = d.ldap_first_attribute(ld, e, ber); !name.empty();
         name = d.ldap_next_attribute(ld, e, ber)) {
      if (!WritableAttributeName(name)) continue;
      const bool hidden = forLog && LDAPIsSecretAttribute(name);
      if (LDAPIsBinaryAttribute(name)) {
        // Fetched with explicit lengths, since these bytes may contain NUL. The array belongs to
        // the library until it is freed below; an absent attribute gives nullptr and no line.
        if (PBerValArray values = d.ldap_get_values_len(ld, e, name)) {
          for (PBerValArray v = values; *v; ++v) {
            if (hidden) out.append(name).append(": ").append(kHiddenValue).append(kCRLF);
            else LDAPAppendLDIFLine(out, name, std::string((*v)->bv_val, (*v)->bv_len), true);
          }
          d.ldap_value_free_len(values);
        }
        continue;
      }
      for (const std::string& value : d.ldap_get_values(ld, e, name)) {
        if (hidden) out.append(name).append(": ").append(kHiddenValue).append(kCRLF);
        else LDAPAppendLDIFLine(out, name, value, false);
      }
    }
    out.append(kCRLF);
    // One attribute walk is allocated per entry, so it is released before moving on. The 0 leaves
    // the underlying buffer alone, because it is part of the result message.
    if (ber) d.ber_free(ber, 0);
    // Leaves before the next entry is fetched: with MaxEntries 1 the count reaches 1 after the
    // first entry and the loop ends.
    if (MaxEntries > 0 && ++count >= MaxEntries) break;
    e = d.ldap_next_entry(ld, e);
  }
  return out;
}

void LogSearch(PLDAP ld, PLDAPMessage res, std::string head) {
  if (!Logging()) return;
  Log(head.append(kCRLF).append(FormatAnsi(kLDIFLog, {ResultToLDIF(*gDriver, ld, res, 0, nullptr, true)})));
}

// Adds the "dc=" components of DN that may be missing, topmost first;
// failures (an entry that exists) are ignored.
void CreateRootEntries(PLDAP ld, const std::string& DN) {
  // For "ou=People,dc=example,dc=com" the part kept is "dc=example,dc=com". Walking its pieces
  // from the right adds "dc=com" first and "dc=example,dc=com" second, as a server accepts an
  // entry only once its parent exists.
  const size_t at = LowerCaseAscii(DN).find(kDomainComponent);
  if (at == std::string::npos) return;
  TAnsiStringArray parts;
  SplitToArray(DN.substr(at), ',', parts, true);
  std::string running;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    running = running.empty() ? *it : *it + "," + running;
    const size_t eq = it->find('=');
    const std::string value = eq == std::string::npos ? std::string() : Trim(it->substr(eq + 1));
    // CreateRoot is false here, which keeps a "no such object" answer from leading back into this
    // function.
    LDAPApplyLDIF(ld, running, kRootEntryHead + value + kRootEntryTail, true, false, false);
  }
}

bool InList(const std::string& name, const char* const* list, size_t count) {
  std::string lower = LowerCaseAscii(name);
  for (size_t i = 0; i < count; ++i)
    if (lower == list[i]) return true;
  return false;
}

// Puts the current settings on one session; false means the library refused an option, and
// LDAPOpen then drops the session. The new context has to be requested last, because it is built
// from the options set before it.
bool ApplyTLSSettings(TLDAPDriver& d, PLDAP ld) {
  if (!d.IsSSLSupported()) return true;  // no TLS: password binds are refused later
  const TLDAPSettings settings = LDAPGetSettings();
  const int require = settings.VerifyCertificate ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  const int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  const int clientContext = 0;
  bool ok = d.ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require) == LDAP_OPT_SUCCESS &&
            d.ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum) == LDAP_OPT_SUCCESS;
  if (ok && !settings.CAFile.empty())
    ok = d.ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, settings.CAFile.c_str()) == LDAP_OPT_SUCCESS;
  // A context of the session's own with these settings; without it libldap
  // would fall back to the process-wide one.
  return ok && d.ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &clientContext) == LDAP_OPT_SUCCESS;
}

}  // namespace

TLDAPDriver* LDAPGlobalDriver() {
  std::lock_guard<std::mutex> guard(gLock);
  return gDriver;
}

// Takes effect for sessions opened afterwards: LDAPOpen reads the settings once per session. The
// object is created on demand, so this may run before InitializeLDAPUnit.
void LDAPSetSettings(const TLDAPSettings& Settings) {
  std::lock_guard<std::mutex> guard(gLock);
  if (!gSettings) gSettings = new TLDAPSettings();
  *gSettings = Settings;
}

// Returns a copy taken under the lock, so the caller can use it while another thread sets new
// values. Defaults apply when nothing has been set.
TLDAPSettings LDAPGetSettings() {
  std::lock_guard<std::mutex> guard(gLock);
  return gSettings ? *gSettings : TLDAPSettings();
}

// Creates the driver once; LogProc counts only in the call that creates it, and later calls keep
// the first sink. The sink is set before gDriver is assigned, and a constructor that throws leaves
// gDriver null.
bool LDAPInitDriver(TOnLog LogProc) {
  std::lock_guard<std::mutex> guard(gLock);
  if (!gDriver) {
    try {
      auto driver = std::make_unique<TOpenLDAPDriver>();
      driver->FOnLog = LogProc;
      gDriver = driver.release();
    } catch (const std::exception&) {
      // No library: the next call tries again.
    }
  }
  return gDriver != nullptr;
}

std::string LDAPSplitURL(const std::string& URL, uint16_t& Port, bool& SSL) {
  Port = kPlainPort;
  SSL = false;
  const size_t p = URL.find("://");
  if (p == std::string::npos) return URL;
  SSL = SameTextAscii(URL.substr(0, std::char_traits<char>::length(kTLSScheme)), kTLSScheme);
  if (SSL) Port = kTLSPort;
  return URL.substr(p + 3);
}

// When SSL is asked for and neither TLS route is available, the result is nullptr, never a plain
// session. The caller owns the session and ends it with LDAPUnbind.
PLDAP LDAPOpen(const std::string& Host, int32_t Port, bool SSL) {
  TLDAPDriver& d = *gDriver;
  PLDAP ld = nullptr;
  if (!SSL) {
    ld = d.ldap_init(Host, Port);
  } else if (d.IsSSLSupported()) {
    ld = d.ldap_sslinit(Host, Port, 1);
  } else if (d.IsLDAPInitalizeSupported()) {
    PLDAP opened = nullptr;
    if (d.ldap_inititalize(opened, kTLSScheme + Host + ":" + std::to_string(Port)) == LDAP_SUCCESS) ld = opened;
  }
  if (!ld) return nullptr;
  // Set before any request is sent: StartTLS and the controls used for paging exist only in
  // version 3 of the protocol.
  const int version = LDAP_VERSION3;
  d.ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // With referrals off the library does not follow a server's pointers to other servers by itself.
  d.SetOptReferrals(ld, false);
  if (!ApplyTLSSettings(d, ld)) {
    d.ldap_unbind_s(ld);
    return nullptr;
  }
  return ld;
}

// A session that already speaks TLS counts as success, since asking for StartTLS a second time is
// an error in the protocol.
int32_t LDAPStartTLS(PLDAP ld) {
  TLDAPDriver& d = *gDriver;
  return d.IsTLSActive(ld) ? LDAP_SUCCESS : d.ldap_start_tls_s(ld);
}

// With RequireTLS a non-empty password is sent only after TLS is up; if the upgrade fails, its
// code is returned and no bind is attempted. An empty password has nothing to protect, so such a
// bind goes out on the session as it is.
int32_t LDAPBind(PLDAP ld, const std::string& DN, const std::string& Password, int32_t Method, bool RequireTLS) {
  if (RequireTLS && !Password.empty()) {
    const int32_t rc = LDAPStartTLS(ld);
    if (rc != LDAP_SUCCESS) return rc;
  }
  return gDriver->ldap_bind_s(ld, DN, Password, Method);
}

int32_t LDAPBindNTLM(PLDAP ld, const std::string& User, const std::string& Domain, const std::string& Password) {
  return gDriver->bind_ntlm(ld, User, Domain, Password);
}

bool LDAPIsNTLMSupported() { return gDriver->IsNTLMSupported(); }

int32_t LDAPUnbind(PLDAP ld) { return gDriver->ldap_unbind_s(ld); }

int32_t LDAPMsgFree(PLDAPMessage res) { return gDriver->ldap_msgfree(res); }

// Res is the caller's to release with LDAPMsgFree. Logging only reads the message, so the entries
// can still be walked afterwards.
int32_t LDAPSearch(PLDAP ld, const std::string& Base, int32_t Scope, const std::string& Filter,
                   const TAnsiStringArray& Attrs, int32_t AttrsOnly, PLDAPMessage& Res) {
  const int32_t rc = gDriver->ldap_search_s(ld, Base, Scope, Filter, Attrs, AttrsOnly, Res);
  if (Logging()) LogSearch(ld, Res, FormatAnsi(kSearchLog, {LDAPErrorText(rc), Base, LDAPScopeName(Scope), Filter}));
  return rc;
}

int32_t LDAPSearchSubtree(PLDAP ld, const std::string& Base, const std::string& Filter, PLDAPMessage& Res) {
  const int32_t rc = gDriver->ldap_search_s(ld, Base, kLDAPScopeSubtree, Filter, TAnsiStringArray(), 0, Res);
  if (Logging()) LogSearch(ld, Res, FormatAnsi(kSearchSubtreeLog, {LDAPErrorText(rc), Base, Filter}));
  return rc;
}

int32_t LDAPAdd(PLDAP ld, const std::string& DN, const LDAPAttrs& Attrs) {
  const int32_t rc = gDriver->ldap_add_s(ld, DN, Attrs);
  if (Logging()) Log(FormatAnsi(kAddLog, {LDAPErrorText(rc), DN}));
  return rc;
}

int32_t LDAPModify(PLDAP ld, const std::string& DN, const LDAPAttrs& Attrs) {
  const int32_t rc = gDriver->ldap_modify_s(ld, DN, Attrs);
  if (Logging()) Log(FormatAnsi(kModifyLog, {LDAPErrorText(rc), DN}));
  return rc;
}

int32_t LDAPDelete(PLDAP ld, const std::string& DN) {
  const int32_t rc = gDriver->ldap_delete_s(ld, DN);
  if (Logging()) Log(FormatAnsi(kDeleteLog, {LDAPErrorText(rc), DN}));
  return rc;
}

bool LDAPRename(PLDAP ld, const std::string& DN, const std::string& NewRDN) {
  // The nullptr keeps the entry under its present parent, so NewRDN is just the leading component,
  // such as "cn=New". The 1 removes the old naming value from the entry. Callers get only success
  // or failure; the code itself goes to the log.
  const int32_t rc = gDriver->ldap_rename_s(ld, DN, NewRDN, nullptr, 1, nullptr, nullptr);
  if (Logging()) Log(FormatAnsi(kRenameLog, {LDAPErrorText(rc), DN, NewRDN}));
  return rc == LDAP_SUCCESS;
}

// Usable before a driver exists: code 32 then gives "(32) " with no text after it.
std::string LDAPErrorText(int32_t Code) {
  return FormatAnsi(kErrorTextFormat, {Code, gDriver ? gDriver->ldap_err2string(Code) : std::string()});
}

std::string LDAPScopeName(int32_t Scope) {
  if (Scope >= kLDAPScopeBase && Scope <= kLDAPScopeSubtree) return kScopeNames[Scope];
  return std::to_string(Scope);
}

std::string LDAPResultToLDIF(PLDAP ld, PLDAPMessage Res, int32_t MaxEntries, PLDAPMessage Entry) {
  return ResultToLDIF(*gDriver, ld, Res, MaxEntries, Entry, false);
}

// For a caller with a driver of its own; gDriver is not touched, so LDAPInitDriver is not needed
// here.
std::string LDAPResultToLDIF(TLDAPDriver& Driver, PLDAP ld, PLDAPMessage Res, int32_t MaxEntries,
                             PLDAPMessage Entry) {
  return ResultToLDIF(Driver, ld, Res, MaxEntries, Entry, false);
}

// Appends one record for each run of neighbouring lines with the same name, so two "member" lines
// become one record with two values, while a "member" line further down starts another. Blank
// lines are skipped rather than taken as the end of an entry, so the text should describe a single
// entry.
void LDAPReadLDIFAttribs(const std::string& LDIF, bool Add, bool SkipEmpty, TLDAPAttribs& Attribs,
                         std::string* LogList) {
  const int32_t op = Add ? kLDAPModAdd : kLDAPModReplace;
  TAnsiStringArray lines;
  // Splitting at LF leaves the CR of a CRLF text at the end of each line; the trimming below takes
  // it off before folded lines are joined on.
  SplitToArray(LDIF, '\n', lines, false);
  const std::string* lastName = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t colon = line.find(':');
    if (line.size() < 2 || colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    // The byte right after the colon is the separator blank, whatever it is.
    std::string value = colon + 2 < line.size() ? line.substr(colon + 2) : std::string();
    while (!value.empty() && static_cast<uint8_t>(value.back()) < 33) value.pop_back();
    // Folded lines continue the value; their own CR is the line break, not text.
    while (i + 1 < lines.size() && !lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t')) {
      const std::string& more = lines[++i];
      value.append(more, 1, more.size() - 1 - (more.back() == '\r' ? 1 : 0));
    }
    bool decoded = false, binary = false;
    // Decoding waits until the folded lines are joined, because a fold may fall inside a group of
    // four Base64 characters.
    if (colon + 1 < line.size() && line[colon + 1] == ':') {
      value = Base64DecodeStr(value);
      decoded = true;
      binary = colon + 2 < line.size() && line[colon + 2] == ':';
    }
    // Binary attributes come as Base64 after one colon from our own writer,
    // or after two from any other: decoded once either way.
    if (LDAPIsBinaryAttribute(name)) {
      if (!decoded) value = Base64DecodeStr(value);
      binary = true;
    }
    // Tested only here, after the folds were consumed, so the continuation lines of a long DN are
    // dropped together with it. The DN to act on comes from the caller instead.
    if (name.empty() || name == "dn") continue;
    if (!lastName || name != *lastName) {
      Attribs.emplace_back();
      Attribs.back().mod_type = name;
    }
    TLDAPAttrib& attrib = Attribs.back();
    // Set again for each line because adding a record can move the earlier ones, which would leave
    // the old pointer dangling.
    lastName = &attrib.mod_type;
    attrib.mod_op = op | (binary ? kLDAPModBinary : 0);
    // A skipped empty value still leaves its record in place. In a replace, a record without
    // values tells the server to remove the attribute, whereas an empty string would be sent as a
    // value.
    if (!(SkipEmpty && value.empty())) attrib.mod_strvals.push_back(value);
    if (!LogList) continue;
    if (!LogList->empty()) *LogList += ',';
    LogList->append(name).append(": ").append(LogValue(name, value, binary));
  }
}

// True when a plain "name: value" line would not read back as the same value. A leading ":" or "<"
// would be taken for the Base64 or URL form, and blanks at the ends could be lost. UTF-8 text
// outside ASCII also qualifies, since its bytes are above 127.
bool LDIFNeedsBase64(const std::string& Value) {
  if (Value.empty()) return false;
  const char first = Value.front();
  if (first == ' ' || first == ':' || first == '<' || Value.back() == ' ') return true;
  // Control bytes as well as CR, LF and NUL: the readers of this dialect
  // trim them at the ends of a plain value.
  for (char c : Value) {
    const auto b = static_cast<uint8_t>(c);
    if (b < ' ' || b > 127) return true;
  }
  return false;
}

// The bytes "ABC" of a jpegPhoto give "jpegPhoto: QUJD"; the text " a" under cn gives "cn:: IGE="
// because of its leading blank. Lines are not folded, whatever their length.
void LDAPAppendLDIFLine(std::string& Out, const std::string& Name, const std::string& Value, bool Binary) {
  // Binary values go after one colon, as the readers of this dialect expect
  // for those names; text that is no safe string goes after two.
  if (Binary) Out.append(Name).append(": ").append(Base64EncodeStr(Value));
  else if (LDIFNeedsBase64(Value)) Out.append(Name).append(":: ").append(Base64EncodeStr(Value));
  else Out.append(Name).append(": ").append(Value);
  Out.append(kCRLF);
}

// Nothing is copied for the library: List points into Mods, and Mods points into the strings and
// arrays of Attribs. Both must stay alive and unchanged until the request has been made. The
// pointer arrays are rebuilt from scratch, so the same Attribs can be passed again.
void LDAPBuildMods(TLDAPAttribs& Attribs, std::vector<TLDAPMod>& Mods, LDAPAttrs& List) {
  // Sized in full before the loop, since List keeps addresses of its elements and growth would
  // move them.
  Mods.assign(Attribs.size(), TLDAPMod{});
  List.clear();
  for (size_t i = 0; i < Attribs.size(); ++i) {
    TLDAPAttrib& a = Attribs[i];
    TLDAPMod& m = Mods[i];
    m.mod_op = a.mod_op;
    m.mod_type = a.mod_type.data();
    a.mod_vals.clear();
    a.mod_berval.clear();
    a.mod_bvals.clear();
    if (a.mod_op & kLDAPModBinary) {
      // Two passes on purpose: addresses of the BerVals are taken only once they are all in place,
      // because adding another could move them. This form carries a length, so values may contain
      // NUL; the plain form below ends at the first one.
      for (std::string& v : a.mod_strvals) a.mod_berval.push_back(BerVal{v.size(), v.data()});
      for (BerVal& b : a.mod_berval) a.mod_bvals.push_back(&b);
      a.mod_bvals.push_back(nullptr);
      m.mod_bvalues = a.mod_bvals.data();
    } else {
      for (std::string& v : a.mod_strvals) a.mod_vals.push_back(v.data());
      a.mod_vals.push_back(nullptr);
      m.mod_values = a.mod_vals.data();
    }
    List.push_back(&m);
  }
  List.push_back(nullptr);
}

// Parses LDIF, ignoring a "dn" line in it, and applies the result to DN. The code returned is that
// of the last attempt.
int32_t LDAPApplyLDIF(PLDAP ld, const std::string& DN, const std::string& LDIF, bool Add, bool CreateRoot,
                      bool SkipEmpty) {
  TLDAPAttribs attribs;
  std::string logList;
  LDAPReadLDIFAttribs(LDIF, Add, SkipEmpty, attribs, Logging() ? &logList : nullptr);
  std::vector<TLDAPMod> mods;
  LDAPAttrs list;
  LDAPBuildMods(attribs, mods, list);
  int32_t rc;
  if (Add) {
    rc = LDAPAdd(ld, DN, list);
    // "No such object" on an add means the parent is missing. The domain components are created
    // and the same list is sent once more; it is still valid because attribs and mods have not
    // changed.
    if (rc == kLDAPNoSuchObject && CreateRoot) {
      CreateRootEntries(ld, DN);
      rc = LDAPAdd(ld, DN, list);
    }
  } else {
    rc = LDAPModify(ld, DN, list);
  }
  // Written after the request, so it follows the result line that LDAPAdd or LDAPModify logs.
  // Secret values were already masked while parsing.
  if (Logging()) Log(kAttributesLog + logList);
  return rc;
}

// Escapes one value for use inside a DN, so it must not be given a whole DN, whose separators
// would be escaped too. "#1, x" becomes "\#1\, x": "#" matters only in front and a blank only at
// either end.
std::string LDAPEscapeDNValue(const std::string& S) {
  std::string out;
  out.reserve(S.size() + 8);
  for (size_t i = 0; i < S.size(); ++i) {
    const char c = S[i];
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool special = std::char_traits<char>::find(",+\"\\<>;=", 8, c) != nullptr;
    const bool edge = (i == 0 && (c == '#' || c == ' ')) || (i + 1 == S.size() && c == ' ');
    if (special || edge) out += '\\';
    out += c;
  }
  return out;
}

// Undoes both escape forms: in "a\2Cb" the digits 2 and 12 give 44, a comma, and "\," gives a
// comma as well. Two hex digits are tried first; a backslash at the very end is kept as it is.
std::string LDAPUnescapeDNValue(const std::string& S) {
  std::string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] != '\\' || i + 1 >= S.size()) {
      out += S[i];
      continue;
    }
    const int hi = HexDigitValue(S[i + 1]);
    const int lo = i + 2 < S.size() ? HexDigitValue(S[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += S[++i];
    }
  }
  return out;
}

// Returns the first match for Name, unescaped, or an empty string when there is none.
std::string LDAPGetDNValue(const std::string& DN, const std::string& Name) {
  const int32_t at = PosNoCase(Name + "=", DN);
  if (at == 0) return {};
  // PosNoCase counts from 1, with 0 for not found. For "dc" in "cn=Bob,dc=x" it gives 8, so start
  // is 8 - 1 + 2 + 1 = 10, the "x".
  const size_t start = static_cast<size_t>(at) - 1 + Name.size() + 1;
  size_t end = start;
  while (end < DN.size() && DN[end] != ',') end += DN[end] == '\\' ? 2 : 1;
  // A backslash steps over two bytes so that an escaped comma does not end the value; if it is the
  // last byte, the step lands one past the end and is pulled back here.
  end = std::min(end, DN.size());
  return LDAPUnescapeDNValue(DN.substr(start, end - start));
}

// Replaces the characters that have a meaning in a search filter with a backslash and two hex
// digits, so "(" (0x28) becomes "\28" and is matched literally. Apply it to a value before it is
// placed in the filter, not to the finished filter.
std::string LDAPEscapeFilterValue(const std::string& S) {
  std::string out;
  out.reserve(S.size());
  for (char c : S) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      out += '\\';
      out += HexDigitChar(static_cast<uint8_t>(c) >> 4, true);
      out += HexDigitChar(static_cast<uint8_t>(c), true);
    } else {
      out += c;
    }
  }
  return out;
}

bool LDAPIsBinaryAttribute(const std::string& Name) {
  return InList(Name, kBinaryAttributes, std::size(kBinaryAttributes));
}

bool LDAPIsSecretAttribute(const std::string& Name) {
  // Options ("userPassword;binary") do not make a value less secret.
  return InList(Name.substr(0, Name.find(';')), kSecretAttributes, std::size(kSecretAttributes));
}

// Leaves settings already stored by LDAPSetSettings as they are.
void InitializeLDAPUnit() {
  std::lock_guard<std::mutex> guard(gLock);
  if (!gSettings) gSettings = new TLDAPSettings();
}

// Sessions have to be unbound before this, because LDAPUnbind itself goes through gDriver. With
// both pointers reset, a second call does nothing, and LDAPInitDriver can create a driver again.
void FinalizeLDAPUnit() {
  std::lock_guard<std::mutex> guard(gLock);
  delete gDriver;
  gDriver = nullptr;
  delete gSettings;
  gSettings = nullptr;
}

}  // namespace gs
