#include "mailflow/MailFlowContentSecurity.h"

namespace gs {

namespace {

class TMailFlowContentSecurityDefaults final : public IMailFlowContentSecurity {};
constinit TMailFlowContentSecurityDefaults gDefaults;
constinit TServedInterface<IMailFlowContentSecurity> gServed(gDefaults);

}  // namespace

std::string IMailFlowContentSecurity::ExpandVariables(TSMTPConnection&, const std::string& Text, bool) {
  return Text;
}

bool IMailFlowContentSecurity::ExpandMessageFileVariables(TSMTPConnection&, const std::string&, bool, bool) {
  return false;
}

bool IMailFlowContentSecurity::RecipientAntispamEnabled(const std::string& Address) {
  return SMTPContentSecurity().RecipientAntispamEnabled(Address);
}

IMailFlowContentSecurity& MailFlowContentSecurity() { return gServed.Get(); }

IMailFlowContentSecurity* SetMailFlowContentSecurity(IMailFlowContentSecurity* calls) {
  return gServed.Set(calls, "SetMailFlowContentSecurity");
}

}  // namespace gs
