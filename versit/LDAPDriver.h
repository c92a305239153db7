// Unit LDAPDriver: the one door to a directory server. TLDAPDriver is an
// abstract set of operations shaped like the classic C LDAP client calls;
// TOpenLDAPDriver implements them over OpenLDAP's libldap, loaded at run time.
// Every string on this interface is UTF-8, which libldap speaks natively, so
// strings pass through unchanged (characters outside the BMP stay 4-byte
// UTF-8 both ways).
//
// The records handed to the library (modifications, values, controls, time
// values) are libldap's own, since pointers to them go to it unchanged.
#pragma once

#include <ldap.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "platform/LibraryLoader.h"
#include "platform/VclBase.h"

namespace gs {

using TLDAPMod = LDAPMod;
using PLDAPMod = LDAPMod*;
// Modification list of add and modify; the last element is nullptr.
using LDAPAttrs = std::vector<PLDAPMod>;
using BerVal = struct berval;
using PBerVal = BerVal*;
using PBerValArray = BerVal**;  // nullptr-terminated
using TLDAPControl = LDAPControl;
using PLDAPControl = LDAPControl*;
using PPLDAPControl = LDAPControl**;  // nullptr-terminated list
using PPPLDAPControl = LDAPControl***;
using TTimeVal = struct timeval;
using PTimeVal = TTimeVal*;
// Opaque handles owned by the library: a session, a result message or entry,
// an attribute walk.
using PLDAP = LDAP*;
using PLDAPMessage = LDAPMessage*;
using PBerElement = BerElement*;

// The log sink of the directory routines.
using TOnLog = void (*)(const std::string& Msg);

// Modification operation codes and the flag for values given as BerVals.
inline constexpr int32_t kLDAPModAdd = LDAP_MOD_ADD;
inline constexpr int32_t kLDAPModReplace = LDAP_MOD_REPLACE;
inline constexpr int32_t kLDAPModBinary = LDAP_MOD_BVALUES;

class TLDAPDriver : public TObject {
public:
  // Never called by the driver itself; the directory routines write to it.
  TOnLog FOnLog = nullptr;

