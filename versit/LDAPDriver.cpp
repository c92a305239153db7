/*
 * Loads libldap at run time and puts C++ methods over its C functions. The constructor resolves
 * the function pointers, and the methods turn strings and lists into the forms the library
 * expects, copy results out and free what the library allocated where they don't hand it on. A
 * session starts with one of the opening methods, is used through its handle for binds, searches
 * and changes, and ends with an unbind. Paging and StartTLS rest on functions that may be absent,
 * so callers ask the matching support method first.
 */
#include "versit/LDAPDriver.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace gs {

namespace {

// Debian 12 ships the versioned name; later releases and other distributions
// the plain soname; the unversioned link name comes with the -dev package.
const std::vector<std::string> kLibraryNames = {"libldap-2.5.so.0", "libldap.so.2", "libldap.so"};
constexpr const char* kCannotLoadLibrary = "Cannot load library: ";
constexpr const char* kCannotLoadOneOf = "Cannot load one of libraries: ";
constexpr const char* kMissingFunctions = "LDAP: failed to load all needed functions";
constexpr const char* kPlainScheme = "ldap://";
constexpr const char* kTLSScheme = "ldaps://";

// Any non-null pointer switches a Boolean option on; libldap compares with null.
const int kOptionOn = 1;

// "host", "host:port", "[v6]:port", a bare IPv6 address, or several of them
// separated by blanks, as LDAP URLs for ldap_initialize. A host that names
// its own port keeps it; the others get `port`.
std::string HostsToURLs(const std::string& hosts, int32_t port, bool tls) {
  const std::string scheme = tls ? kTLSScheme : kPlainScheme;
  const std::string portText = ":" + std::to_string(port);
  TAnsiStringArray list;
  SplitToArray(hosts, ' ', list, true);
  if (list.empty()) return scheme + portText;  // the library's default host
  std::string urls;
  for (const std::string& host : list) {
    std::string url = scheme;
    const auto colons = std::count(host.begin(), host.end(), ':');
    if (host[0] == '[') url += host.find("]:") == std::string::npos ? host + portText : host;
    else if (colons == 0) url += host + portText;
    else if (colons == 1) url += host;
    else url += "[" + host + "]" + portText;
    urls += (urls.empty() ? "" : " ") + url;
  }
  return urls;
}

// A nullptr-terminated char* list over attrs, valid while attrs lives.
std::vector<char*> AttrList(const TAnsiStringArray& attrs) {
  // Only pointers are stored, and the const_cast merely suits the library's signature. Empty attrs
  // give a list with nothing but the terminator, which in a search asks for all user attributes.
  std::vector<char*> list;
  list.reserve(attrs.size() + 1);
  for (const std::string& a : attrs) list.push_back(const_cast<char*>(a.c_str()));
  list.push_back(nullptr);
  return list;
}

// The modification list as libldap wants it: always nullptr-terminated.
LDAPMod** ModList(const LDAPAttrs& attrs, LDAPAttrs& copy) {
  // A list that already ends in nullptr is used in place; otherwise its pointers are copied and a
  // terminator is added. The LDAPMod structures themselves are not copied. The result points into
  // attrs or copy, so both must outlive the library call, which is why each caller keeps its own
  // copy variable.
  if (!attrs.empty() && attrs.back() == nullptr) return const_cast<LDAPMod**>(attrs.data());
  copy = attrs;
  copy.push_back(nullptr);
  return copy.data();
}

// The result points into cred without copying it, so cred must live until the bind call returns.
// The length is passed along, so a zero byte inside the password doesn't cut it short.
BerVal Credentials(const std::string& cred) {
  BerVal bv;
  bv.bv_len = cred.size();
  bv.bv_val = const_cast<char*>(cred.data());
  return bv;
}

// A zero time limit means none, so no time value at all goes to libldap
// (which would read it as "poll").
PTimeVal Limit(PTimeVal timeout, TTimeVal& copy) {
  // Fractions count here: 0 seconds with 500000 microseconds is passed on as half a second,
  // whereas ldap_search_ext drops such a limit.
  if (!timeout || (timeout->tv_sec == 0 && timeout->tv_usec == 0)) return nullptr;
  copy = *timeout;
  return &copy;
}

}  // namespace

TOpenLDAPDriver::TOpenLDAPDriver() : TOpenLDAPDriver(kLibraryNames) {}

