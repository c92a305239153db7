// The trunk gateways' reader of digest challenges and credentials over
// outside input: the input is a WWW-Authenticate, Proxy-Authenticate or
// (Proxy-)Authorization value; the first byte picks the message kind, the
// nonce handling and whether the realm is replaced. What the reader
// rewrites stays one header line, and the credentials built from what it
// read never break out of their quotes or their line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPGateway.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitMessage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t mode = data[0];
  std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
  // One header line: a line break would only start the next header.
  value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }), value.end());
  static const char* const kStarts[] = {"SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: ",
                                        "SIP/2.0 407 Proxy Authentication Required\r\nProxy-Authenticate: ",
                                        "INVITE sip:1@example.org SIP/2.0\r\nProxy-Authorization: ",
                                        "INVITE sip:1@example.org SIP/2.0\r\nAuthorization: "};
  const std::string text = std::string(kStarts[mode & 3]) + value + "\r\nCall-ID: fuzz\r\nCSeq: 1 INVITE\r\n\r\n";
  gs::TSIPServer server;
  server.ParseData(text, nullptr, nullptr);
  const int32_t flags = (mode >> 2) & 3;
  const std::string replaceRealm = (mode & 16) ? "example.org" : "";
  bool proxy = false;
  std::string header, nonce, opaque, realm, qop;
  const bool found =
      gs::TSIPGateway::ProcessAuthorization(server.Info, proxy, header, nonce, opaque, realm, qop, replaceRealm, flags);
  FUZZ_CHECK(std::count(server.Info.Data.begin(), server.Info.Data.end(), '\n') ==
             std::count(text.begin(), text.end(), '\n'));
  if (!found) return 0;
  FUZZ_CHECK(qop.empty() || qop == "auth");
  FUZZ_CHECK(!gs::GetHeader(server.Info.Data, header).empty());
  const std::string credentials =
      gs::TSIPGateway::GetAuthorizationData("trunk", "secret", "sip:provider.test", "INVITE", nonce, opaque, realm, qop, 7);
  FUZZ_CHECK(credentials.find_first_of("\r\n") == std::string::npos);
  if (!nonce.empty()) {
    // Six quoted values, two more with qop; nothing read adds a quote.
    FUZZ_CHECK(std::count(credentials.begin(), credentials.end(), '"') == (qop.empty() ? 12 : 16));
    FUZZ_CHECK(gs::UnwrapGatewayNonce(gs::WrapGatewayNonce(nonce)) == nonce);
  }
  return 0;
}
