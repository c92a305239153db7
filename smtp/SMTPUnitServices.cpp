#include "smtp/SMTPUnitServices.h"

#include "Components/Lib/StringUnitTrim.h"
#include "accounts/DomainUnit.h"
#include "mime/MimeUnit.h"

namespace gs {

// Each interface: its built-in answers and the slot that serves it.
#define GS_SMTP_SERVED_INTERFACE(Interface, Getter, Setter)                                   \
  namespace {                                                                                 \
  class T##Interface##Defaults final : public Interface {};                                   \
  constinit T##Interface##Defaults g##Interface##Defaults;                                    \
  constinit TServedInterface<Interface> g##Interface##Served(g##Interface##Defaults);         \
  }                                                                                           \
  Interface& Getter() { return g##Interface##Served.Get(); }                                  \
  Interface* Setter(Interface* calls) { return g##Interface##Served.Set(calls); }

GS_SMTP_SERVED_INTERFACE(ISMTPAccountServices, SMTPAccountServices, SetSMTPAccountServices)
GS_SMTP_SERVED_INTERFACE(ISMTPMailFlow, SMTPMailFlow, SetSMTPMailFlow)
GS_SMTP_SERVED_INTERFACE(ISMTPContentSecurity, SMTPContentSecurity, SetSMTPContentSecurity)
GS_SMTP_SERVED_INTERFACE(ISMTPIMAPStore, SMTPIMAPStore, SetSMTPIMAPStore)
GS_SMTP_SERVED_INTERFACE(ISMTPGroupware, SMTPGroupware, SetSMTPGroupware)
GS_SMTP_SERVED_INTERFACE(ISMTPSynchronisation, SMTPSynchronisation, SetSMTPSynchronisation)
GS_SMTP_SERVED_INTERFACE(ISMTPMessaging, SMTPMessaging, SetSMTPMessaging)

#undef GS_SMTP_SERVED_INTERFACE

bool ISMTPAccountServices::IsLocalDomain(const std::string& Domain) {
  std::string name = LowerCaseAscii(Domain);
  if (name.find('@') != std::string::npos && name.find(':') == std::string::npos) name = GetAddressDomain(name);
  return GetDomainIndex(name) >= 0;
}

std::string ISMTPAccountServices::AccountAddress(const TUserSetting& Setting) {
  return CutAtSemicolon(Setting.Get(TUserSetting::Alias)) + "@" +
         DomainByIndex(Setting.Get(TUserSetting::TrueDomainIndex) - 1);
}

bool ISMTPContentSecurity::RecipientAntispamEnabled(const std::string&) { return false; }
bool ISMTPContentSecurity::IsAntispamForRecipient(const std::string&) { return false; }
std::string ISMTPContentSecurity::ChallengeResponseAddress(const std::string&) { return std::string(); }

}  // namespace gs
