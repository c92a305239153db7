/*
 * Lets lower layers ask the antispam unit without depending on it, through two stateless objects
 * that forward each call. Initialisation hooks them in and finalisation takes them out in reverse
 * order.
 */
#include "security/AntiSpamCalls.h"

#include "accounts/AccountUnitSave.h"
#include "config/ConfigServices.h"
#include "security/AntiSpamUnit.h"

namespace gs {

namespace {

class TConfigAntiSpam final : public IConfigContentSecurity {
public:
  // The account is the one the query reads: no lookup.
  bool IsAntispamForRecipient(const std::string& address, const TUserSetting& account) override {
    // Passing false rules out a lookup even if the account did not fit the address.
    return gs::IsAntispamForRecipient(address, &account, false);
  }
  bool RecipientAntispamEnabled(const std::string& address, const TUserSetting& account) override {
    return gs::RecipientAntispamEnabled(address, &account, false);
  }
};

class TSendersOwnerCalls final : public TAccountSaveCallsLayer {
public:
  bool RenameSendersOwner(const std::string& oldAddress, const std::string& newAddress) override {
    return UpdateSendersOwner(oldAddress, newAddress, false);
  }
};

// Constant initialisation makes both objects usable before any dynamic initialiser runs.
constinit TConfigAntiSpam gConfigCalls;
constinit TSendersOwnerCalls gSaveCalls;

}  // namespace

void InitializeAntiSpamCalls() {
  SetConfigContentSecurity(&gConfigCalls);
  gSaveCalls.Install();
}

void FinalizeAntiSpamCalls() {
  gSaveCalls.Remove();
  SetConfigContentSecurity(nullptr);
}

}  // namespace gs
