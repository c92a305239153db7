// The login data that desktop and phone clients are provisioned with, for an
// account's SIP and XMPP logins, as form-encoded texts.
//
// Both carry a password equivalent (the SIP digest's HA1, the enciphered
// XMPP password), so they are bodies, never URL queries: a caller hands one
// out only in the body of an authenticated TLS exchange, and never logs it.
// The property query serves them only to callers holding the password right.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

inline constexpr const char* kSIPProvisioningFormat =
    "hash=%s&username=%s&extension=%s&host=%s&realm=%s&port=%d&dtmf_type=%d";
inline constexpr const char* kXMPPProvisioningFormat = "encryptedpassword=%s&username=%s&domain=%s&host=%s";

// hash is MD5(user ":" realm ":" password) in lower-case hex; every text is
// URL-encoded (a space as "%20").
std::string SIPProvisioningQuery(const std::string& host, const std::string& user, const std::string& extension,
                                 const std::string& password, const std::string& realm, uint16_t port,
                                 uint8_t dtmfType);
// The password goes through the provisioning cipher (ConfigServices.h), whose
// text is URL-encoded once more here; without a cipher it is left empty.
std::string XMPPProvisioningQuery(const std::string& host, const std::string& user, const std::string& domain,
                                  const std::string& password);

}  // namespace gs
