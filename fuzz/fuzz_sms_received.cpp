// Received texts as a modem or gateway hands them on (arbitrary bytes: the
// first byte's bits switch the address in the text and reply routing; the
// number runs to the first NUL, the text follows): turning a text into mail
// never crashes, every delivery is recorded instead of made, and each
// delivered message's header block holds only the headers the server
// writes, once each, whatever the text and number hold. Nothing is sent.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "accounts/DomainUnitConfig.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAccount.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitSettings.h"

namespace {

constexpr const char* kHeaderNames[] = {"Received: ", "Date: ",     "From: ",           "To: ",
                                        "Subject: ",  "Content-Type: ", "Content-Transfer-Encoding: ",
                                        "X-Tarnvek-SMS: ", "X-SMS-Collision: "};

gs::TDateTime FixedNow() { return 46000.5; }

// Checks the header block instead of storing the message.
bool RecordDelivery(gs::TSMTPConnection& c, const gs::TUserSetting&, const std::string&, uint16_t) {
  const std::string text = gs::fuzz::FileText(c.FileName);
  const size_t end = text.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos);
  int seen[std::size(kHeaderNames)] = {};
  for (size_t at = 0; at < end + 2;) {
    const size_t lineEnd = text.find("\r\n", at);
    const std::string line = text.substr(at, lineEnd - at);
    at = lineEnd + 2;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    bool known = false;
    for (size_t i = 0; i < std::size(kHeaderNames); ++i)
      if (line.starts_with(kHeaderNames[i])) {
        known = true;
        FUZZ_CHECK(++seen[i] == 1);
      }
    FUZZ_CHECK(known);
  }
  return true;
}

bool NoForward(gs::TSMTPConnection&, const std::string&, const std::string&, bool, bool, bool) { return true; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  gs::fuzz::MakeIMScratchAccount();
  // peter administers the domain: a text nothing else takes goes to him.
  gs::TDomainConfig domain;
  domain.Set(gs::TDomainConfig::AdminEmail, "peter@example.org");
  std::filesystem::create_directories(gs::fuzz::ScratchFolder() + gs::fuzz::kIMDomain);
  std::ofstream(gs::DomainConfigFileName(gs::fuzz::kIMDomain), std::ios::binary) << gs::DomainConfigFileImage(domain);
  gs::MailServer().Set(gs::TMailServer::SMSSubjectPrefix, "SMS");
  gs::MailServer().Set(gs::TMailServer::SMSSenderReplyExpiration, 600);
  gs::PublishMailServerSettings();
  gs::SetSMSClock(FixedNow);
  gs::TSMTPDeliveryEntries entries = gs::SMTPDeliveryEntries();
  entries.HandleUserMail = RecordDelivery;
  entries.HandleForwards = NoForward;
  gs::SetSMTPDeliveryEntries(entries);
  // An address of the IM e-mail service would go out as an instant message.
  gs::TSMTPEngineSettings engine = gs::SMTPEngineSettings();
  engine.IMEnabled = false;
  gs::SetSMTPEngineSettings(engine);
  gs::TSMSService* service = gs::StartSMSService();
  FUZZ_CHECK(service != nullptr);
  service->QueueFolder = gs::fuzz::ScratchFolder() + "queue/";
  std::filesystem::create_directories(service->QueueFolder + gs::kSMSReplyFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  gs::MailServer().Set(gs::TMailServer::SMSDeliverContent, (data[0] & 1) != 0);
  gs::MailServer().Set(gs::TMailServer::SMSReplyMessage, (data[0] & 2) != 0);
  gs::PublishSMSSettings(gs::MailServer());
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = rest.find('\0');
  const std::string number = nul == std::string::npos ? std::string("+420777") : rest.substr(0, nul);
  const std::string text = nul == std::string::npos ? rest : rest.substr(nul + 1);
  gs::TSMSGateway gateway({.ID = "gsm", .Type_ = gs::smsgtHTTP, .FromRewrite = "%s@sms.example.org"}, false);
  gateway.ProcessMessage(text, number);
  return 0;
}