TOpenLDAPDriver::TOpenLDAPDriver(const std::vector<std::string>& LibraryNames) {
  if (!FAPIH.Load(LibraryNames)) {
    // The message lists the names that were tried, for instance "Cannot load one of libraries:
    // libldap-2.5.so.0/libldap.so.2/libldap.so".
    std::string names;
    for (const std::string& n : LibraryNames) names += (names.empty() ? "" : "/") + n;
    throw Exception((LibraryNames.size() == 1 ? kCannotLoadLibrary : kCannotLoadOneOf) + names);
  }
  bool all = true;
  // Bind stands to the left of &&, so it runs for each name even after an earlier one was missing,
  // and a single miss keeps the result false.
  auto need = [&](auto& fn, const char* name) { all = FAPIH.Bind(fn, name) && all; };
  need(Fldap_initialize, "ldap_initialize");
  need(Fldap_set_option, "ldap_set_option");
  need(Fldap_get_option, "ldap_get_option");
  need(Fldap_sasl_bind, "ldap_sasl_bind");
  need(Fldap_sasl_bind_s, "ldap_sasl_bind_s");
  need(Fldap_unbind_ext, "ldap_unbind_ext");
  need(Fldap_unbind_ext_s, "ldap_unbind_ext_s");
  need(Fldap_add_ext, "ldap_add_ext");
  need(Fldap_add_ext_s, "ldap_add_ext_s");
  need(Fldap_modify_ext, "ldap_modify_ext");
  need(Fldap_modify_ext_s, "ldap_modify_ext_s");
  need(Fldap_delete_ext, "ldap_delete_ext");
  need(Fldap_delete_ext_s, "ldap_delete_ext_s");
  need(Fldap_search_ext, "ldap_search_ext");
  need(Fldap_search_ext_s, "ldap_search_ext_s");
  need(Fldap_rename_s, "ldap_rename_s");
  need(Fldap_count_entries, "ldap_count_entries");
  need(Fldap_count_references, "ldap_count_references");
  need(Fldap_first_entry, "ldap_first_entry");
  need(Fldap_next_entry, "ldap_next_entry");
  need(Fldap_first_attribute, "ldap_first_attribute");
  need(Fldap_next_attribute, "ldap_next_attribute");
  need(Fldap_get_dn, "ldap_get_dn");
  need(Fldap_get_values_len, "ldap_get_values_len");
  need(Fldap_msgfree, "ldap_msgfree");
  need(Fldap_memfree, "ldap_memfree");
  need(Fldap_value_free_len, "ldap_value_free_len");
  need(Fber_free, "ber_free");
  need(Fber_bvfree, "ber_bvfree");
  need(Fber_bvdup, "ber_bvdup");
  need(Fber_memfree, "ber_memfree");
  need(Fldap_result, "ldap_result");
  need(Fldap_parse_result, "ldap_parse_result");
  need(Fldap_err2string, "ldap_err2string");
  if (!all) {
    // The library can still be released here because KeepLoaded comes only after this check. A
    // library that lacks a needed function is thus not pinned in the process.
    FAPIH.Unload();
    throw Exception(kMissingFunctions);
  }
  // libldap keeps its global options and TLS contexts for the process's
  // life and has no call to tear them down: it stays mapped.
  FAPIH.KeepLoaded();
  // From here on the functions are optional and the results of Bind are ignored. The support
  // methods below test the pointers instead, so a library without paging or StartTLS still serves
  // for the rest.
  FAPIH.Bind(Fldap_create_page_control, "ldap_create_page_control");
  FAPIH.Bind(Fldap_parse_pageresponse_control, "ldap_parse_pageresponse_control");
  FAPIH.Bind(Fldap_control_find, "ldap_control_find");
  FAPIH.Bind(Fldap_control_free, "ldap_control_free");
  FAPIH.Bind(Fldap_controls_free, "ldap_controls_free");
  FAPIH.Bind(Fldap_start_tls_s, "ldap_start_tls_s");
  FAPIH.Bind(Fldap_tls_inplace, "ldap_tls_inplace");
}

// ldap_initialize only prepares the session and doesn't connect, so a handle doesn't prove that a
// server answers; that shows at the first operation. The caller owns the handle and ends it with
// an unbind.
PLDAP TOpenLDAPDriver::Open(const std::string& hosts, int32_t port, bool tls) {
  LDAP* ld = nullptr;
  if (Fldap_initialize(&ld, HostsToURLs(hosts, port, tls).c_str()) != LDAP_SUCCESS) return nullptr;
  return ld;
}

