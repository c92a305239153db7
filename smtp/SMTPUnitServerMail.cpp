#include "smtp/SMTPUnitServerMail.h"

#include "accounts/AccountUnitCalls.h"
#include "db/StructureUnitTexts.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitComposed.h"

namespace gs {

namespace {

// ";"-lists become header lists.
std::string HeaderList(const std::string& recipients) {
  std::string list;
  for (const char c : recipients) {
    if (c == ';')
      list += ", ";
    else
      list += c;
  }
  return list;
}

std::string DomainOf(const std::string& address) {
  const size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

class TSMTPServerMailCalls final : public IServerMailCalls {
public:
  bool SendQuotaWarning(const std::string& recipients, const std::string& accountAddress) override {
    if (recipients.empty()) return false;
    SendComposedMessage(nullptr, ServerSenderAddress(DomainOf(accountAddress)), HeaderList(recipients),
                        kMsgMailboxQuotaSubject, kMsgMailboxQuotaText, false, sstEmail, false, true);
    return true;
  }
  bool SendServerMessage(const std::string& recipient, const std::string& subject, const std::string& body,
                         const std::string& domain) override {
    if (recipient.empty()) return false;
    SendComposedMessage(nullptr, ServerSenderAddress(domain), recipient, subject, body, false, sstEmail, false, true);
    return true;
  }
};

constinit TSMTPServerMailCalls gServerMailCalls;

}  // namespace

void InstallServerMailCalls() { SetServerMailCalls(&gServerMailCalls); }

void RemoveServerMailCalls() {
  // Served by someone else since (a test): that one stays.
  IServerMailCalls* served = SetServerMailCalls(nullptr);
  if (served != &gServerMailCalls) SetServerMailCalls(served);
}

}  // namespace gs