  // The asynchronous forms return a message id, or -1 when the request could
  // not be sent. Result codes are the library's, returned unchanged.
  virtual PLDAP ldap_init(const std::string& host, int32_t port) = 0;
  // Opens a session for an LDAP URL into FLDAP (left alone on failure).
  virtual int32_t ldap_inititalize(PLDAP& FLDAP, const std::string& URL) = 0;
  // A session that speaks TLS from the start (Val: 1 for TLS).
  virtual PLDAP ldap_sslinit(const std::string& host, int32_t port, int32_t Val) = 0;
  virtual int32_t ldap_set_option(PLDAP ld, int32_t optiontoSet, const void* Param) = 0;
  virtual int32_t ldap_get_option(PLDAP ld, int32_t optiontoSet, void* Param) = 0;
  virtual int32_t ldap_bind(PLDAP ld, const std::string& who, const std::string& cred, int32_t method) = 0;
  virtual int32_t ldap_bind_s(PLDAP ld, const std::string& who, const std::string& cred, int32_t method) = 0;
  virtual int32_t ldap_unbind(PLDAP ld) = 0;
  virtual int32_t ldap_unbind_s(PLDAP ld) = 0;
  virtual int32_t ldap_add(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) = 0;
  virtual int32_t ldap_add_s(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) = 0;
  virtual int32_t ldap_modify(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) = 0;
  virtual int32_t ldap_modify_s(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) = 0;
  virtual int32_t ldap_delete(PLDAP ld, const std::string& dn) = 0;
  virtual int32_t ldap_delete_s(PLDAP ld, const std::string& dn) = 0;
  // An empty attrs list asks for every attribute.
  virtual int32_t ldap_search(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                              const TAnsiStringArray& attrs, int32_t attrsonly) = 0;
  virtual int32_t ldap_search_s(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                                const TAnsiStringArray& attrs, int32_t attrsonly, PLDAPMessage& res) = 0;
  virtual int32_t ldap_rename_s(PLDAP ld, const std::string& dn, const std::string& newrdn, const char* newparent,
                                int32_t deleteoldrnd, PPLDAPControl sctrlsm, PPLDAPControl cctrls) = 0;
  // timeout: whole seconds of tv_sec are the time limit; nullptr (or 0) none.
  virtual int32_t ldap_search_ext(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                                  const TAnsiStringArray& attrs, int32_t attrsonly, PPLDAPControl serverctrls,
                                  PPLDAPControl clientctrls, PTimeVal timeout, int32_t sizelimit,
                                  int32_t& MsgId) = 0;
  virtual int32_t ldap_search_ext_s(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                                    const TAnsiStringArray& attrs, int32_t attrsonly, PPLDAPControl serverctrls,
                                    PPLDAPControl clientctrls, PTimeVal timeout, int32_t sizelimit,
                                    PLDAPMessage& Res) = 0;
  virtual int32_t ldap_count_entries(PLDAP ld, PLDAPMessage res) = 0;
  virtual int32_t ldap_count_references(PLDAP ld, PLDAPMessage res) = 0;
  virtual PLDAPMessage ldap_first_entry(PLDAP ld, PLDAPMessage res) = 0;
  virtual PLDAPMessage ldap_next_entry(PLDAP ld, PLDAPMessage res) = 0;
  // '' when there is none; ber is then as the library left it.
  virtual std::string ldap_first_attribute(PLDAP ld, PLDAPMessage res, PBerElement& ber) = 0;
  virtual std::string ldap_next_attribute(PLDAP ld, PLDAPMessage res, PBerElement ber) = 0;
  virtual std::string ldap_get_dn(PLDAP ld, PLDAPMessage res) = 0;
  // Empty for an absent attribute.
  virtual TAnsiStringArray ldap_get_values(PLDAP ld, PLDAPMessage res, const std::string& attr) = 0;
  // nullptr for an absent attribute; freed with ldap_value_free_len.
  virtual PBerValArray ldap_get_values_len(PLDAP ld, PLDAPMessage res, const std::string& attr) = 0;
  virtual int32_t ldap_msgfree(PLDAPMessage res) = 0;
  virtual int32_t ldap_value_free_len(PBerValArray res) = 0;
  virtual void ber_free(PBerElement res, int32_t freebuf) = 0;
  virtual void ber_bvfree(PBerVal pBerVal) = 0;
  virtual int32_t ldap_result(PLDAP ld, int32_t msgid, int32_t all, PTimeVal timeout, PLDAPMessage& Res) = 0;
  virtual int32_t ldap_result2error(PLDAP ld, PLDAPMessage res, int32_t freeit) = 0;
  virtual std::string ldap_err2string(int32_t Err) = 0;
  virtual int32_t ldap_parse_result_nodns_noerr_noref(PLDAP ld, PLDAPMessage ResultMessage, int32_t* ReturnCode,
                                                      PPPLDAPControl ServerControls, uint8_t Freeit) = 0;
  virtual int32_t ldap_create_page_control(PLDAP ld, int32_t PageSize, PBerVal Cookie, uint8_t IsCritical,
                                           PPLDAPControl Control) = 0;
  // Cookie receives a copy the caller frees with ber_bvfree.
  virtual int32_t ldap_parse_page_control(PLDAP ld, PPLDAPControl ServerControls, int32_t* TotalCount,
                                          PBerVal& Cookie) = 0;
  virtual int32_t ldap_control_free(PLDAPControl Control) = 0;
  virtual int32_t ldap_controls_free(PPLDAPControl Controls) = 0;
  virtual int32_t bind_ntlm(PLDAP ld, const std::string& User, const std::string& Domain,
                            const std::string& Password) = 0;
  virtual bool IsSSLSupported() = 0;
  virtual bool IsLDAPInitalizeSupported() = 0;
  virtual bool IsPagingSupported() = 0;
  virtual bool IsNTLMSupported() = 0;
  virtual void SetOptReferrals(PLDAP ld, bool Value) = 0;
  // Upgrades a plain session to TLS (RFC 4513 StartTLS).
  virtual int32_t ldap_start_tls_s(PLDAP ld) = 0;
  // True when the session speaks TLS: opened for ldaps, or upgraded.
  virtual bool IsTLSActive(PLDAP ld) = 0;
};

// The driver over libldap. Creating it loads the library (the first of
// LibraryNames that loads) and binds its entry points; it raises Exception
// "Cannot load library: <name>" (or "Cannot load one of libraries: <names>")
// when none loads, and "LDAP: failed to load all needed functions" when a
// required entry point is missing. The paging and TLS entry points are
// optional; IsPagingSupported and IsSSLSupported report them.
class TOpenLDAPDriver : public TLDAPDriver {
public:
  TOpenLDAPDriver();
  explicit TOpenLDAPDriver(const std::vector<std::string>& LibraryNames);