PLDAP TOpenLDAPDriver::ldap_init(const std::string& host, int32_t port) { return Open(host, port, false); }

// Takes a finished URL, without the host and port handling of Open. On failure FLDAP keeps its
// former value and the library's error code is returned.
int32_t TOpenLDAPDriver::ldap_inititalize(PLDAP& FLDAP, const std::string& URL) {
  LDAP* ld = nullptr;
  const int rc = Fldap_initialize(&ld, URL.c_str());
  if (rc == LDAP_SUCCESS) FLDAP = ld;
  return rc;
}

// A non-zero Val selects ldaps, where TLS starts with the connection, unlike ldap_start_tls_s,
// which upgrades a plain session.
PLDAP TOpenLDAPDriver::ldap_sslinit(const std::string& host, int32_t port, int32_t Val) {
  return Open(host, port, Val != 0);
}

int32_t TOpenLDAPDriver::ldap_set_option(PLDAP ld, int32_t optiontoSet, const void* Param) {
  return Fldap_set_option(ld, optiontoSet, Param);
}

// For string options the library returns an allocated copy that has to be released with its own
// ldap_memfree, as IsTLSActive does for the URL list.
int32_t TOpenLDAPDriver::ldap_get_option(PLDAP ld, int32_t optiontoSet, void* Param) {
  return Fldap_get_option(ld, optiontoSet, Param);
}

// Only sends the request: the return value is a message id, or -1 on failure. Whether the server
// accepted the password is known only after ldap_result and ldap_result2error.
int32_t TOpenLDAPDriver::ldap_bind(PLDAP ld, const std::string& who, const std::string& cred, int32_t method) {
  if (method != LDAP_AUTH_SIMPLE) return -1;
  BerVal bv = Credentials(cred);
  int msgid = -1;
  if (Fldap_sasl_bind(ld, who.c_str(), LDAP_SASL_SIMPLE, &bv, nullptr, nullptr, &msgid) != LDAP_SUCCESS) return -1;
  return msgid;
}

// Waits for the answer and returns an LDAP result code, so success is 0 here, while ldap_bind
// returns a message id.
int32_t TOpenLDAPDriver::ldap_bind_s(PLDAP ld, const std::string& who, const std::string& cred, int32_t method) {
  if (method != LDAP_AUTH_SIMPLE) return LDAP_AUTH_UNKNOWN;
  BerVal bv = Credentials(cred);
  return Fldap_sasl_bind_s(ld, who.c_str(), LDAP_SASL_SIMPLE, &bv, nullptr, nullptr, nullptr);
}

// Ends the session and frees the handle, so ld must not be used afterwards. The same holds for
// ldap_unbind_s.
int32_t TOpenLDAPDriver::ldap_unbind(PLDAP ld) { return Fldap_unbind_ext(ld, nullptr, nullptr); }

int32_t TOpenLDAPDriver::ldap_unbind_s(PLDAP ld) { return Fldap_unbind_ext_s(ld, nullptr, nullptr); }

// Like the other calls without "_s", this returns a message id to pass to ldap_result, or -1 if
// the request could not be sent. The "_s" forms wait and return the result code.
int32_t TOpenLDAPDriver::ldap_add(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) {
  LDAPAttrs copy;
  int msgid = -1;
  if (Fldap_add_ext(ld, dn.c_str(), ModList(attrs, copy), nullptr, nullptr, &msgid) != LDAP_SUCCESS) return -1;
  return msgid;
}

int32_t TOpenLDAPDriver::ldap_add_s(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) {
  LDAPAttrs copy;
  return Fldap_add_ext_s(ld, dn.c_str(), ModList(attrs, copy), nullptr, nullptr);
}

int32_t TOpenLDAPDriver::ldap_modify(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) {
  LDAPAttrs copy;
  int msgid = -1;
  if (Fldap_modify_ext(ld, dn.c_str(), ModList(attrs, copy), nullptr, nullptr, &msgid) != LDAP_SUCCESS) return -1;
  return msgid;
}

int32_t TOpenLDAPDriver::ldap_modify_s(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) {
  LDAPAttrs copy;
  return Fldap_modify_ext_s(ld, dn.c_str(), ModList(attrs, copy), nullptr, nullptr);
}

int32_t TOpenLDAPDriver::ldap_delete(PLDAP ld, const std::string& dn) {
  int msgid = -1;
  if (Fldap_delete_ext(ld, dn.c_str(), nullptr, nullptr, &msgid) != LDAP_SUCCESS) return -1;
  return msgid;
}

