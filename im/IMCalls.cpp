/*
 * Two stateless adapter objects forward interface calls from the SMTP engine and the configuration
 * code to instant messaging's own functions. InitializeIMCalls hands out their addresses together
 * with a number-normalising function, and FinalizeIMCalls withdraws them. Callers therefore depend
 * on the interfaces alone.
 */
#include "im/IMCalls.h"

#include "config/ConfigServices.h"
#include "groupware/records/GWPhotoCache.h"
#include "im/IMRoomUnit.h"
#include "im/IMUnit.h"
#include "im/IMUnitFiles.h"
#include "im/IMUnitSessions.h"
#include "im/SMSClassUnit.h"
#include "im/SMSUserUnit.h"
#include "smtp/SMTPUnit.h"

namespace gs {

namespace {

constexpr const char* kMailMessageType = "chat";

class TIMSMTPCalls final : public ISMTPMessaging {
public:
  constexpr TIMSMTPCalls() = default;
  // The gs:: prefix is needed: inside the class the bare name finds this method, which would then
  // call itself without end.
  bool IsXMPPAddress(const std::string& Text) override { return gs::IsXMPPAddress(Text); }
  // A mail's text as one chat message.
  bool IMSendMessage(const std::string& From, const std::string& To, const std::string& Text) override {
    return gs::IMSendMessage(From, To, std::string(), Text, kMailMessageType, std::string(), std::string(), {});
  }
  std::string IMEmailGatewayService() override { return GetEmailServiceName(); }
};

class TIMConfigCalls final : public IConfigMessaging {
public:
  std::string IMAccountPath(const std::string& mailboxPath) override { return GetIMAccountPath(mailboxPath); }
  TSMSUserInfo SMSUserInfo(const TUserSetting& account, const std::string& domain, bool anyFile) override {
    bool inherited = false;
    const auto info = SMSUserUnit::TSMSUserInfo::CreateFromSysAuthItem(&account, domain, anyFile, inherited);
    // The settings are copied field by field into the interface's plain struct; Inherited comes
    // from the call's out-parameter, not from the object.
    TSMSUserInfo view;
    view.ID = info->FID;
    view.IDNotGWChecked = info->FIDNotGWChecked;
    view.MaxSend = info->FMaxSend;
    view.Expire = info->FExpire;
    view.Sent = info->FSent;
    view.PrevSent = info->FPrevSent;
    view.LastSentDate = info->FLastSentDate;
    view.Inherited = inherited;
    view.SettingsFile = info->FSettingsFile;
    return view;
  }
};

// constinit needs the constexpr constructor and has the object ready before any start-up code can
// use its address.
constinit TIMSMTPCalls gSMTPCalls;
constinit TIMConfigCalls gConfigCalls;

}  // namespace

void InitializeIMCalls() {
  SetSMTPMessaging(&gSMTPCalls);
  SetConfigMessaging(&gConfigCalls);
  // The contact photo cache keys caller numbers as the SMS gateway writes them.
  SetGWNormalizeNumber(&TGSMSMSClass::NormalizeNumber);
}

void FinalizeIMCalls() {
  // Only what this unit served is taken back.
  if (&SMTPMessaging() == &gSMTPCalls) SetSMTPMessaging(nullptr);
  // A provider that someone else installed in the meantime stays in place.
  if (&ConfigMessaging() == &gConfigCalls) SetConfigMessaging(nullptr);
  SetGWNormalizeNumber(nullptr);
}

}  // namespace gs
