// The credential reader of the SIP authentication over outside input: the
// input is an Authorization (or Proxy-Authorization) value; the first byte
// picks the header, whether the request is a proxy request, the transport
// and whether Basic is allowed. No nonce of this process can be made up, so
// nothing may be accepted; the device rules, asked first, accept nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPCallService.h"
#include "voip/SIPCalls.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  return 0;
}

namespace {

size_t gAnswers = 0;

void CountAnswer(gs::TSIPInfo&, const std::string& status, const std::string& header, const std::string& value) {
  FUZZ_CHECK(status == "401 Unauthorized" || status == "407 Proxy Authentication Required");
  FUZZ_CHECK(header == "WWW-Authenticate: " || header == "Proxy-Authenticate: ");
  FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
  ++gAnswers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static gs::TSIPService* const service = [] {
    gs::TSIPEntries entries = gs::SIPEntries();
    entries.Response = CountAnswer;
    entries.AuthenticateDevice = [](gs::TSIPInfo&, const std::string&, const std::string&, const std::string&, int32_t,
                                    bool, bool) { return false; };
    gs::SetSIPEntries(entries);
    return gs::StartSIPService();
  }();
  FUZZ_CHECK(service != nullptr);
  const uint8_t mode = data[0];
  const bool proxy = mode & 1;
  const bool proxyHeader = mode & 2;
  gs::TVoIPSettings unrecorded;
  static bool basic = false;
  if (basic != ((mode & 8) != 0)) {
    basic = (mode & 8) != 0;
    gs::MailServer().Set(gs::TMailServer::SIPBasicAuth, basic);
    gs::PublishVoIPSettings(gs::MailServer(), unrecorded);
  }
  const std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = std::string(proxy ? "INVITE sip:bob@example.org SIP/2.0\r\n" : "REGISTER sip:example.org SIP/2.0\r\n") +
                           "From: <sip:bob@example.org>;tag=1\r\nTo: <sip:bob@example.org>\r\nCall-ID: fuzz\r\n"
                           "CSeq: 1 " + (proxy ? "INVITE" : "REGISTER") + "\r\n" +
                           (proxyHeader ? "Proxy-Authorization: " : "Authorization: ") + value + "\r\n\r\n";
  gs::TSIPServer server;
  server.ParseData(text, nullptr, nullptr);
  server.Info.Server = &server;
  server.Info.RemoteAddress = "192.0.2.1";
  server.Info.RemotePort = 5060;
  server.Info.Transport = (mode & 4) ? "TLS" : "UDP";
  const size_t before = gAnswers;
  FUZZ_CHECK(!gs::AuthenticateRequest(server.Info, proxy, "bob@example.org", "fuzz", proxy ? "INVITE" : "REGISTER",
                                      true));
  // Every refusal is answered with a challenge.
  FUZZ_CHECK(gAnswers == before + 1);
  FUZZ_CHECK(!gs::CheckNonce(value, 1700000000));
  return 0;
}