int32_t TOpenLDAPDriver::ldap_delete_s(PLDAP ld, const std::string& dn) {
  return Fldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr);
}

int32_t TOpenLDAPDriver::ldap_search(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                                     const TAnsiStringArray& attrs, int32_t attrsonly) {
  int32_t msgid = -1;
  // No controls and no time limit; a size limit of 0 asks for no limit from the client's side,
  // though the server may still apply its own.
  if (ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, 0, msgid) !=
      LDAP_SUCCESS)
    return -1;
  return msgid;
}

int32_t TOpenLDAPDriver::ldap_search_s(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                                       const TAnsiStringArray& attrs, int32_t attrsonly, PLDAPMessage& res) {
  return ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, 0, res);
}

// newrdn is just the leading part of the name. A null newparent leaves the entry where it is:
// "cn=a,ou=x" with newrdn "cn=b" becomes "cn=b,ou=x". A non-zero deleteoldrnd also removes the old
// naming value from the entry.
int32_t TOpenLDAPDriver::ldap_rename_s(PLDAP ld, const std::string& dn, const std::string& newrdn,
                                       const char* newparent, int32_t deleteoldrnd, PPLDAPControl sctrlsm,
                                       PPLDAPControl cctrls) {
  return Fldap_rename_s(ld, dn.c_str(), newrdn.c_str(), newparent, deleteoldrnd, sctrlsm, cctrls);
}

int32_t TOpenLDAPDriver::ldap_search_ext(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                                         const TAnsiStringArray& attrs, int32_t attrsonly, PPLDAPControl serverctrls,
                                         PPLDAPControl clientctrls, PTimeVal timeout, int32_t sizelimit,
                                         int32_t& MsgId) {
  std::vector<char*> list = AttrList(attrs);
  // Only whole seconds count as the time limit.
  TTimeVal limit{};
  // 2 seconds and 900000 microseconds count as 2 seconds; 0 seconds and 900000 microseconds end up
  // as no limit, because the test below needs at least one whole second.
  if (timeout) limit.tv_sec = timeout->tv_sec;
  int msgid = -1;
  const int rc = Fldap_search_ext(ld, base.c_str(), scope, filter.c_str(), list.data(), attrsonly, serverctrls,
                                  clientctrls, limit.tv_sec > 0 ? &limit : nullptr, sizelimit, &msgid);
  MsgId = msgid;
  return rc;
}

int32_t TOpenLDAPDriver::ldap_search_ext_s(PLDAP ld, const std::string& base, int32_t scope,
                                           const std::string& filter, const TAnsiStringArray& attrs,
                                           int32_t attrsonly, PPLDAPControl serverctrls, PPLDAPControl clientctrls,
                                           PTimeVal timeout, int32_t sizelimit, PLDAPMessage& Res) {
  std::vector<char*> list = AttrList(attrs);
  TTimeVal copy{};
  LDAPMessage* res = nullptr;
  const int rc = Fldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), list.data(), attrsonly, serverctrls,
                                    clientctrls, Limit(timeout, copy), sizelimit, &res);
  // Handed over on failure too: a search stopped by a size limit can return an error together with
  // the entries found so far. The caller frees the result with ldap_msgfree in both cases.
  Res = res;
  return rc;
}

int32_t TOpenLDAPDriver::ldap_count_entries(PLDAP ld, PLDAPMessage res) { return Fldap_count_entries(ld, res); }

int32_t TOpenLDAPDriver::ldap_count_references(PLDAP ld, PLDAPMessage res) {
  return Fldap_count_references(ld, res);
}

// The entry is a position inside res, not a copy, so it is valid only until res is freed. Pass it
// to ldap_next_entry to move on; nullptr marks the end.
PLDAPMessage TOpenLDAPDriver::ldap_first_entry(PLDAP ld, PLDAPMessage res) { return Fldap_first_entry(ld, res); }

PLDAPMessage TOpenLDAPDriver::ldap_next_entry(PLDAP ld, PLDAPMessage res) { return Fldap_next_entry(ld, res); }

// Starts a walk over the attribute names of one entry. The library allocates ber to hold the
// position; hand the same ber to ldap_next_attribute until an empty string comes back, then
// release it with ber_free and a freebuf of 0. The name is copied so that the library's string can
// be freed at once.
std::string TOpenLDAPDriver::ldap_first_attribute(PLDAP ld, PLDAPMessage res, PBerElement& ber) {
  char* name = Fldap_first_attribute(ld, res, &ber);
  if (!name) return {};
  std::string s(name);
  Fldap_memfree(name);
  return s;
}

