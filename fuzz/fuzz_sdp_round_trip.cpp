// The relay's SDP rewrite, read back (arbitrary bytes: the first says IPv4
// or IPv6, the next sixteen give the address, the two after them the first
// stream's port, each next stream two above; the rest is the SIP message):
// once the session and its streams are pointed at the address and ports and
// the body put back into the message, the message read again gives that
// address in every c=, o= and a=rtcp line that had the fields for one, each
// stream's port in its m= and a=rtcp lines, every other line as it was, and
// a Content-Length that is the body's.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "voip/SDPClass.h"
#include "voip/SIPTools.h"

GS_FUZZ_START_UNITS()

namespace {

constexpr size_t kHead = 19;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool IsRTCP(const gs::TSDPAttribute& line) { return gs::TSDPClass::IsAttribute(line, "rtcp", "a"); }

// Whether the rewrite touches the line's address: a c= line of two fields
// or more, an o= line of five or more, an a=rtcp line with an address.
bool CarriesAddress(const gs::TSDPAttribute& line) {
  const size_t words = Words(line.Value).size();
  return (line.Attribute == "c" && words >= 2) || (line.Attribute == "o" && words >= 5) ||
         (IsRTCP(line) && words >= 3);
}

// The lines as read before the rewrite against the lines read after it.
void CheckLines(const gs::TSDPAttributes& before, const gs::TSDPAttributes& after, const std::string& address,
                const std::string* port) {
  FUZZ_CHECK(before.size() == after.size());
  // The stream's port goes to its first a=rtcp line only.
  bool firstRTCP = true;
  for (size_t k = 0; k < before.size(); ++k) {
    const gs::TSDPAttribute& was = before[k];
    const gs::TSDPAttribute& now = after[k];
    FUZZ_CHECK(now.Attribute == was.Attribute);
    const std::vector<std::string> words = Words(now.Value);
    if (was.Attribute == "c" && CarriesAddress(was)) {
      FUZZ_CHECK(words.size() >= 3 && words[2] == address);
    } else if (was.Attribute == "o" && CarriesAddress(was)) {
      FUZZ_CHECK(words.size() == 6 && words[5] == address);
    } else if (IsRTCP(was)) {
      if (port && firstRTCP) FUZZ_CHECK(!words.empty() && words[0] == "rtcp:" + *port);
      firstRTCP = false;
      // The rest after the port is taken trimmed, so a field of
      // control bytes there may go; the address stays last.
      if (CarriesAddress(was)) FUZZ_CHECK(words.size() >= 2 && words.back() == address);
    } else if (was.Attribute != "c" && was.Attribute != "o") {
      FUZZ_CHECK(now.Value == was.Value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHead || size > 16384) return 0;
  char text[INET6_ADDRSTRLEN] = {};
  FUZZ_CHECK(inet_ntop(data[0] & 1 ? AF_INET6 : AF_INET, data + 1, text, sizeof text) != nullptr);
  const std::string address = text;
  const uint16_t firstPort = static_cast<uint16_t>(data[17] << 8 | data[18]);
  std::string message(reinterpret_cast<const char*>(data) + kHead, size - kHead);
  const std::string callID = gs::GetHeader(message, "Call-ID: ", false);
  const std::string via = gs::GetHeader(message, "Via: ", false);

  gs::TSDPClass sdp;
  if (!sdp.PutFromSIP(message, true)) return 0;
  const gs::TSDPClass read = sdp;
  sdp.SetConnectionIP(address);
  for (size_t k = 0; k < sdp.Media.size(); ++k)
    gs::TSDPClass::SetMediaPort(sdp.Media[k], static_cast<uint16_t>(firstPort + 2 * k));
  sdp.GetToSIP(message);

  gs::TSDPClass again;
  FUZZ_CHECK(again.PutFromSIP(message, true));
  CheckLines(read.Attributes, again.Attributes, address, nullptr);
  FUZZ_CHECK(again.Media.size() == read.Media.size());
  for (size_t k = 0; k < read.Media.size(); ++k) {
    const gs::TSDPMediaStream& was = read.Media[k];
    const gs::TSDPMediaStream& now = again.Media[k];
    const std::string port = std::to_string(static_cast<uint16_t>(firstPort + 2 * k));
    FUZZ_CHECK(now.Port == port);
    FUZZ_CHECK(now.Type_ == was.Type_ && now.Transport == was.Transport && now.List == was.List);
    CheckLines(was.Attributes, now.Attributes, address, &port);
  }

  const int32_t offset = gs::GetSIPBodyOffset(message);
  FUZZ_CHECK(offset > 0);
  const std::string body = message.substr(static_cast<size_t>(offset - 1));
  FUZZ_CHECK(body == sdp.Get());
  FUZZ_CHECK(gs::Trim(gs::GetHeader(message, "Content-Length: ")) == std::to_string(body.size()));
  FUZZ_CHECK(gs::GetHeader(message, "Call-ID: ", false) == callID);
  FUZZ_CHECK(gs::GetHeader(message, "Via: ", false) == via);
  return 0;
}
