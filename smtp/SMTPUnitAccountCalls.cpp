#include "smtp/SMTPUnitAccountCalls.h"

#include "accounts/AccountUnitCalls.h"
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

}  // namespace

void InstallSMTPAccountCalls() { gAccountCalls.Install(); }
void RemoveSMTPAccountCalls() { gAccountCalls.Remove(); }

}  // namespace gs