std::string TOpenLDAPDriver::ldap_next_attribute(PLDAP ld, PLDAPMessage res, PBerElement ber) {
  char* name = Fldap_next_attribute(ld, res, ber);
  if (!name) return {};
  std::string s(name);
  Fldap_memfree(name);
  return s;
}

// An empty result can mean an error, but also the root entry of the server, whose name is empty.
std::string TOpenLDAPDriver::ldap_get_dn(PLDAP ld, PLDAPMessage res) {
  char* dn = Fldap_get_dn(ld, res);
  if (!dn) return {};
  std::string s(dn);
  Fldap_memfree(dn);
  return s;
}

TAnsiStringArray TOpenLDAPDriver::ldap_get_values(PLDAP ld, PLDAPMessage res, const std::string& attr) {
  TAnsiStringArray values;
  BerVal** list = Fldap_get_values_len(ld, res, attr.c_str());
  if (!list) return values;
  // Built from pointer and length, so binary values with zero bytes come through whole. The
  // library ends the list with a null pointer.
  for (BerVal** v = list; *v; ++v) values.emplace_back((*v)->bv_val ? (*v)->bv_val : "", (*v)->bv_len);
  Fldap_value_free_len(list);
  return values;
}

// Returns the library's own list without copying. It belongs to the caller, who frees it with
// ldap_value_free_len; it is nullptr if the entry lacks the attribute.
PBerValArray TOpenLDAPDriver::ldap_get_values_len(PLDAP ld, PLDAPMessage res, const std::string& attr) {
  return Fldap_get_values_len(ld, res, attr.c_str());
}

int32_t TOpenLDAPDriver::ldap_msgfree(PLDAPMessage res) { return Fldap_msgfree(res); }

int32_t TOpenLDAPDriver::ldap_value_free_len(PBerValArray res) {
  Fldap_value_free_len(res);
  return 0;
}

void TOpenLDAPDriver::ber_free(PBerElement res, int32_t freebuf) { Fber_free(res, freebuf); }

void TOpenLDAPDriver::ber_bvfree(PBerVal pBerVal) { Fber_bvfree(pBerVal); }

// A null timeout waits without end and a zero one polls, since the value goes through unchanged,
// without the conversion done by Limit. The return value is -1 on error, 0 when time ran out and
// otherwise the message type. Res is a new message for the caller to free.
int32_t TOpenLDAPDriver::ldap_result(PLDAP ld, int32_t msgid, int32_t all, PTimeVal timeout, PLDAPMessage& Res) {
  LDAPMessage* res = nullptr;
  const int rc = Fldap_result(ld, msgid, all, timeout, &res);
  Res = res;
  return rc;
}

int32_t TOpenLDAPDriver::ldap_result2error(PLDAP ld, PLDAPMessage res, int32_t freeit) {
  int err = LDAP_SUCCESS;
  const int rc = Fldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, nullptr, freeit);
  // A failure to read the message comes before the code inside it. If the server refuses a
  // password, parsing succeeds with rc 0 and err 49, so 49 is returned. With a non-zero freeit,
  // res is gone after the call.
  return rc == LDAP_SUCCESS ? err : rc;
}

std::string TOpenLDAPDriver::ldap_err2string(int32_t Err) {
  const char* text = Fldap_err2string(Err);
  return text ? text : "";
}

// Keeps the two codes apart: the return value tells whether the message could be parsed,
// ReturnCode what the server answered. The controls stored in ServerControls belong to the caller,
// who releases them with ldap_controls_free.
int32_t TOpenLDAPDriver::ldap_parse_result_nodns_noerr_noref(PLDAP ld, PLDAPMessage ResultMessage,
                                                             int32_t* ReturnCode, PPPLDAPControl ServerControls,
                                                             uint8_t Freeit) {
  int err = LDAP_SUCCESS;
  const int rc = Fldap_parse_result(ld, ResultMessage, &err, nullptr, nullptr, nullptr, ServerControls, Freeit);
  if (ReturnCode) *ReturnCode = err;
  return rc;
}