  PLDAP ldap_init(const std::string& host, int32_t port) override;
  int32_t ldap_inititalize(PLDAP& FLDAP, const std::string& URL) override;
  PLDAP ldap_sslinit(const std::string& host, int32_t port, int32_t Val) override;
  int32_t ldap_set_option(PLDAP ld, int32_t optiontoSet, const void* Param) override;
  int32_t ldap_get_option(PLDAP ld, int32_t optiontoSet, void* Param) override;
  int32_t ldap_bind(PLDAP ld, const std::string& who, const std::string& cred, int32_t method) override;
  int32_t ldap_bind_s(PLDAP ld, const std::string& who, const std::string& cred, int32_t method) override;
  int32_t ldap_unbind(PLDAP ld) override;
  int32_t ldap_unbind_s(PLDAP ld) override;
  int32_t ldap_add(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) override;
  int32_t ldap_add_s(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) override;
  int32_t ldap_modify(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) override;
  int32_t ldap_modify_s(PLDAP ld, const std::string& dn, const LDAPAttrs& attrs) override;
  int32_t ldap_delete(PLDAP ld, const std::string& dn) override;
  int32_t ldap_delete_s(PLDAP ld, const std::string& dn) override;
  int32_t ldap_search(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                      const TAnsiStringArray& attrs, int32_t attrsonly) override;
  int32_t ldap_search_s(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                        const TAnsiStringArray& attrs, int32_t attrsonly, PLDAPMessage& res) override;
  int32_t ldap_rename_s(PLDAP ld, const std::string& dn, const std::string& newrdn, const char* newparent,
                        int32_t deleteoldrnd, PPLDAPControl sctrlsm, PPLDAPControl cctrls) override;
  int32_t ldap_search_ext(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                          const TAnsiStringArray& attrs, int32_t attrsonly, PPLDAPControl serverctrls,
                          PPLDAPControl clientctrls, PTimeVal timeout, int32_t sizelimit, int32_t& MsgId) override;
  int32_t ldap_search_ext_s(PLDAP ld, const std::string& base, int32_t scope, const std::string& filter,
                            const TAnsiStringArray& attrs, int32_t attrsonly, PPLDAPControl serverctrls,
                            PPLDAPControl clientctrls, PTimeVal timeout, int32_t sizelimit,
                            PLDAPMessage& Res) override;
  int32_t ldap_count_entries(PLDAP ld, PLDAPMessage res) override;
  int32_t ldap_count_references(PLDAP ld, PLDAPMessage res) override;
  PLDAPMessage ldap_first_entry(PLDAP ld, PLDAPMessage res) override;
  PLDAPMessage ldap_next_entry(PLDAP ld, PLDAPMessage res) override;
  std::string ldap_first_attribute(PLDAP ld, PLDAPMessage res, PBerElement& ber) override;
  std::string ldap_next_attribute(PLDAP ld, PLDAPMessage res, PBerElement ber) override;
  std::string ldap_get_dn(PLDAP ld, PLDAPMessage res) override;
  TAnsiStringArray ldap_get_values(PLDAP ld, PLDAPMessage res, const std::string& attr) override;
  PBerValArray ldap_get_values_len(PLDAP ld, PLDAPMessage res, const std::string& attr) override;
  int32_t ldap_msgfree(PLDAPMessage res) override;
  int32_t ldap_value_free_len(PBerValArray res) override;
  void ber_free(PBerElement res, int32_t freebuf) override;
  void ber_bvfree(PBerVal pBerVal) override;
  int32_t ldap_result(PLDAP ld, int32_t msgid, int32_t all, PTimeVal timeout, PLDAPMessage& Res) override;
  int32_t ldap_result2error(PLDAP ld, PLDAPMessage res, int32_t freeit) override;
  std::string ldap_err2string(int32_t Err) override;
  int32_t ldap_parse_result_nodns_noerr_noref(PLDAP ld, PLDAPMessage ResultMessage, int32_t* ReturnCode,
                                              PPPLDAPControl ServerControls, uint8_t Freeit) override;
  int32_t ldap_create_page_control(PLDAP ld, int32_t PageSize, PBerVal Cookie, uint8_t IsCritical,
                                   PPLDAPControl Control) override;
  int32_t ldap_parse_page_control(PLDAP ld, PPLDAPControl ServerControls, int32_t* TotalCount,
                                  PBerVal& Cookie) override;
  int32_t ldap_control_free(PLDAPControl Control) override;
  int32_t ldap_controls_free(PPLDAPControl Controls) override;
  // libldap has no NTLM: answers authMethodNotSupported.
  int32_t bind_ntlm(PLDAP ld, const std::string& User, const std::string& Domain,
                    const std::string& Password) override;
  bool IsSSLSupported() override;
  bool IsLDAPInitalizeSupported() override;
  bool IsPagingSupported() override;
  bool IsNTLMSupported() override;
  void SetOptReferrals(PLDAP ld, bool Value) override;
  int32_t ldap_start_tls_s(PLDAP ld) override;
  bool IsTLSActive(PLDAP ld) override;

