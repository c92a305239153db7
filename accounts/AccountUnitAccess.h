// Part of unit AccountUnit; include AccountUnit.h.
// After authentication: whether an account may log in to a service now
// (client address, account state and validity, per-service denial bits, the
// POP3-only or IMAP-only type, the domain's login switch and expiry), and
// whether an account or a domain may use one of the optional services.
// Every refusal is logged with its reason.
//
// The service check fails closed: an account's own denial bits always
// apply (an access group lifts only the domain's refusal), and when the
// domain's settings cannot be read (or reading them raises) the service is
// refused. Without a domain argument the account's
// own domain names the address tested against an access group.
#pragma once

#include <string>

#include "db/AccountRecords.h"

namespace gs {

inline constexpr const char* kLoginRefusedIPRestriction = " could not login because of IP Restriction";
inline constexpr const char* kLoginRefusedDisabled = " could not login because account is disabled";
inline constexpr const char* kLoginRefusedExpired = " could not login because account expired (%s)";
inline constexpr const char* kLoginRefusedSMTP = " could not login because of SMTP access mode";
inline constexpr const char* kLoginRefusedPOPIMAP = " could not login because of POP/IMAP access mode";
inline constexpr const char* kLoginRefusedIMAPOnly = " could not login because account is IMAP only";
inline constexpr const char* kLoginRefusedPOP3Only = " could not login because account is POP3 only";
inline constexpr const char* kLoginRefusedWebClient =
    " could not login because account has not access rights to Webclient";
inline constexpr const char* kLoginRefusedService = " could not login";
inline constexpr const char* kLoginRefusedServiceTo = " to ";
inline constexpr const char* kLoginRefusedServiceMode = " because of access mode";
inline constexpr const char* kLoginRefusedDomainDisabled = " could not login because login to this domain is disabled";
inline constexpr const char* kLoginRefusedDomainExpired = " could not login because domain expired";
inline constexpr const char* kServiceAccessPerformance = "CheckDomainServiceAccess ";

// Whether the account may log in to the service from remoteAddress for a
// login to loginDomain. Accounts other than users pass at once. On success
// the mailbox folder is made when missing and the access is recorded (with
// account statistics or POP before SMTP on); doNotRecord drops a login
// record.
bool CheckLoginAllowed(const TUserSetting& account, TCheckAccountType service, const std::string& loginDomain,
                       const std::string& remoteAddress, bool doNotRecord);
// Whether the service is allowed for the account (may be null) in the domain
// (may be empty; then the account's own), by the account's bits, the
// domain's settings (config, or read when null) and the service's access
// group.
bool CheckServiceAccess(const TUserSetting* account, const std::string& domain, TCheckAccountType service,
                        const TDomainConfig* config);

}  // namespace gs