// Calls an optional function without testing it, so IsPagingSupported must have returned true. The
// first page is requested with a null Cookie, later ones with the cookie of the previous answer.
// The caller frees the new control with ldap_control_free.
int32_t TOpenLDAPDriver::ldap_create_page_control(PLDAP ld, int32_t PageSize, PBerVal Cookie, uint8_t IsCritical,
                                                  PPLDAPControl Control) {
  return Fldap_create_page_control(ld, PageSize, Cookie, IsCritical, Control);
}

int32_t TOpenLDAPDriver::ldap_parse_page_control(PLDAP ld, PPLDAPControl ServerControls, int32_t* TotalCount,
                                                 PBerVal& Cookie) {
  LDAPControl* control = Fldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ServerControls, nullptr);
  // The server sent no paging control with this answer, so there is no cookie to continue with.
  // TotalCount and Cookie are left as they were.
  if (!control) return LDAP_CONTROL_NOT_FOUND;
  ber_int_t count = 0;
  BerVal cookie{0, nullptr};
  const int rc = Fldap_parse_pageresponse_control(ld, control, &count, &cookie);
  if (rc == LDAP_SUCCESS) {
    if (TotalCount) *TotalCount = count;
    // The caller gets a copy of its own and frees it with ber_bvfree. A cookie of length 0 means
    // that this was the last page.
    Cookie = Fber_bvdup(&cookie);
  }
  // Frees the bytes the library put into the local cookie, after the copy was made and also when
  // parsing failed.
  if (cookie.bv_val) Fber_memfree(cookie.bv_val);
  return rc;
}

int32_t TOpenLDAPDriver::ldap_control_free(PLDAPControl Control) {
  Fldap_control_free(Control);
  return 0;
}

int32_t TOpenLDAPDriver::ldap_controls_free(PPLDAPControl Controls) {
  Fldap_controls_free(Controls);
  return 0;
}

// Answers without contacting the server, in line with IsNTLMSupported, which callers can ask
// beforehand.
int32_t TOpenLDAPDriver::bind_ntlm(PLDAP, const std::string&, const std::string&, const std::string&) {
  return LDAP_AUTH_METHOD_NOT_SUPPORTED;
}

// Tells whether a plain session can be upgraded and its state queried; Open does not consult it
// for ldaps URLs.
bool TOpenLDAPDriver::IsSSLSupported() { return Fldap_start_tls_s && Fldap_tls_inplace; }

bool TOpenLDAPDriver::IsLDAPInitalizeSupported() { return true; }

// The two freeing functions are part of the test because each page leaves controls to release.
bool TOpenLDAPDriver::IsPagingSupported() {
  return Fldap_create_page_control && Fldap_parse_pageresponse_control && Fldap_control_find &&
         Fldap_control_free && Fldap_controls_free;
}

bool TOpenLDAPDriver::IsNTLMSupported() { return false; }

void TOpenLDAPDriver::SetOptReferrals(PLDAP ld, bool Value) {
  // Applies to the given session; with a null ld, libldap changes the default for sessions opened
  // later.
  Fldap_set_option(ld, LDAP_OPT_REFERRALS, Value ? &kOptionOn : LDAP_OPT_OFF);
}

// Has to come before the bind, because a password sent earlier would travel unencrypted. Without
// the optional function the caller gets an error code, not a crash.
int32_t TOpenLDAPDriver::ldap_start_tls_s(PLDAP ld) {
  if (!Fldap_start_tls_s) return LDAP_NOT_SUPPORTED;
  return Fldap_start_tls_s(ld, nullptr, nullptr);
}

bool TOpenLDAPDriver::IsTLSActive(PLDAP ld) {
  if (!ld) return false;
  // Every URL of the session's list must be ldaps, or a fallback could go plain.
  char* uris = nullptr;
  bool allTLS = false;
  if (Fldap_get_option(ld, LDAP_OPT_URI, &uris) == LDAP_OPT_SUCCESS && uris) {
    allTLS = true;
    const size_t tlsLength = std::strlen(kTLSScheme);
    for (const char* p = uris; *p;) {
      while (*p == ' ' || *p == ',') ++p;
      if (!*p) break;
      if (strncasecmp(p, kTLSScheme, tlsLength) != 0) allTLS = false;
      while (*p && *p != ' ' && *p != ',') ++p;
    }
    Fldap_memfree(uris);
  }
  // A session with plain URLs still counts as TLS once StartTLS has succeeded on its connection,
  // provided the library can report it.
  return allTLS || (Fldap_tls_inplace && Fldap_tls_inplace(ld));
}

}  // namespace gs
