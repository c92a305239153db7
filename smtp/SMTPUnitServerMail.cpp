/*
 * Passes mail requested by the accounts subsystem to the notice writers, through one stateless
 * object that is put in a shared slot and later taken out.
 */
#include "smtp/SMTPUnitServerMail.h"

#include "accounts/AccountUnitCalls.h"
#include "smtp/SMTPUnitNotices.h"

namespace gs {

namespace {

class TSMTPServerMailCalls final : public IServerMailCalls {
public:
  bool SendQuotaWarning(const std::string& recipients, const std::string& accountAddress) override {
    if (recipients.empty()) return false;
    const size_t at = accountAddress.rfind('@');
    SendQuotaWarningFrom(nullptr, recipients, std::string(),
                         at == std::string::npos ? std::string() : accountAddress.substr(at + 1));
    // True says the warning was handed on, not that it was delivered.
    return true;
  }
  bool SendServerMessage(const std::string& recipient, const std::string& subject, const std::string& body,
                         const std::string& domain) override {
    if (recipient.empty()) return false;
    SendServerNotice(recipient, subject, body, domain);
    return true;
  }
};
constinit TSMTPServerMailCalls gServerMailCalls;

}  // namespace

void InstallServerMailCalls() { SetServerMailCalls(&gServerMailCalls); }

// The slot is emptied first, because only the exchange tells who was served.
void RemoveServerMailCalls() {
  // Served by someone else since (a test): that one stays.
  IServerMailCalls* served = SetServerMailCalls(nullptr);
  if (served != &gServerMailCalls) SetServerMailCalls(served);
}

}  // namespace gs
