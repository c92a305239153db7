/*
 * Formats an account's SIP and XMPP logins as form-encoded text, reducing the SIP password to a
 * digest and enciphering the XMPP one first.
 */
#include "config/ProvisioningQuery.h"

#include "Components/Lib/StringUnit.h"
#include "config/ConfigServices.h"
#include "crypto/MD5.h"
#include "mime/MimeUnit.h"

namespace gs {

std::string SIPProvisioningQuery(const std::string& host, const std::string& user, const std::string& extension,
                                 const std::string& password, const std::string& realm, uint16_t port,
                                 uint8_t dtmfType) {
  const std::string hash = MD5String(user + ":" + realm + ":" + password, true);
  // Arguments are matched to the format by position, so their order must follow
  // kSIPProvisioningFormat; encoding keeps an "&" or "=" in a value from splitting a field.
  return FormatAnsi(kSIPProvisioningFormat, {URLEncode(hash), URLEncode(user), URLEncode(extension), URLEncode(host),
                                             URLEncode(realm), static_cast<int32_t>(port),
                                             static_cast<int32_t>(dtmfType)});
}

std::string XMPPProvisioningQuery(const std::string& host, const std::string& user, const std::string& domain,
                                  const std::string& password) {
  const TProvisioningCipher cipher = ProvisioningCipher();
  // The cipher may be unset, so it is tested before the call.
  const std::string enciphered = cipher ? cipher(password) : std::string();
  return FormatAnsi(kXMPPProvisioningFormat,
                    {URLEncode(enciphered), URLEncode(user), URLEncode(domain), URLEncode(host)});
}

}  // namespace gs
