#include "smtp/SMTPUnitAccountCalls.h"

#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitSave.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecipients.h"

namespace gs {

namespace {

class TSMTPAccountCalls final : public TAccountCallsLayer {
public:
  constexpr TSMTPAccountCalls() = default;
  bool IsPostmasterAlias(const TDomainConfig& domain, const std::string& localPart) override {
    return gs::IsPostmasterAlias(domain, localPart, false);
  }
};
constinit TSMTPAccountCalls gAccountCalls;

class TSMTPAccountSaveCalls final : public TAccountSaveCallsLayer {
public:
  constexpr TSMTPAccountSaveCalls() = default;
  // Only the mailbox folder itself and its inbox: a POP3 mailbox has no
  // other folders, and an IMAP account's own folders stay as they are.
  bool ConvertMailboxFolders(const std::string& mailboxPath, bool wasIMAP, bool check) override {
    return ConvertMailboxStorage(mailboxPath, wasIMAP, check, false);
  }
};
constinit TSMTPAccountSaveCalls gAccountSaveCalls;

}  // namespace

void InstallSMTPAccountCalls() {
  gAccountCalls.Install();
  gAccountSaveCalls.Install();
}

void RemoveSMTPAccountCalls() {
  gAccountSaveCalls.Remove();
  gAccountCalls.Remove();
}

}  // namespace gs