  // The library file that loaded.
  const std::string& LibraryName() const { return FAPIH.Name(); }

private:
  PLDAP Open(const std::string& hosts, int32_t port, bool tls);

  TLoadedLibrary FAPIH;
  decltype(&::ldap_initialize) Fldap_initialize = nullptr;
  decltype(&::ldap_set_option) Fldap_set_option = nullptr;
  decltype(&::ldap_get_option) Fldap_get_option = nullptr;
  decltype(&::ldap_sasl_bind) Fldap_sasl_bind = nullptr;
  decltype(&::ldap_sasl_bind_s) Fldap_sasl_bind_s = nullptr;
  decltype(&::ldap_unbind_ext) Fldap_unbind_ext = nullptr;
  decltype(&::ldap_unbind_ext_s) Fldap_unbind_ext_s = nullptr;
  decltype(&::ldap_add_ext) Fldap_add_ext = nullptr;
  decltype(&::ldap_add_ext_s) Fldap_add_ext_s = nullptr;
  decltype(&::ldap_modify_ext) Fldap_modify_ext = nullptr;
  decltype(&::ldap_modify_ext_s) Fldap_modify_ext_s = nullptr;
  decltype(&::ldap_delete_ext) Fldap_delete_ext = nullptr;
  decltype(&::ldap_delete_ext_s) Fldap_delete_ext_s = nullptr;
  decltype(&::ldap_search_ext) Fldap_search_ext = nullptr;
  decltype(&::ldap_search_ext_s) Fldap_search_ext_s = nullptr;
  decltype(&::ldap_rename_s) Fldap_rename_s = nullptr;
  decltype(&::ldap_count_entries) Fldap_count_entries = nullptr;
  decltype(&::ldap_count_references) Fldap_count_references = nullptr;
  decltype(&::ldap_first_entry) Fldap_first_entry = nullptr;
  decltype(&::ldap_next_entry) Fldap_next_entry = nullptr;
  decltype(&::ldap_first_attribute) Fldap_first_attribute = nullptr;
  decltype(&::ldap_next_attribute) Fldap_next_attribute = nullptr;
  decltype(&::ldap_get_dn) Fldap_get_dn = nullptr;
  decltype(&::ldap_get_values_len) Fldap_get_values_len = nullptr;
  decltype(&::ldap_msgfree) Fldap_msgfree = nullptr;
  decltype(&::ldap_memfree) Fldap_memfree = nullptr;
  decltype(&::ldap_value_free_len) Fldap_value_free_len = nullptr;
  decltype(&::ber_free) Fber_free = nullptr;
  decltype(&::ber_bvfree) Fber_bvfree = nullptr;
  decltype(&::ber_bvdup) Fber_bvdup = nullptr;
  decltype(&::ber_memfree) Fber_memfree = nullptr;
  decltype(&::ldap_result) Fldap_result = nullptr;
  decltype(&::ldap_parse_result) Fldap_parse_result = nullptr;
  decltype(&::ldap_err2string) Fldap_err2string = nullptr;
  // Optional: paged results.
  decltype(&::ldap_create_page_control) Fldap_create_page_control = nullptr;
  decltype(&::ldap_parse_pageresponse_control) Fldap_parse_pageresponse_control = nullptr;
  decltype(&::ldap_control_find) Fldap_control_find = nullptr;
  decltype(&::ldap_control_free) Fldap_control_free = nullptr;
  decltype(&::ldap_controls_free) Fldap_controls_free = nullptr;
  // Optional: TLS.
  decltype(&::ldap_start_tls_s) Fldap_start_tls_s = nullptr;
  decltype(&::ldap_tls_inplace) Fldap_tls_inplace = nullptr;
};

}  // namespace gs
